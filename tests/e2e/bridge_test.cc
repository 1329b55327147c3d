// Bridge discovery and addressing through the real binary: SSDP against
// simulated bridges in a network namespace of their own, the LAN address
// change on SIGUSR1, and the start-up resolution from the DHCP leases and the
// ARP table. Periods of minutes run on a fast clock (libfaketime).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

// The daemon's file of bridge addresses, one per line. The tests seed it before start and read it
// back to see what the daemon learnt.
const char *kLease = "/tmp/huebridge.lease";

// Polls every 10 ms until the file exists and its whole content equals the text, so a half-written
// file just costs another round and the final newline counts. Returns false at the timeout.
bool waitFile(const std::string &path, const std::string &text, int timeoutMs = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (access(path.c_str(), F_OK) == 0 && readFile(path) == text)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The two MACs differ in case and separator on purpose. The logs expected below show the dashed
// one with colons and the case kept as configured, while the lease and ARP lookups match in either
// case.
const char *kTwoBridges = "config bridge 'b1'\n option linkKey k\n option mac 00:17:88:AA:BB:01\n"
                          "config bridge 'b2'\n option linkKey k\n option mac 00-17-88-aa-bb-02\n"
                          "config light '1'\n option spaceId kitchen\n";

// Members are destroyed in reverse order, so the daemon goes before the center and the simulated
// bridges it talks to. Constructing the Daemon does not start it, which leaves a test room to
// write files and set up answers before it calls start().
class Discovery : public testing::Test {
protected:
    explicit Discovery(const std::string &speed) : daemon(DaemonOptions{speed, "", "", {}}) {}
    void SetUp() override
    {
        ASSERT_TRUE(fake.ready());
        ASSERT_TRUE(center.bound());
        setLanIp("192.168.77.1");
    }
    // Call this after the configuration, lease file and bridge answers are in place. It returns
    // once the daemon has registered with the center and logged its observer, so later requests
    // find it serving.
    void start()
    {
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    }
    FakeBridge fake{{"192.168.77.10", "192.168.77.11"}};
    Center center;
    Daemon daemon;
};

// Faster than the x10 of TimedSearching, because its test sits through a whole period and twenty
// ticks beyond it.
class TimedDiscovery : public Discovery {
protected:
    TimedDiscovery() : Discovery("x40") {}
};

TEST_F(TimedDiscovery, APeriodFindsTheBridgesThenClosesAtItsHundredAndEightyFirstTick)
{
    // Two configured bridges and a lease file of two lines: no resolution;
    // the first bridge learnt replaces the file with what was learnt since.
    writeFile("/etc/config/philips_hue", kTwoBridges);
    // Two lines for two configured bridges count as complete. The addresses lie outside the
    // simulated network, so they cannot be mistaken for learnt ones.
    writeFile(kLease, "10.0.0.1\n10.0.0.2\n");
    // Three replies from .11 that must be refused: one of another device without a bridge id, one
    // whose id comes only after 600 other bytes, and three raw bytes. The explicit length 3 is
    // needed because the text holds a zero byte, at which a plain C string would end.
    fake.answer("1", "192.168.77.11", "HTTP/1.1 200 OK\r\nSERVER: Linux/5.10 UPnP/1.0 Sonos/70.3\r\n\r\n");
    fake.answer("1", "192.168.77.11", std::string(600, 'x') + "hue-bridgeid: 001788FFFE000001\r\n");
    fake.answer("1", "192.168.77.11", std::string("\x01\x00\xfe", 3));
    // With no text given the reply is one the daemon accepts, so .10 is the address that must end
    // up in the lease file.
    fake.answer("1", "192.168.77.10");
    start();
    ASSERT_TRUE(fake.waitSearches(3));
    // The exact match proves two things at once: the seeded lines are gone and .11 was not taken.
    ASSERT_TRUE(waitFile(kLease, "192.168.77.10\n")) << daemon.log();
    EXPECT_EQ(daemon.log().find("get_all_bridge_ip_from"), std::string::npos);
    EXPECT_EQ(count(daemon.log(), ": not hue bridge\n"), 3) << daemon.log();
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(fake.search(k), kSearchRequest) << k;
        // The searches leave from the address set by setLanIp, with a fixed source port.
        EXPECT_EQ(fake.sender(k), "192.168.77.1:39500") << k;
    }

    ASSERT_TRUE(daemon.waitLog(": time up, stop listening...\n", 1, 30000)) << daemon.log();
    // Searches in the middle fall on ticks 30, 60, 90, 120, 150 and 180.
    EXPECT_EQ(count(daemon.log(), ": send in the middle\n"), 6);
    {
        // The period counts the loop's own ticks: three refreshes (every tenth
        // tick) between searches thirty ticks apart, none between the last
        // search (tick 180) and the close (tick 181).
        const std::string log = daemon.log();
        // Offsets of the six middle searches, then of the close: seven marks that cut the log into
        // six slices.
        std::vector<size_t> marks;
        // The step past each hit keeps find from returning the same one again; the loop ends when
        // no further hit exists.
        for (size_t at = 0; (at = log.find(": send in the middle\n", at)) != std::string::npos; ++at)
            marks.push_back(at);
        marks.push_back(log.find(": time up, stop listening...\n"));
        ASSERT_EQ(marks.size(), 7u);
        // Slice k runs from mark k-1 to mark k. For k = 1 to 5 three refreshes are due: between
        // the searches at ticks 30 and 60 lie those of 40, 50 and 60, the last being logged before
        // the search of its own tick. For k = 6 the slice is a single tick without a refresh.
        for (size_t k = 1; k < marks.size(); ++k)
            EXPECT_EQ(count(log.substr(marks[k - 1], marks[k] - marks[k - 1]), "into hue_updateDevInfo"),
                      k + 1 < marks.size() ? 3 : 0)
                << "after search " << k;
    }
    // Three searches at the start of the period and six in the middle make nine.
    ASSERT_TRUE(fake.waitSearches(9));
    EXPECT_EQ(fake.search(9), kSearchRequest);
    // Closed: twenty more ticks (two refreshes) bring no search.
    const int refreshes = count(daemon.log(), "into hue_updateDevInfo");
    // Refreshes go on after the close, so two more of them serve as the clock for twenty ticks.
    ASSERT_TRUE(daemon.waitLog("into hue_updateDevInfo", refreshes + 2, 20000));
    EXPECT_EQ(fake.searches(), 9);
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    EXPECT_EQ(resultOf(center.ask("getlist", "light")), 0);
}

