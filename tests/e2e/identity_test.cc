// Hostile hosts on the LAN against the real daemon and controller module,
// which trusts a test root in place of the bridges' public roots: a host
// that claims a bridge's id (with a self-signed certificate of that CN, or
// copying a plain-HTTP bridge's /api/config) but has its own MAC, a
// certificate of the root with another CN, a bridge whose self-signed
// certificate changed, and stalled handshakes next to honest bridges.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;
using hue::JsonPtr;

namespace {

const char *kA = "001788FFFE664DE3";   // HTTPS and HTTP, certificate of the test root
const char *kB = "ECB5FAFFFE0A1B2C";   // plain HTTP only
const char *kC = "C42996FFFE112233";   // HTTPS only, self-signed
const char *kLeases = "/tmp/udhcpd_br-lan.leases";
const char *kLeaseFile = "/tmp/huebridge.lease";
const char *kState = "/etc/hued-controller.json";
const char *kDown = "/var/run/hued/down.json";   // bridges that timed out
const double kCallBound = 3.5;          // hued.bridge.CALL_BOUND

const char *kConfig = R"(config bridge 'a'
	option mac '00:17:88:66:4d:e3'

config bridge 'b'
	option mac 'ec:b5:fa:0a:1b:2c'

config bridge 'c'
	option mac 'c4:29:96:11:22:33'
)";

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The honest bridges a, b, c and the hostile hosts:
//   ia  a's id and a self-signed certificate of a's CN, its own MAC (.30)
//   ib  b's id and /api/config over plain HTTP, its own MAC (.31)
//   wc  a certificate of the test root for another CN, at a's MAC (.32)
//   st  c's id at c's MAC, port 443 never answering the handshake (.33)
//   ha  a's id, MAC and address, plain HTTP only, not started: a host that
//       took an HTTPS bridge's place and MAC
// a's MAC also answers for .32 (wc) and .10 (ha), c's for .33 (st).
// Timed: the bounds are measured (scripts/valgrind.sh leaves Timed* out).
class TimedIdentity : public testing::Test {
protected:
    TimedIdentity()
        : fake({}, "192.168.77.1/24",
               {std::string("a:") + kA + ":192.168.77.10:both:2:cert=ca",
                std::string("b:") + kB + ":192.168.77.11:http:2",
                std::string("c:") + kC + ":192.168.77.12:https:1",
                std::string("ia:") + kA + ":192.168.77.30:both:2:mac=02-00-00-00-00-30",
                std::string("ib:") + kB + ":192.168.77.31:http:2:mac=02-00-00-00-00-31",
                std::string("wc:") + kA + ":192.168.77.32:both:2:cert=wrongcn",
                std::string("st:") + kC + ":192.168.77.33:https:1:stall",
                std::string("ha:") + kA + ":192.168.77.10:http:2:off"}),
          lua(std::string(HUE_SOURCE_DIR) + "/platform/lua-uci/?.lua;" + controllerWithRoots(fake.testRoot())),
          daemon(DaemonOptions{"", lua, "", {}})
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(fake.ready());
        ASSERT_NE(fake.testRoot().find("BEGIN CERTIFICATE"), std::string::npos);
        ASSERT_TRUE(center.bound());
        setLanIp("192.168.77.1");
        writeFile("/etc/config/philips_hue", kConfig);
        for (const char *f : {kState, "/var/run/hued/scan.json", kDown, kLeaseFile, kLeases})
            ::unlink(f);
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    }
    void command(const std::string &lines) { ASSERT_TRUE(fake.command(lines)) << lines; }
    int link(const char *id) { return resultOf(center.ask("link", "huebridge", bridgeList(id).c_str())); }
    std::string bridges() { return listOf(center.ask("getlist", "huebridge")); }
    std::string lights()
    {
        center.ask("link", "light");
        return listOf(center.ask("getlist", "light"));
    }
    // One controller call on its own, outside the daemon, timed.
    std::string call(const std::string &fn, double &took)
    {
        auto t0 = std::chrono::steady_clock::now();
        std::string cmd = "LUA_PATH='" + lua + "/?.lua;;' lua5.1 -e \"print(require('luci.model.hueCtrl')." + fn +
                          "('{}'))\"";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p)
            pclose(p);
        took = since(t0);
        return out;
    }
    FakeBridge fake;
    std::string lua;
    Center center;
    Daemon daemon;
};

// Only GET /api/config (nothing secret) ever reached it.
void expectOnlyConfig(const std::string &requests, const char *who)
{
    std::string line;
    for (size_t at = 0; at < requests.size();) {
        size_t end = requests.find('\n', at);
        line = requests.substr(at, end - at);
        EXPECT_NE(line.find(" GET /api/config "), std::string::npos) << who << " got: " << line;
        at = end == std::string::npos ? requests.size() : end + 1;
    }
}

