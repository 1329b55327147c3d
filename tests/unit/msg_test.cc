// The records on the wire, the registration, replies and notices, and what the
// messaging library promises the daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/link/msglink.h"
#include "tests/support/endpoint.h"
#include "tests/support/lua_fixture.h"

using namespace hue;
using testsupport::Endpoint;

namespace {

// Copies the whole object representation, padding included, so a comparison also covers bytes that
// no named field owns.
std::vector<unsigned char> bytesOf(const MsgEnvelope &env)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&env);
    return std::vector<unsigned char>(p, p + sizeof(env));
}

// Writes the value in the host's byte order. The caller must keep off + 4 within the vector, since
// nothing here checks it.
void put32(std::vector<unsigned char> &b, size_t off, int32_t v) { std::memcpy(&b[off], &v, 4); }

TEST(Registration, EnvelopeBytes)
{
    // The endpoint has to exist before hue_register runs: with no listener the call returns false,
    // as the next test shows.
    Endpoint center(IOT_CENTER_ENDPOINT);
    ASSERT_TRUE(center.bound());
    hue_linkReset();
    ASSERT_TRUE(hue_register());
    const MsgEnvelope *env = center.receive(2000);
    ASSERT_NE(env, nullptr);

    // Vector equality compares lengths too, so this pins sizeof(MsgEnvelope) at 143360 and
    // requires zero in each byte not set below.
    std::vector<unsigned char> want(143360, 0);
    put32(want, 0, 2002);
    // 15 is the text without its terminator (5 + 1 + 9); the zero that ends it comes from the
    // vector's fill.
    std::memcpy(&want[8], "light,huebridge", 15);
    std::memcpy(&want[264], "hue", 3);
    put32(want, 296, 13);
    EXPECT_TRUE(bytesOf(*env) == want);
}

TEST(Registration, RefusedWhenNoCenterListens)
{
    hue_linkReset();
    EXPECT_FALSE(hue_register());
}

TEST(Reply, EchoesTheHeaderAndStartsFromZero)
{
    Endpoint center(IOT_CENTER_ENDPOINT);
    hue_linkReset();
    auto req = testsupport::request("get", "huebridge", "[1]", 7, "hue", "abc");
    req->body.iot.header.reserved = 5;
    // Unlike the other header fields, the request's result must not come back: the reply has to
    // carry -3201 from hue_sendReply, not 99.
    req->body.iot.header.result = 99;

    // A long reply first, so that leftovers would show in the second.
    IotMsg &first = hue_prepareReply(req->body.iot);
    std::memset(first.list, 'z', 1000);
    hue_sendReply(0);
    // Takes the first reply off the queue, so that the next receive can only return the second.
    ASSERT_NE(center.receive(2000), nullptr);

    IotMsg &reply = hue_prepareReply(req->body.iot);
    std::strcpy(reply.list, "{}");
    hue_sendReply(-3201);
    const MsgEnvelope *env = center.receive(2000);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->type, 2000);
    EXPECT_EQ(env->senderId, 13);
    const IotMsgHeader &h = env->body.iot.header;
    EXPECT_EQ(h.seqNum, 7u);
    EXPECT_EQ(h.reserved, 5u);
    EXPECT_STREQ(h.op, "get");
    EXPECT_STREQ(h.object, "huebridge");
    EXPECT_STREQ(h.module, "hue");
    EXPECT_STREQ(h.param, "abc");
    EXPECT_EQ(h.result, -3201);
    EXPECT_STREQ(env->body.iot.list, "{}");
    std::vector<unsigned char> b = bytesOf(*env);
    // "{}" and its terminator fill list[0] to list[2], so the scan starts at list + 3 and runs to
    // the end of the envelope. A 'z' left from the first reply would show at once.
    for (size_t i = offsetof(MsgEnvelope, body) + offsetof(IotMsg, list) + 3; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0) << "at " << i;
}

