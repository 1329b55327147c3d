#include "bridge/mdns.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "bridge/ssdp.h"
#include "common/log.h"

namespace hue {

namespace {

// "_hue._tcp.local" in wire form.
constexpr uint8_t kHueService[] = {4, '_', 'h', 'u', 'e', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
constexpr size_t kHueServiceLen = sizeof kHueService;
constexpr size_t kHeaderLen = 12;
// Class IN with the unicast-response bit (questions) or the cache-flush bit
// (records), which share the top bit.
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassTopBit = 0x8000;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }

MdnsVerdict malformed(const char **why, const char *what)
{
    *why = what;
    return MdnsVerdict::Malformed;
}

// Reads the name at off into name and moves off past it (past its first
// compression pointer when it has one). A pointer must lead strictly before
// the run of labels it ends, and never into the header, so following one
// always moves backwards: no loop is possible, and the pointer limit bounds
// the work besides.
bool readName(const uint8_t *d, size_t len, size_t &off, MdnsName &name, const char **why)
{
    size_t pos = off;
    size_t runStart = off;
    bool jumped = false;
    int pointers = 0;
    // Whole, so that what one datagram gives never depends on what came before.
    std::memset(&name, 0, sizeof name);
    for (;;) {
        if (pos >= len) {
            *why = "name past the end";
            return false;
        }
        const uint8_t c = d[pos];
        if ((c & 0xC0) == 0xC0) {
            if (pos + 1 >= len) {
                *why = "compression pointer past the end";
                return false;
            }
            const size_t to = static_cast<size_t>(c & 0x3F) << 8 | d[pos + 1];
            if (to >= runStart || to < kHeaderLen) {
                *why = "compression pointer not backwards";
                return false;
            }
            if (++pointers > MDNS_MAX_POINTERS) {
                *why = "too many compression pointers";
                return false;
            }
            if (!jumped)
                off = pos + 2;
            jumped = true;
            pos = runStart = to;
            continue;
        }
        if (c & 0xC0) {
            *why = "unknown label type";
            return false;
        }
        if (c == 0) {
            if (name.len + 1u > sizeof name.wire) {
                *why = "name longer than 255 bytes";
                return false;
            }
            name.wire[name.len++] = 0;
            if (!jumped)
                off = pos + 1;
            return true;
        }
        if (pos + 1 + c > len) {
            *why = "label past the end";
            return false;
        }
        // The label, its length byte and at least the final zero byte.
        if (name.len + 1u + c + 1u > sizeof name.wire) {
            *why = "name longer than 255 bytes";
            return false;
        }
        std::memcpy(name.wire + name.len, d + pos, 1u + c);
        name.len = static_cast<uint8_t>(name.len + 1u + c);
        pos += 1u + c;
    }
}

bool sameWire(const uint8_t *a, const uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool sameName(const MdnsName &a, const MdnsName &b) { return a.len == b.len && sameWire(a.wire, b.wire, a.len); }

bool isService(const MdnsName &n) { return n.len == kHueServiceLen && sameWire(n.wire, kHueService, kHueServiceLen); }

// One label before "_hue._tcp.local".
bool isInstance(const MdnsName &n)
{
    const size_t label = n.wire[0];
    return label > 0 && n.len == 1 + label + kHueServiceLen &&
           sameWire(n.wire + 1 + label, kHueService, kHueServiceLen);
}

bool isRoot(const MdnsName &n) { return n.len == 1; }

MdnsBridge *bridgeOf(MdnsAnswer &out, const MdnsName &instance)
{
    for (int i = 0; i < out.bridgeCount; ++i)
        if (sameName(out.bridges[i].instance, instance))
            return &out.bridges[i];
    if (out.bridgeCount == MDNS_MAX_BRIDGES)
        return nullptr;
    MdnsBridge &b = out.bridges[out.bridgeCount++];
    b.instance = instance;
    return &b;
}

bool isHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A TXT string "key=value" whose key is `key` (compared without case, as
// RFC 6763 6.4 has it); value and its length when it is.
bool txtValue(const uint8_t *s, size_t n, const char *key, const uint8_t *&value, size_t &valueLen)
{
    const size_t k = std::strlen(key);
    if (n < k || !sameWire(s, reinterpret_cast<const uint8_t *>(key), k))
        return false;
    value = s + k;
    valueLen = n - k;
    return true;
}

// The TXT record's strings, each within the record. Only the first of a
// repeated key counts (RFC 6763 6.4).
const char *readTxt(const uint8_t *d, size_t off, size_t end, MdnsBridge *b)
{
    bool seenId = false, seenModel = false;
    while (off < end) {
        const size_t n = d[off];
        if (off + 1 + n > end)
            return "TXT string past its record";
        const uint8_t *s = d + off + 1;
        off += 1 + n;
        const uint8_t *v;
        size_t vlen;
        if (txtValue(s, n, "bridgeid=", v, vlen) && !seenId) {
            seenId = true;
            if (vlen != 16)
                return "bridgeid not 16 hexadecimal digits";
            for (size_t i = 0; i < vlen; ++i)
                if (!isHex(v[i]))
                    return "bridgeid not 16 hexadecimal digits";
            if (b)
                std::memcpy(b->bridgeId, v, vlen);
        } else if (txtValue(s, n, "modelid=", v, vlen) && !seenModel) {
            seenModel = true;
            if (vlen == 0 || vlen > sizeof b->modelId - 1)
                return "modelid not 1 to 32 printable characters";
            for (size_t i = 0; i < vlen; ++i)
                if (v[i] < 0x21 || v[i] > 0x7e)
                    return "modelid not 1 to 32 printable characters";
            if (b)
                std::memcpy(b->modelId, v, vlen);
        }
    }
    return nullptr;
}

}  // namespace

MdnsVerdict hue_mdnsParse(const uint8_t *d, size_t len, MdnsAnswer &out, const char **why)
{
    std::memset(&out, 0, sizeof out);
    *why = "";
    if (len < kHeaderLen)
        return malformed(why, "shorter than a header");
    out.id = get16(d);
    const uint16_t flags = get16(d + 2);
    if (!(flags & 0x8000))
        return MdnsVerdict::Query;
    if (flags & 0x7800)
        return malformed(why, "opcode not 0");
    if (flags & 0x000F)
        return malformed(why, "response code not 0");
    const unsigned questions = get16(d + 4);
    const unsigned answers = get16(d + 6);
    const unsigned authority = get16(d + 8);
    const unsigned additional = get16(d + 10);

    size_t off = kHeaderLen;
    MdnsName name;
    for (unsigned i = 0; i < questions; ++i) {
        if (!readName(d, len, off, name, why))
            return MdnsVerdict::Malformed;
        if (len - off < 4)
            return malformed(why, "question past the end");
        off += 4;
    }
    const unsigned records = answers + authority + additional;
    for (unsigned i = 0; i < records; ++i) {
        MdnsName owner;
        if (!readName(d, len, off, owner, why))
            return MdnsVerdict::Malformed;
        if (len - off < 10)
            return malformed(why, "record past the end");
        const uint16_t type = get16(d + off);
        const uint16_t cls = get16(d + off + 2);
        const uint32_t ttl = get32(d + off + 4);
        const size_t rdlen = get16(d + off + 8);
        off += 10;
        if (rdlen > len - off)
            return malformed(why, "record data past the end");
        const size_t end = off + rdlen;
        const bool inAuthority = i >= answers && i < answers + authority;
        const bool used = !inAuthority && (cls & ~kClassTopBit) == kClassIn && ttl != 0;
        size_t r = off;
        switch (type) {
        case MDNS_TYPE_PTR:
            if (!readName(d, len, r, name, why))
                return MdnsVerdict::Malformed;
            if (r != end)
                return malformed(why, "PTR data not one name");
            if (used && isService(owner)) {
                if (!isInstance(name))
                    return malformed(why, "PTR to no instance of _hue._tcp.local");
                bridgeOf(out, name);
            } else if (used) {
                ++out.otherRecords;
            }
            break;
        case MDNS_TYPE_SRV: {
            if (rdlen < 7)
                return malformed(why, "SRV data too short");
            const uint16_t port = get16(d + off + 4);
            r = off + 6;
            if (!readName(d, len, r, name, why))
                return MdnsVerdict::Malformed;
            if (r != end)
                return malformed(why, "SRV data not one name");
            if (used && isInstance(owner)) {
                if (isRoot(name))
                    return malformed(why, "SRV without a host");
                MdnsBridge *b = bridgeOf(out, owner);
                if (b && !b->hasSrv) {
                    b->hasSrv = true;
                    b->target = name;
                    b->port = port;
                }
            } else if (used) {
                ++out.otherRecords;
            }
            break;
        }
        case MDNS_TYPE_TXT: {
            MdnsBridge *b = used && isInstance(owner) ? bridgeOf(out, owner) : nullptr;
            // A second TXT record of one instance is checked and otherwise ignored.
            const bool take = b && !b->hasTxt;
            if (const char *bad = readTxt(d, off, end, take ? b : nullptr))
                return malformed(why, bad);
            if (take)
                b->hasTxt = true;
            else if (used && !isInstance(owner))
                ++out.otherRecords;
            break;
        }
        case MDNS_TYPE_A:
            if (rdlen != 4)
                return malformed(why, "A data not 4 bytes");
            if (used && out.hostCount < MDNS_MAX_HOSTS) {
                MdnsHost &h = out.hosts[out.hostCount++];
                h.name = owner;
                std::memcpy(&h.addr, d + off, 4);
            } else if (used) {
                ++out.otherRecords;
            }
            break;
        default:
            if (used)
                ++out.otherRecords;
            break;
        }
        off = end;
    }
    if (off != len)
        return malformed(why, "bytes after the last record");
    for (int i = 0; i < out.bridgeCount; ++i) {
        MdnsBridge &b = out.bridges[i];
        for (int j = 0; b.hasSrv && !b.hasAddr && j < out.hostCount; ++j) {
            if (sameName(out.hosts[j].name, b.target)) {
                b.hasAddr = true;
                b.addr = out.hosts[j].addr;
            }
        }
    }
    return MdnsVerdict::Answer;
}

bool hue_mdnsLanHost(in_addr a, in_addr lan, in_addr mask)
{
    const uint32_t h = ntohl(a.s_addr), l = ntohl(lan.s_addr), m = ntohl(mask.s_addr);
    if (m == 0 || (h & m) != (l & m) || h == l)
        return false;
    // /31 and /32 have no subnet or broadcast address of their own.
    return m >= 0xFFFFFFFEu || ((h & ~m) != 0 && (h & ~m) != ~m);
}

void hue_mdnsNameText(const MdnsName &name, char *buf, size_t size)
{
    size_t o = 0;
    auto put = [&](const char *s) {
        const size_t n = std::strlen(s);
        if (o + n >= size)
            return false;
        std::memcpy(buf + o, s, n);
        o += n;
        return true;
    };
    buf[0] = '\0';
    if (name.len <= 1) {
        put(".");
        buf[o] = '\0';
        return;
    }
    size_t i = 0;
    bool ok = true;
    while (ok && i < name.len && name.wire[i] != 0) {
        const size_t n = name.wire[i++];
        if (o > 0)
            ok = put(".");
        for (size_t j = 0; ok && j < n && i < name.len; ++j, ++i) {
            const uint8_t c = name.wire[i];
            char piece[5];
            if (c == '.' || c == '\\')
                std::snprintf(piece, sizeof piece, "\\%c", c);
            else if (c < 0x20 || c > 0x7e)
                std::snprintf(piece, sizeof piece, "\\%03u", c);
            else
                std::snprintf(piece, sizeof piece, "%c", c);
            ok = put(piece);
        }
    }
    buf[o] = '\0';
}

size_t hue_mdnsQueryText(uint8_t (&buf)[MDNS_QUERY_LEN], uint16_t id)
{
    MdnsName service;
    service.len = kHueServiceLen;
    std::memcpy(service.wire, kHueService, kHueServiceLen);
    const MdnsQuestion q{&service, MDNS_TYPE_PTR};
    return hue_mdnsQuestionsText(buf, sizeof buf, id, &q, 1);
}

size_t hue_mdnsQuestionsText(uint8_t *buf, size_t size, uint16_t id, const MdnsQuestion *qs, int n)
{
    if (size < kHeaderLen || n < 0 || n > 0xFFFF)
        return 0;
    std::memset(buf, 0, kHeaderLen);
    put16(buf, id);
    put16(buf + 4, static_cast<uint16_t>(n));
    size_t off = kHeaderLen;
    for (int i = 0; i < n; ++i) {
        const MdnsName &name = *qs[i].name;
        if (size - off < name.len + 4u)
            return 0;
        std::memcpy(buf + off, name.wire, name.len);
        off += name.len;
        put16(buf + off, qs[i].type);
        put16(buf + off + 2, kClassTopBit | kClassIn);
        off += 4;
    }
    return off;
}

// --- the sockets ---

namespace {

// Bridges whose host's A record was asked for: that record alone then names
// the bridge.
constexpr int MDNS_ASKED_HOSTS = 4;
// Follow-up queries per period: answers come from anyone on the LAN, and
// must not make the daemon send without bound.
constexpr int MDNS_MAX_FOLLOW_UPS = 16;

struct MdnsState {
    int queryFd = -1;
    int groupFd = -1;
    uint16_t id = 0;  // of every query of the period; legacy answers echo it
    in_addr lan{};    // the LAN address (its interface: l_ssdpLan)
    sockaddr_in dest{};
    int followUps = 0;
    MdnsBridge asked[MDNS_ASKED_HOSTS];
    int askedCount = 0;
    int askedNext = 0;
};

MdnsState l_mdns;
// Static, as the daemon allocates nothing per datagram.
uint8_t l_mdnsBuf[MDNS_MAX_MESSAGE];
MdnsAnswer l_mdnsAnswer;

bool usableFd(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

uint16_t newQueryId()
{
    uint16_t id = 0;
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id))
        id = static_cast<uint16_t>(std::time(nullptr) ^ ::getpid());
    return id ? id : 1;
}

// Logs a failed step of a socket's set-up and closes it.
int dropSocket(const char *which, const char *step, int fd)
{
    const int err = errno;
    HUE_ERROR_AS("hue_mdnsOpen", 1, "mdns %s socket: %s: %s", which, step, std::strerror(err));
    if (fd >= 0)
        ::close(fd);
    return -1;
}

int openQuerySocket(in_addr lan)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return dropSocket("query", "socket", fd);
    // Out of the LAN interface only; TTL 255 as RFC 6762 11 asks; the
    // daemon's own group socket and a resident responder need not hear it.
    const unsigned char ttl = 255, loop = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lan, sizeof lan) != 0)
        return dropSocket("query", "IP_MULTICAST_IF", fd);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return dropSocket("query", "IP_MULTICAST_TTL", fd);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        return dropSocket("query", "IP_MULTICAST_LOOP", fd);
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return dropSocket("query", "IP_PKTINFO", fd);
    // An ephemeral port of the LAN address: the answers' destination.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = lan;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return dropSocket("query", "bind", fd);
    return fd;
}

