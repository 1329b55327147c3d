// Lookups in light lists and the merge of configured space ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/ucictx.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/random.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::count;
using testsupport::maskLineNumbers;
using testsupport::Random;
using testsupport::writeFile;

namespace {

// The result owns the tree, and it is null for text that does not parse. A temporary passed on
// with get() lives until the end of the full expression, so it must not be kept beyond that.
JsonPtr parse(const std::string &text) { return JsonPtr(json_tokener_parse(text.c_str())); }

// A null pointer gets a text of its own, so a failed lookup shows up as a plain mismatch.
std::string compact(json_object *o) { return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(none)"; }

TEST(Lookup, NonEmptyArray)
{
    EXPECT_EQ(hue_isNonEmptyArray(nullptr), 0);
    EXPECT_EQ(hue_isNonEmptyArray(parse(R"({"a":1})").get()), 0);
    EXPECT_EQ(hue_isNonEmptyArray(parse("[]").get()), 0);
    // Only the length counts, not what the element holds.
    EXPECT_EQ(hue_isNonEmptyArray(parse("[0]").get()), 1);
}

TEST(Lookup, DetailByIdComparesWholeIds)
{
    // The cache is global: it must be empty for the first check, and it is emptied again at the
    // end for whichever test runs next.
    hue_devInfoReset();
    std::string log = captureStdout([] { EXPECT_EQ(hue_getDetailJsonById("1"), nullptr); });
    EXPECT_NE(log.find("[ERROR][HUE](hue_getDetailJsonById) "), std::string::npos);
    EXPECT_NE(log.find(": no light info found!\n"), std::string::npos);

    // The element without "fixed" stands before the match and must be passed over. "ab" occurs
    // twice with different details, and "Ab" and "abc" are there to catch a comparison that
    // ignores case or stops at a prefix.
    DevInfoCache = parse(R"([{"fixed":{"id":"Ab"}}, {"detail":{}}, {"fixed":{"id":"ab"},"detail":{"on":1}},
                             {"fixed":{"id":"ab"},"detail":{"on":2}}, {"fixed":{"id":"abc"},"detail":{"on":3}}])");
    // The first of the two duplicates wins.
    EXPECT_EQ(compact(hue_getDetailJsonById("ab")), R"({"on":1})");
    EXPECT_EQ(hue_getDetailJsonById("AB"), nullptr);
    EXPECT_EQ(hue_getDetailJsonById("a"), nullptr);
    EXPECT_EQ(hue_getDetailJsonById("Ab"), nullptr);  // no detail
    hue_devInfoReset();
}

TEST(Lookup, ElementSearchSkipsBadElements)
{
    // Three bad elements come before the match: a null, one without "fixed" and one whose "fixed"
    // has no id. The "n" tells the two elements of id 7 apart.
    JsonPtr list = parse(R"([null, {"detail":{}}, {"fixed":{}}, {"fixed":{"id":"7"},"n":1}, {"fixed":{"id":"7"},"n":2}])");
    json_object *found = nullptr;
    std::string log = captureStdout([&] { found = hue_findElementInArray(list.get(), "7"); });
    EXPECT_EQ(compact(found), R"({"fixed":{"id":"7"},"n":1})");
    EXPECT_NE(log.find("(hue_findElementInArray) 0"), std::string::npos);
    // The null element is reported once by the search itself. The other two bad ones each log a
    // line in hue_findIdInElement and then one in the search, hence the counts of 2 below.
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
    // Two of the three calls have unusable arguments, the empty array and the null id. The search
    // for "8" is valid and simply finds nothing.
    EXPECT_EQ(count(log, ": wrong param input\n"), 2);
}

TEST(Lookup, IdsCompareOnTheirFirst256Characters)
{
    const std::string id256(256, 'x');
    // The id has 257 characters, one more than the buffer takes: 256 times x and then y.
    JsonPtr element = parse(R"({"fixed":{"id":")" + id256 + "y\"}}");
    char buf[LIGHT_ID_BUF];
    ASSERT_EQ(hue_findIdInElement(element.get(), buf), 0);
    // The length must be given here, for reading up to a zero byte would run past the end of the
    // buffer.
    EXPECT_EQ(std::string(buf, sizeof buf), id256);  // full buffer, no terminating zero

