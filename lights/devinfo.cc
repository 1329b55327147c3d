#include "lights/devinfo.h"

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

void hue_updateAllOnlineState(json_object *newListRaw)
{
    JsonPtr newList(newListRaw);
    HUE_DEBUG(2, "into hue_updateAllOnlineState");
    if (!DevInfoCache) {
        if (!newList) {
            HUE_ERROR(2, "No cached dev info");
            return;
        }
        // First list: it becomes the cache at once, so that lookups made while
        // walking it search the list itself.
        DevInfoCache = std::move(newList);
        newListRaw = DevInfoCache.get();
    } else if (!newList) {
        HUE_DEBUG(2, "No hue lights.");
        DevInfoCache.reset();
        return;
    }
    const size_t n = json_object_array_length(newListRaw);
    for (size_t i = 0; i < n; ++i)
        hue_onlineStep(json_object_array_get_idx(newListRaw, i));
    // Releases the previous list; on the first refresh newList is already the cache.
    if (newList)
        DevInfoCache = std::move(newList);
}

void hue_updateDevInfo()
{
    HUE_DEBUG(2, "into hue_updateDevInfo");
    CtlCallOut out = hue_ctlCall(CtlFn::GetlistLight, {});
    if (!out.ok)
        return;
    JsonPtr parsed(out.list);
    // The readers of the cache walk it as an array; any other document is
    // refused like a failed fetch rather than installed.
    if (parsed && !json_object_is_type(parsed.get(), json_type_array))
        HUE_ERROR(2, "the light list is not an array");
    else
        hue_updateAllOnlineState(parsed.release());
    // Every refresh whose call succeeded ends with a trigger pass, also when
    // the text left the cache as it was or without one.
    hue_trig_detectAll();
}

}  // namespace hue
