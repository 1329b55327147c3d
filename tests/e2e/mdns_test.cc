// mDNS discovery through the real binary, beside SSDP: simulated bridges in a
// network namespace of their own answer the daemon's queries as a Bridge Pro
// (mDNS only), only by multicast, only with the records asked for, or with
// broken and foreign answers. At real speed, so that the memcheck run takes
// them too (each search takes three seconds); the chatter of other hosts on a
// fast clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tools/fakebridge/mdns_wire.h"

using namespace testsupport;

namespace {

const char *kLease = "/tmp/huebridge.lease";

bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The lease file's lines in order, "" when it is absent.
std::string leaseSorted()
{
    if (access(kLease, F_OK) != 0)
        return "";
    std::istringstream in(readFile(kLease));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// What the simulated bridge at 192.168.77.N calls itself.
std::string instanceOf(int n)
{
    char tail[8];
    std::snprintf(tail, sizeof tail, "%06X", 0x664D00 + n);
    return std::string("Philips Hue - ") + tail + "._hue._tcp.local";
}

class Mdns : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(center.bound());
        setLanIp("192.168.77.1");
    }
    // The bridges, then the daemon (a test scripts SSDP answers in between).
    void lan(const std::vector<std::string> &bridges, const std::vector<std::string> &mdns)
    {
        fake = std::make_unique<FakeBridge>(bridges, "192.168.77.1/24", std::vector<std::string>{}, mdns);
        ASSERT_TRUE(fake->ready());
    }
    void start()
    {
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    }
    std::unique_ptr<FakeBridge> fake;
    Center center;
    Daemon daemon;
};