// The slower clock matters for the exact counts of 3, 6 and 9 searches below, since a search in
// the middle of a period would add to them.
class TimedSearching : public Discovery {
protected:
    TimedSearching() : Discovery("x10") {}
};

TEST_F(TimedSearching, InquiryAndBridgeScanStartANewPeriod)
{
    fake.answer("*", "192.168.77.11");
    start();
    ASSERT_TRUE(fake.waitSearches(3));
    ASSERT_TRUE(waitFile(kLease, "192.168.77.11\n")) << daemon.log();

    // Each closes the running period's socket and opens a new one.
    const int replaced = count(daemon.log(), ": update ssdp file describer\n");
    EXPECT_EQ(resultOf(center.ask("inquiry", "huebridge")), 0);
    // A new period opens with three searches of its own, so the total goes from 3 to 6, and to 9
    // after the scan.
    ASSERT_TRUE(fake.waitSearches(6));
    EXPECT_EQ(resultOf(center.ask("startscan", "huebridge")), 0);
    ASSERT_TRUE(fake.waitSearches(9));
    EXPECT_EQ(count(daemon.log(), ": update ssdp file describer\n"), replaced + 2);
    // A new period on an address that is gone: the search fails; answered all the same.
    unlink("/tmp/runtime_ip_info_lan");
    // Both requests try to open a socket, hence two failures in the log, although one is answered
    // with 1 and the other with 0.
    EXPECT_EQ(resultOf(center.ask("inquiry", "x")), 1);
    EXPECT_EQ(resultOf(center.ask("startscan", "huebridge")), 0);
    EXPECT_EQ(count(daemon.log(), ": generate_ssdp_fd fail\n"), 2);
    // A failed search leaves the learnt address in the file and sends nothing.
    EXPECT_EQ(readFile(kLease), "192.168.77.11\n");
    EXPECT_EQ(fake.searches(), 9);
}

