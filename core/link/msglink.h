// The link to the IoT center: the contexts and envelope buffers of the service
// loop, the registration, reply sending and unsolicited sends (notices).
//
// All buffers are static and live as long as the process; nothing is
// allocated per message. A send whose delivery fails is not retried and not
// logged: the IoT center stays the judge of what it missed.
#ifndef HUE_CORE_LINK_MSGLINK_H
#define HUE_CORE_LINK_MSGLINK_H

#include <cstdint>

#include "core/link/msg.h"

namespace hue {

struct MsgLink {
    MsgCtx server;           // endpoint 13, opened once after the registration
    MsgCtx client;           // registration and replies; never cleared between uses
    MsgEnvelope recvBuf;     // zero-filled once; each receive overwrites it
    MsgEnvelope sendBuf;     // zero-filled before each registration or reply
};

MsgLink &msgLink();

// Zero-fills both contexts and both buffers (start-up, tests).
void hue_linkReset();

// Sends the registration to the IoT center; true when the library accepted it.
bool hue_register();

// msg_init and msg_srvInit on the server context; false when msg_srvInit
// returned a negative number (the endpoint could not be bound: another
// process holds it) or left no descriptor in the context.
bool hue_openEndpoint();

// The descriptor to wait on; valid after hue_openEndpoint.
int hue_endpointFd();

// Takes one waiting envelope into the receive buffer. False when the library
// reports a failure (a negative result): the buffer then holds no new envelope (what is left in it
// may be the previous request, or part of a message) and must not be served.
bool hue_receive();

// Zero-fills the send buffer as a reply to req (type, sender, header echoed)
// and returns the reply body for a handler to fill.
IotMsg &hue_prepareReply(const IotMsg &req);

// Sets the prepared reply's result and sends it.
void hue_sendReply(int32_t result);

// Sends msg, which is not a reply, to the IoT center (trigger notices).
// Does nothing when msg is null.
void hue_sendReply2IotCenter(const IotMsg *msg);

}  // namespace hue

#endif
