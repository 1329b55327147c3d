// The light information cache: the light list last reported by the
// controller's getlist_light, and the stale flag that makes the next light
// query refresh first.
//
// The cache owns its tree. Elements and "detail" objects borrowed from it stay
// valid until the next refresh replaces it; nothing borrowed may be kept
// across a call that can refresh.
#ifndef HUE_LIGHTS_DEVINFO_H
#define HUE_LIGHTS_DEVINFO_H

#include "common/json.h"

namespace hue {

// The cached light list (a JSON array), or null while absent.
extern JsonPtr DevInfoCache;
// 1 when lights may have been paired or removed since the last refresh.
extern int l_needUpdate;

// Fetches the light list and puts it in place of the cache. A failed controller
// call, or a text that parses but is not an array, changes nothing.
void hue_updateDevInfo();
// The same refresh when the bridges' event stream reported a change: its
// online pass counts no miss (a light reported "online" still resets its
// count), so the hold keeps its length in tick refreshes however many events
// come.
void hue_updateDevInfoOnEvent();

// The online-state pass over a freshly parsed list (null when the text did not
// parse): installs it as the cache and releases the previous one. Without
// countMisses a light reported unreachable keeps its count.
void hue_updateAllOnlineState(JsonPtr newList, bool countMisses = true);

// Drops the cache and clears the flag (start-up, tests).
void hue_devInfoReset();

}  // namespace hue

#endif
