// The whole-daemon load driver: starts the real hued in the sandbox, plays the
// IoT center on endpoint 6 through the messaging library, and measures
// requests beside their floors, taken in the same run, in turn:
//   - a bare messaging round trip: two envelopes through the messaging
//     library, to an echo process that zero-fills its reply as hued does;
//   - a bare controller call (fresh Lua state, libraries, require, call,
//     close) of the same module;
//   - bare json-c serialisation of the JSON the daemon sends, and a load of
//     the same configuration file with the same uci reader.
// The daemon's standard output is a pipe that another process reads, as
// procd's; the driver, the echo process, the log's reader and hued share one
// CPU.
//
// hued_load [--smoke] [--sim] [--lights N] [--triggers N]
//   default: a controller module that answers every call with a constant text
//     (so that all the daemon spends around it is its own); each figure is
//     the CPU time of the daemon itself per request (/proc/PID/schedstat),
//     each floor the CPU time of the bare program per operation;
//   --sim: the simulated controller; round trips as the IoT center sees them,
//     then resident memory before and after a long mixed load.
//   --smoke: a handful of requests (for CI).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/fixture.h"
#include "bench/floors.h"
#include "common/json.h"
#include "core/link/msg.h"
#include "lights/lookup.h"
#include "tests/support/daemon.h"
#include "tests/support/endpoint.h"
#include "tests/support/lua_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace {

using testsupport::Endpoint;
using testsupport::procStatusKb;

constexpr int kEchoEndpoint = 21;
constexpr int kEchoReplyEndpoint = 22;
constexpr int32_t kEchoStop = 0x5eed;
const char *const kGetBridgeList = "[{\"fixed\":{\"id\":\"001788FFFE664DE3\"}}]";

int g_failures = 0;
long g_notices = 0;

// The echo side of the bare round trip, in a process of its own as the daemon is.
[[noreturn]] void echoProcess()
{
    Endpoint in(kEchoEndpoint);
    static MsgEnvelope reply;
    MsgCtx cli{};
    for (;;) {
        const MsgEnvelope *env = in.receive(2000);
        if (!env)
            continue;
        if (env->type == kEchoStop)
            _exit(0);
        std::memset(&reply, 0, sizeof reply);
        reply.type = hue::CMSG_IOT_MSG;
        reply.senderId = hue::HUE_ENDPOINT;
        reply.body.iot.header = env->body.iot.header;
        (void)msg_connCliAndSend(kEchoReplyEndpoint, &cli, &reply);
    }
}

class Center {
public:
    Center() : ep_(hue::IOT_CENTER_ENDPOINT) {}
    bool bound() const { return ep_.bound(); }

    bool registration(int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            const MsgEnvelope *env = ep_.receive(100);
            if (env && env->type == hue::CMSG_IOT_REG)
                return true;
        }
        return false;
    }

    // A request envelope built once and sent many times; seq is renewed per send.
    static std::unique_ptr<MsgEnvelope> build(const char *op, const char *object, const std::string &list = "")
    {
        return testsupport::request(op, object, list.c_str());
    }

    // Sends req and waits for its reply; notices that come first are counted
    // and dropped. Null on time-out.
    const MsgEnvelope *ask(MsgEnvelope &req)
    {
        req.body.iot.header.seqNum = ++seq_;
        MsgCtx cli{};
        // hued opens its endpoint only after its registration has gone out.
        int tries = 0;
        while (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, &req) != 0) {
            if (++tries == 100)
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int waited = 0; waited < 20000; waited += 1) {
            const MsgEnvelope *env = ep_.receive(1000);
            if (!env) {
                waited += 999;
                continue;
            }
            if (env->type != hue::CMSG_IOT_MSG)
                continue;
            if (std::strcmp(env->body.iot.header.op, "trig_notice") == 0) {
                ++g_notices;
                continue;
            }
            if (env->body.iot.header.seqNum == seq_)
                return env;
        }
        return nullptr;
    }

    // ask, counting a missing reply or a non-zero result as a failure.
    const MsgEnvelope *must(MsgEnvelope &req)
    {
        const MsgEnvelope *r = ask(req);
        if (!r || r->body.iot.header.result != 0) {
            if (++g_failures <= 5)
                std::fprintf(stderr, "request %s %s: %s\n", req.body.iot.header.op, req.body.iot.header.object,
                             r ? ("result " + std::to_string(r->body.iot.header.result)).c_str() : "no reply");
        }
        return r;
    }

    long asked() const { return seq_ - 1000; }

    // Drains notices that arrive with no request outstanding.
    void drain(int ms)
    {
        for (int waited = 0; waited < ms; waited += 50)
            if (ep_.receive(50))
                ++g_notices;
    }

