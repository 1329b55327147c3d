// The dispatcher: filtering, every routing row, the result mapping and the
// reply that goes out for each request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/dispatch.h"
#include "core/handlers.h"
#include "core/link/msglink.h"
#include "lights/devinfo.h"
#include "tests/support/endpoint.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::ControllerModule;
using testsupport::Endpoint;

namespace {

// Every controller function notes its name and arguments and answers with the
// code held in the file `code` (0 when absent) and a text naming itself.
std::string recordingModule(const std::string &dir)
{
    // The code file is opened on each call, so setCode() takes effect without replacing the
    // module. dir is pasted into a Lua string in single quotes and must not contain a quote or a
    // backslash. The last three functions return a code and no text. A call such as get_bridge
    // with "[1]" notes the line "get_bridge [1]" and returns the text ["get_bridge"].
    return "local function code()\n"
           "  local f = io.open('" + dir + "/code')\n"
           "  if not f then return 0 end\n"
           "  local c = tonumber(f:read('*a')); f:close(); return c\n"
           "end\n"
           "local M = {}\n"
           "for _, name in ipairs({'get_bridge', 'getlist_bridge', 'set_light', 'set_mulLight',\n"
           "    'hue_sync_ip_info', 'getscan_light', 'getscan_bridge', 'link_bridge', 'getlist_light'}) do\n"
           "  M[name] = function(...) note(name, ...) return code(), '[\"' .. name .. '\"]' end\n"
           "end\n"
           "for _, name in ipairs({'startscan_light', 'unlink_bridge', 'check_id'}) do\n"
           "  M[name] = function(...) note(name, ...) return code() end\n"
           "end\n"
           "return M\n";
}

struct Served {
    bool replied = false;
    // Stays zero-filled when nothing arrived, so a result of 0 proves nothing unless replied is
    // true.
    MsgEnvelope reply{};
    std::string log;
};

class Dispatch : public testing::Test {
protected:
    void SetUp() override
    {
        // These are globals that outlive a test. Without the resets, scan counts and cached lights
        // from one test would leak into the next.
        hue_linkReset();
        hue_devInfoReset();
        l_scanQueryCount = 0;
    }
    Served serve(const MsgEnvelope &env)
    {
        Served s;
        // The dispatcher has returned before the wait for a reply starts. A null from receive()
        // means that none came, which some tests expect.
        s.log = captureStdout([&] { hue_dispatch(env); });
        if (const MsgEnvelope *r = center.receive(100)) {
            s.replied = true;
            // receive() hands out a pointer to a message it does not give away, so the content is
            // copied for use after later calls.
            std::memcpy(&s.reply, r, sizeof(*r));
        }
        return s;
    }
    Served serve(const char *op, const char *object, const char *list = "[]", const char *param = "p1")
    {
        // Every request made here has sequence number 9 and module "hue". The routing test looks
        // for the 9 in the reply, and "p1" turns up as the argument of the scan functions.
        auto env = testsupport::request(op, object, list, 9, "hue", param);
        return serve(*env);
    }
    void setCode(int c) { testsupport::writeFile(dir + "/code", std::to_string(c)); }
    // Reads the noted calls and then empties the file, so each check sees only what happened since
    // the one before. A test that wants the calls of several requests together asks once at the
    // end.
    std::string calls()
    {
        std::string c = mod.calls();
        testsupport::writeFile(mod.callsFile(), "");
        return c;
    }

