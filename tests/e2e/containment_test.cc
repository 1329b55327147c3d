// One hostile bridge next to an honest one (hue-fakebridge's content modes),
// the real binary with the real controller module: whatever the hostile
// bridge sends (names nested 40 deep or of 100 kB, its lights as an array,
// 5,000 lamps, new uniqueids at every answer, one uniqueid twice, keys that
// are no keys), only its own lamps suffer. The honest bridge's lamps stay
// listed and settable, the daemon serves on, the state file stays bounded,
// and no key reaches a reply or the log.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/module_fixture.h"

using namespace testsupport;
using hue::JsonPtr;

namespace {

// The ids are the configured MACs with FFFE put in the middle: 00:17:88:66:4d:e3 gives 001788 FFFE
// 664DE3. Change an id, its MAC in kConfig and the lease line in SetUp together.
const char *kA = "001788FFFE664DE3";   // honest: HTTPS and HTTP, three lamps
const char *kH = "C42996FFFE112233";   // hostile: HTTPS only, three lamps
const char *kConfigText = "/etc/config/philips_hue";
const char *kStateFile = "/etc/hued-controller.json";

// Neither section has a key at first; link() brings it in, and configuredKey() reads it back by
// the section name, 'hall' for kA and 'attic' for kH.
const char *kConfig = R"(config bridge 'hall'
	option mac '00:17:88:66:4d:e3'

config bridge 'attic'
	option mac 'c4:29:96:11:22:33'
)";

// The elements of a light list by id: {bridge, name, isOnline}.
struct Lamp {
    std::string bridge, name, online;
};
// Text that is no JSON array gives an empty map; the parsed flag tells that apart from an array
// without lamps. A field an element lacks stays an empty string, so a lamp without isOnline is
// neither online nor offline.
std::map<std::string, Lamp> lampsOf(const std::string &listText, bool *parsed = nullptr)
{
    std::map<std::string, Lamp> out;
    JsonPtr list(json_tokener_parse(listText.c_str()));
    if (parsed)
        *parsed = list && json_object_is_type(list.get(), json_type_array);
    if (!list || !json_object_is_type(list.get(), json_type_array))
        return out;
    for (size_t i = 0; i < json_object_array_length(list.get()); ++i) {
        // These pointers are borrowed from the list and end with it, which is why Lamp holds
        // copies of the strings.
        json_object *e = json_object_array_get_idx(list.get(), i), *f = nullptr, *d = nullptr, *v = nullptr;
        if (!json_object_object_get_ex(e, "fixed", &f) || !json_object_object_get_ex(f, "id", &v))
            continue;
        // Elements with the same id fall into one entry, so the size of the map is the number of
        // distinct ids.
        Lamp &l = out[json_object_get_string(v)];
        if (json_object_object_get_ex(f, "bridge", &v))
            l.bridge = json_object_get_string(v);
        if (json_object_object_get_ex(f, "name", &v))
            l.name = json_object_get_string(v);
        if (json_object_object_get_ex(e, "detail", &d) && json_object_object_get_ex(d, "isOnline", &v))
            l.online = json_object_get_string(v);
    }
    return out;
}

size_t onlineOf(const std::map<std::string, Lamp> &lamps, const char *bridge)
{
    size_t n = 0;
    for (auto &[id, l] : lamps)
        n += l.bridge == bridge && l.online == "online";
    return n;
}