int openGroupSocket(in_addr lan, in_addr group)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return dropSocket("group", "socket", fd);
    int on = 1, off = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return dropSocket("group", "SO_REUSEADDR", fd);
    // Only the group as joined here, on the LAN interface: without this,
    // Linux delivers the group's datagrams of every interface on which any
    // socket (a resident responder's) joined it.
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return dropSocket("group", "IP_MULTICAST_ALL", fd);
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return dropSocket("group", "IP_PKTINFO", fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(MDNS_PORT);
    local.sin_addr = group;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return dropSocket("group", "bind", fd);
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface = lan;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return dropSocket("group", "IP_ADD_MEMBERSHIP", fd);
    return fd;
}

bool send_mdns_query(const uint8_t *q, size_t len)
{
    hue_logFlush();  // as before an SSDP search
    const ssize_t sent = ::sendto(l_mdns.queryFd, q, len, 0, reinterpret_cast<const sockaddr *>(&l_mdns.dest),
                                  sizeof l_mdns.dest);
    if (sent >= static_cast<ssize_t>(len))
        return true;
    const int err = errno;
    HUE_ERROR(1, "mdns sendto(%d) %s", static_cast<int>(sent), std::strerror(err));
    return false;
}

// Asks for the records an answer lacked (what names the questions in the log).
void ask_mdns_records(const MdnsQuestion *qs, int n, const char *what, const MdnsName &name)
{
    if (l_mdns.queryFd < 0)
        return;
    if (l_mdns.followUps >= MDNS_MAX_FOLLOW_UPS) {
        if (l_mdns.followUps++ == MDNS_MAX_FOLLOW_UPS)
            HUE_DEBUG(1, "mdns follow-up queries: %d sent, no more in this period", MDNS_MAX_FOLLOW_UPS);
        return;
    }
    ++l_mdns.followUps;
    uint8_t q[kHeaderLen + 3 * (sizeof name.wire + 4)];
    const size_t len = hue_mdnsQuestionsText(q, sizeof q, l_mdns.id, qs, n);
    char text[1024];
    hue_mdnsNameText(name, text, sizeof text);
    HUE_DEBUG(1, "mdns ask for %s of %s", what, text);
    send_mdns_query(q, len);
}

