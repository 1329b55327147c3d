/*
 * Finds bridges by multicast search and keeps their addresses in BridgeRegistry. hue_inquiry opens
 * the socket through generate_ssdp_fd and sends the first searches; check_ssdp_peroid then counts
 * loop time-outs, repeats the search and closes the socket. Each waiting datagram goes through
 * handle_ssdp_pkt, which applies the rate budget, the LAN check and the bridge id check before
 * check_bridge_ip picks a slot and has the lease file written. The descriptor, tick count and
 * destination live in the registry, while l_ssdpLan describes the interface of the socket last set
 * up and l_budget counts answers independently of any socket.
 */
#include "bridge/ssdp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/lan.h"
#include "bridge/mdns.h"
#include "bridge/registry.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"

namespace hue {

// Index 0 stands for no interface: until a socket has been set up, fromLan refuses every datagram,
// although a zero mask and net alone would match any sender.
SsdpLanRec l_ssdpLan = {0, 0, 0, 0, {}};

namespace {

// Datagrams drained per pass at most: a flood must not keep the loop here.
constexpr int kDrainPerPass = 256;

// A counting window that starts with the first answer after the last window ran out, not on a
// clock second. The dropped count outlives a window until reportDropped logs it.
struct Budget {
    bool open;          // a second is being counted
    timespec start;
    int read;           // answers read in it
    long dropped;       // datagrams drained since the last count line
};
Budget l_budget = {false, {0, 0}, 0, 0};

// The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 3.1 s gives
// 2000 - 800 = 1200.
long msSince(const timespec &t, const timespec &now)
{
    return (now.tv_sec - t.tv_sec) * 1000L + (now.tv_nsec - t.tv_nsec) / 1000000L;
}

// Logs the drained datagrams once their second is over.
void reportDropped(const timespec &now)
{
    if (l_budget.dropped > 0 && (!l_budget.open || msSince(l_budget.start, now) >= 1000)) {
        HUE_ERROR_AS("handle_ssdp_pkt", "too many ssdp packets, %ld dropped", l_budget.dropped);
        l_budget.dropped = 0;
    }
}

// True when one more answer may be read in this second.
bool takeBudget()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Must run before the window is renewed below, since it judges by the old start whether the
    // drops' second is over.
    reportDropped(now);
    if (!l_budget.open || msSince(l_budget.start, now) >= 1000) {
        l_budget.open = true;
        l_budget.start = now;
        l_budget.read = 0;
    }
    // With a limit of 20, the 21st call inside one window returns false and its caller drains
    // instead of reading.
    if (l_budget.read >= SSDP_ANSWERS_PER_SECOND)
        return false;
    ++l_budget.read;
    return true;
}

// Reading one byte is enough to discard a whole datagram, as UDP throws away the part that does
// not fit. An empty datagram returns 0 and counts too; the loop ends at the first error, normally
// an empty queue.
void drain(int fd)
{
    char byte;
    for (int i = 0; i < kDrainPerPass && ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0; ++i)
        ++l_budget.dropped;
}

// The interface that holds the LAN address, and its subnet. An alias label
// ("br-lan:1") names its interface before the colon.
bool findLanInterface(in_addr lan, SsdpLanRec &out)
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    out.ownCount = 0;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const uint32_t addr = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
        // Gathered before the match test and for the whole list, so the walk goes on after the
        // interface is found. Addresses beyond the array's size are left out.
        if (out.ownCount < SSDP_OWN_ADDRESSES)
            out.own[out.ownCount++] = addr;
        if (found || !a->ifa_netmask || !a->ifa_name || addr != lan.s_addr)
            continue;
        char name[IF_NAMESIZE + 1];
        std::snprintf(name, sizeof name, "%s", a->ifa_name);
        if (char *colon = std::strchr(name, ':'))
            *colon = '\0';
        // The label is cut at its colon first because the kernel knows the index by the
        // interface's own name. On 0 the walk continues, as another entry may still match.
        const unsigned idx = ::if_nametoindex(name);
        if (idx == 0)
            continue;
        out.ifIndex = static_cast<int>(idx);
        out.mask = reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr;
        out.net = lan.s_addr & out.mask;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

bool fromLan(const msghdr &msg, const sockaddr_in &from)
{
    // Stays -1 when the datagram carries no IP_PKTINFO message, which matches no interface, so
    // such a datagram is refused.
    int ifIndex = -1;
    for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c)))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ifIndex = info.ipi_ifindex;
        }
    if (l_ssdpLan.ifIndex <= 0 || ifIndex != l_ssdpLan.ifIndex ||
        (from.sin_addr.s_addr & l_ssdpLan.mask) != l_ssdpLan.net)
        return false;
    // Sent on the router to its LAN address: reported as arriving there.
    for (int i = 0; i < l_ssdpLan.ownCount; ++i)
        if (from.sin_addr.s_addr == l_ssdpLan.own[i])
            return false;
    return true;
}

