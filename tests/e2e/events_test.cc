// The event listener (controller/bin/hued-events) with the real daemon and
// the real controller module against simulated bridges (hue-fakebridge):
// a wall switch noticed through the stream well before the 10 s refresh,
// 1 s flicks noticed both ways, a twenty-lamp change in a few refreshes, a
// dropped stream and a silent one caught up, an impostor at the bridge's
// address refused, the poll alone once the listener is killed,
// bridges without API v2 polled only, hostile streams with the listener's
// memory bounded and the daemon serving, and no key in any log line.
//
// Real clock: the point is how long a change takes against the 10 s
// refresh, so libfaketime would hide it (and valgrind's slowdown would
// bend it: scripts/valgrind.sh leaves Timed* out). Bounds are generous.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/module_fixture.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

const char *kA = "001788FFFE664DE3";    // "both": HTTPS and HTTP, twenty lamps
const char *kPro = "C42996FFFE112233";  // a Bridge Pro: HTTPS only
const char *kB = "ECB5FAFFFE0A1B2C";    // the round gen-1 bridge: HTTP only
const char *kOld = "001788FFFE0A0B0C";  // a square bridge on firmware without API v2

const char *kConfig = R"(config bridge 'hall'
	option mac '00:17:88:66:4d:e3'

config bridge 'pro'
	option mac 'c4:29:96:11:22:33'

config bridge 'attic'
	option mac 'ec:b5:fa:0a:1b:2c'

config bridge 'old'
	option mac '00:17:88:0a:0b:0c'
)";

// The listener as procd runs it: in the foreground, its lines on standard
// error, the module's directories on LUA_PATH.
class Listener {
public:
    Listener() : dir_(tempDir()) {}
    ~Listener() { kill(); }
    void start(const std::vector<std::string> &args = {"--rescan", "1"})
    {
        std::vector<std::string> argv = {"lua5.1", std::string(HUE_SOURCE_DIR) + "/controller/bin/hued-events"};
        argv.insert(argv.end(), args.begin(), args.end());
        started_ = log().size();
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                _exit(127);
            setenv("LUA_PATH", (controllerLuaPath() + "/?.lua;;").c_str(), 1);
            std::vector<char *> words;
            for (auto &w : argv)
                words.push_back(w.data());
            words.push_back(nullptr);
            execvp(words[0], words.data());
            _exit(127);
        }
    }
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return readFile(dir_ + "/log"); }
    // Waits for needle in the log past offset from (in the last start's lines only, with fresh).
    bool waitLog(const std::string &needle, int timeoutMs = 10000, bool fresh = false, size_t from = 0) const
    {
        if (fresh)
            from = started_;
        for (auto until = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < until;) {
            if (log().find(needle, from) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    size_t started_ = 0;
};

// CPU seconds a process has used (user and system), from /proc/PID/stat.
double cpuSeconds(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class TimedEvents : public ModuleFixture {
protected:
    TimedEvents()
        : ModuleFixture({std::string("a:") + kA + ":192.168.77.10:both:20",
                         std::string("pro:") + kPro + ":192.168.77.12:https:2",
                         std::string("b:") + kB + ":192.168.77.11:http:2",
                         std::string("old:") + kOld + ":192.168.77.13:both:1:nov2",
                         // Another host that names itself the first bridge, with a certificate of its own.
                         std::string("evil:") + kA + ":192.168.77.10:both:0:off"})
    {
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(prepare(kConfig,
                                        "0 00:17:88:66:4d:e3 192.168.77.10 a\n0 c4:29:96:11:22:33 192.168.77.12 pro\n"
                                        "0 ec:b5:fa:0a:1b:2c 192.168.77.11 b\n0 00:17:88:0a:0b:0c 192.168.77.13 old\n",
                                        {"/etc/hued-controller.json", "/var/run/hued/down.json", "/tmp/huebridge.lease"}));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        listener.start();
    }
    void TearDown() override
    {
        // No key in any line of the daemon's or the listener's.
        for (const char *section : {"hall", "pro", "attic", "old"}) {
            std::string key = configuredKey(section);
            if (key.empty())
                continue;
            EXPECT_EQ(daemon.log().find(key), std::string::npos) << section;
            EXPECT_EQ(daemon.errors().find(key), std::string::npos) << section;
            EXPECT_EQ(listener.log().find(key), std::string::npos) << section;
        }
    }
    // Pairs the bridges, then one refresh: the module pins their
    // certificates, which is what the listener waits for.
    void link(std::vector<std::pair<const char *, const char *>> bridges)
    {
        for (auto &[name, id] : bridges)
            ASSERT_NO_FATAL_FAILURE(ModuleFixture::link(name, id));
        center.ask("link", "light");
        ASSERT_NE(listOf(center.ask("getlist", "light")), "") << daemon.log();
    }
    // Registers a trigger on light id (fires on off); notices then come at every change of its "on".
    void watch(const char *id)
    {
        std::string list = std::string(R"([{"fixed":{"id":")") + id +
                           R"(","category":"wall"},"detail":{"triggerType":0,"onoff":0}}])";
        ASSERT_EQ(resultOf(center.ask("trig_reg", "light", list.c_str())), 0) << daemon.log();
    }
    int eventRefreshes(const char *id = nullptr)
    {
        return count(daemon.log(), id ? std::string("event-driven refresh (lights of bridge ") + id + ")"
                                      : std::string("event-driven refresh ("));
    }
    Listener listener;
};

