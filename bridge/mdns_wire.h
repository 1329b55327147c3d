// The mDNS wire format as the daemon speaks it: names, the strict parser of
// one datagram, and the query texts. Pure functions over caller's buffers, no
// sockets and no state; the socket side is bridge/mdns.h.
#ifndef HUE_BRIDGE_MDNS_WIRE_H
#define HUE_BRIDGE_MDNS_WIRE_H

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

namespace hue {

constexpr int MDNS_PORT = 5353;
constexpr size_t MDNS_HEADER_LEN = 12;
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

// True when a and b are the same name, ASCII letters compared without case
// (DNS names are case-insensitive).
bool hue_mdnsSameName(const MdnsName &a, const MdnsName &b);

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

}  // namespace hue

#endif