TEST_F(TimedSearching, SigusrOneFollowsTheLanAddress)
{
    fake.answer("*", "192.168.77.10");
    start();
    ASSERT_TRUE(waitFile(kLease, "192.168.77.10\n")) << daemon.log();
    ASSERT_TRUE(fake.waitSearches(3));

    // A signal with the address unchanged must not drop what was learnt.
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.waitLog(": IP has not change:192.168.77.1\n")) << daemon.log();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");

    // The interface needs the new address before the signal arrives, or the daemon could not send
    // from it. The old address stays on the interface, so the sender check below shows a real
    // choice.
    ASSERT_EQ(system("ip addr add 192.168.77.2/24 dev hue0"), 0);
    setLanIp("192.168.77.2");
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.waitLog(": ip change from 192.168.77.1 to 192.168.77.2\n")) << daemon.log();
    ASSERT_TRUE(fake.waitSearches(6));
    // Searches 1 to 3 belong to the old address, so the fourth is the first of the new period.
    EXPECT_EQ(fake.sender(4), "192.168.77.2:39500");
    EXPECT_EQ(fake.search(4), kSearchRequest);
    std::string log = daemon.log();
    // One deletion names the learnt address and two are logged with an empty one, so the unused
    // slots are cleared as well.
    EXPECT_NE(log.find(": del bridge ip:192.168.77.10\n"), std::string::npos);
    EXPECT_EQ(count(log, ": del bridge ip:\n"), 2);
    // Two signals have been sent up to here, and both must be in the log.
    EXPECT_EQ(count(log, sigusr1Logged()), 2);
    // Learnt again on the new address, from slot 0.
    const size_t changed = log.find(": ip change from");
    // The bridge may have been logged several times before the change, as it answers more than one
    // search. Counting the hits ahead of the change and waiting for one more keeps an old line
    // from passing for the new one.
    ASSERT_TRUE(daemon.waitLog(": get new ip:192.168.77.10\n", count(log.substr(0, changed), "get new ip") + 1))
        << daemon.log();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");

    // Without a LAN address the signal is logged as a failure and the learnt bridges are kept.
    unlink("/tmp/runtime_ip_info_lan");
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.waitLog(": fail to get lan ip\n")) << daemon.log();
    EXPECT_NE(daemon.log().find(": fail to read /tmp/runtime_ip_info_lan\n"), std::string::npos);
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
}

