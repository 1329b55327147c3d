// Light requests answered from the cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "lights/devinfo.h"
#include "lights/lighthandlers.h"
#include "lights/lookup.h"
#include "lights/online.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::ControllerModule;
using testsupport::count;

namespace {

// Light 1 is online with "on" 1, light 2 has no name and "on" 0, so an answer shows which of the
// two it came from. The text is pasted between single quotes in a Lua string below and must hold
// no single quote.
const char *kLights = R"([{"fixed":{"id":"1","name":"Kitchen"},"detail":{"isOnline":"online","on":1}},)"
                      R"({"fixed":{"id":"2"},"detail":{"isOnline":"online","on":0}}])";

// The configuration gives light 2 a spaceId of 7 and light 1 a section without that option, so a
// test can see both a configured value and the one used when there is none, "1".
class LightRequests : public testing::Test {
protected:
    void SetUp() override
    {
        // The cache and the online state are global and outlive a test, so they are reset both
        // before and after it.
        hue_devInfoReset();
        hue_onlineReset();
        testsupport::writeFile(HUE_CONFIG_FILE, "config light '1'\nconfig light '2'\n\toption spaceId '7'\n");
    }
    void TearDown() override
    {
        ::unlink(HUE_CONFIG_FILE);
        hue_devInfoReset();
        hue_onlineReset();
    }
    // Runs a handler on a request with the given list; returns its code.
    int32_t run(int32_t (*handler)(const IotMsg &, IotMsg &), const std::string &list)
    {
        req->header = {};
        fieldCopy(req->list, list.c_str());
        // The reply object is reused between calls. Emptying its text first makes an empty
        // replied() after a refusal mean that this call left nothing there.
        reply->list[0] = '\0';
        int32_t code = 0;
        // Each run replaces log, so a check sees the lines of the latest call only.
        log = captureStdout([&] { code = handler(*req, *reply); });
        return code;
    }
    // Compact text, while the handlers reply in json-c's spaced form: the two can be compared only
    // after parsing one of them again.
    std::string cached() const { return json_object_to_json_string_ext(DevInfoCache.get(), JSON_C_TO_STRING_PLAIN); }
    std::string replied() const { return std::string(reply->list); }

