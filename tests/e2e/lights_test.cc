// Light requests through the real binary and the simulated controller: what
// the IoT center sees of the lights, their configured space ids, and a light
// that stops answering.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <string>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;
using hue::JsonPtr;

namespace {

const char *kConfig = R"(config bridge 'b1'
	option mac '00:17:88:66:4d:e3'
	option linkKey 'k'
config light '2'
	option spaceId 'living'
config light '3'
)";

class Lights : public testing::Test {
protected:
    explicit Lights(const std::string &speed = "") : daemon(DaemonOptions{speed, "", "", {}}) {}
    void SetUp() override
    {
        writeFile("/etc/config/philips_hue", kConfig);
        // The center has to be bound before the daemon starts, since the registration awaited
        // below arrives there.
        ASSERT_TRUE(center.bound());
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
        ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    }
    void TearDown() override { ::unlink("/etc/config/philips_hue"); }
    // A failed assertion here leaves only this helper: the failure is recorded, but the calling
    // test runs on.
    void sim(const std::string &args) { ASSERT_TRUE(daemon.sim(args)) << args; }
    // "detail".key of the light with the given id in a reply's list, or "(none)".
    static std::string detailOf(const MsgEnvelope *r, const std::string &id, const char *key)
    {
        // The pointer owns the whole parsed tree; the elements fetched below are borrowed from it
        // and need no release.
        JsonPtr list(json_tokener_parse(listOf(r).c_str()));
        if (!list || !json_object_is_type(list.get(), json_type_array))
            return "(not a list)";
        for (size_t i = 0; i < json_object_array_length(list.get()); ++i) {
            json_object *e = json_object_array_get_idx(list.get(), i), *f, *fid, *d, *v;
            // Entries without a fixed id are passed over. A light that is found but lacks the key
            // gives "(none)", while an absent light gives "(no light N)", so tests can tell the
            // two apart.
            if (json_object_object_get_ex(e, "fixed", &f) && json_object_object_get_ex(f, "id", &fid) &&
                id == json_object_get_string(fid))
                return json_object_object_get_ex(e, "detail", &d) && json_object_object_get_ex(d, key, &v)
                           ? json_object_get_string(v)
                           : "(none)";
        }
        return "(no light " + id + ")";
    }
    // Declared before the daemon, so it is built first and destroyed last: the daemon never
    // outlives its center.
    Center center;
    Daemon daemon;
};

TEST_F(Lights, ListAndGetCarryConfiguredSpaceIds)
{
    const MsgEnvelope *r = center.ask("getlist", "light");
    ASSERT_EQ(resultOf(r), 0) << daemon.log();
    EXPECT_EQ(detailOf(r, "1", "spaceId"), "(none)");
    EXPECT_EQ(detailOf(r, "2", "spaceId"), "living");
    EXPECT_EQ(detailOf(r, "3", "spaceId"), "1");
    EXPECT_EQ(detailOf(center.ask("getlist", "all"), "2", "spaceId"), "living");

    r = center.ask("get", "light", R"([{"fixed":{"id":"3"}}])");
    ASSERT_EQ(resultOf(r), 0);
    EXPECT_EQ(detailOf(r, "3", "on"), "0");
    EXPECT_EQ(detailOf(r, "3", "spaceId"), "1");
    // The reply holds just the light asked for, though light 2 is known too.
    EXPECT_EQ(detailOf(r, "2", "on"), "(no light 2)");

    // Bad requests are refused with an empty list; the daemon serves on.
    for (const char *list : {"", "not json", "{}", "[]", R"([{"fixed":{}}])", R"([{"fixed":{"id":"9"}}])"}) {
        r = center.ask("get", "light", list);
        EXPECT_EQ(resultOf(r), 1) << list;
        EXPECT_EQ(listOf(r), "") << list;
    }
    EXPECT_NE(daemon.log().find(": No cached light match to 9\n"), std::string::npos);
}

TEST_F(Lights, UnlinkMakesTheNextQueryRefresh)
{
    ASSERT_EQ(detailOf(center.ask("getlist", "light"), "3", "on"), "0");
    // Light 3 is removed from its bridge behind the daemon's back.
    JsonPtr state(json_tokener_parse(readFile(daemon.statePath()).c_str()));
    json_object *lights = nullptr;
    ASSERT_TRUE(state && json_object_object_get_ex(state.get(), "lights", &lights));
    // Deletes by position, not id: index 2 is the third entry, so this relies on light 3 being
    // stored third.
    json_object_array_del_idx(lights, 2, 1);
    writeFile(daemon.statePath(), json_object_to_json_string(state.get()));

    EXPECT_EQ(detailOf(center.ask("getlist", "light"), "3", "on"), "0");  // still cached
    ASSERT_EQ(resultOf(center.ask("unlink", "light")), 0);
    ASSERT_EQ(resultOf(center.ask("unlink", "light")), 0);
    // Counted after both unlinks and before the next query. The getlist and the get that follow
    // must add exactly one refresh between them, so two unlinks cost one refresh and the get uses
    // its result.
    const int before = count(daemon.log(), "into hue_updateDevInfo");
    EXPECT_EQ(detailOf(center.ask("getlist", "light"), "3", "on"), "(no light 3)");
    EXPECT_EQ(resultOf(center.ask("get", "light", R"([{"fixed":{"id":"3"}}])")), 1);
    EXPECT_EQ(count(daemon.log(), "into hue_updateDevInfo"), before + 1);
    EXPECT_NE(daemon.log().find(": New light added, should update\n"), std::string::npos);
    EXPECT_EQ(daemon.log().find("link/unlink, should update"), std::string::npos);
}

class TimedHeldLights : public Lights {
protected:
    TimedHeldLights() : Lights("x10") {}
};

TEST_F(TimedHeldLights, AnUnreachableLightKeepsItsStateForFourRefreshes)
{
    sim("answering 2 no");
    // The fourth failure in a row still leaves the light online with its last state; the fifth,
    // awaited further down, turns it offline.
    ASSERT_TRUE(daemon.waitLog("Dev 2 reachable: 0, online: 1, failure count: 4\n", 1, 30000)) << daemon.log();
    const MsgEnvelope *r = center.ask("getlist", "light");
    EXPECT_EQ(detailOf(r, "2", "isOnline"), "online");
    EXPECT_EQ(detailOf(r, "2", "on"), "1");
    EXPECT_EQ(detailOf(r, "2", "spaceId"), "living");

    ASSERT_TRUE(daemon.waitLog("Dev 2 reachable: 0, online: 0, failure count: 5\n", 1, 30000)) << daemon.log();
    r = center.ask("getlist", "light");
    EXPECT_NE(detailOf(r, "2", "isOnline"), "online");
    // "(none)" rather than "(no light 2)": the offline light stays in the list and loses its on
    // value.
    EXPECT_EQ(detailOf(r, "2", "on"), "(none)");

    sim("answering 2 yes");
    // Waits for two occurrences, because a refresh from before the outage logs the same text and a
    // single match would not prove recovery.
    ASSERT_TRUE(daemon.waitLog("Dev 2 reachable: 1, online: 1, failure count: 0\n", 2, 30000)) << daemon.log();
    EXPECT_EQ(detailOf(center.ask("get", "light", R"([{"fixed":{"id":"2"}}])"), "2", "isOnline"), "online");
}

}  // namespace
