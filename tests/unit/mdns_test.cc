// mDNS: the parser over bytes, the query texts, the name text that reaches
// the log; the sockets and the follow-up queries against simulated bridges
// on a veth pair.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bridge/mdns.h"
#include "bridge/mdns_wire.h"
#include "bridge/registry.h"
#include "bridge/ssdp.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tools/fakebridge/mdns_wire.h"

using namespace hue;
using testsupport::count;
namespace w = mdnswire;

namespace {

// INET_ADDRSTRLEN has room for the longest dotted address with its terminator, and the family is
// fixed, so the result of inet_ntop needs no check.
std::string ipText(in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// An escaped byte takes four characters, as in \195, and a wire name has at most 255 bytes, so
// 1024 characters hold the text of the longest name uncut.
std::string nameText(const MdnsName &n)
{
    char buf[1024];
    hue_mdnsNameText(n, buf, sizeof buf);
    return buf;
}

// "instance|target:port|bridgeid|modelid|address" per bridge, then the
// counts of A records and other records.
std::string describe(const MdnsAnswer &a)
{
    std::string s;
    for (int i = 0; i < a.bridgeCount; ++i) {
        const MdnsBridge &b = a.bridges[i];
        s += nameText(b.instance) + "|";
        // A missing SRV record, TXT value or address shows as "-", so a case states what is absent
        // as exactly as what is there. The port is printed only with its target, because it has no
        // meaning without an SRV record.
        s += b.hasSrv ? nameText(b.target) + ":" + std::to_string(b.port) : "-";
        s += std::string("|") + (b.bridgeId[0] ? b.bridgeId : "-") + "|" + (b.modelId[0] ? b.modelId : "-") + "|";
        s += b.hasAddr ? ipText(b.addr) : "-";
        s += "; ";
    }
    return s + "hosts " + std::to_string(a.hostCount) + " other " + std::to_string(a.otherRecords);
}

const std::string kInstance = "Philips Hue - 664DE3._hue._tcp.local";
// The describe() text of the default bridge() with all its records taken in. It ends with "; " so
// that a case only has to append the two counts.
const std::string kBridge = kInstance + "|Philips-hue.local:443|001788fffe664de3|BSB002|192.168.77.10; ";

w::Bridge bridge(const std::string &ip = "192.168.77.10")
{
    w::Bridge b;
    b.ip = ip;
    return b;
}

// The time to live defaults to 120 seconds. Zero would make the record a goodbye, which the parser
// leaves out of the answer.
std::string rec(const std::string &owner, uint16_t type, const std::string &rdata, uint32_t ttl = 120)
{
    return w::record(w::name(owner), type, rdata, ttl);
}

// One response: header with the counts given, then the records.
std::string response(uint16_t an, uint16_t ar, const std::string &records, uint16_t flags = w::RESPONSE)
{
    return w::header(0, flags, 0, an, 0, ar) + records;
}

// Compares the whole description, so a record that is wrongly kept shows up as well as one that is
// lost. Address records count as hosts even when no SRV record names them, and unrelated records
// count as other. Goodbyes, records of another class and records in the authority section count as
// neither, though the message still passes as an answer.
TEST(MdnsParse, AnswersAsTheyCome)
{
    const std::string full = w::bridgeAnswer(bridge(), 0x1234, true);
    const std::string ptr = rec("_hue._tcp.local", w::PTR, w::name(kInstance));
    // The SRV record alone must create the bridge, since no PTR record announces the instance. Its
    // target and the owner of the A record differ in case, so the address reaches the bridge only
    // if host names are compared without regard to case. The description keeps the spelling of the
    // SRV record.
    const std::string srvA = rec(kInstance, w::SRV, w::srv(443, w::name("Philips-hue.local"))) +
                             rec("philips-HUE.local", w::A, w::a("192.168.77.10"));
    // A label is a length byte and its characters. 0x3f is 63, the longest length, because the two
    // highest bits of that byte mark compression pointers.
    const std::string label63 = std::string(1, '\x3f') + std::string(63, 'x');
    // 3 x 64 + 62 + 1 = 255 bytes, the longest name.
    const std::string name255 = label63 + label63 + label63 + std::string(1, '\x3d') + std::string(61, 'y') + '\0';
    struct {
        const char *name;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"legacy unicast answer", full, kBridge + "hosts 1 other 0"},
        {"multicast answer", w::bridgeAnswer(bridge(), 0, false), kBridge + "hosts 1 other 0"},
        {"PTR alone", response(1, 0, ptr), kInstance + "|-|-|-|-; hosts 0 other 0"},
        {"SRV and A without the PTR, names in other case", response(1, 1, srvA),
         kInstance + "|Philips-hue.local:443|-|-|192.168.77.10; hosts 1 other 0"},
        {"an A record alone", response(1, 0, rec("Philips-hue.local", w::A, w::a("192.168.77.10"))),
         "hosts 1 other 0"},
        {"service name in capitals", response(1, 0, rec("_HUE._TCP.LOCAL", w::PTR, w::name(kInstance))),
         kInstance + "|-|-|-|-; hosts 0 other 0"},
        {"another service", response(1, 0, rec("_googlecast._tcp.local", w::PTR, w::name("TV._googlecast._tcp.local"))),
         "hosts 0 other 1"},
        {"goodbyes", w::bridgeAnswer(bridge(), 0, false, 0), "hosts 0 other 0"},
        {"class CH", response(1, 0, w::record(w::name("_hue._tcp.local"), w::PTR, w::name(kInstance), 120, 3)),
         "hosts 0 other 0"},
        {"PTR in the authority section", w::header(0, w::RESPONSE, 0, 0, 1, 0) + ptr, "hosts 0 other 0"},
        {"a record of the root name", response(1, 0, rec("", w::TXT, w::txt({"x=1"}))), "hosts 0 other 1"},
        {"a name of 255 bytes", response(1, 0, w::record(name255, w::TXT, w::txt({"x"}))), "hosts 0 other 1"},
        {"other record types", response(1, 0, rec(kInstance, 28, std::string(16, '\0'))), "hosts 0 other 1"},
        {"a repeated TXT keeps the first", response(2, 0, rec(kInstance, w::TXT, w::txt({"bridgeid=001788fffe000001"})) +
                                                          rec(kInstance, w::TXT, w::txt({"bridgeid=001788fffe000002"}))),
         kInstance + "|-|001788fffe000001|-|-; hosts 0 other 0"},
        {"a TXT of other keys", response(1, 0, rec(kInstance, w::TXT, w::txt({"", "bridgeid", "x=y"}))),
         kInstance + "|-|-|-|-; hosts 0 other 0"},
        {"two bridges", w::header(0, w::RESPONSE, 0, 2, 0, 0) + ptr +
                            rec("_hue._tcp.local", w::PTR, w::name("Philips Hue - 0000AA._hue._tcp.local")),
         kInstance + "|-|-|-|-; Philips Hue - 0000AA._hue._tcp.local|-|-|-|-; hosts 0 other 0"},
    };
    for (const auto &c : cases) {
        // A new object for each case, so that no bridge or count from the case before can pass for
        // a result of this one.
        MdnsAnswer a;
        const char *why = nullptr;
        const auto *d = reinterpret_cast<const uint8_t *>(c.bytes.data());
        EXPECT_EQ(hue_mdnsParse(d, c.bytes.size(), a, &why), MdnsVerdict::Answer) << c.name << ": " << why;
        EXPECT_EQ(describe(a), c.want) << c.name;
    }
    // describe() leaves out the message id, so it is checked here by itself, on the one answer
    // that was built with an id other than 0.
    MdnsAnswer a;
    const char *why = nullptr;
    ASSERT_EQ(hue_mdnsParse(reinterpret_cast<const uint8_t *>(full.data()), full.size(), a, &why), MdnsVerdict::Answer);
    EXPECT_EQ(a.id, 0x1234);
}

// The question verdict must come before the body is checked. The second call passes 13 bytes, the
// header of 12 and the first length byte of the name, which would be malformed as an answer but
// still gives Query.
TEST(MdnsParse, QueriesAreNoAnswers)
{
    uint8_t q[MDNS_QUERY_LEN];
    ASSERT_EQ(hue_mdnsQueryText(q, 7), MDNS_QUERY_LEN);
    MdnsAnswer a;
    const char *why = nullptr;
    EXPECT_EQ(hue_mdnsParse(q, sizeof q, a, &why), MdnsVerdict::Query);
    // Even a broken one: a question is none of the daemon's business.
    EXPECT_EQ(hue_mdnsParse(q, 13, a, &why), MdnsVerdict::Query);
}

// Each message has one fault, and the reason is compared word for word, so a case cannot pass
// because the parser stumbled over something else. A fault behind good records also spoils the
// message: with a count of 5 the complete records of a bridge are read first, and the search for
// one more name then runs past the end.
TEST(MdnsParse, MalformedAnswersAreRefusedWhole)
{
    // Promises one answer and ends after 12 bytes, so whatever a case appends starts at offset 12.
    // That is why a pointer to 12 at this place points to itself.
    const std::string hdr1 = w::header(0, w::RESPONSE, 0, 1);
    // A PTR record up to its time to live, without the data length. The cases add a length and
    // data that do not agree, and used alone it is a record cut off before its length.
    const std::string ptrHead = w::name("_hue._tcp.local") + w::u16(w::PTR) + w::u16(1) + w::u32(120);
    const std::string full = w::bridgeAnswer(bridge(), 0, false);
    // 34 questions, each naming the one before it: the last follows 33 pointers.
    std::string chain = w::header(0, w::RESPONSE, 34, 0) + w::question(w::name("a"), w::A);
    // Question 0 is 7 bytes long: 3 for the name "a" and 4 for type and class. Each later one is
    // 6, with a pointer of 2 bytes for its name. So question 1 points to 12, question 2 to 19,
    // question 3 to 25 and question 33 to 205. Every pointer goes backwards, which leaves their
    // number as the only fault.
    for (int i = 1; i < 34; ++i)
        chain += w::question(w::ptrTo(static_cast<uint16_t>(12 + (i == 1 ? 0 : 7 + 6 * (i - 2)))), w::A);
    // One label of 64 bytes, its length included. Four of them already take 256 bytes before the
    // closing zero, over the limit of 255.
    const std::string label63 = std::string(1, '\x3f') + std::string(63, 'x');
    // Byte strings are split after a hex escape, as in "\x01" "a", because the escape would
    // otherwise swallow the letter as another digit. Strings with zero bytes inside need their
    // length given. In the loop of two, the pointer at 14 goes to 12, where its own name began:
    // backwards is measured from the start of the labels being read, not from the pointer.
    struct {
        const char *name;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"shorter than a header", std::string("\0\0\x84\0\0", 5), "shorter than a header"},
        {"opcode 1", w::header(0, w::RESPONSE | 0x0800, 0, 0), "opcode not 0"},
        {"response code 3", w::header(0, w::RESPONSE | 3, 0, 0), "response code not 0"},
        {"a pointer to itself", hdr1 + w::ptrTo(12) + w::u16(w::PTR), "compression pointer not backwards"},
        {"a loop of two", hdr1 + std::string("\x01" "a", 2) + w::ptrTo(12) + w::u16(w::PTR),
         "compression pointer not backwards"},
        {"a pointer forwards", hdr1 + w::ptrTo(20) + w::u16(w::PTR) + std::string(20, '\0'),
         "compression pointer not backwards"},
        {"a pointer into the header", hdr1 + w::ptrTo(4) + std::string(10, '\0'), "compression pointer not backwards"},
        {"a pointer past the end", hdr1 + w::ptrTo(0x3FFF) + std::string(10, '\0'), "compression pointer not backwards"},
        {"a pointer cut off", hdr1 + std::string("\xC0", 1), "compression pointer past the end"},
        {"33 pointers in one name", chain, "too many compression pointers"},
        {"a label of type 01", hdr1 + std::string("\x41", 1), "unknown label type"},
        {"a label past the end", hdr1 + std::string("\x08" "abc", 4), "label past the end"},
        {"a name without its end", hdr1 + std::string("\x03" "abc", 4), "name past the end"},
        {"a name of 256 bytes", hdr1 + label63 + label63 + label63 + label63 + std::string(1, '\0'),
         "name longer than 255 bytes"},
        {"a question cut off", w::header(0, w::RESPONSE, 1, 0) + w::name("a") + w::u16(1), "question past the end"},
        {"a record cut off", hdr1 + ptrHead, "record past the end"},
        {"more records than there are", w::header(0, w::RESPONSE, 0, 5) + full.substr(12), "name past the end"},
        {"data past the end", hdr1 + ptrHead + w::u16(40) + w::name("x"), "record data past the end"},
        {"PTR data longer than its name", hdr1 + ptrHead + w::u16(4) + w::name("a") + "z", "PTR data not one name"},
        {"PTR to the root name", response(1, 0, rec("_hue._tcp.local", w::PTR, w::name(""))),
         "PTR to no instance of _hue._tcp.local"},
        {"PTR to the service itself", response(1, 0, rec("_hue._tcp.local", w::PTR, w::name("_hue._tcp.local"))),
         "PTR to no instance of _hue._tcp.local"},
        {"PTR to another service's instance",
         response(1, 0, rec("_hue._tcp.local", w::PTR, w::name("x._http._tcp.local"))),
         "PTR to no instance of _hue._tcp.local"},
        {"SRV without a host", response(1, 0, rec(kInstance, w::SRV, w::srv(443, w::name("")))), "SRV without a host"},
        {"SRV too short", response(1, 0, rec(kInstance, w::SRV, std::string(6, '\0'))), "SRV data too short"},
        {"SRV data beyond its name", response(1, 0, rec(kInstance, w::SRV, w::srv(443, w::name("h.local")) + "z")),
         "SRV data not one name"},
        {"A of 5 bytes", response(1, 0, rec("h.local", w::A, w::a("10.0.0.1") + "z")), "A data not 4 bytes"},
        {"TXT string past its record", response(1, 0, rec("x.local", w::TXT, std::string("\x05" "ab", 3))),
         "TXT string past its record"},
        {"bridgeid of 15 digits", response(1, 0, rec(kInstance, w::TXT, w::txt({"bridgeid=001788fffe664de"}))),
         "bridgeid not 16 hexadecimal digits"},
        {"bridgeid not hexadecimal", response(1, 0, rec(kInstance, w::TXT, w::txt({"BridgeID=001788fffe664dez"}))),
         "bridgeid not 16 hexadecimal digits"},
        {"modelid with a line feed", response(1, 0, rec(kInstance, w::TXT, w::txt({"modelid=BSB\n02"}))),
         "modelid not 1 to 32 printable characters"},
        {"modelid empty", response(1, 0, rec(kInstance, w::TXT, w::txt({"modelid="}))),
         "modelid not 1 to 32 printable characters"},
        {"bytes after the last record", full + std::string(1, '\0'), "bytes after the last record"},
    };
    for (const auto &c : cases) {
        MdnsAnswer a;
        const char *why = nullptr;
        const auto *d = reinterpret_cast<const uint8_t *>(c.bytes.data());
        // If a message is accepted by mistake, the failure text shows what was taken from it.
        EXPECT_EQ(hue_mdnsParse(d, c.bytes.size(), a, &why), MdnsVerdict::Malformed) << c.name << ": " << describe(a);
        EXPECT_STREQ(why, c.why) << c.name;
    }
}