TEST_F(TimedEvents, AWallSwitchIsNoticedThroughTheStreamLongBeforeThePoll)
{
    link({{"a", kA}, {"pro", kPro}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    ASSERT_TRUE(fake.waitStreams("pro", 1)) << listener.log();
    watch("1");
    int before = eventRefreshes(kA);
    auto t0 = Clock::now();
    command("a light 1 on=false");
    ASSERT_TRUE(center.waitNotices(1, 15000)) << daemon.log();
    double took = seconds(t0);
    EXPECT_NE(center.notices()[0].list.find(R"("triggered": 1)"), std::string::npos) << center.notices()[0].list;
    EXPECT_GT(eventRefreshes(kA), before) << daemon.log();
    EXPECT_LT(took, 5.0);
    std::printf("wall switch to notice: %.3f s\n", took);

    // On and off again within a second: both notices.
    command("a light 1 on=true");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    command("a light 1 on=false");
    ASSERT_TRUE(center.waitNotices(3, 5000)) << daemon.log();
    EXPECT_NE(center.notices()[1].list.find(R"("triggered": 0)"), std::string::npos) << center.notices()[1].list;
    EXPECT_NE(center.notices()[2].list.find(R"("triggered": 1)"), std::string::npos) << center.notices()[2].list;
    EXPECT_LT(seconds(t0), 10.0) << "the flicks waited for the poll";

    // The listener opened each stream once, and said so in one line each.
    EXPECT_EQ(fake.streamsOpened("a"), 1);
    EXPECT_EQ(count(listener.log(), "stream open"), 2) << listener.log();
}

TEST_F(TimedEvents, TwentyLampsChangedAtOnceCostAFewRefreshes)
{
    link({{"a", kA}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    int before = eventRefreshes();
    std::string scene = "a light 1 on=false";
    for (int n = 2; n <= 20; n++)
        scene += "\na light " + std::to_string(n) + " on=true";
    command(scene);
    ASSERT_TRUE(daemon.waitLog("event-driven refresh (", before + 1, 5000)) << daemon.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int refreshes = eventRefreshes() - before;
    std::printf("twenty lamps: %d event-driven refreshes\n", refreshes);
    EXPECT_GE(refreshes, 1);
    EXPECT_LE(refreshes, 3) << daemon.log();
}

TEST_F(TimedEvents, AChangeWhileTheStreamIsDownIsCaughtUp)
{
    link({{"a", kA}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    // An event first, so that there is an id to resume from.
    int before = eventRefreshes(kA);
    command("a light 3 on=true");
    ASSERT_TRUE(daemon.waitLog(std::string("event-driven refresh (lights of bridge ") + kA + ")", before + 1, 5000))
        << listener.log();
    watch("1");
    command("a events drop\na light 1 on=false");
    ASSERT_TRUE(center.waitNotices(1, 5000)) << daemon.log() << listener.log();
    EXPECT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    EXPECT_EQ(fake.streamsOpened("a"), 2);
    // Resumed where it stopped, the id as the bridge gave it.
    EXPECT_NE(fake.lastEventId("a").value_or("").find(':'), std::string::npos) << fake.state("a");
    EXPECT_TRUE(listener.waitLog("stream lost")) << listener.log();
}

// The bridge moves away and another host takes its old address, naming
// itself the bridge with another certificate: the listener's reconnects there
// are refused after the handshake, and the impostor never gets a request, so
// never the key.
TEST_F(TimedEvents, AnImpostorAtTheBridgesAddressNeverGetsTheKey)
{
    link({{"a", kA}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    const std::string key = configuredKey("hall");
    ASSERT_FALSE(key.empty());
    // The listener starts again once the impostor holds the address: its
    // first connection goes there. (A bridge that moves under an open stream
    // may leave it half dead: that is the silence bound's, and the watchdog's.)
    listener.kill();
    command("a move 192.168.77.20\nevil start");
    listener.start();
    ASSERT_TRUE(listener.waitLog("identity", 15000, true)) << listener.log();
    // A few more tries at the old address, each refused alike.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(fake.requests("evil").find("eventstream"), std::string::npos) << fake.requests("evil");
    EXPECT_EQ(fake.requests("evil").find(key), std::string::npos);
    EXPECT_EQ(fake.streamsOpened("evil"), 0) << fake.state("evil");
}

// The peers' most reported fault: a stream that stops without a word. A
// change the bridge never sent is caught up by the refresh the reopened
// stream asks for.
TEST_F(TimedEvents, ASilentStreamIsReopenedAndWhatItKeptBackIsCaughtUp)
{
    listener.kill();
    listener.start({"--rescan", "1", "--silence", "2"});
    link({{"a", kA}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    watch("1");
    command("a events silent\na light 1 on=false");
    ASSERT_TRUE(listener.waitLog("stream lost (silent for 2 s)", 10000, true)) << listener.log();
    ASSERT_TRUE(center.waitNotices(1, 5000)) << daemon.log() << listener.log();
    EXPECT_GE(eventRefreshes(kA), 1) << daemon.log();
}

TEST_F(TimedEvents, WithTheListenerKilledThePollAloneNotices)
{
    link({{"a", kA}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    listener.kill();
    watch("1");
    int before = eventRefreshes();
    command("a light 1 on=false");
    ASSERT_TRUE(center.waitNotices(1, 15000)) << daemon.log();
    EXPECT_EQ(eventRefreshes(), before);
}

TEST_F(TimedEvents, BridgesWithoutApiV2GetNoStreamAndArePolled)
{
    link({{"b", kB}, {"old", kOld}});
    // The old one is asked once and answers 404; the gen-1 one never.
    ASSERT_TRUE(listener.waitLog("bridge " + std::string(kOld) + ": no API v2")) << listener.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(fake.streamsOpened("old"), 0);
    EXPECT_EQ(count(fake.requests("old"), "/eventstream/clip/v2"), 1) << fake.requests("old");
    EXPECT_EQ(count(fake.requests("b"), "/eventstream"), 0) << fake.requests("b");
    EXPECT_EQ(listener.log().find(kB), std::string::npos) << listener.log();

    std::string list = listOf(center.ask("getlist", "light"));
    std::string lampOfB;
    for (const char *id : {"1", "2", "3"})
        if (member(list, id, "fixed", "bridge") == kB) {
            lampOfB = id;
            break;
        }
    ASSERT_FALSE(lampOfB.empty()) << list;
    watch(lampOfB.c_str());
    command("b light 1 on=false");
    ASSERT_TRUE(center.waitNotices(1, 15000)) << daemon.log();
    EXPECT_EQ(eventRefreshes(), 0) << daemon.log();
}

// Each hostile mode on one bridge while the other streams on, each with a
// listener started afresh (so that one mode's pauses do not delay the
// next): the stream is given up, the other bridge still wakes the daemon, the daemon serves, and the
// listener's memory stays bounded. Prints its resident size after each.
TEST_F(TimedEvents, HostileStreamsLeaveTheListenerBoundedAndTheDaemonServing)
{
    link({{"a", kA}, {"pro", kPro}});
    ASSERT_TRUE(fake.waitStreams("a", 1)) << listener.log();
    ASSERT_TRUE(fake.waitStreams("pro", 1)) << listener.log();
    std::printf("listener with two streams: VmRSS %ld kB, VmHWM %ld kB\n", procStatusKb(listener.pid(), "VmRSS:"),
                procStatusKb(listener.pid(), "VmHWM:"));
    const long kHwmBoundKb = 64 * 1024;
    struct Case {
        const char *mode;
        const char *logged;   // in the listener's line once it gave the stream up
        int waitMs;
    } cases[] = {
        {"endless", "line too long", 10000},
        {"big", "stream lost", 10000},   // its 10 MB are one line: "line too long" as a rule
        {"garbage", "no event of the expected form", 10000},
        {"drip", "took longer than", 30000},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        if (n++ > 0) {
            command("a events normal");
            listener.kill();
            listener.start();
            ASSERT_TRUE(listener.waitLog("bridge " + std::string(kPro) + ": stream open", 10000, true)) << listener.log();
        }
        size_t from = listener.log().size();
        double cpu = cpuSeconds(listener.pid());
        auto t0 = Clock::now();
        command(std::string("a events ") + c.mode);
        command("a light 3 on=" + std::string(n % 2 ? "false" : "true"));   // something to send
        EXPECT_TRUE(listener.waitLog(c.logged, c.waitMs, false, from)) << listener.log();
        // The other bridge's stream still wakes the daemon.
        int before = eventRefreshes(kPro);
        command("pro light 1 on=" + std::string(n % 2 ? "false" : "true"));
        EXPECT_TRUE(daemon.waitLog(std::string("event-driven refresh (lights of bridge ") + kPro + ")", before + 1, 5000))
            << listener.log();
        EXPECT_NE(listOf(center.ask("getlist", "huebridge")), "");
        EXPECT_TRUE(listener.alive());
        long rss = procStatusKb(listener.pid(), "VmRSS:"), hwm = procStatusKb(listener.pid(), "VmHWM:");
        std::printf("after %s: VmRSS %ld kB, VmHWM %ld kB, CPU %.2f s in %.1f s\n", c.mode, rss, hwm,
                    cpuSeconds(listener.pid()) - cpu, seconds(t0));
        EXPECT_GT(hwm, 0);
        EXPECT_LT(hwm, kHwmBoundKb);
    }
}

}  // namespace
