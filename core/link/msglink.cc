#include "core/link/msglink.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace hue {

namespace {
MsgLink l_link;
// hue_sendReply2IotCenter's own envelope and context: a notice can be sent
// while a reply is being prepared in the send buffer.
MsgEnvelope l_noticeEnv;
MsgCtx l_noticeCtx;
}  // namespace

MsgLink &msgLink() { return l_link; }

void hue_linkReset() { std::memset(&l_link, 0, sizeof(l_link)); }

bool hue_register()
{
    MsgEnvelope &env = l_link.sendBuf;
    std::memset(&env, 0, sizeof(env));
    env.type = CMSG_IOT_REG;
    IotRegInfo &reg = env.body.reg;
    std::snprintf(reg.objects, sizeof(reg.objects), "%s,%s", "light", "huebridge");
    fieldCopy(reg.module, "hue");
    reg.endpointId = HUE_ENDPOINT;
    // Each send may wait for the IoT center until its time-out.
    hue_logFlush();
    return msg_connCliAndSend(IOT_CENTER_ENDPOINT, &l_link.client, &env) == 0;
}

// Only 0 is promised as msg_connCliAndSend's success. Of msg_srvInit and
// msg_recv the daemon takes only a negative result as failure, as C calls
// report it: a library may well return the descriptor, or the bytes received.
bool hue_openEndpoint()
{
    msg_init(&l_link.server);
    return msg_srvInit(HUE_ENDPOINT, &l_link.server) >= 0 && l_link.server.fd >= 0;
}

int hue_endpointFd() { return l_link.server.fd; }

bool hue_receive() { return msg_recv(&l_link.server, &l_link.recvBuf) >= 0; }

IotMsg &hue_prepareReply(const IotMsg &req)
{
    MsgEnvelope &env = l_link.sendBuf;
    std::memset(&env, 0, sizeof(env));
    env.type = CMSG_IOT_MSG;
    env.senderId = HUE_ENDPOINT;
    env.body.iot.header = req.header;
    return env.body.iot;
}

void hue_sendReply(int32_t result)
{
    l_link.sendBuf.body.iot.header.result = result;
    hue_logFlush();
    (void)msg_connCliAndSend(IOT_CENTER_ENDPOINT, &l_link.client, &l_link.sendBuf);
}

void hue_sendReply2IotCenter(const IotMsg *msg)
{
    if (!msg)
        return;
    HUE_DEBUG("Into hue_sendReply2IotCenter, data = %.*s", (int)fieldLen(msg->list), msg->list);
    std::memset(&l_noticeEnv, 0, sizeof(l_noticeEnv));
    l_noticeEnv.type = CMSG_IOT_MSG;
    l_noticeEnv.senderId = HUE_ENDPOINT;
    l_noticeEnv.body.iot = *msg;
    std::memset(&l_noticeCtx, 0, sizeof(l_noticeCtx));
    hue_logFlush();
    (void)msg_connCliAndSend(IOT_CENTER_ENDPOINT, &l_noticeCtx, &l_noticeEnv);
}

}  // namespace hue
