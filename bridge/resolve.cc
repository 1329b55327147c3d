#include "bridge/resolve.h"

#include <strings.h>
#include <uci.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bridge/lan.h"
#include "bridge/registry.h"
#include "bridge/ssdp.h"
#include "common/file.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"
#include "common/ucictx.h"

namespace hue {

namespace {

// A table read once from its first byte, HUE_READ_MAX bytes at most. A line
// that bound cuts is dropped: what it lost (an address's last digits) would
// make it another line.
struct Table {
    char *text = nullptr;
    size_t len = 0;
    size_t pos = 0;
    Table() = default;
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table() { std::free(text); }
};

bool loadTable(const char *path, Table &t)
{
    const int fd = openRegular(path);
    if (fd < 0)
        return false;
    t.text = static_cast<char *>(std::malloc(HUE_READ_MAX));
    bool more = false;
    const bool ok = t.text && readBounded(fd, t.text, HUE_READ_MAX, t.len, more);
    ::close(fd);
    if (!ok)
        return false;
    if (more)
        while (t.len > 0 && t.text[t.len - 1] != '\n')
            --t.len;
    return true;
}

// Reads the next line into buf, cut at its line feed; false at the end of
// the table. The line feed is looked for in the bytes read, not in the text: a
// zero byte inside a line would hide it, and the line after it would be
// skipped. A line longer than the buffer is cut there and its rest skipped:
// the rest is not a line of its own (it would be read as one, with whatever
// fields it happens to hold).
template <size_t N>
bool nextLine(Table &t, char (&buf)[N])
{
    size_t len = 0;
    bool lineFeed = false;
    while (t.pos < t.len) {
        const char c = t.text[t.pos++];
        if (c == '\n') {
            lineFeed = true;
            break;
        }
        if (len < N - 1)
            buf[len++] = c;
    }
    buf[len] = '\0';
    return lineFeed || len > 0;
}

bool macIs(std::string_view field, const char *mac)
{
    return field.size() == std::strlen(mac) && ::strncasecmp(field.data(), mac, field.size()) == 0;
}

bool isHex(std::string_view tok)
{
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X'))
        tok.remove_prefix(2);
    if (tok.empty())
        return false;
    for (char c : tok)
        if (!std::strchr("0123456789abcdefABCDEF", c))
            return false;
    return true;
}

// Reads the table from its first line and gives every line whose MAC field
// (as split by fields) equals mac, ignoring case, to onMatch with the line's
// MAC and address fields; a later match replaces an earlier one. True when
// some line matched.
template <size_t LineSize, typename Fields, typename OnMatch>
bool scanTable(Table &t, const char *mac, Fields fields, OnMatch onMatch)
{
    bool found = false;
    t.pos = 0;
    char line[LineSize];
    while (nextLine(t, line)) {
        std::string_view lineMac, ip;
        if (!fields(line, lineMac, ip) || !macIs(lineMac, mac))
            continue;
        onMatch(lineMac, ip);
        found = true;
    }
    return found;
}

// Gives every configured slot (slot 0 up to the first without a MAC) the
// address that the table at path holds for its MAC, asking before(slot) first
// and telling found(slot, lineMac) or missing(slot) after. True when every
// such slot, and at least one, found its address; the scan stops at the
// first that did not.
template <size_t LineSize, typename Fields, typename Before, typename Found, typename Missing>
bool resolveFromTable(const char *path, Fields fields, Before before, Found found, Missing missing)
{
    Table table;
    if (!loadTable(path, table))
        return false;
    for (int i = 0; i < BRIDGE_SLOTS; ++i) {
        BridgeSlot &slot = BridgeRegistry.slots[i];
        if (!slot.mac[0])
            return i > 0;
        before(slot);
        auto onMatch = [&](std::string_view lineMac, std::string_view ip) {
            fieldCopy(slot.ip, ip);
            found(slot, lineMac);
        };
        if (!scanTable<LineSize>(table, slot.mac, fields, onMatch)) {
            missing(slot);
            return false;
        }
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// string_view::substr for a position known to be within s: substr's own
// check throws, which needs the C++ library at run time.
std::string_view piece(std::string_view s, size_t pos, size_t n)
{
    return std::string_view(s.data() + pos, n < s.size() - pos ? n : s.size() - pos);
}

}  // namespace

bool hue_dhcpLeaseFields(std::string_view line, std::string_view &mac, std::string_view &ip)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    size_t sp = line.find(' ', i);
    if (sp == std::string_view::npos)
        return false;
    size_t macEnd = line.find(' ', sp + 1);
    if (macEnd == std::string_view::npos)
        return false;
    mac = piece(line, sp + 1, macEnd - sp - 1);
    size_t ipEnd = line.find(' ', macEnd + 1);
    ip = piece(line, macEnd + 1, ipEnd == std::string_view::npos ? std::string_view::npos : ipEnd - macEnd - 1);
    return true;
}

bool hue_arpLineFields(std::string_view line, std::string_view &ip, std::string_view &hwAddr)
{
    if (line.find("IP") != std::string_view::npos)
        return false;
    std::string_view cols[4];
    size_t i = 0;
    for (std::string_view &col : cols) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        if (i == start)
            return false;
        col = piece(line, start, i - start);
    }
    if (!isHex(cols[1]) || !isHex(cols[2]))
        return false;
    ip = cols[0];
    hwAddr = cols[3];
    return true;
}

bool is_router_mode()
{
    UciFile sysmode("sysmode");
    switch (sysmode.status()) {
    case UciFile::Status::NoContext:
        HUE_ERROR("Fail to alloc context for uci.");
        return false;
    case UciFile::Status::NotLoaded:
        HUE_ERROR("Fail to load uci package.");
        hue_logParseError(__func__, sysmode, "sysmode");
        return false;
    case UciFile::Status::Loaded:
        break;
    }
    bool router = false;
    uci_section *s = uci_lookup_section(sysmode.ctx(), sysmode.pkg(), "sysmode");
    const char *mode = s ? sysmode.option(s, "mode") : nullptr;
    if (!s) {
        HUE_ERROR("Can't find specified section by name(%s).", "sysmode");
    } else if (!mode) {
        HUE_ERROR("Can't find option by name(%s).", "mode");
    } else if (std::strcmp(mode, "Router") == 0) {
        HUE_DEBUG("Router mode");
        router = true;
    } else {
        HUE_DEBUG("AP mode");
    }
    return router;
}

namespace {

// fn names the lookup in its lines: each lease file has a function of its own.
bool leasesFrom(const char *path, const char *fn)
{
    HUE_DEBUG_AS(fn, "%s", fn);
    return resolveFromTable<128>(
        path, hue_dhcpLeaseFields,
        [&](const BridgeSlot &slot) { HUE_DEBUG_AS(fn, "searching ip in %s for %s", path, slot.mac); },
        [&](const BridgeSlot &slot, std::string_view) {
            const FieldText shown(slot.ip);
            HUE_DEBUG_AS(fn, "get ip(%.*s) for %s", shown.t.n, shown.t.p, slot.mac);
        },
        [](const BridgeSlot &) {});
}

}  // namespace

bool get_all_bridge_ip_from_dhcp() { return leasesFrom(HUE_DHCP_LEASE_FILE, "get_all_bridge_ip_from_dhcp"); }

bool get_all_bridge_ip_from_dnsmasq() { return leasesFrom(HUE_DNSMASQ_LEASE_FILE, "get_all_bridge_ip_from_dnsmasq"); }

bool get_all_bridge_ip_from_arp()
{
    HUE_DEBUG("get_all_bridge_ip_from_arp");
    // The ARP columns come as address, then MAC.
    auto fields = [](std::string_view line, std::string_view &hw, std::string_view &ip) {
        return hue_arpLineFields(line, ip, hw);
    };
    return resolveFromTable<256>(
        HUE_ARP_TABLE, fields, [](const BridgeSlot &) {},
        [](const BridgeSlot &slot, std::string_view hw) {
            HUE_DEBUG_AS("get_all_bridge_ip_from_arp", "mac = %.*s, ip = %s", static_cast<int>(hw.size()), hw.data(),
                         slot.ip);
        },
        [](const BridgeSlot &slot) { HUE_ERROR_AS("get_all_bridge_ip_from_arp", "fail to find ip in ARP for %s", slot.mac); });
}

void hue_resolveBridgeIps()
{
    if (is_router_mode()) {
        if (get_all_bridge_ip_from_dhcp()) {
            HUE_DEBUG_AS("main", "get_all_bridge_ip_from_dhcp success");
            write_bridge_ip();
            return;
        }
        if (get_all_bridge_ip_from_dnsmasq()) {
            HUE_DEBUG_AS("main", "get_all_bridge_ip_from_dnsmasq success");
            write_bridge_ip();
            return;
        }
    }
    if (get_all_bridge_ip_from_arp()) {
        HUE_DEBUG_AS("main", "get_all_bridge_ip_from_arp success");
        write_bridge_ip();
        return;
    }
    if (!generate_ssdp_fd())
        HUE_ERROR_AS("main", "fail to get bridge ip...");
}

void hue_bridgeStartup()
{
    hue_removeStaleLeaseTemps();
    if (!get_lan_ip(BridgeRegistry.lanIp))
        HUE_ERROR_AS("main", "fail to get lan ip");
    const int bridges = get_bridge_num();
    const int lines = get_bridge_ip_num();
    if (!all_bridge_have_ip(bridges, lines))
        hue_resolveBridgeIps();
}

}  // namespace hue
