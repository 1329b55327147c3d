#include "lights/lookup.h"

#include <cstdlib>
#include <cstring>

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
        HUE_ERROR("no light info found!");
        return nullptr;
    }
    const size_t n = json_object_array_length(cache);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(cache, i);
        const char *eid = hue_lightId(e);
        if (eid && std::strcmp(eid, id) == 0)
            return hue_lightDetail(e);
    }
    return nullptr;
}

json_object *hue_lightDetail(json_object *element)
{
    json_object *detail = nullptr;
    if (json_object_object_get_ex(element, "detail", &detail) && json_object_is_type(detail, json_type_object))
        return detail;
    return nullptr;
}

int hue_findIdInElement(json_object *element, char *buf)
{
    if (!element || !buf) {
        HUE_ERROR("wrong param input");
        return 2;
    }
    const char *id = hue_lightId(element);
    if (!id) {
        HUE_ERROR("wrong format of element");
        return 2;
    }
    std::strncpy(buf, id, LIGHT_ID_BUF);
    return 0;
}

LightIndex::~LightIndex() { std::free(block_); }

uint32_t LightIndex::hash(const char *id) const
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t k = 0; k < keyLen_ && id[k]; ++k)
        h = (h ^ static_cast<unsigned char>(id[k])) * 16777619u;
    return h;
}

bool LightIndex::same(const char *a, const char *b) const
{
    return keyLen_ == SIZE_MAX ? std::strcmp(a, b) == 0 : std::strncmp(a, b, keyLen_) == 0;
}

bool LightIndex::build(json_object *list, size_t keyLen)
{
    std::free(block_);
    block_ = nullptr;
    n_ = unkeyedCount_ = 0;
    const size_t n = json_object_array_length(list);
    // Positions fit in 32 bits with room to spare (a list text of the largest
    // size holds far fewer elements).
    if (n > (size_t{1} << 28))
        return false;
    // At least twice as many slots as elements, so that probes stay short.
    size_t slots = 8;
    while (slots < 2 * n)
        slots *= 2;
    void *block = std::calloc(1, slots * sizeof(Slot) + n * sizeof(uint32_t));
    if (!block)
        return false;
    block_ = block;
    slots_ = static_cast<Slot *>(block);
    mask_ = static_cast<uint32_t>(slots - 1);
    unkeyed_ = reinterpret_cast<uint32_t *>(slots_ + slots);
    keyLen_ = keyLen;
    n_ = n;
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        const char *id = e ? hue_lightId(e) : nullptr;
        if (!id) {
            unkeyed_[unkeyedCount_++] = static_cast<uint32_t>(i);
            continue;
        }
        const uint32_t h = hash(id);
        uint32_t s = h & mask_;
        while (slots_[s].id && !(slots_[s].hash == h && same(slots_[s].id, id)))
            s = (s + 1) & mask_;
        if (!slots_[s].id)  // a later element of an id already indexed is never found
            slots_[s] = Slot{id, h, static_cast<uint32_t>(i)};
    }
    return true;
}

size_t LightIndex::find(const char *id) const
{
    if (!block_)
        return n_;
    const uint32_t h = hash(id);
    for (uint32_t s = h & mask_; slots_[s].id; s = (s + 1) & mask_)
        if (slots_[s].hash == h && same(slots_[s].id, id))
            return slots_[s].pos;
    return n_;
}

