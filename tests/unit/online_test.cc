// Online-state tracking across refreshes: the hold of a light that stops
// answering, its offline turn at the fifth miss, and what it takes to come back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"
#include "lights/online.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/random.h"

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
        EXPECT_NE(log.find(": into hue_processOnlineHash\n"), std::string::npos);
        char line[128];
        snprintf(line, sizeof line, ": Dev 1 reachable: %d, online: %d, failure count: %d\n", s.reachable,
                 s.online, s.count);
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // Only held lights cost a copy.
        const bool held = s.reachable == 0 && s.online == 1;
        EXPECT_EQ(log.find(": detailObj: { \"isOnline\": \"online\", \"on\": 1 }\n") != std::string::npos, held)
            << log;
    }
}

// The refresh a bridge's event asks for runs between the tick refreshes; the
// hold must keep its length in tick refreshes however many events come, and
// an event must not drop a held light early.
TEST_F(Online, EventDrivenRefreshesCountNoMiss)
{
    const char *reached = R"({"isOnline":"online","on":1})";
    const char *ownOff = R"({"isOnline":"offline","on":0})";
    struct {
        bool event;
        const char *isOnline;
        int count;
        const char *shown;
    } steps[] = {
        {false, "online", 0, reached},
        {false, "offline", 1, reached},
        {true, "offline", 1, reached},
        {true, "offline", 1, reached},
        {false, "offline", 2, reached},
        {false, "offline", 3, reached},
        {false, "offline", 4, reached},
        {true, "offline", 4, reached},   // one more miss would show it offline
        {true, "offline", 4, reached},
        {false, "offline", 5, ownOff},
        {true, "offline", 5, ownOff},    // past the hold, it stays offline
        {true, "online", 0, R"({"isOnline":"online","on":0})"},  // a report still resets
        {false, "offline", 1, R"({"isOnline":"online","on":0})"},
    };
    testsupport::ControllerModule mod("return { getlist_light = function() return 0, '[]' end }");
    int n = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE("refresh " + std::to_string(++n) + (s.event ? " (event)" : " (tick)"));
        mod.replace("return { getlist_light = function() return 0, '[" + light("1", s.isOnline, n == 1) + "]' end }");
        captureStdout([&] { s.event ? hue_updateDevInfoOnEvent() : hue_updateDevInfo(); });
        EXPECT_EQ(failures("1"), s.count);
        EXPECT_EQ(detail(0), s.shown);
    }
}

TEST_F(Online, FirstRefreshAndNewLightsHaveNothingEarlierToHold)
{
    // First list: an unreachable light finds its own detail, copied unchanged.
    std::string log = refresh("[" + light("1", "offline", 1) + "]");
    EXPECT_EQ(detail(0), R"({"isOnline":"offline","on":1})");
    EXPECT_NE(log.find(": detailObj: { \"isOnline\": \"offline\", \"on\": 1 }\n"), std::string::npos) << log;

    // A light that is new and unreachable: nothing to hold.
    log = refresh("[" + light("1", "online", 1) + "," + light("2", "offline", 0) + "]");
    EXPECT_NE(log.find("[ERROR][HUE](hue_updateAllOnlineState) "), std::string::npos) << log;
    EXPECT_NE(log.find(": fail to get detail id!\n"), std::string::npos) << log;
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

// --- the reference: the online pass as first written, each held light's
// previous state found by a walk of the cache and copied through text ---

namespace ref {

void onlineStep(json_object *element)
{
    json_object *detail = nullptr;
    json_object_object_get_ex(element, "detail", &detail);
    const char *id = hue_lightId(element);
    const char *isOnline = jsonString(detail, "isOnline");
    if (!id || !isOnline)
        return;
    const int reachable = std::strcmp(isOnline, "online") == 0 ? 1 : 0;
    const int online = hue_processOnlineHash(id, reachable);
    if (!(online == 1 && reachable == 0))
        return;
    json_object *previous = hue_getDetailJsonById(id);
    if (!previous) {
        HUE_ERROR_AS("hue_updateAllOnlineState", "fail to get detail id!");
        return;
    }
    JsonPtr copy = jsonCopy(previous);
    if (!copy)
        return;
    HUE_DEBUG_AS("hue_updateAllOnlineState", "detailObj: %s", json_object_to_json_string(copy.get()));
    json_object_object_add(element, "detail", copy.release());
}

void updateAllOnlineState(JsonPtr newList)
{
    HUE_DEBUG_AS("hue_updateAllOnlineState", "into hue_updateAllOnlineState");
    if (!newList) {
        if (!DevInfoCache) {
            HUE_ERROR_AS("hue_updateAllOnlineState", "No cached dev info");
            return;
        }
        HUE_DEBUG_AS("hue_updateAllOnlineState", "No hue lights.");
        DevInfoCache.reset();
        return;
    }
    const bool first = !DevInfoCache;
    if (first)
        DevInfoCache = std::move(newList);
    json_object *walked = first ? DevInfoCache.get() : newList.get();
    const size_t n = json_object_array_length(walked);
    for (size_t i = 0; i < n; ++i)
        onlineStep(json_object_array_get_idx(walked, i));
    if (!first)
        DevInfoCache = std::move(newList);
}

}  // namespace ref

// Members of a light's "detail" whose copies must print as the text-and-parse
// copy printed them: doubles keep their source text, integers beyond 64 bits
// saturate, strings carry escapes and zero bytes.
const std::vector<std::string> kMembers = {
    R"("on":1)", R"("on":true)", R"("bri":2.70)", R"("x":1e400)", R"("x":-0.0)", R"("x":1E-7)", R"("ct":0.1)",
    R"("big":99999999999999999999)", R"("neg":-99999999999999999999)", R"("max":9223372036854775807)",
    R"("s":"a\/b")", R"("s":"\u0000x")", R"("s":"\u00e9\ud83d\ude00")", R"("s":"\ud800")", R"("s":"\t\"")",
    R"("n":null)", R"("a":[1,null,{"b":2.50},[]])", R"("o":{})", R"("spaceId":"3")", R"("":"")"};

