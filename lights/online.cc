#include "lights/online.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "common/log.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"

namespace hue {

OnlineEntry *onlineTable = nullptr;

namespace {

size_t keyLen(const char *id) { return ::strnlen(id, ONLINE_ID_MAX); }

OnlineEntry *findEntry(const char *id)
{
    OnlineEntry *e = nullptr;
    HASH_FIND(hh, onlineTable, id, keyLen(id), e);
    return e;
}

}  // namespace

int hue_processOnlineHash(const char *id, int reachable, bool countMiss)
{
    HUE_DEBUG("into hue_processOnlineHash");
    OnlineEntry *entry = findEntry(id);
    if (!entry) {
        entry = static_cast<OnlineEntry *>(std::calloc(1, sizeof *entry));
        if (!entry) {
            // Without an entry the light cannot be held; show what the
            // controller reported.
            HUE_ERROR("no memory for the online entry of %s", id);
            return reachable;
        }
        std::memcpy(entry->id, id, keyLen(id));
        entry->failureCount = 0;
        HASH_ADD(hh, onlineTable, id, keyLen(entry->id), entry);
    }
    int online;
    if (reachable) {
        entry->failureCount = 0;
        online = 1;
    } else {
        // Saturates rather than wrapping after years of misses.
        if (countMiss && entry->failureCount < INT32_MAX)
            entry->failureCount++;
        online = entry->failureCount <= FAILURE_LIMIT - 1 ? 1 : 0;
    }
    HUE_DEBUG("Dev %s reachable: %d, online: %d, failure count: %d", id, reachable, online,
              entry->failureCount);
    return online;
}

json_object *PreviousLights::detail(const char *id)
{
    json_object *cache = DevInfoCache.get();
    if (!tried_) {
        tried_ = true;
        if (cache && index_.build(cache, SIZE_MAX))
            indexed_ = cache;
    }
    // Without the memory for the index (or without a cache, which the plain
    // search reports), the plain search.
    if (!cache || cache != indexed_)
        return hue_getDetailJsonById(id);
    const size_t at = index_.find(id);
    return at < index_.size() ? hue_lightDetail(json_object_array_get_idx(cache, at)) : nullptr;
}

void hue_onlineStep(json_object *element, PreviousLights &previous, bool countMiss)
{
    json_object *detail = nullptr;
    json_object_object_get_ex(element, "detail", &detail);
    const char *id = hue_lightId(element);
    const char *isOnline = jsonString(detail, "isOnline");
    if (!id || !isOnline)
        return;
    const int reachable = std::strcmp(isOnline, "online") == 0 ? 1 : 0;
    const int online = hue_processOnlineHash(id, reachable, countMiss);
    if (!(online == 1 && reachable == 0))
        return;

    json_object *held = previous.detail(id);
    if (!held) {
        HUE_ERROR_AS("hue_updateAllOnlineState", "fail to get detail id!");
        return;
    }
    // The previous list is released at the end of the pass: keep a copy. A
    // parsed double keeps its source text in the copy, so the copy prints as
    // the text-and-parse copy it replaces did.
    json_object *copy = nullptr;
    if (json_object_deep_copy(held, &copy, nullptr) != 0)
        return;
    HUE_DEBUG_AS("hue_updateAllOnlineState", "detailObj: %s", json_object_to_json_string(copy));
    // Releases the element's own "detail" (isOnline points into it and is not
    // used after this).
    json_object_object_add(element, "detail", copy);
}

const OnlineEntry *hue_onlineFind(const char *id) { return findEntry(id); }

void hue_onlineReset()
{
    OnlineEntry *e, *tmp;
    HASH_ITER(hh, onlineTable, e, tmp)
    {
        HASH_DEL(onlineTable, e);
        std::free(e);
    }
    onlineTable = nullptr;
}

}  // namespace hue
