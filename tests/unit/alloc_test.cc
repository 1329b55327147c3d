// Heap allocations on the message path and the idle tick, counted: this
// executable replaces malloc and its relatives with counting wrappers around
// glibc's own, so any allocation made while counting is on is seen, whatever
// library makes it.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/registry.h"
#include "common/log.h"
#include "core/dispatch.h"
#include "core/link/msglink.h"
#include "core/loop.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"
#include "lights/online.h"
#include "tests/support/endpoint.h"
#include "tests/support/lua_fixture.h"
#include "trigger/trigger.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
bool g_counting = false;
long g_allocations = 0;
// calloc refuses requests of this many bytes or more, counted in g_refused.
size_t g_refuseFrom = SIZE_MAX;
long g_refused = 0;

void *counted(void *p)
{
    if (g_counting)
        ++g_allocations;
    return p;
}
}  // namespace

extern "C" {
void *malloc(size_t n) { return counted(__libc_malloc(n)); }
void *calloc(size_t n, size_t m)
{
    if (m && n >= g_refuseFrom / m) {
        ++g_refused;
        return nullptr;
    }
    return counted(__libc_calloc(n, m));
}
void *realloc(void *p, size_t n) { return counted(__libc_realloc(p, n)); }
void *memalign(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
void *aligned_alloc(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
int posix_memalign(void **out, size_t a, size_t n)
{
    void *p = counted(__libc_memalign(a, n));
    if (!p)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) { __libc_free(p); }
}

namespace {

using testsupport::Endpoint;

// Allocations made while fn runs.
template <class F> long allocationsIn(F fn)
{
    g_allocations = 0;
    g_counting = true;
    fn();
    g_counting = false;
    return g_allocations;
}

bool readable(int fd, int timeoutMs)
{
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(fd + 1, &rd, nullptr, nullptr, &tv) == 1;
}

TEST(Allocation, CountingSeesAnAllocation)
{
    EXPECT_EQ(allocationsIn([] {
                  void *volatile p = std::malloc(64);
                  std::free(p);
              }),
              1);
    EXPECT_GE(allocationsIn([] { delete new std::string(100, 'x'); }), 1);
}

// Receiving a request and answering it: the link, the dispatcher's filters,
// the route lookup and the reply. The handlers chosen do no work of their own
// (the controller calls and the cache make their own allocations, by design).
TEST(Allocation, ReceivingAndAnsweringAllocatesNothing)
{
    Endpoint center(hue::IOT_CENTER_ENDPOINT);
    ASSERT_TRUE(center.bound());
    hue::hue_linkReset();
    hue::hue_openEndpoint();
    ASSERT_GE(hue::hue_endpointFd(), 0);

    const std::string longList(5000, 'l');
    struct Case {
        const char *what, *op, *object, *module;
        const std::string *list;
        int32_t type;
        bool answered;
    } cases[] = {
        {"served request", "link", "light", "hue", nullptr, hue::CMSG_IOT_MSG, true},
        {"served request, long list", "unlink", "light", "hue", &longList, hue::CMSG_IOT_MSG, true},
        {"object without a route", "get", "switch", "hue", nullptr, hue::CMSG_IOT_MSG, true},
        {"unknown operation", "frobnicate", "light", "hue", &longList, hue::CMSG_IOT_MSG, true},
        {"another module", "get", "light", "zigbee", nullptr, hue::CMSG_IOT_MSG, false},
        {"another message type", "get", "light", "hue", nullptr, 1234, false},
    };
    // Once before counting: stdio takes its buffer at the first line written.
    hue::logLine(hue::LogLevel::Debug, "alloc_test", __LINE__, "warm-up");
    uint32_t seq = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto req = testsupport::request(c.op, c.object, c.list ? c.list->c_str() : "", ++seq, c.module);
        req->type = c.type;
        MsgCtx cli{};
        ASSERT_EQ(msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, req.get()), 0);
        ASSERT_TRUE(readable(hue::hue_endpointFd(), 2000));
        const long n = allocationsIn([] {
            hue::hue_receive();
            hue::hue_dispatch(hue::msgLink().recvBuf);
        });
        EXPECT_EQ(n, 0);
        const MsgEnvelope *reply = center.receive(c.answered ? 2000 : 100);
        EXPECT_EQ(reply != nullptr, c.answered);
        if (reply) {
            EXPECT_EQ(reply->body.iot.header.seqNum, seq);
        }
    }

    // A notice, the one message sent that answers no request.
    static hue::IotMsg notice;
    std::strcpy(notice.header.op, "trig_notice");
    std::strcpy(notice.list, "[ ]");
    EXPECT_EQ(allocationsIn([] { hue::hue_sendReply2IotCenter(&notice); }), 0);
    EXPECT_NE(center.receive(2000), nullptr);
}

// A tick of an idle daemon (no discovery period, not the 10th tick): the
// loop's decision and the tick's own work.
TEST(Allocation, IdleTickAllocatesNothing)
{
    hue::hue_bridgeReset();
    ASSERT_LT(hue::BridgeRegistry.ssdpFd, 0);
    int ticks = 0;
    hue::hue_tick(ticks);  // first use
    const long n = allocationsIn([&] {
        for (int i = 0; i < 8; ++i) {
            if (hue::hue_passStep(0, false, false, false, false) == hue::PassStep::Tick)
                hue::hue_tick(ticks);
        }
    });
    EXPECT_EQ(ticks, 9);
    EXPECT_EQ(n, 0);
}

// A trigger pass that finds nothing changed, the one that follows every
// refresh: 800 triggers over 150 cached lights, also some not cached.
TEST(Allocation, SteadyTriggerPassAllocatesNothing)
{
    std::string list = "[";
    for (int i = 1; i <= 150; ++i)
        list += (i > 1 ? "," : "") + std::string(R"({"fixed":{"id":")") + std::to_string(i) +
                R"("},"detail":{"on":)" + std::to_string(i % 2) + "}}";
    hue::DevInfoCache.reset(json_tokener_parse((list + "]").c_str()));
    ASSERT_TRUE(hue::DevInfoCache);
    hue::hue_trig_init();
    hue::l_trigRecHead = hue::l_trigRecTail = -1;
    for (int i = 0; i < hue::TRIG_REC_MAX; ++i) {
        hue::TrigRec r{};
        const int light = 1 + i % 160;
        std::snprintf(r.id, sizeof r.id, "%d", light);
        r.onoff = 1;
        r.lastVal = light % 2;
        ASSERT_TRUE(hue::addHueTrig(r));
    }
    hue::hue_trig_detectAll();  // first use
    EXPECT_EQ(allocationsIn([] { hue::hue_trig_detectAll(); }), 0);
    hue::hue_trig_init();
    hue::l_trigRecHead = hue::l_trigRecTail = -1;
    hue::DevInfoCache.reset();
}

