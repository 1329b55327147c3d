// Automation triggers: the record store, registration and the trigger pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "lights/devinfo.h"
#include "tests/support/endpoint.h"
#include "tests/support/lua_fixture.h"
#include "trigger/trigger.h"

using namespace hue;
using testsupport::captureStdout;
using testsupport::ControllerModule;
using testsupport::count;

namespace {

// Walks the used list and checks every invariant of the store; returns the
// slots in list order.
std::vector<int> usedList()
{
    // Returns slot numbers as the list links them, so after additions and deletions the order can
    // differ from slot order, as in {0, 1, 2, 4, 5, 3}. Failures are recorded with EXPECT, so the
    // walk carries on and the caller still gets an order to compare.
    std::vector<int> order;
    // An empty list has -1 at both ends; one end set without the other means a half-finished link
    // or unlink.
    EXPECT_EQ(l_trigRecHead == -1, l_trigRecTail == -1);
    int prev = -1;
    for (int i = l_trigRecHead; i != -1; i = l_trigRec[i].next) {
        EXPECT_EQ(l_trigRec[i].used, 1) << i;
        EXPECT_EQ(l_trigRec[i].pre, prev) << i;
        order.push_back(i);
        prev = i;
        // A damaged next link could send the walk round forever. A sound list has at most
        // TRIG_REC_MAX entries, so one more proves a cycle.
        if (order.size() > TRIG_REC_MAX) {
            ADD_FAILURE() << "the used list loops";
            break;
        }
    }
    // For an empty list the loop never runs, prev is still -1, and this then demands a tail of -1.
    EXPECT_EQ(prev, l_trigRecTail);
    int used = 0;
    // The second half looks at the array instead of the links, to find slots that the walk could
    // not reach.
    for (const TrigRec &r : l_trigRec) {
        if (r.used) {
            ++used;
            continue;
        }
        // A free slot must be zero throughout except for its two links, which are -1 because 0
        // would name a real slot. The byte comparison catches data left behind in fields that no
        // test reads by name.
        TrigRec free{};
        free.pre = free.next = -1;
        EXPECT_EQ(std::memcmp(&r, &free, sizeof r), 0) << "free slot " << (&r - l_trigRec) << " not clear";
    }
    // A slot marked used but linked from nowhere makes this count larger than the walked list.
    EXPECT_EQ(used, static_cast<int>(order.size()));
    return order;
}

// Builds a record to pass straight to addHueTrig, bypassing registration and its controller check.
// The type stays 0, and the links are left for the store to set.
TrigRec record(const char *id, uint32_t seq = 1, int onoff = 1, int checkOnce = 0)
{
    TrigRec r{};
    r.reqHeader.seqNum = seq;
    fieldCopy(r.id, id);
    fieldCopy(r.category, "cat");
    r.onoff = onoff;
    // -1 means no state has been seen yet. Leaving it at 0 would look like a light already seen
    // off, and the first pass would be judged as a change or a repeat instead of a first value.
    r.lastVal = -1;
    r.checkOnce = checkOnce;
    return r;
}

// The store is global, so each test must start and end with this. Both ends of the list are also
// set here directly, because one test breaks the head on purpose and must not pass that on to the
// next.
void clearStore()
{
    hue_trig_init();
    l_trigRecHead = l_trigRecTail = -1;
}

class Store : public testing::Test {
protected:
    void SetUp() override { clearStore(); }
    void TearDown() override { clearStore(); }
    // On an empty store the records land in slots 0 to n-1, and each one's sequence number equals
    // its slot, which lets tests name slots directly.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(addHueTrig(record("1", static_cast<uint32_t>(i))));
    }
};

TEST_F(Store, StartsEmptyAndFirstRecordIsHeadAndTail)
{
    EXPECT_TRUE(usedList().empty());
    ASSERT_TRUE(addHueTrig(record("1")));
    EXPECT_EQ(l_trigRecHead, 0);
    EXPECT_EQ(l_trigRecTail, 0);
    EXPECT_EQ(l_trigRec[0].pre, -1);
    EXPECT_EQ(l_trigRec[0].next, -1);
    EXPECT_STREQ(l_trigRec[0].id, "1");
    EXPECT_EQ(l_trigRec[0].lastVal, -1);
}