const MdnsBridge *askedFor(const MdnsName &host)
{
    for (int i = 0; i < l_mdns.askedCount; ++i)
        if (sameName(l_mdns.asked[i].target, host))
            return &l_mdns.asked[i];
    return nullptr;
}

void rememberAsked(const MdnsBridge &b)
{
    if (askedFor(b.target))
        return;
    l_mdns.asked[l_mdns.askedNext] = b;
    l_mdns.askedNext = (l_mdns.askedNext + 1) % MDNS_ASKED_HOSTS;
    if (l_mdns.askedCount < MDNS_ASKED_HOSTS)
        ++l_mdns.askedCount;
}

// Refused answers logged in one second: anyone on the LAN can send them, and
// the log must not grow with a flood. The rest are counted in one line.
constexpr int MDNS_REFUSALS_PER_SECOND = 20;
struct RefusalBudget {
    long long second;  // monotonic, in seconds
    int logged;
    long unlogged;
};
RefusalBudget l_refusals = {-1, 0, 0};

long long monotonicSecond()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec);
}

// Starts the budget of second now, logging what the one before left out.
void newRefusalSecond(long long now)
{
    if (l_refusals.unlogged > 0)
        HUE_ERROR_AS("handle_mdns_pkt", 1, "mdns: %ld more answers refused in a second, not logged",
                     l_refusals.unlogged);
    l_refusals = RefusalBudget{now, 0, 0};
}

