#include "lights/devinfo.h"

#include <utility>

#include "common/log.h"
#include "core/link/ctlcall.h"
#include "lights/online.h"
#include "trigger/trigger.h"

namespace hue {

JsonPtr DevInfoCache;
int l_needUpdate = 0;

void hue_devInfoReset()
{
    DevInfoCache.reset();
    l_needUpdate = 0;
}

void hue_updateAllOnlineState(JsonPtr newList, bool countMisses)
{
    HUE_DEBUG("into hue_updateAllOnlineState");
    if (!newList) {
        if (!DevInfoCache) {
            HUE_ERROR("No cached dev info");
            return;
        }
        HUE_DEBUG("No hue lights.");
        DevInfoCache.reset();
        return;
    }
    // The first list becomes the cache at once, so that lookups made while
    // walking it search the list itself; a later one replaces the cache (and
    // releases the previous list) only after the walk, which reads the
    // previous states.
    const bool first = !DevInfoCache;
    if (first)
        DevInfoCache = std::move(newList);
    json_object *walked = first ? DevInfoCache.get() : newList.get();
    const size_t n = json_object_array_length(walked);
    {
        PreviousLights previous;  // gone before the previous list is released
        for (size_t i = 0; i < n; ++i)
            hue_onlineStep(json_object_array_get_idx(walked, i), previous, countMisses);
    }
    if (!first)
        DevInfoCache = std::move(newList);
}

namespace {

void refresh(bool countMisses)
{
    HUE_DEBUG_AS("hue_updateDevInfo", "into hue_updateDevInfo");
    CtlCallOut out = hue_ctlCall(CtlFn::GetlistLight, {});
    if (!out.ok)
        return;
    JsonPtr parsed = std::move(out.list);
    // The readers of the cache walk it as an array; any other document is
    // refused like a failed fetch rather than installed.
    if (parsed && !json_object_is_type(parsed.get(), json_type_array))
        HUE_ERROR_AS("hue_updateDevInfo", "the light list is not an array");
    else
        hue_updateAllOnlineState(std::move(parsed), countMisses);
    // Every refresh whose call succeeded ends with a trigger pass, also when
    // the text left the cache as it was or without one.
    hue_trig_detectAll();
}

}  // namespace

void hue_updateDevInfo() { refresh(true); }

void hue_updateDevInfoOnEvent() { refresh(false); }

}  // namespace hue