TEST_F(Store, FreedSlotIsReusedAtTheEndOfTheList)
{
    // Slot 3 is the only gap below 6, so the new record must take it. It still goes to the tail,
    // because list order follows the time of addition.
    fill(6);
    std::string log = captureStdout([] { delHueTrig(3); });
    EXPECT_NE(log.find("(delHueTrig) "), std::string::npos);
    EXPECT_NE(log.find(": Into delHueTrig, recIdx(3)\n"), std::string::npos) << log;
    EXPECT_EQ(usedList(), (std::vector<int>{0, 1, 2, 4, 5}));
    ASSERT_TRUE(addHueTrig(record("x")));
    EXPECT_EQ(usedList(), (std::vector<int>{0, 1, 2, 4, 5, 3}));
    EXPECT_STREQ(l_trigRec[3].id, "x");
}

TEST_F(Store, DeletingHeadTailAndTheOnlyRecord)
{
    // Takes the three unlink cases in turn: a head with a successor, a tail with a predecessor,
    // and a record that is both. Each must repair the neighbour's link or the list end that named
    // the deleted slot.
    fill(3);
    delHueTrig(0);
    EXPECT_EQ(usedList(), (std::vector<int>{1, 2}));
    EXPECT_EQ(l_trigRec[1].pre, -1);
    delHueTrig(2);
    EXPECT_EQ(usedList(), (std::vector<int>{1}));
    EXPECT_EQ(l_trigRec[1].next, -1);
    delHueTrig(1);
    EXPECT_TRUE(usedList().empty());
    EXPECT_EQ(l_trigRecHead, -1);
    EXPECT_EQ(l_trigRecTail, -1);
}

TEST_F(Store, FullStoreRefusesAndRecoversAfterADeletion)
{
    fill(TRIG_REC_MAX);
    bool added = true;
    // The result starts as true, so the check below passes only if addHueTrig really returned
    // false.
    std::string log = captureStdout([&] { added = addHueTrig(record("extra")); });
    EXPECT_FALSE(added);
    EXPECT_NE(log.find("[ERROR][HUE](addHueTrig) "), std::string::npos) << log;
    EXPECT_NE(log.find(": trigger record reach to the maximum value. Failed to add a trigger record\n"),
              std::string::npos);
    EXPECT_EQ(usedList().size(), static_cast<size_t>(TRIG_REC_MAX));

    // In a full store the freed slot is the only place left, so the next record must land in 417
    // and become the tail.
    delHueTrig(417);
    ASSERT_TRUE(addHueTrig(record("extra")));
    EXPECT_EQ(l_trigRecTail, 417);
    EXPECT_STREQ(l_trigRec[417].id, "extra");
    EXPECT_EQ(usedList().size(), static_cast<size_t>(TRIG_REC_MAX));
}

TEST_F(Store, ResetRefusesIndicesOutsideTheStore)
{
    fill(2);
    // These are the nearest values on either side of the valid range, 0 to TRIG_REC_MAX - 1.
    for (int idx : {-1, TRIG_REC_MAX}) {
        std::string log = captureStdout([&] { resetHueTrig(idx); });
        EXPECT_NE(log.find(": Invalid trigger index(" + std::to_string(idx) + ")\n"), std::string::npos) << log;
    }
    EXPECT_EQ(usedList(), (std::vector<int>{0, 1}));
    // A reset slot reads lastVal 0; registration is what sets -1.
    resetHueTrig(5);
    // Slot 5 was never filled, since fill(2) takes only 0 and 1, so resetting it leaves the list
    // alone.
    EXPECT_EQ(l_trigRec[5].lastVal, 0);
}

