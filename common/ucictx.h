// Owning handle for a uci context: each operation that reads the
// configuration allocates its own and frees it on every path.
#ifndef HUE_COMMON_UCICTX_H
#define HUE_COMMON_UCICTX_H

#include <uci.h>

#include <memory>

namespace hue {

struct UciFree {
    void operator()(uci_context *c) const { uci_free_context(c); }
};
using UciPtr = std::unique_ptr<uci_context, UciFree>;

}  // namespace hue

#endif
