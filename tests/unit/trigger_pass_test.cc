// The trigger pass against the plain form of its rule, kept here as the
// reference: every record's detection looks its light up by a walk of the
// cache and then walks the whole used list. Over random stores and caches,
// both must write the same log lines in the same order, send the same notices
// and leave the store byte for byte the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lights/devinfo.h"
#include "tests/support/endpoint.h"
#include "common/log.h"
#include "lights/lookup.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/random.h"
#include "common/text.h"
#include "trigger/trigger.h"

using namespace hue;

namespace {

// --- the reference: the pass as first written ---

namespace ref {

void catchTrig(const char *id, int32_t trigType, int32_t value)
{
    HUE_DEBUG_AS("catchHueTrig", "Into catchHueTrig, trigType(%d), data(%d)", trigType, value);
    for (int32_t i = l_trigRecHead; i != -1; i = l_trigRec[i].next) {
        TrigRec &r = l_trigRec[i];
        if (r.trigType != trigType || std::strcmp(r.id, id) != 0)
            continue;
        if (r.lastVal == -1) {
            r.lastVal = value;
            if (value == r.onoff)
                sendTrigNotice(i, 1);
            HUE_DEBUG_AS("catchHueTrig", "first value");
        } else if (value != r.lastVal) {
            HUE_DEBUG_AS("catchHueTrig", "catch the trigger");
            r.lastVal = value;
            if (r.checkOnce == 0)
                sendTrigNotice(i, value == r.onoff ? 1 : 0);
        }
    }
}

void detect(const char *id, int32_t trigType)
{
    HUE_DEBUG_AS("detectHueTrig", "Into hue_trigger_detect, id(%s) type(%d)", id, trigType);
    if (trigType != TRIG_TYPE_ONOFF)
        return;
    json_object *detail = hue_getDetailJsonById(id);
    if (!detail) {
        HUE_ERROR_AS("detectHueOnffTrig", "cannot find id: %s", id);
        return;
    }
    json_object *on = nullptr;
    if (!json_object_object_get_ex(detail, "on", &on) || !on) {
        HUE_ERROR_AS("detectHueOnffTrig", "dev %s has no \"on\" attr.", id);
        return;
    }
    catchTrig(id, TRIG_TYPE_ONOFF, json_object_get_int(on));
}

void pass()
{
    for (int32_t i = l_trigRecHead; i != -1;) {
        detect(l_trigRec[i].id, l_trigRec[i].trigType);
        const int32_t next = l_trigRec[i].next;
        if (l_trigRec[i].checkOnce == 1)
            delHueTrig(i);
        i = next;
    }
}

}  // namespace ref

struct Outcome {
    std::string log;
    std::vector<std::string> notices;  // sequence number and list text
    std::vector<TrigRec> store;
    int32_t head, tail;
};

// Runs fn while a thread takes every notice from endpoint 6: the messaging
// queue holds about one envelope, and each send waits for room.
Outcome run(testsupport::Endpoint &center, void (*fn)())
{
    Outcome o;
    std::atomic<bool> done{false};
    std::mutex m;
    std::thread taker([&] {
        for (;;) {
            // Once fn has returned, every notice it sent is queued.
            const bool last = done;
            const MsgEnvelope *env = center.receive(last ? 0 : 2);
            if (!env) {
                if (last)
                    return;
                continue;
            }
            std::lock_guard<std::mutex> lock(m);
            o.notices.push_back(std::to_string(env->body.iot.header.seqNum) + " " + env->body.iot.list);
        }
    });
    o.log = testsupport::maskLineNumbers(testsupport::captureStdout(fn));
    done = true;
    taker.join();
    o.store.assign(l_trigRec, l_trigRec + TRIG_REC_MAX);
    o.head = l_trigRecHead;
    o.tail = l_trigRecTail;
    return o;
}

// --- random stores and caches ---

const std::string kId255(255, 'a');
const std::string kId254b = std::string(254, 'a') + "b";

// Ids the records watch.
const std::vector<std::string> kRecordIds = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "",
                                             kId255, kId254b, "x\xc3\xa9"};

// "fixed"."id" members of cached lights, as JSON text: the records' ids and
// what must match none of them, or match only as C text does.
std::vector<std::string> cacheIds()
{
    std::vector<std::string> ids;
    for (const std::string &id : kRecordIds)
        ids.push_back("\"" + id + "\"");
    for (const char *other : {"7", "null", "true", "{\"id\":\"7\"}", "[\"7\"]", "\"7\\u0000x\"", "\"13\"", "\" 7\""})
        ids.push_back(other);
    ids.push_back("\"" + std::string(256, 'a') + "\"");
    ids.push_back("\"" + std::string(300, 'a') + "\"");
    return ids;
}

