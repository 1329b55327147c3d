// Outside text made safe for a log line.
#include <gtest/gtest.h>

#include <string>

#include "common/logtext.h"

using namespace hue;

namespace {

std::string shown(const LogText &t) { return std::string(t.p, static_cast<size_t>(t.n)); }

TEST(LogText, ControlCharactersAreEscapedAndEverythingElseStays)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"[ { \"fixed\": { \"id\": \"1\" } } ]", "[ { \"fixed\": { \"id\": \"1\" } } ]"},
        {"a\\/b \\n \t tab", "a\\/b \\n \t tab"},  // backslashes and tabs as they are
        {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},  // bytes above 127 (UTF-8) too
        {"x\r\n[ERROR][HUE](main) 00001: forged", "x\\r\\n[ERROR][HUE](main) 00001: forged"},
        {"\x1b[2J\x07\x01\x7f", "\\x1b[2J\\x07\\x01\\x7f"},
        {std::string("ends\0\n", 6), "ends"},  // the text ends at its zero byte
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(hue_logText(c.in.data(), c.in.size())), c.out) << c.in;

    // Plain text is not copied; len bounds what is read.
    const char plain[] = "HTTP/1.1 200 OK";
    EXPECT_EQ(hue_logText(plain, sizeof plain).p, plain);
    EXPECT_EQ(shown(hue_logText("abc\ndef", 3)), "abc");
    EXPECT_EQ(hue_logText(nullptr, 5).n, 0);
}

TEST(LogText, ACallersBufferIsNeverOverrun)
{
    char small[12];
    EXPECT_EQ(shown(hue_logText("ab\ncd", 5, small)), "ab\\ncd");
    EXPECT_EQ(shown(hue_logText("\n\n\n\n\n\n", 6, small)), "\\n\\n\\n...");
    const std::string longPlain(40, 'p');
    EXPECT_EQ(shown(hue_logText((longPlain + "\n").c_str(), 41, small)), "pppppppp...");
    // The module's own buffer holds a whole list text of control characters.
    const std::string list(143199, '\x01');
    const LogText t = hue_logText(list.data(), list.size());
    EXPECT_EQ(t.n, 4 * 143199);
    EXPECT_EQ(shown(t).substr(0, 8), "\\x01\\x01");
}

}  // namespace
