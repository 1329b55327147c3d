// The DHCP lease and ARP line parsing, and the start-up resolution over files
// made from the input.
//
// Segments:  D<text>  the DHCP server's lease list
//            A<text>  lines of an ARP table, for the line parser only: the
//                     scan reads /proc/net/arp, which is the kernel's own
//                     (the sandbox's network namespace: an empty table) and
//                     cannot be covered by a mount (its dentries are not kept)
//            U<text>  /etc/config/philips_hue (the bridges' MACs)
//            S<text>  /etc/config/sysmode
//            L<text>  the lease file as start-up finds it
//            I<text>  the LAN address file /tmp/runtime_ip_info_lan (with an
//                     address, a failed resolution opens the SSDP socket)
// Every line of D and A also goes through its parser alone; the fields must
// lie within the line. After start-up, every slot's texts are terminated and
// a lease file written holds exactly the slots' addresses.
#include <cstring>
#include <string>

#include "bridge/lan.h"
#include "bridge/registry.h"
#include "bridge/resolve.h"
#include "tests/fuzz/support.h"

namespace {

bool within(std::string_view part, std::string_view whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void parseLines(std::string_view text, bool arp)
{
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        std::string_view a, b;
        const bool ok = arp ? hue::hue_arpLineFields(line, a, b) : hue::hue_dhcpLeaseFields(line, a, b);
        if (ok) {
            FUZZ_CHECK(within(a, line) && within(b, line));
            if (arp)
                FUZZ_CHECK(!a.empty() && !b.empty() && line.find("IP") == std::string_view::npos);
        }
    }
}

// A lease file that start-up rewrote holds exactly the slots' addresses.
void checkRegistry(bool hadLease, const std::string &oldLease)
{
    std::string expect;
    for (const hue::BridgeSlot &s : hue::BridgeRegistry.slots) {
        FUZZ_CHECK(::strnlen(s.mac, sizeof s.mac) < sizeof s.mac && ::strnlen(s.ip, sizeof s.ip) < sizeof s.ip);
        if (s.ip[0])
            expect += std::string(s.ip) + "\n";
    }
    FUZZ_CHECK(::strnlen(hue::BridgeRegistry.lanIp, 16) < 16);
    bool exists = false;
    const std::string lease = fuzz::readFile(hue::HUE_BRIDGE_LEASE_FILE, &exists);
    if (exists && (!hadLease || lease != oldLease))
        FUZZ_CHECK(lease == expect, lease + "|" + expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::resetDaemon();
    bool hadLease = false;
    std::string oldLease;
    for (std::string_view s : fuzz::segments(data, size)) {
        if (s.empty())
            continue;
        const std::string_view body = s.substr(1);
        switch (s[0]) {
        case 'D':
            parseLines(body, false);
            fuzz::writeFile(hue::HUE_DHCP_LEASE_FILE, body);
            break;
        case 'A':
            parseLines(body, true);
            break;
        case 'U':
            fuzz::writeFile("/etc/config/philips_hue", body);
            break;
        case 'S':
            fuzz::writeFile("/etc/config/sysmode", body);
            break;
        case 'I':
            fuzz::writeFile(hue::HUE_LAN_INFO_FILE, body);
            break;
        case 'L':
            fuzz::writeFile(hue::HUE_BRIDGE_LEASE_FILE, body);
            hadLease = true;
            oldLease = body;
            break;
        default:
            break;
        }
    }
    hue::hue_bridgeStartup();
    checkRegistry(hadLease, oldLease);
    return 0;
}
