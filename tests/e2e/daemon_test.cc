// The real hued binary in the sandbox, with small controller modules of the
// tests' own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/emulator.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

// A controller whose every function answers code 0 and a text naming itself,
// and notes its calls; getlist_light reports one light.
const char *kModule = R"(
local M = {}
for _, name in ipairs({'get_bridge', 'getlist_bridge', 'set_light', 'set_mulLight', 'hue_sync_ip_info',
                       'getscan_light', 'getscan_bridge', 'link_bridge'}) do
  M[name] = function(...) note(name, ...) return 0, '["' .. name .. '"]' end
end
for _, name in ipairs({'startscan_light', 'unlink_bridge', 'check_id'}) do
  M[name] = function(...) note(name, ...) return 0 end
end
function M.getlist_light(...)
  note('getlist_light', ...)
  return 0, '[{"fixed":{"id":"1"},"detail":{"isOnline":"online","on":1}}]'
end
function M.get_bridge(list)
  if list == 'raise' then error('bridge gone', 0) end
  if list == 'big' then return 0, string.rep('x', 143200) end
  note('get_bridge', list)
  return 0, '["get_bridge"]'
end
return M
)";

// SIGUSR1 sent while the daemon waits in select (the kernel's wait channel
// says so), until one cuts a wait short: cut(ms) waits for the
// "select: Interrupted system call" line. A signal that finds the daemon busy
// (a wait's time-out just passed) is only taken over after the next wait,
// which ends on its time. The signals sent, or 0 when none cut a wait.
int signalDuringItsWait(const Daemon &daemon, const std::function<bool(int)> &cut)
{
    const std::string wchan = "/proc/" + std::to_string(daemon.pid()) + "/wchan";
    for (int sent = 1; sent <= 10; ++sent) {
        for (int i = 0; i < 300 && readFile(wchan).find("select") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        daemon.signal(SIGUSR1);
        if (cut(2000))
            return sent;
    }
    return 0;
}

class Running : public testing::Test {
protected:
    // speed: libfaketime's rate for the daemon's clock; empty for real time.
    explicit Running(const std::string &speed = "") : daemon(DaemonOptions{speed, mod.dir(), "", {}}) {}
    void SetUp() override
    {
        ASSERT_TRUE(center.bound());
        daemon.start();
        const MsgEnvelope *r = center.registration();
        ASSERT_NE(r, nullptr) << daemon.log();
        *reg = *r;
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
        // Served only once start-up (and its refresh) is over.
        ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    }
    ControllerModule mod{kModule};
    Center center;
    Daemon daemon;
    std::unique_ptr<MsgEnvelope> reg{new MsgEnvelope};  // the buffer is reused by later receives
};

TEST_F(Running, RegistersThenOpensItsEndpointAndRefreshes)
{
    EXPECT_EQ(reg->type, 2002);
    EXPECT_EQ(reg->senderId, 0);
    EXPECT_STREQ(reg->body.reg.objects, "light,huebridge");
    EXPECT_STREQ(reg->body.reg.module, "hue");
    EXPECT_EQ(reg->body.reg.endpointId, 13);

    const MsgEnvelope *r = center.ask("getlist", "huebridge");
    EXPECT_EQ(resultOf(r), 0);
    EXPECT_EQ(listOf(r), "[\"getlist_bridge\"]");
    std::string log = daemon.log();
    EXPECT_NE(log.find("[DEBUG][HUE](main) "), std::string::npos);
    EXPECT_NE(log.find(": Start passive observer\n"), std::string::npos);
    EXPECT_LT(log.find("Start passive observer"), log.find("into hue_updateDevInfo"));
    EXPECT_EQ(mod.calls().rfind("getlist_light {}\n", 0), 0u) << mod.calls();
}

TEST_F(Running, RepliesEchoTheRequestHeader)
{
    auto req = request("get", "huebridge", "[1]", 7, "hue", "abc");
    req->body.iot.header.reserved = 5;
    const MsgEnvelope *r = center.ask(*req);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, 2000);
    EXPECT_EQ(r->senderId, 13);
    EXPECT_EQ(r->body.iot.header.seqNum, 7u);
    EXPECT_EQ(r->body.iot.header.reserved, 5u);
    EXPECT_STREQ(r->body.iot.header.op, "get");
    EXPECT_STREQ(r->body.iot.header.object, "huebridge");
    EXPECT_STREQ(r->body.iot.header.module, "hue");
    EXPECT_STREQ(r->body.iot.header.param, "abc");
    EXPECT_EQ(r->body.iot.header.result, 0);
}

