// In-process benchmarks (Google Benchmark): the daemon's own functions run in
// this process, each beside the bare program that does the least the same
// work needs: against a controller module that answers with constant texts
// (the daemon's own cost; CPU time of this thread), and against the simulated
// controller.
//
// The daemon's log lines go to a pipe that another process reads (and keeps
// in a file in the sandbox's /tmp), as on a router they go to procd; the
// benchmark's own output keeps the original standard output.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <map>
#include <memory>
#include <string>

#include "bench/fixture.h"
#include "bench/floors.h"
#include "common/json.h"
#include "common/log.h"
#include "core/handlers.h"
#include "core/link/ctlcall.h"
#include "lights/devinfo.h"
#include "lights/lighthandlers.h"
#include "lights/lookup.h"
#include "lights/online.h"
#include "tools/sandbox/sandbox.h"
#include "trigger/trigger.h"

namespace {

const char *const kState = "/tmp/bench/sim_state.json";
const char *const kGetBridgeList = "[{\"fixed\":{\"id\":\"001788FFFE664DE3\"}}]";

// Static, as in the daemon: an IotMsg is too large for a stack frame here too.
hue::IotMsg g_req, g_reply;
char g_text[hue::IOT_LIST_SIZE];

const char *const kSimLuaPath = HUE_SOURCE_DIR "/platform/lua/?.lua;;";

// The constant controller of `lights` lights, `held` of them not answering.
std::string constDir(int lights, int held) { return "/tmp/bench/const-" + std::to_string(lights) + "-" + std::to_string(held); }

bool writeConstController(int lights, int held)
{
    const std::string d = constDir(lights, held);
    for (const std::string &sub : {d, d + "/luci", d + "/luci/model"})
        mkdir(sub.c_str(), 0755);
    return bench::writeText(d + "/luci/model/hueCtrl.lua", bench::constController(lights, held));
}

// Lua reads LUA_PATH at every new state: each benchmark chooses its module.
void useController(const std::string &luaPath) { setenv("LUA_PATH", luaPath.c_str(), 1); }
void useConst(int lights, int held) { useController(constDir(lights, held) + "/?.lua;;"); }

void useState(int held)
{
    bench::writeText(kState, bench::simState(bench::kLights, held));
}

// No cache, no online table, no triggers.
void resetDaemon()
{
    hue::hue_devInfoReset();
    hue::hue_onlineReset();
    hue::hue_trig_init();
    hue::l_trigRecHead = hue::l_trigRecTail = -1;
}

// Refreshes, timed, for as long as the benchmark asks.
void refreshAgain(benchmark::State &st)
{
    for (auto _ : st) {
        // A held light is shown from its last state only for its first
        // FAILURE_LIMIT - 1 misses: start every pass at the first miss again.
        st.PauseTiming();
        for (hue::OnlineEntry *e = hue::onlineTable; e; e = static_cast<hue::OnlineEntry *>(e->hh.next))
            e->failureCount = 0;
        st.ResumeTiming();
        hue::hue_updateDevInfo();
    }
    if (!hue::DevInfoCache)
        st.SkipWithError("no cache after the refresh");
}

// The cache as the daemon has it after start-up: one refresh, no triggers.
void freshDaemon(int held)
{
    useController(kSimLuaPath);
    resetDaemon();
    useState(0);
    hue::hue_updateDevInfo();
    if (held) {
        useState(held);
        hue::hue_updateDevInfo();
    }
}

// --- figure 1 without the messaging: a controller-backed call

void BM_bare_lua_get_bridge(benchmark::State &st)
{
    useController(kSimLuaPath);
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::bareLuaCall("get_bridge", kGetBridgeList, g_text, sizeof g_text));
}

void BM_daemon_get_bridge(benchmark::State &st)
{
    useController(kSimLuaPath);
    std::memset(&g_req, 0, sizeof g_req);
    std::strcpy(g_req.list, kGetBridgeList);
    for (auto _ : st)
        benchmark::DoNotOptimize(hue::hue_getHueBridge(g_req, g_reply));
}

