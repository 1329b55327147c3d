/* Stand-in for the router's messaging library: envelopes as datagrams over
 * abstract Unix-domain sockets, one name per endpoint number. */
#define _GNU_SOURCE
#include "osmsg.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define OSMSG_MAGIC 0x6f736d67u /* "osmg" */

_Static_assert(offsetof(MsgCtx, fd) == 0, "descriptor must be the first field");
_Static_assert(sizeof(MsgCtx) == OSMSG_CTX_SIZE, "MsgCtx size");

/* Abstract name: a leading zero byte, then the text. Returns the address length. */
static socklen_t endpoint_addr(int endpoint, struct sockaddr_un *sa)
{
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    int n = snprintf(sa->sun_path + 1, sizeof(sa->sun_path) - 1, "osmsg/endpoint/%d", endpoint);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
}

static int send_timeout_ms(void)
{
    const char *s = getenv("OSMSG_SEND_TIMEOUT_MS");
    if (s && *s) {
        char *end = NULL;
        long v = strtol(s, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 600000)
            return (int)v;
    }
    return 1000;
}

/* Only the receiver's own user and root may deliver: any other local user
 * could otherwise send requests (set a light, remove triggers) as the IoT
 * center does. */
static int trusted_sender(const struct msghdr *msg)
{
    if (msg->msg_flags & MSG_CTRUNC)
        return 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR((struct msghdr *)msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            return cred.uid == 0 || cred.uid == geteuid();
        }
    }
    return 0;
}

/* Test hooks, inert unless their variable is set. OSMSG_TRACE names a file
 * that gets one line per call ("msg_srvInit 13"), to show the order of a
 * program's calls. OSMSG_RECV_FAIL lists msg_recv calls by number (from 1,
 * separated by commas) that fail as a library may: -1, the buffer left as it
 * was and the datagram still waiting. OSMSG_RESULTS=counts makes the calls
 * succeed as another library may: msg_srvInit with the descriptor, msg_recv
 * with the number of bytes received. */
static void trace(const char *fn, int endpoint)
{
    const char *path = getenv("OSMSG_TRACE");
    if (!path || !*path)
        return;
    FILE *f = fopen(path, "ae");
    if (!f)
        return;
    fprintf(f, "%s %d\n", fn, endpoint);
    fclose(f);
}

static int counted_results(void)
{
    const char *v = getenv("OSMSG_RESULTS");
    return v && strcmp(v, "counts") == 0;
}

static int injected_recv_failure(void)
{
    static long calls;
    const char *list = getenv("OSMSG_RECV_FAIL");
    ++calls;
    if (!list)
        return 0;
    for (const char *p = list; *p;) {
        char *end = NULL;
        long n = strtol(p, &end, 10);
        if (end == p)
            return 0;
        if (n == calls)
            return 1;
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

int msg_init(MsgCtx *ctx)
{
    trace("msg_init", -1);
    if (!ctx)
        return -1;
    memset(ctx, 0, sizeof(*ctx));
    ctx->fd = -1;
    ctx->magic = OSMSG_MAGIC;
    return 0;
}

int msg_srvInit(int endpoint, MsgCtx *ctx)
{
    trace("msg_srvInit", endpoint);
    if (!ctx || ctx->magic != OSMSG_MAGIC)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    /* The kernel then attaches each sender's credentials to its envelopes:
     * an abstract name can be reached by every user of the namespace. */
    int on = 1;
    struct sockaddr_un sa;
    socklen_t len = endpoint_addr(endpoint, &sa);
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 || bind(fd, (struct sockaddr *)&sa, len) != 0) {
        close(fd);
        ctx->fd = -1;
        return -1;
    }
    ctx->fd = fd;
    ctx->endpoint = endpoint;
    return counted_results() ? fd : 0;
}

int msg_recv(MsgCtx *ctx, struct MsgEnvelope *buf)
{
    if (!buf || injected_recv_failure())
        return -1;
    unsigned char *bytes = (unsigned char *)buf;
    if (!ctx || ctx->magic != OSMSG_MAGIC || ctx->fd < 0) {
        memset(bytes, 0, OSMSG_ENVELOPE_SIZE);
        return -1;
    }
    ssize_t n;
    struct iovec iov = {bytes, OSMSG_ENVELOPE_SIZE};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct msghdr msg;
    do {
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        n = recvmsg(ctx->fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || n > OSMSG_ENVELOPE_SIZE || !trusted_sender(&msg)) {
        /* Nothing waiting, an oversized datagram cut to the buffer, or an
         * envelope from another user: none is an envelope to serve. */
        memset(bytes, 0, OSMSG_ENVELOPE_SIZE);
        return -1;
    }
    if (n < OSMSG_ENVELOPE_SIZE)
        memset(bytes + n, 0, (size_t)(OSMSG_ENVELOPE_SIZE - n));
    return counted_results() ? (int)n : 0;
}

int msg_connCliAndSend(int endpoint, MsgCtx *ctx, struct MsgEnvelope *env)
{
    (void)ctx;
    trace("msg_connCliAndSend", endpoint);
    if (!env)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int sndbuf = 2 * OSMSG_ENVELOPE_SIZE;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    /* A signal cuts a waiting send short (a send time-out is never
     * restarted); it is sent again with what is left of the time-out, so
     * that signals arriving faster than the time-out cannot keep it waiting. */
    long long left_us = (long long)send_timeout_ms() * 1000;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    struct sockaddr_un sa;
    socklen_t len = endpoint_addr(endpoint, &sa);
    ssize_t n;
    for (;;) {
        struct timeval tv = {(time_t)(left_us / 1000000), (suseconds_t)(left_us % 1000000)};
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        n = sendto(fd, env, OSMSG_ENVELOPE_SIZE, MSG_NOSIGNAL, (struct sockaddr *)&sa, len);
        if (n >= 0 || errno != EINTR)
            break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long spent_us = (now.tv_sec - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000;
        left_us = (long long)send_timeout_ms() * 1000 - spent_us;
        if (left_us <= 0)
            break;
    }
    close(fd);
    return n == OSMSG_ENVELOPE_SIZE ? 0 : -1;
}
