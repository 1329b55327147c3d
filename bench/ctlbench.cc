// The controller module's own cost per call (controller/lua), against
// simulated bridges of hue-fakebridge with 50 lamps each, beside its floors
// measured in the same run:
//   - a bare Lua state with the same requires (what any call costs before it
//     does anything);
//   - one bare round trip from Lua to the same server (socket.http, or
//     ssl.https without any check), the request getlist_light makes.
// Each call runs as the daemon runs it: a fresh state, require, one call,
// close. Medians of N runs (default 30; --smoke: 1, for CI).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/floors.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace {

const char *kS = "001788FFFE664DE3";   // HTTPS (and HTTP)
const char *kP = "ECB5FAFFFE0A1B2C";   // HTTP only

double medianMs(int n, const std::function<void()> &fn)
{
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A fresh state running chunk; true when it ran.
bool runChunk(const std::string &chunk)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    bool ok = luaL_dostring(L, chunk.c_str()) == 0;
    if (!ok)
        std::fprintf(stderr, "ctlbench: %s\n", lua_tostring(L, -1));
    lua_close(L);
    return ok;
}

// One call of the module as the daemon makes it; the text's length.
long call(const char *fn, const std::string &arg)
{
    static char out[143200];
    return bench::bareLuaCall(fn, arg.c_str(), out, sizeof out);
}

// The configuration with one bridge's key taken out: only the other is linked.
std::string withoutKey(const std::string &drop)
{
    std::string text = testsupport::readFile("/etc/config/philips_hue");
    size_t at = text.find("\toption linkKey '" + drop + "'");
    if (at != std::string::npos)
        text.erase(at, text.find('\n', at) - at + 1);
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 && std::strcmp(argv[1], "--smoke") == 0 ? 1 : 30;
    std::string why;
    if (!sandbox::enter({HUE_SOURCE_DIR, HUE_BINARY_DIR}, &why)) {
        std::fprintf(stderr, "cannot enter the sandbox: %s\n", why.c_str());
        return 1;
    }
    setenv("LUA_PATH", (std::string(HUE_SOURCE_DIR) + "/controller/lua/?.lua;" + HUE_SOURCE_DIR +
                        "/platform/lua-uci/?.lua;;").c_str(), 1);
    testsupport::FakeBridge fake({}, "192.168.77.1/24",
                                 {std::string("s:") + kS + ":192.168.77.10:both:50",
                                  std::string("p:") + kP + ":192.168.77.11:http:50"});
    if (!fake.ready())
        return 1;
    testsupport::writeFile("/etc/config/philips_hue",
                           "config bridge 's'\n\toption mac '00:17:88:66:4d:e3'\n\n"
                           "config bridge 'p'\n\toption mac 'ec:b5:fa:0a:1b:2c'\n");
    testsupport::writeFile("/tmp/udhcpd_br-lan.leases",
                           "0 00:17:88:66:4d:e3 192.168.77.10 s\n0 ec:b5:fa:0a:1b:2c 192.168.77.11 p\n");
    fake.command("s press\np press");
    call("link_bridge", std::string("[{\"fixed\":{\"id\":\"") + kS + "\"}}]");
    call("link_bridge", std::string("[{\"fixed\":{\"id\":\"") + kP + "\"}}]");
    std::string ks = testsupport::configuredKey("s"), kp = testsupport::configuredKey("p");
    if (ks.empty() || kp.empty()) {
        std::fprintf(stderr, "ctlbench: pairing failed\n");
        return 1;
    }
    const std::string both = testsupport::readFile("/etc/config/philips_hue");
    const std::string httpsOnly = withoutKey(kp), httpOnly = withoutKey(ks);

    const std::string requires = "require 'socket'; require 'socket.http'; require 'ltn12'; require 'ssl'; "
                                 "require 'cjson'; require 'uci'";
    auto roundTrip = [&](bool tls, const std::string &k) {
        return requires + "; local t = {}; local ok, code = (require '" + (tls ? "ssl.https" : "socket.http") +
               "').request{url = '" + (tls ? "https://192.168.77.10" : "http://192.168.77.11") + "/api/" + k +
               "/lights', sink = ltn12.sink.table(t)" +
               (tls ? ", protocol = 'any', verify = 'none', options = {'all'}" : "") +
               "}; assert(code == 200 and #table.concat(t) > 10000, tostring(code))";
    };

    struct Row {
        const char *what;
        double ms, floorMs;
        const char *floor;
    };
    std::vector<Row> rows;
    double state = medianMs(n, [&] { runChunk(requires); });
    rows.push_back({"a bare state with the same requires", state, 0, ""});

    testsupport::writeFile("/etc/config/philips_hue", httpsOnly);
    long len = call("getlist_light", "{}");
    double rtS = medianMs(n, [&] { runChunk(roundTrip(true, ks)); });
    double glS = medianMs(n, [&] { call("getlist_light", "{}"); });
    rows.push_back({"getlist_light, 50 lamps, HTTPS", glS, rtS, "state + one HTTPS round trip"});
    double setS = medianMs(n, [&] {
        call("set_light", "[{\"fixed\":{\"id\":\"1\"},\"detail\":{\"on\":1,\"bri\":100}}]");
    });
    rows.push_back({"set_light, one lamp, HTTPS", setS, rtS, "state + one HTTPS round trip"});

    testsupport::writeFile("/etc/config/philips_hue", httpOnly);
    double rtP = medianMs(n, [&] { runChunk(roundTrip(false, kp)); });
    double glP = medianMs(n, [&] { call("getlist_light", "{}"); });
    rows.push_back({"getlist_light, 50 lamps, HTTP (+ /api/config)", glP, rtP, "state + one HTTP round trip"});
    testsupport::writeFile("/etc/config/philips_hue", both);

    std::printf("== controller calls (medians of %d; the list of 50 lamps is %ld bytes)\n", n, len);
    std::printf("%-48s %9s %9s  %s\n", "call", "ms", "floor ms", "floor");
    for (const auto &r : rows)
        std::printf("%-48s %9.2f %9.2f  %s\n", r.what, r.ms, r.floorMs, r.floor);
    return 0;
}
