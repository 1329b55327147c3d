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
// together with the A record of its SRV target; that address goes through
// check_bridge_ip exactly as an SSDP answer's sender does, so a bridge that
// answers both ways is one bridge.
#ifndef HUE_BRIDGE_MDNS_H
#define HUE_BRIDGE_MDNS_H

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

namespace hue {

constexpr int MDNS_PORT = 5353;
constexpr const char *MDNS_GROUP = "224.0.0.251";
// The largest mDNS message (RFC 6762 17); longer datagrams are refused.
constexpr size_t MDNS_MAX_MESSAGE = 9000;
// What one answer can name; further bridges and hosts in it are ignored.
constexpr int MDNS_MAX_BRIDGES = 4;
constexpr int MDNS_MAX_HOSTS = 8;
// Compression pointers followed within one name.
constexpr int MDNS_MAX_POINTERS = 32;

constexpr uint16_t MDNS_TYPE_A = 1;
constexpr uint16_t MDNS_TYPE_PTR = 12;
constexpr uint16_t MDNS_TYPE_TXT = 16;
constexpr uint16_t MDNS_TYPE_SRV = 33;

// A domain name in uncompressed wire form: length-prefixed labels and the
// final zero byte, 255 bytes at most; len 1 is the root name.
struct MdnsName {
    uint8_t len;
    uint8_t wire[255];
};

struct MdnsBridge {
    MdnsName instance;  // "<label>._hue._tcp.local"
    bool hasSrv;
    MdnsName target;  // the SRV record's host
    uint16_t port;
    bool hasTxt;
    char bridgeId[17];  // TXT "bridgeid=": 16 hexadecimal digits; empty when absent
    char modelId[33];   // TXT "modelid=": printable ASCII; empty when absent
    bool hasAddr;
    in_addr addr;  // the A record of target
};

struct MdnsHost {
    MdnsName name;
    in_addr addr;
};

// What one answer says: the bridges it names (by instance, merged over its
// answer and additional sections), the A records it carries, and how many
// other records it carries (other services and hosts).
struct MdnsAnswer {
    uint16_t id;
    int bridgeCount;
    MdnsBridge bridges[MDNS_MAX_BRIDGES];
    int hostCount;
    MdnsHost hosts[MDNS_MAX_HOSTS];
    int otherRecords;
};

enum class MdnsVerdict {
    Answer,     // a well-formed response (it may name no bridge)
    Query,      // a question, not an answer: ignored
    Malformed,  // *why says what is wrong
};

// Parses one datagram. Pure: reads data[0, len) only and writes only out and
// *why (a static text). Strict: any name, record or length that does not fit
// its bounds exactly makes the whole datagram Malformed. Records with a TTL of
// 0 (goodbyes), of a class other than IN, or in the authority section are
// checked and otherwise ignored. out means something only for Answer.
MdnsVerdict hue_mdnsParse(const uint8_t *data, size_t len, MdnsAnswer &out, const char **why);

// name as presentation text ("Philips Hue - 685F3C._hue._tcp.local"; "." for
// the root name); bytes outside printable ASCII, "." and "\" within a label
// as "\DDD" or "\." escapes, so outside text never reaches the log raw.
// Cut to fit buf (size at least 2).
void hue_mdnsNameText(const MdnsName &name, char *buf, size_t size);

// True when a is a host of lan's subnet (mask) other than lan itself: where
// an answer may come from (RFC 6762 11 takes answers from the link only) and
// what a bridge's address may be. Never the subnet's own or broadcast address;
// nothing at all with a mask of 0 (no interface holds lan).
bool hue_mdnsLanHost(in_addr a, in_addr lan, in_addr mask);

// The one-shot query: header with id, one question "_hue._tcp.local" PTR,
// class IN with the unicast-response bit. 33 bytes.
constexpr size_t MDNS_QUERY_LEN = 33;
size_t hue_mdnsQueryText(uint8_t (&buf)[MDNS_QUERY_LEN], uint16_t id);

// A follow-up query for the records an answer lacked: one question per name
// and type, each class IN with the unicast-response bit; its length, 0 when
// it would not fit buf.
struct MdnsQuestion {
    const MdnsName *name;
    uint16_t type;
};
size_t hue_mdnsQuestionsText(uint8_t *buf, size_t size, uint16_t id, const MdnsQuestion *qs, int n);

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
