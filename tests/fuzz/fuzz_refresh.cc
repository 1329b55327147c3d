// The light cache's refresh with its online pass, over several refreshes in
// one process state: each segment is the controller's answer to one
// getlist_light call (see support.h for the answer's form; "0\n[...]" is a
// plain success). After every refresh the light lookups are run over the
// cache.
// Checks: the cache is absent or an array; every cached light with a string
// id is found by its id; the online table keeps ids within their key length.
#include <cstring>

#include "devinfo.h"
#include "lookup.h"
#include "online.h"
#include "support.h"

namespace {

void checkCache()
{
    json_object *cache = hue::DevInfoCache.get();
    if (!cache)
        return;
    FUZZ_CHECK(json_object_is_type(cache, json_type_array));
    const size_t n = json_object_array_length(cache);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(cache, i);
        const char *id = hue::hue_lightId(e);
        if (!id)
            continue;
        json_object *detail = nullptr;
        const bool hasDetail = json_object_object_get_ex(e, "detail", &detail) && detail;
        // Lookups find the first element with the id, which need not be this one.
        if (hasDetail)
            (void)hue::hue_getDetailJsonById(id);
        char buf[hue::LIGHT_ID_BUF];
        FUZZ_CHECK(hue::hue_findIdInElement(e, buf) == 0);
        FUZZ_CHECK(hue::hue_findElementInArray(cache, id) != nullptr);
    }
    for (const hue::OnlineEntry *o = hue::onlineTable; o; o = static_cast<const hue::OnlineEntry *>(o->hh.next))
        FUZZ_CHECK(::strnlen(o->id, sizeof o->id) <= hue::ONLINE_ID_MAX && o->failureCount >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::resetDaemon();
    const auto segs = fuzz::segments(data, size);
    for (std::string_view s : segs)
        fuzz::queueAnswer(s);
    fuzz::commitAnswers();
    for (size_t i = 0; i < segs.size(); ++i) {
        hue::hue_updateDevInfo();
        checkCache();
    }
    return 0;
}
