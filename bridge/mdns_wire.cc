/*
 * Decodes mDNS messages into the Hue bridges they name, and builds the question messages sent to
 * find them. hue_mdnsParse walks header, questions and records in order, reading names through
 * readName and gathering the PTR, SRV and TXT records of one instance into one entry through
 * bridgeOf. Addresses are joined to SRV targets after the last record, so the order of records
 * does not matter. The first fault ends the parse with a reason in why and may leave out partly
 * filled, so its bridges and hosts count only with the verdict Answer. Names are kept uncompressed
 * in wire form, ready to be compared or copied into a question.
 */
#include "bridge/mdns_wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace hue {

namespace {

// "_hue._tcp.local" in wire form.
constexpr uint8_t kHueService[] = {4, '_', 'h', 'u', 'e', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
// Includes the final zero byte: 5 + 5 + 6 + 1 = 17.
constexpr size_t kHueServiceLen = sizeof kHueService;
// Class IN with the unicast-response bit (questions) or the cache-flush bit
// (records), which share the top bit.
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassTopBit = 0x8000;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t *p)
{
    // Widened before shifting: as an int, a first byte of 0x80 or more would not fit after the
    // shift by 24.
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
            // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the
            // first byte after the header.
            const size_t to = static_cast<size_t>(c & 0x3F) << 8 | d[pos + 1];
            if (to >= runStart || to < MDNS_HEADER_LEN) {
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
        // Both top bits are clear here, so c is at most 63. The label must end within the datagram
        // before it is copied.
        if (pos + 1 + c > len) {
            *why = "label past the end";
            return false;
        }
        // The label, its length byte and at least the final zero byte.
        if (name.len + 1u + c + 1u > sizeof name.wire) {
            *why = "name longer than 255 bytes";
            return false;
        }
        // The length byte is copied along with its label, which keeps the name in wire form.
        std::memcpy(name.wire + name.len, d + pos, 1u + c);
        name.len = static_cast<uint8_t>(name.len + 1u + c);
        pos += 1u + c;
    }
}

// Length bytes go through lower as well, unharmed: in a name from readName they are at most 63,
// below 'A' (65). Callers compare the lengths first, so both sides hold n bytes.
bool sameWire(const uint8_t *a, const uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool isService(const MdnsName &n) { return n.len == kHueServiceLen && sameWire(n.wire, kHueService, kHueServiceLen); }

// One label before "_hue._tcp.local".
bool isInstance(const MdnsName &n)
{
    // The total length must fit exactly, which rules out a second label in front: a 3-byte label
    // gives 1 + 3 + 17 = 21. Testing it first also keeps the comparison within the name. The label
    // itself may hold dots or any other byte.
    const size_t label = n.wire[0];
    return label > 0 && n.len == 1 + label + kHueServiceLen &&
           sameWire(n.wire + 1 + label, kHueService, kHueServiceLen);
}

bool isRoot(const MdnsName &n) { return n.len == 1; }

// Finds the instance's entry or adds one. A full table gives null, and callers then go on checking
// records without storing them. A new entry relies on hue_mdnsParse having zeroed out, so its
// flags and texts start empty.
MdnsBridge *bridgeOf(MdnsAnswer &out, const MdnsName &instance)
{
    for (int i = 0; i < out.bridgeCount; ++i)
        if (hue_mdnsSameName(out.bridges[i].instance, instance))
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
    // Points into the datagram, with no terminating zero; the value may be empty.
    value = s + k;
    valueLen = n - k;
    return true;
}

// The TXT record's strings, each within the record. Only the first of a
// repeated key counts (RFC 6763 6.4).
const char *readTxt(const uint8_t *d, size_t off, size_t end, MdnsBridge *b)
{
    // With b null the strings are checked all the same, so a bad one still spoils the message. A
    // repeated key is skipped without a check of its value, since the flag is set at its first
    // appearance.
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
            // sizeof does not evaluate b, so this holds for a null b too. The byte kept back stays
            // zero from the clearing in hue_mdnsParse and ends the text.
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
    if (len < MDNS_HEADER_LEN)
        return malformed(why, "shorter than a header");
    out.id = get16(d);
    const uint16_t flags = get16(d + 2);
    // The response bit is clear, so this is a query. It is returned before any further check, and
    // callers can drop it without calling it malformed.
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

    size_t off = MDNS_HEADER_LEN;
    MdnsName name;
    for (unsigned i = 0; i < questions; ++i) {
        if (!readName(d, len, off, name, why))
            return MdnsVerdict::Malformed;
        // readName leaves off no greater than len, so the subtraction cannot wrap.
        if (len - off < 4)
            return malformed(why, "question past the end");
        off += 4;
    }
    // Three 16-bit counts add up to at most 196605, so the sum cannot overflow. An inflated count
    // does not make the loop long: a record takes at least 11 bytes, and the datagram runs out
    // first.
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
        // Authority records, other classes and records with TTL 0 (a goodbye in mDNS) are still
        // checked for form but give no data. The top bit is masked off, so class 0x8001 counts as
        // IN.
        const bool used = !inAuthority && (cls & ~kClassTopBit) == kClassIn && ttl != 0;
        // A separate cursor for names inside the data; off moves on by the record's stated length.
        size_t r = off;
        switch (type) {
        case MDNS_TYPE_PTR:
            if (!readName(d, len, r, name, why))
                return MdnsVerdict::Malformed;
            // readName is bounded by the datagram, not by the record, so this is what catches a
            // name that stops short of the record's end or runs beyond it.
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
            // Priority, weight and port take 2 bytes each, and the shortest name 1.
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
                // The first SRV record of an instance wins; later ones are checked and dropped.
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
            // The entry is made before the strings are read, so a TXT record alone is enough to
            // name a bridge. handle_mdns_pkt then asks for its SRV record.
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
            // Hosts are stored before it is known whether a bridge points to them, as the SRV
            // record may come later. Those beyond MDNS_MAX_HOSTS are just counted.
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
    // The first stored host with the target's name gives the address. A bridge without an SRV
    // record or a matching host keeps hasAddr false, which leads handle_mdns_pkt to its follow-up
    // questions or to an earlier remembered target.
    for (int i = 0; i < out.bridgeCount; ++i) {
        MdnsBridge &b = out.bridges[i];
        for (int j = 0; b.hasSrv && !b.hasAddr && j < out.hostCount; ++j) {
            if (hue_mdnsSameName(out.hosts[j].name, b.target)) {
                b.hasAddr = true;
                b.addr = out.hosts[j].addr;
            }
        }
    }
    return MdnsVerdict::Answer;
}

bool hue_mdnsSameName(const MdnsName &a, const MdnsName &b) { return a.len == b.len && sameWire(a.wire, b.wire, a.len); }

bool hue_mdnsLanHost(in_addr a, in_addr lan, in_addr mask)
{
    const uint32_t h = ntohl(a.s_addr), l = ntohl(lan.s_addr), m = ntohl(mask.s_addr);
    // A zero mask would put every address on the LAN, so it matches nothing. The LAN address
    // itself is refused too.
    if (m == 0 || (h & m) != (l & m) || h == l)
        return false;
    // /31 and /32 have no subnet or broadcast address of their own.
    return m >= 0xFFFFFFFEu || ((h & ~m) != 0 && (h & ~m) != ~m);
}

void hue_mdnsNameText(const MdnsName &name, char *buf, size_t size)
{
    size_t o = 0;
    // Appends a piece whole or not at all, so an escape is not cut in the middle. The >= keeps one
    // byte for the terminating zero, which means size must be at least 1.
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
            // Room for the longest piece, a backslash with three decimal digits and the zero: byte
            // 0x0A becomes \010.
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
    // Only len and the first len bytes of wire are set, which is all hue_mdnsQuestionsText reads.
    // The message comes to 12 + 17 + 4 = 33 bytes.
    MdnsName service;
    service.len = kHueServiceLen;
    std::memcpy(service.wire, kHueService, kHueServiceLen);
    const MdnsQuestion q{&service, MDNS_TYPE_PTR};
    return hue_mdnsQuestionsText(buf, sizeof buf, id, &q, 1);
}

size_t hue_mdnsQuestionsText(uint8_t *buf, size_t size, uint16_t id, const MdnsQuestion *qs, int n)
{
    if (size < MDNS_HEADER_LEN || n < 0 || n > 0xFFFF)
        return 0;
    // Zero flags make it a standard query, and the three record counts stay zero.
    std::memset(buf, 0, MDNS_HEADER_LEN);
    put16(buf, id);
    put16(buf + 4, static_cast<uint16_t>(n));
    size_t off = MDNS_HEADER_LEN;
    for (int i = 0; i < n; ++i) {
        const MdnsName &name = *qs[i].name;
        // off does not pass size, so the subtraction cannot wrap. A question that does not fit
        // gives 0 for the whole message, though buf is already partly written.
        if (size - off < name.len + 4u)
            return 0;
        std::memcpy(buf + off, name.wire, name.len);
        off += name.len;
        put16(buf + off, qs[i].type);
        // 0x8001: class IN, with a unicast answer asked for.
        put16(buf + off + 2, kClassTopBit | kClassIn);
        off += 4;
    }
    return off;
}

}  // namespace hue
