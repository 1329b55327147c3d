// The trigger pass alone, for instruction counts under callgrind:
//   valgrind --tool=callgrind --toggle-collect='hue::hue_trig_detectAll()' hued_trigpass N PASSES [LIGHTS]
// N triggers spread over LIGHTS cached lights (150 unless given), each already holding the light's
// current value, so every pass is the steady one: nothing changes, nothing is
// sent. Standard output carries the daemon's log lines (send it to /dev/null).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/fixture.h"
#include "lights/devinfo.h"
#include "trigger/trigger.h"

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s TRIGGERS PASSES [LIGHTS]\n", argv[0]);
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const int passes = std::atoi(argv[2]);
    const int lights = argc == 4 ? std::atoi(argv[3]) : bench::kLights;
    if (n < 0 || n > hue::TRIG_REC_MAX || passes < 1 || lights < 1 || lights > 1000) {
        std::fprintf(stderr, "TRIGGERS is 0 to %d, PASSES at least 1, LIGHTS 1 to 1000\n", hue::TRIG_REC_MAX);
        return 2;
    }
    // The cache as a refresh leaves it: the controller's elements of the lights.
    const std::string list = bench::lightList(lights);
    hue::DevInfoCache.reset(json_tokener_parse(list.c_str()));
    if (!hue::DevInfoCache)
        return 1;
    hue::hue_trig_init();
    for (int i = 0; i < n; ++i) {
        hue::TrigRec r{};
        r.reqHeader.seqNum = static_cast<uint32_t>(1000 + i);
        const int light = 1 + i % lights;
        std::snprintf(r.id, sizeof r.id, "%d", light);
        std::strcpy(r.category, "bench");
        r.onoff = i % 2;
        r.lastVal = light % 2;
        if (!hue::addHueTrig(r))
            return 1;
    }
    for (int p = 0; p < passes; ++p)
        hue::hue_trig_detectAll();
    return 0;
}
