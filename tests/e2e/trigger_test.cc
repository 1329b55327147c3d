// Automation triggers through the real binary and the simulated controller:
// registration, notices before the reply of the set that caused them,
// check-once triggers, removal, and a light switched behind the daemon's back.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

// The simulation starts with lights 1 and 2 on and light 3 off.
std::string trigger(const char *id, int onoff, int triggerType, const char *category = "scene")
{
    return std::string(R"({"fixed":{"id":")") + id + R"(","category":")" + category +
           R"("},"detail":{"triggerType":)" + std::to_string(triggerType) + R"(,"onoff":)" + std::to_string(onoff) + "}}";
}

std::string noticeText(const char *id, const char *category, int triggered)
{
    return std::string(R"([ { "fixed": { "id": ")") + id + R"(", "module": "hue", "category": ")" + category +
           R"(" }, "detail": { "triggered": )" + std::to_string(triggered) + " } } ]";
}

std::string setOn(const char *id, int on)
{
    return std::string(R"([{"fixed":{"id":")") + id + R"("},"detail":{"on":)" + std::to_string(on) + "}}]";
}

class Triggers : public testing::Test {
protected:
    explicit Triggers(const std::string &speed = "") : daemon(DaemonOptions{speed, "", "", {}}) {}
    void SetUp() override
    {
        ASSERT_TRUE(center.bound());
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    }
    // Registers list with sequence number seq; the reply's result.
    int32_t reg(const std::string &list, uint32_t seq)
    {
        auto req = request("trig_reg", "trigger", list.c_str(), seq);
        return resultOf(center.ask(*req));
    }
    int32_t unreg(uint32_t seq)
    {
        auto req = request("trig_unreg", "trigger", "", seq);
        return resultOf(center.ask(*req));
    }
    Center center;
    Daemon daemon;
};

TEST_F(Triggers, NoticesGoOutBeforeTheReplyOfTheSet)
{
    ASSERT_EQ(reg("[" + trigger("3", 1, 0, "hall") + "]", 501), 0) << daemon.log();
    ASSERT_TRUE(center.notices().empty());

    // An accepted set runs the refresh's pass and one of its own, which finds
    // nothing new.
    const char *detect = ": Into hue_trigger_detect, id(3) type(0)\n";
    int passes = count(daemon.log(), detect);
    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("3", 1).c_str())), 0) << daemon.log();
    EXPECT_EQ(count(daemon.log(), detect), passes + 2);
    ASSERT_EQ(center.notices().size(), 1u) << daemon.log();
    const Notice &n = center.notices()[0];
    EXPECT_EQ(n.seq, 501u);
    EXPECT_EQ(n.op, "trig_notice");
    EXPECT_EQ(n.object, "trigger");
    EXPECT_EQ(n.module, "automation");
    EXPECT_EQ(n.result, 0);
    EXPECT_EQ(n.list, noticeText("3", "hall", 1));

    // A set the controller refuses in part (code 1) runs the refresh's pass only.
    passes = count(daemon.log(), detect);
    ASSERT_EQ(resultOf(center.ask("set", "light", R"([{"fixed":{"id":"3"},"detail":{"on":1}},{"fixed":{"id":"9"},"detail":{"on":1}}])")), 2);
    EXPECT_EQ(count(daemon.log(), detect), passes + 1);

    // Light 3 stays on: nothing new. Off again: triggered 0.
    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("3", 1).c_str())), 0);
    EXPECT_EQ(center.notices().size(), 1u);
    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("3", 0).c_str())), 0);
    ASSERT_EQ(center.notices().size(), 2u) << daemon.log();
    EXPECT_EQ(center.notices()[1].list, noticeText("3", "hall", 0));

    // Removed: the next change goes unnoticed.
    EXPECT_EQ(unreg(501), 0);
    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("3", 1).c_str())), 0);
    EXPECT_EQ(center.notices().size(), 2u);
}

TEST_F(Triggers, CheckOnceFiresOnceAndIsGone)
{
    ASSERT_EQ(reg("[" + trigger("1", 1, 1) + "," + trigger("3", 1, 1) + "]", 600), 0) << daemon.log();
    // Any accepted set refreshes and runs the pass: light 1 is on, light 3 off.
    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("2", 1).c_str())), 0);
    ASSERT_EQ(center.notices().size(), 1u) << daemon.log();
    EXPECT_EQ(center.notices()[0].seq, 600u);
    EXPECT_EQ(center.notices()[0].list, noticeText("1", "scene", 1));
    EXPECT_EQ(count(daemon.log(), ": Into delHueTrig, recIdx("), 2) << daemon.log();

    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("3", 1).c_str())), 0);
    EXPECT_EQ(center.notices().size(), 1u);
    EXPECT_EQ(unreg(600), 0);
    EXPECT_EQ(count(daemon.log(), ": Into delHueTrig, recIdx("), 2);
}

TEST_F(Triggers, RefusedRegistrationsLeaveNothingBehind)
{
    // Light 9 is unknown to the controller: the whole request is rolled back,
    // the valid first element included.
    EXPECT_EQ(reg("[" + trigger("3", 1, 0) + "," + trigger("9", 1, 0) + "]", 700), 1);
    EXPECT_NE(daemon.log().find(": Invalid id\n"), std::string::npos) << daemon.log();
    for (const char *list : {"", "not json", "{}", "[null]", R"([{"fixed":{"id":"3"}}])"})
        EXPECT_EQ(reg(list, 701), 1) << list;
    EXPECT_EQ(reg("[]", 702), 0);

    ASSERT_EQ(resultOf(center.ask("set", "light", setOn("3", 1).c_str())), 0);
    EXPECT_TRUE(center.notices().empty()) << daemon.log();
    EXPECT_EQ(daemon.log().find("Send trigger notice"), std::string::npos);
    EXPECT_EQ(resultOf(center.ask("getlist", "light")), 0);
}

class TimedTickTriggers : public Triggers {
protected:
    TimedTickTriggers() : Triggers("x10") {}
};

// Someone uses the wall switch: the periodic refresh sees it, with no request.
TEST_F(TimedTickTriggers, ASwitchBehindTheDaemonsBackIsNotified)
{
    ASSERT_EQ(reg("[" + trigger("2", 0, 0, "away") + "]", 800), 0) << daemon.log();
    ASSERT_TRUE(daemon.sim("switch 2 off"));
    ASSERT_TRUE(center.waitNotices(1, 30000)) << daemon.log();
    EXPECT_EQ(center.notices()[0].seq, 800u);
    EXPECT_EQ(center.notices()[0].list, noticeText("2", "away", 1));
    ASSERT_TRUE(daemon.sim("switch 2 on"));
    ASSERT_TRUE(center.waitNotices(2, 30000)) << daemon.log();
    EXPECT_EQ(center.notices()[1].list, noticeText("2", "away", 0));
}

}  // namespace
