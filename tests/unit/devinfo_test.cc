// The light information cache and its refresh.
#include <gtest/gtest.h>

#include <string>

#include "lights/devinfo.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::ControllerModule;

namespace {

// Drives hue_updateDevInfo with a stubbed getlist_light and checks what becomes of the global
// DevInfoCache. Refresh::refresh() swaps the module text, runs the update and returns its log;
// cached() then shows the cache as text. A parsed array replaces the cache, unparsable text or
// null drops it, and a failed call or another JSON type leaves it alone.
std::string lightList(const std::string &ret)
{
    return "return { getlist_light = function() " + ret + " end }";
}

std::string cached()
{
    // "(absent)" keeps a dropped cache apart from an empty list, "[]". The result is a copy, so it
    // stays valid after a later refresh frees the object.
    return DevInfoCache ? json_object_to_json_string_ext(DevInfoCache.get(), JSON_C_TO_STRING_PLAIN) : "(absent)";
}

class Refresh : public testing::Test {
protected:
    void SetUp() override { hue_devInfoReset(); }
    std::string refresh(const std::string &ret)
    {
        mod.replace(lightList(ret));
        return captureStdout([] { hue_updateDevInfo(); });
    }
    ControllerModule mod{lightList("return 0, '[]'")};
};

TEST_F(Refresh, ReplacesTheCacheWithEachParsedList)
{
    std::string log = refresh("return 0, '[{\"fixed\":{\"id\":\"1\"},\"detail\":{\"isOnline\":\"online\"}}]'");
    EXPECT_EQ(cached(), "[{\"fixed\":{\"id\":\"1\"},\"detail\":{\"isOnline\":\"online\"}}]");
    EXPECT_NE(log.find("(hue_updateDevInfo) "), std::string::npos);
    EXPECT_NE(log.find(": into hue_updateDevInfo\n"), std::string::npos);
    EXPECT_NE(log.find("(hue_updateAllOnlineState) "), std::string::npos);

    refresh("return 5, '[]'");  // a non-zero code is only logged
    EXPECT_EQ(cached(), "[]");
}

TEST_F(Refresh, TextThatDoesNotParseDropsTheCache)
{
    std::string log = refresh("return 0, 'not json'");
    EXPECT_EQ(cached(), "(absent)");
    EXPECT_NE(log.find(": No cached dev info\n"), std::string::npos) << log;

    // Fills the cache again so that the next drop can be seen. json-c represents JSON null as a
    // null pointer, hence "(absent)" here too, but with a different log line.
    refresh("return 0, '[]'");
    log = refresh("return 0, 'null'");
    EXPECT_EQ(cached(), "(absent)");
    EXPECT_NE(log.find(": No hue lights.\n"), std::string::npos) << log;
}

TEST_F(Refresh, FailuresChangeNothing)
{
    refresh("return 0, '[{\"a\":1}]'");
    const std::string before = cached();
    // Must still be 1 after all the failures.
    l_needUpdate = 1;
    const char *failures[] = {
        "error('bridge down', 0)",
        "return 'x', '[]'",
        "return 0",
        "return 0, '[' .. string.rep(' ', 143198) .. ']'",  // 143200 bytes
        "return 0, '{\"not\":\"an array\"}'",
    };
    for (const char *f : failures) {
        std::string log = refresh(f);
        EXPECT_EQ(cached(), before) << f;
        EXPECT_EQ(log.find("into hue_updateAllOnlineState"), std::string::npos) << f;
    }
    EXPECT_EQ(l_needUpdate, 1);
    EXPECT_NE(refresh("return 0, '{}'").find("the light list is not an array"), std::string::npos);

    // Two brackets and 143197 spaces: one byte shorter than the refused text above.
    refresh("return 0, '[' .. string.rep(' ', 143197) .. ']'");  // 143199 bytes: accepted
    EXPECT_EQ(cached(), "[]");
}

}  // namespace