    JsonPtr list = parse("[" + std::string(json_object_to_json_string(element.get())) + "]");
    // The ids differ only in character 257, y against z, so they count as the same light.
    EXPECT_NE(hue_findElementInArray(list.get(), (id256 + "z").c_str()), nullptr);
    // With 255 characters the asked id ends where the stored one still has an x, so this is no
    // match.
    EXPECT_EQ(hue_findElementInArray(list.get(), std::string(255, 'x').c_str()), nullptr);
    captureStdout([&] { EXPECT_EQ(hue_findIdInElement(nullptr, buf), 2); });
}

// The merge reads the daemon's own configuration file, which the sandbox
// keeps private to this test process.
class Merge : public testing::Test {
protected:
    void TearDown() override { ::unlink(HUE_CONFIG_FILE); }
    // Replaces the configuration file, merges it into the list in place and returns what was
    // logged. The caller keeps ownership of the list.
    std::string merge(const std::string &config, json_object *list)
    {
        writeFile(HUE_CONFIG_FILE, config);
        return captureStdout([&] { hue_mergeCfgAndCache(list); });
    }
};

TEST_F(Merge, SpaceIdsFromLightSections)
{
    // One light for each outcome: 1 has a section without a spaceId and gets "1", 2 has its old 9
    // replaced by 3, b1 shares its name with a bridge section and 4 has no section, so both stay
    // as they are.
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
    // One line for the bridge and one for 'nolight', which names no element of the list.
    EXPECT_EQ(count(log, "(hue_mergeCfgAndCache) "), 2) << log;
    EXPECT_EQ(count(log, ": fail to find element\n"), 1);
    EXPECT_EQ(count(log, "(hue_addCfgProp) "), 2);
    // Two of the four elements were merged, so the early stop was not reached.
    EXPECT_EQ(log.find("check done"), std::string::npos);
}

// The daemon's own section names no light and is no bridge, whatever it
// holds, and its options reach no light of the same id.
TEST_F(Merge, TheDaemonSectionIsNeitherALightNorABridge)
{
    // A light bears the daemon section's name on purpose: if that section were searched for, the
    // light would receive its spaceId 7.
    JsonPtr list = parse(R"([{"fixed":{"id":"daemon"},"detail":{}}, {"fixed":{"id":"1"},"detail":{}}])");
    std::string log = merge("config hued 'daemon'\n\toption log 'error'\n\toption spaceId '7'\n\toption linkKey k\n"
                            "config light '1'\n\toption spaceId '2'\n",
                            list.get());
    EXPECT_EQ(compact(list.get()), R"([{"fixed":{"id":"daemon"},"detail":{}},{"fixed":{"id":"1"},"detail":{"spaceId":"2"}}])");
    EXPECT_EQ(log.find("this is bridge"), std::string::npos) << log;
    // Only the section of light 1 led to a search; the daemon's was skipped before that.
    EXPECT_EQ(count(log, "hue_findElementInArray"), 1) << log;
}

