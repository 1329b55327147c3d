// The trigger record store: 800 slots, one used list in order of addition.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "trigger/trigger.h"

namespace hue {

TrigRec l_trigRec[TRIG_REC_MAX];
int32_t l_trigRecHead = -1;
int32_t l_trigRecTail = -1;

namespace {

// The store's own consistency, which no request can break: a failure is a
// fault in this module, and going on would corrupt the list. Kept in release
// builds, unlike assert.
[[noreturn]] void checkFailed(const char *expr, const char *fn, int line)
{
    hue_logFlush();
    std::fprintf(stderr, "hued: %s:%d: %s: check '%s' failed\n", __FILE__, line, fn, expr);
    std::abort();
}

#define TRIG_CHECK(expr) ((expr) ? (void)0 : checkFailed(#expr, __func__, __LINE__))

}  // namespace

void hue_trig_init()
{
    for (int32_t i = 0; i < TRIG_REC_MAX; ++i)
        resetHueTrig(i);
}

void resetHueTrig(int32_t idx)
{
    if (idx < 0 || idx >= TRIG_REC_MAX) {
        HUE_ERROR("Invalid trigger index(%d)", idx);
        return;
    }
    TrigRec &r = l_trigRec[idx];
    std::memset(&r, 0, sizeof(r));
    r.pre = -1;
    r.next = -1;
    r.used = 0;
}

bool addHueTrig(const TrigRec &rec)
{
    int32_t slot = 0;
    while (slot < TRIG_REC_MAX && l_trigRec[slot].used)
        ++slot;
    if (slot == TRIG_REC_MAX) {
        HUE_ERROR("trigger record reach to the maximum value. Failed to add a trigger record");
        return false;
    }
    TrigRec &r = l_trigRec[slot];
    if (l_trigRecHead == -1) {
        TRIG_CHECK(l_trigRecTail == -1);
        l_trigRecHead = slot;
        l_trigRecTail = slot;
        r = rec;
        r.pre = -1;
    } else {
        TRIG_CHECK(l_trigRecTail != -1);
        l_trigRec[l_trigRecTail].next = slot;
        r = rec;
        r.pre = l_trigRecTail;
        l_trigRecTail = slot;
    }
    r.next = -1;
    r.used = 1;
    return true;
}

void delHueTrig(int32_t idx)
{
    HUE_DEBUG("Into delHueTrig, recIdx(%d)", idx);
    // Callers take idx from the used list; anything else would unlink a
    // stranger's neighbours.
    TRIG_CHECK(idx >= 0 && idx < TRIG_REC_MAX && l_trigRec[idx].used == 1);
    TrigRec &r = l_trigRec[idx];
    if (idx == l_trigRecHead) {
        l_trigRecHead = r.next;
        if (l_trigRecHead != -1)
            l_trigRec[l_trigRecHead].pre = -1;
        else
            l_trigRecTail = -1;
    } else if (idx == l_trigRecTail) {
        l_trigRecTail = r.pre;
        l_trigRec[l_trigRecTail].next = -1;
    } else {
        TRIG_CHECK(r.pre != -1);
        TRIG_CHECK(r.next != -1);
        l_trigRec[r.pre].next = r.next;
        l_trigRec[r.next].pre = r.pre;
    }
    resetHueTrig(idx);
}

}  // namespace hue
