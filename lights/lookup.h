// Lookups in light lists shaped like the cache, and the merge of each light's
// configured space id ("/etc/config/philips_hue") into a list.
//
// Objects returned are borrowed from the list searched and stay valid as long
// as it does (for the cache: until the next refresh).
#ifndef HUE_LIGHTS_LOOKUP_H
#define HUE_LIGHTS_LOOKUP_H

#include <json-c/json.h>
#include <uci.h>

#include <cstddef>
#include <cstdint>

#include "common/ucictx.h"

namespace hue {

// Ids in the element search are compared on at most this many characters.
constexpr size_t LIGHT_ID_BUF = 256;

// The light's "fixed"."id" when it is a string, else null.
const char *hue_lightId(json_object *element);

// 1 when v is a JSON array with at least one element, else 0.
int hue_isNonEmptyArray(json_object *v);

// The "detail" object of the first cached light whose "fixed"."id" is id
// (whole-text comparison), or null.
json_object *hue_getDetailJsonById(const char *id);

// The element's "detail" when it is an object, else null.
json_object *hue_lightDetail(json_object *element);

// Copies the element's "fixed"."id" into buf (LIGHT_ID_BUF bytes, zero-filled;
// an id of LIGHT_ID_BUF or more characters leaves no terminating zero).
// 0 on success, 2 when the element or buf is null or has no string id.
int hue_findIdInElement(json_object *element, char *buf);

// The first element of list whose id equals id over LIGHT_ID_BUF characters,
// or null.
json_object *hue_findElementInArray(json_object *list, const char *id);

// Sets "detail"."spaceId" of every element of list that has a light section
// in the configuration. Problems are logged; the list is left as far as it got.
void hue_mergeCfgAndCache(json_object *list);

// A light list indexed by "fixed"."id": the position of the first element of
// each id, and the positions of the elements without a string id. Ids are
// compared on at most keyLen characters (SIZE_MAX: whole ids). The index
// borrows the elements' ids: while it is in use the list must keep its
// elements and each its "fixed"."id" (other members may change).
class LightIndex {
public:
    LightIndex() = default;
    ~LightIndex();
    LightIndex(const LightIndex &) = delete;
    LightIndex &operator=(const LightIndex &) = delete;

    // Indexes list, a JSON array. False, with nothing indexed, when the
    // memory for it is short: the caller then walks the list itself.
    bool build(json_object *list, size_t keyLen);
    // The position of the first element whose id equals id, or size().
    size_t find(const char *id) const;
    size_t size() const { return n_; }
    // The elements without a string "fixed"."id", null ones included, in
    // list order.
    const uint32_t *unkeyed() const { return unkeyed_; }
    size_t unkeyedCount() const { return unkeyedCount_; }

private:
    struct Slot {
        const char *id;  // null: empty
        uint32_t hash;
        uint32_t pos;
    };
    uint32_t hash(const char *id) const;
    bool same(const char *a, const char *b) const;

    void *block_ = nullptr;  // the slots and the unkeyed positions
    Slot *slots_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t *unkeyed_ = nullptr;
    size_t unkeyedCount_ = 0;
    size_t n_ = 0;
    size_t keyLen_ = 0;
};

// Sets the element's "detail"."spaceId" from the section (default "1").
// False when the element has no "detail" object.
bool hue_addCfgProp(uci_context *ctx, uci_section *section, json_object *element);

}  // namespace hue

#endif
