// Online-state tracking across refreshes: the hold of a light that stops
// answering, its offline turn at the fifth miss, and what it takes to come back.
#include <gtest/gtest.h>

#include <string>

#include "lights/devinfo.h"
#include "lights/online.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::count;

namespace {

std::string light(const std::string &id, const std::string &isOnline, int on)
{
    return R"({"fixed":{"id":")" + id + R"("},"detail":{"isOnline":")" + isOnline + R"(","on":)" +
           std::to_string(on) + "}}";
}

class Online : public testing::Test {
protected:
    void SetUp() override
    {
        hue_devInfoReset();
        hue_onlineReset();
    }
    void TearDown() override { hue_onlineReset(); }
    // One refresh with the given list text; returns what it logged.
    std::string refresh(const std::string &list)
    {
        return captureStdout([&] { hue_updateAllOnlineState(JsonPtr(json_tokener_parse(list.c_str()))); });
    }
    // The cached "detail" of element i, compact.
    std::string detail(size_t i)
    {
        json_object *d = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(DevInfoCache.get(), i), "detail", &d);
        return d ? json_object_to_json_string_ext(d, JSON_C_TO_STRING_PLAIN) : "(none)";
    }
    int failures(const char *id)
    {
        const OnlineEntry *e = hue_onlineFind(id);
        return e ? e->failureCount : -1;
    }
};

TEST_F(Online, HoldsTheLastStateForFourMissesThenShowsOffline)
{
    const char *reached = R"({"isOnline":"online","on":1})";
    struct {
        const char *isOnline;
        int on;
        int reachable, online, count;
        const char *shown;
    } steps[] = {
        {"online", 1, 1, 1, 0, reached},
        {"offline", 0, 0, 1, 1, reached},
        {"offline", 0, 0, 1, 2, reached},
        {"Online", 0, 0, 1, 3, reached},  // letter case matters
        {"offline", 0, 0, 1, 4, reached},
        {"offline", 0, 0, 0, 5, R"({"isOnline":"offline","on":0})"},
        {"offline", 0, 0, 0, 6, R"({"isOnline":"offline","on":0})"},
        {"offline", 0, 0, 0, 7, R"({"isOnline":"offline","on":0})"},
        {"online", 0, 1, 1, 0, R"({"isOnline":"online","on":0})"},
    };
    int n = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE("refresh " + std::to_string(++n));
        std::string log = refresh("[" + light("1", s.isOnline, s.on) + "]");
        EXPECT_EQ(failures("1"), s.count);
        EXPECT_EQ(detail(0), s.shown);
        EXPECT_NE(log.find("[DEBUG][HUE](hue_processOnlineHash) "), std::string::npos);
        EXPECT_NE(log.find(": into hue_processOnlineHash\n\n"), std::string::npos);
        char line[128];
        snprintf(line, sizeof line, ": Dev 1 reachable: %d, online: %d, failure count: %d\n\n", s.reachable,
                 s.online, s.count);
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // Only held lights cost a copy.
        const bool held = s.reachable == 0 && s.online == 1;
        EXPECT_EQ(log.find(": detailObj: { \"isOnline\": \"online\", \"on\": 1 }\n\n") != std::string::npos, held)
            << log;
    }
}

TEST_F(Online, FirstRefreshAndNewLightsHaveNothingEarlierToHold)
{
    // First list: an unreachable light finds its own detail, copied unchanged.
    std::string log = refresh("[" + light("1", "offline", 1) + "]");
    EXPECT_EQ(detail(0), R"({"isOnline":"offline","on":1})");
    EXPECT_NE(log.find(": detailObj: { \"isOnline\": \"offline\", \"on\": 1 }\n\n"), std::string::npos) << log;

    // A light that is new and unreachable: nothing to hold, one line break.
    log = refresh("[" + light("1", "online", 1) + "," + light("2", "offline", 0) + "]");
    EXPECT_NE(log.find("[ERROR][HUE](hue_updateAllOnlineState) "), std::string::npos) << log;
    EXPECT_NE(log.find(": fail to get detail id!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(": fail to get detail id!\n\n"), std::string::npos) << log;
    EXPECT_EQ(detail(1), R"({"isOnline":"offline","on":0})");
    EXPECT_EQ(failures("2"), 1);
}

TEST_F(Online, CountsGoOnWhileALightIsAbsent)
{
    for (int i = 0; i < 4; ++i)
        refresh("[" + light("1", "offline", 0) + "]");
    refresh("[]");
    refresh("[" + light("2", "online", 0) + "]");
    EXPECT_EQ(failures("1"), 4);
    refresh("[" + light("1", "offline", 0) + "]");
    EXPECT_EQ(failures("1"), 5);
    EXPECT_EQ(detail(0), R"({"isOnline":"offline","on":0})");
}

TEST_F(Online, LongIdsKeepOneEntry)
{
    const std::string longId(60, 'a');
    for (int i = 1; i <= 3; ++i) {
        refresh("[" + light(longId, "offline", 0) + "]");
        EXPECT_EQ(HASH_COUNT(onlineTable), 1u);
        EXPECT_EQ(failures(longId.c_str()), i);
    }
    // The full id is logged, the key is its first 40 characters.
    EXPECT_EQ(std::string(hue_onlineFind(longId.c_str())->id), longId.substr(0, 40));
}

TEST_F(Online, ElementsWithoutIdOrStateAreLeftAlone)
{
    const std::string list = R"([null, 7, {"fixed":{"id":"1"}}, {"detail":{"isOnline":"offline"}},
        {"fixed":{"id":2},"detail":{"isOnline":"offline"}}, {"fixed":{"id":"3"},"detail":{"isOnline":false}},
        {"fixed":"x","detail":"y"}])";
    refresh(list);
    std::string log = refresh(list);
    EXPECT_EQ(HASH_COUNT(onlineTable), 0u);
    EXPECT_EQ(log.find("hue_processOnlineHash"), std::string::npos) << log;
    EXPECT_EQ(json_object_array_length(DevInfoCache.get()), 7u);
}

}  // namespace