    // The module notes "getlist" whenever its list is fetched. Counting these notes in mod.calls()
    // tells an answer from the cache from one that asked the module.
    ControllerModule mod{std::string("return { getlist_light = function() note('getlist') return 0, '") + kLights +
                         "' end }"};
    std::unique_ptr<IotMsg> req = std::make_unique<IotMsg>();
    std::unique_ptr<IotMsg> reply = std::make_unique<IotMsg>();
    std::string log;
};

TEST_F(LightRequests, GetLightAnswersACopyWithItsSpaceId)
{
    hue_updateDevInfo();
    // Taken before the query, to show that the spaceId in the answer went into a copy and not into
    // the cached light.
    const std::string before = cached();
    // Only the first element of the request is looked up; the stray 5 after it neither fails the
    // request nor adds to the answer.
    EXPECT_EQ(run(hue_getLight, R"([{"fixed":{"id":"2"}}, 5])"), 0) << log;
    EXPECT_EQ(replied(), R"([ { "fixed": { "id": "2" }, "detail": { "isOnline": "online", "on": 0, "spaceId": "7" } } ])");
    EXPECT_EQ(cached(), before);
    EXPECT_EQ(run(hue_getLight, R"([{"fixed":{"id":"1"}}])"), 0);
    EXPECT_NE(replied().find(R"("spaceId": "1")"), std::string::npos) << replied();
    // One note, from the update above: neither query asked the module again.
    EXPECT_EQ(mod.calls(), "getlist\n");
}

TEST_F(LightRequests, GetLightRefusals)
{
    // An id that is missing or is not a string is refused without a line, while an empty string is
    // still looked up and logs a miss.
    struct {
        const char *list;
        const char *logged;  // null: nothing logged
    } cases[] = {
        {"not json", "[ERROR][HUE](hue_getLight) "},
        {R"({"fixed":{"id":"1"}})", ": fixedObj is null ptr\n"},
        {"[]", ": fixedObj is null ptr\n"},
        {"[null]", ": fixedObj is null ptr\n"},
        {R"([{"id":"1"}])", ": fixedObj is null ptr\n"},
        {R"([{"fixed":{"name":"Kitchen"}}])", nullptr},
        {R"([{"fixed":{"id":1}}])", nullptr},
        {R"([{"fixed":{"id":"3"}}])", ": No cached light match to 3\n"},
        // Ids match whole: neither a cached id's prefix nor one it is a prefix of.
        {R"([{"fixed":{"id":"12"}}])", ": No cached light match to 12\n"},
        {R"([{"fixed":{"id":""}}])", ": No cached light match to \n"},
    };
    // A well-formed request is refused too while nothing has been cached.
    EXPECT_EQ(run(hue_getLight, R"([{"fixed":{"id":"1"}}])"), 1);
    EXPECT_NE(log.find(": No cached lights\n"), std::string::npos) << log;

    hue_updateDevInfo();
    for (const auto &c : cases) {
        EXPECT_EQ(run(hue_getLight, c.list), 1) << c.list;
        EXPECT_EQ(replied(), "") << c.list;
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.list << "\n" << log;
        else
            EXPECT_EQ(log, "") << c.list;
    }
    // This input logs more than one text and a table entry checks just one, so it runs again for
    // the other.
    run(hue_getLight, "not json");
    EXPECT_NE(log.find(": bodyObj is null ptr\n"), std::string::npos) << log;
}

// A request's id names one light whole, whatever the cache holds before it:
// "1" is neither "10" nor "1x".
TEST_F(LightRequests, GetLightNeverTakesALongerIdThatStartsWithTheAskedOne)
{
    // The two longer ids come first and have "on" 1. A comparison by prefix would stop at "10",
    // and the 0 in the expected answer would be 1.
    mod.replace(R"(return { getlist_light = function() return 0, '[)"
                R"({"fixed":{"id":"10"},"detail":{"on":1}},{"fixed":{"id":"1x"},"detail":{"on":1}},)"
                R"({"fixed":{"id":"1"},"detail":{"on":0}}]' end })");
    hue_updateDevInfo();
    EXPECT_EQ(run(hue_getLight, R"([{"fixed":{"id":"1"}}])"), 0) << log;
    EXPECT_EQ(replied(), R"([ { "fixed": { "id": "1" }, "detail": { "on": 0, "spaceId": "1" } } ])");

    mod.replace(R"(return { getlist_light = function() return 0, '[{"fixed":{"id":"10"},"detail":{"on":1}}]' end })");
    // Drops the list that still held "1", so that only "10" can be found.
    hue_devInfoReset();
    hue_updateDevInfo();
    EXPECT_EQ(run(hue_getLight, R"([{"fixed":{"id":"1"}}])"), 1);
    EXPECT_EQ(replied(), "");
    EXPECT_NE(log.find(": No cached light match to 1\n"), std::string::npos) << log;
}

// Unlike a query for one light, the list query writes the space ids into the cache itself, and the
// reply has the same content as the cache afterwards.
TEST_F(LightRequests, ListMergesIntoTheCache)
{
    EXPECT_EQ(run(hue_getLightList, ""), 1);
    EXPECT_NE(log.find(": No cached lights\n"), std::string::npos);

    hue_updateDevInfo();
    // The request's text is not used: this is not even JSON, and the query succeeds.
    EXPECT_EQ(run(hue_getLightList, "ignored"), 0);
    EXPECT_NE(log.find(": into hue_getLightList\n"), std::string::npos);
    JsonPtr sent(json_tokener_parse(replied().c_str()));
    ASSERT_TRUE(sent);
    EXPECT_EQ(json_object_to_json_string_ext(sent.get(), JSON_C_TO_STRING_PLAIN), cached());
    EXPECT_NE(cached().find(R"("spaceId":"7")"), std::string::npos);

    // A cached list without lights is not the same as no cache: the query succeeds with an empty
    // array, and only the merge complains.
    mod.replace("return { getlist_light = function() return 0, '[]' end }");
    hue_updateDevInfo();
    EXPECT_EQ(run(hue_getLightList, ""), 0);
    EXPECT_EQ(replied(), "[ ]");
    EXPECT_NE(log.find(": array invalid\n"), std::string::npos);
}

TEST_F(LightRequests, RepliesThatWouldNotFitAreRefused)
{
    // Fits the list field in compact form, not in the spaced form sent.
    const std::string big(IOT_LIST_MAX_TEXT - 60, 'x');
    // Fills the cache directly, without the module. Text that does not parse would leave it null,
    // hence the assertion below.
    DevInfoCache.reset(json_tokener_parse(
        (R"([{"fixed":{"id":"1"},"detail":{"isOnline":"online","name":")" + big + "\"}}]").c_str()));
    ASSERT_TRUE(DevInfoCache);
    ::unlink(HUE_CONFIG_FILE);
    EXPECT_EQ(run(hue_getLightList, ""), 1);
    EXPECT_NE(log.find(": the length of cached json is to large, len("), std::string::npos) << log.substr(0, 300);
    EXPECT_EQ(replied(), "");
    EXPECT_EQ(run(hue_getLight, R"([{"fixed":{"id":"1"}}])"), 1);
    EXPECT_NE(log.find("[ERROR][HUE](hue_getLight) "), std::string::npos);
    EXPECT_EQ(replied(), "");
}

TEST_F(LightRequests, LinkAndUnlinkMakeTheNextQueryRefreshOnce)
{
    hue_updateDevInfo();
    EXPECT_EQ(run(hue_unlinkLight, ""), 0);
    EXPECT_NE(log.find(": into hue_unlinkLight\n"), std::string::npos);
    EXPECT_NE(log.find("(hue_unlinkLight) "), std::string::npos);
    EXPECT_EQ(run(hue_linkLight, ""), 0);
    EXPECT_EQ(log, "");
    // The request is a flag and not a count: unlink and link together leave it at 1, and one
    // refresh serves both.
    EXPECT_EQ(l_needUpdate, 1);

    run(hue_getLight, R"([{"fixed":{"id":"1"}}])");
    EXPECT_NE(log.find(": link/unlink, should update\n"), std::string::npos);
    run(hue_getLight, R"([{"fixed":{"id":"1"}}])");
    EXPECT_EQ(log.find("should update"), std::string::npos);
    // One fetch from the update at the start and one from the first query; the second query found
    // the flag cleared.
    EXPECT_EQ(count(mod.calls(), "getlist"), 2);

    run(hue_linkLight, "");
    run(hue_getLightList, "");
    EXPECT_NE(log.find(": New light added, should update\n"), std::string::npos);
    run(hue_getLightList, "");
    // The list query obeys the same flag: one more fetch for its two calls, which makes three.
    EXPECT_EQ(count(mod.calls(), "getlist"), 3);
    EXPECT_EQ(l_needUpdate, 0);
}

}  // namespace