// "AA:BB:CC:DD:EE:FF" as the twelve hex digits of a bridge id around FFFE.
bool macDigits(const char *mac, char (&digits)[12])
{
    // Counts digits only, so colons may stand anywhere. A thirteenth digit, another character or
    // fewer than twelve digits fails, and the result has no terminating zero.
    size_t n = 0;
    for (const char *p = mac; *p; ++p) {
        if (*p == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(*p)) || n == sizeof digits)
            return false;
        digits[n++] = *p;
    }
    return n == sizeof digits;
}

// A slot with a MAC but no address yet is not held, nor is one whose address was found without a
// configured MAC; the ring may use both.
bool holdsConfiguredBridge(const BridgeSlot &s) { return s.mac[0] && s.ip[0]; }

// Closes the new socket after a failed step; the registry keeps no socket.
bool dropSocket(int fd)
{
    ::close(fd);
    return false;
}

}  // namespace

bool hue_fromLan(const msghdr &msg, const sockaddr_in &from) { return fromLan(msg, from); }

void hue_ssdpBudgetReset() { l_budget = Budget{false, {0, 0}, 0, 0}; }

bool hue_answerNamesBridge(const char *answer, const char *mac)
{
    char digits[12];
    const char *id = answer ? std::strstr(answer, "hue-bridgeid") : nullptr;
    if (!id || !mac || !macDigits(mac, digits))
        return false;
    id += std::strlen("hue-bridgeid");
    while (*id == ':' || *id == ' ' || *id == '\t')
        ++id;
    // Sixteen characters without a terminating zero: 00:17:88:01:02:03 becomes 001788FFFE010203.
    char want[16];
    std::memcpy(want, digits, 6);
    std::memcpy(want + 6, "FFFE", 4);
    std::memcpy(want + 10, digits + 6, 6);
    // The character after the sixteen is looked at only when they matched, so it lies within the
    // string or is its end. A further hex digit there means a longer id, which is not this
    // bridge's.
    return ::strncasecmp(id, want, sizeof want) == 0 && !std::isxdigit(static_cast<unsigned char>(id[sizeof want]));
}