// Start-up resolution, without a LAN address (the SSDP steps then fail at once).
TEST(StartupResolution, DhcpLeasesInRouterModeThenTheArpTable)
{
    // A veth pair gives the neighbour entries a device of their own. Permanent entries neither
    // expire nor need an answer from the peer, and the second one is in upper case to exercise the
    // MAC comparison.
    ASSERT_EQ(system("ip link add arp0 type veth peer name arp1 && ip link set arp0 up && "
                     "ip neigh add 10.9.0.5 lladdr 00:17:88:aa:bb:01 dev arp0 nud permanent && "
                     "ip neigh add 10.9.0.6 lladdr 00:17:88:AA:BB:02 dev arp0 nud permanent"),
              0);
    // The capital R matters: the AP mode row writes the value as "router" and is expected not to
    // count as router mode.
    const std::string router = "config sysmode 'sysmode'\n option mode Router\n";
    const std::string bothLeases = "1 00:17:88:aa:bb:01 192.168.1.20 hue1\n1 00:17:88:aa:bb:02 192.168.1.21 hue2\n";
    // The rows show that resolution is all or nothing. With one of two bridges leased, both
    // addresses come from the ARP table, and with one bridge found nowhere no lease file is
    // written, although the other is in the table. The sources are tried in the order udhcpd
    // leases, dnsmasq leases, ARP table.
    struct {
        const char *name;
        const char *config, *sysmode, *leases, *leaseFile;  // null: no such file
        const char *wantLease;                               // null: none
        std::vector<const char *> logged, notLogged;
        // Last and with a default, so that the rows without a dnsmasq file can leave it out.
        const char *dnsmasq = nullptr;  // /tmp/dhcp.leases
    } cases[] = {
        {"router mode, both leased", kTwoBridges, router.c_str(), bothLeases.c_str(), nullptr,
         "192.168.1.20\n192.168.1.21\n",
         {"[DEBUG][HUE](main) ", ": get_all_bridge_ip_from_dhcp success\n"},
         {"get_all_bridge_ip_from_arp"}},
        {"router mode, one leased", kTwoBridges, router.c_str(), "1 00:17:88:AA:BB:01 192.168.1.20\n", nullptr,
         "10.9.0.5\n10.9.0.6\n", {": get ip(192.168.1.20) for 00:17:88:AA:BB:01\n",
          ": searching ip in /tmp/udhcpd_br-lan.leases for 00:17:88:aa:bb:02\n", ": get_all_bridge_ip_from_arp success\n"},
         {"get_all_bridge_ip_from_dhcp success"}},
        // Stock OpenWrt: dnsmasq's lease file, with its lines as dnsmasq writes them.
        {"router mode, dnsmasq's leases", kTwoBridges, router.c_str(), nullptr, nullptr, "192.168.1.30\n192.168.1.31\n",
         {": searching ip in /tmp/dhcp.leases for 00:17:88:aa:bb:02\n", ": get_all_bridge_ip_from_dnsmasq success\n"},
         {"get_all_bridge_ip_from_arp", "searching ip in /tmp/udhcpd_br-lan.leases for 00:17:88:aa:bb:02"},
         "1767000000 00:17:88:aa:bb:01 192.168.1.30 Philips-hue 01:00:17:88:aa:bb:01\n"
         "1767000000 00:17:88:AA:BB:02 192.168.1.31 * *\n"},
        {"AP mode", kTwoBridges, "config sysmode 'sysmode'\n option mode router\n", bothLeases.c_str(), nullptr,
         "10.9.0.5\n10.9.0.6\n", {": AP mode\n", ": get_all_bridge_ip_from_arp success\n"}, {"searching ip"}},
        {"no sysmode, a bridge nowhere",
         "config bridge\n option linkKey k\n option mac 00:17:88:aa:bb:01\n"
         "config bridge\n option linkKey k\n option mac 00:17:88:aa:bb:09\n",
         nullptr, bothLeases.c_str(), nullptr, nullptr,
         {": Fail to load uci package.\n", ": fail to find ip in ARP for 00:17:88:aa:bb:09\n",
          "[ERROR][HUE](main) ", ": fail to get bridge ip...\n"},
         {"success"}},
        {"bridge without mac first", "config bridge\n option linkKey k\nconfig bridge\n option linkKey k\n option mac 00:17:88:aa:bb:01\n",
         router.c_str(), bothLeases.c_str(), nullptr, nullptr, {": fail to get bridge ip...\n"}, {"searching ip", "mac = "}},
        {"lease file complete", kTwoBridges, router.c_str(), bothLeases.c_str(), "1.1.1.1\n2.2.2.2\n",
         "1.1.1.1\n2.2.2.2\n", {": bridge num(2), bridge ip num(2)\n"}, {"get_all_bridge_ip_from", "fail to get bridge ip"}},
        {"no bridges, lease file too long", "config light '1'\n", router.c_str(), nullptr,
         "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
         {": no bridge added, we find bridge for a short peroid\n", ": fail to get bridge ip...\n"}, {"searching ip"}},
        {"a configuration that does not parse", "config bridge 'b1'\n option linkKey 'k\n", router.c_str(),
         bothLeases.c_str(), nullptr, nullptr,
         {": load /etc/config/philips_hue fail!\n[ERROR][HUE](get_bridge_num) ",
          ": /etc/config/philips_hue: Parse error (EOF with unterminated ') at line 2, byte 19\n",
          ": bridge num(-1), bridge ip num(0)\n"},
         {"searching ip"}},
        {"no configuration", nullptr, router.c_str(), bothLeases.c_str(), nullptr, nullptr,
         {": load /etc/config/philips_hue fail!\n", ": bridge num(-1), bridge ip num(0)\n", ": fail to get bridge ip...\n"},
         {"searching ip"}},
    };
    // One center serves all rows, while the daemon is started afresh for each.
    Center center;
    ASSERT_TRUE(center.bound());
    for (const auto &c : cases) {
        // A null text removes the file, so nothing a former row or its daemon left behind reaches
        // the next one.
        auto put = [](const char *path, const char *text) {
            if (text)
                writeFile(path, text);
            else
                unlink(path);
        };
        put("/etc/config/philips_hue", c.config);
        put("/etc/config/sysmode", c.sysmode);
        put("/tmp/udhcpd_br-lan.leases", c.leases);
        put("/tmp/dhcp.leases", c.dnsmasq);
        put(kLease, c.leaseFile);
        Daemon daemon;
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << c.name;
        // The start-up period's search is the last step before the loop.
        ASSERT_TRUE(daemon.waitLog(": generate_ssdp_fd fail\n")) << c.name << "\n" << daemon.log();
        // One copy of the log, so that the wanted and the unwanted lines are looked up in the same
        // text.
        std::string log = daemon.log();
        for (const char *l : c.logged)
            EXPECT_NE(log.find(l), std::string::npos) << c.name << ": " << l << "\n" << log;
        for (const char *l : c.notLogged)
            EXPECT_EQ(log.find(l), std::string::npos) << c.name << ": " << l << "\n" << log;
        if (c.wantLease)
            EXPECT_EQ(readFile(kLease), c.wantLease) << c.name;
        else
            EXPECT_NE(access(kLease, F_OK), 0) << c.name;
        // Whatever the resolution came to, the daemon must still answer.
        EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0) << c.name;
    }
}

