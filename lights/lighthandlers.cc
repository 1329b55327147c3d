#include "lights/lighthandlers.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "common/json.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"

namespace hue {

namespace {

// Copies the document's text into the reply's list when it fits with its terminating zero.
bool fillList(IotMsg &reply, json_object *doc, const char *fn)
{
    size_t len = 0;
    const char *text = json_object_to_json_string_length(doc, JSON_C_TO_STRING_SPACED, &len);
    if (len > IOT_LIST_MAX_TEXT) {
        HUE_ERROR_AS(fn, "the length of cached json is to large, len(%d)", static_cast<int>(len));
        return false;
    }
    std::memcpy(reply.list, text, len);
    reply.list[len] = '\0';
    return true;
}

const char *requestedId(json_object *body)
{
    json_object *first = json_object_array_get_idx(body, 0);
    json_object *fixed = nullptr;
    if (!json_object_object_get_ex(first, "fixed", &fixed)) {
        HUE_ERROR_AS("hue_getLight", "fixedObj is null ptr");
        return nullptr;
    }
    return jsonString(fixed, "id");
}

json_object *cachedLight(const char *id)
{
    json_object *cache = DevInfoCache.get();
    const size_t n = json_object_array_length(cache);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(cache, i);
        const char *cid = hue_lightId(e);
        if (cid && std::strncmp(id, cid, LIGHT_ID_BUF) == 0)
            return e;
    }
    return nullptr;
}

// Refreshes first when a link or unlink marked the cache stale (the flag is
// cleared once the refresh has run); false when there is no cache then.
bool cacheReady(const char *fn, const char *staleMsg)
{
    if (l_needUpdate) {
        HUE_DEBUG_AS(fn, "%s", staleMsg);
        hue_updateDevInfo();
        l_needUpdate = 0;
    }
    if (!DevInfoCache) {
        HUE_ERROR_AS(fn, "No cached lights");
        return false;
    }
    return true;
}

}  // namespace

int32_t hue_getLight(const IotMsg &req, IotMsg &reply)
{
    if (!cacheReady("hue_getLight", "link/unlink, should update"))
        return 1;
    JsonPtr body = jsonParseField(req.list, sizeof req.list);
    if (!body) {
        HUE_ERROR("bodyObj is null ptr");
        return 1;
    }
    // A document that is not an array has no element 0; array calls on it
    // would abort inside json-c.
    if (!json_object_is_type(body.get(), json_type_array)) {
        HUE_ERROR("fixedObj is null ptr");
        return 1;
    }
    const char *id = requestedId(body.get());
    if (!id)
        return 1;
    json_object *match = cachedLight(id);
    if (!match) {
        const LogText shown = hue_logText(id, SIZE_MAX);
        HUE_ERROR("No cached light match to %.*s", shown.n, shown.p);
        return 1;
    }
    JsonPtr array(json_object_new_array());
    // The cache itself stays unmerged: the reply carries a copy.
    JsonPtr copy = jsonCopy(match);
    if (!array || !copy || json_object_array_add(array.get(), copy.get()) != 0) {
        HUE_ERROR("failed to create new array");
        return 1;
    }
    copy.release();
    hue_mergeCfgAndCache(array.get());
    return fillList(reply, array.get(), "hue_getLight") ? 0 : 1;
}

int32_t hue_getLightList(const IotMsg &, IotMsg &reply)
{
    HUE_DEBUG("into hue_getLightList");
    if (!cacheReady("hue_getLightList", "New light added, should update"))
        return 1;
    hue_mergeCfgAndCache(DevInfoCache.get());
    return fillList(reply, DevInfoCache.get(), "hue_getLightList") ? 0 : 1;
}

int32_t hue_linkLight(const IotMsg &, IotMsg &)
{
    l_needUpdate = 1;
    return 0;
}

int32_t hue_unlinkLight(const IotMsg &, IotMsg &)
{
    HUE_DEBUG("into hue_unlinkLight");
    l_needUpdate = 1;
    return 0;
}

}  // namespace hue