// Without the memory for their indexes, the configuration merge and the held
// lights' lookup walk the list: the same lines and the same lists as with
// them. Only the indexes ask for this much at once here (the configuration
// has few sections; json-c's and the online table's large blocks come from
// malloc).
TEST(Allocation, ShortMemoryChangesNoMergeAndNoHeldLight)
{
    std::string answering = "[null,{\"detail\":{}}", held = answering;
    for (int i = 1; i <= 600; ++i) {
        const std::string head = R"(,{"fixed":{"id":")" + std::to_string(i % 590) + R"("},"detail":{"isOnline":")";
        answering += head + "online\",\"on\":1}}";
        held += head + (i % 7 ? "online" : "offline") + "\",\"on\":0}}";
    }
    answering += "]";
    held += "]";
    testsupport::writeFile(hue::HUE_CONFIG_FILE, "config light '5'\nconfig light 'x'\nconfig light '589'\nconfig light '7'\n");
    auto run = [&](size_t refuseFrom) {
        hue::hue_devInfoReset();
        hue::hue_onlineReset();
        hue::JsonPtr first(json_tokener_parse(answering.c_str())), second(json_tokener_parse(held.c_str()));
        g_refuseFrom = refuseFrom;
        std::string out = testsupport::captureStdout([&] {
            hue::hue_updateAllOnlineState(std::move(first));
            hue::hue_updateAllOnlineState(std::move(second));
            hue::hue_mergeCfgAndCache(hue::DevInfoCache.get());
        });
        g_refuseFrom = SIZE_MAX;
        return out + json_object_to_json_string(hue::DevInfoCache.get());
    };
    const std::string want = run(SIZE_MAX);
    g_refused = 0;
    EXPECT_EQ(run(16384), want);
    EXPECT_EQ(g_refused, 2);  // the held lights' index and the merge's
    EXPECT_NE(want.find("detailObj: { \"isOnline\": \"online\", \"on\": 1 }"), std::string::npos);
    EXPECT_NE(want.find("found element of id(589)"), std::string::npos);
    ::unlink(hue::HUE_CONFIG_FILE);
    hue::hue_devInfoReset();
    hue::hue_onlineReset();
}

}  // namespace