// --- figure 3: the refresh

void BM_bare_lua_getlist_parse(benchmark::State &st)
{
    useController(kSimLuaPath);
    useState(static_cast<int>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::bareLuaCall("getlist_light", "{}", nullptr, 0, true));
}

void BM_daemon_refresh(benchmark::State &st)
{
    const int held = static_cast<int>(st.range(0));
    freshDaemon(held);
    refreshAgain(st);
}

// --- the refresh against the constant controller: args lights, held

void BM_const_bare_getlist_parse(benchmark::State &st)
{
    useConst(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::bareLuaCall("getlist_light", "{}", nullptr, 0, true));
}

void BM_const_daemon_refresh(benchmark::State &st)
{
    const int lights = static_cast<int>(st.range(0)), held = static_cast<int>(st.range(1));
    resetDaemon();
    useConst(lights, 0);
    hue::hue_updateDevInfo();
    useConst(lights, held);
    refreshAgain(st);
}

// --- figure 2 without the messaging: the cached light handlers

json_object *mergedCache()
{
    freshDaemon(0);
    hue::hue_mergeCfgAndCache(hue::DevInfoCache.get());
    return hue::DevInfoCache.get();
}

void BM_bare_serialise_list(benchmark::State &st)
{
    json_object *cache = mergedCache();
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::bareSerialise(cache));
}

void BM_bare_serialise_one(benchmark::State &st)
{
    json_object *cache = mergedCache();
    hue::JsonPtr one(json_object_new_array());
    json_object_array_add(one.get(), json_object_get(json_object_array_get_idx(cache, bench::kLights / 2)));
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::bareSerialise(one.get()));
}

void BM_bare_uci_load(benchmark::State &st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::bareUciLoad(hue::HUE_CONFIG_FILE));
}

void BM_daemon_merge(benchmark::State &st)
{
    json_object *cache = mergedCache();
    for (auto _ : st)
        hue::hue_mergeCfgAndCache(cache);
}

void BM_daemon_getlist_light(benchmark::State &st)
{
    mergedCache();
    std::memset(&g_req, 0, sizeof g_req);
    for (auto _ : st)
        benchmark::DoNotOptimize(hue::hue_getLightList(g_req, g_reply));
}

void BM_daemon_get_light(benchmark::State &st)
{
    mergedCache();
    std::memset(&g_req, 0, sizeof g_req);
    std::snprintf(g_req.list, sizeof g_req.list, "[{\"fixed\":{\"id\":\"%d\"}}]", bench::kLights / 2);
    for (auto _ : st)
        benchmark::DoNotOptimize(hue::hue_getLight(g_req, g_reply));
}

// --- the trigger pass: time per pass; instructions come from callgrind

void BM_daemon_trigger_pass(benchmark::State &st)
{
    freshDaemon(0);
    const int n = static_cast<int>(st.range(0));
    for (int i = 0; i < n; ++i) {
        hue::TrigRec r{};
        r.reqHeader.seqNum = static_cast<uint32_t>(1000 + i);
        std::snprintf(r.id, sizeof r.id, "%d", 1 + i % bench::kLights);
        std::strcpy(r.category, "bench");
        r.onoff = 1;
        r.lastVal = -1;
        hue::addHueTrig(r);
    }
    // The first pass records every light's value (and notifies no one here:
    // no IoT center is listening); later passes find nothing changed.
    hue::hue_trig_detectAll();
    for (auto _ : st)
        hue::hue_trig_detectAll();
}

// F with the daemon's log written to /dev/null instead of the log file: the
// difference is what writing the log lines costs (one write per line).
template <void (*F)(benchmark::State &)> void BM_log_to_null(benchmark::State &st)
{
    hue::hue_logFlush();
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    F(st);
    hue::hue_logFlush();
    dup2(saved, 1);
    close(saved);
}

