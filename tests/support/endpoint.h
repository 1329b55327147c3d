// A test's own end of the messaging library: binds an endpoint and waits for
// envelopes on it.
#ifndef HUE_TESTS_ENDPOINT_H
#define HUE_TESTS_ENDPOINT_H

#include <memory>

#include "core/link/msg.h"

namespace testsupport {

class Endpoint {
public:
    explicit Endpoint(int number);
    bool bound() const { return ctx_.fd >= 0; }
    int fd() const { return ctx_.fd; }
    // Waits up to timeoutMs for one envelope; null on time-out. The envelope
    // stays valid until the next call.
    const MsgEnvelope *receive(int timeoutMs);
    ~Endpoint();

private:
    MsgCtx ctx_{};
    std::unique_ptr<MsgEnvelope> buf_;
};

// A zero-filled request envelope for the daemon.
std::unique_ptr<MsgEnvelope> request(const char *op, const char *object, const char *list = "",
                                     uint32_t seq = 1, const char *module = "hue", const char *param = "");

}  // namespace testsupport

#endif
