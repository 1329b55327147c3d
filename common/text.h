// Fixed-width text fields. A field holds zero-terminated text within its
// width; one that arrives from outside may fill its width without a zero byte,
// so every read here is bounded by the width.
#ifndef HUE_COMMON_TEXT_H
#define HUE_COMMON_TEXT_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace hue {

// Length of the text in a field of width n (n when unterminated).
inline size_t fieldLen(const char *f, size_t n) { return ::strnlen(f, n); }

template <size_t N>
inline size_t fieldLen(const char (&f)[N])
{
    return ::strnlen(f, N);
}

// True when the field holds exactly lit. An unterminated field matches nothing.
template <size_t N>
inline bool fieldIs(const char (&f)[N], const char *lit)
{
    size_t len = ::strnlen(f, N);
    return len < N && std::strcmp(f, lit) == 0;
}

template <size_t N>
inline bool fieldTerminated(const char (&f)[N])
{
    return ::strnlen(f, N) < N;
}

// Copies src into a field of width N, cut to N - 1 characters, zero-filling the
// rest of the field.
template <size_t N>
inline void fieldCopy(char (&f)[N], const char *src)
{
    size_t len = ::strnlen(src, N - 1);
    std::memcpy(f, src, len);
    std::memset(f + len, 0, N - len);
}

// The same for text that need not end in a zero byte (a field of a line).
template <size_t N>
inline void fieldCopy(char (&f)[N], std::string_view src)
{
    size_t len = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(f, src.data(), len);
    std::memset(f + len, 0, N - len);
}

}  // namespace hue

#endif