// Median of each benchmark by name, for the table after the run.
class Collector : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is often a file.
    Collector() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> us, cpu;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if ((median || single) && !r.error_occurred) {
                us[r.run_name.str()] = r.GetAdjustedRealTime();
                cpu[r.run_name.str()] = r.GetAdjustedCPUTime();
            }
        }
        std::vector<Run> shown;
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration ? r.repetitions <= 1 : r.aggregate_name == "median")
                shown.push_back(r);
        ConsoleReporter::ReportRuns(shown);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    std::string why;
    if (!sandbox::enter({HUE_SOURCE_DIR, HUE_BINARY_DIR}, &why)) {
        std::fprintf(stderr, "cannot enter the sandbox: %s\n", why.c_str());
        return 1;
    }
    bench::pinToOneCpu();
    mkdir("/tmp/bench", 0755);
    setenv("LUA_PATH", HUE_SOURCE_DIR "/platform/lua/?.lua;;", 1);
    setenv("HUE_SIM_STATE", kState, 1);
    if (!bench::writeText(hue::HUE_CONFIG_FILE, bench::hueConfig(bench::kLights))) {
        std::fprintf(stderr, "cannot write %s\n", hue::HUE_CONFIG_FILE);
        return 1;
    }
    useState(0);
    // The simulated controller keeps its last 200 calls in its state file:
    // fill the log first, so that every measured call reads a file of one size.
    for (int i = 0; i < 210; ++i)
        bench::bareLuaCall("getlist_bridge", "{}", g_text, sizeof g_text);

    for (int lights : {10, bench::kLights, 500})
        for (int held : {0, lights / 5})
            if (!writeConstController(lights, held)) {
                std::fprintf(stderr, "cannot write the constant controller\n");
                return 1;
            }

    // Standard output becomes the daemon's log, a pipe to a reader process
    // (on this CPU too); results go to the original standard output.
    const int results = dup(1);
    int logPipe[2];
    if (pipe2(logPipe, O_CLOEXEC) != 0)
        return 1;
    const pid_t reader = fork();
    if (reader == 0) {
        close(logPipe[1]);
        const int file = open("/tmp/bench/hued.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        static char buf[65536];
        for (ssize_t n; (n = read(logPipe[0], buf, sizeof buf)) != 0;)
            if (n > 0)
                (void)!write(file, buf, static_cast<size_t>(n));
        _exit(0);
    }
    close(logPipe[0]);
    std::fflush(stdout);
    dup2(logPipe[1], 1);
    close(logPipe[1]);
    __gnu_cxx::stdio_filebuf<char> resultsBuf(dup(results), std::ios::out);
    std::ostream out(&resultsBuf);

    using benchmark::RegisterBenchmark;
    const auto us = benchmark::kMicrosecond;
    RegisterBenchmark("bare_lua_get_bridge", BM_bare_lua_get_bridge)->Unit(us);
    RegisterBenchmark("daemon_get_bridge", BM_daemon_get_bridge)->Unit(us);
    RegisterBenchmark("bare_lua_getlist_parse", BM_bare_lua_getlist_parse)->Arg(0)->Arg(bench::kHeld)->Unit(us);
    RegisterBenchmark("daemon_refresh", BM_daemon_refresh)->Arg(0)->Arg(bench::kHeld)->Unit(us);
    for (int lights : {10, bench::kLights, 500})
        for (int held : {0, lights / 5}) {
            RegisterBenchmark("const_bare_getlist_parse", BM_const_bare_getlist_parse)->Args({lights, held})->Unit(us);
            RegisterBenchmark("const_daemon_refresh", BM_const_daemon_refresh)->Args({lights, held})->Unit(us);
        }
    RegisterBenchmark("bare_serialise_list", BM_bare_serialise_list)->Unit(us);
    RegisterBenchmark("bare_serialise_one", BM_bare_serialise_one)->Unit(us);
    RegisterBenchmark("bare_uci_load", BM_bare_uci_load)->Unit(us);
    RegisterBenchmark("daemon_merge_list", BM_daemon_merge)->Unit(us);
    RegisterBenchmark("daemon_getlist_light", BM_daemon_getlist_light)->Unit(us);
    RegisterBenchmark("daemon_get_light", BM_daemon_get_light)->Unit(us);
    RegisterBenchmark("log_to_null_daemon_getlist_light", BM_log_to_null<BM_daemon_getlist_light>)->Unit(us);
    RegisterBenchmark("log_to_null_daemon_get_light", BM_log_to_null<BM_daemon_get_light>)->Unit(us);
    RegisterBenchmark("log_to_null_daemon_refresh", BM_log_to_null<BM_daemon_refresh>)->Arg(bench::kHeld)->Unit(us);
    RegisterBenchmark("daemon_trigger_pass", BM_daemon_trigger_pass)->Arg(100)->Arg(200)->Arg(400)->Arg(800)->Unit(us);

    Collector rep;
    rep.SetOutputStream(&out);
    rep.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    out.flush();

    // The log's reader ends with the pipe.
    hue::hue_logFlush();
    dup2(results, 1);
    waitpid(reader, nullptr, 0);

    auto m = [&](const char *name) { return rep.us.count(name) ? rep.us[name] : 0.0; };
    auto c = [&](const std::string &name) { return rep.cpu.count(name) ? rep.cpu[name] : 0.0; };
    std::FILE *t = fdopen(dup(results), "w");
    bench::tableOut = t;
    bench::header("in process, constant controller: CPU time of the daemon's code, medians in microseconds");
    for (int lights : {10, bench::kLights, 500})
        for (int held : {0, lights / 5}) {
            const std::string args = "/" + std::to_string(lights) + "/" + std::to_string(held);
            char what[80];
            std::snprintf(what, sizeof what, "refresh, %d lights, %d held", lights, held);
            bench::row(what, c("const_daemon_refresh" + args), c("const_bare_getlist_parse" + args), "us",
                       lights == bench::kLights ? "<= 1.3" : "(growth)");
        }
    bench::header("in process, simulated controller, medians in microseconds (Google Benchmark)");
    bench::row("controller call get_bridge, daemon's sequence", m("daemon_get_bridge"), m("bare_lua_get_bridge"), "us",
               "(no target in process)");
    bench::row("refresh, 150 lights answering", m("daemon_refresh/0"), m("bare_lua_getlist_parse/0"), "us", "<= 1.3");
    bench::row("refresh, 150 lights, 30 held", m("daemon_refresh/30"), m("bare_lua_getlist_parse/30"), "us", "<= 1.3");
    bench::row("getlist light handler (no messaging)", m("daemon_getlist_light"),
               m("bare_serialise_list") + m("bare_uci_load"), "us", "(see the load driver)");
    bench::row("get light handler (no messaging)", m("daemon_get_light"), m("bare_serialise_one") + m("bare_uci_load"),
               "us", "(see the load driver)");
    std::fprintf(t, "the same with the log written to /dev/null: getlist light %.1f us, get light %.1f us, "
                    "refresh with 30 held %.1f us\n",
                 m("log_to_null_daemon_getlist_light"), m("log_to_null_daemon_get_light"),
                 m("log_to_null_daemon_refresh/30"));
    std::fprintf(t, "configuration merge of 150 lights: %.1f us; trigger pass 100/200/400/800 triggers: "
                "%.1f / %.1f / %.1f / %.1f us\n",
                m("daemon_merge_list"), m("daemon_trigger_pass/100"), m("daemon_trigger_pass/200"),
                m("daemon_trigger_pass/400"), m("daemon_trigger_pass/800"));
    std::fclose(t);
    return 0;
}