// The first field of each description, "a" or "h", is the name by which the tests address that
// bridge in commands and queries.
class TimedContainment : public ModuleFixture {
protected:
    TimedContainment()
        : ModuleFixture({std::string("a:") + kA + ":192.168.77.10:both", std::string("h:") + kH + ":192.168.77.12:https"})
    {
    }
    void SetUp() override
    {
        // A fatal assertion inside a helper leaves just that helper. The wrapper makes SetUp stop
        // as well, before a daemon is started on half-prepared files.
        ASSERT_NO_FATAL_FAILURE(prepare(kConfig,
                                        "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n"
                                        "0 c4:29:96:11:22:33 192.168.77.12 hue-h\n",
                                        {kStateFile, "/var/run/hued/scan.json", "/tmp/huebridge.lease",
                                         "/var/run/hued/down.json"}));
        startDaemon();
    }
    // One call is one refresh of the lamps followed by the list. Tests that count refreshes rely
    // on this.
    std::string lights()
    {
        center.ask("link", "light");
        return listOf(center.ask("getlist", "light"));
    }
    // The honest bridge's three lamps (ids 1 to 3) listed, online, named, and settable.
    void honestServed(const std::string &list, int bri)
    {
        bool parsed = false;
        auto lamps = lampsOf(list, &parsed);
        ASSERT_TRUE(parsed) << list.substr(0, 2000) << daemon.errors();
        // Looking up a missing id adds an empty entry to this local map, so an absent lamp shows
        // as a failed comparison.
        for (const char *id : {"1", "2", "3"}) {
            EXPECT_EQ(lamps[id].bridge, kA) << id << " " << list.substr(0, 2000);
            EXPECT_EQ(lamps[id].online, "online") << id;
            EXPECT_EQ(lamps[id].name, std::string("Hue lamp ") + id) << id;
        }
        // A new brightness per call lets the bridge's own state prove that this command arrived
        // and not an earlier one.
        const std::string set = R"([{"fixed":{"id":"2"},"detail":{"on":1,"bri":)" + std::to_string(bri) + "}}]";
        const MsgEnvelope *r = center.ask("set", "light", set.c_str());
        EXPECT_EQ(resultOf(r), 0) << listOf(r);
        EXPECT_NE(fake.state("a").find(R"("2":{"state":{"on":true,"bri":)" + std::to_string(bri)), std::string::npos);
    }
};

TEST_F(TimedContainment, HostileLampsCostOnlyTheHostileBridgesLamps)
{
    // The order of linking fixes the ids used below: 1 to 3 for a, 4 to 6 for h.
    link("a", kA);
    link("h", kH);
    auto lamps = lampsOf(lights());
    ASSERT_EQ(onlineOf(lamps, kA), 3u);
    ASSERT_EQ(onlineOf(lamps, kH), 3u);
    EXPECT_EQ(lamps["4"].bridge, kH);

    // The checks are lambdas without captures, so they fit a plain function pointer. A null reason
    // means that no message is looked for.
    struct Case {
        const char *mode;
        const char *reason;   // on the daemon's standard error
        void (*check)(std::map<std::string, Lamp> &lamps, const std::string &list);
    } cases[] = {
        {"deepname", "lamp 1: name is not text, left out",
         [](std::map<std::string, Lamp> &l, const std::string &) {
             // count() rather than [], which would add the missing id and upset the comparison of
             // sizes after the second refresh.
             EXPECT_EQ(l.count("4"), 0u);
             EXPECT_EQ(l["5"].online, "online");
             EXPECT_EQ(onlineOf(l, kH), 2u);
         }},
        {"bigname", "lamp 1: name longer than 32 characters, cut",
         [](std::map<std::string, Lamp> &l, const std::string &list) {
             EXPECT_EQ(l["4"].name, std::string(32, 'x'));
             EXPECT_LT(list.size(), 4000u);
         }},
        {"many 5000", "lamps beyond the API's 63",
         [](std::map<std::string, Lamp> &l, const std::string &list) {
             // Of the 5,000 lamps 63 are kept, and the honest bridge's three come on top of them.
             EXPECT_EQ(onlineOf(l, kH), 63u);
             EXPECT_LE(list.size(), 143199u);
         }},
        {"dupuid", nullptr,
         [](std::map<std::string, Lamp> &l, const std::string &) {
             // Lamps 1 and 2 of the bridge share a uniqueid: two ids all the same.
             EXPECT_EQ(onlineOf(l, kH), 3u);
             // Lamps 1 and 3 keep their ids, while lamp 2 may have been given another. It is
             // therefore looked up by name among the online lamps.
             EXPECT_EQ(l["4"].name, "Hue lamp 1");
             EXPECT_EQ(l["6"].name, "Hue lamp 3");
             std::set<std::string> names;
             for (auto &[id, lamp] : l)
                 if (lamp.bridge == kH && lamp.online == "online")
                     names.insert(lamp.name);
             EXPECT_EQ(names.count("Hue lamp 2"), 1u);
         }},
    };
    int bri = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode has to be set before lights(), whose refresh is what fetches the changed
        // answer.
        command(std::string("h content ") + c.mode);
        std::string list = lights();
        auto l = lampsOf(list);
        c.check(l, list);
        honestServed(list, ++bri);
        if (c.reason) {
            EXPECT_NE(daemon.errors().find(c.reason), std::string::npos) << daemon.errors();
        }
        // A second refresh sees the same ids: nothing is bound anew.
        std::string again = lights();
        EXPECT_EQ(lampsOf(again).size(), l.size());
        // Back to the ordinary lamps, so the next mode does not start from the leftovers of this
        // one.
        command("h content none");
    }
    // Neither the 100 kB name nor the 40-deep one went to the log whole.
    EXPECT_EQ(daemon.log().find(std::string(100, 'x')), std::string::npos);
    // A name cut to 32 characters may be logged; a run of 100 means that it was not cut.
    EXPECT_EQ(daemon.errors().find(std::string(100, 'x')), std::string::npos);
    EXPECT_EQ(daemon.log().find(R"({"a":{"a":{"a")"), std::string::npos);
    EXPECT_LT(readFile(kStateFile).size(), 40000u);
}

