// From a change behind the daemon's back to the automation notice, real
// clock: the real daemon and controller module against a simulated bridge
// (hue-fakebridge, twenty lamps), once with the 10 s poll alone and once with
// the event listener (controller/bin/hued-events) beside it.
//   - switches: lamp 1 switched at the wall TRIALS times (default 20) at
//     random moments; min, median and max from the change to its notice;
//   - flicks: lamp 2 switched on and off again one second later; how many of
//     the TRIALS flicks gave both notices;
//   - a scene: all twenty lamps switched at once; the event-driven refreshes
//     it caused;
//   - the cost of an event-driven refresh, as a request sees it: a light
//     query sent right after a wake datagram against one sent alone
//     (medians of 30).
//   hued_eventbench [--trials N] [--stream-only] [--verbose] [--smoke]
// --verbose: each trial's figure on stderr.
// --smoke (CI): two switches and two flicks with the listener, the rest left
// out; it checks that the pieces meet, not how fast.
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tools/sandbox/sandbox.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

const char *kA = "001788FFFE664DE3";
const int kLamps = 20;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The listener as procd would run it, with the tests' module path.
pid_t startListener()
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LUA_PATH", (std::string(HUE_SOURCE_DIR) + "/controller/lua/?.lua;" + HUE_SOURCE_DIR +
                            "/platform/lua-uci/?.lua;;").c_str(), 1);
        const std::string prog = std::string(HUE_SOURCE_DIR) + "/controller/bin/hued-events";
        int out = open("/tmp/hued-events.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execlp("lua5.1", "lua5.1", prog.c_str(), "--rescan", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void stopListener(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

struct Stats {
    double min = 0, median = 0, max = 0;
    int within1s = 0, n = 0, missed = 0;
};

Stats stats(std::vector<double> t, int missed)
{
    Stats s;
    s.missed = missed;
    s.n = static_cast<int>(t.size());
    if (t.empty())
        return s;
    std::sort(t.begin(), t.end());
    s.min = t.front();
    s.max = t.back();
    s.median = t[t.size() / 2];
    s.within1s = static_cast<int>(std::count_if(t.begin(), t.end(), [](double x) { return x <= 1.0; }));
    return s;
}

class Bench {
public:
    Bench()
        : fake({}, "192.168.77.1/24", {std::string("a:") + kA + ":192.168.77.10:both:" + std::to_string(kLamps)}),
          daemon(DaemonOptions{"", controllerLuaPath(), "", {}})
    {
    }

    bool setUp()
    {
        if (!fake.ready() || !center.bound())
            return false;
        setLanIp("192.168.77.1");
        writeFile("/etc/config/philips_hue", "config bridge 'hall'\n\toption mac '00:17:88:66:4d:e3'\n");
        writeFile("/tmp/udhcpd_br-lan.leases", "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n");
        daemon.start();
        if (!center.registration() || !daemon.waitLog("Start passive observer"))
            return false;
        fake.command("a press");
        if (resultOf(center.ask("link", "huebridge", bridgeList(kA).c_str())) != 0)
            return false;
        // Lamp 1 starts on: every lamp off, so that each switch is a change.
        fake.command("a light 1 on=false");
        center.ask("link", "light");
        center.ask("getlist", "light");
        // Repeating triggers on lamps 1 and 2, waiting for "on": a notice at
        // every change of either. Their first look (nothing to notice, both
        // off) comes with the refresh the next light query makes.
        if (resultOf(center.ask("trig_reg", "light",
                                R"([{"fixed":{"id":"1","category":"wall"},"detail":{"triggerType":0,"onoff":1}},)"
                                R"({"fixed":{"id":"2","category":"flick"},"detail":{"triggerType":0,"onoff":1}}])")) != 0)
            return false;
        center.ask("link", "light");
        center.ask("getlist", "light");
        return center.notices().empty();
    }

    // Switches lamp 1 trials times at random moments (a pause of lo to hi
    // seconds before each); the seconds from each change to its notice.
    Stats switches(int trials, double lo, double hi)
    {
        std::vector<double> t;
        int missed = 0;
        std::uniform_real_distribution<double> pause(lo, hi);
        for (int i = 0; i < trials; ++i) {
            sleepFor(pause(rng));
            size_t before = center.notices().size();
            on1 = !on1;
            // From before the command: its delivery to the simulated bridge counts too.
            auto t0 = Clock::now();
            fake.command(std::string("a light 1 on=") + (on1 ? "true" : "false"));
            if (center.waitNotices(before + 1, 25000))
                t.push_back(secondsSince(t0));
            else
                ++missed;
            if (verbose)
                std::fprintf(stderr, "switch %d: %.3f s (event-driven refreshes so far: %d)\n", i + 1,
                             t.empty() ? -1.0 : t.back(), count(daemon.log(), "event-driven refresh"));
        }
        return stats(t, missed);
    }

    // Lamp 2 on, one second, off again; how many flicks gave both notices.
    // settle: seconds after each flick for late notices (and the poll) to come.
    int flicks(int trials, double settle)
    {
        int both = 0;
        for (int i = 0; i < trials; ++i) {
            size_t before = center.notices().size();
            fake.command("a light 2 on=true");
            sleepFor(1.0);
            fake.command("a light 2 on=false");
            auto off = Clock::now();
            center.waitNotices(before + 2, static_cast<int>(settle * 1000));
            // The same time after every flick, notices or not: the next one
            // starts from a settled lamp and a refresh that has seen it.
            sleepFor(std::max(0.0, settle - secondsSince(off)));
            if (center.notices().size() >= before + 2)
                ++both;
        }
        return both;
    }

    // Every lamp switched in one go (a scene); the event-driven refreshes it caused.
    int scene()
    {
        const std::string mark = "event-driven refresh";
        sleepFor(2.0);
        int before = count(daemon.log(), mark);
        std::string cmd;
        for (int l = 1; l <= kLamps; ++l)
            cmd += "a light " + std::to_string(l) + " on=" + (sceneOn ? "true" : "false") + "\n";
        sceneOn = !sceneOn;
        fake.command(cmd);
        sleepFor(4.0);
        return count(daemon.log(), mark) - before;
    }

    // A light query right after a wake datagram, against one alone (ms, medians).
    std::pair<double, double> refreshCost(int n)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", "/var/run/hued/wake");
        auto timed = [&](bool wake) {
            std::vector<double> t;
            for (int i = 0; i < n; ++i) {
                sleepFor(0.3);
                auto t0 = Clock::now() + std::chrono::milliseconds(wake ? 5 : 0);
                if (wake) {
                    sendto(fd, "lights", 6, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
                    // The endpoint is served first: the request must come
                    // once the refresh has begun.
                    sleepFor(0.005);
                }
                center.ask("get", "light", R"([{"fixed":{"id":"3"}}])");
                t.push_back(secondsSince(t0) * 1000);
            }
            std::sort(t.begin(), t.end());
            return t[t.size() / 2];
        };
        // The wake is read first only when it is there before the request:
        // sent alone, it cannot be; sent just before, it nearly always is.
        double alone = timed(false), behind = timed(true);
        close(fd);
        return {alone, behind};
    }

    FakeBridge fake;
    Center center;
    Daemon daemon;
    std::mt19937 rng{std::random_device{}()};
    bool on1 = false, sceneOn = true, verbose = false;
};

void print(const char *what, const Stats &s)
{
    std::printf("%-34s %3d %7.2f %7.2f %7.2f   %2d of %d within 1 s%s\n", what, s.n, s.min, s.median, s.max,
                s.within1s, s.n + s.missed, s.missed ? " (some never noticed)" : "");
}

}  // namespace

