// SSDP answers as datagrams: each segment is one datagram, sent over loopback
// to the registry's SSDP socket from 127.0.0.N, N picked by the first byte
// (mod 6) among 1 to 5 and 9, and taken by handle_ssdp_pkt, with the
// registry's slot ring and the lease file carried from datagram to datagram.
// The LAN is the loopback's 127.0.0.0/29 with 127.0.0.1 the router's own
// address: answers from .1 and .9 are refused. A segment "M" followed by
// three bytes configures bridges: slot K gets the MAC 00:17:88:00:00:0K when
// byte K is odd (an answer whose hue-bridgeid is 001788FFFE00000K names it).
// Checks: the slots follow a model of the ring (a new address takes the next
// slot that does not hold a configured bridge's address, an answer naming a
// configured bridge takes its slot, a known one changes nothing, refused ones
// nothing); after each accepted bridge answer the lease file holds exactly the
// slots' addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>

#include "bridge/registry.h"
#include "bridge/ssdp.h"
#include "tests/fuzz/support.h"

namespace {

constexpr int kSources = 6;
const int kHost[kSources] = {1, 2, 3, 4, 5, 9};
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
        // As generate_ssdp_fd sets it: the arrival interface comes with each datagram.
        int on = 1;
        FUZZ_CHECK(::setsockopt(r, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0);
        socklen_t len = sizeof l_dest;
        FUZZ_CHECK(::getsockname(r, reinterpret_cast<sockaddr *>(&l_dest), &len) == 0);
        for (int i = 0; i < kSources; ++i)
            l_senders[i] = udpSocket(("127.0.0." + std::to_string(kHost[i])).c_str());
        return r;
    }();
    return fd;
}

std::string l_model[hue::BRIDGE_SLOTS];
bool l_configured[hue::BRIDGE_SLOTS];
int l_modelNext = 0;

bool onLan(int from) { return kHost[from] >= 2 && kHost[from] <= 7; }

// The configured slot the answer's bridge id names, or -1.
int namedSlot(const std::string &seen)
{
    size_t at = seen.find("hue-bridgeid");
    if (at == std::string::npos)
        return -1;
    at += 12;
    while (at < seen.size() && (seen[at] == ':' || seen[at] == ' ' || seen[at] == '\t'))
        ++at;
    for (int k = 0; k < hue::BRIDGE_SLOTS; ++k) {
        const std::string id = "001788FFFE00000" + std::to_string(k);
        if (l_configured[k] && seen.size() >= at + 16 && ::strncasecmp(seen.c_str() + at, id.c_str(), 16) == 0 &&
            !std::isxdigit(static_cast<unsigned char>(at + 16 < seen.size() ? seen[at + 16] : 0)))
            return k;
    }
    return -1;
}

void checkSlots(bool bridgeAnswer, int fromIdx, const std::string &seen)
{
    const std::string from = "127.0.0." + std::to_string(kHost[fromIdx]);
    const bool accepted = bridgeAnswer && onLan(fromIdx);
    if (accepted && std::find(std::begin(l_model), std::end(l_model), from) == std::end(l_model)) {
        const int named = namedSlot(seen);
        if (named >= 0) {
            l_model[named] = from;
        } else {
            int slot = l_modelNext;
            for (int i = 0; i < hue::BRIDGE_SLOTS && l_configured[slot] && !l_model[slot].empty(); ++i)
                slot = (slot + 1) % hue::BRIDGE_SLOTS;
            if (!(l_configured[slot] && !l_model[slot].empty())) {
                l_model[slot] = from;
                l_modelNext = (slot + 1) % hue::BRIDGE_SLOTS;
            }
        }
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
    if (accepted)
        FUZZ_CHECK(fuzz::readFile(hue::HUE_BRIDGE_LEASE_FILE) == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int rx = receiver();
    fuzz::resetDaemon();
    // The reset takes the socket out of the registry without closing it.
    hue::BridgeRegistry.ssdpFd = rx;
    hue::l_ssdpLan = hue::SsdpLanRec{static_cast<int>(if_nametoindex("lo")), inet_addr("127.0.0.0"),
                                     inet_addr("255.255.255.248"), 1, {inet_addr("127.0.0.1")}};
    for (int k = 0; k < hue::BRIDGE_SLOTS; ++k) {
        l_model[k].clear();
        l_configured[k] = false;
    }
    l_modelNext = 0;
    for (std::string_view s : fuzz::segments(data, size)) {
        if (s.size() == 4 && s[0] == 'M') {
            for (int k = 0; k < hue::BRIDGE_SLOTS; ++k) {
                l_configured[k] = (s[1 + k] & 1) != 0;
                const std::string mac = l_configured[k] ? "00:17:88:00:00:0" + std::to_string(k) : "";
                std::snprintf(hue::BridgeRegistry.slots[k].mac, sizeof hue::BridgeRegistry.slots[k].mac, "%s",
                              mac.c_str());
            }
            continue;
        }
        const int from = s.empty() ? 0 : static_cast<unsigned char>(s[0]) % kSources;
        const std::string_view payload = s.empty() ? s : s.substr(1);
        const ssize_t n = ::sendto(l_senders[from], payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr *>(&l_dest), sizeof l_dest);
        FUZZ_CHECK(n == static_cast<ssize_t>(payload.size()));
        hue::hue_ssdpBudgetReset();
        hue::handle_ssdp_pkt();
        // What the daemon reads of a datagram: its first 511 bytes, up to a zero byte.
        std::string seen(payload.substr(0, 511));
        seen = seen.c_str();
        checkSlots(seen.find("hue-bridgeid") != std::string::npos, from, seen);
    }
    hue::BridgeRegistry.ssdpFd = -1;
    return 0;
}