// True when one more refusal may be logged now.
bool mayLogRefusal()
{
    const long long now = monotonicSecond();
    if (now != l_refusals.second)
        newRefusalSecond(now);
    if (l_refusals.logged < MDNS_REFUSALS_PER_SECOND) {
        ++l_refusals.logged;
        return true;
    }
    ++l_refusals.unlogged;
    return false;
}

// A bridge's address: a host of the LAN's subnet, none of the router's own.
bool lanHost(in_addr a)
{
    in_addr mask{};
    mask.s_addr = l_ssdpLan.mask;
    for (int i = 0; i < l_ssdpLan.ownCount && i < SSDP_OWN_ADDRESSES; ++i)
        if (a.s_addr == l_ssdpLan.own[i])
            return false;
    return hue_mdnsLanHost(a, l_mdns.lan, mask);
}


void takeBridge(const char *instance, const MdnsBridge &b, in_addr addr, const char *from)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    if (!lanHost(addr)) {
        if (mayLogRefusal())
            HUE_ERROR_AS("handle_mdns_pkt", 1, "mdns bridge %s at %s from %s: not a host on the LAN", instance, ip, from);
        return;
    }
    HUE_DEBUG_AS("handle_mdns_pkt", 1, "mdns bridge %s (bridgeid %s, modelid %s) at %s from %s", instance,
                 b.bridgeId[0] ? b.bridgeId : "-", b.modelId[0] ? b.modelId : "-", ip, from);
    // The id as an SSDP answer gives it: a configured bridge keeps its place.
    char answer[32];
    std::snprintf(answer, sizeof answer, "hue-bridgeid: %s", b.bridgeId);
    check_bridge_ip(ip, b.bridgeId[0] ? answer : nullptr);
}

}  // namespace

