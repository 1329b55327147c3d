#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace hue {

namespace {

// As large as a pipe's default capacity: a full buffer written to an empty
// pipe does not wait for the reader.
constexpr size_t LOG_BUF_SIZE = 64 * 1024;

char l_logBuf[LOG_BUF_SIZE];
// Bytes of whole lines in the buffer. A signal handler reads it, so it is
// raised only after a line is complete.
volatile sig_atomic_t l_logLen = 0;
// During a flush: the bytes of the buffer already written.
volatile sig_atomic_t l_logWritten = 0;
volatile sig_atomic_t l_logFlushing = 0;
bool l_logAtExit = false;
// Lines below it are dropped: set once at start-up from the configuration.
LogLevel l_logMin = LogLevel::Debug;

// Everything of p, unless the write fails for another reason than a signal.
void writeAll(const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void flushBuffer()
{
    if (l_logLen == 0)
        return;
    l_logWritten = 0;
    l_logFlushing = 1;
    const size_t len = static_cast<size_t>(l_logLen);
    while (static_cast<size_t>(l_logWritten) < len) {
        const ssize_t w = ::write(STDOUT_FILENO, l_logBuf + l_logWritten, len - static_cast<size_t>(l_logWritten));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        l_logWritten = l_logWritten + static_cast<sig_atomic_t>(w);
    }
    l_logLen = 0;
    l_logFlushing = 0;
}

// The line into dst when it fits in room bytes (with the zero vsnprintf
// adds); its length either way.
size_t formatLine(char *dst, size_t room, LogLevel level, const char *fn, int line, const char *fmt, va_list ap)
{
    size_t pos = 0;
    auto put = [&](const char *s, size_t n) {
        if (pos + n <= room)
            std::memcpy(dst + pos, s, n);
        pos += n;
    };
    put(level == LogLevel::Debug ? "[DEBUG][HUE](" : "[ERROR][HUE](", 13);
    put(fn, std::strlen(fn));
    char num[24] = ") 00000: ";
    int numLen = 9;
    if (line >= 0 && line <= 99999) {
        for (int i = 6, v = line; v > 0; --i, v /= 10)
            num[i] = static_cast<char>('0' + v % 10);
    } else {
        numLen = std::snprintf(num, sizeof num, ") %05d: ", line);
    }
    put(num, static_cast<size_t>(numLen));
    char none[1];
    const int msgLen = pos < room ? std::vsnprintf(dst + pos, room - pos, fmt, ap) : std::vsnprintf(none, 0, fmt, ap);
    if (msgLen > 0)
        pos += static_cast<size_t>(msgLen);
    put("\n", 1);
    return pos;
}

// A line that does not fit even an empty buffer.
void writeLongLine(size_t len, LogLevel level, const char *fn, int line, const char *fmt, va_list ap)
{
    char *text = static_cast<char *>(std::malloc(len + 1));
    if (text) {
        const size_t n = formatLine(text, len + 1, level, fn, line, fmt, ap);
        writeAll(text, n < len + 1 ? n : 0);
        std::free(text);
        return;
    }
    // Without memory: in pieces through stdio, still whole.
    std::fprintf(stdout, level == LogLevel::Debug ? "[DEBUG][HUE](%s) %05d: " : "[ERROR][HUE](%s) %05d: ", fn, line);
    std::vfprintf(stdout, fmt, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void flushAtExit() { hue_logFlush(); }

// What each signal did before hue_logInit: the handler hands it back.
struct sigaction l_before[NSIG];

// Writes what is buffered, then ends the process as the signal would have.
// Only async-signal-safe calls, and nothing but the buffer's bytes: after a
// fault the heap and stdio may be broken. A signal that interrupts a flush
// writes the rest from where the flush had got to (a write cut short inside
// the pipe may then repeat a few bytes).
extern "C" void onEndingSignal(int sig)
{
    const int saved = errno;
    size_t len = static_cast<size_t>(l_logLen);
    size_t from = l_logFlushing ? static_cast<size_t>(l_logWritten) : 0;
    // A fault may have come from a stray write over the counts.
    if (len > LOG_BUF_SIZE)
        len = LOG_BUF_SIZE;
    if (from < len)
        writeAll(l_logBuf + from, len - from);
    l_logLen = 0;
    errno = saved;
    // The signal, blocked until the handler returns, then does what it did
    // before: the default action (a sanitizer's report where one was there).
    // A fault repeats when its instruction runs again.
    (void)sigaction(sig, &l_before[sig], nullptr);
    ::raise(sig);
}

void takeSignal(int sig, bool keepIgnored)
{
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) != 0)
        return;
    if (keepIgnored && !(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN)
        return;
    if (before.sa_handler != onEndingSignal)
        l_before[sig] = before;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onEndingSignal;
    sa.sa_flags = SA_RESETHAND;
    // Another ending signal waits until this one has ended the process: its
    // handler, run inside this one, would write the buffer from its start a
    // second time.
    sigfillset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
}

}  // namespace

void vlogLine(LogLevel level, const char *fn, int line, const char *fmt, va_list ap)
{
    if (level < l_logMin)
        return;
    const int saved = errno;
    if (!l_logAtExit) {
        // Programs that never call hue_logInit (tests, benchmarks) lose nothing at exit either.
        l_logAtExit = true;
        std::atexit(flushAtExit);
    }
    const size_t used = static_cast<size_t>(l_logLen);
    va_list again;
    va_copy(again, ap);
    const size_t len = formatLine(l_logBuf + used, LOG_BUF_SIZE - used, level, fn, line, fmt, again);
    va_end(again);
    if (len < LOG_BUF_SIZE - used) {
        l_logLen = static_cast<sig_atomic_t>(used + len);
    } else {
        flushBuffer();
        if (len < LOG_BUF_SIZE)
            l_logLen = static_cast<sig_atomic_t>(formatLine(l_logBuf, LOG_BUF_SIZE, level, fn, line, fmt, ap));
        else
            writeLongLine(len, level, fn, line, fmt, ap);
    }
    errno = saved;
}

void logLine(LogLevel level, const char *fn, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogLine(level, fn, line, fmt, ap);
    va_end(ap);
}

void hue_logSetLevel(LogLevel min) { l_logMin = min; }

void hue_logFlush()
{
    const int saved = errno;
    std::fflush(stdout);
    flushBuffer();
    errno = saved;
}

void hue_logInit()
{
    if (!l_logAtExit) {
        l_logAtExit = true;
        std::atexit(flushAtExit);
    }
    // Sent by others: one the daemon was started with ignored (nohup, a
    // shell's background job) stays ignored, as a registered daemon must
    // outlive the terminal that started it.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        takeSignal(sig, true);
    // The process's own end: an abort, a bad address, an arithmetic fault, a
    // bad instruction, a trap instruction (what a compiler's trap is on MIPS,
    // where it raises SIGTRAP, not SIGILL).
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP})
        takeSignal(sig, false);
}

}  // namespace hue
