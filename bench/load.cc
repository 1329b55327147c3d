// The whole-daemon load driver: starts the real hued in the sandbox with the
// simulated controller, plays the IoT center on endpoint 6, and times round
// trips beside their floors measured in this same run:
//   - a bare messaging round trip: two envelopes through the messaging
//     library, to an echo process that zero-fills its reply as hued does;
//   - a bare controller call (fresh Lua state, libraries, require, call,
//     close) on the same state file the daemon's controller reads;
//   - bare json-c serialisation of the JSON the daemon sends, and a load of
//     the same configuration file with the same uci reader.
// Then it reads the daemon's resident memory from /proc before and after a
// long mixed load.
//
// hued_load [--smoke]: --smoke runs a handful of requests (for CI).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
void registerTriggers(Center &c, int n)
{
    for (int first = 0; first < n; first += 40) {
        std::string list = "[";
        for (int i = first; i < n && i < first + 40; ++i) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "%s{\"fixed\":{\"id\":\"%d\",\"category\":\"bench\"},\"detail\":{\"triggerType\":0,"
                          "\"onoff\":%d}}",
                          i == first ? "" : ",", 1 + i % bench::kLights, i % 2);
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

}  // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (argc > 1 && !smoke) {
        std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!sandbox::enter({HUE_SOURCE_DIR, HUE_BINARY_DIR}, &why)) {
        std::fprintf(stderr, "cannot enter the sandbox: %s\n", why.c_str());
        return 1;
    }
    // The driver, the echo process and hued take turns, never run at once:
    // on one CPU, none of them waits for a wake-up on another core, and the
    // machine's other work falls on all of them alike.
    const int cpu = bench::pinToOneCpu();
    const int samples = smoke ? 3 : 400;
    const int triggers = smoke ? 40 : bench::kTriggers;
    const int mixed = smoke ? 50 : 10000;
    const int settleMs = smoke ? 200 : 1500;

    if (!bench::writeText(hue::HUE_CONFIG_FILE, bench::hueConfig(bench::kLights))) {
        std::fprintf(stderr, "cannot write %s\n", hue::HUE_CONFIG_FILE);
        return 1;
    }
    Echo echo;
    Center center;
    testsupport::DaemonOptions opts;
    opts.simState = bench::simState(0);
    testsupport::Daemon daemon(opts);
    daemon.start();
    if (!center.bound() || !center.registration(10000)) {
        std::fprintf(stderr, "hued did not register\n");
        return 1;
    }
    // The bare controller calls read the daemon's own state file.
    setenv("LUA_PATH", HUE_SOURCE_DIR "/platform/lua/?.lua;;", 1);
    setenv("HUE_SIM_STATE", daemon.statePath().c_str(), 1);

    auto getBridge = Center::build("get", "huebridge", kGetBridgeList);
    auto getLight = Center::build("get", "light", lightRequest(bench::kLights / 2));
    auto getList = Center::build("getlist", "light");
    auto getBridges = Center::build("getlist", "huebridge");
    auto linkLight = Center::build("link", "light");

    // Resident memory right after start-up: the cache holds no light yet.
    center.must(*getBridges);
    center.drain(settleMs);
    const long rssStart = procStatusKb(daemon.pid());

    // 150 lights, read at the next light query, and the triggers.
    bench::writeText(daemon.statePath(), bench::simState(bench::kLights));
    center.must(*linkLight);
    center.must(*getList);
    registerTriggers(center, triggers);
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

    bench::header("whole daemon through the messaging library, medians in microseconds");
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
    int status = 0;
    if (waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid()) {
        std::fprintf(stderr, "hued ended during the run\n");
        return 1;
    }
    return g_failures == 0 ? 0 : 1;
}