namespace {

// The element search's lines, shared by its plain and its indexed form so
// that both write the same text from the same source line.
bool searchable(json_object *list, const char *id)
{
    if (hue_isNonEmptyArray(list) && id)
        return true;
    HUE_ERROR_AS("hue_findElementInArray", "wrong param input");
    return false;
}
// An element that no id can match: null, or without a string "fixed"."id".
void logUnsearchable(json_object *e)
{
    if (!e) {
        HUE_ERROR_AS("hue_findElementInArray", "fail to find element in array");
        return;
    }
    char buf[LIGHT_ID_BUF];
    (void)hue_findIdInElement(e, buf);  // logs "wrong format of element"
    HUE_ERROR_AS("hue_findElementInArray", "fail to find id");
}
json_object *found(json_object *e, const char *id)
{
    HUE_DEBUG_AS("hue_findElementInArray", "found element of id(%s)", id);
    return e;
}

// Compares over LIGHT_ID_BUF characters, as a copy of the element's id into
// an id buffer would.
json_object *searchList(json_object *list, const char *id)
{
    if (!searchable(list, id))
        return nullptr;
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        const char *eid = e ? hue_lightId(e) : nullptr;
        if (!eid)
            logUnsearchable(e);
        else if (std::strncmp(id, eid, LIGHT_ID_BUF) == 0)
            return found(e, id);
    }
    return nullptr;
}

// searchList over an index of list: the walk would log every element without
// an id that comes before the match (all of them when there is none).
json_object *searchIndexed(json_object *list, const LightIndex &index, const char *id)
{
    if (!searchable(list, id))
        return nullptr;
    const size_t at = index.find(id);
    for (size_t k = 0; k < index.unkeyedCount() && index.unkeyed()[k] < at; ++k)
        logUnsearchable(json_object_array_get_idx(list, index.unkeyed()[k]));
    return at < index.size() ? found(json_object_array_get_idx(list, at), id) : nullptr;
}

}  // namespace

json_object *hue_findElementInArray(json_object *list, const char *id) { return searchList(list, id); }

bool hue_addCfgProp(uci_context *ctx, uci_section *section, json_object *element)
{
    HUE_DEBUG("hue_addCfgProp");
    json_object *detail = nullptr;
    // Adding a member to anything but an object would abort inside json-c.
    if (!json_object_object_get_ex(element, "detail", &detail) || !json_object_is_type(detail, json_type_object)) {
        HUE_ERROR("fail to find detail in (%s)", json_object_to_json_string(element));
        return false;
    }
    const char *value = uci_lookup_option_string(ctx, section, "spaceId");
    json_object_object_add(detail, "spaceId", json_object_new_string(value ? value : "1"));
    return true;
}

void hue_mergeCfgAndCache(json_object *list)
{
    if (!hue_isNonEmptyArray(list)) {
        HUE_ERROR("array invalid");
        return;
    }
    UciFile cfg(HUE_CONFIG_FILE);
    switch (cfg.status()) {
    case UciFile::Status::NoContext:
        HUE_ERROR("uci allocate context");
        return;
    case UciFile::Status::NotLoaded:
        HUE_ERROR("load %s fail!", HUE_CONFIG_FILE);
        hue_logParseError(__func__, cfg, HUE_CONFIG_FILE);
        return;
    case UciFile::Status::Loaded:
        break;
    }
    const int n = static_cast<int>(json_object_array_length(list));
    // One index for every section's search: adding "spaceId" to an element's
    // "detail" leaves every "fixed"."id" in place. Without the memory for it,
    // every search walks the list.
    LightIndex index;
    const bool indexed = index.build(list, LIGHT_ID_BUF);
    int merged = 0;
    uci_element *e = nullptr;
    uci_foreach_element(&cfg.pkg()->sections, e)
    {
        uci_section *s = uci_to_section(e);
        if (hue_isDaemonSection(s))
            continue;
        if (hue_isBridgeSection(cfg, s)) {
            HUE_DEBUG("this is bridge");
            continue;
        }
        json_object *element = indexed ? searchIndexed(list, index, e->name) : searchList(list, e->name);
        if (!element) {
            HUE_DEBUG("fail to find element");
            continue;
        }
        if (!hue_addCfgProp(cfg.ctx(), s, element))
            HUE_ERROR("fail to add property");
        if (++merged == n) {
            HUE_DEBUG("%d, check done", n);
            break;
        }
    }
}

}  // namespace hue