TEST(MdnsQuery, OneShotAndFollowUpQuestionsByteForByte)
{
    uint8_t q[MDNS_QUERY_LEN];
    // 12 bytes of header, 17 for the name (5 + 5 + 6 + 1) and 4 for type and class make 33.
    ASSERT_EQ(hue_mdnsQueryText(q, 0xBEEF), 33u);
    // Class 0x8001 is class IN with the top bit set, which in an mDNS question asks for a unicast
    // answer. Losing the bit would leave a valid query, so only a comparison of the bytes notices
    // it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(q), sizeof q),
              w::header(0xBEEF, 0, 1, 0) + w::question(w::name("_hue._tcp.local"), w::PTR, 0x8001));

    // MdnsName holds the wire form, length bytes and closing zero included, so both names are
    // copied in encoded. The length fits its single byte because a name has at most 255 bytes.
    MdnsName inst{}, host{};
    const std::string i = w::name(kInstance), h = w::name("Philips-hue.local");
    inst.len = static_cast<uint8_t>(i.size());
    std::memcpy(inst.wire, i.data(), i.size());
    host.len = static_cast<uint8_t>(h.size());
    std::memcpy(host.wire, h.data(), h.size());
    const MdnsQuestion qs[] = {{&inst, MDNS_TYPE_SRV}, {&inst, MDNS_TYPE_TXT}, {&host, MDNS_TYPE_A}};
    uint8_t buf[600];
    const size_t n = hue_mdnsQuestionsText(buf, sizeof buf, 9, qs, 3);
    // Both questions about the instance carry its name in full, without a compression pointer: 12
    // + 42 + 42 + 23 = 119 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n),
              w::header(9, 0, 3, 0) + w::question(i, w::SRV) + w::question(i, w::TXT) + w::question(h, w::A));
    // The instance name takes 38 bytes, so one question needs 12 + 38 + 4 = 54 and the buffer is
    // given as 53. A query that is one byte too long gives 0, not a shortened message.
    EXPECT_EQ(hue_mdnsQuestionsText(buf, 12 + i.size() + 3, 9, qs, 1), 0u);  // does not fit
}

