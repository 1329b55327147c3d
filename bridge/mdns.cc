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
    HUE_ERROR_AS("hue_mdnsOpen", "mdns %s socket: %s: %s", which, step, std::strerror(err));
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
    HUE_ERROR("mdns sendto(%d) %s", static_cast<int>(sent), std::strerror(err));
    return false;
}

// Asks for the records an answer lacked (what names the questions in the log).
void ask_mdns_records(const MdnsQuestion *qs, int n, const char *what, const MdnsName &name)
{
    if (l_mdns.queryFd < 0)
        return;
    if (l_mdns.followUps >= MDNS_MAX_FOLLOW_UPS) {
        if (l_mdns.followUps++ == MDNS_MAX_FOLLOW_UPS)
            HUE_DEBUG("mdns follow-up queries: %d sent, no more in this period", MDNS_MAX_FOLLOW_UPS);
        return;
    }
    ++l_mdns.followUps;
    uint8_t q[MDNS_HEADER_LEN + 3 * (sizeof name.wire + 4)];
    const size_t len = hue_mdnsQuestionsText(q, sizeof q, l_mdns.id, qs, n);
    char text[1024];
    hue_mdnsNameText(name, text, sizeof text);
    HUE_DEBUG("mdns ask for %s of %s", what, text);
    send_mdns_query(q, len);
}

const MdnsBridge *askedFor(const MdnsName &host)
{
    for (int i = 0; i < l_mdns.askedCount; ++i)
        if (hue_mdnsSameName(l_mdns.asked[i].target, host))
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
        HUE_ERROR_AS("handle_mdns_pkt", "mdns: %ld more answers refused in a second, not logged",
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


// sender: the datagram's source; from: the same as text.
void takeBridge(const char *instance, const MdnsBridge &b, in_addr addr, in_addr sender, const char *from)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    if (!lanHost(addr)) {
        if (mayLogRefusal())
            HUE_ERROR_AS("handle_mdns_pkt", "mdns bridge %s at %s from %s: not a host on the LAN", instance, ip, from);
        return;
    }
    // A bridge answers for itself: an A record naming another address would
    // let any host on the LAN publish some other host's address as a
    // bridge's in the lease file.
    if (addr.s_addr != sender.s_addr) {
        if (mayLogRefusal())
            HUE_ERROR_AS("handle_mdns_pkt", "mdns bridge %s at %s from %s: not the sender", instance, ip, from);
        return;
    }
    HUE_DEBUG_AS("handle_mdns_pkt", "mdns bridge %s (bridgeid %s, modelid %s) at %s from %s", instance,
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
        HUE_DEBUG("mdns query port %u on %s", ntohs(local.sin_port), lanIp);
    }
    if (l_mdns.groupFd >= 0)
        HUE_DEBUG("mdns listening on %s:%d on %s", MDNS_GROUP, MDNS_PORT, lanIp);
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
            HUE_ERROR("mdns recvfrom:%s", std::strerror(err));
        return;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    if (static_cast<size_t>(n) > sizeof l_mdnsBuf) {
        if (mayLogRefusal())
            HUE_ERROR("mdns answer from %s too long (%zd bytes)", ip, n);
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
            HUE_ERROR("mdns answer from %s port %u, not %d", ip, ntohs(from.sin_port), MDNS_PORT);
        return;
    }
    // On the LAN's interface, from its subnet, from none of the router's
    // own addresses: as SSDP answers.
    if (!hue_fromLan(msg, from)) {
        if (mayLogRefusal())
            HUE_ERROR("mdns answer from %s: not from lan", ip);
        return;
    }
    if (verdict == MdnsVerdict::Malformed) {
        if (mayLogRefusal())
            HUE_ERROR("mdns answer from %s malformed: %s", ip, why);
        return;
    }
    // A legacy unicast answer echoes the query's id; multicast answers carry
    // none (RFC 6762 18.1).
    if (fd == l_mdns.queryFd && a.id != l_mdns.id) {
        if (mayLogRefusal())
            HUE_ERROR("mdns answer from %s with id %u, asked with %u", ip, a.id, l_mdns.id);
        return;
    }

    bool named = false;
    char text[1024];
    for (int i = 0; i < a.bridgeCount; ++i) {
        const MdnsBridge &b = a.bridges[i];
        named = true;
        hue_mdnsNameText(b.instance, text, sizeof text);
        if (b.hasAddr) {
            takeBridge(text, b, b.addr, from.sin_addr, ip);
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
            ofBridge = ofBridge || (a.bridges[j].hasSrv && hue_mdnsSameName(a.bridges[j].target, h.name));
        const MdnsBridge *asked = ofBridge ? nullptr : askedFor(h.name);
        if (!asked)
            continue;
        named = true;
        hue_mdnsNameText(asked->instance, text, sizeof text);
        takeBridge(text, *asked, h.addr, from.sin_addr, ip);
    }
    if (!named && mayLogRefusal())
        HUE_DEBUG("mdns answer from %s names no hue bridge", ip);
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