void hue_mdnsClose()
{
    for (int *fd : {&l_mdns.queryFd, &l_mdns.groupFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void hue_mdnsOpen(const char *lanIp)
{
    hue_mdnsClose();
    l_mdns.followUps = 0;
    l_mdns.askedCount = l_mdns.askedNext = 0;
    l_mdns.id = newQueryId();
    in_addr lan{}, group{};
    inet_pton(AF_INET, MDNS_GROUP, &group);
    l_mdns.dest = sockaddr_in{};
    l_mdns.dest.sin_family = AF_INET;
    l_mdns.dest.sin_port = htons(MDNS_PORT);
    l_mdns.dest.sin_addr = group;
    if (inet_pton(AF_INET, lanIp, &lan) != 1) {
        errno = EINVAL;
        dropSocket("query", "address", -1);
        return;
    }
    l_mdns.lan = lan;
    l_mdns.queryFd = openQuerySocket(lan);
    l_mdns.groupFd = openGroupSocket(lan, group);
    if (l_mdns.queryFd >= 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(l_mdns.queryFd, reinterpret_cast<sockaddr *>(&local), &len);
        HUE_DEBUG(1, "mdns query port %u on %s", ntohs(local.sin_port), lanIp);
    }
    if (l_mdns.groupFd >= 0)
        HUE_DEBUG(1, "mdns listening on %s:%d on %s", MDNS_GROUP, MDNS_PORT, lanIp);
}

void hue_mdnsSearch()
{
    if (l_mdns.queryFd < 0)
        return;
    uint8_t q[MDNS_QUERY_LEN];
    send_mdns_query(q, hue_mdnsQueryText(q, l_mdns.id));
}

int hue_mdnsQueryFd() { return l_mdns.queryFd; }
int hue_mdnsGroupFd() { return l_mdns.groupFd; }

int hue_mdnsAddToSet(fd_set &set)
{
    int top = -1;
    for (int fd : {l_mdns.queryFd, l_mdns.groupFd}) {
        if (usableFd(fd)) {
            FD_SET(fd, &set);
            if (fd > top)
                top = fd;
        }
    }
    return top;
}

bool hue_mdnsReady(const fd_set &set)
{
    for (int fd : {l_mdns.queryFd, l_mdns.groupFd})
        if (usableFd(fd) && FD_ISSET(fd, &set))
            return true;
    return false;
}

void hue_mdnsServe(const fd_set &ready)
{
    for (int fd : {l_mdns.queryFd, l_mdns.groupFd}) {
        if (usableFd(fd) && FD_ISSET(fd, &ready)) {
            handle_mdns_pkt(fd);
            return;
        }
    }
}

void handle_mdns_pkt(int fd)
{
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Not waiting: a datagram select reported may have been dropped since
    // (a bad checksum is found only on reading). MSG_TRUNC gives a longer
    // datagram's whole length.
    iovec iov{l_mdnsBuf, sizeof l_mdnsBuf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = fromLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK)
            HUE_ERROR(1, "mdns recvfrom:%s", std::strerror(err));
        return;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    if (static_cast<size_t>(n) > sizeof l_mdnsBuf) {
        if (mayLogRefusal())
            HUE_ERROR(1, "mdns answer from %s too long (%zd bytes)", ip, n);
        return;
    }
    MdnsAnswer &a = l_mdnsAnswer;
    const char *why = "";
    const MdnsVerdict verdict = hue_mdnsParse(l_mdnsBuf, static_cast<size_t>(n), a, &why);
    // Every host's questions reach the group: none of them is an answer.
    if (verdict == MdnsVerdict::Query)
        return;
    if (ntohs(from.sin_port) != MDNS_PORT) {
        if (mayLogRefusal())
            HUE_ERROR(1, "mdns answer from %s port %u, not %d", ip, ntohs(from.sin_port), MDNS_PORT);
        return;
    }
    // On the LAN's interface, from its subnet, from none of the router's
    // own addresses: as SSDP answers.
    if (!hue_fromLan(msg, from)) {
        if (mayLogRefusal())
            HUE_ERROR(1, "mdns answer from %s: not from lan", ip);
        return;
    }
    if (verdict == MdnsVerdict::Malformed) {
        if (mayLogRefusal())
            HUE_ERROR(1, "mdns answer from %s malformed: %s", ip, why);
        return;
    }
    // A legacy unicast answer echoes the query's id; multicast answers carry
    // none (RFC 6762 18.1).
    if (fd == l_mdns.queryFd && a.id != l_mdns.id) {
        if (mayLogRefusal())
            HUE_ERROR(1, "mdns answer from %s with id %u, asked with %u", ip, a.id, l_mdns.id);
        return;
    }

    bool named = false;
    char text[1024];
    for (int i = 0; i < a.bridgeCount; ++i) {
        const MdnsBridge &b = a.bridges[i];
        named = true;
        hue_mdnsNameText(b.instance, text, sizeof text);
        if (b.hasAddr) {
            takeBridge(text, b, b.addr, ip);
        } else if (!b.hasSrv) {
            const MdnsQuestion qs[] = {{&b.instance, MDNS_TYPE_SRV}, {&b.instance, MDNS_TYPE_TXT}};
            ask_mdns_records(qs, b.hasTxt ? 1 : 2, b.hasTxt ? "SRV" : "SRV TXT", b.instance);
        } else {
            rememberAsked(b);
            const MdnsQuestion q{&b.target, MDNS_TYPE_A};
            ask_mdns_records(&q, 1, "A", b.target);
        }
    }
    // The A records asked for, when they come alone.
    for (int i = 0; i < a.hostCount; ++i) {
        const MdnsHost &h = a.hosts[i];
        bool ofBridge = false;
        for (int j = 0; j < a.bridgeCount; ++j)
            ofBridge = ofBridge || (a.bridges[j].hasSrv && sameName(a.bridges[j].target, h.name));
        const MdnsBridge *asked = ofBridge ? nullptr : askedFor(h.name);
        if (!asked)
            continue;
        named = true;
        hue_mdnsNameText(asked->instance, text, sizeof text);
        takeBridge(text, *asked, h.addr, ip);
    }
    if (!named && mayLogRefusal())
        HUE_DEBUG(1, "mdns answer from %s names no hue bridge", ip);
}

void hue_mdnsReportRefusals()
{
    if (l_refusals.unlogged == 0)
        return;
    const long long now = monotonicSecond();
    if (now != l_refusals.second)
        newRefusalSecond(now);
}

}  // namespace hue
