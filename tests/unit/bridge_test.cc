// The bridge registry and lease file, the address resolution from the DHCP
// leases and the ARP table, SSDP discovery against simulated bridges in a
// namespace of their own, and the LAN address procedure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "bridge/lan.h"
#include "bridge/registry.h"
#include "bridge/resolve.h"
#include "bridge/ssdp.h"
#include "common/file.h"
#include "common/log.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::count;
using testsupport::maskLineNumbers;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The file write_bridge_ip fills with one address per line and get_bridge_ip_num counts.
const char *kLease = "/tmp/huebridge.lease";

// The code under test works on the global BridgeRegistry and on fixed paths, so this fixture
// resets the registry before and after a test and removes the files afterwards. A test that uses a
// further path has to remove it itself.
class Bridges : public testing::Test {
protected:
    void SetUp() override { hue_bridgeReset(); }
    void TearDown() override
    {
        // Closed before the reset, which leaves ssdpFd negative and so would lose the number of a
        // socket still open.
        if (BridgeRegistry.ssdpFd > 0)
            ::close(BridgeRegistry.ssdpFd);
        hue_bridgeReset();
        for (const char *f : {kLease, "/etc/config/philips_hue", "/etc/config/sysmode", "/tmp/udhcpd_br-lan.leases",
                              "/tmp/dhcp.leases", "/tmp/runtime_ip_info_lan"})
            ::unlink(f);
    }
    // Sets all three slots: an argument left out empties its slot. The text is copied without a
    // length check, so it must fit the slot's mac field.
    static void setMacs(const char *a, const char *b = "", const char *c = "")
    {
        std::strcpy(BridgeRegistry.slots[0].mac, a);
        std::strcpy(BridgeRegistry.slots[1].mac, b);
        std::strcpy(BridgeRegistry.slots[2].mac, c);
    }
    static std::string ips()
    {
        std::string s;
        for (const BridgeSlot &b : BridgeRegistry.slots)
            s += std::string(b.ip) + "|";
        return s;
    }
};

// A bridge section counts when linkKey is an option with a value; a list of that name does not do.
// The mac is not needed to count: of two sections where just the second has one, the first still
// takes slot 0, which gives 2 and "|00:17:88:00:00:02||". Dashes in a mac become colons and the
// text is cut to 17 characters.
TEST_F(Bridges, ConfiguredBridgesTakeTheSlotsInOrder)
{
    struct {
        const char *config;
        int num;
        const char *macs;  // the three slots' mac, "|" after each
    } cases[] = {
        {"config bridge\n option linkKey k\n option mac AA-BB-CC-DD-EE-0F\n", 1, "AA:BB:CC:DD:EE:0F|||"},
        {"config bridge\n option linkKey ''\n option mac aa:bb:cc:dd:ee:0f\n", 0, "|||"},  // '' creates nothing
        {"config b 'x'\n option linkKey \"\"\n option mac 00:17:88:00:00:01\n", 0, "|||"},
        {"config bridge\n option linkKey k\nconfig bridge\n option linkKey k\n option mac 00:17:88:00:00:02\n", 2,
         "|00:17:88:00:00:02||"},
        {"config bridge\n list linkKey k\n option mac 00:17:88:00:00:01\nconfig light '1'\n option spaceId x\n", 0,
         "|||"},
        {"config bridge\n option linkKey k\n option mac 00-17-88-00-00-01-ff-ee\n", 1, "00:17:88:00:00:01||"
                                                                                        "|"},
        // The daemon's own section, whatever it holds.
        {"config hued 'daemon'\n option log error\n option linkKey k\n option mac 00:17:88:00:00:09\n"
         "config bridge\n option linkKey k\n option mac 00:17:88:00:00:01\n",
         1, "00:17:88:00:00:01|||"},
        {"", 0, "|||"},
    };
    for (const auto &c : cases) {
        hue_bridgeReset();
        // A marker set after the reset: reading the configuration must leave the LAN address as it
        // was, which the last check of the round confirms.
        std::strcpy(BridgeRegistry.lanIp, "10.0.0.1");
        writeFile("/etc/config/philips_hue", c.config);
        int n = 0;
        std::string log = captureStdout([&] { n = get_bridge_num(); });
        EXPECT_EQ(n, c.num) << c.config << log;
        std::string macs;
        for (const BridgeSlot &b : BridgeRegistry.slots)
            macs += std::string(b.mac) + "|";
        EXPECT_EQ(macs, c.macs) << c.config;
        EXPECT_EQ(count(log, ": this is a bridge\n"), c.num) << log;
        EXPECT_STREQ(BridgeRegistry.lanIp, "10.0.0.1");
    }
}

// The number returned is that of the sections, 5 here, while the slots stop at the third.
TEST_F(Bridges, MoreThanThreeBridgeSectionsAreCountedButFillThreeSlots)
{
    std::string config;
    for (int i = 1; i <= 5; ++i)
        config += "config bridge\n option linkKey k\n option mac 00:17:88:00:00:0" + std::to_string(i) + "\n";
    writeFile("/etc/config/philips_hue", config);
    // Fills the field to its last byte, leaving no terminator, so that a fourth bridge's data
    // written past the slots into it would show as a byte other than 'z'.
    std::memset(BridgeRegistry.lanIp, 'z', sizeof BridgeRegistry.lanIp);
    int n = 0;
    std::string log = captureStdout([&] { n = get_bridge_num(); });
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(BridgeRegistry.slots[2].mac, "00:17:88:00:00:03");
    EXPECT_EQ(count(log, "get hue bridge mac:"), 3) << log;
    for (char ch : BridgeRegistry.lanIp)
        EXPECT_EQ(ch, 'z');
    // Three slots give at most three lease lines, so with five bridges the two numbers cannot
    // become equal.
    EXPECT_FALSE(all_bridge_have_ip(n, 3));

    ::unlink("/etc/config/philips_hue");
    log = captureStdout([&] { n = get_bridge_num(); });
    // A configuration that cannot be loaded gives -1, whereas an empty one gives 0, so a caller
    // can tell a failed load from a router without bridges.
    EXPECT_EQ(n, -1);
    EXPECT_NE(log.find("[ERROR][HUE](get_bridge_num) "), std::string::npos);
    EXPECT_NE(log.find(": load /etc/config/philips_hue fail!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Parse error"), std::string::npos) << log;
}