size_t hue_ssdpSearchText(char (&buf)[256])
{
    std::memset(buf, 0, sizeof buf);
    // snprintf returns the full length even when it cuts the text, and the sender uses it as the
    // byte count, so the request must stay shorter than the buffer.
    int n = std::snprintf(buf, sizeof buf, "%s\r\nST: %s\r\nMX: 1\r\nMAN:\"%s\"\r\nHOST: %s:%d\r\n\r\n",
                          "M-SEARCH * HTTP/1.1", "urn:Belkin:service:basicevent:1", "ssdp:discover", SSDP_GROUP,
                          SSDP_PORT);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool generate_ssdp_fd()
{
    BridgeRegistryRec &r = BridgeRegistry;
    char lan[16];
    std::memset(lan, 0, sizeof lan);
    // Read before the open socket is touched, so that a missing address leaves the running period
    // as it is.
    if (!get_lan_ip(lan) || !lan[0])
        return false;
    if (r.ssdpFd > 0) {
        HUE_DEBUG("update ssdp file describer");
        ::close(r.ssdpFd);
        // Cleared at once: any later step may fail, and the registry must not then name a closed
        // descriptor.
        r.ssdpFd = -1;
        hue_mdnsClose();
    }
    std::memcpy(r.lanIp, lan, sizeof r.lanIp);

    // Close-on-exec: the controller module may start programs, which must not
    // inherit the socket.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A descriptor 0 (standard input was closed) is kept out of use: left
    // open, it makes the next attempt get a usable one. One the loop's wait
    // cannot hold would leave the period deaf.
    if (fd <= 0)
        return false;
    if (fd >= FD_SETSIZE)
        return dropSocket(fd);

    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        HUE_ERROR("setsockopt");
        return dropSocket(fd);
    }
    std::memset(&r.ssdpDest, 0, sizeof r.ssdpDest);
    r.ssdpDest.sin_family = AF_INET;
    r.ssdpDest.sin_port = htons(SSDP_PORT);
    r.ssdpDest.sin_addr.s_addr = inet_addr(SSDP_GROUP);

    unsigned char loop = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        HUE_ERROR("setsockopt");
        return dropSocket(fd);
    }
    // A text that is no dotted-decimal address fails like the option itself,
    // rather than becoming some other interface's address.
    in_addr ifAddr{};
    if (inet_pton(AF_INET, lan, &ifAddr) != 1 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) != 0) {
        HUE_ERROR("setsockopt");
        return dropSocket(fd);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(SSDP_LOCAL_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        HUE_ERROR("bind");
        return dropSocket(fd);
    }
    ip_mreq mreq{};
    mreq.imr_multiaddr = r.ssdpDest.sin_addr;
    mreq.imr_interface = ifAddr;
    // IP_PKTINFO makes the kernel report the arrival interface with each datagram; without it
    // fromLan would refuse every answer.
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        HUE_ERROR("setsockopt");
        return dropSocket(fd);
    }
    SsdpLanRec lanIf{};
    if (!findLanInterface(ifAddr, lanIf)) {
        HUE_ERROR("no interface has %s", lan);
        return dropSocket(fd);
    }
    // The interface record and the descriptor are published only after every step succeeded. The
    // tick count restarts with them, so a reopened socket gets a full period.
    l_ssdpLan = lanIf;
    r.ssdpFd = fd;
    r.ssdpTicks = 0;
    hue_leaseNewPeriod();
    hue_mdnsOpen(lan);
    return true;
}

bool send_discover_frame()
{
    BridgeRegistryRec &r = BridgeRegistry;
    if (r.ssdpFd < 0)
        return false;
    // Whoever sees the search finds the lines that led to it in the log.
    hue_logFlush();
    hue_mdnsSearch();
    char buf[256];
    const size_t len = hue_ssdpSearchText(buf);
    ssize_t sent = ::sendto(r.ssdpFd, buf, len, 0, reinterpret_cast<const sockaddr *>(&r.ssdpDest),
                            sizeof r.ssdpDest);
    // The length is cast to the signed type, because a result of -1 compared as unsigned would
    // pass for a complete send.
    if (sent >= static_cast<ssize_t>(len))
        return true;
    const int err = errno;
    HUE_ERROR("sendto(%d) %s", static_cast<int>(sent), std::strerror(err));
    return false;
}

int hue_inquiry()
{
    if (!generate_ssdp_fd()) {
        HUE_ERROR("generate_ssdp_fd fail");
        return 2;
    }
    // Blocks the caller for about three seconds, while answers wait in the socket's queue. A
    // failed search ends the loop but the result is still 0: the socket stays open and
    // check_ssdp_peroid searches again.
    for (int i = 0; i < 3; ++i) {
        if (!send_discover_frame())
            break;
        hue_logFlush();
        ::sleep(1);
    }
    return 0;
}