TEST_F(Merge, StopsOnceEveryElementIsMerged)
{
    JsonPtr list = parse(R"([{"fixed":{"id":"1"},"detail":{}}])");
    std::string log = merge("config light '1'\nconfig light '2'\nconfig light '3'\n", list.get());
    EXPECT_NE(log.find(": 1, check done\n"), std::string::npos);
    // The list has one element and the first section matches it, so the merge ends there and
    // sections 2 and 3 are not searched for.
    EXPECT_EQ(count(log, "hue_findElementInArray"), 1) << log;

    // An element without detail still counts.
    list = parse(R"([{"fixed":{"id":"1"}}, {"fixed":{"id":"2"},"detail":{}}])");
    log = merge("config light '1'\nconfig light '2'\nconfig light '3'\n", list.get());
    EXPECT_NE(log.find("[ERROR][HUE](hue_addCfgProp) "), std::string::npos);
    EXPECT_NE(log.find(": fail to find detail in ({ \"fixed\": { \"id\": \"1\" } })\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": fail to add property\n"), std::string::npos);
    // Light 1 fails for want of a detail but is counted, so light 2 brings the count to the list's
    // length of 2 and section 3 is not reached.
    EXPECT_NE(log.find(": 2, check done\n"), std::string::npos);
}

// The merge reads each element's id once for all its searches: every search
// must still log, skip and match exactly as hue_findElementInArray alone does.
TEST_F(Merge, EverySectionSearchesAsTheElementSearchDoes)
{
    // The id has 300 characters and the section name 257. They share their first 256, which is as
    // far as ids are compared, so the section finds this light.
    const std::string longId(300, 'a');
    const std::string longSection = std::string(256, 'a') + "b";
    JsonPtr list = parse(R"([null, {"detail":{}}, {"fixed":{"id":7},"detail":{}}, {"fixed":{"id":"1"},"detail":{}},)"
                         R"( {"fixed":{"id":")" + longId + R"("},"detail":{}}, {"fixed":{"id":"2"},"detail":{}}])");
    // The order differs from that of the list, so a search cannot just go on from where the one
    // before it ended. "x" matches nothing and runs to the end of the list.
    const char *sections[] = {"2", "1", "x", longSection.c_str()};
    std::string config;
    for (const char *name : sections)
        config += std::string("config light '") + name + "'\n";

    // Keeps the lines logged by the two search functions and drops the merge's own, which the
    // searches run alone cannot produce.
    auto searchLines = [](const std::string &log) {
        std::string kept;
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            // Moves past the line feed so that it stays with its line; a last line without one
            // runs to the end of the text.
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
    // Searching changes nothing in the list, so the merge below starts from the same elements.
    for (const char *name : sections)
        expected += searchLines(captureStdout([&] { (void)hue_findElementInArray(list.get(), name); }));
    const std::string log = merge(config, list.get());
    // The line numbers are not masked here, so they too must agree between the merge and the
    // search alone.
    EXPECT_EQ(searchLines(log), expected);
    EXPECT_EQ(count(expected, ": fail to find element in array\n"), 4);
    // The element without "fixed" and the one with a number as id stand before every match, so
    // each of the four searches reports both: 4 times 2.
    EXPECT_EQ(count(expected, ": wrong format of element\n"), 8);
    // "2", "1" and the long name are found; "x" is the one that is not.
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
    // The configurations are a missing file, a quote left open and an option before any section.
    // The last appears twice, to check both the general line and the parser's reason.
    struct {
        const char *config;  // null: no file
        const char *logged;
    } cases[] = {
        {nullptr, ": load /etc/config/philips_hue fail!\n"},
        {"config light '1\n", ": load /etc/config/philips_hue fail!\n"},
        {"option spaceId 2\n", ": load /etc/config/philips_hue fail!\n"},
        {"option spaceId 2\n",
         "(hue_mergeCfgAndCache) #####: /etc/config/philips_hue: Parse error (option/list command found before the "
         "first section) at line 1, byte 0\n"},
    };
    for (const auto &c : cases) {
        JsonPtr list = parse(text);
        ::unlink(HUE_CONFIG_FILE);
        // Without a configuration the merge is called directly, since merge() would create the
        // file.
        std::string log = c.config ? merge(c.config, list.get())
                                   : captureStdout([&] { hue_mergeCfgAndCache(list.get()); });
        EXPECT_NE(maskLineNumbers(log).find(c.logged), std::string::npos) << log;
        // The parser's reason is logged only when there was a file to parse; a missing file gets
        // the general line alone.
        EXPECT_EQ(log.find("Parse error") != std::string::npos, c.config != nullptr) << log;
        EXPECT_EQ(compact(list.get()), text);
    }
    JsonPtr empty = parse("[]");
    std::string log = captureStdout([&] { hue_mergeCfgAndCache(empty.get()); });
    EXPECT_NE(log.find(": array invalid\n"), std::string::npos);
}

// --- the reference: the merge as first written, each section's search a walk
// of the list ---

namespace ref {

// Walks the list from the front and returns the first element whose id matches. The result still
// belongs to the list, as json_object_array_get_idx adds no reference, and must not be released by
// the caller.
json_object *findElementInArray(json_object *list, const char *id)
{
    char buf[LIGHT_ID_BUF];
    std::memset(buf, 0, sizeof buf);
    if (!hue_isNonEmptyArray(list) || !id) {
        // The _AS macros log under the given function name, so these lines can be compared with
        // those of the function this one stands in for.
        HUE_ERROR_AS("hue_findElementInArray", "wrong param input");
        return nullptr;
    }
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        if (!e) {
            HUE_ERROR_AS("hue_findElementInArray", "fail to find element in array");
            continue;
        }
        if (hue_findIdInElement(e, buf) != 0) {
            HUE_ERROR_AS("hue_findElementInArray", "fail to find id");
            continue;
        }
        // The bound is needed because a long id fills buf and leaves no zero byte. It also makes
        // ids equal that differ only later: 256 times a followed by b matches 300 times a.
        if (std::strncmp(id, buf, LIGHT_ID_BUF) == 0) {
            HUE_DEBUG_AS("hue_findElementInArray", "found element of id(%s)", id);
            return e;
        }
    }
    return nullptr;
}

// Takes the sections in file order, skips the daemon's and the bridges', finds the light that each
// other one names and adds the section's property to it. The list is changed in place.
void mergeCfgAndCache(json_object *list)
{
    // Checked before the file is opened, so an empty list logs this line whatever state the
    // configuration is in.
    if (!hue_isNonEmptyArray(list)) {
        HUE_ERROR_AS("hue_mergeCfgAndCache", "array invalid");
        return;
    }
    UciFile cfg(HUE_CONFIG_FILE);
    switch (cfg.status()) {
    case UciFile::Status::NoContext:
        HUE_ERROR_AS("hue_mergeCfgAndCache", "uci allocate context");
        return;
    case UciFile::Status::NotLoaded:
        HUE_ERROR_AS("hue_mergeCfgAndCache", "load %s fail!", HUE_CONFIG_FILE);
        hue_logParseError("hue_mergeCfgAndCache", cfg, HUE_CONFIG_FILE);
        return;
    case UciFile::Status::Loaded:
        break;
    }
    const int n = static_cast<int>(json_object_array_length(list));
    int merged = 0;
    uci_element *e = nullptr;
    uci_foreach_element(&cfg.pkg()->sections, e)
    {
        uci_section *s = uci_to_section(e);
        // Tested ahead of the bridge check and without a line, so a linkKey in the daemon's
        // section cannot get it reported as a bridge.
        if (hue_isDaemonSection(s))
            continue;
        if (hue_isBridgeSection(cfg, s)) {
            HUE_DEBUG_AS("hue_mergeCfgAndCache", "this is bridge");
            continue;
        }
        // The section's name is the light's id.
        json_object *element = findElementInArray(list, e->name);
        if (!element) {
            HUE_DEBUG_AS("hue_mergeCfgAndCache", "fail to find element");
            continue;
        }
        // A failure is logged but does not skip the count below.
        if (!hue_addCfgProp(cfg.ctx(), s, element))
            HUE_ERROR_AS("hue_mergeCfgAndCache", "fail to add property");
        // Counts sections that found an element, not different elements. In a list of two,
        // sections named 256 times a plus b and plus c can both find the same light, and the merge
        // still ends at 2.
        if (++merged == n) {
            HUE_DEBUG_AS("hue_mergeCfgAndCache", "%d, check done", n);
            break;
        }
    }
}

}  // namespace ref

// Section names (uci names are letters, digits and underscores) and light ids
// that share a first 256 characters or differ only after them.
const std::string kA255(255, 'a'), kA256(256, 'a');
// Must stay below kA255 and kA256, which it copies: objects in one file are initialised in the
// order they are defined. kA256 and the three longer names are equal to a search, while kA255 is
// not.
const std::vector<std::string> kNames = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "a_b", kA255, kA256,
                                         kA256 + "b", kA256 + "c", std::string(300, 'a'), "nolight"};

// Builds a list as JSON text, not as objects, so that the test can parse it twice into separate
// copies and print it when a round fails.
std::string randomList(Random &rnd)
{
    // Ids as JSON text: the section names, and what matches none of them or
    // matches only as C text does.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v;
        for (const std::string &name : kNames)
            v.push_back("\"" + name + "\"");
        for (const char *other : {"\"\"", "\"x y\"", "\"7\\u0000x\"", "\" 7\"", "7", "null", "{\"id\":\"7\"}"})
            v.push_back(other);
        return v;
    }();
    static const std::vector<std::string> details = {"{}", R"({"on":1})", R"({"spaceId":"9"})", "5", "null"};
    // Mostly short lists, some long ones, and now and then an empty one, which the merge must
    // refuse.
    const int n = rnd.chance(5) ? 0 : rnd.below(rnd.chance(15) ? 200 : 25);
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
        list += i ? "," : "";
        // One draw picks the element's shape: below 5 no object at all, 5 to 8 no "fixed", 9 and
        // 10 a "fixed" that is a string, and from 11 on an ordinary light.
        const int shape = rnd.below(100);
        if (shape < 5)
            list += rnd.chance(50) ? "null" : "7";
        else if (shape < 9)
            list += R"({"detail":{}})";  // no "fixed"
        else if (shape < 11)
            list += R"({"fixed":"1","detail":{}})";
        else {
            // Short ids often, so that lists hold duplicates.
            list += R"({"fixed":{"id":)" + (rnd.chance(60) ? "\"" + std::to_string(1 + rnd.below(10)) + "\"" : rnd.pick(ids)) + "}";
            // A light left without a detail can be found but not given a property, which leads to
            // the "fail to add property" line.
            if (!rnd.chance(5))
                list += R"(,"detail":)" + (rnd.chance(80) ? details[0] : rnd.pick(details));
            list += "}";
        }
    }
    return list + "]";
}

