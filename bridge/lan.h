// Following changes of the router's LAN address, announced by SIGUSR1.
//
// The signal handler only sets l_lanSignalPending; the service loop takes the
// flag over after each return from its wait and runs signale_handler on its
// own thread, so the procedure never interrupts other work.
#ifndef HUE_BRIDGE_LAN_H
#define HUE_BRIDGE_LAN_H

#include <csignal>

namespace hue {

constexpr const char *HUE_LAN_INFO_FILE = "/tmp/runtime_ip_info_lan";

extern volatile sig_atomic_t l_lanSignalPending;

// Installs the SIGUSR1 handler.
void hue_installLanSignal();

// Reads "lan_ip" of the address file into buf (16 bytes, cut to 15
// characters). True when the file parsed and has the member (its text may be
// empty); false with buf unchanged otherwise.
bool get_lan_ip(char (&buf)[16]);

// The LAN address change procedure, run by the service loop: when the address
// differs from lanIp, the bridges' addresses and the lease file are dropped
// and a new discovery period starts on the new address.
void signale_handler(int sig);

}  // namespace hue

#endif
