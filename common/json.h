// Owning handle for json-c documents: released on every path.
#ifndef HUE_COMMON_JSON_H
#define HUE_COMMON_JSON_H

#include <json-c/json.h>

#include <memory>

namespace hue {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

}  // namespace hue

#endif
