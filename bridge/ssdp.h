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

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace hue {

constexpr int SSDP_LOCAL_PORT = 39500;
constexpr int SSDP_PORT = 1900;
constexpr const char *SSDP_GROUP = "239.255.255.250";
// The period's length and the repeat of its search, in loop time-outs.
constexpr int SSDP_PERIOD_TICKS = 180;
constexpr int SSDP_RESEND_TICKS = 30;

// Answers read and logged in one second; the rest of that second's datagrams
// are drained unread and counted in one line. Three bridges answering three
// searches send nine.
constexpr int SSDP_ANSWERS_PER_SECOND = 20;

// The LAN interface of the open socket: an answer counts only when it arrives
// on that interface from that subnet, and not from an address of the router
// itself (anyone who can reach port 39500 by another way, from elsewhere or
// from a program on the router, is no bridge of this LAN). Set by
// generate_ssdp_fd; addresses in network byte order.
constexpr int SSDP_OWN_ADDRESSES = 16;
struct SsdpLanRec {
    int ifIndex;
    uint32_t net;
    uint32_t mask;
    int ownCount;
    uint32_t own[SSDP_OWN_ADDRESSES];  // the router's IPv4 addresses (the first ones)
};
extern SsdpLanRec l_ssdpLan;

// True when a datagram received with IP_PKTINFO (msg) from `from` came from
// the LAN as l_ssdpLan describes it; the mDNS sockets take answers by it too.
bool hue_fromLan(const msghdr &msg, const sockaddr_in &from);

// Forgets the answers counted in the current second (tests).
void hue_ssdpBudgetReset();

// True when the answer's "hue-bridgeid" is mac (the configured text) with
// FFFE in its middle, as a Hue bridge derives its id; case is ignored.
bool hue_answerNamesBridge(const char *answer, const char *mac);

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

// Receives one answer and stores the sender when it is a bridge of the LAN.
// Beyond SSDP_ANSWERS_PER_SECOND in a second it drains what waits instead.
void handle_ssdp_pkt();

// Stores a bridge's address unless a slot holds it already, then rewrites the
// lease file. The answer that named the address, if given, may identify a
// configured bridge: the address then goes into that bridge's slot. Otherwise
// it takes the next slot of the ring, passing over slots that hold a
// configured bridge's address: an answer from anyone must not displace it.
// With every slot a configured bridge's, such an answer is dropped; the lease
// file is rewritten in every case, also when nothing changed.
void check_bridge_ip(const char *ip, const char *answer = nullptr);

// The period's work at one loop time-out.
void check_ssdp_peroid();

}  // namespace hue

#endif