// A configuration that does not parse: the file's line, then libuci's account
// of the line and the reason, word for word as libuci gave it for the same
// text (its record in tests/data/uci); a missing file after it gets no
// account, stale or other.
TEST_F(Bridges, AFailedLoadNamesTheLineAndTheReason)
{
    // Takes the expected reason out of a record: the text after "error 'uci: ", which is 12 bytes
    // long, up to the end of that line. The record has to contain that marker.
    auto recorded = [](const std::string &name) {
        const std::string rec = readFile(std::string(HUE_SOURCE_DIR) + "/tests/data/uci/" + name + ".expected");
        const size_t at = rec.find("error 'uci: ");
        std::string text;  // unquoted: a backslash takes the next byte as it is
        for (size_t i = at + 12; i < rec.size() && rec[i] != '\n'; ++i) {
            // Steps over the backslash and then copies the byte behind it, so a quote recorded as
            // \' comes out as a bare quote.
            if (rec[i] == '\\')
                ++i;
            text += rec[i];
        }
        return text.substr(0, text.size() - 1);  // the closing quote
    };
    const std::string failed = "[ERROR][HUE](get_bridge_num) #####: load /etc/config/philips_hue fail!\n";
    // The empty name stands for a missing file. It has to come after the broken ones, since a
    // reason left over from them could not show otherwise.
    for (const char *name : {"quote-unterminated-single", "err-before-section-option", "err-too-many-config", ""}) {
        SCOPED_TRACE(name);
        if (*name)
            writeFile("/etc/config/philips_hue", readFile(std::string(HUE_SOURCE_DIR) + "/tests/data/uci/" + name + ".uci"));
        else
            ::unlink("/etc/config/philips_hue");
        // With the source line masked as "#####", the expected text holds wherever the log call
        // stands in its file.
        const std::string log = maskLineNumbers(captureStdout([] { EXPECT_EQ(get_bridge_num(), -1); }));
        if (*name)
            EXPECT_EQ(log, failed + "[ERROR][HUE](get_bridge_num) #####: /etc/config/philips_hue: " + recorded(name) + "\n");
        else
            EXPECT_EQ(log, failed);
    }
}

// What is counted is line feeds within the first 128 bytes, not addresses: a last line without one
// adds nothing, and a zero byte does not end the count. Three addresses of 15 characters with
// their line feeds take 48 bytes, well inside that limit.
TEST_F(Bridges, LeaseFileLineCount)
{
    // Of the four line feeds just the first, the 128th byte, lies within what is read, so the
    // count is 1 and not 4.
    std::string long130 = std::string(127, '1') + "\n" + "\n\n\n";  // line feeds at bytes 128 to 131
    struct {
        const char *name;
        std::string text;
        int lines;
    } cases[] = {
        {"two lines", "192.168.1.2\n192.168.1.3\n", 2},
        {"last line without line feed", "192.168.1.2\n192.168.1.3", 1},
        {"empty", "", 0},
        {"only the first 128 bytes", long130, 1},
        {"binary", std::string("\0\n\0\n", 4), 2},
    };
    for (const auto &c : cases) {
        writeFile(kLease, c.text);
        int n = -1;
        std::string log = captureStdout([&] { n = get_bridge_ip_num(); });
        EXPECT_EQ(n, c.lines) << c.name;
        EXPECT_NE(log.find(": buf:"), std::string::npos) << c.name;
        // The line feeds of the buffer are logged escaped, so the one real line feed is the end of
        // the message itself.
        EXPECT_EQ(count(log, "\n"), 1) << c.name << ": one log line\n" << log;
    }
    writeFile(kLease, "192.168.1.2\n192.168.1.3\n");
    EXPECT_NE(captureStdout([] { get_bridge_ip_num(); }).find(": buf:192.168.1.2\\n192.168.1.3\\n\n"),
              std::string::npos);
    // The log shows the 128 bytes read and nothing beyond.
    writeFile(kLease, std::string(200, 'a'));
    EXPECT_NE(captureStdout([] { get_bridge_ip_num(); }).find(": buf:" + std::string(128, 'a') + "\n"),
              std::string::npos);

    ::unlink(kLease);
    std::string log = captureStdout([] { EXPECT_EQ(get_bridge_ip_num(), 0); });
    EXPECT_NE(log.find("[ERROR][HUE](get_bridge_ip_num) "), std::string::npos);
    EXPECT_NE(log.find(": fail to open /tmp/huebridge.lease\n"), std::string::npos);

    // Planted in /tmp: a link is not followed (its target would be logged), a
    // FIFO does not block.
    std::string secret = testsupport::tempDir() + "/secret";
    // The two line feeds would make the count 2 instead of 0 if the link were followed, so the
    // returned number gives it away as well as the log.
    writeFile(secret, "s3cret\n\n");
    ASSERT_EQ(::symlink(secret.c_str(), kLease), 0);
    log = captureStdout([] { EXPECT_EQ(get_bridge_ip_num(), 0); });
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    ::unlink(kLease);
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo(kLease, 0666), 0);
    log = captureStdout([] { EXPECT_EQ(get_bridge_ip_num(), 0); });
    EXPECT_NE(log.find(": fail to open /tmp/huebridge.lease\n"), std::string::npos);
}

// Equal numbers are not enough, they must be above zero: (0, 0) has no bridge to find, and (-1,
// -1) carries the value of a failed configuration load. More lines than bridges, as in (1, 2), is
// no match either.
TEST_F(Bridges, AllBridgesHaveAnAddress)
{
    struct {
        int bridges, lines;
        bool want;
    } cases[] = {{1, 1, true}, {3, 3, true}, {2, 1, false}, {1, 2, false}, {0, 0, false}, {-1, -1, false}};
    for (const auto &c : cases) {
        bool got = true;
        std::string log = captureStdout([&] { got = all_bridge_have_ip(c.bridges, c.lines); });
        EXPECT_EQ(got, c.want) << c.bridges << " " << c.lines;
        EXPECT_NE(log.find("[DEBUG][HUE](all_bridge_have_ip) "), std::string::npos);
        EXPECT_NE(log.find(": bridge num(" + std::to_string(c.bridges) + "), bridge ip num(" +
                           std::to_string(c.lines) + ")\n"),
                  std::string::npos);
        // The message belongs to a count of exactly 0; a count of -1 does not bring it up.
        EXPECT_EQ(log.find("no bridge added, we find bridge for a short peroid\n") != std::string::npos,
                  c.bridges == 0);
    }
}