// Names come from the network and go into log lines, where a raw line feed could forge a line and
// an escape byte could steer a terminal. A dot or backslash inside a label gets a backslash, to
// differ from the dots between labels. Other bytes outside printable ASCII become three decimal
// digits, so 0x1b gives \027.
TEST(MdnsName, TextNeverCarriesRawBytes)
{
    // The size includes the terminator: with 6, five characters of "abc.local" remain. Byte 0x7f
    // needs four characters and the terminator, so with size 4 nothing is written but the
    // terminator.
    struct {
        std::string wire;
        size_t size;
        const char *want;
    } cases[] = {
        {w::name(kInstance), 1024, "Philips Hue - 664DE3._hue._tcp.local"},
        {w::name(""), 1024, "."},
        {std::string("\x05" "a.b\\c" "\x05" "local\0", 13), 1024, "a\\.b\\\\c.local"},
        {std::string("\x04" "\n\x1b[m" "\0", 6), 1024, "\\010\\027[m"},
        {std::string("\x02" "\xc3\xa9" "\0", 4), 1024, "\\195\\169"},
        {w::name("abc.local"), 6, "abc.l"},  // cut to fit
        {std::string("\x01\x7f\0", 3), 4, ""},  // never a piece of an escape
    };
    for (const auto &c : cases) {
        MdnsName n{};
        n.len = static_cast<uint8_t>(c.wire.size());
        std::memcpy(n.wire, c.wire.data(), c.wire.size());
        char buf[1024];
        // Filled with a letter, so a missing terminator or an unwritten buffer fails the
        // comparison instead of passing on a zero that happened to be there.
        std::memset(buf, 'Z', sizeof buf);
        hue_mdnsNameText(n, buf, c.size);
        EXPECT_STREQ(buf, c.want) << c.want;
    }
}

