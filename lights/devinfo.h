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

// The online-state pass over a freshly parsed list (null when the text did not
// parse): installs it as the cache and releases the previous one.
void hue_updateAllOnlineState(JsonPtr newList);

// Drops the cache and clears the flag (start-up, tests).
void hue_devInfoReset();

}  // namespace hue

#endif
