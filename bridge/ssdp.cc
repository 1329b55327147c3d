#include "bridge/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/lan.h"
#include "bridge/mdns.h"
#include "bridge/registry.h"
#include "common/log.h"
#include "common/text.h"

namespace hue {

namespace {

// Closes the new socket after a failed step; the registry keeps no socket.
bool dropSocket(int fd)
{
    ::close(fd);
    return false;
}

}  // namespace

size_t hue_ssdpSearchText(char (&buf)[256])
{
    std::memset(buf, 0, sizeof buf);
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
    if (!get_lan_ip(lan) || !lan[0])
        return false;
    if (r.ssdpFd > 0) {
        HUE_DEBUG(1, "update ssdp file describer");
        ::close(r.ssdpFd);
        r.ssdpFd = -1;
        hue_mdnsClose();
    }
    std::memcpy(r.lanIp, lan, sizeof r.lanIp);

    // Close-on-exec: the controller module may start programs, which must not
    // inherit the socket.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A descriptor 0 (standard input was closed) is kept out of use: left
    // open, it makes the next attempt get a usable one.
    if (fd <= 0)
        return false;

    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        HUE_ERROR(1, "setsockopt");
        return dropSocket(fd);
    }
    std::memset(&r.ssdpDest, 0, sizeof r.ssdpDest);
    r.ssdpDest.sin_family = AF_INET;
    r.ssdpDest.sin_port = htons(SSDP_PORT);
    r.ssdpDest.sin_addr.s_addr = inet_addr(SSDP_GROUP);

    unsigned char loop = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        HUE_ERROR(1, "setsockopt");
        return dropSocket(fd);
    }
    // A text that is no dotted-decimal address fails like the option itself,
    // rather than becoming some other interface's address.
    in_addr ifAddr{};
    if (inet_pton(AF_INET, lan, &ifAddr) != 1 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) != 0) {
        HUE_ERROR(1, "setsockopt");
        return dropSocket(fd);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(SSDP_LOCAL_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        HUE_ERROR(1, "bind");
        return dropSocket(fd);
    }
    ip_mreq mreq{};
    mreq.imr_multiaddr = r.ssdpDest.sin_addr;
    mreq.imr_interface = ifAddr;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        HUE_ERROR(1, "setsockopt");
        return dropSocket(fd);
    }
    r.ssdpFd = fd;
    r.ssdpTicks = 0;
    hue_mdnsOpen(lan);
    return true;
}

bool send_discover_frame()
{
    BridgeRegistryRec &r = BridgeRegistry;
    if (r.ssdpFd < 0)
        return false;
    hue_mdnsSearch();
    char buf[256];
    const size_t len = hue_ssdpSearchText(buf);
    ssize_t sent = ::sendto(r.ssdpFd, buf, len, 0, reinterpret_cast<const sockaddr *>(&r.ssdpDest),
                            sizeof r.ssdpDest);
    if (sent >= static_cast<ssize_t>(len))
        return true;
    const int err = errno;
    HUE_ERROR(1, "sendto(%d) %s", static_cast<int>(sent), std::strerror(err));
    return false;
}

int hue_inquiry()
{
    if (!generate_ssdp_fd()) {
        HUE_ERROR(1, "generate_ssdp_fd fail");
        return 2;
    }
    for (int i = 0; i < 3; ++i) {
        if (!send_discover_frame())
            break;
        ::sleep(1);
    }
    return 0;
}

void handle_ssdp_pkt()
{
    BridgeRegistryRec &r = BridgeRegistry;
    char buf[512];
    std::memset(buf, 0, sizeof buf);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(r.ssdpFd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n < 0) {
        const int err = errno;
        HUE_ERROR(1, "recvfrom:%s", std::strerror(err));
        return;
    }
    if (!std::strstr(buf, "hue-bridgeid")) {
        HUE_ERROR(1, "not hue bridge");
        return;
    }
    char ip[INET_ADDRSTRLEN];
    std::memset(ip, 0, sizeof ip);
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    HUE_DEBUG(1, "recv data:\n%s\nfrom ip:%s", buf, ip);
    check_bridge_ip(ip);
}

void check_bridge_ip(const char *ip)
{
    BridgeRegistryRec &r = BridgeRegistry;
    bool known = false;
    for (const BridgeSlot &s : r.slots)
        if (std::strncmp(s.ip, ip, sizeof s.ip) == 0)
            known = true;
    if (!known) {
        if (l_nextSsdpSlot < 0 || l_nextSsdpSlot >= BRIDGE_SLOTS)
            l_nextSsdpSlot = 0;
        BridgeSlot &s = r.slots[l_nextSsdpSlot];
        fieldCopy(s.ip, ip);
        if (++l_nextSsdpSlot > BRIDGE_SLOTS - 1) {
            HUE_ERROR(1, "hue bridge reach max num(%d)!!!", l_nextSsdpSlot);
            l_nextSsdpSlot = 0;
        }
    }
    write_bridge_ip();
}

void check_ssdp_peroid()
{
    BridgeRegistryRec &r = BridgeRegistry;
    if (r.ssdpFd < 0)
        return;
    const int n = r.ssdpTicks;
    r.ssdpTicks = n + 1;
    if (n > SSDP_PERIOD_TICKS - 1) {
        HUE_DEBUG(1, "time up, stop listening...");
        ::close(r.ssdpFd);
        r.ssdpFd = -1;
        hue_mdnsClose();
    }
    if (r.ssdpTicks % SSDP_RESEND_TICKS == 0) {
        HUE_DEBUG(1, "send in the middle");
        send_discover_frame();
    }
}

}  // namespace hue
