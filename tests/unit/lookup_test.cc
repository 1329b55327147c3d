// Lookups in light lists and the merge of configured space ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/json.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::count;
using testsupport::writeFile;

namespace {

JsonPtr parse(const std::string &text) { return JsonPtr(json_tokener_parse(text.c_str())); }

std::string compact(json_object *o) { return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(none)"; }

TEST(Lookup, NonEmptyArray)
{
    EXPECT_EQ(hue_isNonEmptyArray(nullptr), 0);
    EXPECT_EQ(hue_isNonEmptyArray(parse(R"({"a":1})").get()), 0);
    EXPECT_EQ(hue_isNonEmptyArray(parse("[]").get()), 0);
    EXPECT_EQ(hue_isNonEmptyArray(parse("[0]").get()), 1);
}

TEST(Lookup, DetailByIdComparesWholeIds)
{
    hue_devInfoReset();
    std::string log = captureStdout([] { EXPECT_EQ(hue_getDetailJsonById("1"), nullptr); });
    EXPECT_NE(log.find("[ERROR][HUE](hue_getDetailJsonById) "), std::string::npos);
    EXPECT_NE(log.find(": no light info found!\n"), std::string::npos);

    DevInfoCache = parse(R"([{"fixed":{"id":"Ab"}}, {"detail":{}}, {"fixed":{"id":"ab"},"detail":{"on":1}},
                             {"fixed":{"id":"ab"},"detail":{"on":2}}, {"fixed":{"id":"abc"},"detail":{"on":3}}])");
    EXPECT_EQ(compact(hue_getDetailJsonById("ab")), R"({"on":1})");
    EXPECT_EQ(hue_getDetailJsonById("AB"), nullptr);
    EXPECT_EQ(hue_getDetailJsonById("a"), nullptr);
    EXPECT_EQ(hue_getDetailJsonById("Ab"), nullptr);  // no detail
    hue_devInfoReset();
}

TEST(Lookup, ElementSearchSkipsBadElements)
{
    JsonPtr list = parse(R"([null, {"detail":{}}, {"fixed":{}}, {"fixed":{"id":"7"},"n":1}, {"fixed":{"id":"7"},"n":2}])");
    json_object *found = nullptr;
    std::string log = captureStdout([&] { found = hue_findElementInArray(list.get(), "7"); });
    EXPECT_EQ(compact(found), R"({"fixed":{"id":"7"},"n":1})");
    EXPECT_NE(log.find("(hue_findElementInArray) 0"), std::string::npos);
    EXPECT_EQ(count(log, ": fail to find element in array\n"), 1);
    EXPECT_EQ(count(log, "[ERROR][HUE](hue_findIdInElement) "), 2);
    EXPECT_EQ(count(log, ": wrong format of element\n"), 2);
    EXPECT_EQ(count(log, ": fail to find id\n"), 2);
    EXPECT_NE(log.find(": found element of id(7)\n"), std::string::npos);

    log = captureStdout([&] {
        EXPECT_EQ(hue_findElementInArray(parse("[]").get(), "7"), nullptr);
        EXPECT_EQ(hue_findElementInArray(list.get(), nullptr), nullptr);
        EXPECT_EQ(hue_findElementInArray(list.get(), "8"), nullptr);
    });
    EXPECT_EQ(count(log, ": wrong param input\n"), 2);
}

TEST(Lookup, IdsCompareOnTheirFirst256Characters)
{
    const std::string id256(256, 'x');
    JsonPtr element = parse(R"({"fixed":{"id":")" + id256 + "y\"}}");
    char buf[LIGHT_ID_BUF];
    ASSERT_EQ(hue_findIdInElement(element.get(), buf), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), id256);  // full buffer, no terminating zero

    JsonPtr list = parse("[" + std::string(json_object_to_json_string(element.get())) + "]");
    EXPECT_NE(hue_findElementInArray(list.get(), (id256 + "z").c_str()), nullptr);
    EXPECT_EQ(hue_findElementInArray(list.get(), std::string(255, 'x').c_str()), nullptr);
    captureStdout([&] { EXPECT_EQ(hue_findIdInElement(nullptr, buf), 2); });
}

// The merge reads the daemon's own configuration file, which the sandbox
// keeps private to this test process.
class Merge : public testing::Test {
protected:
    void TearDown() override { ::unlink(HUE_CONFIG_FILE); }
    std::string merge(const std::string &config, json_object *list)
    {
        writeFile(HUE_CONFIG_FILE, config);
        return captureStdout([&] { hue_mergeCfgAndCache(list); });
    }
};

