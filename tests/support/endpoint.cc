/*
 * Binds one numbered endpoint of the messaging library, waits on it with select, and builds
 * zero-filled request envelopes. A negative descriptor means there is no endpoint, so it is tested
 * before each use.
 */
#include "tests/support/endpoint.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

Endpoint::Endpoint(int number) : buf_(new MsgEnvelope)
{
    msg_init(&ctx_);
    msg_srvInit(number, &ctx_);
}

Endpoint::~Endpoint()
{
    if (ctx_.fd >= 0)
        close(ctx_.fd);
}

const MsgEnvelope *Endpoint::receive(int timeoutMs)
{
    if (ctx_.fd < 0)
        return nullptr;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(ctx_.fd, &rd);
    // Milliseconds split into whole seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(ctx_.fd + 1, &rd, nullptr, nullptr, &tv) <= 0)
        return nullptr;
    if (msg_recv(&ctx_, buf_.get()) != 0)
        return nullptr;
    return buf_.get();
}

std::unique_ptr<MsgEnvelope> request(const char *op, const char *object, const char *list, uint32_t seq,
                                     const char *module, const char *param)
{
    std::unique_ptr<MsgEnvelope> env(new MsgEnvelope);
    std::memset(env.get(), 0, sizeof(MsgEnvelope));
    env->type = hue::CMSG_IOT_MSG;
    env->senderId = hue::IOT_CENTER_ENDPOINT;
    hue::IotMsgHeader &h = env->body.iot.header;
    h.seqNum = seq;
    // Each copy leaves the last byte of its field alone; with the zero fill above, an overlong
    // string is cut but still ends in a null.
    std::strncpy(h.op, op, sizeof(h.op) - 1);
    std::strncpy(h.object, object, sizeof(h.object) - 1);
    std::strncpy(h.module, module, sizeof(h.module) - 1);
    std::strncpy(h.param, param, sizeof(h.param) - 1);
    std::strncpy(env->body.iot.list, list, sizeof(env->body.iot.list) - 1);
    return env;
}

}  // namespace testsupport