// A program started by the controller module, while a discovery period holds
// the SSDP socket open, inherits no descriptor of the daemon's but 0 to 2, no
// ignored standard signal and no blocked one.
TEST(Inheritance, AProgramTheControllerStartsGetsNoDescriptorOrSignalStateOfTheDaemons)
{
    FakeBridge fake{{"192.168.77.10"}};
    ASSERT_TRUE(fake.ready());
    setLanIp("192.168.77.1");
    // os.execute runs a shell below the daemon, and what that shell inherits passes on to ls and
    // grep. The output path travels through the daemon's environment.
    ControllerModule mod{R"(
return { getscan_bridge = function()
  local out = os.getenv('HUED_TEST_OUT')
  os.execute('ls /proc/self/fd > ' .. out .. '.fds; grep -E "^Sig(Ign|Blk):" /proc/self/status > ' .. out .. '.sig')
  return 0, '[]'
end })"};
    const std::string out = tempDir() + "/child";
    Center center;
    Daemon daemon(DaemonOptions{"", mod.dir(), "", {"HUED_TEST_OUT=" + out}});
    daemon.start();
    ASSERT_NE(center.registration(), nullptr) << daemon.log();
    // The socket has to be open before the program starts; otherwise an inherited one would not
    // show up in the list.
    ASSERT_TRUE(fake.waitSearches(1)) << daemon.log();
    // os.execute waits for its command, so both files are complete once the answer is here.
    ASSERT_EQ(resultOf(center.ask("getscan", "huebridge")), 0) << daemon.log();
    // ls lists its own directory descriptor too: the lowest free one. Under
    // valgrind (HUED_WRAPPER) the tool's own descriptors pass on as well.
    if (!getenv("HUED_WRAPPER")) {
        // One inherited descriptor more would move ls's own from 3 to 4 and lengthen the list.
        EXPECT_EQ(readFile(out + ".fds"), "0\n1\n2\n3\n");
    }
    // Signal n is bit n-1 of a mask, so SIGPIPE (13) is 0x1000 and 0x7fffffff covers signals 1 to
    // 31. Starting from all ones keeps an unread mask from looking like an empty one.
    unsigned long long ignored = ~0ULL, blocked = ~0ULL;
    // A space in the format matches the tab and the line break, so one call reads both lines. It
    // relies on the kernel listing SigBlk before SigIgn.
    ASSERT_EQ(std::sscanf(readFile(out + ".sig").c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << readFile(out + ".sig");
    EXPECT_EQ(blocked, 0u);
    // Signals 1 to 31 (SIGPIPE among them); the C library's system() itself
    // leaves its two real-time signals ignored.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << std::hex << ignored;
}

}  // namespace
