// The request dispatcher: filters received envelopes, routes each request by
// its operation and object, and answers every request that names the module
// "hue" with exactly one reply.
#ifndef HUE_CORE_DISPATCH_H
#define HUE_CORE_DISPATCH_H

#include <cstddef>
#include <cstdint>

#include "core/link/msg.h"

namespace hue {

// A handler fills the reply's list (or leaves it empty) and yields the reply code.
using Handler = int32_t (*)(const IotMsg &req, IotMsg &reply);

struct Route {
    const char *op;
    const char *object;  // null: any object
    Handler run;
};

// The routing table, in the order its rows are tried.
const Route *hue_routes(size_t *count);

// Serves one received envelope; sends at most one reply.
void hue_dispatch(const MsgEnvelope &env);

// Finds the reply code for req, running its handler; false when the operation
// is not in the table.
bool hue_route(const IotMsg &req, IotMsg &reply, int32_t &code);

}  // namespace hue

#endif
