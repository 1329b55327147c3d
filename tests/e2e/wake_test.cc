// The wake channel against the real daemon and the simulated controller: a
// datagram from root makes one event-driven refresh; bursts coalesce; other
// users, bad payloads and a planted runtime directory are refused; requests
// are served through a flood, and ticks still come.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/daemon.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

const char *kPath = "/var/run/hued/wake";
const char *kEvent = "event-driven refresh (";
const char *kRefresh = "into hue_updateDevInfo";

int wakeSocket()
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends payload n times without blocking, as the listener does (a full queue
// already holds a wake); the datagrams the queue took.
int send(const std::string &payload, int n = 1)
{
    const int fd = wakeSocket();
    int sent = 0;
    for (int i = 0; fd >= 0 && i < n; ++i)
        sent += ::send(fd, payload.data(), payload.size(), MSG_DONTWAIT) == static_cast<ssize_t>(payload.size());
    if (fd >= 0)
        ::close(fd);
    return sent;
}

// Connects as root, then sends n datagrams (blocking) as uid: what the
// channel holds against is the sender at the time of sending.
bool sendAs(uid_t uid, const std::string &payload, int n)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = wakeSocket();
        if (fd < 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        for (int i = 0; i < n; ++i)
            if (::send(fd, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size()))
                ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string after(const std::string &log, size_t mark) { return log.size() > mark ? log.substr(mark) : ""; }

class Wake : public testing::Test {
protected:
    explicit Wake(const std::string &speed = "") : daemon(DaemonOptions{speed, "", "", {}}) {}
    void SetUp() override
    {
        ASSERT_TRUE(center.bound());
        std::system("rm -rf /var/run/hued");
    }
    void start()
    {
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog(kRefresh)) << daemon.log();
        // Served only once start-up (and its refresh) is over.
        ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    }
    // Waits for the log to settle after something was sent: a refresh it
    // asks for comes in the pass after the drain.
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }
    Center center;
    Daemon daemon;
};

TEST_F(Wake, ADatagramFromRootRefreshesOnceAndABurstAtMostTwice)
{
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(daemon.log().find("[ERROR][HUE](wake)"), std::string::npos) << daemon.log();

    size_t mark = daemon.log().size();
    ASSERT_EQ(send("lights 001788FFFE664DE3"), 1);
    ASSERT_TRUE(daemon.waitLog("event-driven refresh (lights of bridge 001788FFFE664DE3)", 1, 5000)) << daemon.log();
    settle();
    std::string log = after(daemon.log(), mark);
    EXPECT_EQ(count(log, kEvent), 1) << log;
    // The refresh's own lines follow it.
    EXPECT_LT(log.find(kEvent), log.find(kRefresh)) << log;

    mark = daemon.log().size();
    ASSERT_EQ(send("lights"), 1);
    ASSERT_TRUE(daemon.waitLog("event-driven refresh (lights)\n", 1, 5000)) << daemon.log();

    // Fifty at once (the queue takes what it holds; a tick's refresh may
    // take the place of the event-driven one).
    settle();
    mark = daemon.log().size();
    EXPECT_GE(send("lights 001788FFFE664DE3", 50), 1);
    settle();
    settle();
    log = after(daemon.log(), mark);
    EXPECT_GE(count(log, kRefresh), 1) << log;
    EXPECT_LE(count(log, kEvent), 2) << log;
}

TEST_F(Wake, OtherUsersAndBadPayloadsAreRefusedWithABoundedLog)
{
    start();
    size_t mark = daemon.log().size();
    // Connected while root, sending as nobody.
    ASSERT_TRUE(sendAs(65534, "lights", 1));
    ASSERT_TRUE(daemon.waitLog("wake datagram from uid 65534 refused", 1, 5000)) << daemon.log();
    ASSERT_EQ(send("lights 001788fffe664de3"), 1);
    ASSERT_TRUE(daemon.waitLog("malformed wake datagram from uid 0 refused", 1, 5000)) << daemon.log();
    ASSERT_EQ(send(std::string(65, 'l')), 1);
    ASSERT_TRUE(daemon.waitLog("malformed wake datagram from uid 0 refused", 2, 5000)) << daemon.log();
    settle();
    EXPECT_EQ(count(after(daemon.log(), mark), kEvent), 0) << daemon.log();

    // A flood from nobody: a bounded number of lines, and the daemon serves on.
    ASSERT_TRUE(sendAs(65534, "lights", 500));
    settle();
    const std::string log = after(daemon.log(), mark);
    EXPECT_LE(count(log, " refused"), 12) << log;
    EXPECT_EQ(count(log, kEvent), 0) << log;
    EXPECT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon.log();
    // Root's datagram still works after the flood.
    ASSERT_EQ(send("lights"), 1);
    EXPECT_TRUE(daemon.waitLog(kEvent, 1, 5000)) << daemon.log();
}

TEST_F(Wake, APlantedRuntimeDirectoryLeavesThePollOnly)
{
    struct {
        const char *setup;
        const char *why;
    } cases[] = {
        {"mkdir -m 700 /var/run/hued && mkfifo -m 600 /var/run/hued/wake", "(not a socket at the name)"},
        {"mkdir -m 700 /var/run/hued && chown 65534 /var/run/hued", "(directory owned by uid 65534, not 0)"},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root in the sandbox, to hand the directory to another user";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setup);
        std::system("rm -rf /var/run/hued");
        ASSERT_EQ(std::system(c.setup), 0);
        Daemon d(DaemonOptions{});
        d.start();
        ASSERT_NE(center.registration(), nullptr) << d.log();
        ASSERT_TRUE(d.waitLog(kRefresh)) << d.log();
        EXPECT_EQ(resultOf(center.ask("getscan", "x")), 1) << d.log();
        EXPECT_NE(d.log().find(std::string("wake channel /var/run/hued/wake unusable ") + c.why + ": polling only"),
                  std::string::npos)
            << d.log();
        EXPECT_EQ(count(d.log(), "[ERROR][HUE](wake)"), 1) << d.log();
        struct stat st {};
        EXPECT_FALSE(::lstat(kPath, &st) == 0 && S_ISSOCK(st.st_mode)) << "nothing is bound in a refused directory";
        d.signal(SIGTERM);
        d.waitExit();
    }
}

TEST_F(Wake, RequestsAreServedThroughAFlood)
{
    start();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const int fd = wakeSocket();
        while (fd >= 0 && !stop)
            (void)::send(fd, "lights", 6, MSG_DONTWAIT);
        if (fd >= 0)
            ::close(fd);
    });
    ASSERT_TRUE(daemon.waitLog(kEvent, 1, 5000)) << daemon.log();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(resultOf(center.ask("getscan", "x")), 1) << "request " << i;
    stop = true;
    flood.join();
    // Idle again (what was queued refreshed once more) before the fixture
    // stops it: a daemon stopped inside a controller call leaves that call's
    // Lua state behind, which the memcheck run would count lost.
    settle();
}

class TimedWake : public Wake {
protected:
    TimedWake() : Wake("x10") {}
};

// Events five times a daemon second for some thirty of its seconds: the
// tick refreshes still run among the event-driven ones.
TEST_F(TimedWake, EventsHoldNoTickOff)
{
    start();
    const size_t mark = daemon.log().size();
    for (int i = 0; i < 150; ++i) {
        send("lights");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = after(daemon.log(), mark);
    EXPECT_GE(count(log, kEvent), 10) << log;
    EXPECT_GE(count(log, kRefresh) - count(log, kEvent), 1) << log;
}

}  // namespace
