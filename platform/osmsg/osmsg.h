/*
 * osmsg: the router's messaging library, as the daemon sees it.
 *
 * Records travel between numbered endpoints. A sender hands the library one
 * envelope of OSMSG_ENVELOPE_SIZE bytes; the receiver gets exactly those bytes
 * in its own buffer of the same size. The envelope's layout beyond its size is
 * the business of the programs that exchange it.
 *
 * This stand-in carries envelopes as datagrams over abstract Unix-domain
 * sockets named by endpoint number, so endpoints are private to the network
 * namespace of the processes that use them.
 *
 * Contract:
 *  - msg_init(ctx): prepares a context; must precede msg_srvInit on it.
 *  - msg_srvInit(ep, ctx): binds endpoint ep; afterwards ctx->fd is the
 *    descriptor that becomes readable when an envelope waits. Returns -1 on
 *    failure (ctx->fd is then -1), else 0 here; the daemon takes any result
 *    that is not negative for success, as a library may return the
 *    descriptor.
 *  - msg_recv(ctx, buf): takes one waiting envelope into buf without blocking.
 *    Returns -1 on failure, else 0 here (the daemon takes any result that is
 *    not negative for success, a byte count too). A short envelope is
 *    zero-padded; on failure the
 *    whole buffer is zeroed, so a previous envelope is never served twice.
 *    Only envelopes sent by root or by the receiver's own user are taken: one
 *    from any other user is dropped like a failed receive (the endpoints'
 *    names can be reached by every user of the network namespace).
 *  - msg_connCliAndSend(ep, ctx, env): delivers env to endpoint ep. Returns 0
 *    only when the whole envelope was handed to a bound endpoint; non-zero when
 *    nothing is bound there or the receiver's queue stays full for longer than
 *    the send time-out (OSMSG_SEND_TIMEOUT_MS in the environment, default
 *    1000 ms). The client context is not needed by this transport and may be
 *    zero-filled; nothing stays open between calls.
 *
 * For tests, OSMSG_TRACE (a file that gets a line per call),
 * OSMSG_RECV_FAIL (receives that fail leaving the buffer as it was, as a
 * library may) and OSMSG_RESULTS=counts (the descriptor and the byte count
 * as results of success) are described in osmsg.c.
 */
#ifndef OSMSG_H
#define OSMSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSMSG_ENVELOPE_SIZE 143360
#define OSMSG_CTX_SIZE 224

/* The first field is the only one a user reads; the rest is the library's. */
typedef struct MsgCtx {
    int32_t fd;
    int32_t endpoint;
    uint32_t magic;
    unsigned char opaque[OSMSG_CTX_SIZE - 12];
} MsgCtx;

/* Defined by the programs that exchange envelopes; the library only moves
 * OSMSG_ENVELOPE_SIZE bytes starting at its address. */
struct MsgEnvelope;

int msg_init(MsgCtx *ctx);
int msg_srvInit(int endpoint, MsgCtx *ctx);
int msg_recv(MsgCtx *ctx, struct MsgEnvelope *buf);
int msg_connCliAndSend(int endpoint, MsgCtx *ctx, struct MsgEnvelope *env);

#ifdef __cplusplus
}
#endif

#endif
