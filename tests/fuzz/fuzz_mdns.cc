// mDNS answers: the whole input is one datagram, given to the parser.
// Checks: a question is told by its header alone; an answer's bridges and
// hosts stay within their bounds, every name is a well-formed name of at most
// 255 bytes, a bridge's name is an instance of _hue._tcp.local, an address
// comes only with an SRV host, the TXT values are what the log may show, and
// the name text is printable and terminated; parsing twice gives the same.
#include <cstring>
#include <string>

#include "bridge/mdns_wire.h"
#include "tests/fuzz/support.h"

namespace {

void checkName(const hue::MdnsName &n)
{
    FUZZ_CHECK(n.len >= 1 && n.len <= sizeof n.wire);
    size_t i = 0;
    while (i < n.len && n.wire[i] != 0) {
        FUZZ_CHECK(n.wire[i] <= 63);
        i += 1 + n.wire[i];
    }
    FUZZ_CHECK(i == n.len - 1u && n.wire[i] == 0, std::to_string(i) + " of " + std::to_string(n.len));
    char text[1024];
    std::memset(text, 'Z', sizeof text);
    hue::hue_mdnsNameText(n, text, sizeof text);
    const size_t len = ::strnlen(text, sizeof text);
    FUZZ_CHECK(len > 0 && len < sizeof text);
    for (size_t j = 0; j < len; ++j)
        FUZZ_CHECK(text[j] >= 0x20 && text[j] <= 0x7e, text);
}

bool endsWithService(const hue::MdnsName &n)
{
    static const char kService[] = "\x04_hue\x04_tcp\x05local";  // and the final zero byte
    const size_t s = sizeof kService;
    if (n.len < s + 2)
        return false;
    for (size_t i = 0; i < s; ++i) {
        const unsigned char c = n.wire[n.len - s + i];
        const unsigned char want = static_cast<unsigned char>(kService[i]);
        if ((c | 0x20) != (want | 0x20) && c != want)
            return false;
    }
    return n.wire[0] + 1u + s == n.len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static hue::MdnsAnswer a, b;
    const char *why = nullptr;
    const hue::MdnsVerdict v = hue::hue_mdnsParse(data, size, a, &why);
    FUZZ_CHECK(why != nullptr);
    FUZZ_CHECK((v == hue::MdnsVerdict::Query) == (size >= 12 && !(data[2] & 0x80)));
    FUZZ_CHECK(v != hue::MdnsVerdict::Malformed || why[0] != '\0');
    if (v != hue::MdnsVerdict::Answer)
        return 0;
    FUZZ_CHECK(a.bridgeCount >= 0 && a.bridgeCount <= hue::MDNS_MAX_BRIDGES);
    FUZZ_CHECK(a.hostCount >= 0 && a.hostCount <= hue::MDNS_MAX_HOSTS);
    for (int i = 0; i < a.bridgeCount; ++i) {
        const hue::MdnsBridge &br = a.bridges[i];
        checkName(br.instance);
        FUZZ_CHECK(endsWithService(br.instance));
        if (br.hasSrv) {
            checkName(br.target);
            FUZZ_CHECK(br.target.len > 1);
        }
        FUZZ_CHECK(!br.hasAddr || br.hasSrv);
        const size_t id = ::strnlen(br.bridgeId, sizeof br.bridgeId);
        FUZZ_CHECK(id == 0 || id == 16);
        for (size_t j = 0; j < id; ++j)
            FUZZ_CHECK(std::strchr("0123456789abcdefABCDEF", br.bridgeId[j]) != nullptr);
        const size_t model = ::strnlen(br.modelId, sizeof br.modelId);
        FUZZ_CHECK(model < sizeof br.modelId);
        for (size_t j = 0; j < model; ++j)
            FUZZ_CHECK(br.modelId[j] > 0x20 && br.modelId[j] < 0x7f);
    }
    for (int i = 0; i < a.hostCount; ++i)
        checkName(a.hosts[i].name);
    FUZZ_CHECK(hue::hue_mdnsParse(data, size, b, &why) == v);
    FUZZ_CHECK(std::memcmp(&a, &b, sizeof a) == 0);
    return 0;
}