// Random additions and deletions against a plain model of the used list: the
// order of addition, the lowest free slot, and every invariant after each step.
TEST_F(Store, RandomOperationsKeepTheListAndItsInvariants)
{
    std::vector<int> model;  // slots in list order
    // The fixed seed gives the same sequence on each run, so a failing step number can be
    // reproduced.
    uint32_t rnd = 12345;
    // Unsigned arithmetic wraps by definition. The comma operator stores the new state first and
    // then returns 15 of its upper bits, a value from 0 to 32767; the low bits of such a generator
    // repeat too quickly to be useful.
    auto next = [&rnd] { return rnd = rnd * 1103515245u + 12345u, (rnd >> 16) & 0x7fff; };
    captureStdout([&] {
        for (int step = 0; step < 4000; ++step) {
            // An empty model forces an addition and a full one a deletion. Otherwise 55 in 100
            // steps add, a net gain of about one record in ten steps, so the list tends towards
            // some 400 records over the run while still being cut often.
            const bool add = model.empty() || (model.size() < TRIG_REC_MAX && next() % 100 < 55);
            if (add) {
                // The slot is predicted before the store is asked: with slots 0, 2, 1 and 4 in use
                // the search stops at 3.
                int lowest = 0;
                while (std::find(model.begin(), model.end(), lowest) != model.end())
                    ++lowest;
                ASSERT_TRUE(addHueTrig(record("1", static_cast<uint32_t>(step))));
                model.push_back(lowest);
            } else {
                // Picks a position in the list, not a slot number, so deletions hit the head, the
                // middle and the tail.
                const size_t at = next() % model.size();
                delHueTrig(model[at]);
                model.erase(model.begin() + static_cast<long>(at));
            }
            // A full walk is costly, so long lists are checked every 50 steps. Lists of fewer than
            // three records are checked each time, because there an operation touches the head or
            // tail. A failed ASSERT leaves only the lambda, and the comparison after it still
            // runs.
            if (step % 50 == 0 || model.size() < 3) {
                ASSERT_EQ(usedList(), model) << "step " << step;
            }
        }
    });
    EXPECT_EQ(usedList(), model);
}

TEST_F(Store, BrokenListStopsTheProcessEvenInReleaseBuilds)
{
    // The death test runs addHueTrig in a child process, so the abort does not end the test
    // program. The broken head stays in this process until TearDown clears it.
    l_trigRecHead = 0;  // head without a tail
    EXPECT_DEATH(addHueTrig(record("1")), "check 'l_trigRecTail != -1' failed");
}

// --- registration ---

const char *kCheckId = R"(return { check_id = function(id)
    note('check_id ' .. id)
    if id == 'bad' then return 1 end
    if id == 'boom' then error('bridge gone') end
    if id == 'neg' then return -3 end
    if id == 'nan' then return 0/0 end
    return 0
end })";

class TrigRegistration : public testing::Test {
protected:
    void SetUp() override { clearStore(); }
    void TearDown() override { clearStore(); }
    int32_t reg(const std::string &list, uint32_t seq = 7)
    {
        // The same message object serves every call in a test, so header fields of the previous
        // request must be wiped first.
        req->header = {};
        req->header.seqNum = seq;
        fieldCopy(req->header.op, "trig_reg");
        fieldCopy(req->list, list.c_str());
        // -1 is neither of the codes the tests expect, 0 for accepted and 1 for refused, so a call
        // that set nothing would be noticed.
        int32_t code = -1;
        // The module's call log keeps growing; remembering its length here lets calls() return
        // just the part this registration added.
        callsBefore = mod.calls().size();
        log = captureStdout([&] { code = hue_regTrigger(*req, *reply); });
        return code;
    }
    // The controller calls made by the last registration.
    std::string calls() const { return mod.calls().substr(callsBefore); }
    int checkIdCalls() const { return count(calls(), "check_id "); }

    ControllerModule mod{kCheckId};
    std::unique_ptr<IotMsg> req = std::make_unique<IotMsg>();
    std::unique_ptr<IotMsg> reply = std::make_unique<IotMsg>();
    std::string log;
    size_t callsBefore = 0;
};

// One element of a "trig_reg" list; an empty detail leaves "detail" out.
std::string element(const std::string &id, const std::string &fixedRest = R"(,"category":"c")",
                    const std::string &detail = R"({"triggerType":0,"onoff":1})")
{
    // The id is pasted in as raw JSON, so the caller supplies the quotes: "\"1\"" gives a string
    // and "42" a number. The defaults produce
    // {"fixed":{"id":"1","category":"c"},"detail":{"triggerType":0,"onoff":1}}.
    return R"({"fixed":{"id":)" + id + fixedRest + "}" + (detail.empty() ? "" : R"(,"detail":)" + detail) + "}";
}

