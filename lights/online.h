// Online-state tracking: for every light id ever seen, the number of
// consecutive refreshes in which the controller could not reach the light.
// While that count stays below FAILURE_LIMIT the refresh shows the light's
// previous "detail" instead of the controller's, so a light that drops out for
// a refresh or two keeps its last known state.
//
// The table is only searched and added to: a light that leaves the list keeps
// its entry and its count.
#ifndef HUE_LIGHTS_ONLINE_H
#define HUE_LIGHTS_ONLINE_H

#include <json-c/json.h>
#include <uthash.h>

#include "lights/lookup.h"

namespace hue {

constexpr int FAILURE_LIMIT = 5;
// Ids are keyed on at most this many characters, on both insertion and
// lookup, so a longer id always finds the entry it created.
constexpr size_t ONLINE_ID_MAX = 40;

struct OnlineEntry {
    char id[ONLINE_ID_MAX + 1];
    int failureCount;
    UT_hash_handle hh;
};

extern OnlineEntry *onlineTable;

// Finds or creates the entry of id, counts this refresh's outcome and returns
// 1 while the light counts as online (fewer than FAILURE_LIMIT misses).
// Without countMiss an unreachable light keeps its count (an event-driven
// refresh); reachable resets it either way.
int hue_processOnlineHash(const char *id, int reachable, bool countMiss = true);

// The current cache's lights by id, for one online pass: hue_getDetailJsonById
// with the cache indexed when the first held light is met, so that a pass
// that holds nothing builds nothing. It borrows the cache, which the pass
// replaces at its end: one must not outlive its pass.
class PreviousLights {
public:
    json_object *detail(const char *id);

private:
    LightIndex index_;
    json_object *indexed_ = nullptr;  // the list index_ was built over
    bool tried_ = false;
};

// The per-light step of the refresh's online pass, for one element of the new
// list. Reads the current cache (the previous list, or on the first refresh
// the new list itself) through previous and may replace the element's
// "detail" with a copy of the previous one. Elements without a string
// "fixed"."id" and a string "detail"."isOnline" are left as the controller
// sent them.
void hue_onlineStep(json_object *element, PreviousLights &previous, bool countMiss = true);

// The entry of id, or null (tests).
const OnlineEntry *hue_onlineFind(const char *id);
// Frees every entry (tests only; the daemon never removes entries).
void hue_onlineReset();

}  // namespace hue

#endif
