// The log: the lines' exact text and order, the buffer and its flushes, and
// that nothing buffered is lost when the process ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/log.h"
#include "tests/support/lua_fixture.h"

using namespace hue;

namespace {

std::string readAll(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

struct Ended {
    std::string out;
    int status;
};

// Runs fn in a child whose standard output is a pipe read by this process,
// as procd reads the daemon's; fn ends the child its own way. before runs
// first, as whatever started the daemon.
Ended inChild(const std::function<void()> &fn, const std::function<void()> &before = [] {})
{
    hue_logFlush();
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        close(p[1]);
        before();
        hue_logInit();
        fn();
        _exit(0);
    }
    close(p[1]);
    Ended e{readAll(p[0]), 0};
    close(p[0]);
    waitpid(pid, &e.status, 0);
    return e;
}

std::string lines(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "[DEBUG][HUE](log_test) 00007: line " + std::to_string(i) + "\n";
    return s;
}

void logLines(int n)
{
    for (int i = 0; i < n; ++i)
        logLine(LogLevel::Debug, "log_test", 7, "line %d", i);
}

// One message, one line: a caller's 2 (once an empty line after the message)
// writes one line feed as well, for the system log makes an empty entry of an
// empty line.
TEST(Log, LinesTheirPrefixAndOneLineFeed)
{
    struct {
        LogLevel level;
        const char *fn;
        int line;
        const char *text, *want;
    } cases[] = {
        {LogLevel::Debug, "hue_getLight", 42, "id(%s)", "[DEBUG][HUE](hue_getLight) 00042: id(2)\n"},
        {LogLevel::Error, "main", 7, "fail %s", "[ERROR][HUE](main) 00007: fail 2\n"},
        {LogLevel::Debug, "f", 0, "%s", "[DEBUG][HUE](f) 00000: 2\n"},
        {LogLevel::Debug, "f", 99999, "", "[DEBUG][HUE](f) 99999: \n"},
        {LogLevel::Debug, "f", 123456, "x", "[DEBUG][HUE](f) 123456: x\n"},
    };
    for (const auto &c : cases) {
        const std::string got = testsupport::captureStdout([&] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            logLine(c.level, c.fn, c.line, c.text, "2");
#pragma GCC diagnostic pop
        });
        EXPECT_EQ(got, c.want);
    }
}

// Lines wait in the buffer until a flush, or until the buffer is full; a line
// longer than the buffer goes out whole, after the lines before it.
TEST(Log, BufferedUntilAFlushAndWrittenWholeInOrder)
{
    hue_logFlush();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    const int saved = dup(1);
    dup2(p[1], 1);
    auto pending = [&] {
        char c;
        return read(p[0], &c, 1) < 0 && errno == EAGAIN;
    };

    logLines(3);
    EXPECT_TRUE(pending());
    errno = ENOSPC;
    hue_logFlush();
    EXPECT_EQ(errno, ENOSPC);
    std::string out = readAll(p[0]);
    EXPECT_EQ(out, lines(3));

    // More than the buffer holds, then a line longer than the buffer.
    const std::string big(200000, 'b');
    logLines(3000);
    logLine(LogLevel::Error, "log_test", 8, "%s", big.c_str());
    logLine(LogLevel::Debug, "log_test", 9, "after");
    hue_logFlush();
    out = readAll(p[0]);
    dup2(saved, 1);
    close(saved);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(out, lines(3000) + "[ERROR][HUE](log_test) 00008: " + big + "\n[DEBUG][HUE](log_test) 00009: after\n");
}

// Whatever else wrote to stdout's stdio buffer (a print of the controller
// module) keeps its place among the lines.
TEST(Log, StdioOutputKeepsItsPlace)
{
    const Ended e = inChild([] {
        logLines(1);
        hue_logFlush();
        std::fputs("printed\n", stdout);
        logLine(LogLevel::Debug, "log_test", 7, "line 1");
        hue_logFlush();
    });
    EXPECT_EQ(e.out, lines(1) + "printed\n[DEBUG][HUE](log_test) 00007: line 1\n");
}

// The level set at start-up: Error keeps the ERROR lines only, Debug all.
TEST(Log, ErrorLevelKeepsOnlyTheErrorLines)
{
    const Ended e = inChild([] {
        hue_logSetLevel(LogLevel::Error);
        logLine(LogLevel::Debug, "f", 1, "dropped");
        logLine(LogLevel::Error, "f", 2, "kept");
        hue_logSetLevel(LogLevel::Debug);
        logLine(LogLevel::Debug, "f", 3, "all again");
        hue_logFlush();
    });
    EXPECT_EQ(e.out, "[ERROR][HUE](f) 00002: kept\n[DEBUG][HUE](f) 00003: all again\n");
}