TEST_F(TrigRegistration, StoresEachElementWithTheRequestHeader)
{
    EXPECT_EQ(reg("[" + element("\"1\"") + "," + element("\"2\"") + "]", 42), 0) << log;
    ASSERT_EQ(usedList(), (std::vector<int>{0, 1}));
    const TrigRec &r = l_trigRec[0];
    EXPECT_EQ(r.reqHeader.seqNum, 42u);
    EXPECT_STREQ(r.reqHeader.op, "trig_reg");
    EXPECT_STREQ(r.id, "1");
    EXPECT_STREQ(r.category, "c");
    EXPECT_EQ(r.trigType, 0);
    EXPECT_EQ(r.lastVal, -1);
    EXPECT_EQ(calls(), "check_id 1\ncheck_id 2\n");
    EXPECT_NE(log.find("(hue_regTrigger) "), std::string::npos);
    EXPECT_NE(log.find(": Into hue_triggerReg\n"), std::string::npos);
    EXPECT_NE(log.find(": into hue_trig_checkId, id = 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": id=2\n"), std::string::npos);
    EXPECT_STREQ(reply->list, "");

    // An empty list is a valid request with nothing to do: it returns 0 and leaves the two earlier
    // records of other requests in place.
    EXPECT_EQ(reg("[]"), 0);
    EXPECT_EQ(usedList().size(), 2u);
}

TEST_F(TrigRegistration, ConversionsOfTheElement)
{
    // checkOnce is set only where triggerType reads as 1, so "1" and true count but 2 and 15 do
    // not. onoff is reduced to 0 or 1: -1 becomes 0 and the string "2" becomes 1.
    struct {
        std::string id, detail;
        const char *storedId;
        int onoff, checkOnce;
    } cases[] = {
        {R"("1")", R"("triggerType":1,"onoff":true)", "1", 1, 1},
        {R"("1")", R"("triggerType":0,"onoff":1)", "1", 1, 0},
        {R"("1")", R"("triggerType":2,"onoff":false)", "1", 0, 0},
        {R"("1")", R"("triggerType":15,"onoff":0)", "1", 0, 0},
        {R"("1")", R"("triggerType":"1","onoff":-1)", "1", 0, 1},
        {R"("1")", R"("triggerType":true,"onoff":"2")", "1", 1, 1},
        {"42", R"("triggerType":0,"onoff":1)", "42", 1, 0},  // a number is taken as its text
    };
    for (const auto &c : cases) {
        // Emptying the store puts each case's record in slot 0, which the checks below read
        // directly.
        clearStore();
        EXPECT_EQ(reg("[" + element(c.id, R"(,"category":"c")", "{" + c.detail + "}") + "]"), 0) << c.detail << log;
        ASSERT_EQ(usedList().size(), 1u);
        EXPECT_STREQ(l_trigRec[0].id, c.storedId);
        EXPECT_EQ(l_trigRec[0].onoff, c.onoff) << c.detail;
        EXPECT_EQ(l_trigRec[0].checkOnce, c.checkOnce) << c.detail;
    }
}

TEST_F(TrigRegistration, LongIdsAndCategories)
{
    // The two ids straddle the limit: 255 characters are stored in full, 256 are refused. A
    // category that is too long is not refused but cut to 63 characters.
    const std::string id255(255, 'a'), id256(256, 'a'), cat100(100, 'c');
    EXPECT_EQ(reg("[" + element("\"" + id255 + "\"", R"(,"category":")" + cat100 + "\"") + "]"), 0) << log;
    ASSERT_EQ(usedList().size(), 1u);
    EXPECT_EQ(std::string(l_trigRec[0].id), id255);
    EXPECT_EQ(std::string(l_trigRec[0].category), cat100.substr(0, 63));

    // A different number, 8, is used because a refusal drops the records of its own number; the
    // record stored under 7 must survive.
    EXPECT_EQ(reg("[" + element("\"" + id256 + "\"") + "]", 8), 1);
    EXPECT_NE(log.find(": The length of hue id is too long.\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "[ERROR]"), 1) << log;
    // The length is checked before the controller is asked, so an overlong id costs no call.
    EXPECT_EQ(checkIdCalls(), 0);
    EXPECT_EQ(usedList().size(), 1u);
}

TEST_F(TrigRegistration, RefusedListsAndElementsStoreNothingAndDropTheNumbersEarlierRecords)
{
    // The checks column shows the order of the steps. A missing or null id fails before the
    // controller call, with 0 checks, while a missing category, detail, triggerType or onoff is
    // found only after the id was accepted, with 1.
    struct {
        std::string list;
        const char *logged;  // the last ERROR line, or "" when none is logged
        int checks;          // controller calls made
    } cases[] = {
        {"not json", "error in hue_triggerReg", 0},
        {"null", "error in hue_triggerReg", 0},
        {element("\"1\""), "error in hue_triggerReg", 0},  // an object, not a list
        {"[null]", "error in hue_triggerReg", 0},
        {"[5]", "error in hue_trig_register", 0},
        {R"([{"detail":{}}])", "error in hue_trig_register", 0},
        {R"([{"fixed":{"category":"c"}}])", "error in hue_trig_register", 0},
        {R"([{"fixed":{"id":null}}])", "error in hue_trig_register", 0},
        {"[" + element("\"bad\"") + "]", "error in hue_trig_register", 1},
        {"[" + element("\"boom\"") + "]", "error in hue_trig_register", 1},
        {"[" + element("\"neg\"") + "]", "error in hue_trig_register", 1},  // only 0 accepts
        {"[" + element("\"nan\"") + "]", "error in hue_trig_register", 1},
        {"[" + element("\"1\"", R"(,"x":1)") + "]", "error in hue_trig_register", 1},
        {"[" + element("\"1\"", R"(,"category":"c")", "") + "]", "error in hue_trig_register", 1},
        {"[" + element("\"1\"", R"(,"category":"c")", R"({"onoff":1})") + "]", "error in hue_trig_register", 1},
        {"[" + element("\"1\"", R"(,"category":"c")", R"({"triggerType":0})") + "]", "", 1},
    };
    for (const auto &c : cases) {
        // An earlier request with the same number, and one with another.
        clearStore();
        ASSERT_EQ(reg("[" + element("\"1\"") + "]", 7), 0);
        ASSERT_EQ(reg("[" + element("\"2\"") + "]", 9), 0);
        EXPECT_EQ(reg(c.list, 7), 1) << c.list << log;
        // The record under 7 came from an earlier, successful request and goes too, because
        // clean-up works by sequence number and cannot tell the two requests apart.
        const std::vector<int> left = usedList();
        ASSERT_EQ(left.size(), 1u) << c.list;
        EXPECT_STREQ(l_trigRec[left[0]].id, "2") << c.list;
        EXPECT_EQ(checkIdCalls(), c.checks) << c.list;
        // A refusal can log several ERROR lines, the outermost last, so the expected text is
        // looked for from the last one onwards.
        const size_t last = log.rfind("[ERROR]");
        if (*c.logged) {
            ASSERT_NE(last, std::string::npos) << c.list << log;
            EXPECT_NE(log.find(std::string(": ") + c.logged + "\n", last), std::string::npos) << c.list << log;
        } else {
            EXPECT_EQ(last, std::string::npos) << c.list << log;
        }
    }
    clearStore();
    // A refused id and a Lua error both end as "Invalid id"; the second also leaves the pcall
    // message, which tells a maintainer that the script failed.
    EXPECT_EQ(reg("[" + element("\"bad\"") + "]"), 1);
    EXPECT_NE(log.find(": Invalid id\n"), std::string::npos) << log;
    EXPECT_EQ(reg("[" + element("\"boom\"") + "]"), 1);
    EXPECT_NE(log.find("ERROR: pcall: "), std::string::npos) << log;
    EXPECT_NE(log.find(": Invalid id\n"), std::string::npos) << log;
}

TEST_F(TrigRegistration, AFailedElementRollsBackTheWholeSequenceNumber)
{
    ASSERT_EQ(reg("[" + element("\"1\"") + "]", 7), 0);
    ASSERT_EQ(reg("[" + element("\"2\"") + "]", 9), 0);
    const std::string noOnoff = element("\"3\"", R"(,"category":"c")", R"({"triggerType":0})");
    // Element 4 has already been stored when element 3 fails for lack of onoff, so this covers
    // removing part of a request as well as stopping it.
    EXPECT_EQ(reg("[" + element("\"4\"") + "," + noOnoff + "," + element("\"5\"") + "]", 7), 1);
    EXPECT_EQ(calls(), "check_id 4\ncheck_id 3\n");  // the third element is never read
    // The earlier request's record with the same number goes as well.
    std::vector<int> left = usedList();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(l_trigRec[left[0]].id, "2");
}

TEST_F(TrigRegistration, UnregisterRemovesEveryRecordOfTheNumber)
{
    // The records of number 7 sit in slots 0, 1 and 3 with number 8 between them, so removal must
    // go on past a record that does not match and past the first match.
    ASSERT_EQ(reg("[" + element("\"1\"") + "," + element("\"2\"") + "]", 7), 0);
    ASSERT_EQ(reg("[" + element("\"3\"") + "]", 8), 0);
    ASSERT_EQ(reg("[" + element("\"4\"") + "]", 7), 0);
    // Unregistering a number that no record has is not an error: it returns 0 and removes nothing.
    std::string out = captureStdout([] { EXPECT_EQ(hue_trig_unregister(5), 0); });
    EXPECT_NE(out.find(": Into hue_trig_unregister, seqNum(5)\n"), std::string::npos) << out;
    EXPECT_EQ(usedList().size(), 4u);
    captureStdout([] { EXPECT_EQ(hue_trig_unregister(7), 0); });
    std::vector<int> left = usedList();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(l_trigRec[left[0]].id, "3");
    // The largest 32-bit number has the same bits as -1, yet it must match no record here.
    captureStdout([] { hue_trig_unregister(4294967295u); });
    EXPECT_EQ(usedList().size(), 1u);
}

TEST_F(TrigRegistration, NearlyFullStoreRollsBackTheRequest)
{
    // One slot is left free, so the first element fits and the second does not. The fillers use
    // number 1000, which keeps them out of the rollback of number 7.
    for (int i = 0; i < TRIG_REC_MAX - 1; ++i)
        ASSERT_TRUE(addHueTrig(record("1", 1000)));
    EXPECT_EQ(reg("[" + element("\"1\"") + "," + element("\"2\"") + "]", 7), 1);
    EXPECT_NE(log.find(": trigger record reach to the maximum value. Failed to add a trigger record\n"),
              std::string::npos) << log;
    EXPECT_EQ(usedList().size(), static_cast<size_t>(TRIG_REC_MAX - 1));
    // The slot the first element briefly held must be free again.
    EXPECT_EQ(l_trigRec[TRIG_REC_MAX - 1].used, 0);
}

// --- detection and notices ---

class Pass : public testing::Test {
protected:
    // The device cache is global like the store, so both are reset. Without a bound endpoint no
    // notice could arrive, and tests expecting none would pass for the wrong reason.
    void SetUp() override
    {
        clearStore();
        hue_devInfoReset();
        ASSERT_TRUE(center.bound());
    }
    void TearDown() override
    {
        clearStore();
        hue_devInfoReset();
    }
    // Installs a cache in which light "1" has the given "detail" text
    // (empty: light "1" is not in the cache).
    void cache(const std::string &detail)
    {
        // Light "9" is there in each cache and is on, so a missing light "1" is tested against a
        // list that still has an entry.
        std::string list = R"([{"fixed":{"id":"9"},"detail":{"on":1}})";
        if (!detail.empty())
            list += R"(,{"fixed":{"id":"1"},"detail":)" + detail + "}";
        DevInfoCache.reset(json_tokener_parse((list + "]").c_str()));
        // json_tokener_parse returns null for malformed text, so a typing error in a test's detail
        // stops here instead of looking like a missing light.
        ASSERT_TRUE(DevInfoCache);
    }
    // Runs one pass and returns the notices' "triggered" values in order.
    std::vector<int> pass()
    {
        // The pass finishes before the messages are read, and the loop then empties the endpoint,
        // so no notice is left over for the next pass.
        log = captureStdout([] { hue_trig_detectAll(); });
        std::vector<int> got;
        while (const MsgEnvelope *env = center.receive(10)) {
            // Keeps a copy of the newest notice, so that a test can inspect its header and text
            // after this returns.
            last = env->body.iot;
            JsonPtr doc(json_tokener_parse(last.list));
            // These pointers are borrowed from doc, which owns the parsed tree; none of them may
            // be released or used after it.
            json_object *e = json_object_array_get_idx(doc.get(), 0), *d, *t;
            EXPECT_TRUE(json_object_object_get_ex(e, "detail", &d) && json_object_object_get_ex(d, "triggered", &t))
                << last.list;
            got.push_back(json_object_get_int(t));
        }
        return got;
    }
    testsupport::Endpoint center{6};
    IotMsg last{};
    std::string log;
};

using States = std::vector<const char *>;  // "detail" per pass, "" for not cached
using Notices = std::vector<std::vector<int>>;

TEST_F(Pass, FiringRuleOverSequencesOfStates)
{
    // A notice carries 1 when the light matches onoff and 0 when it stops matching. A first value
    // is reported only if it matches; after that each change is. With onoff 0, states 0 then 1
    // give notices 1 then 0. A missing light or value changes nothing for a repeating record, but
    // a check-once record is removed after its first pass whatever that pass found.
    struct {
        const char *name;
        int onoff, checkOnce;
        States states;
        Notices expected;
        bool stays;
    } cases[] = {
        {"repeating, on, already on", 1, 0,
         {R"({"on":1})", R"({"on":1})", R"({"on":0})", R"({"on":true})"}, {{1}, {}, {0}, {1}}, true},
        {"repeating, on, off first", 1, 0, {R"({"on":0})", R"({"on":false})", R"({"on":1})"}, {{}, {}, {1}}, true},
        {"repeating, off, off first", 0, 0, {R"({"on":0})", R"({"on":1})"}, {{1}, {0}}, true},
        {"repeating, gap keeps the last value", 1, 0,
         {R"({"on":0})", "", R"({})", R"({"on":null})", R"({"on":1})"}, {{}, {}, {}, {}, {1}}, true},
        {"repeating, gap then unchanged", 1, 0, {R"({"on":1})", "", R"({"on":1})"}, {{1}, {}, {}}, true},
        {"check-once, on", 1, 1, {R"({"on":1})", R"({"on":0})"}, {{1}, {}}, false},
        {"check-once, off", 1, 1, {R"({"on":0})", R"({"on":1})"}, {{}, {}}, false},
        {"check-once, not cached", 1, 1, {"", R"({"on":1})"}, {{}, {}}, false},
    };
    for (const auto &c : cases) {
        // A fresh record starts with lastVal -1, so no state carries over from the case before.
        clearStore();
        ASSERT_TRUE(addHueTrig(record("1", 77, c.onoff, c.checkOnce)));
        for (size_t i = 0; i < c.states.size(); ++i) {
            cache(c.states[i]);
            EXPECT_EQ(pass(), c.expected[i]) << c.name << ", pass " << i << "\n" << log;
        }
        EXPECT_EQ(usedList().size(), c.stays ? 1u : 0u) << c.name;
    }
}

TEST_F(Pass, NoticeCarriesTheRecordAndTheRequestNumber)
{
    // The number lies above 2147483647, beyond a signed 32-bit int, and the category has the full
    // 63 characters, so both are tried near the top of their ranges.
    TrigRec r = record("1", 4000000001u);
    fieldCopy(r.category, std::string(63, 'k').c_str());
    ASSERT_TRUE(addHueTrig(r));
    cache(R"({"on":1})");
    ASSERT_EQ(pass(), std::vector<int>{1});
    EXPECT_EQ(last.header.seqNum, 4000000001u);
    EXPECT_STREQ(last.header.op, "trig_notice");
    EXPECT_STREQ(last.header.object, "trigger");
    EXPECT_STREQ(last.header.module, "automation");
    EXPECT_EQ(last.header.result, 0);
    EXPECT_EQ(last.header.reserved, 0u);
    EXPECT_STREQ(last.header.param, "");
    // The text is compared exactly, so key order and spacing count as part of the message format.
    EXPECT_EQ(std::string(last.list), R"([ { "fixed": { "id": "1", "module": "hue", "category": ")" +
                                          std::string(63, 'k') + R"(" }, "detail": { "triggered": 1 } } ])");
    EXPECT_NE(log.find("(detectHueTrig) "), std::string::npos);
    EXPECT_NE(log.find(": Into hue_trigger_detect, id(1) type(0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Into catchHueTrig, trigType(0), data(1)\n"), std::string::npos);
    EXPECT_NE(log.find(": first value\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Send trigger notice, idx(0) triggered(1)\n"), std::string::npos);
}

