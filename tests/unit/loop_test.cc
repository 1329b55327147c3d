// The service loop's decision per wait, and the tick work.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/ucictx.h"
#include "core/loop.h"
#include "core/startup.h"
#include "lights/devinfo.h"
#include "tests/support/lua_fixture.h"

using namespace hue;

namespace {

// Only `config hued 'daemon'` with option log 'error' keeps the ERROR lines
// only; the shipped file's setting must be spelt exactly so.
TEST(LogSetting, OnlyTheDaemonSectionsErrorValue)
{
    struct {
        const char *config;  // null: no file
        LogLevel want;
    } cases[] = {
        {"config hued 'daemon'\n\toption log 'error'\n", LogLevel::Error},
        {"config light '1'\nconfig hued 'daemon'\n\toption log error\nconfig light '2'\n", LogLevel::Error},
        {"config hued 'daemon'\n\toption log 'ERROR'\n", LogLevel::Debug},
        {"config hued 'daemon'\n\toption log 'debug'\n", LogLevel::Debug},
        {"config hued 'daemon'\n\toption log ''\n", LogLevel::Debug},
        {"config hued 'daemon'\n\tlist log 'error'\n", LogLevel::Debug},
        {"config hued 'daemon'\n", LogLevel::Debug},
        {"config hued 'main'\n\toption log 'error'\n", LogLevel::Debug},
        {"config hued\n\toption log 'error'\n", LogLevel::Debug},
        {"config light 'daemon'\n\toption log 'error'\n", LogLevel::Debug},
        {"config hued 'daemon'\n\toption log 'error\n", LogLevel::Debug},  // does not load
        {nullptr, LogLevel::Debug},
    };
    for (const auto &c : cases) {
        if (c.config)
            testsupport::writeFile(HUE_CONFIG_FILE, c.config);
        else
            ::unlink(HUE_CONFIG_FILE);
        LogLevel got = LogLevel::Debug;
        const std::string log = testsupport::captureStdout([&] { got = hue_configuredLogLevel(); });
        EXPECT_EQ(got, c.want) << (c.config ? c.config : "(none)");
        EXPECT_EQ(log, "");
    }
    ::unlink(HUE_CONFIG_FILE);
}

TEST(PassStep, OneDecisionPerWait)
{
    struct {
        int rc;
        bool lanRan, endpoint, ssdp, quietSecondOver;
        PassStep want;
        bool mdns = false, wake = false, pending = false;
    } cases[] = {
        {-1, false, false, false, false, PassStep::SelectFailed},  // also when a signal cut the wait short
        {-1, true, false, false, false, PassStep::SelectFailed},
        {0, false, false, false, false, PassStep::Tick},
        {0, true, false, false, false, PassStep::Tick},
        {1, false, true, false, false, PassStep::ServeMessage},
        {1, false, false, true, false, PassStep::ServeSsdp},
        {2, false, true, true, false, PassStep::ServeMessage},  // the endpoint first
        {1, true, true, false, false, PassStep::AfterSignal},
        {2, true, true, true, false, PassStep::AfterSignal},
        {1, false, false, false, false, PassStep::Nothing},
        // A second of nothing but SSDP answers: a tick; the answer waits.
        {1, false, false, true, true, PassStep::Tick},
        {0, false, false, false, true, PassStep::Tick},
        // Requests still hold ticks off; the signal's pass comes first.
        {2, false, true, true, true, PassStep::ServeMessage},
        {1, true, false, true, true, PassStep::AfterSignal},
        {-1, false, false, false, true, PassStep::SelectFailed},
        // mDNS after SSDP; a second of nothing but mDNS datagrams is a tick too.
        {1, false, false, false, false, PassStep::ServeMdns, true},
        {2, false, false, true, false, PassStep::ServeSsdp, true},
        {3, false, true, true, false, PassStep::ServeMessage, true},
        {1, true, false, false, false, PassStep::AfterSignal, true},  // the sockets may be new
        {1, false, false, false, true, PassStep::Tick, true},
        // The wake channel after the LAN sockets; its datagrams hold no tick off.
        {1, false, false, false, false, PassStep::ServeWake, false, true},
        {2, false, false, false, false, PassStep::ServeMdns, true, true},
        {2, false, true, false, false, PassStep::ServeMessage, false, true},
        {1, false, false, false, true, PassStep::Tick, false, true},
        {1, true, false, false, false, PassStep::AfterSignal, false, true},
        // A pending refresh: the wait was a mere look, so nothing ready is no
        // idle second; requests come first, then a due tick, then the refresh,
        // before the channel is read again.
        {0, false, false, false, false, PassStep::RefreshOnEvent, false, false, true},
        {0, false, false, false, true, PassStep::Tick, false, false, true},
        {1, false, true, false, false, PassStep::ServeMessage, false, false, true},
        {2, false, true, false, false, PassStep::ServeMessage, false, true, true},
        {1, false, false, false, false, PassStep::RefreshOnEvent, false, true, true},
        {2, false, false, true, false, PassStep::RefreshOnEvent, true, false, true},
        {1, false, false, false, true, PassStep::Tick, false, true, true},
        {1, true, false, false, false, PassStep::AfterSignal, false, false, true},
        {-1, false, false, false, false, PassStep::SelectFailed, false, false, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hue_passStep(c.rc, c.lanRan, c.endpoint, c.ssdp, c.quietSecondOver, c.mdns, c.wake, c.pending),
                  c.want)
            << "rc " << c.rc << " lan " << c.lanRan << " ep " << c.endpoint << " ssdp " << c.ssdp << " quiet "
            << c.quietSecondOver << " mdns " << c.mdns << " wake " << c.wake << " pending " << c.pending;
}

TEST(PassStep, AfterAnSsdpAnswerTheWaitEndsWithItsSecond)
{
    struct {
        bool afterSsdp;
        long long sinceUs;
        long sec, usec;
        bool pending = false;
    } cases[] = {
        {false, 0, 1, 0},         // nothing but the full second otherwise
        {false, 700000, 1, 0},
        {false, 5000000, 1, 0},
        {true, 0, 1, 0},
        {true, 250000, 0, 750000},
        {true, 999999, 0, 1},
        {true, 1000000, 0, 0},
        {true, 7000000, 0, 0},    // the second is long over: the tick is due at once
        {true, -5, 1, 0},
        // A pending event-driven refresh: only a look at the endpoint first.
        {false, 0, 0, 0, true},
        {true, 250000, 0, 0, true},
    };
    for (const auto &c : cases) {
        const timeval tv = hue_waitTimeout(c.afterSsdp, c.sinceUs, c.pending);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.afterSsdp << " " << c.sinceUs << " " << c.pending;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.afterSsdp << " " << c.sinceUs << " " << c.pending;
    }
}

TEST(Tick, RefreshesOnEveryTenthTick)
{
    testsupport::ControllerModule mod("return { getlist_light = function() note('refresh') return 0, '[]' end }");
    hue_devInfoReset();
    int ticks = 0;
    std::string at;
    for (int i = 1; i <= 35; ++i) {
        size_t before = mod.calls().size();
        bool refreshed = false;
        testsupport::captureStdout([&] { refreshed = hue_tick(ticks); });
        // The loop drops a pending event-driven refresh on this answer.
        EXPECT_EQ(refreshed, mod.calls().size() != before) << ticks;
        if (mod.calls().size() != before)
            at += std::to_string(ticks) + " ";
    }
    EXPECT_EQ(ticks, 35);
    EXPECT_EQ(at, "10 20 30 ");
}

}  // namespace