// Ids that share an online entry (keyed on 40 characters) but not a light.
const std::string kA41(41, 'a'), kA256(256, 'a');

std::string randomRefresh(testsupport::Random &rnd, const std::vector<int> &offline)
{
    static const std::vector<std::string> ids = {"\"" + kA41 + "\"", "\"" + kA41 + "b\"", "\"" + kA256 + "\"", "\"" + kA256 + "b\"", "\"\"", "\"7\\u0000x\"", "7"};
    const int n = rnd.chance(5) ? 0 : rnd.below(rnd.chance(15) ? 120 : 20);
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
        list += i ? "," : "";
        const int shape = rnd.below(100);
        if (shape < 3) {
            list += rnd.chance(50) ? "null" : "7";
            continue;
        }
        const int light = rnd.below(static_cast<int>(offline.size()));
        const std::string id = shape < 90 ? "\"" + std::to_string(light) + "\"" : rnd.pick(ids);
        if (shape < 6) {
            list += R"({"fixed":{"id":)" + id + R"(},"detail":5})";  // a first match without a detail object
            continue;
        }
        // Lights mostly keep their state from refresh to refresh, so that
        // runs of misses get long enough to be held and then shown offline.
        const char *isOnline = rnd.chance(offline[static_cast<size_t>(light)]) ? "offline" : "online";
        std::string detail = std::string(R"({"isOnline":")") + (rnd.chance(3) ? "unknown" : isOnline) + "\"";
        for (int k = rnd.below(4); k > 0; --k)
            detail += "," + rnd.pick(kMembers);
        list += R"({"fixed":{"id":)" + id + R"(},"detail":)" + detail + "}}";
    }
    return list + "]";
}

// Over random runs of refreshes, from the first list on: each pass logs what
// the walk and the copy through text logged, and leaves the same cache.
TEST_F(Online, IndexedHeldLookupDoesWhatTheWalkDoes)
{
    std::string all;
    for (uint32_t round = 0; round < 120; ++round) {
        testsupport::Random rnd(round);
        std::vector<int> offline(static_cast<size_t>(1 + rnd.below(12)));
        for (int &percent : offline)
            percent = rnd.pick(std::vector<int>{0, 10, 50, 90, 100});
        std::vector<std::string> lists;
        for (int k = 0; k < 10; ++k)
            lists.push_back(rnd.chance(5) ? "" : randomRefresh(rnd, offline));  // "": the text did not parse

        std::vector<std::string> wantLogs, wantCaches;
        hue_devInfoReset();
        hue_onlineReset();
        for (const std::string &text : lists) {
            wantLogs.push_back(testsupport::maskLineNumbers(captureStdout(
                [&] { ref::updateAllOnlineState(JsonPtr(text.empty() ? nullptr : json_tokener_parse(text.c_str()))); })));
            wantCaches.push_back(DevInfoCache ? json_object_to_json_string(DevInfoCache.get()) : "(none)");
        }
        hue_devInfoReset();
        hue_onlineReset();
        for (size_t k = 0; k < lists.size(); ++k) {
            SCOPED_TRACE("round " + std::to_string(round) + ", refresh " + std::to_string(k) + ": " + lists[k]);
            const std::string log = testsupport::maskLineNumbers(captureStdout(
                [&] { hue_updateAllOnlineState(JsonPtr(lists[k].empty() ? nullptr : json_tokener_parse(lists[k].c_str()))); }));
            ASSERT_EQ(log, wantLogs[k]);
            ASSERT_EQ(DevInfoCache ? json_object_to_json_string(DevInfoCache.get()) : "(none)", wantCaches[k]);
            all += log;
        }
    }
    // The rounds must have held lights, found none to hold, and shown some offline.
    for (const char *line : {": detailObj: {", ": fail to get detail id!\n", ", online: 0, failure count: 5\n",
                             ": No hue lights.\n", "\\u0000", "1e400", "2.70", "18446744073709551615"})
        EXPECT_NE(all.find(line), std::string::npos) << line;
}

}  // namespace