TEST_F(Merge, SpaceIdsFromLightSections)
{
    JsonPtr list = parse(R"([{"fixed":{"id":"1"},"detail":{"on":1}}, {"fixed":{"id":"2"},"detail":{"spaceId":"9"}},
                             {"fixed":{"id":"b1"},"detail":{}}, {"fixed":{"id":"4"},"detail":{}}])");
    std::string log = merge(R"(
config bridge 'b1'
	option linkKey 'secret'
	option mac '00:17:88:01:02:03'
config light '1'
config light 'nolight'
	option spaceId '5'
config light '2'
	option spaceId '3'
)",
                            list.get());
    EXPECT_EQ(compact(list.get()), R"([{"fixed":{"id":"1"},"detail":{"on":1,"spaceId":"1"}},)"
                                   R"({"fixed":{"id":"2"},"detail":{"spaceId":"3"}},)"
                                   R"({"fixed":{"id":"b1"},"detail":{}},{"fixed":{"id":"4"},"detail":{}}])");
    EXPECT_EQ(count(log, ": this is bridge\n"), 1);
    EXPECT_EQ(count(log, "(hue_mergeCfgAndCache) "), 2) << log;
    EXPECT_EQ(count(log, ": fail to find element\n"), 1);
    EXPECT_EQ(count(log, "(hue_addCfgProp) "), 2);
    EXPECT_EQ(log.find("check done"), std::string::npos);
}

TEST_F(Merge, StopsOnceEveryElementIsMerged)
{
    JsonPtr list = parse(R"([{"fixed":{"id":"1"},"detail":{}}])");
    std::string log = merge("config light '1'\nconfig light '2'\nconfig light '3'\n", list.get());
    EXPECT_NE(log.find(": 1, check done\n"), std::string::npos);
    EXPECT_EQ(count(log, "hue_findElementInArray"), 1) << log;

    // An element without detail still counts.
    list = parse(R"([{"fixed":{"id":"1"}}, {"fixed":{"id":"2"},"detail":{}}])");
    log = merge("config light '1'\nconfig light '2'\nconfig light '3'\n", list.get());
    EXPECT_NE(log.find("[ERROR][HUE](hue_addCfgProp) "), std::string::npos);
    EXPECT_NE(log.find(": fail to find detail in ({ \"fixed\": { \"id\": \"1\" } })\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": fail to add property\n"), std::string::npos);
    EXPECT_NE(log.find(": 2, check done\n"), std::string::npos);
}

// The merge reads each element's id once for all its searches: every search
// must still log, skip and match exactly as hue_findElementInArray alone does.
TEST_F(Merge, EverySectionSearchesAsTheElementSearchDoes)
{
    const std::string longId(300, 'a');
    const std::string longSection = std::string(256, 'a') + "b";
    JsonPtr list = parse(R"([null, {"detail":{}}, {"fixed":{"id":7},"detail":{}}, {"fixed":{"id":"1"},"detail":{}},)"
                         R"( {"fixed":{"id":")" + longId + R"("},"detail":{}}, {"fixed":{"id":"2"},"detail":{}}])");
    const char *sections[] = {"2", "1", "x", longSection.c_str()};
    std::string config;
    for (const char *name : sections)
        config += std::string("config light '") + name + "'\n";

    auto searchLines = [](const std::string &log) {
        std::string kept;
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            end = end == std::string::npos ? log.size() : end + 1;
            const std::string line = log.substr(at, end - at);
            if (line.find("(hue_findElementInArray)") != std::string::npos ||
                line.find("(hue_findIdInElement)") != std::string::npos)
                kept += line;
            at = end;
        }
        return kept;
    };
    std::string expected;
    for (const char *name : sections)
        expected += searchLines(captureStdout([&] { (void)hue_findElementInArray(list.get(), name); }));
    const std::string log = merge(config, list.get());
    EXPECT_EQ(searchLines(log), expected);
    EXPECT_EQ(count(expected, ": fail to find element in array\n"), 4);
    EXPECT_EQ(count(expected, ": wrong format of element\n"), 8);
    EXPECT_EQ(count(expected, ": found element of id("), 3);
    EXPECT_EQ(count(log, ": fail to find element\n"), 1);
    EXPECT_EQ(compact(list.get()), R"([null,{"detail":{}},{"fixed":{"id":7},"detail":{}},)"
                                   R"({"fixed":{"id":"1"},"detail":{"spaceId":"1"}},)"
                                   R"({"fixed":{"id":")" + longId + R"("},"detail":{"spaceId":"1"}},)"
                                   R"({"fixed":{"id":"2"},"detail":{"spaceId":"1"}}])");
}

TEST_F(Merge, ProblemsLeaveTheListUnmerged)
{
    const std::string text = R"([{"fixed":{"id":"1"},"detail":{}}])";
    struct {
        const char *config;  // null: no file
        const char *logged;
    } cases[] = {
        {nullptr, ": load /etc/config/philips_hue fail!\n"},
        {"config light '1\n", ": load /etc/config/philips_hue fail!\n"},
        {"option spaceId 2\n", ": load /etc/config/philips_hue fail!\n"},
    };
    for (const auto &c : cases) {
        JsonPtr list = parse(text);
        ::unlink(HUE_CONFIG_FILE);
        std::string log = c.config ? merge(c.config, list.get())
                                   : captureStdout([&] { hue_mergeCfgAndCache(list.get()); });
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(compact(list.get()), text);
    }
    JsonPtr empty = parse("[]");
    std::string log = captureStdout([&] { hue_mergeCfgAndCache(empty.get()); });
    EXPECT_NE(log.find(": array invalid\n"), std::string::npos);
}

}  // namespace