// "detail" members, weighted towards plain on and off.
const std::vector<std::string> kDetails = {
    R"({"on":0})", R"({"on":1})", R"({"on":0,"bri":1})", R"({"on":1,"bri":2})", R"({"on":true})", R"({"on":false})",
    R"({"on":null})", R"({})", R"({"on":-1})", R"({"on":"1"})", R"({"on":2.7})", R"({"on":"abc"})",
    R"({"on":99999999999})", R"({"on":[1]})", "5", "null", R"("on")"};

std::string randomCache(testsupport::Random &rnd)
{
    static const std::vector<std::string> ids = cacheIds();
    const int n = rnd.chance(10) ? 0 : rnd.below(rnd.chance(20) ? 200 : 30);
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
        if (i)
            list += ",";
        const int shape = rnd.below(100);
        if (shape < 3) {
            list += rnd.chance(50) ? "null" : "7";  // not a light
        } else if (shape < 6) {
            list += R"({"detail":{"on":1}})";  // no "fixed"
        } else if (shape < 8) {
            list += R"({"fixed":"1","detail":{"on":1}})";
        } else {
            // Short ids come up often, so that most records find their light
            // and the cache holds duplicates.
            const std::string id = rnd.chance(70) ? "\"" + std::to_string(1 + rnd.below(12)) + "\"" : rnd.pick(ids);
            std::string detail = rnd.chance(75) ? kDetails[static_cast<size_t>(rnd.below(4))] : rnd.pick(kDetails);
            list += R"({"fixed":{"id":)" + id + "}";
            if (!rnd.chance(3))
                list += R"(,"detail":)" + detail;
            list += "}";
        }
    }
    return list + "]";
}

void randomStore(testsupport::Random &rnd)
{
    hue_trig_init();
    l_trigRecHead = l_trigRecTail = -1;
    const int n = rnd.chance(15) ? TRIG_REC_MAX : rnd.below(rnd.chance(30) ? TRIG_REC_MAX : 40);
    for (int i = 0; i < n; ++i) {
        TrigRec r{};
        r.reqHeader.seqNum = static_cast<uint32_t>(rnd.below(1000));
        const std::string id = rnd.chance(60) ? std::to_string(1 + rnd.below(rnd.chance(50) ? 3 : 12))
                                              : rnd.pick(kRecordIds);
        fieldCopy(r.id, id.c_str());
        fieldCopy(r.category, ("c" + std::to_string(rnd.below(5))).c_str());
        r.trigType = rnd.chance(5) ? 1 : TRIG_TYPE_ONOFF;
        r.onoff = rnd.chance(3) ? -1 : rnd.below(2);
        r.checkOnce = rnd.chance(3) ? 2 : (rnd.chance(30) ? 1 : 0);
        const int last = rnd.below(100);
        r.lastVal = last < 50 ? -1 : (last < 95 ? rnd.below(2) : 5);
        ASSERT_TRUE(addHueTrig(r));
    }
    // Deletions and additions, so that the list's order is not the slots' order.
    testsupport::captureStdout([&] {
        for (int k = rnd.below(n / 2 + 1); k > 0 && l_trigRecHead != -1; --k) {
            int32_t i = l_trigRecHead;
            for (int steps = rnd.below(n); steps > 0 && l_trigRec[i].next != -1; --steps)
                i = l_trigRec[i].next;
            delHueTrig(i);
            if (rnd.chance(50)) {
                TrigRec r{};
                fieldCopy(r.id, std::to_string(1 + rnd.below(4)).c_str());
                r.onoff = rnd.below(2);
                r.lastVal = -1;
                r.checkOnce = rnd.below(2);
                addHueTrig(r);
            }
        }
    });
}

class PassModel : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(center.bound()); }
    void TearDown() override
    {
        hue_trig_init();
        l_trigRecHead = l_trigRecTail = -1;
        hue_devInfoReset();
    }
    testsupport::Endpoint center{6};
};