TEST_F(Pass, RecordsOfOneLightEachGetOneNoticePerChange)
{
    ASSERT_TRUE(addHueTrig(record("1", 1, 1)));
    ASSERT_TRUE(addHueTrig(record("1", 2, 0)));
    ASSERT_TRUE(addHueTrig(record("9", 3, 1)));
    cache(R"({"on":0})");
    EXPECT_EQ(pass(), (std::vector<int>{1, 1}));  // off for record 2, light 9 on for record 3
    cache(R"({"on":1})");
    // Record 1 now matches and reports 1, record 2 no longer matches and reports 0, and light 9
    // has not changed, so record 3 is silent.
    EXPECT_EQ(pass(), (std::vector<int>{1, 0}));
    EXPECT_EQ(count(log, "catch the trigger"), 2) << log;
    // All three records are evaluated, though only two send a notice.
    EXPECT_EQ(count(log, "Into catchHueTrig"), 3);
}

TEST_F(Pass, MissingLightsAndAttributesAreLogged)
{
    // Covers three ways to have no value: the light is not in the cache, it has no "on", and there
    // is no cache at all. The repeating record outlives them all.
    ASSERT_TRUE(addHueTrig(record("1")));
    cache("");
    pass();
    EXPECT_NE(log.find("[ERROR][HUE](detectHueOnffTrig) "), std::string::npos) << log;
    EXPECT_NE(log.find(": cannot find id: 1\n"), std::string::npos) << log;
    cache(R"({"bri":3})");
    pass();
    EXPECT_NE(log.find(": dev 1 has no \"on\" attr.\n"), std::string::npos) << log;
    hue_devInfoReset();
    pass();
    EXPECT_NE(log.find(": cannot find id: 1\n"), std::string::npos) << log;
    EXPECT_EQ(usedList().size(), 1u);
}