TEST(MdnsLan, AnswersAndAddressesFromTheLanSubnetOnly)
{
    struct {
        const char *addr, *lan, *mask;
        bool want;
    } cases[] = {
        {"192.168.77.10", "192.168.77.1", "255.255.255.0", true},
        {"192.168.77.254", "192.168.77.1", "255.255.255.0", true},
        {"192.168.77.1", "192.168.77.1", "255.255.255.0", false},    // the daemon itself
        {"192.168.77.0", "192.168.77.1", "255.255.255.0", false},    // the subnet
        {"192.168.77.255", "192.168.77.1", "255.255.255.0", false},  // its broadcast
        {"192.168.78.10", "192.168.77.1", "255.255.255.0", false},
        {"224.0.0.251", "192.168.77.1", "255.255.255.0", false},
        {"10.1.2.3", "10.0.0.1", "255.0.0.0", true},
        {"10.0.0.0", "10.0.0.1", "255.0.0.0", false},
        {"10.0.0.1", "10.0.0.0", "255.255.255.254", true},  // a /31: both are hosts
        {"192.168.77.10", "192.168.77.1", "0.0.0.0", false},  // no interface holds the address
    };
    for (const auto &c : cases) {
        in_addr a{}, lan{}, mask{};
        inet_pton(AF_INET, c.addr, &a);
        inet_pton(AF_INET, c.lan, &lan);
        inet_pton(AF_INET, c.mask, &mask);
        EXPECT_EQ(hue_mdnsLanHost(a, lan, mask), c.want) << c.addr << " on " << c.lan << "/" << c.mask;
    }
}