int main(int argc, char **argv)
{
    int trials = 20;
    bool smoke = false, streamOnly = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else if (std::strcmp(argv[i], "--stream-only") == 0)
            streamOnly = true;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc)
            trials = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: hued_eventbench [--trials N] [--stream-only] [--verbose] [--smoke]\n");
            return 2;
        }
    }
    if (smoke) {
        trials = 2;
        streamOnly = true;
    }
    std::string why;
    if (!sandbox::enter({HUE_SOURCE_DIR, HUE_BINARY_DIR}, &why)) {
        std::fprintf(stderr, "cannot enter the sandbox: %s\n", why.c_str());
        return 1;
    }
    Bench b;
    b.verbose = verbose;
    if (!b.setUp()) {
        std::fprintf(stderr, "eventbench: set-up failed\n%s", b.daemon.log().c_str());
        return 1;
    }
    std::printf("== from a wall switch to its notice, seconds (real clock, %d lamps on one bridge)\n", kLamps);
    std::printf("%-34s %3s %7s %7s %7s\n", "", "n", "min", "median", "max");
    Stats poll{};
    int pollFlicks = -1;
    if (!streamOnly) {
        // Pauses of up to 11 s: the change falls anywhere in the poll's 10 s.
        poll = b.switches(trials, 0.5, 11.0);
        pollFlicks = b.flicks(trials, 12.0);
    }
    pid_t listener = startListener();
    if (!b.fake.waitStreams("a", 1, 15000)) {
        std::fprintf(stderr, "eventbench: the listener opened no stream\n%s", readFile("/tmp/hued-events.log").c_str());
        stopListener(listener);
        return 1;
    }
    Stats stream = b.switches(trials, 0.5, 3.0);
    int streamFlicks = b.flicks(trials, 2.5);
    int scene = smoke ? -1 : b.scene();
    std::pair<double, double> cost = smoke ? std::make_pair(0.0, 0.0) : b.refreshCost(30);
    stopListener(listener);

    if (!streamOnly)
        print("poll alone", poll);
    print("with the event stream", stream);
    if (pollFlicks >= 0)
        std::printf("1 s flicks with both notices: poll alone %d of %d\n", pollFlicks, trials);
    std::printf("1 s flicks with both notices: with the event stream %d of %d\n", streamFlicks, trials);
    if (scene >= 0)
        std::printf("a scene of %d lamps: %d event-driven refreshes\n", kLamps, scene);
    if (!smoke)
        std::printf("a light query: %.2f ms alone, %.2f ms behind an event-driven refresh (medians of 30)\n",
                    cost.first, cost.second);
    if (verbose)
        std::fprintf(stderr, "== the listener's lines\n%s", readFile("/tmp/hued-events.log").c_str());
    if (smoke && (stream.n < trials || streamFlicks < 1)) {
        std::fprintf(stderr, "eventbench: the stream's notices did not come\n%s\n%s", b.daemon.log().c_str(),
                     readFile("/tmp/hued-events.log").c_str());
        return 1;
    }
    return 0;
}
