// SSDP answers as datagrams: each segment is one datagram, sent over loopback
// to the registry's SSDP socket from 127.0.0.N, N = 1 + (first byte mod 5), and
// taken by handle_ssdp_pkt, with the registry's slot ring and the lease file
// carried from datagram to datagram.
// Checks: the slots follow a model of the ring (a new address takes the next
// slot, a known one changes nothing); after each bridge answer the lease file
// holds exactly the slots' addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "bridge/registry.h"
#include "bridge/ssdp.h"
#include "tests/fuzz/support.h"

namespace {

constexpr int kSources = 5;
int l_senders[kSources];
sockaddr_in l_dest{};

int udpSocket(const char *addr)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, addr);
    return fd;
}

int receiver()
{
    static int fd = [] {
        int r = udpSocket("127.0.0.1");
        socklen_t len = sizeof l_dest;
        FUZZ_CHECK(::getsockname(r, reinterpret_cast<sockaddr *>(&l_dest), &len) == 0);
        for (int i = 0; i < kSources; ++i)
            l_senders[i] = udpSocket(("127.0.0." + std::to_string(i + 1)).c_str());
        return r;
    }();
    return fd;
}

std::string l_model[hue::BRIDGE_SLOTS];
int l_modelNext = 0;

void checkSlots(bool bridgeAnswer, const std::string &from)
{
    if (bridgeAnswer && std::find(std::begin(l_model), std::end(l_model), from) == std::end(l_model)) {
        l_model[l_modelNext] = from;
        l_modelNext = (l_modelNext + 1) % hue::BRIDGE_SLOTS;
    }
    std::string expect;
    const hue::BridgeSlot *slots = hue::BridgeRegistry.slots;
    for (int i = 0; i < hue::BRIDGE_SLOTS; ++i) {
        FUZZ_CHECK(::strnlen(slots[i].ip, sizeof slots[i].ip) < sizeof slots[i].ip);
        for (int j = 0; j < i; ++j)
            FUZZ_CHECK(!slots[i].ip[0] || std::strcmp(slots[i].ip, slots[j].ip) != 0);
        FUZZ_CHECK(l_model[i] == slots[i].ip, l_model[i] + " " + slots[i].ip);
        if (slots[i].ip[0])
            expect += std::string(slots[i].ip) + "\n";
    }
    FUZZ_CHECK(hue::l_nextSsdpSlot >= 0 && hue::l_nextSsdpSlot < hue::BRIDGE_SLOTS);
    if (bridgeAnswer)
        FUZZ_CHECK(fuzz::readFile(hue::HUE_BRIDGE_LEASE_FILE) == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int rx = receiver();
    fuzz::resetDaemon();
    // The reset takes the socket out of the registry without closing it.
    hue::BridgeRegistry.ssdpFd = rx;
    for (std::string &m : l_model)
        m.clear();
    l_modelNext = 0;
    for (std::string_view s : fuzz::segments(data, size)) {
        const int from = s.empty() ? 0 : static_cast<unsigned char>(s[0]) % kSources;
        const std::string_view payload = s.empty() ? s : s.substr(1);
        const ssize_t n = ::sendto(l_senders[from], payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr *>(&l_dest), sizeof l_dest);
        FUZZ_CHECK(n == static_cast<ssize_t>(payload.size()));
        hue::handle_ssdp_pkt();
        // What the daemon reads of a datagram: its first 511 bytes, up to a zero byte.
        std::string seen(payload.substr(0, 511));
        seen = seen.c_str();
        checkSlots(seen.find("hue-bridgeid") != std::string::npos, "127.0.0." + std::to_string(from + 1));
    }
    hue::BridgeRegistry.ssdpFd = -1;
    return 0;
}
