// mDNS discovery of Hue bridges ("_hue._tcp.local"), beside SSDP.
//
// The sockets live and die with the SSDP socket: every SSDP socket opened on
// the LAN address opens two mDNS sockets there, and they close with it.
//   - the query socket: an ephemeral port of the LAN address, multicasting
//     through the LAN interface only. It sends the one-shot PTR query with
//     every M-SEARCH (and the follow-up questions for missing SRV and A
//     records) and hears the legacy unicast answers (RFC 6762 6.7);
//   - the group socket: 224.0.0.251:5353, joined on the LAN interface only,
//     for the multicast answers of firmware that ignores the legacy form. The
//     port is shared with a resident responder (umdns) through SO_REUSEADDR;
//     bound to the group address, it never takes the responder's unicast.
// Either may fail to open (logged); the other and SSDP go on regardless.
//
// A bridge is a PTR, SRV or TXT record of an instance "<label>._hue._tcp.local"
// together with the A record of its SRV target; that address, taken only when
// it is the datagram's own source (a bridge answers for itself), goes through
// check_bridge_ip exactly as an SSDP answer's sender does, so a bridge that
// answers both ways is one bridge.
#ifndef HUE_BRIDGE_MDNS_H
#define HUE_BRIDGE_MDNS_H

#include <sys/select.h>

#include "bridge/mdns_wire.h"

namespace hue {

// --- the sockets, tied to the SSDP socket (bridge/ssdp.cc) ---

// Opens both sockets on lanIp, closing any still open. Failures are logged.
void hue_mdnsOpen(const char *lanIp);
// Closes both (when open).
void hue_mdnsClose();
// Sends the one-shot query on the query socket; nothing when it is not open.
void hue_mdnsSearch();

// Descriptors for the loop's wait: -1 when closed.
int hue_mdnsQueryFd();
int hue_mdnsGroupFd();
// Adds the open sockets to set; the largest descriptor added, or -1.
int hue_mdnsAddToSet(fd_set &set);
bool hue_mdnsReady(const fd_set &set);
// Takes one datagram from a ready socket (the query socket first).
void hue_mdnsServe(const fd_set &ready);
// Receives and handles one datagram from fd, one of the two sockets.
void handle_mdns_pkt(int fd);
// At every tick: logs the count of refusals left out of the log in a second
// that is over (otherwise it waits for the next refusal).
void hue_mdnsReportRefusals();

}  // namespace hue

#endif