std::string randomConfig(Random &rnd)
{
    std::string config;
    for (int k = rnd.below(rnd.chance(20) ? 60 : 15); k > 0; --k) {
        const int shape = rnd.below(100);
        // Short names run from 1 to 12 but short light ids only to 10, so sections 11 and 12 find
        // no light.
        const std::string name = rnd.chance(60) ? std::to_string(1 + rnd.below(12)) : rnd.pick(kNames);
        if (shape < 10)
            config += "config bridge '" + name + "'\n\toption linkKey 'k'\n";
        else if (shape < 15)
            config += "config light\n";  // anonymous: named by the reader
        else
            config += "config light '" + name + "'\n";
        // The option belongs to the section just written; the sections left without one exercise
        // the value used when none is configured.
        if (rnd.chance(40))
            config += "\toption spaceId '" + std::to_string(rnd.below(4)) + "'\n";
    }
    return config;
}

// Over random lists and configurations, with every kind of element a search
// skips: the merge and the element search give what the walk gave, line for
// line.
TEST_F(Merge, IndexedSearchesDoWhatTheWalkDoes)
{
    std::string all;
    for (uint32_t round = 0; round < 300; ++round) {
        // The round number is the seed, so a failing round gives the same list and configuration
        // when it is run again.
        Random rnd(round);
        const std::string text = randomList(rnd), config = randomConfig(rnd);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + text + "\n" + config);
        // Two separate copies, because each merge changes its list in place.
        JsonPtr want = parse(text), got = parse(text);
        ASSERT_TRUE(want && got);
        for (const std::string &name : kNames) {
            json_object *w = nullptr, *g = nullptr;
            // The reference logs from lines of this file, so its line numbers differ from the real
            // ones and are masked on both sides.
            const std::string wantLog = maskLineNumbers(captureStdout([&] { w = ref::findElementInArray(want.get(), name.c_str()); }));
            // Searches the same list as the reference and not the other copy, so that the pointers
            // can be compared: among duplicates, both must pick the very same element.
            const std::string gotLog = maskLineNumbers(captureStdout([&] { g = hue_findElementInArray(want.get(), name.c_str()); }));
            ASSERT_EQ(gotLog, wantLog) << name;
            ASSERT_EQ(g, w) << name;
        }
        writeFile(HUE_CONFIG_FILE, config);
        const std::string wantLog = maskLineNumbers(captureStdout([&] { ref::mergeCfgAndCache(want.get()); }));
        const std::string gotLog = maskLineNumbers(captureStdout([&] { hue_mergeCfgAndCache(got.get()); }));
        // An assertion and not an expectation: the test ends at the first round that differs,
        // whose input the trace above prints.
        ASSERT_EQ(gotLog, wantLog);
        ASSERT_EQ(compact(got.get()), compact(want.get()));
        // The reference's lines are enough, having just been found equal to the merge's. They are
        // gathered to show afterwards that the random input was varied enough for the comparison
        // to mean something.
        all += wantLog;
    }
    // The rounds must have reached every kind of line.
    for (const char *line : {": fail to find element in array\n", ": wrong format of element\n", ": found element of id(",
                             ": fail to find element\n", ": fail to add property\n", ": this is bridge\n",
                             ", check done\n", ": array invalid\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line;
}

}  // namespace
