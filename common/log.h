// Logging: every line goes to standard output with the prefix
//   "[DEBUG][HUE](<function>) <line, five digits>: "
// followed by the message and one line feed: one message, one line of the
// system log (procd logs every line feed, and an empty line as an empty entry).
// Messages are one line of text: text from outside goes through logtext.h.
//
// Lines are collected in a buffer and written together by hue_logFlush: on a
// router stdout is a pipe to the system log, and a write per line costs more
// than the line. The buffer must be flushed before anything that can block or
// end the process (the service loop's wait, a sleep, a controller call, a
// message send, an abort), so that every line reaches the pipe before the
// daemon waits or dies; a full buffer flushes itself, and a line longer than
// the buffer is written whole. hue_logInit makes exit and the signals that
// end the process (abort's SIGABRT, SIGTERM, SIGINT, SIGHUP, and the faults
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) write what is buffered first; the signal
// then does what it did before. SIGTERM, SIGINT or SIGHUP ignored when the
// process started stays ignored.
//
// Anything written to standard error must come after a flush, so that a
// reader of both streams sees the lines in the order they were made.
#ifndef HUE_COMMON_LOG_H
#define HUE_COMMON_LOG_H

#include <cstdarg>

namespace hue {

// In rising order: a level keeps its own lines and those above it.
enum class LogLevel { Debug, Error };

// fn names the function in the prefix. Every message is one line: it ends
// with one line feed.
void logLine(LogLevel level, const char *fn, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The one function every line goes through: formats the prefix, the message
// and the line feed, and appends the line to the buffer.
void vlogLine(LogLevel level, const char *fn, int line, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Writes every buffered line (and first whatever else the process left in
// stdio's stdout buffer, so that the order holds). A write that fails (the
// log's reader gone) costs the lines, not the daemon. errno is kept.
void hue_logFlush();

// Start-up: flush at exit and on the signals that end the process (an
// inherited SIG_IGN of SIGTERM, SIGINT or SIGHUP is kept).
void hue_logInit();

// Lines below min are dropped from here on; Debug (every line) until set.
void hue_logSetLevel(LogLevel min);

}  // namespace hue

// The prefix names the enclosing function.
#define HUE_DEBUG(...) ::hue::logLine(::hue::LogLevel::Debug, __func__, __LINE__, __VA_ARGS__)
#define HUE_ERROR(...) ::hue::logLine(::hue::LogLevel::Error, __func__, __LINE__, __VA_ARGS__)
// The prefix names fn: for shared code that logs on behalf of its caller.
#define HUE_DEBUG_AS(fn, ...) ::hue::logLine(::hue::LogLevel::Debug, fn, __LINE__, __VA_ARGS__)
#define HUE_ERROR_AS(fn, ...) ::hue::logLine(::hue::LogLevel::Error, fn, __LINE__, __VA_ARGS__)

#endif
