// Owning handle for json-c documents: released on every path.
#ifndef HUE_COMMON_JSON_H
#define HUE_COMMON_JSON_H

#include <json-c/json.h>

#include <memory>

#include "common/text.h"

namespace hue {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The member key of obj when it is a JSON string, else null (also when obj
// is null or not an object). json_object_get_string alone would turn any
// other value into its JSON text.
inline const char *jsonString(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// A deep copy that outlives its source: serialised to text and parsed again.
// Null when it cannot be made.
inline JsonPtr jsonCopy(json_object *obj) { return JsonPtr(json_tokener_parse(json_object_to_json_string(obj))); }

// Parses a text field of width bytes that may fill its width without a
// terminating zero; a terminated field parses as json_tokener_parse would.
// Null when it does not parse.
inline JsonPtr jsonParseField(const char *text, size_t width)
{
    const size_t len = fieldLen(text, width);
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new(), json_tokener_free);
    if (!tok)
        return nullptr;
    const int n = len < width ? -1 : static_cast<int>(len);
    return JsonPtr(json_tokener_parse_ex(tok.get(), text, n));
}

}  // namespace hue

#endif
