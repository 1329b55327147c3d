// The installation every benchmark measures: lights "1".."N" behind one
// bridge, a light section per light in /etc/config/philips_hue, and the
// simulated controller's state file describing them. Held lights are lights
// the simulated bridge cannot reach ("answering": false), so the daemon keeps
// showing their last state.
#ifndef HUE_BENCH_FIXTURE_H
#define HUE_BENCH_FIXTURE_H

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

constexpr int kLights = 150;
constexpr int kHeld = 30;
constexpr int kTriggers = 800;

// The simulated controller's state: n lights, the last `held` of them not answering.
inline std::string simState(int n, int held = 0)
{
    std::string s = "{\"bridges\":[{\"id\":\"001788FFFE664DE3\",\"mac\":\"00:17:88:66:4d:e3\",\"ip\":\"192.168.1.10\","
                    "\"name\":\"Hue Bridge\",\"modelid\":\"BSB002\",\"swversion\":\"1.66.0\",\"linked\":true,"
                    "\"linkButton\":false}],\"lights\":[";
    for (int i = 1; i <= n; ++i) {
        char buf[320];
        std::snprintf(buf, sizeof buf,
                      "%s{\"id\":\"%d\",\"name\":\"Light %d\",\"type\":\"Extended color light\",\"modelid\":\"LCT015\","
                      "\"bridge\":\"001788FFFE664DE3\",\"answering\":%s,\"on\":%d,\"bri\":%d,\"hue\":8418,\"sat\":140,"
                      "\"ct\":366}",
                      i == 1 ? "" : ",", i, i, i > n - held ? "false" : "true", i % 2, 1 + i % 254);
        s += buf;
    }
    s += "],\"scan\":{\"pending\":[],\"after\":3,\"active\":false,\"queries\":0},\"faults\":{},\"calls\":[]}";
    return s;
}

// The light list a controller's getlist_light returns for n lights, the last
// `held` of them not answering (the bridge reports them offline, with nothing
// current).
inline std::string lightList(int n, int held = 0)
{
    std::string list = "[";
    for (int i = 1; i <= n; ++i) {
        char buf[400];
        const int len = std::snprintf(buf, sizeof buf,
                                      "%s{\"fixed\":{\"id\":\"%d\",\"name\":\"Light %d\",\"type\":\"Extended color "
                                      "light\",\"modelid\":\"LCT015\",\"bridge\":\"001788FFFE664DE3\"},\"detail\":",
                                      i == 1 ? "" : ",", i, i);
        list.append(buf, static_cast<size_t>(len));
        if (i > n - held)
            std::snprintf(buf, sizeof buf, "{\"isOnline\":\"offline\"}}");
        else
            std::snprintf(buf, sizeof buf,
                          "{\"isOnline\":\"online\",\"on\":%d,\"bri\":%d,\"hue\":8418,\"sat\":140,\"ct\":366}}", i % 2,
                          1 + i % 254);
        list += buf;
    }
    return list + "]";
}

// A controller module that answers every call with a constant text: what the
// daemon spends around it is then all its own. Its light list is lightList(n,
// held); a set is accepted and changes nothing.
inline std::string constController(int n, int held = 0)
{
    const std::string bridge = "[{\"fixed\":{\"id\":\"001788FFFE664DE3\",\"mac\":\"00:17:88:66:4d:e3\",\"name\":"
                               "\"Hue Bridge\",\"modelid\":\"BSB002\"},\"detail\":{\"ip\":\"192.168.1.10\","
                               "\"linked\":true,\"swversion\":\"1.66.0\"}}]";
    return "local LIGHTS = [==[" + lightList(n, held) + "]==]\n"
           "local BRIDGES = [==[" + bridge + "]==]\n"
           "return {\n"
           "  getlist_light = function() return 0, LIGHTS end,\n"
           "  get_bridge = function() return 0, BRIDGES end,\n"
           "  getlist_bridge = function() return 0, BRIDGES end,\n"
           "  set_light = function() return 0, '[]' end,\n"
           "  set_mulLight = function() return 0, '[]' end,\n"
           "  hue_sync_ip_info = function() return 0, '' end,\n"
           "  check_id = function() return 0 end,\n"
           "}\n";
}

// The router's configuration: the bridge, then one light section per light.
inline std::string hueConfig(int n)
{
    std::string s = "config bridge 'bridge1'\n\toption mac '00:17:88:66:4d:e3'\n\toption linkKey 'bench-key'\n\n";
    for (int i = 1; i <= n; ++i)
        s += "config light '" + std::to_string(i) + "'\n\toption spaceId 'room-" + std::to_string(i % 12) + "'\n\n";
    return s;
}

inline bool writeText(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Keeps this process and the ones it starts on the CPU it runs on now;
// returns that CPU.
inline int pinToOneCpu()
{
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
    return cpu;
}

inline double nowUs()
{
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Where the results table goes (standard output unless set).
inline std::FILE *tableOut = nullptr;

// One line of the results table: the figure, its floor and their ratio.
inline void row(const char *figure, double value, double floor, const char *unit, const char *target)
{
    std::FILE *o = tableOut ? tableOut : stdout;
    std::fprintf(o, "%-52s %12.1f %12.1f %8.3f   %s  (%s)\n", figure, value, floor, floor > 0 ? value / floor : 0.0,
                target, unit);
    std::fflush(o);
}

inline void header(const char *what)
{
    std::FILE *o = tableOut ? tableOut : stdout;
    std::fprintf(o, "\n== %s\n%-52s %12s %12s %8s   %s\n", what, "figure", "median", "floor", "ratio", "target");
    std::fflush(o);
}

}  // namespace bench

#endif
