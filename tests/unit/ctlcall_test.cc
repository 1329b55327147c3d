// The controller call sequence against small modules of the tests' own.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/link/ctlcall.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::ControllerModule;

namespace {

// Runs hue_ctlCall against Lua modules written for each test and checks the outcome and code in
// CtlCallOut, the text left for the reply, the log, and the arguments that the Lua function noted.
// A test builds a ControllerModule, often with text from module(), and then calls run(), which
// zeroes the messages, makes the call with stdout captured and hands back a Call. The module has
// to be in place before run(). A list comes back either in the reply buffer or as a JSON object,
// and run() turns both into Call::list.
struct Call {
    CtlCallOut out;
    std::string log;
    std::string list;
};

Call run(CtlFn fn, const char *param = "", const char *list = "[]", const char *id = nullptr,
         int32_t *count = nullptr)
{
    // Static because the list field takes texts of more than 143000 bytes, a heavy load for the
    // stack. Both messages are shared by successive calls, hence the memset: without it a failed
    // call would show the list of the call before.
    static IotMsg req;
    static IotMsg reply;
    std::memset(&req, 0, sizeof(req));
    std::memset(&reply, 0, sizeof(reply));
    // Copying at most one byte less than the field keeps the last zero from memset as the
    // terminator, since strncpy adds none when the text fills its limit.
    std::strncpy(req.header.param, param, sizeof(req.header.param) - 1);
    std::strncpy(req.list, list, sizeof(req.list) - 1);
    CtlCallIn in;
    in.req = &req;
    in.replyList = reply.list;
    in.id = id;
    in.queryCount = count;
    Call c;
    c.log = captureStdout([&] { c.out = hue_ctlCall(fn, in); });
    c.list = reply.list;
    // Set by a call that hands back parsed JSON, as GetlistLight does. The text belongs to the
    // JSON object, so it is copied into the Call before reset() gives the object up.
    if (c.out.list) {
        c.list = json_object_to_json_string(c.out.list.get());
        c.out.list.reset();
    }
    return c;
}

// note(...) runs before the body, so mod.calls() shows the arguments even when the body raises an
// error or returns something unusable. The body sits in a vararg function and may read ... itself;
// a return in it must be its last statement, because Lua accepts nothing between return and end.
std::string module(const std::string &fn, const std::string &body)
{
    return "local M = {}\nfunction M." + fn + "(...)\n  note(...)\n" + body + "\nend\nreturn M\n";
}

struct Case {
    const char *name;
    std::string body;  // whole module text
    bool ok;
    // Compared only when ok is true; rows that fail hold 0 as a filler.
    uint32_t code;
    std::string list;      // reply list after the call
    std::string logHas;    // a line that must be logged
    // GoogleTest finds this through argument-dependent lookup and prints the short name instead of
    // the bytes of the object.
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

class TwoResults : public testing::TestWithParam<Case> {};

TEST_P(TwoResults, GetBridge)
{
    const Case &c = GetParam();
    ControllerModule mod(c.body);
    Call r = run(CtlFn::GetBridge, "", "[{\"fixed\":{\"id\":\"b\"}}]");
    EXPECT_EQ(r.out.ok, c.ok) << r.log;
    if (c.ok) {
        EXPECT_EQ(r.out.code, c.code);
    }
    // In the failing rows the expected list is empty: a rejected result must leave nothing in the
    // reply buffer.
    EXPECT_EQ(r.list, c.list);
    EXPECT_NE(r.log.find(c.logHas), std::string::npos) << "wanted: " << c.logHas << "\nlog:\n" << r.log;
    EXPECT_NE(r.log.find("(hue_getHueBridge) "), std::string::npos) << r.log;
}

// With the two quotes around it this makes 143199 bytes, the longest text accepted. The row
// text_over_limit returns 143200 bytes and is refused.
const std::string kBig(143199 - 2, 'x');

// Level 0 in error() keeps Lua from putting a file position before the text, so the log can be
// matched exactly. Usable codes are cut and capped: 2.7 gives 2, and 5e9 gives 4294967295, which
// the log prints as a signed -1. Negative and NaN codes still count as a completed call, so their
// text is kept. Length is counted to the first zero byte, so 'ab\0' followed by 143300 more bytes
// passes as "ab". The last argument makes each name part of a test name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequence, TwoResults,
    testing::Values(
        Case{"missing_module", "error('no module here', 0)", false, 0, "",
             "[ERROR][HUE](hue_getHueBridge) "},
        Case{"field_is_table", "return { get_bridge = {} }", false, 0, "", "ERROR: this is not a function.\n"},
        Case{"module_not_table", "return 42", false, 0, "", "ERROR: this is not a function."},
        Case{"module_nothing", "return", false, 0, "", "ERROR: this is not a function."},
        Case{"index_raises", "return setmetatable({}, {__index = function() error('lookup boom', 0) end})", false, 0,
             "", "ERROR: pcall: lookup boom\n"},
        Case{"raises", module("get_bridge", "error('set failed', 0)"), false, 0, "", "ERROR: pcall: set failed\n"},
        Case{"raises_table", module("get_bridge", "error({})"), false, 0, "",
             "ERROR: pcall: (error object is not a string)"},
        // Long error texts are logged whole, with a control character too.
        Case{"raises_long", module("get_bridge", "error(string.rep('e', 3000) .. '!', 0)"), false, 0, "",
             "ERROR: pcall: " + std::string(3000, 'e') + "!\n"},
        Case{"raises_long_escaped", module("get_bridge", "error(string.rep('e', 3000) .. '\\n\\27[2J!', 0)"), false,
             0, "", "ERROR: pcall: " + std::string(3000, 'e') + "\\n\\x1b[2J!\n"},
        Case{"numeric_string_code", module("get_bridge", "return '0', '{}'"), true, 0, "{}", "result=0\n"},
        Case{"number_text", module("get_bridge", "return 0, 42"), true, 0, "42", "buff = 42\n"},
        Case{"one_result_only", module("get_bridge", "return 0"), false, 0, "",
             "Invalid return value from lua function.\n"},
        // A negative or NaN code is a failure, logged as the module gave it.
        Case{"negative_code", module("get_bridge", "return -1, '{}'"), true, CTL_CODE_FAILED, "{}", "result=-1\n"},
        Case{"negative_five", module("get_bridge", "return -5, '{}'"), true, CTL_CODE_FAILED, "{}", "result=-5\n"},
        Case{"negative_fraction", module("get_bridge", "return -0.5, '{}'"), true, CTL_CODE_FAILED, "{}",
             "result=-0.5\n"},
        Case{"negative_huge", module("get_bridge", "return -1e10, '{}'"), true, CTL_CODE_FAILED, "{}",
             "result=-10000000000\n"},
        Case{"nan_code", module("get_bridge", "return 0/0, '{}'"), true, CTL_CODE_FAILED, "{}", "result=nan\n"},
        Case{"fraction_code", module("get_bridge", "return 2.7, '{}'"), true, 2, "{}", "result=2\n"},
        Case{"huge_code", module("get_bridge", "return 5e9, '{}'"), true, 4294967295u, "{}", "result=-1\n"},
        Case{"code_not_number", module("get_bridge", "return 'abc', '{}'"), false, 0, "",
             "Invalid return value from lua function."},
        Case{"code_boolean", module("get_bridge", "return true, '{}'"), false, 0, "",
             "Invalid return value from lua function."},
        Case{"text_table", module("get_bridge", "return 0, {}"), false, 0, "",
             "Invalid return value from lua function."},
        Case{"code_three", module("get_bridge", "return 3, '{\"e\":1}'"), true, 3, "{\"e\":1}",
             "buff = {\"e\":1}\n"},
        Case{"text_at_limit", module("get_bridge", "return 0, '\"' .. string.rep('x', 143197) .. '\"'"), true, 0,
             "\"" + kBig + "\"", "result=0"},
        Case{"text_over_limit", module("get_bridge", "return 0, string.rep('x', 143200)"), false, 0, "",
             "the length of return json is too large, len(143200)\n"},
        Case{"text_counted_to_zero_byte",
             module("get_bridge", "return 0, 'ab\\0' .. string.rep('x', 143300)"), true, 0, "ab", "buff = ab\n"}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(CtlCall, MissingModuleReportsTheLoaderStatus)
{
    ControllerModule mod("return {}");
    // This comes after the fixture is built and overwrites the path. The value has no ";;", so Lua
    // does not add its default path and require finds no file. The 2 expected in the log is
    // LUA_ERRRUN.
    setenv("LUA_PATH", "/nonexistent/?.lua", 1);
    Call r = run(CtlFn::GetBridge);
    EXPECT_FALSE(r.out.ok);
    EXPECT_NE(r.log.find("ERROR: require the hue lua moudle, errCode(2)!\n"), std::string::npos) << r.log;
}

TEST(CtlCall, RefreshUsesItsOwnMessagesAndSignedCode)
{
    // The log texts are matched letter by letter, spelling included. The spelling even tells two
    // failures apart: a first result that is no number gives "lua fucntion", a second that is no
    // text gives "lua function". Codes are signed here, so 6e9 is capped at 2147483647, where
    // GetBridge would cap at 4294967295.
    struct {
        std::string body;
        std::string logHas;
        bool ok;
    } cases[] = {
        {"error('x', 0)", "[ERROR][HUE](hue_updateDevInfo) ", false},
        {"error('x', 0)", "require the hue lua module, errCode(2)!\n", false},
        {"return {}", "this is not a funciton.\n", false},
        {module("getlist_light", "error('down', 0)"), ": pcall: down\n", false},
        {module("getlist_light", "return 'x', '[]'"), "Invalid return value from lua fucntion.\n", false},
        {module("getlist_light", "return 0, nil"), "Invalid return value from lua function.\n", false},
        {module("getlist_light", "return -5, '[]'"), "result=-5\n", true},
        {module("getlist_light", "return 6e9, '[]'"), "result=2147483647\n", true},
    };
    for (const auto &c : cases) {
        ControllerModule mod(c.body);
        Call r = run(CtlFn::GetlistLight);
        EXPECT_EQ(r.out.ok, c.ok) << c.body;
        EXPECT_NE(r.log.find(c.logHas), std::string::npos) << c.body << "\n" << r.log;
        // The prefix "[ERROR][HUE]" does not match this, because a bracket follows the word there.
        // Only the "ERROR: " wording of the other calls is ruled out.
        EXPECT_EQ(r.log.find("ERROR: "), std::string::npos) << r.log;
    }
}

TEST(CtlCall, RefreshParsesTheTextBeforeTheStateCloses)
{
    // The assert inside the module checks for exactly one argument, '{}'. If it fails, the Lua
    // call raises an error and out.ok turns false.
    ControllerModule mod(module("getlist_light", "assert(select('#', ...) == 1 and ... == '{}')\n"
                                                 "return 0, '[{\"fixed\":{\"id\":\"1\"}}]'"));
    Call r = run(CtlFn::GetlistLight);
    ASSERT_TRUE(r.out.ok) << r.log;
    // The spaces are json-c's default output style. The module returned the text without them, so
    // they show that the list was parsed and written out again, not copied.
    EXPECT_EQ(r.list, "[ { \"fixed\": { \"id\": \"1\" } } ]");

    mod.replace(module("getlist_light", "return 0, 'not json'"));
    r = run(CtlFn::GetlistLight);
    EXPECT_TRUE(r.out.ok);
    EXPECT_EQ(r.list, "");  // did not parse: no list
}

TEST(CtlCall, OneResultForm)
{
    struct {
        std::string body;
        bool ok;
        uint32_t code;
        const char *logHas;
    } cases[] = {
        {module("unlink_bridge", "return 3"), true, 3, "result=3\n"},
        {module("unlink_bridge", "return '4'"), true, 4, "result=4"},
        {module("unlink_bridge", "return -3"), true, CTL_CODE_FAILED, "result=-3\n"},
        {module("unlink_bridge", "return 'x'"), false, 0, "Invalid return value from lua function."},
        {module("unlink_bridge", "return"), false, 0, "Invalid return value from lua function."},
    };
    // Rows that fail must also report code 0, and the arguments are noted in every row because the
    // function did run before its result was judged. This form has no text, so the reply list
    // stays empty.
    for (const auto &c : cases) {
        ControllerModule mod(c.body);
        Call r = run(CtlFn::UnlinkBridge, "", "[1]");
        EXPECT_EQ(r.out.ok, c.ok) << c.body << r.log;
        EXPECT_EQ(r.out.code, c.code) << c.body;
        EXPECT_NE(r.log.find(c.logHas), std::string::npos) << c.body << r.log;
        EXPECT_EQ(r.list, "");
        EXPECT_EQ(mod.calls(), "[1]\n");
    }
}

TEST(CtlCall, ArgumentsFollowTheTable)
{
    // run() gets the literal words PARAM and LIST, so the noted line tells which request field was
    // passed on. An empty expectation means a call without arguments, which notes a bare newline.
    // GetscanLight and CheckId need a counter or an id and have their own tests below.
    struct {
        CtlFn fn;
        const char *function;
        int results;
        const char *expectedArgs;
    } cases[] = {
        {CtlFn::GetBridge, "get_bridge", 2, "LIST"},
        {CtlFn::GetlistBridge, "getlist_bridge", 2, "{}"},
        {CtlFn::SetLight, "set_light", 2, "LIST"},
        {CtlFn::SetMulLight, "set_mulLight", 2, "LIST"},
        {CtlFn::SyncIpInfo, "hue_sync_ip_info", 2, "{}"},
        {CtlFn::StartscanLight, "startscan_light", 1, "PARAM"},
        {CtlFn::GetscanBridge, "getscan_bridge", 2, ""},
        {CtlFn::LinkBridge, "link_bridge", 2, "LIST"},
        {CtlFn::UnlinkBridge, "unlink_bridge", 1, "LIST"},
        {CtlFn::GetlistLight, "getlist_light", 2, "{}"},
    };
    for (const auto &c : cases) {
        std::string ret = c.results == 2 ? "return 0, '[]'" : "return 0";
        ControllerModule mod(module(c.function, ret));
        Call r = run(c.fn, "PARAM", "LIST");
        EXPECT_TRUE(r.out.ok) << c.function << r.log;
        EXPECT_EQ(mod.calls(), std::string(c.expectedArgs) + "\n") << c.function;
    }
}

TEST(CtlCall, SyncIsOnlyLogged)
{
    // The text is longer than the 143199 bytes other calls accept and the code is not 0, yet the
    // call succeeds: the text is logged, while the code and the length are not acted on and the
    // reply list stays empty.
    ControllerModule mod(module("hue_sync_ip_info", "return 7, string.rep('y', 143300)"));
    Call r = run(CtlFn::SyncIpInfo);
    EXPECT_TRUE(r.out.ok);
    EXPECT_EQ(r.log.find("result="), std::string::npos);
    EXPECT_NE(r.log.find("[ERROR][HUE](hue_util_get_ipinfo_sync) "), std::string::npos);
    EXPECT_NE(r.log.find(": buff = yyyy"), std::string::npos);
    EXPECT_EQ(r.log.find("too large"), std::string::npos);
    EXPECT_EQ(r.list, "");
}

TEST(CtlCall, CheckIdWithoutIdCallsNothing)
{
    ControllerModule mod(module("check_id", "return 0"));
    // A null id ends the call before the module is touched: no log line and no noted arguments. A
    // real id is passed on as the only argument.
    Call r = run(CtlFn::CheckId, "", "", nullptr);
    EXPECT_FALSE(r.out.ok);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(mod.calls(), "");

    r = run(CtlFn::CheckId, "", "", "light-7");
    EXPECT_TRUE(r.out.ok);
    EXPECT_EQ(mod.calls(), "light-7\n");
    EXPECT_NE(r.log.find("(hue_trig_checkId) "), std::string::npos);
}

TEST(CtlCall, ScanCountRisesOnlyWhenTheFunctionIsFound)
{
    // run() passes the address on, so the calls below share this counter. With no getscan_light in
    // the module it stays at 4. Once the function is found it is raised before the call, so Lua
    // sees 5 and then 6, not 4 and 5.
    int32_t count = 4;
    {
        ControllerModule mod("return {}");
        run(CtlFn::GetscanLight, "p", "", nullptr, &count);
        EXPECT_EQ(count, 4);
    }
    ControllerModule mod(module("getscan_light", "return 0, '{}'"));
    run(CtlFn::GetscanLight, "p", "", nullptr, &count);
    run(CtlFn::GetscanLight, "p", "", nullptr, &count);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(mod.calls(), "p 5\np 6\n");
}

TEST(CtlCall, NothingSurvivesBetweenCalls)
{
    // counter is a global raised whenever the module text runs. A state that lived on and ran the
    // text again would answer 2.
    ControllerModule mod("counter = (counter or 0) + 1\n" + module("getlist_bridge", "return counter, '{}'"));
    EXPECT_EQ(run(CtlFn::GetlistBridge).out.code, 1u);
    EXPECT_EQ(run(CtlFn::GetlistBridge).out.code, 1u);
}

TEST(CtlCall, CodeConversions)
{
    // Only 0 is success: anything negative, and NaN, is a failure.
    EXPECT_EQ(ctlCodeUnsigned(-0.5), CTL_CODE_FAILED);
    // The sign has to be tested before the fraction is cut off: -0.5 would otherwise become 0 and
    // pass for success. -0.0 is not below zero and stays 0.
    EXPECT_EQ(ctlCodeUnsigned(-1), CTL_CODE_FAILED);
    EXPECT_EQ(ctlCodeUnsigned(-0.0), 0u);
    EXPECT_EQ(ctlCodeUnsigned(0.9), 0u);
    // The fraction is dropped, which still fits 32 bits; the next value, 2^32, is the first that
    // does not and is capped. Converting a double outside the range directly is undefined
    // behaviour in C++.
    EXPECT_EQ(ctlCodeUnsigned(4294967295.9), 4294967295u);
    EXPECT_EQ(ctlCodeUnsigned(4294967296.0), 4294967295u);
    EXPECT_EQ(ctlCodeUnsigned(NAN), CTL_CODE_FAILED);
    // The signed form cuts toward zero, caps at the 32-bit ends and turns NaN into 0, where the
    // unsigned form reports a failure.
    EXPECT_EQ(ctlCodeSigned(-2.7), -2);
    EXPECT_EQ(ctlCodeSigned(-1e12), INT32_MIN);
    EXPECT_EQ(ctlCodeSigned(NAN), 0);
}

}  // namespace