// --- the sockets ---

class MdnsSockets : public testing::Test {
protected:
    // The sockets and the registry belong to the process, not to the test object, so they are
    // cleared before each test as well as after it.
    void SetUp() override
    {
        hue_mdnsClose();  // what an earlier test in this process left open
        hue_bridgeReset();
        ASSERT_TRUE(fake.ready());
        testsupport::setLanIp("192.168.77.1");
    }
    // The SSDP socket is closed here through the registry, before the reset and while its
    // descriptor is still at hand. The lease file has to go too, because a later test checks that
    // none was written.
    void TearDown() override
    {
        if (BridgeRegistry.ssdpFd > 0)
            ::close(BridgeRegistry.ssdpFd);
        hue_mdnsClose();
        hue_bridgeReset();
        for (const char *f : {"/tmp/huebridge.lease", "/tmp/runtime_ip_info_lan"})
            ::unlink(f);
    }
    // Serves one datagram once a socket is readable; its log.
    static std::string serveOne()
    {
        // poll() skips entries with a negative descriptor and reports nothing for them, so this
        // also works while one of the two sockets is closed.
        pollfd p[2] = {{hue_mdnsQueryFd(), POLLIN, 0}, {hue_mdnsGroupFd(), POLLIN, 0}};
        EXPECT_GT(::poll(p, 2, 5000), 0) << "nothing arrived";
        // hue_mdnsServe takes the set that select() would leave behind, so the result of poll() is
        // translated. A descriptor of -1 must stay out, since FD_SET on it is undefined.
        fd_set ready;
        FD_ZERO(&ready);
        for (const pollfd &q : p)
            if (q.fd >= 0 && (q.revents & POLLIN))
                FD_SET(q.fd, &ready);
        return testsupport::captureStdout([&] { hue_mdnsServe(ready); });
    }
    static int intOption(int fd, int level, int name)
    {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
        // If the kernel answers in one byte, the other bytes of v keep the 0xff of the initial -1.
        // The cast picks out the byte that was written, so 0 reads as 0 and not as 0xffffff00,
        // which relies on a little-endian host.
        return len == 1 ? static_cast<unsigned char>(v) : v;
    }
    static std::string localOf(int fd)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        return ipText(a.sin_addr) + ":" + std::to_string(ntohs(a.sin_port));
    }
    // Also counts ".", ".." and the descriptor of the directory itself. The surplus is the same at
    // each call, so only the difference between two counts means anything.
    static int openFds()
    {
        int n = 0;
        if (DIR *d = ::opendir("/proc/self/fd")) {
            while (::readdir(d))
                ++n;
            ::closedir(d);
        }
        return n;
    }
    // Built anew for each test, before SetUp runs, so the numbers of queries and searches it has
    // seen start afresh. The lean bridge sends its records piece by piece, which is what brings
    // about the follow-up queries.
    testsupport::FakeBridge fake{{"192.168.77.10", "192.168.77.11"},
                                 "192.168.77.1/24",
                                 {},
                                 {"192.168.77.10=lean"}};
};

