// Text from outside the daemon (SSDP answers, request fields and lists,
// controller texts) made safe for a log line: anyone on the LAN can send an
// SSDP answer, and a line feed in it followed by "[ERROR][HUE](...)" would
// forge a line of its own, an ESC sequence would reach the terminal of
// whoever reads the log. Control characters other than tab are written as
// "\r", "\n" or "\xNN"; every other byte (printable text, UTF-8) stays as it
// is, so ordinary text logs exactly as before.
#ifndef HUE_COMMON_LOGTEXT_H
#define HUE_COMMON_LOGTEXT_H

#include <cstddef>

namespace hue {

// For "%.*s": n bytes at p.
struct LogText {
    const char *p;
    int n;
};

// len bytes of text (it ends there or at its first zero byte). Text without
// control characters is returned as it stands, without a copy; otherwise the
// escaped form is written to buf (cap bytes), cut with "..." where it would
// not fit.
LogText hue_logTextInto(const char *text, size_t len, char *buf, size_t cap);

// The same into a buffer of this module (room for every byte of the longest
// list text escaped), valid until the next call: one text per log line.
LogText hue_logText(const char *text, size_t len);

// For short fields: a buffer on the caller's stack.
template <size_t N>
LogText hue_logText(const char *text, size_t len, char (&buf)[N])
{
    static_assert(N >= 8, "room for an escape and the cut mark");
    return hue_logTextInto(text, len, buf, N);
}

// A field of N bytes that came from a file others may write (an address of
// the LAN address file or of a lease list), escaped whole for "%.*s".
template <size_t N>
struct FieldText {
    char buf[N * 4 + 8];
    LogText t;
    explicit FieldText(const char (&field)[N]) : t(hue_logText(field, N, buf)) {}
};

}  // namespace hue

#endif
