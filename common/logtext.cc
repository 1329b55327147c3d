/*
 * Renders text for a log line, passing clean text through uncopied and building an escaped copy
 * only from the first control byte on. The result carries its length and is not zero-terminated.
 */
#include "common/logtext.h"

#include <cstring>

namespace hue {

namespace {

// Every byte of a list text (143199 bytes) may need four.
char l_escaped[4 * 143200 + 4];

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

LogText hue_logTextInto(const char *text, size_t len, char *buf, size_t cap)
{
    if (!text)
        return {"", 0};
    len = ::strnlen(text, len);
    size_t i = 0;
    while (i < len && !isControl(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == len)
        return {text, static_cast<int>(len)};

    static const char hex[] = "0123456789abcdef";
    // The clean prefix stops at cap - 4 so that the cut mark still fits: with cap 8, at most 4
    // bytes are copied and "..." takes indexes 4 to 6. A cap below 4 would wrap.
    size_t o = i < cap - 4 ? i : cap - 4;
    std::memcpy(buf, text, o);
    for (i = o; i < len; ++i) {
        // Room for the longest escape, or for the "..." that ends a cut text.
        if (o + 4 > cap - 3) {
            std::memcpy(buf + o, "...", 3);
            o += 3;
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isControl(c)) {
            buf[o++] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r') {
            buf[o++] = '\\';
            buf[o++] = c == '\n' ? 'n' : 'r';
        } else {
            buf[o++] = '\\';
            buf[o++] = 'x';
            // High nibble first: ESC, 0x1b, becomes "\x1b".
            buf[o++] = hex[c >> 4];
            buf[o++] = hex[c & 15];
        }
    }
    return {buf, static_cast<int>(o)};
}

LogText hue_logText(const char *text, size_t len) { return hue_logTextInto(text, len, l_escaped, sizeof l_escaped); }

}  // namespace hue