private:
    Endpoint ep_;
    uint32_t seq_ = 1000;
};

// The bare messaging round trip: two envelopes, the second zero-filled.
class Echo {
public:
    Echo() : back_(kEchoReplyEndpoint), req_(testsupport::request("get", "light"))
    {
        pid_ = fork();
        if (pid_ == 0)
            echoProcess();
        // The first round trip also waits for the echo process to bind.
        for (int i = 0; i < 200 && !roundTrip(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Echo()
    {
        req_->type = kEchoStop;
        MsgCtx cli{};
        (void)msg_connCliAndSend(kEchoEndpoint, &cli, req_.get());
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool roundTrip()
    {
        MsgCtx cli{};
        if (msg_connCliAndSend(kEchoEndpoint, &cli, req_.get()) != 0)
            return false;
        return back_.receive(2000) != nullptr;
    }

private:
    Endpoint back_;
    std::unique_ptr<MsgEnvelope> req_;
    pid_t pid_ = -1;
};

std::string lightRequest(int id, const char *detail = nullptr)
{
    std::string s = "[{\"fixed\":{\"id\":\"" + std::to_string(id) + "\"}";
    if (detail)
        s += std::string(",\"detail\":") + detail;
    return s + "}]";
}

// Registers n triggers over the lights, 40 per request.
void registerTriggers(Center &c, int n, int lights)
{
    for (int first = 0; first < n; first += 40) {
        std::string list = "[";
        for (int i = first; i < n && i < first + 40; ++i) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "%s{\"fixed\":{\"id\":\"%d\",\"category\":\"bench\"},\"detail\":{\"triggerType\":0,"
                          "\"onoff\":%d}}",
                          i == first ? "" : ",", 1 + i % lights, i % 2);
            list += buf;
        }
        list += "]";
        auto req = Center::build("trig_reg", "trigger", list);
        c.must(*req);
    }
}

struct Samples {
    std::vector<double> v;
    template <class F> void take(int n, F f)
    {
        for (int i = 0; i < n; ++i) {
            const double t0 = bench::nowUs();
            f();
            v.push_back(bench::nowUs() - t0);
        }
    }
    double med() const { return bench::median(v); }
};


// CPU time a process has spent (user and kernel, any CPU), in microseconds.
double processCpuUs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1000;
}

double threadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// What the log's reader has taken so far, in memory shared with it.
struct LogCounts {
    std::atomic<long> bytes{0}, lines{0}, requests{0};
};

// The reader of the daemon's log: a process of its own that takes what comes
// through the pipe, as procd takes it for the system log, and counts the
// lines (storing them would fill the sandbox's /tmp: a run writes hundreds of
// megabytes).
class LogReader {
public:
    LogReader()
    {
        void *m = mmap(nullptr, sizeof(LogCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED || pipe2(fds_, O_CLOEXEC) != 0)
            return;
        counts_ = new (m) LogCounts;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds_[1]);
            take(fds_[0], *counts_);
        }
        close(fds_[0]);
    }
    int writeEnd() const { return fds_[1]; }
    // Once the daemon holds its copy.
    void started()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    // Waits until the reader has taken the first lines of n requests.
    bool requestsSeen(long n, int timeoutMs) const
    {
        for (int waited = 0; counts_ && waited < timeoutMs; waited += 10) {
            if (counts_->requests >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return counts_ && counts_->requests >= n;
    }
    const LogCounts &counts() const { return *counts_; }
    ~LogReader()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        // Before the daemon ends: the pipe would not close until then.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    [[noreturn]] static void take(int fd, LogCounts &c)
    {
        static const std::string line = "][HUE](", request = "recv CMSG_IOT_MSG";
        static char buf[65536];
        std::string text;  // the chunk after the end of the one before, which may hold a needle's start
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(0);
            const size_t kept = text.size();
            text.append(buf, static_cast<size_t>(n));
            for (const std::string *needle : {&line, &request}) {
                long found = 0;
                for (size_t at = text.find(*needle); at != std::string::npos; at = text.find(*needle, at + 1))
                    if (at + needle->size() > kept)
                        ++found;
                (needle == &line ? c.lines : c.requests) += found;
            }
            c.bytes += n;
            text.erase(0, text.size() - std::min(text.size(), request.size() - 1));
        }
    }

    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
    LogCounts *counts_ = nullptr;
};

// The daemon started with opts, its log on a pipe to the reader, beside the
// echo process and the IoT center's endpoint.
struct Rig {
    Echo echo;
    Center center;
    testsupport::Daemon daemon;
    LogReader reader;  // after the daemon: ends first, as the pipe stays open while the daemon lives
    explicit Rig(const testsupport::DaemonOptions &opts) : daemon(opts)
    {
        daemon.stdoutTo(reader.writeEnd());
        daemon.start();
        reader.started();
    }
    bool registered()
    {
        if (center.bound() && center.registration(10000))
            return true;
        std::fprintf(stderr, "hued did not register\n");
        return false;
    }
};

// The CPU time of pid (0: this thread) per call of f, over n calls.
template <class F> double cpuPerCall(pid_t pid, int n, F f)
{
    const double t0 = pid ? processCpuUs(pid) : threadCpuUs();
    for (int i = 0; i < n; ++i)
        f();
    return ((pid ? processCpuUs(pid) : threadCpuUs()) - t0) / n;
}

struct Options {
    bool smoke = false, sim = false;
    int lights = bench::kLights, triggers = bench::kTriggers;
};

int runConst(const Options &o);
int runSim(const Options &o);

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            o.smoke = true;
        else if (a == "--sim")
            o.sim = true;
        else if ((a == "--lights" || a == "--triggers") && i + 1 < argc)
            (a == "--lights" ? o.lights : o.triggers) = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--smoke] [--sim] [--lights N] [--triggers N]\n", argv[0]);
            return 2;
        }
    }
    if (o.lights < 1 || o.lights > 560 || o.triggers < 0 || o.triggers > 800) {
        std::fprintf(stderr, "--lights is 1 to 560 (the reply's size), --triggers 0 to 800\n");
        return 2;
    }
    if (o.smoke)
        o.triggers = std::min(o.triggers, 40);
    std::string why;
    if (!sandbox::enter({HUE_SOURCE_DIR, HUE_BINARY_DIR}, &why)) {
        std::fprintf(stderr, "cannot enter the sandbox: %s\n", why.c_str());
        return 1;
    }
    if (!bench::writeText(hue::HUE_CONFIG_FILE, bench::hueConfig(o.lights))) {
        std::fprintf(stderr, "cannot write %s\n", hue::HUE_CONFIG_FILE);
        return 1;
    }
    // The driver, the echo process, the log's reader and hued take turns,
    // never run at once: on one CPU, none of them waits for a wake-up on
    // another core, and the machine's other work falls on all of them alike.
    bench::pinToOneCpu();
    return o.sim ? runSim(o) : runConst(o);
}

