// DNS messages as bytes, for the simulated bridge's mDNS responder and for
// the tests that feed the daemon's parser: names, records, a Hue bridge's
// usual answer, and the questions of a query.
#ifndef HUE_FAKEBRIDGE_MDNS_WIRE_H
#define HUE_FAKEBRIDGE_MDNS_WIRE_H

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mdnswire {

constexpr uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;
// Class IN with the cache-flush (records) or unicast-response (questions) bit.
constexpr uint16_t IN = 1, IN_TOP = 0x8001;
constexpr uint16_t RESPONSE = 0x8400;  // QR and AA

inline std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
inline std::string u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v)); }

// "a.b.c" in wire form; "" is the root name. Labels may not hold dots.
inline std::string name(const std::string &dotted)
{
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// A compression pointer to offset.
inline std::string ptrTo(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }

inline std::string header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0)
{
    return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

inline std::string question(const std::string &wireName, uint16_t type, uint16_t cls = IN_TOP)
{
    return wireName + u16(type) + u16(cls);
}

inline std::string record(const std::string &wireName, uint16_t type, const std::string &rdata, uint32_t ttl = 120,
                          uint16_t cls = IN_TOP)
{
    return wireName + u16(type) + u16(cls) + u32(ttl) + u16(static_cast<uint16_t>(rdata.size())) + rdata;
}

inline std::string srv(uint16_t port, const std::string &wireTarget) { return u16(0) + u16(0) + u16(port) + wireTarget; }

inline std::string txt(std::initializer_list<std::string> strings)
{
    std::string out;
    for (const std::string &s : strings)
        out += static_cast<char>(s.size()) + s;
    return out;
}

inline std::string a(const std::string &dotted)
{
    in_addr addr{};
    inet_pton(AF_INET, dotted.c_str(), &addr);
    return std::string(reinterpret_cast<const char *>(&addr), 4);
}

struct Bridge {
    std::string label = "Philips Hue - 664DE3";  // the instance's own label
    std::string host = "Philips-hue";            // host name under .local
    std::string ip;
    std::string bridgeId = "001788fffe664de3";
    std::string modelId = "BSB002";
};

// What the maker's firmware answers to the PTR query: the PTR in the answer
// section, SRV, TXT and A in the additional one, names compressed. With
// echoQuestion (a legacy unicast answer) the question comes first.
inline std::string bridgeAnswer(const Bridge &b, uint16_t id, bool echoQuestion, uint32_t ttl = 120)
{
    std::string m = header(id, RESPONSE, echoQuestion ? 1 : 0, 1, 0, 3);
    // "_hue._tcp.local" lies right after the header, in the question or as
    // the PTR's owner; "local" 10 bytes into it.
    const uint16_t service = 12, local = service + 10;
    if (echoQuestion)
        m += question(name("_hue._tcp.local"), PTR, IN);
    const std::string owner = echoQuestion ? ptrTo(service) : name("_hue._tcp.local");
    const uint16_t instance = static_cast<uint16_t>(m.size() + owner.size() + 10);
    m += record(owner, PTR, static_cast<char>(b.label.size()) + b.label + ptrTo(service), ttl, IN);
    const uint16_t host = static_cast<uint16_t>(m.size() + 2 + 10 + 6);
    m += record(ptrTo(instance), SRV, srv(443, static_cast<char>(b.host.size()) + b.host + ptrTo(local)), ttl);
    m += record(ptrTo(instance), TXT, txt({"bridgeid=" + b.bridgeId, "modelid=" + b.modelId}), ttl);
    m += record(ptrTo(host), A, a(b.ip), ttl);
    return m;
}

// The questions of a query: (name as dotted text, type), or nothing when the
// bytes are not a query of uncompressed names.
struct Question {
    std::string name;
    uint16_t type;
};
inline bool questions(const std::string &m, uint16_t &id, std::vector<Question> &out)
{
    out.clear();
    if (m.size() < 12 || (static_cast<uint8_t>(m[2]) & 0x80))
        return false;
    auto at = [&](size_t i) { return static_cast<uint8_t>(m[i]); };
    id = static_cast<uint16_t>(at(0) << 8 | at(1));
    const unsigned qd = at(4) << 8 | at(5);
    size_t off = 12;
    for (unsigned q = 0; q < qd; ++q) {
        std::string dotted;
        for (;;) {
            if (off >= m.size())
                return false;
            const size_t n = at(off++);
            if (n == 0)
                break;
            if (n > 63 || off + n > m.size())
                return false;
            dotted += (dotted.empty() ? "" : ".") + m.substr(off, n);
            off += n;
        }
        if (off + 4 > m.size())
            return false;
        out.push_back({dotted, static_cast<uint16_t>(at(off) << 8 | at(off + 1))});
        off += 4;
    }
    return true;
}

}  // namespace mdnswire

#endif
