/*
 * Turns command-line and script text into words, numbers and a Request, and hands failures back as
 * values or error texts without printing them. A script line passes through splitWords and then
 * parseRequest, while command-line words go to parseRequest directly. That function recognises
 * key=value words with startsWith, reads their numbers with parseU32 and checks the lengths last.
 * The number parsers clear errno before converting, because strtod and strtoull set it on a range
 * error but never reset it.
 */
#include "tools/iotcenter/script.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/link/msg.h"

namespace iotcenter {

std::string fmtSeconds(double s)
{
    char buf[64];
    // %g keeps six significant digits: 0.5 stays "0.5", while MAX_SECONDS comes out as "1e+07".
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::optional<double> parseSeconds(const std::string &s)
{
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // *end catches trailing text such as the s in "5s". NaN is neither below 0 nor above the
    // maximum, so only isfinite stops it.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > MAX_SECONDS)
        return std::nullopt;
    return v;
}

std::optional<uint32_t> parseU32(const std::string &s)
{
    // strtoull would skip blanks and accept a minus sign, turning -18446744073709551615 into 1, so
    // the first character must be a digit.
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // Converting in 64 bits first lets 4294967296 be refused instead of wrapping to 0.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool startsWith(const std::string &s, const char *prefix)
{
    // When s is shorter than prefix, compare sees just what is there and reports a difference.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string parseRequest(const std::vector<std::string> &w, Request &req)
{
    if (w.size() < 2)
        return "a request needs OP and OBJECT";
    // Brings back the defaults, such as module "hue", if the caller reuses req. After an error req
    // may be partly filled.
    req = Request();
    req.op = w[0];
    req.object = w[1];
    bool haveList = false;
    // Known keys are tried before LIST, so they may stand on either side of it, and a repeated key
    // keeps its last value. A word with another key, such as foo=1, counts as LIST.
    for (size_t i = 2; i < w.size(); ++i) {
        const std::string &a = w[i];
        if (startsWith(a, "param=")) {
            req.param = a.substr(6);
        } else if (startsWith(a, "module=")) {
            req.module = a.substr(7);
        } else if (startsWith(a, "seq=")) {
            auto v = parseU32(a.substr(4));
            if (!v)
                return "seq= needs a number from 0 to 4294967295: " + a;
            req.seq = *v;
        } else if (startsWith(a, "reserved=")) {
            auto v = parseU32(a.substr(9));
            if (!v)
                return "reserved= needs a number from 0 to 4294967295: " + a;
            req.reserved = *v;
        } else if (!haveList) {
            req.list = a;
            haveList = true;
        } else {
            return "unexpected argument after LIST: " + a;
        }
    }
    const struct {
        const char *name;
        const std::string &value;
    } texts[] = {{"OP", req.op}, {"OBJECT", req.object}, {"module", req.module}, {"param", req.param}};
    // Sizes are in bytes, so a non-ASCII UTF-8 letter counts more than once.
    for (const auto &t : texts)
        if (t.value.size() > hue::IOT_TEXT_SIZE - 1)
            return std::string(t.name) + " is longer than " + std::to_string(hue::IOT_TEXT_SIZE - 1) +
                   " bytes: " + t.value;
    if (req.list.size() > hue::IOT_LIST_MAX_TEXT)
        return "LIST is " + std::to_string(req.list.size()) + " bytes, more than " +
               std::to_string(hue::IOT_LIST_MAX_TEXT);
    return {};
}

bool splitWords(const std::string &line, std::vector<std::string> &words, std::string &err)
{
    words.clear();
    std::string cur;
    // Kept apart from cur so that '' yields an empty word. Quotes do not end a word: a'b c'd is
    // the one word "ab cd".
    bool inWord = false;
    size_t i = 0, n = line.size();
    while (i < n) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(cur);
                cur.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '\'') {
            inWord = true;
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) {
                err = "unterminated single quote";
                return false;
            }
            cur.append(line, i + 1, close - i - 1);
            i = close + 1;
        } else if (c == '"') {
            inWord = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // The next character is taken as it stands, so \n gives the letter n and \" does
                // not close the quote.
                if (d == '\\' && i + 1 < n) {
                    cur += line[i + 1];
                    i += 2;
                } else {
                    cur += d;
                    ++i;
                }
            }
            if (!closed) {
                err = "unterminated double quote";
                return false;
            }
        } else if (c == '\\') {
            inWord = true;
            // A backslash at the very end adds no character; i then passes n, which also ends the
            // loop.
            if (i + 1 < n)
                cur += line[i + 1];
            i += 2;
        } else {
            inWord = true;
            cur += c;
            ++i;
        }
    }
    if (inWord)
        words.push_back(cur);
    return true;
}

}  // namespace iotcenter