TEST_F(Running, KeepsServingThroughBadInput)
{
    auto wrongType = request("get", "huebridge");
    wrongType->type = 2001;
    EXPECT_TRUE(center.silentAfter(*wrongType));
    EXPECT_TRUE(center.silentAfter(*request("get", "huebridge", "[1]", 3, "automation")));

    auto unterminated = request("get", "huebridge");
    std::memset(unterminated->body.iot.header.op, 'x', 32);
    std::memset(unterminated->body.iot.header.module, 'h', 32);
    EXPECT_TRUE(center.silentAfter(*unterminated));

    EXPECT_EQ(resultOf(center.ask("get", "huebridge", "raise")), 1);
    const MsgEnvelope *big = center.ask("get", "huebridge", "big");
    EXPECT_EQ(resultOf(big), 1);
    EXPECT_EQ(listOf(big), "");
    EXPECT_EQ(resultOf(center.ask("nonsense", "light")), 1);

    EXPECT_EQ(resultOf(center.ask("get", "huebridge", "[2]")), 0);
    std::string log = daemon.log();
    EXPECT_NE(log.find(": recv invalid msg, type(2001)\n"), std::string::npos);
    EXPECT_NE(log.find(": Invalid module(automation)\n"), std::string::npos);
    EXPECT_NE(log.find(": ERROR: pcall: bridge gone\n"), std::string::npos);
    EXPECT_NE(log.find(": the length of return json is too large, len(143200)\n"), std::string::npos);
    EXPECT_NE(log.find(": Invalid operation(nonsense)\n"), std::string::npos);
}

TEST_F(Running, SetLightRefreshesBeforeItsReply)
{
    testsupport::writeFile(mod.callsFile(), "");
    const MsgEnvelope *r = center.ask("set", "light", "[{\"fixed\":{\"id\":\"1\"},\"detail\":{\"on\":0}}]");
    EXPECT_EQ(resultOf(r), 0);
    EXPECT_EQ(listOf(r), "[\"set_light\"]");
    EXPECT_EQ(mod.calls(), "set_light [{\"fixed\":{\"id\":\"1\"},\"detail\":{\"on\":0}}]\ngetlist_light {}\n");
}

TEST_F(Running, SignalCutsTheWaitShortAndIsTakenOver)
{
    ASSERT_GT(signalDuringItsWait(daemon, [&](int ms) { return daemon.waitErrors("select: Interrupted system call\n", ms); }),
              0)
        << daemon.errors();
    ASSERT_TRUE(daemon.waitLog(sigusr1Logged() + "\n")) << daemon.log();
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
}

// On a router standard output and error both go to the system log: a reader
// sees the lines in the order they were made, the signal's lines before the
// line of the wait it cut short.
TEST(Streams, TheSignalsLinesComeBeforeTheFailedWait)
{
    ControllerModule mod{kModule};
    Center center;
    Daemon daemon(DaemonOptions{"", mod.dir(), "", {}});
    daemon.errorsToLog();
    daemon.start();
    ASSERT_NE(center.registration(), nullptr) << daemon.log();
    ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    const int sent = signalDuringItsWait(
        daemon, [&](int ms) { return daemon.waitLog("select: Interrupted system call\n", 1, ms); });
    ASSERT_GT(sent, 0) << daemon.log();
    // Every signal's procedure is logged before that line, the last one's too.
    const std::string log = daemon.log();
    const std::string before = log.substr(0, log.find("select: Interrupted system call\n"));
    EXPECT_EQ(count(before, sigusr1Logged() + "\n"), sent) << log;
}