TEST(Notice, SendsACopyOfTheMessage)
{
    Endpoint center(IOT_CENTER_ENDPOINT);
    // Static storage lets the captureless lambda below use msg.
    static IotMsg msg;
    // Clears padding as well, which the memcmp over sizeof(msg) at the end also compares.
    std::memset(&msg, 0, sizeof(msg));
    msg.header.seqNum = 42;
    std::strcpy(msg.header.op, "trig_notice");
    std::strcpy(msg.list, "[ 1 ]");

    // A null message must neither log nor send; the short receive below bounds the wait for
    // something that should not arrive.
    std::string log = testsupport::captureStdout([] { hue_sendReply2IotCenter(nullptr); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(center.receive(200), nullptr);

    log = testsupport::captureStdout([] { hue_sendReply2IotCenter(&msg); });
    EXPECT_NE(log.find("(hue_sendReply2IotCenter) "), std::string::npos);
    EXPECT_NE(log.find(": Into hue_sendReply2IotCenter, data = [ 1 ]\n"), std::string::npos) << log;
    const MsgEnvelope *env = center.receive(2000);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->type, 2000);
    EXPECT_EQ(env->senderId, 13);
    EXPECT_EQ(std::memcmp(&env->body.iot, &msg, sizeof(msg)), 0);
}

// What the daemon relies on from the library.
TEST(MessagingLibrary, SendToAnUnboundEndpointFails)
{
    static MsgEnvelope env{};
    MsgCtx ctx{};
    EXPECT_NE(msg_connCliAndSend(77, &ctx, &env), 0);
}

TEST(MessagingLibrary, FailedReceiveLeavesNothingToServeAgain)
{
    Endpoint ep(31);
    auto env = testsupport::request("get", "light");
    MsgCtx cli{};
    ASSERT_EQ(msg_connCliAndSend(31, &cli, env.get()), 0);
    ASSERT_NE(ep.receive(1000), nullptr);

    // A second endpoint, 32, to which nothing was sent, so its receive has to fail.
    MsgCtx srv;
    msg_init(&srv);
    msg_srvInit(32, &srv);
    static MsgEnvelope buf;
    // A nonzero fill proves that the zeros counted below were written by msg_recv, even though it
    // failed.
    std::memset(&buf, 0xAA, sizeof(buf));
    EXPECT_NE(msg_recv(&srv, &buf), 0);  // nothing waiting
    std::vector<unsigned char> b = bytesOf(buf);
    EXPECT_EQ(std::count(b.begin(), b.end(), 0), static_cast<long>(b.size()));
    close(srv.fd);
}

TEST(MessagingLibrary, ShortDatagramIsZeroPadded)
{
    MsgCtx srv;
    msg_init(&srv);
    ASSERT_EQ(msg_srvInit(33, &srv), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const char name[] = "osmsg/endpoint/33";
    // The name starts after a zero byte, which makes it a Linux abstract socket address. There the
    // length decides which bytes belong to the name, so the terminator is left out of both the
    // copy and the length passed to sendto.
    std::memcpy(sa.sun_path + 1, name, sizeof(name) - 1);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    int32_t shortMsg[2] = {2000, 6};
    ASSERT_EQ(sendto(s, shortMsg, sizeof(shortMsg), 0, reinterpret_cast<sockaddr *>(&sa),
                     offsetof(sockaddr_un, sun_path) + 1 + sizeof(name) - 1),
              8);
    close(s);
    static MsgEnvelope buf;
    std::memset(&buf, 0xAA, sizeof(buf));
    ASSERT_EQ(msg_recv(&srv, &buf), 0);
    EXPECT_EQ(buf.type, 2000);
    std::vector<unsigned char> b = bytesOf(buf);
    // The datagram supplies only the first 8 bytes; the rest must be zeros instead of the 0xAA
    // fill.
    EXPECT_EQ(std::count(b.begin() + 8, b.end(), 0), static_cast<long>(b.size() - 8));
    close(srv.fd);
}

TEST(MessagingLibrary, SendGivesUpWhenTheReceiverDoesNotRead)
{
    setenv("OSMSG_SEND_TIMEOUT_MS", "100", 1);
    // Bound but never read, so sends succeed only until the queue is full.
    Endpoint idle(34);
    auto env = testsupport::request("get", "light");
    MsgCtx cli{};
    int failures = 0;
    // Stops at the first failure, so failures ends as 1, or as 0 if all 64 sends were accepted.
    for (int i = 0; i < 64 && failures == 0; ++i)
        failures += msg_connCliAndSend(34, &cli, env.get()) != 0;
    // The environment belongs to the whole process, so the short timeout is removed before later
    // tests run.
    unsetenv("OSMSG_SEND_TIMEOUT_MS");
    EXPECT_EQ(failures, 1);
}

}  // namespace