namespace {

// The daemon's own cost: the constant controller, the daemon's CPU time per
// request against the bare programs' per operation.
int runConst(const Options &o)
{
    const int rounds = o.smoke ? 2 : 150;
    const int batch = o.smoke ? 2 : 10;
    const std::string luaDir = "/tmp/bench/const";
    mkdir("/tmp/bench", 0755);
    mkdir(luaDir.c_str(), 0755);
    mkdir((luaDir + "/luci").c_str(), 0755);
    mkdir((luaDir + "/luci/model").c_str(), 0755);
    if (!bench::writeText(luaDir + "/luci/model/hueCtrl.lua", bench::constController(o.lights))) {
        std::fprintf(stderr, "cannot write the controller module\n");
        return 1;
    }
    testsupport::DaemonOptions opts;
    opts.luaDir = luaDir;
    Rig rig(opts);
    if (!rig.registered())
        return 1;
    Echo &echo = rig.echo;
    Center &center = rig.center;
    testsupport::Daemon &daemon = rig.daemon;
    LogReader &reader = rig.reader;
    setenv("LUA_PATH", (luaDir + "/?.lua;;").c_str(), 1);
    auto must = [&](MsgEnvelope &req) { return center.must(req); };

    auto getBridge = Center::build("get", "huebridge", kGetBridgeList);
    auto getLight = Center::build("get", "light", lightRequest(o.lights / 2));
    auto getList = Center::build("getlist", "light");
    auto setLight = Center::build("set", "light", lightRequest(o.lights / 2, "{\"on\":1}"));
    must(*getList);
    for (int first = 0; first < o.triggers; first += 40) {
        std::string list = "[";
        for (int i = first; i < o.triggers && i < first + 40; ++i)
            list += std::string(i == first ? "" : ",") + "{\"fixed\":{\"id\":\"" + std::to_string(1 + i % o.lights) +
                    "\",\"category\":\"bench\"},\"detail\":{\"triggerType\":0,\"onoff\":" + std::to_string(i % 2) + "}}";
        auto req = Center::build("trig_reg", "trigger", list + "]");
        must(*req);
    }
    must(*setLight);  // the first trigger pass over the triggers
    center.drain(o.smoke ? 100 : 500);

    const MsgEnvelope *r = must(*getList);
    hue::JsonPtr listDoc(json_tokener_parse(r ? r->body.iot.list : "[]"));
    r = must(*getLight);
    hue::JsonPtr oneDoc(json_tokener_parse(r ? r->body.iot.list : "[]"));
    static char text[hue::IOT_LIST_SIZE];

    const pid_t hued = daemon.pid();
    Samples fLight, fList, fBridge, fSet, wLight, wList, trip, one, all, uci, luaBridge, luaSet, luaList;
    auto wall = [](Samples &w, int n, auto f) {
        const double t0 = bench::nowUs();
        for (int i = 0; i < n; ++i)
            f();
        w.v.push_back((bench::nowUs() - t0) / n);
    };
    for (int i = 0; i < rounds; ++i) {
        fLight.v.push_back(cpuPerCall(hued, batch, [&] { must(*getLight); }));
        trip.v.push_back(cpuPerCall(echo.pid(), batch, [&] { echo.roundTrip(); }));
        one.v.push_back(cpuPerCall(0, batch, [&] { bench::bareSerialise(oneDoc.get()); }));
        uci.v.push_back(cpuPerCall(0, batch, [&] { bench::bareUciLoad(hue::HUE_CONFIG_FILE); }));
        fList.v.push_back(cpuPerCall(hued, batch, [&] { must(*getList); }));
        all.v.push_back(cpuPerCall(0, batch, [&] { bench::bareSerialise(listDoc.get()); }));
        fBridge.v.push_back(cpuPerCall(hued, batch, [&] { must(*getBridge); }));
        luaBridge.v.push_back(cpuPerCall(0, batch, [&] { bench::bareLuaCall("get_bridge", kGetBridgeList, text, sizeof text); }));
        fSet.v.push_back(cpuPerCall(hued, batch, [&] { must(*setLight); }));
        luaSet.v.push_back(cpuPerCall(0, batch, [&] { bench::bareLuaCall("set_light", "[]", text, sizeof text); }));
        luaList.v.push_back(cpuPerCall(0, batch, [&] { bench::bareLuaCall("getlist_light", "{}", nullptr, 0, true); }));
        wall(wLight, batch, [&] { must(*getLight); });
        wall(wList, batch, [&] { must(*getList); });
    }
    // Every request's first line must have reached the log's reader.
    const long requests = center.asked();
    const bool complete = reader.requestsSeen(requests, 10000);

    char title[200];
    std::snprintf(title, sizeof title,
                  "whole daemon, constant controller, %d lights, %d triggers: CPU time per request, medians in "
                  "microseconds",
                  o.lights, o.triggers);
    bench::header(title);
    const double t = trip.med();
    bench::row("get light: hued", fLight.med(), t + one.med() + uci.med(), "us", "<= 2");
    bench::row("getlist light: hued", fList.med(), t + all.med() + uci.med(), "us", "<= 1.5");
    bench::row("get huebridge: hued", fBridge.med(), t + luaBridge.med(), "us", "(report)");
    bench::row("set light (call, refresh, two trigger passes): hued", fSet.med(), t + luaSet.med() + luaList.med(),
               "us", "(report)");
    std::printf("floors: messaging (the echo process per round trip) %.1f us, serialise one light %.1f us, serialise "
                "the list %.1f us, load the configuration %.1f us, bare call get_bridge %.1f us, set_light %.1f us, "
                "getlist_light with the parse %.1f us\n",
                t, one.med(), all.med(), uci.med(), luaBridge.med(), luaSet.med(), luaList.med());
    std::printf("round trips as the IoT center sees them (wall clock, all processes on one CPU): get light %.1f us, "
                "getlist light %.1f us\n",
                wLight.med(), wList.med());
    std::printf("log: %ld requests, %s; %ld lines, %ld bytes\n", requests,
                complete ? "every request's line reached the reader" : "LINES MISSING", reader.counts().lines.load(),
                reader.counts().bytes.load());
    return complete && g_failures == 0 ? 0 : 1;
}

int runSim(const Options &o)
{
    const bool smoke = o.smoke;
    const int cpu = sched_getcpu();
    const int samples = smoke ? 3 : 400;
    const int triggers = o.triggers;
    const int mixed = smoke ? 50 : 10000;
    const int settleMs = smoke ? 200 : 1500;

    testsupport::DaemonOptions opts;
    opts.simState = bench::simState(0);
    Rig rig(opts);
    if (!rig.registered())
        return 1;
    Echo &echo = rig.echo;
    Center &center = rig.center;
    testsupport::Daemon &daemon = rig.daemon;
    LogReader &reader = rig.reader;
    // The bare controller calls read the daemon's own state file.
    setenv("LUA_PATH", HUE_SOURCE_DIR "/platform/lua/?.lua;;", 1);
    setenv("HUE_SIM_STATE", daemon.statePath().c_str(), 1);

    auto getBridge = Center::build("get", "huebridge", kGetBridgeList);
    auto getLight = Center::build("get", "light", lightRequest(o.lights / 2));
    auto getList = Center::build("getlist", "light");
    auto getBridges = Center::build("getlist", "huebridge");
    auto linkLight = Center::build("link", "light");

    // Resident memory right after start-up: the cache holds no light yet.
    center.must(*getBridges);
    center.drain(settleMs);
    const long rssStart = procStatusKb(daemon.pid());

    // 150 lights, read at the next light query, and the triggers.
    bench::writeText(daemon.statePath(), bench::simState(o.lights));
    center.must(*linkLight);
    center.must(*getList);
    registerTriggers(center, triggers, o.lights);
    center.must(*linkLight);
    center.must(*getList);  // the first trigger pass over the registered triggers
    for (int i = 0; i < 250; ++i)  // fills the simulated controller's call log to its steady size
        center.must(*getBridges);
    center.drain(settleMs);
    const long rssLoaded = procStatusKb(daemon.pid());

    // The JSON the daemon serialises, parsed once for the bare serialisation.
    const MsgEnvelope *r = center.must(*getList);
    hue::JsonPtr listDoc(json_tokener_parse(r ? r->body.iot.list : "[]"));
    r = center.must(*getLight);
    hue::JsonPtr oneDoc(json_tokener_parse(r ? r->body.iot.list : "[]"));
    static char text[hue::IOT_LIST_SIZE];

    // One sample of each, in turn, so that a change in the machine's load
    // falls on figures and floors alike.
    Samples fBridge, fLight, fList, floorTrip, floorLua, floorOne, floorList, floorUci;
    for (int i = 0; i < samples; ++i) {
        fBridge.take(1, [&] { center.must(*getBridge); });
        floorLua.take(1, [&] { bench::bareLuaCall("get_bridge", kGetBridgeList, text, sizeof text); });
        floorTrip.take(1, [&] { echo.roundTrip(); });
        fLight.take(1, [&] { center.must(*getLight); });
        fList.take(1, [&] { center.must(*getList); });
        floorOne.take(1, [&] { bench::bareSerialise(oneDoc.get()); });
        floorList.take(1, [&] { bench::bareSerialise(listDoc.get()); });
        floorUci.take(1, [&] { bench::bareUciLoad(hue::HUE_CONFIG_FILE); });
    }

    // The long run: every 10th request sets a light, which refreshes the
    // cache and runs the trigger pass.
    std::vector<std::unique_ptr<MsgEnvelope>> sets;
    // Eight lights, each switched on and off in turn: every set changes a
    // light, and the triggers on it send their notices.
    for (int i = 0; i < 16; ++i)
        sets.push_back(Center::build("set", "light", lightRequest(1 + i / 2 * 17, i % 2 ? "{\"on\":1}" : "{\"on\":0}")));
    std::vector<std::unique_ptr<MsgEnvelope>> gets;
    for (int i = 0; i < 16; ++i)
        gets.push_back(Center::build("get", "light", lightRequest(1 + i * 9)));
    int refreshes = 0;
    const double t0 = bench::nowUs();
    // Resident memory along the way: a plateau is the allocator's high-water
    // mark, a steady climb a leak.
    std::string steps;
    for (int i = 0; i < mixed; ++i) {
        if (i > 0 && i % (mixed / 5) == 0)
            steps += " " + std::to_string(procStatusKb(daemon.pid()));
        switch (i % 10) {
        case 0:
            center.must(*sets[(i / 10) % sets.size()]);
            ++refreshes;
            break;
        case 1:
        case 4:
        case 7:
            center.must(*gets[i % gets.size()]);
            break;
        case 2:
        case 5:
            center.must(*getList);
            break;
        case 3:
        case 8:
            center.must(*getBridge);
            break;
        default:
            center.must(*getBridges);
            break;
        }
    }
    const double mixedSeconds = (bench::nowUs() - t0) / 1e6;
    center.drain(settleMs);
    const long rssAfter = procStatusKb(daemon.pid());

    bench::header("whole daemon, simulated controller: round trips through the messaging library, medians in "
                  "microseconds");
    const double trip = floorTrip.med();
    bench::row("round trip get huebridge", fBridge.med(), trip + floorLua.med(), "us", "<= 1.15");
    bench::row("round trip get light (150 lights, 150 sections)", fLight.med(), trip + floorOne.med() + floorUci.med(),
               "us", "<= 1.5");
    bench::row("round trip getlist light (150 lights, 150 sections)", fList.med(),
               trip + floorList.med() + floorUci.med(), "us", "<= 1.5");
    std::printf("floors: messaging round trip %.1f us, bare controller call get_bridge %.1f us, serialise one light "
                "%.1f us, serialise 150 lights %.1f us, load the configuration %.1f us\n",
                trip, floorLua.med(), floorOne.med(), floorList.med(), floorUci.med());
    std::printf("(all on CPU %d)\n", cpu);
    std::printf("\n== resident memory of hued (VmRSS, kB)\n");
    std::printf("after start-up, empty cache                 %8ld\n", rssStart);
    std::printf("idle, 150 lights cached, %d triggers       %8ld\n", triggers, rssLoaded);
    std::printf("after %d mixed requests (%d refreshes)  %8ld   growth %+ld kB  (%.1f s; peak VmHWM %ld)\n", mixed,
                refreshes, rssAfter, rssAfter - rssLoaded, mixedSeconds, procStatusKb(daemon.pid(), "VmHWM:"));
    std::printf("along the way, every %d requests:%s\n", mixed / 5, steps.c_str());
    std::printf("trigger notices received: %ld; failed requests: %d\n", g_notices, g_failures);
    const bool complete = reader.requestsSeen(center.asked(), 10000);
    std::printf("log: %ld requests, %s; %ld lines, %ld bytes\n", center.asked(),
                complete ? "every request's line reached the reader" : "LINES MISSING", reader.counts().lines.load(),
                reader.counts().bytes.load());
    int status = 0;
    if (waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid()) {
        std::fprintf(stderr, "hued ended during the run\n");
        return 1;
    }
    return complete && g_failures == 0 ? 0 : 1;
}

}  // namespace
