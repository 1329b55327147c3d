// The real binary with the real controller module (controller/lua) against
// simulated Hue bridges on a network of their own (hue-fakebridge): pairing,
// lights over HTTPS and over plain HTTP, set and "act", a light scan, a wall
// switch and a dead lamp noticed by the refresh, an address change, an
// impostor at the old address, a revoked key and a bridge that hangs.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/module_fixture.h"

using namespace testsupport;
using hue::JsonPtr;

namespace {

// Each test sends requests to the running daemon through center and checks both ends: the reply
// that comes back, and the requests and lamp states recorded on the simulated bridges. SetUp lays
// out the configuration and leases before the daemon starts; a test then pairs with a bridge,
// which its lamps need before they can be listed, and steers the bridges with command(). Light ids
// count on across bridges in pairing order: a then b gives 1 to 3 and 4 to 5, while b alone starts
// at 1. Some tests rewrite the shared files while the daemon runs.
const char *kA = "001788FFFE664DE3";   // "both": HTTPS and HTTP, three lamps
const char *kB = "ECB5FAFFFE0A1B2C";   // the round gen-1 bridge: HTTP only, two lamps
const char *kPro = "C42996FFFE112233"; // a Bridge Pro: HTTPS only, 301 on plain HTTP
const char *kConfigText = "/etc/config/philips_hue";
const char *kLeases = "/tmp/udhcpd_br-lan.leases";
// Seconds. It repeats the controller's own value, so the two must change together; the tests add
// 0.5 s of slack for process start and messaging.
const double kCallBound = 3.5;         // hued.bridge.CALL_BOUND

// The bridge ids are these MACs with FFFE put in the middle: 00:17:88:66:4d:e3 is
// 001788FFFE664DE3. The second MAC is in capitals with dashes on purpose, as the daemon must still
// match it and report it as ec:b5:fa:0a:1b:2c. Neither section has a key, so both bridges start
// unpaired.
const char *kConfig = R"(config bridge 'hall'
	option mac '00:17:88:66:4d:e3'

config bridge 'attic'
	option mac 'EC-B5-FA-0A-1B-2C'

config light '2'
	option spaceId 'living'
)";

// Text that does not parse, or is no array, counts as 0, so a bad reply fails the caller's
// expectation instead of crashing the test; an empty array gives 0 too.
size_t length(const std::string &listText)
{
    JsonPtr list(json_tokener_parse(listText.c_str()));
    return list && json_object_is_type(list.get(), json_type_array) ? json_object_array_length(list.get()) : 0;
}

