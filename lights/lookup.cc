#include "lights/lookup.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/json.h"
#include "common/log.h"
#include "common/ucictx.h"
#include "lights/devinfo.h"

namespace hue {

const char *hue_lightId(json_object *element)
{
    json_object *fixed = nullptr;
    if (!json_object_object_get_ex(element, "fixed", &fixed))
        return nullptr;
    return jsonString(fixed, "id");
}

int hue_isNonEmptyArray(json_object *v)
{
    return v && json_object_is_type(v, json_type_array) && json_object_array_length(v) > 0 ? 1 : 0;
}

json_object *hue_getDetailJsonById(const char *id)
{
    json_object *cache = DevInfoCache.get();
    if (!cache) {
        HUE_ERROR(1, "no light info found!");
        return nullptr;
    }
    const size_t n = json_object_array_length(cache);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(cache, i);
        const char *eid = hue_lightId(e);
        if (!eid || std::strcmp(eid, id) != 0)
            continue;
        json_object *detail = nullptr;
        if (json_object_object_get_ex(e, "detail", &detail) && json_object_is_type(detail, json_type_object))
            return detail;
        return nullptr;
    }
    return nullptr;
}

int hue_findIdInElement(json_object *element, char *buf)
{
    if (!element || !buf) {
        HUE_ERROR(1, "wrong param input");
        return 2;
    }
    const char *id = hue_lightId(element);
    if (!id) {
        HUE_ERROR(1, "wrong format of element");
        return 2;
    }
    std::strncpy(buf, id, LIGHT_ID_BUF);
    return 0;
}

namespace {

// What the id search reads of one list element. The merge searches the same
// list once per light section: taking each element's id once makes every
// search a walk over pointers instead of two member lookups per element.
struct IdSlot {
    json_object *element;
    const char *id;  // null: no string "fixed"."id"
};

// hue_findElementInArray, reading ids from slots when given (taken from this
// list); the same result and the same log lines either way.
json_object *searchList(json_object *list, const IdSlot *slots, const char *id)
{
    char buf[LIGHT_ID_BUF];
    std::memset(buf, 0, sizeof buf);
    if (!hue_isNonEmptyArray(list) || !id) {
        HUE_ERROR_AS("hue_findElementInArray", 1, "wrong param input");
        return nullptr;
    }
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = slots ? slots[i].element : json_object_array_get_idx(list, i);
        if (!e) {
            HUE_ERROR_AS("hue_findElementInArray", 1, "fail to find element in array");
            continue;
        }
        // Both forms compare the id and the element's id over at most LIGHT_ID_BUF characters.
        const char *eid = buf;
        if (slots && slots[i].id) {
            eid = slots[i].id;
        } else if (hue_findIdInElement(e, buf) != 0) {
            HUE_ERROR_AS("hue_findElementInArray", 1, "fail to find id");
            continue;
        }
        if (std::strncmp(id, eid, LIGHT_ID_BUF) == 0) {
            HUE_DEBUG_AS("hue_findElementInArray", 1, "found element of id(%s)", id);
            return e;
        }
    }
    return nullptr;
}

}  // namespace

json_object *hue_findElementInArray(json_object *list, const char *id) { return searchList(list, nullptr, id); }

bool hue_addCfgProp(uci_context *ctx, uci_section *section, json_object *element)
{
    HUE_DEBUG(1, "hue_addCfgProp");
    json_object *detail = nullptr;
    // Adding a member to anything but an object would abort inside json-c.
    if (!json_object_object_get_ex(element, "detail", &detail) || !json_object_is_type(detail, json_type_object)) {
        HUE_ERROR(1, "fail to find detail in (%s)", json_object_to_json_string(element));
        return false;
    }
    const char *value = uci_lookup_option_string(ctx, section, "spaceId");
    json_object_object_add(detail, "spaceId", json_object_new_string(value ? value : "1"));
    return true;
}

void hue_mergeCfgAndCache(json_object *list)
{
    if (!hue_isNonEmptyArray(list)) {
        HUE_ERROR(1, "array invalid");
        return;
    }
    UciFile cfg(HUE_CONFIG_FILE);
    switch (cfg.status()) {
    case UciFile::Status::NoContext:
        HUE_ERROR(1, "uci allocate context");
        return;
    case UciFile::Status::NotLoaded:
        HUE_ERROR(1, "load %s fail!", HUE_CONFIG_FILE);
        return;
    case UciFile::Status::Loaded:
        break;
    }
    const int n = static_cast<int>(json_object_array_length(list));
    // Adding "spaceId" to an element's "detail" leaves every "fixed"."id" in place.
    // Without the memory for them, every search reads the list itself.
    std::unique_ptr<IdSlot, decltype(&std::free)> slots(
        static_cast<IdSlot *>(std::calloc(static_cast<size_t>(n), sizeof(IdSlot))), &std::free);
    for (int i = 0; slots && i < n; ++i) {
        json_object *el = json_object_array_get_idx(list, static_cast<size_t>(i));
        slots.get()[i] = {el, el ? hue_lightId(el) : nullptr};
    }
    int merged = 0;
    uci_element *e = nullptr;
    uci_foreach_element(&cfg.pkg()->sections, e)
    {
        uci_section *s = uci_to_section(e);
        if (hue_isBridgeSection(cfg, s)) {
            HUE_DEBUG(1, "this is bridge");
            continue;
        }
        json_object *element = searchList(list, slots.get(), e->name);
        if (!element) {
            HUE_DEBUG(1, "fail to find element");
            continue;
        }
        if (!hue_addCfgProp(cfg.ctx(), s, element))
            HUE_ERROR(1, "fail to add property");
        if (++merged == n) {
            HUE_DEBUG(1, "%d, check done", n);
            break;
        }
    }
}

}  // namespace hue
