// Following changes of the router's LAN address, announced by SIGUSR1.
//
// The signal handler only sets l_lanSignalPending; the service loop takes the
// flag over after each return from its wait and runs signale_handler on its
// own thread, so the procedure never interrupts other work.
#ifndef HUE_BRIDGE_LAN_H
#define HUE_BRIDGE_LAN_H

#include <csignal>

namespace hue {

extern volatile sig_atomic_t l_lanSignalPending;

// Installs the SIGUSR1 handler.
void hue_installLanSignal();

// The LAN address change procedure, run by the service loop.
void signale_handler(int sig);

}  // namespace hue

#endif