TEST_F(Bridges, LeaseFileIsReplacedWholeAndNeverThroughALink)
{
    std::strcpy(BridgeRegistry.slots[0].ip, "192.168.1.2");
    // Slot 1 stays empty and must not leave a blank line behind: get_bridge_ip_num counts line
    // feeds, so two addresses have to make two lines.
    std::strcpy(BridgeRegistry.slots[2].ip, "192.168.1.4");
    std::string log = captureStdout(write_bridge_ip);
    EXPECT_EQ(readFile(kLease), "192.168.1.2\n192.168.1.4\n");
    EXPECT_NE(log.find(": get new ip:192.168.1.2\n"), std::string::npos);
    struct stat st{};
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(::lstat(kLease, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A link planted at the name is replaced; its target stays as it was.
    std::string target = testsupport::tempDir() + "/target";
    writeFile(target, "precious\n");
    ::unlink(kLease);
    ASSERT_EQ(::symlink(target.c_str(), kLease), 0);
    // With the slots emptied the write yields an empty file, not a missing one, as the last check
    // of this part shows.
    hue_bridgeReset();
    captureStdout(write_bridge_ip);
    EXPECT_EQ(readFile(target), "precious\n");
    ASSERT_EQ(::lstat(kLease, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(kLease), "");

    // Not replaceable (a directory at the name): logged, no temporary file left.
    ::unlink(kLease);
    // A regular file cannot take the place of a directory, whatever the user's rights, so this
    // brings about the failure even for root.
    ASSERT_EQ(::mkdir(kLease, 0755), 0);
    std::strcpy(BridgeRegistry.slots[1].ip, "192.168.1.3");
    log = captureStdout(write_bridge_ip);
    EXPECT_NE(log.find("[ERROR][HUE](write_bridge_ip) "), std::string::npos) << log;
    EXPECT_STREQ(BridgeRegistry.slots[1].ip, "192.168.1.3");
    ::rmdir(kLease);
    // system() returns the wait status, in which exit code 1 stands as 1 * 256. grep exits with 1
    // when no line matches, so 256 means that no temporary file is there; 0 would mean one was
    // found.
    EXPECT_EQ(system("ls /tmp | grep -q '^huebridge.lease.'"), 256) << "temporary file left in /tmp";
}

TEST(LeaseFields, DhcpLine)
{
    struct {
        const char *line;
        bool ok;
        const char *mac, *ip;
    } cases[] = {
        {"1700000000 00:17:88:66:4d:e3 192.168.1.20 hue-bridge", true, "00:17:88:66:4d:e3", "192.168.1.20"},
        {" \t 1 aa:bb:cc:dd:ee:ff 10.0.0.9", true, "aa:bb:cc:dd:ee:ff", "10.0.0.9"},
        {"1  aa:bb 10.0.0.9", true, "", "aa:bb"},  // fields split at single spaces
        {"1 aa:bb:cc:dd:ee:ff", false, "", ""},              // no address field
        {"1 aa:bb:cc:dd:ee:ff ", true, "aa:bb:cc:dd:ee:ff", ""},
        {"1\taa:bb:cc:dd:ee:ff\t10.0.0.9", false, "", ""},
        {"", false, "", ""},
        {"single", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string_view mac, ip;
        EXPECT_EQ(hue_dhcpLeaseFields(c.line, mac, ip), c.ok) << c.line;
        // The two fields are compared on success alone; after a refusal a caller should not rely
        // on them.
        if (c.ok) {
            EXPECT_EQ(mac, c.mac) << c.line;
            EXPECT_EQ(ip, c.ip) << c.line;
        }
    }
}

// Unlike in a lease line, a run of blanks is one separator here, because the kernel pads the
// table's columns. The second and third fields must be numbers, with or without 0x, which also
// keeps the heading out. The hardware address is taken as it stands, eight octets included;
// comparing it with a bridge's is left to the lookup.
TEST(LeaseFields, ArpLine)
{
    struct {
        const char *line;
        bool ok;
        const char *ip, *hw;
    } cases[] = {
        {"192.168.1.20     0x1         0x2         00:17:88:66:4d:e3     *        br-lan", true, "192.168.1.20",
         "00:17:88:66:4d:e3"},
        {"IP address       HW type     Flags       HW address            Mask     Device", false, "", ""},
        {"  \t10.0.0.1 0x1 0x6 AA:BB:CC:DD:EE:FF", true, "10.0.0.1", "AA:BB:CC:DD:EE:FF"},
        {"10.0.0.1 0x1 0x6", false, "", ""},
        {"10.0.0.1 0x1 zz AA:BB:CC:DD:EE:FF * lan", false, "", ""},
        {"10.0.0.1 1 2 AA:BB:CC:DD:EE:FF:00:11 * ib0", true, "10.0.0.1", "AA:BB:CC:DD:EE:FF:00:11"},
        {"10.0.0.1 0x1 0x6 00:17:88:66:4d:e3 * IPtun", false, "", ""},  // "IP" anywhere skips the line
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string_view ip, hw;
        EXPECT_EQ(hue_arpLineFields(c.line, ip, hw), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip) << c.line;
            EXPECT_EQ(hw, c.hw) << c.line;
        }
    }
}

// True takes the exact text "Router", capital included, as an option of the section named sysmode.
// A missing file, section or option gives false just as AP mode does, and the log message is what
// tells these cases apart.
TEST_F(Bridges, RouterModeFromSysmode)
{
    struct {
        const char *config;  // null: no package
        bool router;
        const char *message;
    } cases[] = {
        {"config sysmode 'sysmode'\n option mode Router\n", true, "[DEBUG][HUE](is_router_mode) "},
        {"config sysmode 'sysmode'\n option mode router\n", false, ": AP mode\n"},
        {"config sysmode 'sysmode'\n option mode AP\n", false, ": AP mode\n"},
        {"config sysmode 'other'\n option mode Router\n", false,
         ": Can't find specified section by name(sysmode).\n"},
        {"config sysmode 'sysmode'\n list mode Router\n", false, ": Can't find option by name(mode).\n"},
        {"config sysmode 'sysmode'\n", false, ": Can't find option by name(mode).\n"},
        {"config sysmode 'sysmode\n", false, ": Fail to load uci package.\n"},
        {nullptr, false, ": Fail to load uci package.\n"},
    };
    for (const auto &c : cases) {
        if (c.config)
            writeFile("/etc/config/sysmode", c.config);
        else
            ::unlink("/etc/config/sysmode");
        bool got = !c.router;
        std::string log = captureStdout([&] { got = is_router_mode(); });
        EXPECT_EQ(got, c.router) << (c.config ? c.config : "(none)");
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// udhcpd's lease list and dnsmasq's are read alike: every case holds for both.
TEST_F(Bridges, AddressesFromTheDhcpLeases)
{
    const struct {
        const char *path;
        bool (*lookup)();
    } servers[] = {{"/tmp/udhcpd_br-lan.leases", get_all_bridge_ip_from_dhcp},
                   {"/tmp/dhcp.leases", get_all_bridge_ip_from_dnsmasq}};
    const std::string pad(140, 'x');
    // The read stops at its bound, within the address of a later line for the
    // same MAC: that line, cut to 192.168.1.1, is dropped, and nothing after
    // the bound is read.
    std::string bounded = "1 00:17:88:aa:bb:01 192.168.1.20\n";
    const std::string cut = "1 00:17:88:aa:bb:01 192.168.1.1";
    // Comment lines of 100 bytes fill the text until at most 100 bytes remain before the place of
    // cut. At least one remains too, so the length of the last filler line, worked out next, does
    // not go below zero.
    while (bounded.size() + 100 + cut.size() < HUE_READ_MAX)
        bounded += std::string(99, '#') + "\n";
    bounded += std::string(HUE_READ_MAX - cut.size() - bounded.size() - 1, '#') + "\n";
    bounded += cut + "23\n1 00:17:88:aa:bb:01 192.168.1.77\n";
    // ok tells whether the slots up to the first one without a mac all got an address, and ips
    // what the slots hold in either case: an address found before the failure stays. An empty mac
    // in slot 0 ends the lookup at once with false. Texts with a zero byte carry their length, 39
    // and 34, since a plain literal would end there; the second is written in two pieces because
    // "\05" would be a single octal escape.
    struct {
        const char *name;
        std::string leases;
        const char *macs[3];
        bool ok;
        const char *ips;
    } cases[] = {
        {"both, case ignored",
         "1 00:17:88:AA:BB:01 192.168.1.20 a\n\t 2 00:17:88:aa:bb:02 192.168.1.21\n",
         {"00:17:88:aa:bb:01", "00:17:88:AA:BB:02", ""}, true, "192.168.1.20|192.168.1.21||"},
        {"the later line wins", "1 00:17:88:aa:bb:01 192.168.1.20\n1 00:17:88:aa:bb:01 192.168.1.30\n",
         {"00:17:88:aa:bb:01", "", ""}, true, "192.168.1.30|||"},
        {"second missing", "1 00:17:88:aa:bb:01 192.168.1.20\n", {"00:17:88:aa:bb:01", "00:17:88:aa:bb:02", ""},
         false, "192.168.1.20|||"},
        {"only two fields", "1 00:17:88:aa:bb:01\n", {"00:17:88:aa:bb:01", "", ""}, false, "|||"},
        {"address cut to 15", "1 00:17:88:aa:bb:01 192.168.100.200.7\n", {"00:17:88:aa:bb:01", "", ""}, true,
         "192.168.100.200|||"},
        {"other separators", "1 00-17-88-aa-bb-01 192.168.1.20\n", {"00:17:88:aa:bb:01", "", ""}, false, "|||"},
        // The rest of an over-long line is not a lease of its own.
        {"over-long line", "1 " + pad + " 1 00:17:88:aa:bb:01 192.168.1.66\n", {"00:17:88:aa:bb:01", "", ""}, false,
         "|||"},
        {"no line feed at the end", "1 00:17:88:aa:bb:01 192.168.1.20", {"00:17:88:aa:bb:01", "", ""}, true,
         "192.168.1.20|||"},
        {"first slot without mac", "1 00:17:88:aa:bb:01 192.168.1.20\n", {"", "00:17:88:aa:bb:01", ""}, false,
         "|||"},
        {"empty", "", {"00:17:88:aa:bb:01", "", ""}, false, "|||"},
        // A zero byte hides nothing after it: the line still ends at its line
        // feed and the next line is read; the text ends at the zero byte.
        {"zero byte in a short line", std::string("1 x\0y\n1 00:17:88:aa:bb:01 192.168.1.20\n", 39),
         {"00:17:88:aa:bb:01", "", ""}, true, "192.168.1.20|||"},
        // dnsmasq's own lines: its DHCPv6 server's DUID, and a DHCPv6 lease
        // (IAID, address) whose IAID has a MAC's length.
        {"dnsmasq's lines", "duid 00:01:00:01:2b:3c:4d:5e:00:17:88:aa:bb:01\n"
                            "1700000000 00:17:88:aa:bb:01 192.168.1.20 Philips-hue 01:00:17:88:aa:bb:01\n"
                            "1700000000 1234567890abcdef0 fd00::20 Philips-hue 00:01:00:01:2b\n"
                            "1700000000 00:17:88:aa:bb:02 192.168.1.21 * *\n",
         {"00:17:88:aa:bb:01", "00:17:88:aa:bb:02", ""}, true, "192.168.1.20|192.168.1.21||"},
        {"zero byte in the address", std::string("1 00:17:88:aa:bb:01 192.168.1.2\0" "5\n", 34),
         {"00:17:88:aa:bb:01", "", ""}, true, "192.168.1.2|||"},
        {"a line cut by the read's bound", bounded, {"00:17:88:aa:bb:01", "", ""}, true, "192.168.1.20|||"},
    };
    for (const auto &server : servers) {
        SCOPED_TRACE(server.path);
        for (const auto &c : cases) {
            // Addresses found in one round would otherwise still stand in the slots and make a
            // failed lookup look like a success.
            hue_bridgeReset();
            setMacs(c.macs[0], c.macs[1], c.macs[2]);
            writeFile(server.path, c.leases);
            bool ok = !c.ok;
            std::string log = captureStdout([&] { ok = server.lookup(); });
            EXPECT_EQ(ok, c.ok) << c.name << "\n" << log;
            EXPECT_EQ(ips(), c.ips) << c.name;
        }
        hue_bridgeReset();
        setMacs("00:17:88:aa:bb:01");
        ::unlink(server.path);
        std::string log = captureStdout([&] { EXPECT_FALSE(server.lookup()); });
        // The search message is logged for a bridge once there is a list to look in, so its
        // absence shows that the lookup gave up at opening the file.
        EXPECT_EQ(log.find("searching"), std::string::npos);
        // Anyone may put a FIFO at the name in /tmp: it counts as no file, at once.
        ASSERT_EQ(::mkfifo(server.path, 0666), 0);
        log = captureStdout([&] { EXPECT_FALSE(server.lookup()); });
        EXPECT_EQ(log.find("searching"), std::string::npos);
        ::unlink(server.path);
    }
}

// In router mode udhcpd's list is read first, as ever, and dnsmasq's only
// when udhcpd's does not give every address; each must give all of them.
TEST_F(Bridges, LeaseListsInOrderUdhcpdThenDnsmasq)
{
    // The first list knows one of the two bridges, the others both. Their addresses differ (.20,
    // then .30 and .31, then .40 and .41), so the lease file written shows which list was used.
    const char *one = "1 00:17:88:aa:bb:01 192.168.1.20\n";
    const char *both = "1 00:17:88:aa:bb:01 192.168.1.30\n1 00:17:88:aa:bb:02 192.168.1.31\n";
    const char *bothOther = "1 00:17:88:aa:bb:01 192.168.1.40\n1 00:17:88:aa:bb:02 192.168.1.41\n";
    // In the "not combined" case one list has the first bridge and the other list the second.
    // Together they would do, but a list counts only if it is complete, so no lease file appears.
    struct {
        const char *name;
        bool router;
        const char *udhcpd, *dnsmasq;  // null: no such file
        const char *lease;             // the lease file written; null: none
        const char *logged;
        const char *notLogged;
    } cases[] = {
        {"both complete: udhcpd's", true, both, bothOther, "192.168.1.30\n192.168.1.31\n",
         ": get_all_bridge_ip_from_dhcp success\n", "get_all_bridge_ip_from_dnsmasq"},
        {"udhcpd's short: dnsmasq's", true, one, bothOther, "192.168.1.40\n192.168.1.41\n",
         ": get_all_bridge_ip_from_dnsmasq success\n", "get_all_bridge_ip_from_dhcp success"},
        {"only dnsmasq's", true, nullptr, both, "192.168.1.30\n192.168.1.31\n",
         ": get_all_bridge_ip_from_dnsmasq success\n", "searching ip in /tmp/udhcpd_br-lan.leases"},
        {"no list gives both: not combined", true, one, "1 00:17:88:aa:bb:02 192.168.1.21\n", nullptr,
         ": searching ip in /tmp/dhcp.leases for 00:17:88:aa:bb:01\n", "success"},
        {"AP mode: neither read", false, both, both, nullptr, ": AP mode\n", "searching ip"},
    };
    for (const auto &c : cases) {
        hue_bridgeReset();
        setMacs("00:17:88:aa:bb:01", "00:17:88:aa:bb:02");
        writeFile("/etc/config/sysmode",
                  std::string("config sysmode 'sysmode'\n option mode ") + (c.router ? "Router\n" : "AP\n"));
        for (auto [path, text] : {std::pair{"/tmp/udhcpd_br-lan.leases", c.udhcpd}, std::pair{"/tmp/dhcp.leases", c.dnsmasq}}) {
            if (text)
                writeFile(path, text);
            else
                ::unlink(path);
        }
        ::unlink(kLease);
        std::string log = captureStdout([] { hue_resolveBridgeIps(); });
        // The resolution may leave a discovery socket open, whose number the next round's reset
        // would lose. After the close the field is set to -1, or TearDown would close the same
        // number a second time.
        if (BridgeRegistry.ssdpFd > 0)
            ::close(BridgeRegistry.ssdpFd);
        BridgeRegistry.ssdpFd = -1;
        if (c.lease)
            EXPECT_EQ(readFile(kLease), c.lease) << c.name;
        else
            EXPECT_NE(::access(kLease, F_OK), 0) << c.name;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find(c.notLogged), std::string::npos) << c.name << "\n" << log;
    }
}

// Anyone may leave a file of any size at these names in /tmp (a sparse one
// costs its maker nothing): each lookup reads its bound of it, once, however
// many bridges it looks for, and finds what the bound holds.
TEST_F(Bridges, AHugeFileInTmpCostsItsReadBoundOnly)
{
    // The kernel's rchar is the number of bytes this process has got from read calls so far.
    // "rchar: " is 7 characters long, and stoll stops at the end of the digits.
    auto bytesRead = [] {
        const std::string io = readFile("/proc/self/io");
        return std::stoll(io.substr(io.find("rchar: ") + 7));
    };
    const char *leases = "1 00:17:88:aa:bb:01 192.168.1.20\n1 00:17:88:aa:bb:02 192.168.1.21\n"
                         "1 00:17:88:aa:bb:03 192.168.1.22\n";
    struct {
        const char *path;
        const char *first;
        std::function<bool()> lookup;
    } cases[] = {
        {"/tmp/udhcpd_br-lan.leases", leases, get_all_bridge_ip_from_dhcp},
        {"/tmp/dhcp.leases", leases, get_all_bridge_ip_from_dnsmasq},
        {"/tmp/runtime_ip_info_lan", "{\"lan_ip\":\"192.168.1.1\"}\n",
         [] {
             char ip[16] = "";
             return get_lan_ip(ip) && std::strcmp(ip, "192.168.1.1") == 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        hue_bridgeReset();
        // Three bridges, so that a lookup reading the file anew for each would come to about three
        // times HUE_READ_MAX.
        setMacs("00:17:88:aa:bb:01", "00:17:88:aa:bb:02", "00:17:88:aa:bb:03");
        writeFile(c.path, c.first);
        // Grows the file to 256 MiB without writing: the added part is a hole that reads as zero
        // bytes, and the leases stay at the front, within the bound.
        ASSERT_EQ(::truncate(c.path, 256LL << 20), 0);
        bool ok = false;
        const long long before = bytesRead();
        const std::string log = captureStdout([&] { ok = c.lookup(); });
        // Fetching the captured output reads it back from a file, which rchar counts as well, so
        // the length of the log is taken off.
        const long long read = bytesRead() - before - static_cast<long long>(log.size());
        EXPECT_TRUE(ok) << log;
        // The 4096 bytes on top leave room for small reads around the lookup, such as the first
        // look at /proc/self/io, whose own bytes are counted after its figure was made.
        EXPECT_LE(read, static_cast<long long>(HUE_READ_MAX) + 4096) << read;
        ::unlink(c.path);
    }
}

// An address taken from a file others may write is logged escaped, as every
// outside text: one message stays one line.
TEST_F(Bridges, AddressesFromFilesAreLoggedEscaped)
{
    setMacs("00:17:88:aa:bb:01");
    // A lease line ends at its line feed alone, so the carriage return stays part of the address
    // and must show up escaped as well.
    writeFile("/tmp/udhcpd_br-lan.leases", "1 00:17:88:aa:bb:01 1.2\x1b[31m\r\n");
    std::string log = captureStdout([] { EXPECT_TRUE(get_all_bridge_ip_from_dhcp()); });
    EXPECT_NE(log.find(": get ip(1.2\\x1b[31m\\r) for 00:17:88:aa:bb:01\n"), std::string::npos) << log;
    log = captureStdout(write_bridge_ip);
    EXPECT_NE(log.find(": get new ip:1.2\\x1b[31m\\r\n"), std::string::npos) << log;

    // In this raw string \n is JSON's escape, so the parsed address has a real line feed in it.
    // Logged as it is, it would start a line of its own that looks like an error message.
    writeFile("/tmp/runtime_ip_info_lan", R"({"lan_ip":"1.2\n[ERROR]x"})");
    std::strcpy(BridgeRegistry.lanIp, "10.0.0.1");
    // Called as a plain function, no signal being sent. Slot 0 still holds the address from the
    // lease list above, which is why clearing it logs that text once more.
    log = captureStdout([] { signale_handler(SIGUSR1); });
    EXPECT_NE(log.find(": hue get lan IP:1.2\\n[ERROR]x\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": ip change from 10.0.0.1 to 1.2\\n[ERROR]x\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": del bridge ip:1.2\\x1b[31m\\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[ERROR]x"), std::string::npos) << log;
    if (BridgeRegistry.ssdpFd > 0)
        ::close(BridgeRegistry.ssdpFd);
    BridgeRegistry.ssdpFd = -1;
}

TEST_F(Bridges, AddressesFromTheArpTable)
{
    // Permanent neighbour entries stand in the kernel's ARP table without a host to answer for
    // them, so no bridge has to exist at these addresses.
    ASSERT_EQ(system("ip link add arp0 type veth peer name arp1 && ip link set arp0 up && "
                     "ip neigh add 10.9.0.5 lladdr 00:17:88:aa:bb:01 dev arp0 nud permanent && "
                     "ip neigh add 10.9.0.6 lladdr 00:17:88:aa:bb:02 dev arp0 nud permanent"),
              0);
    setMacs("00:17:88:AA:BB:01", "00:17:88:aa:bb:02");
    std::string log = captureStdout([] { EXPECT_TRUE(get_all_bridge_ip_from_arp()); });
    EXPECT_EQ(ips(), "10.9.0.5|10.9.0.6||");
    EXPECT_NE(log.find(": mac = 00:17:88:aa:bb:01, ip = 10.9.0.5\n"), std::string::npos) << log;

    hue_bridgeReset();
    // The third bridge is not in the table: the result is false, yet the two addresses found
    // before it stay in their slots.
    setMacs("00:17:88:aa:bb:01", "00:17:88:aa:bb:02", "00:17:88:aa:bb:03");
    log = captureStdout([] { EXPECT_FALSE(get_all_bridge_ip_from_arp()); });
    EXPECT_EQ(ips(), "10.9.0.5|10.9.0.6||");
    EXPECT_NE(log.find("[ERROR][HUE](get_all_bridge_ip_from_arp) "), std::string::npos);
    EXPECT_NE(log.find(": fail to find ip in ARP for 00:17:88:aa:bb:03\n"), std::string::npos) << log;

    hue_bridgeReset();
    // As with the lease lists, a first slot without a mac ends the lookup, although slot 1 could
    // have been found.
    setMacs("", "00:17:88:aa:bb:01");
    EXPECT_FALSE(get_all_bridge_ip_from_arp());
    EXPECT_EQ(ips(), "|||");
    // Deleting one end of a veth pair removes the other end and the neighbour entries too, so
    // later tests find neither.
    system("ip link del arp0");
}

// The failure message stands for a file that is missing or is not JSON. Valid JSON without a text
// at lan_ip fails without it. An empty address counts as read, so callers have to check for ""
// themselves, as signale_handler does when it reports a failure for one.
TEST_F(Bridges, LanAddressFile)
{
    struct {
        const char *text;  // null: no file
        bool ok;
        const char *ip;
        bool failMessage;
    } cases[] = {
        {R"({"lan_ip":"192.168.1.1","lan_mask":"255.255.255.0"})", true, "192.168.1.1", false},
        {R"({"lan_ip":"255.255.255.255.1"})", true, "255.255.255.255", false},
        {R"({"lan_ip":""})", true, "", false},
        {R"({"lan_ip":null})", false, "keep", false},
        {R"({"wan_ip":"1.2.3.4"})", false, "keep", false},
        {R"(["lan_ip"])", false, "keep", false},
        {"lan_ip=1.2.3.4", false, "keep", true},
        {"", false, "keep", true},
        {nullptr, false, "keep", true},
    };
    for (const auto &c : cases) {
        if (c.text)
            writeFile("/tmp/runtime_ip_info_lan", c.text);
        else
            ::unlink("/tmp/runtime_ip_info_lan");
        // 16 bytes hold the longest dotted address, 15 characters, and its terminator;
        // "255.255.255.255.1" is cut to fit. "keep" shows that a failed call leaves the buffer
        // alone.
        char buf[16] = "keep";
        bool ok = !c.ok;
        std::string log = captureStdout([&] { ok = get_lan_ip(buf); });
        EXPECT_EQ(ok, c.ok) << (c.text ? c.text : "(none)");
        EXPECT_STREQ(buf, c.ip) << (c.text ? c.text : "(none)");
        EXPECT_EQ(log.find(": fail to read /tmp/runtime_ip_info_lan\n") != std::string::npos, c.failMessage) << log;
        if (c.ok) {
            EXPECT_NE(log.find(std::string(": hue get lan IP:") + c.ip + "\n"), std::string::npos) << log;
        }
    }
}

// A link at the LAN address file to a terminal (here a pty's other end, as
// a local user holds one) is not a file, and the daemon, a session leader
// without a terminal, does not take it for its controlling one.
TEST_F(Bridges, ATerminalLinkedAtTheLanFileIsNotTakenForTheDaemons)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    ASSERT_EQ(::symlink(::ptsname(master), "/tmp/runtime_ip_info_lan"), 0);
    // The child calls setsid() to become a session leader without a terminal. On Linux such a
    // process acquires a terminal it opens without O_NOCTTY, and doing this in a child keeps the
    // test program's own session as it was.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        char ip[16] = "";
        const bool read = get_lan_ip(ip);
        // _exit does not flush buffers, so the log is written out here, to /dev/null.
        hue_logFlush();
        // Exit code 0 is the wanted result, 2 means an address was read through the link, and 3
        // that /dev/tty opened, which works just when the process has a controlling terminal.
        // _exit also keeps the forked copy from running the test program's exit handlers.
        _exit(read ? 2 : ::open("/dev/tty", O_RDONLY | O_NOCTTY) < 0 ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(Bridges, LanAddressChange)
{
    setMacs("00:17:88:aa:bb:01");
    std::strcpy(BridgeRegistry.lanIp, "192.168.9.1");
    std::strcpy(BridgeRegistry.slots[0].ip, "192.168.9.20");
    std::strcpy(BridgeRegistry.slots[1].ip, "192.168.9.21");
    // A position other than 0, so that the return to 0 after a real change of address can be seen,
    // and its staying at 2 when nothing changed.
    l_nextSsdpSlot = 2;
    writeFile(kLease, "192.168.9.20\n192.168.9.21\n");

    // Missing file, then an empty address: nothing changes.
    std::string log = captureStdout([] { signale_handler(10); });
    EXPECT_NE(log.find("[DEBUG][HUE](signale_handler) "), std::string::npos);
    EXPECT_NE(log.find(": hue recv signal:10\n"), std::string::npos);
    EXPECT_NE(log.find("[ERROR][HUE](signale_handler) "), std::string::npos);
    EXPECT_NE(log.find(": fail to get lan ip\n"), std::string::npos);
    testsupport::setLanIp("");
    EXPECT_NE(captureStdout([] { signale_handler(10); }).find(": fail to get lan ip\n"), std::string::npos);

    testsupport::setLanIp("192.168.9.1");
    log = captureStdout([] { signale_handler(10); });
    EXPECT_NE(log.find(": IP has not change:192.168.9.1\n"), std::string::npos);
    EXPECT_EQ(count(log, "[HUE]"), 3) << log;  // the signal, the address read, unchanged
    EXPECT_EQ(readFile(kLease), "192.168.9.20\n192.168.9.21\n");
    EXPECT_EQ(l_nextSsdpSlot, 2);

    // A new address on no interface here: cleared, and the new period fails
    // at once (the successful case runs through the daemon).
    testsupport::setLanIp("10.250.0.1");
    log = captureStdout([] { signale_handler(10); });
    EXPECT_NE(log.find(": ip change from 192.168.9.1 to 10.250.0.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": del bridge ip:192.168.9.20\n"), std::string::npos);
    EXPECT_NE(log.find(": del bridge ip:192.168.9.21\n"), std::string::npos);
    // The third slot was empty and gets its line all the same: the message comes once per slot,
    // not once per address.
    EXPECT_NE(log.find(": del bridge ip:\n"), std::string::npos);
    EXPECT_NE(log.find(": generate_ssdp_fd fail\n"), std::string::npos);
    // The new address is kept although no socket could be opened for it, so a further signal with
    // the same address finds no change.
    EXPECT_STREQ(BridgeRegistry.lanIp, "10.250.0.1");
    EXPECT_EQ(ips(), "|||");
    // The addresses belonged to the old network and go; the mac comes from the configuration and
    // stays, as the lookups need it to find the bridge again.
    EXPECT_STREQ(BridgeRegistry.slots[0].mac, "00:17:88:aa:bb:01");
    EXPECT_EQ(l_nextSsdpSlot, 0);
    EXPECT_NE(::access(kLease, F_OK), 0);
    EXPECT_EQ(BridgeRegistry.ssdpFd, -1);
    // The lease file already gone: no error.
    testsupport::setLanIp("10.250.0.2");
    EXPECT_EQ(captureStdout([] { signale_handler(10); }).find("lease"), std::string::npos);
}

// The id is the mac's first three octets, FFFE, then the last three: 00:17:88:66:4d:e3 makes
// 001788FFFE664DE3. Those 16 digits must be the whole id, so one more or fewer is another bridge.
// The digits match in either case, but the header name must be in lower case, and the space after
// its colon may be missing.
TEST(BridgeId, AnAnswerNamesTheBridgeWhoseMacItCarriesAroundFffe)
{
    struct {
        const char *answer, *mac;
        bool names;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nhue-bridgeid: 001788FFFE664DE3\r\n", "00:17:88:66:4d:e3", true},
        {"hue-bridgeid:001788fffe664de3", "00:17:88:66:4D:E3", true},  // case ignored either way
        {"hue-bridgeid: 001788FFFE664DE3", "00:17:88:66:4d:e4", false},
        {"hue-bridgeid: 001788FFFF664DE3", "00:17:88:66:4d:e3", false},
        {"hue-bridgeid: 001788FFFE664DE3A", "00:17:88:66:4d:e3", false},  // a longer id
        {"hue-bridgeid: 001788FFFE664D", "00:17:88:66:4d:e3", false},
        {"HUE-BRIDGEID: 001788FFFE664DE3", "00:17:88:66:4d:e3", false},
        {"x: 001788FFFE664DE3", "00:17:88:66:4d:e3", false},
        {"hue-bridgeid: FFFE", "::", false},  // a configured text that is no MAC names nothing
        {"hue-bridgeid: 001788FFFE664DE3", "00:17:88:66:4d:e3:00", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hue_answerNamesBridge(c.answer, c.mac), c.names) << c.answer << " / " << c.mac;
    // A null answer is allowed and names no bridge.
    EXPECT_FALSE(hue_answerNamesBridge(nullptr, "00:17:88:66:4d:e3"));
}

TEST_F(Bridges, AnswersNeverDisplaceAConfiguredBridgeTheyDoNotName)
{
    // The first id is that of slot 0's mac, 00:17:88:aa:bb:01; the second fits none of the macs
    // used here.
    const std::string named1 = "hue-bridgeid: 001788FFFEAABB01", other = "hue-bridgeid: 001788FFFE000000";
    setMacs("00:17:88:aa:bb:01", "", "00:17:88:aa:bb:03");
    std::strcpy(BridgeRegistry.slots[0].ip, "10.0.0.1");
    // The steps build on one another: each starts from the slots and the ring position the one
    // before left. An answer that names no configured bridge moves the position past the slot it
    // takes, so slot 2 leads back to 0, while one that goes to its own bridge's slot or brings a
    // known address leaves the position alone.
    struct {
        const char *ip;
        std::string answer;
        const char *ips;
        int next;
    } steps[] = {
        {"10.0.0.5", other, "10.0.0.1|10.0.0.5||", 2},     // slot 0 holds a configured bridge
        {"10.0.0.6", other, "10.0.0.1|10.0.0.5|10.0.0.6|", 0},  // slot 2 configured but empty: free
        {"10.0.0.7", other, "10.0.0.1|10.0.0.7|10.0.0.6|", 2},  // past slot 0 into slot 1
        {"10.0.0.9", named1, "10.0.0.9|10.0.0.7|10.0.0.6|", 2}, // the bridge itself: its own slot
        {"10.0.0.7", named1, "10.0.0.9|10.0.0.7|10.0.0.6|", 2}, // a known address changes nothing
    };
    for (const auto &st : steps) {
        captureStdout([&] { check_bridge_ip(st.ip, st.answer.c_str()); });
        EXPECT_EQ(ips(), st.ips) << st.ip;
        EXPECT_EQ(l_nextSsdpSlot, st.next) << st.ip;
    }
    EXPECT_EQ(readFile(kLease), "10.0.0.9\n10.0.0.7\n10.0.0.6\n");

    // Every slot a configured bridge's: the answer is dropped, and the lease
    // file is written again as for a known address (one that failed to be
    // written before is now).
    std::strcpy(BridgeRegistry.slots[1].mac, "00:17:88:aa:bb:02");
    ::unlink(kLease);
    std::string log = captureStdout([&] { check_bridge_ip("10.0.0.8", other.c_str()); });
    EXPECT_NE(log.find("[ERROR][HUE](check_bridge_ip) "), std::string::npos) << log;
    EXPECT_NE(log.find(": every slot holds a configured bridge, drop 10.0.0.8\n"), std::string::npos) << log;
    EXPECT_EQ(ips(), "10.0.0.9|10.0.0.7|10.0.0.6|");
    // A dropped answer does not move the ring position either.
    EXPECT_EQ(l_nextSsdpSlot, 2);
    EXPECT_EQ(readFile(kLease), "10.0.0.9\n10.0.0.7\n10.0.0.6\n");
}

// SSDP against simulated bridges on a veth pair.
class Ssdp : public Bridges {
protected:
    // The base set-up comes first, as it clears the registry. The LAN address file has to exist
    // before a test opens the socket, because generate_ssdp_fd takes the address from it; TearDown
    // of the base removes it.
    void SetUp() override
    {
        Bridges::SetUp();
        ASSERT_TRUE(fake.ready());
        testsupport::setLanIp("192.168.77.1");
    }
    // Handles one answer once the socket is readable.
    std::string handleOne()
    {
        // One call of handle_ssdp_pkt takes one datagram, so a test steps through the answers one
        // by one. The wait of up to 5 seconds allows for the answer coming from another process.
        pollfd p{BridgeRegistry.ssdpFd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "no answer arrived";
        return captureStdout(handle_ssdp_pkt);
    }
    // A new set of bridges for each test, as the fixture object is made anew, so search numbers
    // start from 1 again.
    testsupport::FakeBridge fake{{"192.168.77.10", "192.168.77.11", "192.168.77.12", "192.168.77.13",
                                  "192.168.77.14"}};
};

TEST_F(Ssdp, SearchRequestByteForByte)
{
    char buf[256];
    EXPECT_EQ(hue_ssdpSearchText(buf), 116u);
    EXPECT_EQ(std::string(buf), testsupport::kSearchRequest);

    EXPECT_FALSE(send_discover_frame());  // no socket: no message either
    ASSERT_TRUE(generate_ssdp_fd());
    EXPECT_STREQ(BridgeRegistry.lanIp, "192.168.77.1");
    EXPECT_EQ(BridgeRegistry.ssdpTicks, 0);
    EXPECT_EQ(BridgeRegistry.ssdpDest.sin_family, AF_INET);
    EXPECT_EQ(BridgeRegistry.ssdpDest.sin_port, htons(1900));
    EXPECT_EQ(BridgeRegistry.ssdpDest.sin_addr.s_addr, htonl(0xEFFFFFFA));
    int loop = -1;
    socklen_t len = sizeof loop;
    ASSERT_EQ(getsockopt(BridgeRegistry.ssdpFd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
    // With the loop off, the search does not come back to listeners on the sending host itself.
    EXPECT_EQ(loop, 0);
    EXPECT_TRUE(send_discover_frame());
    ASSERT_TRUE(fake.waitSearches(1));
    EXPECT_EQ(fake.search(1), testsupport::kSearchRequest);
    // The search leaves from the fixed port 39500, and the bridges send their answers back to the
    // port it came from.
    EXPECT_EQ(fake.sender(1), "192.168.77.1:39500");
}

TEST_F(Ssdp, AnswersFillTheSlotRing)
{
    const std::string longAnswer = std::string(511, 'x') + "hue-bridgeid: 001788FFFE000001\r\n";
    fake.answer("1", "192.168.77.10");
    fake.answer("1", "192.168.77.11", "HTTP/1.1 200 OK\r\nSERVER: Linux UPnP/1.0 Sonos/70.3\r\n\r\n");
    fake.answer("1", "192.168.77.11", longAnswer);  // the id only after byte 511
    // The length of 13 covers the leading zero byte and the 12 characters after it. The answer is
    // searched as text, which ends at that zero byte, so the marker behind it is not found.
    fake.answer("1", "192.168.77.11", std::string("\0hue-bridgeid", 13));
    fake.answer("1", "192.168.77.11", "");
    fake.answer("1", "192.168.77.10");
    fake.answer("1", "192.168.77.11", std::string(1200, '\xff') + "hue-bridgeid");
    fake.answer("1", "192.168.77.12");
    // Neither an HTTP answer nor an id is asked for: the marker anywhere in the text makes the
    // sender a bridge.
    fake.answer("1", "192.168.77.13", "\x01\x02hue-bridgeid\x03");
    fake.answer("1", "192.168.77.14");
    ASSERT_TRUE(generate_ssdp_fd());
    ASSERT_TRUE(send_discover_frame());

    std::string log = handleOne();
    // The answer's line ends are shown escaped: the message is one line.
    EXPECT_NE(log.find(": recv data: HTTP/1.1 200 OK\\r\\nHOST: "), std::string::npos) << log;
    EXPECT_NE(log.find("::upnp:rootdevice\\r\\n\\r\\n from ip:192.168.77.10\n"), std::string::npos) << log;
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    for (int i = 0; i < 4; ++i) {
        log = handleOne();
        EXPECT_NE(log.find("[ERROR][HUE](handle_ssdp_pkt) "), std::string::npos) << i;
        EXPECT_NE(log.find(": not hue bridge\n"), std::string::npos) << i << log;
    }
    ::unlink(kLease);
    handleOne();  // a known address: stored nowhere, the file written again
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    EXPECT_EQ(ips(), "192.168.77.10|||");
    EXPECT_NE(handleOne().find(": not hue bridge\n"), std::string::npos);  // cut at 511 bytes
    handleOne();
    // This answer is stored in slot 2, the last one. The message tells that the ring is now full
    // and goes on at slot 0, not that the bridge was refused.
    log = handleOne();
    EXPECT_NE(log.find("[ERROR][HUE](check_bridge_ip) "), std::string::npos) << log;
    EXPECT_NE(log.find(": hue bridge reach max num(3)!!!\n"), std::string::npos) << log;
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n192.168.77.12\n192.168.77.13\n");
    handleOne();  // a fourth bridge takes slot 0
    // No mac is configured in this test, so nothing protects slot 0 from a later answer, unlike
    // for a configured bridge with an address.
    EXPECT_EQ(ips(), "192.168.77.14|192.168.77.12|192.168.77.13|");
    EXPECT_EQ(readFile(kLease), "192.168.77.14\n192.168.77.12\n192.168.77.13\n");
    EXPECT_EQ(l_nextSsdpSlot, 1);
}

// One call is one tick, counted from 0 when the socket is opened. The search at tick 180 still
// goes out and the close follows at the next one. Running on to 200 shows that calls after the
// close do nothing.
TEST_F(Ssdp, PeriodSearchesEveryThirtyTicksAndClosesAtTheHundredAndEightyFirst)
{
    ASSERT_TRUE(generate_ssdp_fd());
    std::string sentAt;
    for (int tick = 1; tick <= 200; ++tick) {
        const int before = fake.searches();
        std::string log = captureStdout(check_ssdp_peroid);
        if (log.find(": send in the middle\n") != std::string::npos) {
            // Waits for the search to arrive before the next round counts again, or a late one
            // could be taken for that of a later tick.
            ASSERT_TRUE(fake.waitSearches(before + 1)) << tick;
            sentAt += std::to_string(tick) + " ";
        }
        if (log.find(": time up, stop listening...\n") != std::string::npos)
            sentAt += "closed@" + std::to_string(tick);
    }
    EXPECT_EQ(sentAt, "30 60 90 120 150 180 closed@181");
    EXPECT_EQ(BridgeRegistry.ssdpFd, -1);
    // 180 / 30 = 6: opening the socket sends no search by itself.
    EXPECT_EQ(fake.searches(), 6);
}

TEST_F(Ssdp, SocketSetUpFailures)
{
    ASSERT_TRUE(generate_ssdp_fd());
    // Kept to show that the address is read before the old socket is touched: without a usable
    // address the running discovery goes on.
    const int first = BridgeRegistry.ssdpFd;
    // No address: the open socket stays.
    ::unlink("/tmp/runtime_ip_info_lan");
    EXPECT_FALSE(generate_ssdp_fd());
    EXPECT_EQ(BridgeRegistry.ssdpFd, first);
    testsupport::setLanIp("");
    EXPECT_FALSE(generate_ssdp_fd());
    EXPECT_EQ(BridgeRegistry.ssdpFd, first);

    testsupport::setLanIp("192.168.77.1");
    std::string log = captureStdout([] { EXPECT_TRUE(generate_ssdp_fd()); });
    EXPECT_NE(log.find("[DEBUG][HUE](generate_ssdp_fd) "), std::string::npos);
    EXPECT_NE(log.find(": update ssdp file describer\n"), std::string::npos);
    // The new socket may well get the old one's number, so the test asks just that one is open.
    EXPECT_GT(BridgeRegistry.ssdpFd, 0);

    struct {
        const char *lan, *message;
    } cases[] = {
        {"10.250.0.1", ": setsockopt\n"},  // on no interface
        {"not-an-address", ": setsockopt\n"},
        {"42", ": setsockopt\n"},
    };
    for (const auto &c : cases) {
        testsupport::setLanIp(c.lan);
        log = captureStdout([] { EXPECT_FALSE(generate_ssdp_fd()); });
        EXPECT_NE(log.find(c.message), std::string::npos) << c.lan << log;
        // Here an address was read, so the old socket is given up before the new one fails: unlike
        // above, none is left. The registry already holds the new address at that point.
        EXPECT_EQ(BridgeRegistry.ssdpFd, -1);
        EXPECT_STREQ(BridgeRegistry.lanIp, c.lan);
    }

    // Port 39500 held by another program.
    int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(39500);
    // The address is left at zero, meaning every local one, so this socket stands in the way of a
    // bind to port 39500 on whichever address.
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    testsupport::setLanIp("192.168.77.1");
    // 2 is what hue_inquiry returns when the discovery socket cannot be opened.
    log = captureStdout([] { EXPECT_EQ(hue_inquiry(), 2); });
    EXPECT_NE(log.find("[ERROR][HUE](generate_ssdp_fd) "), std::string::npos);
    EXPECT_NE(log.find(": bind\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR][HUE](hue_inquiry) "), std::string::npos);
    EXPECT_NE(log.find(": generate_ssdp_fd fail\n"), std::string::npos);
    EXPECT_EQ(BridgeRegistry.ssdpFd, -1);
    ::close(other);
}

}  // namespace