TEST_F(Mdns, ABridgeProIsFoundInTheFirstSearch)
{
    lan({"192.168.77.10", "192.168.77.11"}, {"192.168.77.11=pro"});
    fake->answer("*", "192.168.77.11");  // a Pro never answers SSDP
    start();
    ASSERT_TRUE(waitFor([] { return leaseSorted() == "192.168.77.11\n"; })) << daemon.log();
    ASSERT_TRUE(fake->waitMdnsQueries(3));
    ASSERT_TRUE(fake->waitSearches(3));
    std::string log = daemon.log();
    EXPECT_EQ(count(log, ": send in the middle\n"), 0) << "found only in a later search";
    EXPECT_NE(log.find("[DEBUG][HUE](handle_mdns_pkt) "), std::string::npos);
    EXPECT_NE(log.find(": mdns bridge " + instanceOf(11) +
                       " (bridgeid 001788fffe664d0b, modelid BSB002) at 192.168.77.11 from 192.168.77.11\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(log, "not hue bridge"), 0);

    // One query with each M-SEARCH, from an ephemeral port of the LAN address,
    // with the same id each time; the searches themselves as ever.
    uint16_t id = 0, id2 = 0;
    std::vector<mdnswire::Question> qs;
    ASSERT_TRUE(mdnswire::questions(fake->mdnsQuery(1), id, qs));
    EXPECT_EQ(fake->mdnsQuery(1),
              mdnswire::header(id, 0, 1, 0) + mdnswire::question(mdnswire::name("_hue._tcp.local"), mdnswire::PTR));
    EXPECT_NE(id, 0);
    ASSERT_TRUE(mdnswire::questions(fake->mdnsQuery(3), id2, qs));
    EXPECT_EQ(id2, id);
    const std::string sender = fake->mdnsSender(1);
    EXPECT_EQ(sender.rfind("192.168.77.1:", 0), 0u) << sender;
    EXPECT_NE(sender, "192.168.77.1:5353");
    EXPECT_NE(log.find(": mdns query port " + sender.substr(13) + " on 192.168.77.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": mdns listening on 224.0.0.251:5353 on 192.168.77.1\n"), std::string::npos);
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(fake->search(k), kSearchRequest);
        EXPECT_EQ(fake->sender(k), "192.168.77.1:39500");
    }
    EXPECT_EQ(fake->mdnsQueries(), 3);
    EXPECT_EQ(readFile(kLease), "192.168.77.11\n");
}

TEST_F(Mdns, SsdpAndMdnsBridgesTogetherEachWrittenOnce)
{
    // .10 by SSDP only, .11 a Pro, .12 answers only by multicast, .13 (lean)
    // both ways, with only the records asked for.
    lan({"192.168.77.10", "192.168.77.11", "192.168.77.12", "192.168.77.13"},
        {"192.168.77.11=pro", "192.168.77.12=multicast", "192.168.77.13=lean"});
    fake->answer("*", "192.168.77.10");
    fake->answer("*", "192.168.77.13");
    start();
    // Four bridges, three slots: the ring turns once, whatever the order.
    ASSERT_TRUE(daemon.waitLog(": hue bridge reach max num(3)!!!\n")) << daemon.log();
    ASSERT_TRUE(fake->waitMdnsQueries(3));
    // The lean bridge asked for what its answer lacked.
    ASSERT_TRUE(daemon.waitLog(": mdns ask for SRV TXT of " + instanceOf(13) + "\n")) << daemon.log();
    ASSERT_TRUE(daemon.waitLog(": mdns ask for A of Philips-hue-13.local\n")) << daemon.log();
    ASSERT_TRUE(daemon.waitLog(": mdns bridge " + instanceOf(13) +
                               " (bridgeid 001788fffe664d0d, modelid BSB002) at 192.168.77.13 from 192.168.77.13\n"))
        << daemon.log();
    // The group's answers wait while the query port has some: .12 may come last.
    EXPECT_TRUE(daemon.waitLog(": mdns bridge " + instanceOf(12) +
                               " (bridgeid 001788fffe664d0c, modelid BSB002) at 192.168.77.12 from 192.168.77.12\n"))
        << daemon.log();
    std::string log = daemon.log();
    for (const char *ip : {"192.168.77.10", "192.168.77.11", "192.168.77.12", "192.168.77.13"})
        EXPECT_NE(log.find(std::string(": get new ip:") + ip + "\n"), std::string::npos) << ip << "\n" << log;
    // Three distinct addresses of the four, none twice.
    const std::string lease = readFile(kLease);
    EXPECT_EQ(count(lease, "\n"), 3) << lease;
    for (const char *ip : {"192.168.77.10", "192.168.77.11", "192.168.77.12", "192.168.77.13"})
        EXPECT_LE(count(lease, ip), 1) << lease;
}

TEST_F(Mdns, OneBridgeAnsweringBothWaysIsOneBridge)
{
    lan({"192.168.77.10"}, {"192.168.77.10=unicast"});
    fake->answer("*", "192.168.77.10");
    start();
    ASSERT_TRUE(fake->waitMdnsQueries(3));
    ASSERT_TRUE(daemon.waitLog(": mdns bridge " + instanceOf(10), 3)) << daemon.log();
    ASSERT_TRUE(daemon.waitLog("recv data:", 3)) << daemon.log();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    // One slot taken: a second and a third bridge fill the ring without a wrap.
    EXPECT_EQ(count(daemon.log(), "hue bridge reach max num"), 0);
    EXPECT_EQ(resultOf(center.ask("getlist", "light")), 0);
}

TEST_F(Mdns, BrokenAndForeignAnswersChangeNothing)
{
    writeFile(kLease, "10.0.0.1\n");
    // And a Pro from outside the LAN's subnet, on the same wire.
    lan({"192.168.77.10", "192.168.78.10"}, {"192.168.77.10=malformed", "192.168.78.10=pro"});
    start();
    ASSERT_TRUE(fake->waitMdnsQueries(1));
    // Each answer to the first query, with a line of its own.
    struct {
        const char *line;
        int times;
    } lines[] = {
        {": mdns answer from 192.168.77.10 malformed: compression pointer not backwards\n", 2},
        {": mdns answer from 192.168.77.10 malformed: record data past the end\n", 1},
        {": mdns answer from 192.168.77.10 malformed: label past the end\n", 1},
        {": mdns answer from 192.168.77.10 malformed: PTR to no instance of _hue._tcp.local\n", 1},
        {": mdns answer from 192.168.77.10 malformed: SRV without a host\n", 1},
        {": mdns answer from 192.168.77.10 malformed: bytes after the last record\n", 1},
        {": mdns answer from 192.168.77.10 names no hue bridge\n", 3},  // nothing, a printer, goodbyes
        {": mdns answer from 192.168.77.10 with id ", 1},
        {" at 224.0.0.251 from 192.168.77.10: not a host on the LAN\n", 1},
        {": mdns answer from 192.168.78.10: not from lan\n", 1},
        {": mdns answer from 192.168.77.10 too long (", 1},
        {" not 5353\n", 1},
    };
    for (const auto &l : lines)
        EXPECT_TRUE(daemon.waitLog(l.line, l.times)) << l.line << "\n" << daemon.log();
    ASSERT_TRUE(fake->waitSearches(3));
    // The three searches' answers come within a second or two: twenty
    // refusals a second are logged, the rest counted.
    auto refusals = [&] {
        const std::string l = daemon.log();
        return count(l, ": mdns answer from ") + count(l, ": not a host on the LAN\n");
    };
    ASSERT_TRUE(waitFor([&] { return refusals() >= 20; })) << daemon.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(refusals(), 40) << daemon.log();
    // The count of those left out comes with the next tick, not only with a
    // refusal in a later second.
    EXPECT_TRUE(daemon.waitLog(" more answers refused in a second, not logged\n", 1, 5000)) << daemon.log();
    const std::string log = daemon.log();
    EXPECT_EQ(count(log, "get new ip"), 0) << log;
    EXPECT_EQ(count(log, " (bridgeid "), 0) << log;  // no bridge taken
    EXPECT_EQ(count(log, "mdns ask for"), 0) << log;
    EXPECT_EQ(readFile(kLease), "10.0.0.1\n");
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
}

// A host behind another interface of the router that claims an address of
// the LAN's subnet and answers the daemon's query as a bridge would, with
// its id, to its port: refused for the interface it came in on.
TEST_F(Mdns, AnAnswerFromAnotherInterfaceIsRefused)
{
    lan({"192.168.77.10"}, {"192.168.77.10=pro"});
    OtherLink other("192.168.77.50");
    ASSERT_TRUE(other.ready());
    start();
    ASSERT_TRUE(waitFor([] { return leaseSorted() == "192.168.77.10\n"; })) << daemon.log();
    uint16_t id = 0;
    std::vector<mdnswire::Question> qs;
    ASSERT_TRUE(mdnswire::questions(fake->mdnsQuery(1), id, qs));
    const std::string sender = fake->mdnsSender(1);
    const uint16_t port = static_cast<uint16_t>(std::stoi(sender.substr(sender.find(':') + 1)));
    mdnswire::Bridge b;
    b.label = "Philips Hue - 000050";
    b.bridgeId = "001788fffe000050";
    b.ip = "192.168.77.50";
    ASSERT_TRUE(other.send(mdnswire::bridgeAnswer(b, id, true), port, 5353));
    ASSERT_TRUE(daemon.waitLog(": mdns answer from 192.168.77.50: not from lan\n")) << daemon.log();
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    EXPECT_EQ(count(daemon.log(), "from 192.168.77.50\n"), 0) << daemon.log();
}

TEST_F(Mdns, SigusrOneMovesTheQueriesToTheNewAddress)
{
    lan({"192.168.77.10"}, {"192.168.77.10=pro"});
    start();
    ASSERT_TRUE(waitFor([] { return leaseSorted() == "192.168.77.10\n"; })) << daemon.log();
    ASSERT_TRUE(fake->waitMdnsQueries(3));
    EXPECT_EQ(fake->mdnsSender(3).rfind("192.168.77.1:", 0), 0u);

    ASSERT_EQ(system("ip addr add 192.168.77.2/24 dev hue0"), 0);
    setLanIp("192.168.77.2");
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.waitLog(": ip change from 192.168.77.1 to 192.168.77.2\n")) << daemon.log();
    ASSERT_TRUE(fake->waitMdnsQueries(6));
    for (int k = 4; k <= 6; ++k)
        EXPECT_EQ(fake->mdnsSender(k).rfind("192.168.77.2:", 0), 0u) << fake->mdnsSender(k);
    EXPECT_TRUE(daemon.waitLog(": mdns listening on 224.0.0.251:5353 on 192.168.77.2\n")) << daemon.log();
    // Learnt again on the new address, in slot 0.
    const std::string log = daemon.log();
    const size_t changed = log.find(": ip change from");
    ASSERT_TRUE(daemon.waitLog(": get new ip:192.168.77.10\n", count(log.substr(0, changed), "get new ip") + 1))
        << daemon.log();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
}

// The group carries every host's questions: a LAN that chats more than once
// a second must not hold the refresh and the period's end off. On a fast clock.
TEST(TimedMdnsChatter, GroupTrafficHoldsNoTickOff)
{
    Center center;
    ASSERT_TRUE(center.bound());
    setLanIp("192.168.77.1");
    FakeBridge fake({"192.168.77.10"});
    ASSERT_TRUE(fake.ready());
    fake.answer("*", "192.168.77.10");
    Daemon daemon(DaemonOptions{"x20", "", "", {}});
    daemon.start();
    ASSERT_NE(center.registration(), nullptr) << daemon.log();
    ASSERT_TRUE(daemon.waitLog(": mdns listening on 224.0.0.251:5353 on 192.168.77.1\n")) << daemon.log();

    // Another host's one-shot query every 10 ms (200 ms of the daemon's clock),
    // looped back to the daemon's group socket.
    std::atomic<bool> stop{false};
    std::thread chatter([&stop] {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lan{};
        inet_pton(AF_INET, "192.168.77.1", &lan);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lan, sizeof lan);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        const std::string q = mdnswire::header(0, 0, 1, 0) +
                              mdnswire::question(mdnswire::name("_googlecast._tcp.local"), mdnswire::PTR);
        while (!stop) {
            sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(s);
    });
    const int refreshes = count(daemon.log(), "into hue_updateDevInfo");
    EXPECT_TRUE(daemon.waitLog("into hue_updateDevInfo", refreshes + 3, 5000)) << daemon.log();
    EXPECT_TRUE(daemon.waitLog(": time up, stop listening...\n", 1, 20000)) << daemon.log();
    stop = true;
    chatter.join();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
}

}  // namespace
