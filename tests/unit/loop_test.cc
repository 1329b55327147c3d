// The service loop's decision per wait, and the tick work.
#include <gtest/gtest.h>

#include "core/loop.h"
#include "lights/devinfo.h"
#include "tests/support/lua_fixture.h"

using namespace hue;

namespace {

TEST(PassStep, OneDecisionPerWait)
{
    struct {
        int rc;
        bool lanRan, endpoint, ssdp;
        PassStep want;
        bool mdns = false;
    } cases[] = {
        {-1, false, false, false, PassStep::SelectFailed},  // also when a signal cut the wait short
        {-1, true, false, false, PassStep::SelectFailed},
        {0, false, false, false, PassStep::Tick},
        {0, true, false, false, PassStep::Tick},
        {1, false, true, false, PassStep::ServeMessage},
        {1, false, false, true, PassStep::ServeSsdp},
        {2, false, true, true, PassStep::ServeMessage},  // the endpoint first
        {1, true, true, false, PassStep::AfterSignal},
        {2, true, true, true, PassStep::AfterSignal},
        {1, false, false, false, PassStep::Nothing},
        {1, false, false, false, PassStep::ServeMdns, true},
        {2, false, false, true, PassStep::ServeSsdp, true},  // SSDP before mDNS
        {3, false, true, true, PassStep::ServeMessage, true},
        {1, true, false, false, PassStep::AfterSignal, true},  // the sockets may be new
    };
    for (const auto &c : cases)
        EXPECT_EQ(hue_passStep(c.rc, c.lanRan, c.endpoint, c.ssdp, c.mdns), c.want)
            << "rc " << c.rc << " lan " << c.lanRan << " ep " << c.endpoint << " ssdp " << c.ssdp << " mdns "
            << c.mdns;
}

TEST(PassStep, MdnsTrafficCountsAsQuiet)
{
    struct {
        PassStep step;
        long long ms;
        bool want;
    } cases[] = {
        {PassStep::ServeMdns, 1000, true},  {PassStep::ServeMdns, 5000, true},
        {PassStep::ServeMdns, 999, false},  {PassStep::ServeSsdp, 5000, false},
        {PassStep::ServeMessage, 5000, false}, {PassStep::Tick, 5000, false},  // a tick of its own already
        {PassStep::AfterSignal, 5000, false},  {PassStep::SelectFailed, 5000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hue_mdnsTrafficTick(c.step, c.ms), c.want) << static_cast<int>(c.step) << " " << c.ms;
}

TEST(Tick, RefreshesOnEveryTenthTick)
{
    testsupport::ControllerModule mod("return { getlist_light = function() note('refresh') return 0, '[]' end }");
    hue_devInfoReset();
    int ticks = 0;
    std::string at;
    for (int i = 1; i <= 35; ++i) {
        size_t before = mod.calls().size();
        testsupport::captureStdout([&] { hue_tick(ticks); });
        if (mod.calls().size() != before)
            at += std::to_string(ticks) + " ";
    }
    EXPECT_EQ(ticks, 35);
    EXPECT_EQ(at, "10 20 30 ");
}

}  // namespace