// Buffered lines are written when the process ends: by exit, by an abort
// (an invariant that failed, here or inside a library), by the signals that
// stop a service, by a fault (raised, or made: a write to a page that allows
// none, a trap instruction).
#if defined(__mips__) || defined(__aarch64__)
constexpr int kTrapSignal = SIGTRAP;
#else
constexpr int kTrapSignal = SIGILL;
#endif

TEST(Log, NothingBufferedIsLostWhenTheProcessEnds)
{
    struct {
        const char *what;
        std::function<void()> end;
        int signal, exitCode;
    } cases[] = {
        {"exit", [] { std::exit(3); }, 0, 3},
        {"abort", [] { std::abort(); }, SIGABRT, 0},
        {"SIGTERM", [] { raise(SIGTERM); }, SIGTERM, 0},
        {"SIGINT", [] { raise(SIGINT); }, SIGINT, 0},
        {"SIGHUP", [] { raise(SIGHUP); }, SIGHUP, 0},
        {"SIGSEGV", [] { raise(SIGSEGV); }, SIGSEGV, 0},
        {"SIGBUS", [] { raise(SIGBUS); }, SIGBUS, 0},
        {"SIGFPE", [] { raise(SIGFPE); }, SIGFPE, 0},
        {"SIGILL", [] { raise(SIGILL); }, SIGILL, 0},
        {"SIGTRAP", [] { raise(SIGTRAP); }, SIGTRAP, 0},
        {"a bad address",
         [] {
             void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile char *>(page) = 1;
         },
         SIGSEGV, 0},
        // A trap instruction: an invalid one on x86 and 32-bit ARM, a trap on MIPS.
        {"a trap", [] { __builtin_trap(); }, kTrapSignal, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each signal at its default action, as a service manager starts the
        // daemon (a sanitizer's runtime would otherwise report the fault and
        // exit).
        const Ended e = inChild(
            [&] {
                logLines(500);
                c.end();
            },
            [&] {
                if (c.signal)
                    ::signal(c.signal, SIG_DFL);
            });
        EXPECT_EQ(e.out, lines(500));
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == c.signal) << e.status;
        } else {
            EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == c.exitCode) << e.status;
        }
    }
}

// A second ending signal while the first one's handler writes the buffer
// (procd's SIGTERM after a SIGHUP, with a slow reader) waits until the first
// has ended the process: the lines are written once.
TEST(Log, ASecondEndingSignalDuringTheFirstsWriteWritesNothingTwice)
{
    hue_logFlush();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_GT(fcntl(p[0], F_SETPIPE_SZ, 4096), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        close(p[1]);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        hue_logInit();
        logLines(500);
        raise(SIGHUP);
        _exit(0);
    }
    close(p[1]);
    // The handler's write waits for this reader once the small pipe is full.
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    for (int i = 0; i < 500 && testsupport::readFile(wchan).find("pipe_write") == std::string::npos; ++i)
        usleep(10000);
    kill(pid, SIGTERM);
    Ended e{readAll(p[0]), 0};
    close(p[0]);
    waitpid(pid, &e.status, 0);
    EXPECT_TRUE(e.out == lines(500)) << e.out.size() << " bytes written, " << lines(500).size() << " buffered";
    EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGHUP) << e.status;
}

// Started under nohup, or in the background by a shell, the daemon keeps
// running when the terminal goes or an interrupt is typed, and so do the
// programs it starts (the controller module's): they inherit an ignored
// signal, never a handler.
TEST(Log, AnInheritedIgnoreOfHangupOrInterruptIsKept)
{
    struct {
        int sig;
        const char *shell;
    } cases[] = {
        {SIGHUP, "kill -s HUP $$; echo alive"},
        {SIGINT, "kill -s INT $$; echo alive"},
        {SIGTERM, "kill -s TERM $$; echo alive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shell);
        const Ended e = inChild(
            [&] {
                logLines(2);
                hue_logFlush();
                if (std::system(c.shell) != 0)
                    std::fputs("sh failed\n", stdout);
                raise(c.sig);
                logLine(LogLevel::Debug, "log_test", 7, "line 2");
                std::exit(4);
            },
            [&] { ::signal(c.sig, SIG_IGN); });
        EXPECT_EQ(e.out, lines(2) + "alive\n[DEBUG][HUE](log_test) 00007: line 2\n");
        EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 4) << e.status;
    }
}

}  // namespace
