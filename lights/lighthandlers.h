// Light requests answered from the cache, without a controller call. Each
// handler yields the reply code (0 success, 1 failure) and, on success, fills
// the reply's list; on failure the list stays empty.
#ifndef HUE_LIGHTS_LIGHTHANDLERS_H
#define HUE_LIGHTS_LIGHTHANDLERS_H

#include <cstdint>

#include "core/link/msg.h"

namespace hue {

// "get" "light": element 0 of the request's list names the light; the reply
// is a one-element array with a copy of the cached light, its space id merged.
int32_t hue_getLight(const IotMsg &req, IotMsg &reply);
// "getlist" "light"/"all": the whole cache, space ids merged into the cache.
int32_t hue_getLightList(const IotMsg &req, IotMsg &reply);
// "link" / "unlink" "light": the next light query refreshes first.
int32_t hue_linkLight(const IotMsg &req, IotMsg &reply);
int32_t hue_unlinkLight(const IotMsg &req, IotMsg &reply);

}  // namespace hue

#endif