TEST_F(TimedContainment, LightsAnsweredAsAnArrayTakeOnlyThatBridgeOffline)
{
    link("a", kA);
    link("h", kH);
    ASSERT_EQ(onlineOf(lampsOf(lights()), kH), 3u);
    command("h content array");
    // The daemon holds a lamp four refreshes before it shows offline.
    std::string list;
    // Four refreshes hold the old state and the fifth shows the lamps offline, so the list of the
    // last round is the one to check.
    for (int k = 0; k < 5; ++k)
        list = lights();
    auto lamps = lampsOf(list);
    // The lamps must stay listed under their ids. A count of online lamps alone could not tell
    // offline from gone.
    for (const char *id : {"4", "5", "6"}) {
        EXPECT_EQ(lamps[id].bridge, kH) << id;
        EXPECT_EQ(lamps[id].online, "offline") << id;
    }
    honestServed(list, 42);
    EXPECT_NE(daemon.errors().find("lights answered as an array: its lamps are offline"), std::string::npos)
        << daemon.errors();
    command("h content none");
    // One good answer is enough to bring them back, unlike the way to offline.
    EXPECT_EQ(onlineOf(lampsOf(lights()), kH), 3u) << "the same ids when it answers again";
}

TEST_F(TimedContainment, NewUniqueidsAtEveryAnswerStopGrowingTheStateFile)
{
    link("a", kA);
    link("h", kH);
    // Gives the ordinary lamps their ids before the uniqueids begin to change.
    lights();
    command("h content churn");
    // With three ids an answer, 42 answers use up 126. Rounds 45 and 49 both lie beyond that, so
    // their texts must be equal.
    std::string texts[50];
    for (auto &t : texts) {
        honestServed(lights(), 100);
        t = readFile(kStateFile);
    }
    // Three new lamps an answer: the day's 126 new ids are spent by the 42nd.
    EXPECT_LT(texts[49].size(), 40000u);
    EXPECT_EQ(texts[45], texts[49]) << "the file is still rewritten";
    EXPECT_NE(daemon.errors().find("no new light id left for this bridge today"), std::string::npos);
}

TEST_F(TimedContainment, AKeyOfAnotherFormIsNeverStoredAndNeverFiltered)
{
    link("a", kA);
    const std::string before = readFile(kConfigText);
    const std::string key = configuredKey("hall");
    ASSERT_EQ(key.size(), 40u);
    // In C++ "\\q" is a backslash and a q. The last text spells out line breaks and a further
    // bridge section, which must not find its way into the configuration.
    for (const char *user : {"\\q", "i", "on", "a\\q\\n\\nconfig bridge 'evil'\\n\\toption mac '00:11:22:33:44:55'"}) {
        SCOPED_TRACE(user);
        // Two commands in one call, split by the line break: the key to hand out is set before the
        // button is pressed.
        command(std::string("h pairuser ") + user + "\nh press");
        const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(kH).c_str());
        EXPECT_EQ(resultOf(r), 1) << listOf(r);
        EXPECT_NE(listOf(r).find("a key of a wrong form: not stored"), std::string::npos) << listOf(r);
        // The whole file is compared, so a partly written section would show too.
        EXPECT_EQ(readFile(kConfigText), before);
        std::string list = lights();
        // "i" or "on" filtered as a key would garble "isOnline":"online".
        EXPECT_NE(list.find(R"("isOnline": "online")"), std::string::npos) << list;
        EXPECT_EQ(list.find("<key>"), std::string::npos) << list;
        honestServed(list, 50);
        std::string bridges = listOf(center.ask("getlist", "huebridge"));
        // The refused pairing must not cost the honest bridge its link.
        EXPECT_NE(bridges.find(R"("linked":true)"), std::string::npos) << bridges;
    }
    EXPECT_EQ(configuredKey("hall"), key);
    EXPECT_EQ(configuredKey("attic"), "");
}

