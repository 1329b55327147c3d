// SSDP discovery of Hue bridges on the LAN.
//
// A discovery period opens a UDP socket bound to port 39500 on the LAN
// address, multicasts an M-SEARCH to 239.255.255.250:1900 three times a
// second apart, repeats it every 30 loop time-outs and closes the socket at
// the 181st. Every answer containing "hue-bridgeid" is a bridge: its source
// address goes into the slot ring of BridgeRegistry and the lease file.
// The socket lives in BridgeRegistry.ssdpFd (-1 while no period runs). The
// mDNS sockets (bridge/mdns.h) open, search and close with it.
#ifndef HUE_BRIDGE_SSDP_H
#define HUE_BRIDGE_SSDP_H

#include <cstddef>

namespace hue {

constexpr int SSDP_LOCAL_PORT = 39500;
constexpr int SSDP_PORT = 1900;
constexpr const char *SSDP_GROUP = "239.255.255.250";
// The period's length and the repeat of its search, in loop time-outs.
constexpr int SSDP_PERIOD_TICKS = 180;
constexpr int SSDP_RESEND_TICKS = 30;

// Builds the search request into buf (zero-filled first); its length.
size_t hue_ssdpSearchText(char (&buf)[256]);

// Opens a new SSDP socket on the LAN address (closing the one open). False
// when no address is known or the socket cannot be set up; the socket that
// was open stays open only when no address could be read.
bool generate_ssdp_fd();

// Sends one search; false when no socket is open or the send failed or was short.
bool send_discover_frame();

// Starts a discovery period: a new socket and three searches a second apart.
// 0 when the socket was opened, 2 when not.
int hue_inquiry();

// Receives one answer and stores the sender when it is a bridge.
void handle_ssdp_pkt();

// Stores a bridge's address in the next slot of the ring unless a slot holds
// it already, then rewrites the lease file.
void check_bridge_ip(const char *ip);

// The period's work at one loop time-out.
void check_ssdp_peroid();

}  // namespace hue

#endif