// To be called when the socket is readable: the receive has no MSG_DONTWAIT and would otherwise
// wait.
void handle_ssdp_pkt()
{
    BridgeRegistryRec &r = BridgeRegistry;
    if (!takeBudget()) {
        drain(r.ssdpFd);
        return;
    }
    char buf[512];
    std::memset(buf, 0, sizeof buf);
    sockaddr_in from{};
    // One byte less than the buffer, so the zero-filled last byte ends the text for the string
    // searches. A longer datagram is cut to 511 bytes.
    iovec iov{buf, sizeof buf - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(r.ssdpFd, &msg, 0);
    if (n < 0) {
        const int err = errno;
        HUE_ERROR("recvfrom:%s", std::strerror(err));
        return;
    }
    char ip[INET_ADDRSTRLEN];
    std::memset(ip, 0, sizeof ip);
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    if (!fromLan(msg, from)) {
        HUE_ERROR("not from lan: %s", ip);
        return;
    }
    // The search stops at the first zero byte, so an id placed after one is not found.
    if (!std::strstr(buf, "hue-bridgeid")) {
        HUE_ERROR("not hue bridge");
        return;
    }
    const LogText text = hue_logText(buf, sizeof buf);
    HUE_DEBUG("recv data: %.*s from ip:%s", text.n, text.p, ip);
    check_bridge_ip(ip, buf);
}

void check_bridge_ip(const char *ip, const char *answer)
{
    BridgeRegistryRec &r = BridgeRegistry;
    // A known address leaves all slots alone, even if the answer names another configured bridge.
    for (const BridgeSlot &s : r.slots)
        if (std::strncmp(s.ip, ip, sizeof s.ip) == 0) {
            write_bridge_ip();
            return;
        }
    // The id decides here, so a bridge whose address changed replaces the old one in its own slot
    // and the ring position does not move.
    for (BridgeSlot &s : r.slots)
        if (s.mac[0] && hue_answerNamesBridge(answer, s.mac)) {
            fieldCopy(s.ip, ip);
            write_bridge_ip();
            return;
        }
    if (l_nextSsdpSlot < 0 || l_nextSsdpSlot >= BRIDGE_SLOTS)
        l_nextSsdpSlot = 0;
    int slot = l_nextSsdpSlot;
    // When every slot is held, BRIDGE_SLOTS steps lead back to the starting slot, and the test
    // below sees that it is held too.
    for (int i = 0; i < BRIDGE_SLOTS && holdsConfiguredBridge(r.slots[slot]); ++i)
        slot = (slot + 1) % BRIDGE_SLOTS;
    if (holdsConfiguredBridge(r.slots[slot])) {
        HUE_ERROR("every slot holds a configured bridge, drop %s", ip);
        // Written as for a known address: a write that failed before is
        // tried again.
        write_bridge_ip();
        return;
    }
    fieldCopy(r.slots[slot].ip, ip);
    l_nextSsdpSlot = slot;
    // After the last slot the ring starts over at 0, so later finds overwrite earlier ones that no
    // configured MAC protects.
    if (++l_nextSsdpSlot > BRIDGE_SLOTS - 1) {
        HUE_ERROR("hue bridge reach max num(%d)!!!", l_nextSsdpSlot);
        l_nextSsdpSlot = 0;
    }
    write_bridge_ip();
}

void check_ssdp_peroid()
{
    BridgeRegistryRec &r = BridgeRegistry;
    // Done before the socket test, so drops are still reported after the period has ended or when
    // no further datagram arrives.
    if (l_budget.dropped > 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        reportDropped(now);
    }
    hue_mdnsReportRefusals();
    if (r.ssdpFd < 0)
        return;
    const int n = r.ssdpTicks;
    r.ssdpTicks = n + 1;
    // With 180 ticks, the call that finds 179 raises the count to 180 and still searches; the next
    // finds 180 and closes. The count is then 181, no multiple of 30, so no search follows the
    // close.
    if (n > SSDP_PERIOD_TICKS - 1) {
        HUE_DEBUG("time up, stop listening...");
        ::close(r.ssdpFd);
        r.ssdpFd = -1;
        hue_mdnsClose();
    }
    if (r.ssdpTicks % SSDP_RESEND_TICKS == 0) {
        HUE_DEBUG("send in the middle");
        send_discover_frame();
    }
}

}  // namespace hue