TEST_F(TimedContainment, AKeyABridgeEchoesNeverReachesAReplyOrTheLog)
{
    link("a", kA);
    link("h", kH);
    lights();
    const std::string key = configuredKey("attic");
    ASSERT_EQ(key.size(), 40u);
    command("h echokey on");
    // Id 4 is the first lamp of h, so its error text, with the key in it, comes back through this
    // reply.
    const MsgEnvelope *r = center.ask("set", "light", R"([{"fixed":{"id":"4"},"detail":{"on":1}}])");
    EXPECT_EQ(resultOf(r), 2) << listOf(r);
    EXPECT_NE(listOf(r).find("bridge error 901: internal error, <key>"), std::string::npos) << listOf(r);
    // Shows that the key really went out to the bridge. Without this the searches that must find
    // nothing would prove little.
    EXPECT_NE(fake.requests("h").find(key), std::string::npos) << "the bridge has it";
    EXPECT_EQ(listOf(r).find(key), std::string::npos);
    // A command to all lamps reaches h as well, so its reply is held to the same rule.
    r = center.ask("act", "all", R"({"detail":{"on":1}})");
    EXPECT_EQ(listOf(r).find(key), std::string::npos);
    EXPECT_EQ(daemon.log().find(key), std::string::npos);
    EXPECT_EQ(daemon.errors().find(key), std::string::npos);
}

TEST_F(TimedContainment, ANewLampAtALeftLampsNumberGetsANewId)
{
    link("a", kA);
    auto lamps = lampsOf(lights());
    ASSERT_EQ(lamps["3"].name, "Hue lamp 3");
    // The bridge now has another lamp under its own number 3. The daemon must not take it for the
    // old one, so it gets the next free id, 4.
    command("a replace 3");
    lamps = lampsOf(lights());
    EXPECT_EQ(lamps.count("3"), 0u) << "the left lamp's id is not listed";
    EXPECT_EQ(lamps["4"].name, "New lamp 3");
    EXPECT_EQ(lamps["4"].online, "online");
    EXPECT_EQ(resultOf(center.ask("set", "light", R"([{"fixed":{"id":"4"},"detail":{"on":1}}])")), 0);
    // Id 4 of the daemon has to lead to number 3 on the bridge, so the state is looked up under
    // "3".
    EXPECT_NE(fake.state("a").find(R"("3":{"state":{"on":true)"), std::string::npos) << fake.state("a");
}

TEST_F(TimedContainment, LightCommandsToOneBridgeKeepTheirSpacing)
{
    link("a", kA);
    lights();
    // Four entries for three lamps, with lamp 1 named twice.
    const MsgEnvelope *r = center.ask("set", "light",
                                      R"([{"fixed":{"id":"1"},"detail":{"on":1}},{"fixed":{"id":"2"},"detail":{"on":1}},)"
                                      R"({"fixed":{"id":"3"},"detail":{"on":1}},{"fixed":{"id":"1"},"detail":{"bri":9}}])");
    EXPECT_EQ(resultOf(r), 0) << listOf(r);
    EXPECT_NE(fake.state("a").find(R"("fast":0)"), std::string::npos) << fake.state("a");
    // Four requests for four entries: the two for lamp 1 are not merged. The space after "/state"
    // ends the path in the request line.
    EXPECT_EQ(count(fake.requests("a"), "/state "), 4);
}

}  // namespace