    Endpoint center{IOT_CENTER_ENDPOINT};
    // Has to be declared before mod, whose initializer uses it: members are initialized in the
    // order of their declaration.
    std::string dir = testsupport::tempDir();
    ControllerModule mod{recordingModule(dir)};
};

TEST_F(Dispatch, RoutingTable)
{
    // The rows run in order on one fixture, and the order matters for getscan: "light" is asked
    // first and gets count 1, then "all" gets 2 from the same counter. A set or act that reached
    // the controller is followed by getlist_light, which refreshes the cache. Every startscan
    // synchronises the IP information first, even for an object that is then answered with 1.
    struct {
        const char *op, *object;
        int32_t result;
        const char *calls;  // controller functions called, with their arguments
        const char *list;   // reply list
    } rows[] = {
        {"get", "huebridge", 0, "get_bridge [1]\n", "[\"get_bridge\"]"},
        {"get", "all", 1, "", ""},
        {"get", "light", 1, "", ""},  // served from the cache by a later build
        {"getlist", "huebridge", 0, "getlist_bridge {}\n", "[\"getlist_bridge\"]"},
        {"getlist", "x", 1, "", ""},
        {"set", "light", 0, "set_light [1]\ngetlist_light {}\n", "[\"set_light\"]"},
        {"set", "huebridge", 1, "", ""},
        {"act", "light", 0, "set_mulLight [1]\ngetlist_light {}\n", "[\"set_mulLight\"]"},
        {"act", "huebridge", 0, "set_mulLight [1]\ngetlist_light {}\n", "[\"set_mulLight\"]"},
        {"act_QR", "x", 0, "set_mulLight [1]\ngetlist_light {}\n", "[\"set_mulLight\"]"},
        {"startscan", "light", 0, "hue_sync_ip_info {}\nstartscan_light p1\n", ""},
        {"startscan", "all", 0, "hue_sync_ip_info {}\n", ""},
        {"startscan", "x", 1, "hue_sync_ip_info {}\n", ""},
        {"startscan", "huebridge", 0, "hue_sync_ip_info {}\n", ""},  // the bridge search fails: no LAN address
        {"inquiry", "huebridge", 1, "", ""},
        {"getscan", "light", 0, "getscan_light p1 1\n", "[\"getscan_light\"]"},
        {"getscan", "all", 0, "getscan_light p1 2\n", "[\"getscan_light\"]"},
        {"getscan", "huebridge", 0, "getscan_bridge\n", "[\"getscan_bridge\"]"},
        {"getscan", "x", 1, "", ""},
        {"link", "huebridge", 0, "link_bridge [1]\n", "[\"link_bridge\"]"},
        {"link", "all", 0, "", ""},
        {"unlink", "huebridge", 0, "unlink_bridge [1]\n", ""},
        {"unlink", "all", 1, "", ""},
    };
    for (const auto &r : rows) {
        Served s = serve(r.op, r.object, "[1]");
        ASSERT_TRUE(s.replied) << r.op << " " << r.object;
        EXPECT_EQ(s.reply.body.iot.header.result, r.result) << r.op << " " << r.object;
        EXPECT_STREQ(s.reply.body.iot.header.op, r.op);
        EXPECT_STREQ(s.reply.body.iot.header.object, r.object);
        // The reply must repeat the operation, object and sequence number of the request, so that
        // the sender can match the two.
        EXPECT_EQ(s.reply.body.iot.header.seqNum, 9u);
        EXPECT_STREQ(s.reply.body.iot.list, r.list) << r.op << " " << r.object;
        EXPECT_EQ(calls(), r.calls) << r.op << " " << r.object;
        // An object that is not known for a valid operation gives result 1 without an "Invalid"
        // line; that line belongs to unknown operations and modules.
        EXPECT_EQ(s.log.find("Invalid"), std::string::npos) << s.log;
    }
}

TEST_F(Dispatch, EnvelopesThatAreNotRequestsForTheModuleGetNoReply)
{
    auto env = testsupport::request("get", "huebridge");
    // Everything but the type is valid, so the type alone causes the refusal.
    env->type = 2001;
    Served s = serve(*env);
    EXPECT_FALSE(s.replied);
    EXPECT_NE(s.log.find("[ERROR][HUE](main) "), std::string::npos);
    EXPECT_NE(s.log.find(": recv invalid msg, type(2001)\n"), std::string::npos);

    // Module names are compared with case. This request is logged as received before its module is
    // refused, unlike the one with the wrong type.
    env = testsupport::request("get", "huebridge", "[7]", 1, "Hue");
    s = serve(*env);
    EXPECT_FALSE(s.replied);
    EXPECT_NE(s.log.find(": recv CMSG_IOT_MSG, op(get), object(huebridge), list([7])\n"), std::string::npos);
    EXPECT_NE(s.log.find(": Invalid module(Hue)\n"), std::string::npos);
    // Covers both envelopes: neither reached the controller.
    EXPECT_EQ(calls(), "");
}

TEST_F(Dispatch, UnknownOperationIsAnsweredWithCodeOne)
{
    // Operations are compared with case as well, but here the module is right, so the sender gets
    // an answer with its own spelling of the operation.
    Served s = serve("GET", "light");
    ASSERT_TRUE(s.replied);
    EXPECT_EQ(s.reply.body.iot.header.result, 1);
    EXPECT_STREQ(s.reply.body.iot.header.op, "GET");
    EXPECT_NE(s.log.find(": Invalid operation(GET)\n"), std::string::npos);
}

TEST_F(Dispatch, UnterminatedFieldsMatchNothingAndAreNeverOverread)
{
    auto env = testsupport::request("get", "huebridge");
    // Fills the fields to their last byte, with no terminator. The two letters differ, so a read
    // running from one field into the other would show in the log, where exactly 32 times g is
    // expected.
    std::memset(env->body.iot.header.op, 'g', sizeof(env->body.iot.header.op));
    std::memset(env->body.iot.header.object, 'o', sizeof(env->body.iot.header.object));
    Served s = serve(*env);
    ASSERT_TRUE(s.replied);
    EXPECT_EQ(s.reply.body.iot.header.result, 1);
    EXPECT_NE(s.log.find(": Invalid operation(" + std::string(32, 'g') + ")\n"), std::string::npos) << s.log;

    env = testsupport::request("get", "huebridge");
    std::memset(env->body.iot.header.module, 'h', sizeof(env->body.iot.header.module));
    s = serve(*env);
    EXPECT_FALSE(s.replied);

    // A list filling its whole field reaches the controller cut to the field.
    env = testsupport::request("get", "huebridge");
    std::memset(env->body.iot.list, '[', sizeof(env->body.iot.list));
    // A different filler from the list's, so that bytes read past the list would appear as S in
    // the noted argument.
    std::memset(env->spare, 'S', sizeof(env->spare));
    s = serve(*env);
    ASSERT_TRUE(s.replied);
    std::string c = calls();
    // All IOT_LIST_SIZE bytes arrive; none is given up for a terminator.
    EXPECT_EQ(c, "get_bridge " + std::string(IOT_LIST_SIZE, '[') + "\n");
}

TEST_F(Dispatch, ResultMapping)
{
    struct {
        int controller;
        // Codes 1 and 2 change places on the way out, 3 and 4 become negative numbers of their
        // own, and the others that are not 0, 5 and -1, become 1.
        int32_t reply;
    } codes[] = {{0, 0}, {1, 2}, {2, 1}, {3, -3201}, {4, -3002}, {5, 1}, {-1, 1}};
    for (const auto &c : codes) {
        // The file is read by getlist_light too, so the refresh after set_light gets the same
        // code. The refresh must still happen for each of them, as the noted calls show.
        setCode(c.controller);
        Served s = serve("set", "light");
        EXPECT_EQ(s.reply.body.iot.header.result, c.reply) << c.controller;
        EXPECT_STREQ(s.reply.body.iot.list, "[\"set_light\"]");  // the text goes back with every code
        EXPECT_EQ(calls(), "set_light []\ngetlist_light {}\n");
    }
    // The largest unsigned code, given directly, is answered like any other unknown failure.
    EXPECT_EQ(hue_resultCode(4294967295u), 1);
}

TEST_F(Dispatch, FailedCallsAnswerOneWithAnEmptyList)
{
    // set_light is absent and the IP synchronisation raises an error without noting itself. That
    // is why only startscan_light appears in the calls at the end.
    mod.replace("return { hue_sync_ip_info = function() error('sync down', 0) end,\n"
                "  startscan_light = function(p) note('startscan_light', p) return 0 end }");
    Served s = serve("set", "light");  // set_light missing: no refresh either
    EXPECT_EQ(s.reply.body.iot.header.result, 1);
    EXPECT_STREQ(s.reply.body.iot.list, "");
    EXPECT_NE(s.log.find("(hue_setLight) "), std::string::npos);
    EXPECT_NE(s.log.find(": ERROR: this is not a function.\n"), std::string::npos);
    // The refresh follows a call that ran, whatever its code, but not one that failed.
    EXPECT_EQ(s.log.find("hue_updateDevInfo"), std::string::npos);

    s = serve("startscan", "light");  // a failed IP synchronisation does not stop the scan
    EXPECT_EQ(s.reply.body.iot.header.result, 0);
    EXPECT_NE(s.log.find("(hue_util_get_ipinfo_sync) "), std::string::npos);
    EXPECT_EQ(calls(), "startscan_light p1\n");
}

TEST_F(Dispatch, ScanQueriesAreCountedFromEachScanStart)
{
    // The start sets the counter to zero. "light" and "all" share it, so the three queries see 1,
    // 2 and 3; the second start brings it back to 1.
    serve("startscan", "light");
    serve("getscan", "light");
    serve("getscan", "all");
    serve("getscan", "light");
    serve("startscan", "light");
    serve("getscan", "light");
    EXPECT_EQ(calls(),
              "hue_sync_ip_info {}\nstartscan_light p1\n"
              "getscan_light p1 1\ngetscan_light p1 2\ngetscan_light p1 3\n"
              "hue_sync_ip_info {}\nstartscan_light p1\ngetscan_light p1 1\n");
}

TEST_F(Dispatch, HandlersLogTheirEntry)
{
    struct {
        const char *op, *object, *line;
    } rows[] = {
        {"get", "huebridge", "(hue_getHueBridge) "},
        {"get", "huebridge", ": into hue_getHueBridge, pRequestBuff = [5]\n"},
        {"getlist", "huebridge", ": into hue_getHueBridgeList\n"},
        {"set", "light", ": into hue_setLight, pRequestBuff = [5]\n"},
        {"act", "x", ": into hue_setMutilLight, pRequestBuff = [5]\n"},
        {"link", "huebridge", ": into hue_linkBridge, pRequestBuff = [5]\n"},
        {"unlink", "huebridge", ": into hue_unlinkBridge, pRequestBuff = [5]\n"},
    };
    for (const auto &r : rows) {
        // The list "[5]" must turn up in the handler's own line, which shows that the request's
        // list reached it. getlist logs no list.
        Served s = serve(r.op, r.object, "[5]");
        EXPECT_NE(s.log.find(r.line), std::string::npos) << r.line << "\n" << s.log;
    }
}

}  // namespace