TEST_F(Running, EveryRoutingRow)
{
    struct {
        const char *op, *object;
        int32_t result;
        const char *calls;
    } rows[] = {
        {"get", "huebridge", 0, "get_bridge L\n"},
        {"get", "light", 1, ""},
        {"get", "all", 1, ""},
        {"getlist", "huebridge", 0, "getlist_bridge {}\n"},
        {"getlist", "light", 0, ""},
        {"getlist", "all", 0, ""},
        {"set", "light", 0, "set_light L\ngetlist_light {}\n"},
        {"act", "x", 0, "set_mulLight L\ngetlist_light {}\n"},
        {"act_QR", "light", 0, "set_mulLight L\ngetlist_light {}\n"},
        {"startscan", "light", 0, "hue_sync_ip_info {}\nstartscan_light P\n"},
        {"startscan", "huebridge", 0, "hue_sync_ip_info {}\n"},  // no LAN address: the search fails
        {"startscan", "all", 0, "hue_sync_ip_info {}\n"},
        {"startscan", "x", 1, "hue_sync_ip_info {}\n"},
        {"getscan", "light", 0, "getscan_light P 1\n"},
        {"getscan", "all", 0, "getscan_light P 2\n"},
        {"getscan", "huebridge", 0, "getscan_bridge\n"},
        {"link", "light", 0, ""},
        {"link", "huebridge", 0, "link_bridge L\n"},
        {"link", "all", 0, ""},
        {"unlink", "light", 0, ""},
        {"unlink", "huebridge", 0, "unlink_bridge L\n"},
        {"unlink", "all", 1, ""},
        {"trig_reg", "x", 1, ""},
        {"trig_unreg", "x", 0, ""},
        {"inquiry", "x", 1, ""},  // the same search's own result
        {"Get", "light", 1, ""},
        {"get", "light", 1, "getlist_light {}\n"},  // refreshes after a link, then refuses "L"
    };
    for (const auto &r : rows) {
        testsupport::writeFile(mod.callsFile(), "");
        const MsgEnvelope *reply = center.ask(r.op, r.object, "L", "P");
        ASSERT_NE(reply, nullptr) << r.op << " " << r.object;
        EXPECT_EQ(resultOf(reply), r.result) << r.op << " " << r.object;
        EXPECT_EQ(mod.calls(), r.calls) << r.op << " " << r.object;
    }
}

TEST(Startup, RefusedRegistrationEndsWithStatusTwo)
{
    Daemon daemon;
    daemon.start();
    EXPECT_EQ(daemon.waitExit(), 2);
    std::string log = daemon.log();
    EXPECT_NE(log.find("[ERROR][HUE](main) "), std::string::npos) << log;
    EXPECT_NE(log.find(": fail to init philips hue module\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "[HUE]"), 1) << log;
}

// Any argument, typed at a shell or not: the usage on standard error and
// status 2, before the lock and the registration.
TEST(Startup, AnyArgumentGetsTheUsageAndStartsNothing)
{
    Center center;
    ASSERT_TRUE(center.bound());
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"start"}, {""}, {"-d", "-f"}}) {
        SCOPED_TRACE(args[0]);
        unlink("/var/run/hued.lock");
        Daemon daemon;
        daemon.args(args);
        daemon.start();
        EXPECT_EQ(daemon.waitExit(), 2);
        EXPECT_EQ(daemon.errors().rfind("usage: hued\n", 0), 0u) << daemon.errors();
        EXPECT_EQ(daemon.log(), "");
        EXPECT_EQ(center.registration(300), nullptr);
        EXPECT_NE(access("/var/run/hued.lock", F_OK), 0);
    }
}

