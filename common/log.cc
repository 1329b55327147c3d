#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace hue {

void logLine(LogLevel level, const char *fn, int line, int breaks, const char *fmt, ...)
{
    std::fprintf(stdout, level == LogLevel::Debug ? "[DEBUG][HUE](%s) %05d: " : "[ERROR][HUE](%s) %05d: ", fn,
                 line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fputs(breaks >= 2 ? "\n\n" : "\n", stdout);
    std::fflush(stdout);
}

}  // namespace hue
