// The daemon against the simulated controller: what a user does through the
// IoT center reaches the simulated bridges and lights.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;
using hue::JsonPtr;

namespace {

// Runs a real daemon between a test IoT center and a simulated controller whose state is a JSON
// file. A test sends a request through the center, then checks the reply, the daemon's log and the
// state file, which also records the controller functions called. To change the simulated world, a
// test rewrites that file between requests, as for a pressed link button or an injected fault.
// SetUp must have brought the daemon to its serving state first.
class Simulated : public testing::Test {
protected:
    // The center must be bound before the daemon starts, since the daemon registers with it. A
    // failed assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(center.bound());
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
        // Served only once start-up (and its refresh) is over.
        ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    }
    // Parses the file anew on each call, so a result is a snapshot: take another after a request
    // to see its effect. Text that does not parse gives null.
    JsonPtr state() const { return JsonPtr(json_tokener_parse(readFile(daemon.statePath()).c_str())); }
    // Rewrites the whole file from one snapshot, so call it between requests: a change the
    // controller made after the read would be overwritten.
    void editState(const std::function<void(json_object *)> &edit)
    {
        JsonPtr s = state();
        ASSERT_TRUE(s);
        edit(s.get());
        writeFile(daemon.statePath(), json_object_to_json_string(s.get()));
    }
    // Returns a borrowed pointer, valid while the root's JsonPtr lives. A missing key gives null,
    // and a null object is accepted, so calls can be nested. Without idx an array comes back
    // whole.
    static json_object *at(json_object *o, const char *key, int idx = -1)
    {
        json_object *v = nullptr;
        json_object_object_get_ex(o, key, &v);
        if (idx >= 0 && v && json_object_is_type(v, json_type_array))
            v = json_object_array_get_idx(v, idx);
        return v;
    }
    static JsonPtr parsed(const MsgEnvelope *r) { return JsonPtr(json_tokener_parse(listOf(r).c_str())); }

    // Declared before the daemon and so destroyed after it: the center outlives the daemon that
    // talks to it.
    Center center;
    Daemon daemon;
};

TEST_F(Simulated, BridgesLightsScanAndLink)
{
    JsonPtr bridges = parsed(center.ask("getlist", "huebridge"));
    ASSERT_TRUE(bridges && json_object_is_type(bridges.get(), json_type_array));
    EXPECT_EQ(json_object_array_length(bridges.get()), 2u);

    const MsgEnvelope *r = center.ask("set", "light", R"([{"fixed":{"id":"3"},"detail":{"on":1}}])");
    EXPECT_EQ(resultOf(r), 0) << listOf(r);
    JsonPtr s = state();
    // Ids count from 1 and the array from 0, so light "3" is at index 2.
    EXPECT_EQ(json_object_get_int(at(at(s.get(), "lights", 2), "on")), 1);

    EXPECT_EQ(resultOf(center.ask("startscan", "light", "", "p")), 0);
    std::string found;
    // The last reply is the one checked; all three calls show up in the call order below.
    for (int i = 0; i < 3; ++i)
        found = listOf(center.ask("getscan", "light", "", "p"));
    EXPECT_NE(found.find("\"4\""), std::string::npos) << found;

    const char *bridge = R"([{"fixed":{"id":"001788FFFE664DE3"}}])";
    EXPECT_EQ(resultOf(center.ask("link", "huebridge", bridge)), 2);  // button not pressed: code 1
    editState([](json_object *st) {
        json_object_object_add(at(st, "bridges", 0), "linkButton", json_object_new_boolean(1));
    });
    EXPECT_EQ(resultOf(center.ask("link", "huebridge", bridge)), 0);
    EXPECT_EQ(resultOf(center.ask("get", "huebridge", R"([{"fixed":{"id":"nope"}}])")), -3201);
    EXPECT_EQ(resultOf(center.ask("set", "light", "not json")), -3002);

    // The order in which the controller was asked.
    s = state();
    // Names are joined with a blank after each, so one search checks a run of neighbouring calls.
    // Start-up calls may precede the run, but another call inside it would break the match. Its
    // last two names come from the "not json" set: the text still reaches set_light, and the
    // lights are listed again although the reply is -3002.
    std::string fns;
    json_object *calls = at(s.get(), "calls");
    for (size_t i = 0; i < json_object_array_length(calls); ++i)
        fns += std::string(json_object_get_string(at(json_object_array_get_idx(calls, i), "fn"))) + " ";
    EXPECT_NE(fns.find("set_light getlist_light hue_sync_ip_info startscan_light getscan_light getscan_light "
                       "getscan_light link_bridge link_bridge get_bridge set_light getlist_light"),
              std::string::npos)
        << fns;
}

TEST_F(Simulated, ControllerFaultsNeverStopTheDaemon)
{
    // A fault in the requested function itself gives result 1. With set, the fault sits in
    // getlist_light, which runs after set_light has succeeded, so the reply stays 0 and the log
    // alone shows the failure.
    struct {
        const char *function, *fault, *op, *object;
        int32_t result;
        const char *logged;
    } cases[] = {
        {"getlist_bridge", R"({"raise":"bridge unreachable"})", "getlist", "huebridge", 1,
         ": ERROR: pcall: bridge unreachable\n"},
        {"getlist_bridge", R"({"missing":true})", "getlist", "huebridge", 1, ": ERROR: this is not a function.\n"},
        {"getlist_bridge", R"({"text_size":143200})", "getlist", "huebridge", 1,
         ": the length of return json is too large, len(143200)\n"},
        {"getlist_bridge", R"({"code_type":"table"})", "getlist", "huebridge", 1,
         ": Invalid return value from lua function.\n"},
        {"getlist_bridge", R"({"code":7})", "getlist", "huebridge", 1, ": result=7\n"},
        {"getlist_light", R"({"raise_table":true})", "set", "light", 0,
         ": pcall: (error object is not a string)\n"},
        {"getlist_light", R"({"text":"{}"})", "act", "all", 0, ": the light list is not an array\n"},
        {"getlist_light", R"({"text":"no json"})", "act", "all", 0, ": No hue lights.\n"},
    };
    for (const auto &c : cases) {
        // Replaces the whole "faults" object, so the previous case's fault does not carry over.
        // The add hands ownership to the state tree.
        editState([&](json_object *st) {
            json_object *faults = json_object_new_object();
            json_object_object_add(faults, c.function, json_tokener_parse(c.fault));
            json_object_object_add(st, "faults", faults);
        });
        const MsgEnvelope *r = center.ask(c.op, c.object, R"([{"fixed":{"id":"1"},"detail":{"on":1}}])");
        EXPECT_EQ(resultOf(r), c.result) << c.fault;
        // Searches the log from its start, so a new case needs a line that no earlier case logs.
        EXPECT_NE(daemon.log().find(c.logged), std::string::npos) << c.fault;
    }
    // With the faults cleared, the same daemon process must answer normally again.
    editState([](json_object *st) { json_object_object_add(st, "faults", json_object_new_object()); });
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
}

}  // namespace