// One daemon at a time: a second one says so and ends with status 3 before it
// registers, and the first goes on serving; a link planted at the lock's name
// is not followed, and the daemon does not start (status 1).
TEST(Startup, ASecondDaemonEndsBeforeItRegisters)
{
    Center center;
    ASSERT_TRUE(center.bound());
    {
        Daemon first;
        first.start();
        ASSERT_NE(center.registration(), nullptr) << first.log();
        ASSERT_TRUE(first.waitLog("Start passive observer")) << first.log();
        struct stat st;
        ASSERT_EQ(lstat("/var/run/hued.lock", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        Daemon second;
        second.start();
        EXPECT_EQ(second.waitExit(), 3) << second.log();
        EXPECT_EQ(second.errors(), "hued: another hued is running (/var/run/hued.lock is locked)\n");
        EXPECT_EQ(center.registration(500), nullptr);
        EXPECT_EQ(second.log(), "");
        EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0) << first.log();
        EXPECT_EQ(first.waitExit(0), -1);
    }
    // The lock goes with the process: the file it leaves locks nothing.
    {
        Daemon again;
        again.start();
        ASSERT_NE(center.registration(), nullptr) << again.errors();
    }
    ASSERT_EQ(unlink("/var/run/hued.lock"), 0);
    ASSERT_EQ(symlink("/run/elsewhere", "/var/run/hued.lock"), 0);
    Daemon linked;
    linked.start();
    EXPECT_EQ(linked.waitExit(), 1);
    EXPECT_EQ(linked.errors().rfind("hued: can not open the lock /var/run/hued.lock: ", 0), 0u) << linked.errors();
    EXPECT_EQ(center.registration(300), nullptr);
    EXPECT_NE(access("/run/elsewhere", F_OK), 0);
    unlink("/var/run/hued.lock");
}

// A read-only /var/run: a lock file already there is taken all the same;
// with none there to create, the daemon says why and ends with status 1
// before it registers.
TEST(Startup, AReadOnlyVarRunStillLocksTheFileThatIsThere)
{
    Center center;
    ASSERT_TRUE(center.bound());
    writeFile("/var/run/hued.lock", "");
    ASSERT_EQ(std::system("mount -o remount,ro /var/run/"), 0);
    {
        Daemon first;
        first.start();
        ASSERT_NE(center.registration(), nullptr) << first.errors();
        ASSERT_TRUE(first.waitLog("Start passive observer")) << first.log();
        Daemon second;
        second.start();
        EXPECT_EQ(second.waitExit(), 3) << second.errors();
        EXPECT_EQ(center.registration(300), nullptr);
    }
    ASSERT_EQ(std::system("mount -o remount,rw /var/run/ && rm /var/run/hued.lock && mount -o remount,ro /var/run/"), 0);
    Daemon none;
    none.start();
    EXPECT_EQ(none.waitExit(), 1);
    EXPECT_EQ(none.errors(), "hued: can not open the lock /var/run/hued.lock: Read-only file system\n");
    EXPECT_EQ(center.registration(300), nullptr);
    EXPECT_EQ(std::system("mount -o remount,rw /var/run/"), 0);
}

// The log setting of the daemon's own section: option log 'error' keeps the
// ERROR lines only; the daemon's section is no bridge, even with a linkKey.
TEST(Startup, TheLogSettingKeepsOnlyErrorLines)
{
    Center center;
    ASSERT_TRUE(center.bound());
    struct {
        const char *config;
        bool debugLines;
    } cases[] = {
        {"config hued 'daemon'\n\toption log 'error'\n\toption linkKey k\n\toption mac 00:17:88:aa:bb:01\n", false},
        {"config hued 'daemon'\n\toption log 'debug'\n", true},
        {"config bridge 'daemon'\n\toption log 'error'\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        writeFile("/etc/config/philips_hue", c.config);
        unlink("/tmp/huebridge.lease");
        Daemon daemon;
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        // The start-up period's search fails here (no LAN address): an ERROR line.
        ASSERT_TRUE(daemon.waitLog(": generate_ssdp_fd fail\n")) << daemon.log();
        EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0) << daemon.errors() << daemon.log();
        const std::string log = daemon.log();
        EXPECT_EQ(log.find("[DEBUG]") != std::string::npos, c.debugLines) << log;
        EXPECT_NE(log.find("[ERROR][HUE](get_bridge_ip_num) "), std::string::npos) << log;
        EXPECT_EQ(log.find("this is a bridge"), std::string::npos) << log;
        EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
    }
    unlink("/etc/config/philips_hue");
}

TEST(Startup, RegistersBeforeItOpensItsEndpoint)
{
    const std::string trace = tempDir() + "/calls";
    Center center;
    Daemon daemon(DaemonOptions{"", "", "", {"OSMSG_TRACE=" + trace}});
    daemon.start();
    ASSERT_NE(center.registration(), nullptr) << daemon.log();
    ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    // Served once start-up is over: the daemon is not stopped inside it.
    ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    EXPECT_EQ(readFile(trace).rfind("msg_connCliAndSend 6\nmsg_init -1\nmsg_srvInit 13\n", 0), 0u)
        << readFile(trace);
}

// A receive that fails, as the router's library may, leaving the buffer
// holding the request before: that request is not served a second time, and
// the envelope still waiting is served next. Only a negative result is a
// failure: a library whose msg_srvInit returns the descriptor and whose
// msg_recv returns the bytes received is served as one that returns 0.
TEST(Receive, AFailedReceiveServesNothing)
{
    for (const char *results : {"OSMSG_RESULTS=zero", "OSMSG_RESULTS=counts"}) {
        SCOPED_TRACE(results);
        ControllerModule mod{kModule};
        Center center;
        // The third receive: the one after the two below have been served.
        Daemon daemon(DaemonOptions{"", mod.dir(), "", {"OSMSG_RECV_FAIL=3", results}});
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
        ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
        testsupport::writeFile(mod.callsFile(), "");
        ASSERT_EQ(resultOf(center.ask("get", "huebridge", "[1]")), 0);
        ASSERT_EQ(resultOf(center.ask("get", "huebridge", "[2]")), 0) << daemon.log();
        EXPECT_EQ(mod.calls(), "get_bridge [1]\nget_bridge [2]\n");
        EXPECT_EQ(count(daemon.log(), ": fail to recv msg\n"), 1) << daemon.log();
    }
}

class TimedClock : public Running {
protected:
    TimedClock() : Running("x10") {}
};

TEST_F(TimedClock, EveryTenthTickRefreshes)
{
    // The start-up refresh, then ticks 10, 20 and 30: about 3 s at ten times speed.
    ASSERT_TRUE(daemon.waitLog("into hue_updateDevInfo", 4, 20000)) << daemon.log();
    // Held still, so that the two files are read at one moment; a refresh
    // caught between its log line and its call counts one call short.
    daemon.signal(SIGSTOP);
    int calls = count(mod.calls(), "getlist_light");
    int refreshes = count(daemon.log(), "into hue_updateDevInfo");
    daemon.signal(SIGCONT);
    EXPECT_GE(calls, refreshes - 1);
    EXPECT_LE(calls, refreshes);
}

TEST_F(TimedClock, RequestsLessThanASecondApartHoldTicksOff)
{
    // A quarter of a second apart on the daemon's clock, for 20 of its
    // seconds: no wait ends by time-out, so no tick and no periodic refresh.
    for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(resultOf(center.ask("link", "all")), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(count(daemon.log(), "into hue_updateDevInfo"), 1) << daemon.log();
    // Quiet again: ticks resume and the 10th refreshes.
    EXPECT_TRUE(daemon.waitLog("into hue_updateDevInfo", 2, 20000));
}

// The memcheck run (scripts/valgrind.sh) puts valgrind in front of every
// daemon and holds each to what it leaves behind: a daemon that wrote no
// valgrind log, whose log counts errors, or that ended of a signal other than
// the stopping SIGTERM fails the test it ran in. Here with a stand-in for
// valgrind that writes the summary it is given (or none) and runs the daemon.
TEST(MemcheckVerdict, AMissingLogCountedErrorsOrAnUnexpectedEndFailTheTest)
{
    if (getenv("HUED_WRAPPER") || emulated())
        GTEST_SKIP() << "the run's own wrapper (or the emulator) is in front of the daemon";
    const std::string wrap = tempDir() + "/wrap";
    writeFile(wrap, "#!/bin/sh\n"
                    "[ \"$1\" = none ] || echo \"==1== ERROR SUMMARY: $1 errors from $1 contexts\" >\"$2/valgrind.log\"\n"
                    "shift 2\nexec \"$@\"\n");
    ASSERT_EQ(chmod(wrap.c_str(), 0755), 0);
    struct {
        const char *summary;  // "none": no log
        int signal;           // sent before the daemon is stopped; 0: none
        const char *failure;  // null: a clean run
    } cases[] = {
        {"0", 0, nullptr},
        {"none", 0, "the wrapped daemon wrote no valgrind log"},
        {"2", 0, "valgrind found errors in the daemon"},
        {"0", SIGABRT, "the wrapped daemon ended with status 134"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.summary) + ", signal " + std::to_string(c.signal));
        setenv("HUED_WRAPPER", (wrap + " " + c.summary + " {dir}").c_str(), 1);
        auto run = [&] {
            Center center;
            Daemon daemon;
            ASSERT_TRUE(center.bound());
            daemon.start();
            ASSERT_NE(center.registration(), nullptr) << daemon.log();
            ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
            if (c.signal) {
                daemon.signal(c.signal);
                EXPECT_EQ(daemon.waitExit(), 128 + c.signal);
            }
        };
        if (c.failure)
            EXPECT_NONFATAL_FAILURE(run(), c.failure);
        else
            run();
    }
    unsetenv("HUED_WRAPPER");
}

}  // namespace
