#include "logtext.h"

#include <cstring>

namespace hue {

namespace {

// Every byte of a list text (143199 bytes) may need four.
constexpr size_t kMaxEscaped = 4 * 143200;
char l_escaped[kMaxEscaped + 4];

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

LogText hue_logText(const char *text, size_t len)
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
    std::memcpy(l_escaped, text, i);
    size_t o = i;
    for (; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (o + 4 > kMaxEscaped) {
            std::memcpy(l_escaped + o, "...", 3);
            o += 3;
            break;
        }
        if (!isControl(c)) {
            l_escaped[o++] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r') {
            l_escaped[o++] = '\\';
            l_escaped[o++] = c == '\n' ? 'n' : 'r';
        } else {
            l_escaped[o++] = '\\';
            l_escaped[o++] = 'x';
            l_escaped[o++] = hex[c >> 4];
            l_escaped[o++] = hex[c & 15];
        }
    }
    return {l_escaped, static_cast<int>(o)};
}

}  // namespace hue