// The pass joins every refresh whose controller call succeeded, also one whose
// text did not parse; a failed call runs none.
TEST(RefreshPass, RunsAfterEverySuccessfulCall)
{
    // This test has no fixture, so it clears the global store and cache itself, here and at its
    // end.
    clearStore();
    hue_devInfoReset();
    ControllerModule mod("return { getlist_light = function() return 0, 'not json' end }");
    for (const char *body : {"return { getlist_light = function() return 0, 'not json' end }",
                             "return { getlist_light = function() return 0, '{\"a\":1}' end }",
                             "return { getlist_light = function() return 0, '[]' end }"}) {
        mod.replace(body);
        // A check-once record is removed by the first pass that reaches it, even with no light in
        // the cache, so an empty store shows that the refresh ran a pass.
        ASSERT_TRUE(addHueTrig(record("1", 1, 1, 1)));
        std::string log = captureStdout([] { hue_updateDevInfo(); });
        EXPECT_TRUE(usedList().empty()) << body << log;
    }
    mod.replace("return { getlist_light = function() error('down') end }");
    // Here the record must stay: the controller call raises an error, and a pass would have used
    // up the record without the light ever being read.
    ASSERT_TRUE(addHueTrig(record("1", 1, 1, 1)));
    std::string log = captureStdout([] { hue_updateDevInfo(); });
    EXPECT_EQ(usedList().size(), 1u) << log;
    EXPECT_EQ(count(log, "hue_trigger_detect"), 0);
    clearStore();
    hue_devInfoReset();
}

}  // namespace
