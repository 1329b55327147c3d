// Logging: every line goes to standard output with the prefix
//   "[DEBUG][HUE](<function>) <line, five digits>: "
// followed by the message and one or two line breaks (two leave an empty line
// after the message). Each line is flushed: on a router stdout is a pipe to
// the system log, and a block-buffered line would arrive late or be lost in a
// crash.
#ifndef HUE_COMMON_LOG_H
#define HUE_COMMON_LOG_H

namespace hue {

enum class LogLevel { Debug, Error };

// fn names the function in the prefix; breaks is 1 or 2.
void logLine(LogLevel level, const char *fn, int line, int breaks, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace hue

// The prefix names the enclosing function.
#define HUE_DEBUG(breaks, ...) ::hue::logLine(::hue::LogLevel::Debug, __func__, __LINE__, breaks, __VA_ARGS__)
#define HUE_ERROR(breaks, ...) ::hue::logLine(::hue::LogLevel::Error, __func__, __LINE__, breaks, __VA_ARGS__)
// The prefix names fn: for shared code that logs on behalf of its caller.
#define HUE_DEBUG_AS(fn, breaks, ...) ::hue::logLine(::hue::LogLevel::Debug, fn, __LINE__, breaks, __VA_ARGS__)
#define HUE_ERROR_AS(fn, breaks, ...) ::hue::logLine(::hue::LogLevel::Error, fn, __LINE__, breaks, __VA_ARGS__)

#endif