// Timed: the controller's bounds on the network are measured here, and do not
// hold under valgrind's slowdown (scripts/valgrind.sh leaves Timed* out).
class TimedController : public ModuleFixture {
protected:
    // a and evil share one id and one address, so evil starts off and may only come up once a has
    // moved away. pro is in neither kConfig nor the leases, which keeps the bridge list at two for
    // the tests that do not add it.
    explicit TimedController(const std::string &speed = "")
        : ModuleFixture({std::string("a:") + kA + ":192.168.77.10:both", std::string("b:") + kB + ":192.168.77.11:http:2",
                         std::string("evil:") + kA + ":192.168.77.10:both:0:off",
                         std::string("pro:") + kPro + ":192.168.77.12:https:1"},
                        speed)
    {
    }
    void SetUp() override
    {
        // Forgotten: what an earlier test's controller learnt (pins of certificates made anew since, light ids).
        ASSERT_NO_FATAL_FAILURE(prepare(kConfig,
                                        "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n"
                                        "0 ec:b5:fa:0a:1b:2c 192.168.77.11 hue-b\n",
                                        {"/etc/hued-controller.json", "/var/run/hued/scan.json",
                                         "/var/run/hued/down.json", "/tmp/huebridge.lease"}));
        // Comes last, since the start-up refresh already uses the files written above; when
        // preparing them fails, the ASSERT returns and no daemon is started.
        startDaemon();
    }
    // The list after a refresh: "link" "light" makes the next light query refresh first.
    std::string lights()
    {
        center.ask("link", "light");
        return cached();
    }
    // Without the "link" request first, the daemon answers from the list it holds and does not
    // call the controller, so reading it does not add to a lamp's failure count.
    std::string cached() { return listOf(center.ask("getlist", "light")); }
    // Waits until light id's detail.key reads want in the daemon's list.
    bool waitLight(const std::string &id, const char *key, const std::string &want, int timeoutMs = 15000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            // lights() forces a refresh on each round, so this does not wait for the daemon's
            // timer. The deadline is looked at between rounds only, and a slow refresh can overrun
            // it.
            if (member(lights(), id, "detail", key) == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

class TimedControllerFast : public TimedController {
protected:
    // Only the daemon's clock runs ten times faster: its refresh on each tenth one-second tick
    // comes about once a real second. The time-outs in the tests stay real, so 30000 ms spans some
    // 300 daemon seconds.
    TimedControllerFast() : TimedController("x10") {}
};

TEST_F(TimedController, PairingIsRefusedUntilTheButtonAndTheKeyNeverLeavesTheConfiguration)
{
    std::string list = listOf(center.ask("getlist", "huebridge"));
    EXPECT_EQ(length(list), 2u) << list;
    EXPECT_EQ(member(list, kA, "detail", "ip"), "192.168.77.10");
    EXPECT_EQ(member(list, kA, "fixed", "modelid"), "BSB002");
    EXPECT_EQ(member(list, kB, "fixed", "modelid"), "BSB001");
    EXPECT_EQ(member(list, kB, "fixed", "mac"), "ec:b5:fa:0a:1b:2c");
    EXPECT_EQ(member(list, kA, "detail", "linked"), "false");

    const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(kA).c_str());
    EXPECT_EQ(resultOf(r), 2);   // controller code 1: press the link button
    EXPECT_NE(listOf(r).find("link button not pressed"), std::string::npos) << listOf(r);
    EXPECT_EQ(configuredKey("hall"), "");
    // A well-formed id that no known bridge has gives -3201; the next request is an object where
    // an array is expected and gives -3002.
    EXPECT_EQ(resultOf(center.ask("link", "huebridge", bridgeList("001788FFFE000000").c_str())), -3201);
    EXPECT_EQ(resultOf(center.ask("link", "huebridge", "{}")), -3002);

    command("a press");
    r = center.ask("link", "huebridge", bridgeList(kA).c_str());
    ASSERT_EQ(resultOf(r), 0) << daemon.log();
    std::string key = configuredKey("hall");
    // Has to stop the test: an empty key would be found at position 0 of any text, which would
    // make the searches for it below meaningless.
    ASSERT_EQ(key.size(), 40u) << readFile(kConfigText);
    struct stat st {};
    ASSERT_EQ(stat(kConfigText, &st), 0);
    // The file now holds the key, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Looked at before the next ask, which reuses the buffer r points to.
    EXPECT_EQ(listOf(r).find(key), std::string::npos);
    EXPECT_NE(fake.requests("a").find(R"("devicetype":"hued#)"), std::string::npos) << fake.requests("a");
    EXPECT_EQ(member(listOf(center.ask("getlist", "huebridge")), kA, "detail", "linked"), "true");
    EXPECT_EQ(length(lights()), 3u);

    EXPECT_EQ(resultOf(center.ask("unlink", "huebridge", bridgeList(kA).c_str())), 0);
    EXPECT_EQ(configuredKey("hall"), "");
    EXPECT_NE(readFile(kConfigText).find("00:17:88:66:4d:e3"), std::string::npos) << "the section stays";
    EXPECT_EQ(member(listOf(center.ask("getlist", "huebridge")), kA, "detail", "linked"), "false");
    // Whatever happened on the way, the key was in no reply and no log line.
    EXPECT_EQ(daemon.log().find(key), std::string::npos);
}

TEST_F(TimedController, LightsOfBothBridgesAreSetOneByOneAndAllAtOnce)
{
    // The order matters: pairing a first gives its three lamps the ids 1 to 3 and leaves 4 and 5
    // to b, as the checks below expect.
    link("a", kA);
    link("b", kB);
    std::string list = lights();
    ASSERT_EQ(length(list), 5u) << list;
    for (const char *id : {"1", "2", "3"})
        EXPECT_EQ(member(list, id, "fixed", "bridge"), kA) << id;
    for (const char *id : {"4", "5"}) {
        EXPECT_EQ(member(list, id, "fixed", "bridge"), kB) << id;
        EXPECT_EQ(member(list, id, "detail", "isOnline"), "online") << id;
    }
    EXPECT_EQ(member(list, "1", "detail", "on"), "1");
    EXPECT_EQ(member(list, "2", "detail", "spaceId"), "living");
    EXPECT_EQ(member(list, "1", "fixed", "name"), "Hue lamp 1");

    struct Case {
        const char *list;
        int result;
        const char *needle;   // in the reply's list
    } cases[] = {
        {R"([{"fixed":{"id":"2"},"detail":{"on":1,"bri":77}}])", 0, R"("bri":77)"},
        {R"([{"fixed":{"id":"3"},"detail":{"bri":10}}])", 2, "device is off"},
        {R"([{"fixed":{"id":"5"},"detail":{"on":true,"ct":400}},{"fixed":{"id":"99"},"detail":{"on":1}}])", 2,
         "unknown light"},
        {R"([{"fixed":{"id":"99"},"detail":{"on":1}}])", -3201, "unknown light"},
        {R"([{"fixed":{"id":"1"},"detail":{"bri":999}}])", 2, "invalid value"},
        {R"({"fixed":{"id":"1"}})", -3002, "bad request"},
    };
    // Result 2 means that at least one light failed for a reason given in the list, while -3201
    // means that no named light was known. Light 5 next to the unknown 99 therefore gives 2 and is
    // still set, which the ct of 400 on b proves below; 99 alone gives -3201. A brightness of 999
    // is beyond the 254 a Hue lamp takes.
    for (const auto &c : cases) {
        const MsgEnvelope *r = center.ask("set", "light", c.list);
        EXPECT_EQ(resultOf(r), c.result) << c.list << " " << listOf(r);
        EXPECT_NE(listOf(r).find(c.needle), std::string::npos) << c.list << " " << listOf(r);
    }
    EXPECT_NE(fake.state("a").find(R"("2":{"state":{"on":true,"bri":77)"), std::string::npos) << fake.state("a");
    EXPECT_NE(fake.state("b").find(R"("ct":400)"), std::string::npos) << fake.state("b");
    EXPECT_EQ(member(lights(), "2", "detail", "bri"), "77");

    // A busy bridge: answered again after a pause; busy beyond the call's bound: reported.
    command("a busy 503 2");
    EXPECT_EQ(resultOf(center.ask("set", "light", R"([{"fixed":{"id":"1"},"detail":{"bri":60}}])")), 0);
    // Two requests answered 503 and the third accepted: 2 + 1 = 3 tries of the same body.
    EXPECT_EQ(count(fake.requests("a"), "/lights/1/state {\"bri\":60}"), 3);
    command("a busy 429 4");   // every try of one request (hued.bridge.RETRIES)
    const MsgEnvelope *busy = center.ask("set", "light", R"([{"fixed":{"id":"1"},"detail":{"bri":61}}])");
    EXPECT_EQ(resultOf(busy), 2);
    EXPECT_NE(listOf(busy).find("bridge busy"), std::string::npos) << listOf(busy);

    const MsgEnvelope *r = center.ask("act", "all", R"({"detail":{"on":false}})");
    EXPECT_EQ(resultOf(r), 0) << listOf(r);
    EXPECT_EQ(length(listOf(r)), 5u) << listOf(r);
    for (const char *name : {"a", "b"}) {
        EXPECT_EQ(fake.state(name).find(R"("on":true)"), std::string::npos) << fake.state(name);
        // Group 0 is the Hue API's group of all lamps, so one request per bridge does the work,
        // although the reply still lists the five lights.
        EXPECT_NE(fake.requests(name).find("/groups/0/action {\"on\":false}"), std::string::npos) << name;
    }
    // The round bridge was only ever spoken to in plain HTTP, the other in HTTPS once it was paired.
    EXPECT_EQ(fake.requests("b").find("https "), std::string::npos);
    // The newline put in front lets a request on the very first line be counted as well, and ties
    // the match to the start of a line.
    EXPECT_EQ(count("\n" + fake.requests("a"), "\nhttp "), 0) << fake.requests("a");
}

TEST_F(TimedController, ABridgeMetOverHttpThatNowRedirectsIsPairedOverHttpsWithoutFollowing)
{
    // Met before on plain HTTP (older firmware); now it answers 301 there.
    writeFile(kConfigText, std::string(kConfig) + "\nconfig bridge 'pro'\n\toption mac 'c4:29:96:11:22:33'\n");
    // The daemon is already running, so this relies on the controller picking up both files at its
    // next call. The entry names plain http, which makes the first contact hit the redirect.
    writeFile("/etc/hued-controller.json", std::string(R"({"bridges":{")") + kPro +
                                               R"(":{"mac":"c4:29:96:11:22:33","ip":"192.168.77.12","scheme":"http"}},"lights":{},"next_id":1})");
    command("pro press");
    const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(kPro).c_str());
    EXPECT_EQ(resultOf(r), 0) << listOf(r) << daemon.log();
    std::string req = fake.requests("pro");
    EXPECT_NE(req.find("http GET /api/config"), std::string::npos) << req;
    EXPECT_EQ(req.find("http POST"), std::string::npos) << req;
    // Clients that follow a 301 commonly repeat a POST as a GET, so a GET on /api would give a
    // followed redirect away. The check before it shows that pairing was not tried in plain HTTP,
    // where the new key would be readable on the network.
    EXPECT_EQ(req.find("GET /api \n"), std::string::npos) << "a redirect was followed: " << req;
    EXPECT_NE(req.find("https POST /api "), std::string::npos) << req;
    // The new scheme has to be stored, or later calls would start from plain HTTP again.
    EXPECT_NE(readFile("/etc/hued-controller.json").find(R"("scheme":"https")"), std::string::npos);
    EXPECT_EQ(member(lights(), "1", "fixed", "bridge"), kPro);
}

TEST_F(TimedController, AScanFindsTheNewLamp)
{
    link("a", kA);
    // The search lasts 300 ms, after which lamp 4 appears. The first getscan after the start must
    // arrive within that time to see it scanning, and the 400 ms sleep further down outlasts it.
    command("a searchms 300\na pending 4 Porch");
    EXPECT_EQ(resultOf(center.ask("getscan", "light")), 2) << "no scan yet";
    ASSERT_EQ(resultOf(center.ask("startscan", "light")), 0) << daemon.log();
    const MsgEnvelope *r = center.ask("getscan", "light");
    EXPECT_NE(listOf(r).find(R"("scanning":true)"), std::string::npos) << listOf(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    r = center.ask("getscan", "light");
    EXPECT_NE(listOf(r).find(R"("scanning":false)"), std::string::npos) << listOf(r);
    EXPECT_NE(listOf(r).find(R"("name":"Porch")"), std::string::npos) << listOf(r);
    std::string list = lights();
    EXPECT_EQ(member(list, "4", "fixed", "name"), "Porch") << list;
    // By now lights() has brought lamp 4 into the daemon's list, so a trigger can name it.
    EXPECT_EQ(resultOf(center.ask("trig_reg", "light", R"([{"fixed":{"id":"4","category":"c"},"detail":{"triggerType":0,"onoff":1}}])")), 0);
}

TEST_F(TimedController, ABridgeThatNeverAnswersCostsAtMostTheBoundAndTheDaemonServesOn)
{
    link("a", kA);
    link("b", kB);
    // A full list before the hang matters: b's lamps must be known already if they are to be shown
    // offline rather than be missing.
    ASSERT_EQ(length(lights()), 5u);
    command("b hang");
    // One controller call on its own, timed.
    auto refresh = [](double &took) {
        auto t0 = std::chrono::steady_clock::now();
        // Each call is a new Lua process, so what the second one knows of the hung bridge must
        // have been kept outside the process. The ";;" keeps Lua's default path after the
        // controller's own.
        std::string cmd = "LUA_PATH='" + controllerLuaPath() + "/?.lua;;' lua5.1 -e \"print(require('luci.model.hueCtrl').getlist_light('{}'))\"";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[8192] = "";
        // One byte is left for the terminator. If popen fails, n is 0 and the empty output fails
        // the searches below.
        size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
        buf[n] = 0;
        if (p)
            pclose(p);
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::string(buf);
    };
    double took = 0;
    std::string out = refresh(took);
    EXPECT_LT(took, kCallBound + 0.5);
    EXPECT_NE(out.find(R"("isOnline":"offline")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("isOnline":"online")"), std::string::npos) << out;
    // The next refreshes leave the bridge that timed out alone for a while.
    out = refresh(took);
    // Far below the 3.5 s bound, so the call can not have waited for the hung bridge again.
    EXPECT_LT(took, 1.0);
    EXPECT_NE(out.find(R"("isOnline":"offline")"), std::string::npos) << out;

    // Through the daemon: a request may wait behind one refresh, never more.
    auto t0 = std::chrono::steady_clock::now();
    std::string list = listOf(center.ask("getlist", "huebridge"));
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One bound for a refresh already under way and one for the request itself: 2 * 3.5 + 0.5 =
    // 7.5 s.
    EXPECT_LT(took, 2 * kCallBound + 0.5);
    EXPECT_EQ(member(list, kA, "detail", "linked"), "true") << list;
    EXPECT_NE(member(list, kB, "detail", "error"), "(none)") << list;
    EXPECT_EQ(resultOf(center.ask("get", "light", R"([{"fixed":{"id":"1"}}])")), 0);
    command("b hang off");
}

TEST_F(TimedControllerFast, AWallSwitchFiresATriggerAndADeadLampIsHeldFourRefreshes)
{
    link("a", kA);
    // Besides checking the count, this gives the daemon the lamp's state as on, so that the switch
    // below is a change it can notice.
    ASSERT_EQ(length(lights()), 3u);
    ASSERT_EQ(resultOf(center.ask("trig_reg", "light", R"([{"fixed":{"id":"1","category":"off"},"detail":{"triggerType":0,"onoff":0}}])")), 0);
    // Changed on the bridge and not through the daemon, so only a periodic refresh can discover it
    // and fire the trigger.
    command("a light 1 on=false");
    ASSERT_TRUE(center.waitNotices(1, 15000)) << daemon.log();
    EXPECT_NE(center.notices()[0].list.find(R"("triggered": 1)"), std::string::npos) << center.notices()[0].list;

    command("a light 2 reachable=false");
    ASSERT_TRUE(daemon.waitLog("Dev 2 reachable: 0, online: 1, failure count: 4\n", 1, 30000)) << daemon.log();
    // cached() and not lights(): a forced refresh would be the fifth failure and turn the lamp
    // offline before it is read.
    EXPECT_EQ(member(cached(), "2", "detail", "isOnline"), "online");
    ASSERT_TRUE(daemon.waitLog("Dev 2 reachable: 0, online: 0, failure count: 5\n", 1, 30000)) << daemon.log();
    EXPECT_EQ(member(cached(), "2", "detail", "isOnline"), "offline");
}

TEST_F(TimedControllerFast, AnAddressChangeIsFollowedWithoutPairingAndAnImpostorNeverGetsTheKey)
{
    link("a", kA);
    std::string key = configuredKey("hall");
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(waitLight("1", "isOnline", "online"));
    // The bridge moves; another host with another certificate takes its old
    // address, which the DHCP leases still name.
    command("a move 192.168.77.20\nevil start");
    // Taken after the move, when the old address no longer leads to a; an equal count later means
    // that no refresh reached it at its new address.
    size_t before = count(fake.requests("a"), "/lights ");
    ASSERT_TRUE(daemon.waitLog("Dev 1 reachable: 0, online: 1, failure count: 2\n", 1, 30000)) << daemon.log();
    // Not even a request without the key: the connection must be given up on the certificate,
    // before anything is sent over it.
    EXPECT_EQ(fake.requests("evil"), "") << "the impostor got a request";
    EXPECT_EQ(count(fake.requests("a"), "/lights "), before);

    const std::string back = "Dev 1 reachable: 1, online: 1, failure count: 0\n";
    // The same line may be in the log from before the move, so the wait below is for one more than
    // are there now.
    int seen = count(daemon.log(), back);
    // The lease is all that changes here; the next refresh has to find the new address through the
    // MAC.
    writeFile(kLeases, "0 00:17:88:66:4d:e3 192.168.77.20 hue-a\n");
    ASSERT_TRUE(daemon.waitLog(back, seen + 1, 30000)) << daemon.log();
    EXPECT_GT(count(fake.requests("a"), "/lights "), before);
    EXPECT_EQ(resultOf(center.ask("set", "light", R"([{"fixed":{"id":"3"},"detail":{"on":1}}])")), 0);
    EXPECT_EQ(configuredKey("hall"), key) << "no pairing again";
    EXPECT_NE(readFile("/etc/hued-controller.json").find("192.168.77.20"), std::string::npos);
    EXPECT_EQ(fake.requests("evil").find(key), std::string::npos);
}

TEST_F(TimedControllerFast, ARevokedKeyShowsTheBridgeUnlinkedUntilItIsPairedAgain)
{
    link("b", kB);
    std::string key = configuredKey("attic");
    ASSERT_TRUE(waitLight("1", "isOnline", "online"));
    // The trailing space ends the path, so requests for a single lamp, such as /lights/1/state,
    // are not counted.
    const std::string keyed = "/api/" + key + "/lights ";
    command("b reset");
    int before = count(fake.requests("b"), keyed);
    // Three refreshes have failed by this line, yet the count further down may grow by one at
    // most: after the first refusal the controller must remember that the key is dead.
    ASSERT_TRUE(daemon.waitLog("Dev 1 reachable: 0, online: 1, failure count: 3\n", 1, 30000)) << daemon.log();
    std::string list = listOf(center.ask("getlist", "huebridge"));
    EXPECT_EQ(member(list, kB, "detail", "linked"), "false") << list;
    EXPECT_NE(member(list, kB, "detail", "error").find("link it again"), std::string::npos) << list;
    // One refused request, not one per refresh.
    EXPECT_LE(count(fake.requests("b"), keyed), before + 1) << fake.requests("b");

    const std::string back = "Dev 1 reachable: 1, online: 1, failure count: 0\n";
    // Counted before pairing, since the recovery line may be logged as soon as the new key exists.
    int seen = count(daemon.log(), back);
    link("b", kB);
    EXPECT_NE(configuredKey("attic"), key);
    ASSERT_TRUE(daemon.waitLog(back, seen + 1, 30000)) << daemon.log();
    EXPECT_EQ(member(listOf(center.ask("getlist", "huebridge")), kB, "detail", "linked"), "true");
}

}  // namespace