TEST_F(PassModel, IndexedPassDoesWhatThePlainRuleDoes)
{
    size_t notices = 0, lines = 0;
    for (uint32_t round = 0; round < 60; ++round) {
        testsupport::Random rnd(round);
        randomStore(rnd);
        // Passes in a row over changing caches, so that records carry what
        // earlier passes left them.
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE("round " + std::to_string(round) + ", pass " + std::to_string(p));
            const std::string cache = randomCache(rnd);
            if (rnd.chance(7))
                DevInfoCache.reset();
            else
                DevInfoCache.reset(json_tokener_parse(cache.c_str()));
            const std::vector<TrigRec> before(l_trigRec, l_trigRec + TRIG_REC_MAX);
            const int32_t head = l_trigRecHead, tail = l_trigRecTail;

            const Outcome want = run(center, ref::pass);
            std::copy(before.begin(), before.end(), l_trigRec);
            l_trigRecHead = head;
            l_trigRecTail = tail;
            const Outcome got = run(center, hue_trig_detectAll);

            ASSERT_EQ(got.log, want.log) << "cache " << cache;
            ASSERT_EQ(got.notices, want.notices);
            ASSERT_EQ(got.head, want.head);
            ASSERT_EQ(got.tail, want.tail);
            ASSERT_EQ(std::memcmp(got.store.data(), want.store.data(), sizeof(TrigRec) * TRIG_REC_MAX), 0);
            notices += want.notices.size();
            lines += static_cast<size_t>(testsupport::count(want.log, "][HUE]("));
        }
    }
    // The rounds must have exercised the rule, not just agreed on nothing.
    EXPECT_GT(notices, 500u);
    EXPECT_GT(lines, 20000u);
}

// The cases the random rounds reach only by chance, each in a store of its own.
TEST_F(PassModel, ChosenStoresAndCaches)
{
    struct Rec {
        const char *id;
        int onoff, checkOnce, lastVal;
    };
    struct {
        const char *what;
        std::vector<Rec> recs;
        std::string cache;  // empty: no cache
    } cases[] = {
        {"check-once before and after repeating records of one light",
         {{"1", 1, 1, -1}, {"1", 1, 0, -1}, {"1", 0, 1, 0}, {"1", 0, 0, 1}},
         R"([{"fixed":{"id":"1"},"detail":{"on":1}}])"},
        {"an \"on\" of -1 reads as no value at every detection",
         {{"1", -1, 0, -1}, {"1", -1, 1, -1}, {"1", 1, 0, 0}, {"1", -1, 0, -1}},
         R"([{"fixed":{"id":"1"},"detail":{"on":-1}}])"},
        {"the first of duplicate lights decides, also without a detail",
         {{"1", 1, 0, -1}, {"2", 1, 0, -1}},
         R"([{"fixed":{"id":"1"}},{"fixed":{"id":"1"},"detail":{"on":1}},)"
         R"({"fixed":{"id":"2"},"detail":{"on":0}},{"fixed":{"id":"2"},"detail":{"on":1}}])"},
        {"ids at the length limit and beyond it",
         {{kId255.c_str(), 1, 0, -1}, {kId254b.c_str(), 1, 0, -1}},
         R"([{"fixed":{"id":")" + std::string(256, 'a') + R"("},"detail":{"on":1}},)"
         R"({"fixed":{"id":")" + kId255 + R"("},"detail":{"on":1}}])"},
        {"ids that are not strings, and text cut at a zero",
         {{"7", 1, 0, -1}, {"8", 1, 0, -1}},
         R"([{"fixed":{"id":7},"detail":{"on":1}},{"fixed":{"id":"8\u0000x"},"detail":{"on":1}}])"},
        {"no cache", {{"1", 1, 1, -1}, {"2", 1, 0, -1}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hue_trig_init();
        l_trigRecHead = l_trigRecTail = -1;
        for (const Rec &rec : c.recs) {
            TrigRec r{};
            r.reqHeader.seqNum = 5;
            fieldCopy(r.id, rec.id);
            r.onoff = rec.onoff;
            r.checkOnce = rec.checkOnce;
            r.lastVal = rec.lastVal;
            ASSERT_TRUE(addHueTrig(r));
        }
        DevInfoCache.reset(c.cache.empty() ? nullptr : json_tokener_parse(c.cache.c_str()));
        ASSERT_EQ(c.cache.empty(), !DevInfoCache);
        const std::vector<TrigRec> before(l_trigRec, l_trigRec + TRIG_REC_MAX);
        const Outcome want = run(center, ref::pass);
        std::copy(before.begin(), before.end(), l_trigRec);
        l_trigRecHead = c.recs.empty() ? -1 : 0;
        l_trigRecTail = static_cast<int32_t>(c.recs.size()) - 1;
        const Outcome got = run(center, hue_trig_detectAll);
        EXPECT_EQ(got.log, want.log);
        EXPECT_EQ(got.notices, want.notices);
        EXPECT_EQ(std::memcmp(got.store.data(), want.store.data(), sizeof(TrigRec) * TRIG_REC_MAX), 0);
        EXPECT_EQ(got.head, want.head);
    }
}

}  // namespace