TEST_F(MdnsSockets, OpenOnTheLanInterfaceBesideAResidentResponderAndCloseWithThePeriod)
{
    // A resident responder (umdns) holds the port on every address.
    int resident = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Linux lets two UDP sockets share a port only if both set SO_REUSEADDR before they bind, so
    // the responder has to do its part as well.
    int on = 1;
    ASSERT_EQ(::setsockopt(resident, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    ASSERT_EQ(::bind(resident, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);

    EXPECT_EQ(hue_mdnsQueryFd(), -1);
    ASSERT_TRUE(generate_ssdp_fd());
    const int q = hue_mdnsQueryFd(), g = hue_mdnsGroupFd();
    ASSERT_GE(q, 0);
    ASSERT_GE(g, 0);
    const std::string local = localOf(q);
    EXPECT_EQ(local.rfind("192.168.77.1:", 0), 0u) << local;
    // The query socket must have a port of its own. Port 0 would mean it is not bound, and a query
    // sent from 5353 would count as one from a full responder, whose answers go to the group
    // instead of to the sender.
    EXPECT_NE(local, "192.168.77.1:0");
    EXPECT_NE(local, "192.168.77.1:5353");
    in_addr ifAddr{};
    socklen_t len = sizeof ifAddr;
    ASSERT_EQ(::getsockopt(q, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, &len), 0);
    EXPECT_EQ(ipText(ifAddr), "192.168.77.1");
    EXPECT_EQ(intOption(q, IPPROTO_IP, IP_MULTICAST_TTL), 255);
    // With loopback off, the daemon's own queries do not come back to sockets on this host that
    // joined the group.
    EXPECT_EQ(intOption(q, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    // Bound to the group address and not to every address, so the socket cannot take unicast
    // datagrams away from the responder on the same port.
    EXPECT_EQ(localOf(g), "224.0.0.251:5353");
    EXPECT_EQ(intOption(g, SOL_SOCKET, SO_REUSEADDR), 1);
    // Left on, which is the Linux default, the socket would also receive group datagrams through
    // memberships of other sockets, for instance on another interface.
    EXPECT_EQ(intOption(g, IPPROTO_IP, IP_MULTICAST_ALL), 0);

    // The responder keeps the unicast sent to its port.
    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "192.168.77.1", &to.sin_addr);
    ASSERT_EQ(::sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    pollfd pr{resident, POLLIN, 0};
    // Waits for the responder first. Once the datagram has been delivered there, a look without
    // waiting is enough to show that the group socket did not get it.
    EXPECT_EQ(::poll(&pr, 1, 2000), 1);
    pollfd pg{g, POLLIN, 0};
    EXPECT_EQ(::poll(&pg, 1, 0), 0);

    // A new period replaces both; its end closes both.
    const int fds = openFds();
    testsupport::captureStdout([] { ASSERT_TRUE(generate_ssdp_fd()); });
    // The same count as before means that the three old descriptors were closed, not just
    // overwritten.
    EXPECT_EQ(openFds(), fds);
    EXPECT_GE(hue_mdnsQueryFd(), 0);
    // No LAN address: the period goes on, and so do its sockets.
    ::unlink("/tmp/runtime_ip_info_lan");
    const int q2 = hue_mdnsQueryFd();
    // 2 is the result without a LAN address. The descriptor is compared before and after, because
    // closing or reopening the sockets here would lose answers still on their way.
    testsupport::captureStdout([] { EXPECT_EQ(hue_inquiry(), 2); });
    EXPECT_EQ(hue_mdnsQueryFd(), q2);
    std::string log;
    // Calls the tick work directly, so a period of many seconds passes at once. The period must be
    // over by call 181.
    for (int tick = 1; tick <= 181; ++tick)
        log += testsupport::captureStdout(check_ssdp_peroid);
    EXPECT_EQ(BridgeRegistry.ssdpFd, -1);
    EXPECT_EQ(hue_mdnsQueryFd(), -1);
    EXPECT_EQ(hue_mdnsGroupFd(), -1);
    // The three are the SSDP socket, the query socket and the group socket.
    EXPECT_EQ(openFds(), fds - 3);
    // Every search of the period went with its query: six of them.
    ASSERT_TRUE(fake.waitMdnsQueries(6)) << fake.mdnsQueries();
    ::close(peer);
    ::close(resident);
}

TEST_F(MdnsSockets, SetUpFailuresLeaveTheOtherSocketAndSsdp)
{
    // The port held without SO_REUSEADDR: no group socket.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    // One holder without SO_REUSEADDR is enough to make the group socket's bind fail, even though
    // that socket sets the option itself.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    std::string log = testsupport::captureStdout([] { ASSERT_TRUE(generate_ssdp_fd()); });
    EXPECT_NE(log.find("[ERROR][HUE](hue_mdnsOpen) "), std::string::npos) << log;
    EXPECT_NE(log.find(": mdns group socket: bind: Address already in use\n"), std::string::npos) << log;
    EXPECT_EQ(hue_mdnsGroupFd(), -1);
    EXPECT_GE(hue_mdnsQueryFd(), 0);
    EXPECT_GT(BridgeRegistry.ssdpFd, 0);
    // The search still goes out both ways, as the query socket does not depend on the group
    // socket. The two waits below confirm that both kinds reached the bridge.
    EXPECT_TRUE(send_discover_frame());
    ASSERT_TRUE(fake.waitMdnsQueries(1));
    ASSERT_TRUE(fake.waitSearches(1));
    ::close(holder);

    // An address on no interface (the SSDP socket fails there first).
    log = testsupport::captureStdout([] { hue_mdnsOpen("10.250.0.1"); });
    EXPECT_NE(log.find(": mdns query socket: IP_MULTICAST_IF: "), std::string::npos) << log;
    EXPECT_NE(log.find(": mdns group socket: IP_ADD_MEMBERSHIP: "), std::string::npos) << log;
    // The query socket of the call before was still open, so a failed set-up must also let go of
    // the old descriptor.
    EXPECT_EQ(hue_mdnsQueryFd(), -1);
    EXPECT_EQ(hue_mdnsGroupFd(), -1);
    testsupport::captureStdout([] { hue_mdnsSearch(); });  // nothing to send on
}

TEST_F(MdnsSockets, ABridgeIdInTheTxtRecordTakesItsConfiguredPlace)
{
    // Both slots hold configured bridges: an answer that names neither could
    // take slot 2 only; the one whose bridgeid is slot 0's MAC takes slot 0.
    std::strcpy(BridgeRegistry.slots[0].mac, "00:17:88:66:4D:0A");
    // Bridge id 001788fffe664d0a is the MAC 00:17:88:66:4D:0A with fffe put in the middle. The two
    // are written in different case, so the match must ignore case as well as the colons. The old
    // address shows whether the slot was updated.
    std::strcpy(BridgeRegistry.slots[0].ip, "10.0.0.5");
    std::strcpy(BridgeRegistry.slots[1].mac, "00:17:88:aa:bb:01");
    std::strcpy(BridgeRegistry.slots[1].ip, "10.0.0.6");
    ASSERT_TRUE(generate_ssdp_fd());
    hue_mdnsSearch();
    std::string log;
    for (int i = 0; i < 3; ++i)
        log += serveOne();  // PTR, then SRV and TXT, then A
    EXPECT_NE(log.find("(bridgeid 001788fffe664d0a, modelid BSB002) at 192.168.77.10"), std::string::npos) << log;
    EXPECT_STREQ(BridgeRegistry.slots[0].ip, "192.168.77.10");
    EXPECT_STREQ(BridgeRegistry.slots[1].ip, "10.0.0.6");
    // The configured bridge moved to a new address in its own slot; it must not appear a second
    // time in the free one.
    EXPECT_STREQ(BridgeRegistry.slots[2].ip, "");
}

TEST_F(MdnsSockets, MissingRecordsAreAskedForWithinABound)
{
    ASSERT_TRUE(generate_ssdp_fd());
    hue_mdnsSearch();
    // The lean bridge: the PTR, then SRV and TXT, then the A record.
    const std::string inst = "Philips Hue - 664D0A._hue._tcp.local";
    std::string log = serveOne();
    EXPECT_NE(log.find("[DEBUG][HUE](ask_mdns_records) "), std::string::npos) << log;
    EXPECT_NE(log.find(": mdns ask for SRV TXT of " + inst + "\n"), std::string::npos) << log;
    log = serveOne();
    EXPECT_NE(log.find(": mdns ask for A of Philips-hue-10.local\n"), std::string::npos) << log;
    log = serveOne();
    EXPECT_NE(log.find(": mdns bridge " + inst + " (bridgeid 001788fffe664d0a, modelid BSB002) at 192.168.77.10 "
                       "from 192.168.77.10\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(testsupport::readFile("/tmp/huebridge.lease"), "192.168.77.10\n");
    EXPECT_EQ(l_nextSsdpSlot, 1);
    // The bridge receives at its own pace, so the queries are awaited before they are read. They
    // count from 1: the search, then SRV with TXT, then A.
    ASSERT_TRUE(fake.waitMdnsQueries(3));
    uint16_t id = 0;
    std::vector<w::Question> qs;
    ASSERT_TRUE(w::questions(fake.mdnsQuery(2), id, qs));
    // Stops the test on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_EQ(qs[0].name, inst);
    EXPECT_EQ(qs[0].type, w::SRV);
    EXPECT_EQ(qs[1].type, w::TXT);
    ASSERT_TRUE(w::questions(fake.mdnsQuery(3), id, qs));
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].name, "Philips-hue-10.local");
    EXPECT_EQ(qs[0].type, w::A);

    // Anyone on the LAN can send answers that lack records: sixteen
    // follow-ups a period, then one line and no more.
    log.clear();
    // A round sends a search but serves one datagram, which may be a PTR answer or a reply to an
    // earlier follow-up. How many rounds it takes is therefore open, and 60 only keeps the loop
    // from running forever.
    for (int i = 0; i < 60 && count(log, "no more in this period") == 0; ++i) {
        hue_mdnsSearch();
        log += serveOne();
    }
    // Two follow-ups were sent before the log was cleared, one for SRV and TXT and one for A, so
    // 14 remain of the 16.
    EXPECT_EQ(count(log, "mdns ask for"), 14) << log;
    EXPECT_EQ(count(log, ": mdns follow-up queries: 16 sent, no more in this period\n"), 1) << log;
    log.clear();
    // The bridge still answers each search, so there are datagrams to serve, but they must lead to
    // no query and no second notice.
    for (int i = 0; i < 3; ++i) {
        hue_mdnsSearch();
        log += serveOne();
    }
    EXPECT_EQ(count(log, "mdns ask for"), 0) << log;
    EXPECT_EQ(count(log, "no more"), 0) << log;
    // A new period may ask again.
    testsupport::captureStdout([] { ASSERT_TRUE(generate_ssdp_fd()); });
    // Answers still unread went away with the old sockets, so the next datagram belongs to this
    // search and the first follow-up is for SRV and TXT again.
    hue_mdnsSearch();
    EXPECT_NE(serveOne().find(": mdns ask for SRV TXT of "), std::string::npos);
}

// A bridge answers for itself: an address record is taken only for the host
// the datagram comes from, or any host on the LAN could publish another's
// address as a bridge's. Multicast answers, which carry no query id.
TEST_F(MdnsSockets, AnAddressIsTakenOnlyFromTheHostItNames)
{
    ASSERT_TRUE(generate_ssdp_fd());
    // Sends from port 5353, as a real responder does, and from an address that stays the same
    // while the claimed one changes.
    const int s = fake.lanSocket("192.168.77.11", 5353);
    ASSERT_GE(s, 0);
    in_addr via{};
    inet_pton(AF_INET, "192.168.77.11", &via);
    // Without this the kernel picks the interface for multicast by its routes, and the answer
    // might not go out from this address.
    ASSERT_EQ(::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    const std::string inst = "Philips Hue - 664DE3._hue._tcp.local";
    // The refused claims come first, because the accepted one writes the lease file and would
    // spoil the check that there is none. One refused address is another simulated bridge's, so
    // being a real bridge does not help either.
    struct {
        const char *claims;
        std::string logHas;
        const char *lease;  // nullptr: none written
    } cases[] = {
        {"192.168.77.12", ": mdns bridge " + inst + " at 192.168.77.12 from 192.168.77.11: not the sender\n", nullptr},
        {"192.168.77.10", ": mdns bridge " + inst + " at 192.168.77.10 from 192.168.77.11: not the sender\n", nullptr},
        {"192.168.77.11",
         ": mdns bridge " + inst + " (bridgeid 001788fffe664de3, modelid BSB002) at 192.168.77.11 from 192.168.77.11\n",
         "192.168.77.11\n"},
    };
    for (const auto &c : cases) {
        w::Bridge b;
        b.ip = c.claims;
        const std::string m = w::bridgeAnswer(b, 0, false);
        // Sent to the group, so it arrives on the group socket without any query before it, and
        // the sender's address is all there is to check the claim against.
        ASSERT_EQ(::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group),
                  static_cast<ssize_t>(m.size()));
        const std::string log = serveOne();
        EXPECT_NE(log.find(c.logHas), std::string::npos) << c.claims << "\n" << log;
        if (c.lease) {
            EXPECT_EQ(testsupport::readFile("/tmp/huebridge.lease"), c.lease);
        } else {
            EXPECT_NE(::access("/tmp/huebridge.lease", F_OK), 0) << c.claims;
        }
    }
    ::close(s);
}

}  // namespace