TEST_F(TimedIdentity, AHostThatClaimsABridgeNotYetMetIsNeitherListedNorPairedNorPinned)
{
    // One answer on the lease file names the impostor first; the bridge has no DHCP lease.
    writeFile(kLeaseFile, "192.168.77.30\n192.168.77.10\n");
    command("ia press\na press");
    std::string list = bridges();
    EXPECT_EQ(member(list, kA, "detail", "ip"), "192.168.77.10") << list;
    ASSERT_EQ(link(kA), 0) << daemon.log();
    EXPECT_NE(fake.requests("a").find("https POST /api "), std::string::npos) << fake.requests("a");
    expectOnlyConfig(fake.requests("ia"), "ia");
    // What was pinned is a's: the impostor is refused later too, the bridge used.
    writeFile(kLeaseFile, "192.168.77.30\n");
    command("a stop");
    EXPECT_NE(member(bridges(), kA, "detail", "error"), "(none)");
    expectOnlyConfig(fake.requests("ia"), "ia");
    command("a start");
    EXPECT_EQ(member(lights(), "1", "detail", "isOnline"), "online") << daemon.log();
}

TEST_F(TimedIdentity, AHostThatCopiesAPlainHttpBridgeNeverGetsItsKey)
{
    writeFile(kLeases, "0 ec:b5:fa:0a:1b:2c 192.168.77.11 b\n");
    command("b press");
    ASSERT_EQ(link(kB), 0) << daemon.log();
    std::string key = configuredKey("b");
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(member(lights(), "1", "detail", "isOnline"), "online");
    // A spoofed SSDP or mDNS answer names the copier; the bridge is away a while.
    writeFile(kLeaseFile, "192.168.77.31\n");
    command("b stop\nib press");
    double took = 0;
    std::string out = call("getlist_light", took);
    EXPECT_NE(out.find(R"("isOnline":"offline")"), std::string::npos) << out;
    center.ask("set", "light", R"([{"fixed":{"id":"1"},"detail":{"on":0}}])");
    EXPECT_EQ(resultOf(center.ask("link", "huebridge", bridgeList(kB).c_str())), 1) << "not paired with the copier";
    EXPECT_EQ(fake.requests("ib").find(key), std::string::npos) << fake.requests("ib");
    EXPECT_EQ(fake.requests("ib").find("POST"), std::string::npos) << fake.requests("ib");
    command("b start");
    EXPECT_EQ(member(lights(), "1", "detail", "isOnline"), "online") << daemon.log();
}

TEST_F(TimedIdentity, ABridgeThatSpokeHttpsIsNeverAskedOverPlainHttpAgain)
{
    writeFile(kLeases, "0 00:17:88:66:4d:e3 192.168.77.10 a\n");
    command("a press");
    ASSERT_EQ(link(kA), 0) << daemon.log();
    ASSERT_EQ(member(lights(), "1", "detail", "isOnline"), "online");
    // Its MAC and address now answer plain HTTP only, with its /api/config.
    command("a stop\nha start\nha press");
    double took = 0;
    std::string out = call("getlist_light", took);
    EXPECT_NE(out.find(R"("isOnline":"offline")"), std::string::npos) << out;
    center.ask("set", "light", R"([{"fixed":{"id":"1"},"detail":{"on":0}}])");
    EXPECT_EQ(fake.requests("ha"), "") << "spoken to in plain HTTP";
    command("ha stop\na start");
    EXPECT_EQ(member(lights(), "1", "detail", "isOnline"), "online") << daemon.log();
}

TEST_F(TimedIdentity, ACertificateOfTheRootForAnotherCnIsRefusedAtTheBridgesOwnMac)
{
    // The DHCP lease by a's MAC names the host whose certificate the root
    // signed for another bridge: the MAC is right, the CN is not.
    writeFile(kLeases, "0 00:17:88:66:4d:e3 192.168.77.32 a\n");
    command("wc press\na press");
    const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(kA).c_str());
    EXPECT_EQ(resultOf(r), 1) << listOf(r);
    EXPECT_NE(listOf(r).find("certificate is not the bridge's"), std::string::npos) << listOf(r);
    EXPECT_EQ(fake.requests("wc"), "");
    writeFile(kLeases, "0 00:17:88:66:4d:e3 192.168.77.10 a\n");
    EXPECT_EQ(link(kA), 0) << daemon.log();
}

TEST_F(TimedIdentity, AChangedSelfSignedCertificateIsTrustedAgainOnlyThroughUnlinkAndLink)
{
    writeFile(kLeases, "0 c4:29:96:11:22:33 192.168.77.12 c\n");
    command("c press");
    ASSERT_EQ(link(kC), 0) << daemon.log();
    ASSERT_EQ(member(lights(), "1", "detail", "isOnline"), "online");
    command("c recert");
    std::string error = member(bridges(), kC, "detail", "error");
    EXPECT_NE(error.find("certificate changed"), std::string::npos) << error;
    EXPECT_NE(error.find("unlink it, press its link button and link it again"), std::string::npos) << error;
    command("c press");
    EXPECT_EQ(link(kC), 1) << "linked bridges keep their pin";
    ASSERT_EQ(resultOf(center.ask("unlink", "huebridge", bridgeList(kC).c_str())), 0);
    command("c release");   // the button's 30 seconds are over
    const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(kC).c_str());
    EXPECT_EQ(resultOf(r), 2) << listOf(r);
    EXPECT_NE(listOf(r).find("link button not pressed"), std::string::npos) << listOf(r);
    command("c press");
    ASSERT_EQ(link(kC), 0) << daemon.log();
    EXPECT_EQ(member(lights(), "1", "detail", "isOnline"), "online") << daemon.log();
    EXPECT_EQ(member(bridges(), kC, "detail", "error"), "(none)");
}

TEST_F(TimedIdentity, AStalledHandshakeCostsItsShareAndTheOtherBridgesAreAsked)
{
    writeFile(kLeases, "0 00:17:88:66:4d:e3 192.168.77.10 a\n0 ec:b5:fa:0a:1b:2c 192.168.77.11 b\n"
                       "0 c4:29:96:11:22:33 192.168.77.12 c\n");
    command("a press\nb press\nc press");
    for (const char *id : {kA, kB, kC})
        ASSERT_EQ(link(id), 0) << id << daemon.log();
    ASSERT_EQ(member(lights(), "3", "detail", "isOnline"), "online");
    // c's address now leads to a host that never answers the handshake; it
    // is asked between a and b (the bridges go in id order).
    writeFile(kLeases, "0 00:17:88:66:4d:e3 192.168.77.10 a\n0 ec:b5:fa:0a:1b:2c 192.168.77.11 b\n"
                       "0 c4:29:96:11:22:33 192.168.77.33 c\n");
    command("c stop");
    double took = 0;
    std::string out = call("getlist_light", took);
    EXPECT_LT(took, kCallBound + 0.5);
    // a's lamps are 1 and 2, c's 3, b's 4 and 5.
    for (const char *id : {"1", "2", "4", "5"})
        EXPECT_EQ(member(out.substr(out.find('\t') + 1), id, "detail", "isOnline"), "online") << id << " " << out;
    EXPECT_EQ(member(out.substr(out.find('\t') + 1), "3", "detail", "isOnline"), "offline") << out;
    // Later calls leave it alone.
    out = call("getlist_light", took);
    EXPECT_LT(took, 1.0);
    // Alone in a call, the handshake has its step (2 s), not the call's bound.
    auto t0 = std::chrono::steady_clock::now();
    const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(kC).c_str());
    EXPECT_LT(since(t0), 2.5) << listOf(r);
    EXPECT_NE(listOf(r).find("no answer in time"), std::string::npos) << listOf(r);
    // Answers that never come after the handshake are timeouts as well.
    command("a hang\nb hang");
    ASSERT_EQ(::unlink(kDown), 0);
    out = call("getlist_light", took);
    EXPECT_EQ(out.find("want"), std::string::npos) << out;
    out = call("getlist_light", took);
    EXPECT_LT(took, 1.0) << "bridges that timed out are left alone";
    command("a hang off\nb hang off");

    // Every bridge hanging: the worst wait of one request through the
    // daemon, which may wait behind one refresh.
    ASSERT_EQ(::unlink(kDown), 0);
    command("a hang\nb hang");
    double worst = 0;
    for (int i = 0; i < 3; ++i) {
        center.ask("link", "light");   // the next light query refreshes first
        t0 = std::chrono::steady_clock::now();
        center.ask("getlist", "light");
        worst = std::max(worst, since(t0));
        t0 = std::chrono::steady_clock::now();
        center.ask("set", "light", R"([{"fixed":{"id":"1"},"detail":{"on":1}},{"fixed":{"id":"4"},"detail":{"on":1}}])");
        worst = std::max(worst, since(t0));
        ASSERT_EQ(::unlink(kDown), 0);
    }
    std::printf("worst wait of one request with every bridge hanging: %.2f s\n", worst);
    EXPECT_LT(worst, 8.0);
    command("a hang off\nb hang off");
}

}  // namespace
