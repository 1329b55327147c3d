// iotcenter's tables and trigger lines: whatever a reply's list holds, the
// output is either a well-formed table or nothing (the caller then prints the
// list as it is), and never carries control characters to the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/iotcenter/format.h"

using iotcenter::replyTable;
using iotcenter::triggerLine;
using Lines = std::vector<std::string>;

namespace {

// Compares the exact lines that replyTable and triggerLine build from the text of a reply's list.
// replyTable picks its columns from the operation and object and returns one string per line, or
// an empty vector when the text has another shape. triggerLine always gives a single line,
// starting with the time and sequence number it is handed. Both put text from the list through a
// clean-up of control characters, so the expected strings spell out the replacements.
TEST(IotcenterFormat, TablesOfWellFormedReplies)
{
    // A column is as wide as its longest cell plus two spaces, counted in characters: the cleaned
    // name "a b?" with U+FFFD has 5 characters but 7 bytes, so 3 spaces follow the header "name".
    // A missing or unusable member shows as "-". The error column exists only when an entry has an
    // error, and its text is not cut, while a long name ends in an ellipsis. Escape and C1
    // characters become "?", a newline becomes a space and an invalid byte becomes U+FFFD.
    const struct {
        const char *op, *object, *list;
        Lines lines;
    } cases[] = {
        {"getlist", "light",
         R"([{"fixed":{"id":"1","name":"Kitchen"},"detail":{"isOnline":"online","on":1,"spaceId":"7"}},
             {"fixed":{"id":"3","name":"Hallway"},"detail":{"isOnline":"offline"}}])",
         {"id  name     on  online   space id",
          "1   Kitchen  on  online   7",
          "3   Hallway  -   offline  -"}},
        // Set results: the applied members only, and an error entry per failed light.
        {"set", "light", R"([{"fixed":{"id":"3"},"detail":{"on":false}},{"fixed":{"id":"9"},"error":"unknown light"}])",
         {"id  name  on   online  space id  error",
          "3   -     off  -       -         -",
          "9   -     -    -       -         unknown light"}},
        {"getlist", "huebridge",
         R"([{"fixed":{"id":"B1","mac":"00:17:88:66:4d:e3","name":"Hue Bridge"},
              "detail":{"ip":"192.168.1.10","linked":true,"swversion":"1.66.0"}}])",
         {"id  mac                ip            name        linked",
          "B1  00:17:88:66:4d:e3  192.168.1.10  Hue Bridge  yes"}},
        // Why a bridge is unreachable is at the end of a long text: shown whole.
        {"getlist", "huebridge",
         R"([{"fixed":{"id":"B1","name":"Hall"},"detail":{"linked":true},
              "error":"not reachable: identity: certificate CN 001788fffe664de3 is not the pinned one"}])",
         {"id  mac  ip  name  linked  error",
          "B1  -    -   Hall  yes     not reachable: identity: certificate CN 001788fffe664de3 is not the pinned one"}},
        {"getscan", "light", R"({"scanning":false,"new":[{"id":"4","name":"Bedroom"}]})",
         {"scan finished: new lights:",
          "id  name     on  online  space id",
          "4   Bedroom  -   -       -"}},
        {"getscan", "all", R"({"scanning":true,"new":[]})", {"scan running: no new lights"}},
        {"getlist", "all", "[]", {"(no lights)"}},
        {"getscan", "huebridge", " [] \n", {"(no bridges)"}},
        // Members missing, of the wrong type, or null, in every way at once.
        {"act", "anything", R"([{},{"fixed":"x","detail":[1]},{"fixed":{"id":5,"name":null},"detail":{"on":"dim"}}])",
         {"id  name  on   online  space id",
          "-   -     -    -       -",
          "-   -     -    -       -",
          "5   -     dim  -       -"}},
        // Escape sequences, newlines, C1 controls and invalid UTF-8 never reach
        // the terminal; a long name is cut.
        {"get", "light", "[{\"fixed\":{\"id\":\"\\u001b[2J\",\"name\":\"a\\nb\\u009b\xff\"}}]",
         {"id    name   on  online  space id",
          "?[2J  a b?\xEF\xBF\xBD  -   -       -"}},
        {"get", "light", R"([{"fixed":{"id":"1","name":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}}])",
         {"id  name                              on  online  space id",
          "1   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xE2\x80\xA6  -   -       -"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(replyTable(c.op, c.object, c.list), c.lines) << c.op << " " << c.object << " " << c.list;
}

TEST(IotcenterFormat, NoTableForOtherShapes)
{
    // One bad element spoils the whole list: a good entry followed by 2 gives no table, not a
    // shorter one. Spaces around the JSON are accepted elsewhere, but "[] x" has text after its
    // end. getscan for lights needs an object with an array in "new", so a bare array fails.
    // startscan and unlink have no table even for a list that would fit one.
    const struct {
        const char *op, *object, *list;
    } cases[] = {
        {"getlist", "light", "Kitchen on"},
        {"getlist", "light", R"([{"fixed":{"id":"1"}})"},
        {"getlist", "light", "[] x"},
        {"getlist", "light", ""},
        {"get", "huebridge", R"({"error":"no such bridge"})"},
        {"getlist", "light", R"([{"fixed":{"id":"1"}},2])"},
        {"getlist", "light", R"([null])"},
        {"getscan", "light", R"({"scanning":true,"new":5})"},
        {"getscan", "light", R"({"new":[1]})"},
        {"getscan", "light", "[]"},
        {"startscan", "light", R"([{"fixed":{"id":"1"}}])"},
        {"unlink", "huebridge", R"([{"fixed":{"id":"1"}}])"},
    };
    // An empty vector means no table. It differs from an empty list, which gives one line such as
    // "(no lights)".
    for (const auto &c : cases)
        EXPECT_EQ(replyTable(c.op, c.object, c.list), Lines{}) << c.op << " " << c.object << " " << c.list;
}

TEST(IotcenterFormat, TriggerNoticesFitOneLine)
{
    // For a light, 1 reads as triggered, 0 as cleared, and another value is shown as it is, as in
    // triggered=7; an empty category drops the brackets. Other objects become key=value pairs,
    // with "; " between entries and quotes around a string that holds a space. Text that is not
    // JSON is cleaned and shown. An empty list leaves the prefix without a colon.
    const struct {
        const char *list, *line;
    } cases[] = {
        {R"([ { "fixed": { "id": "3", "module": "hue", "category": "hall" }, "detail": { "triggered": 1 } } ])",
         "12:00:00 trigger seq=501 light 3 (hall): triggered"},
        {R"([{"fixed":{"id":"3","module":"hue","category":""},"detail":{"triggered":0}}])",
         "12:00:00 trigger seq=501 light 3: cleared"},
        {R"([{"fixed":{"id":"3\u001b[0m"},"detail":{"triggered":7}}])", "12:00:00 trigger seq=501 light 3?[0m: triggered=7"},
        {R"([{"trigId":7,"event":"on"},{"event":"off"}])", "12:00:00 trigger seq=501: trigId=7 event=on; event=off"},
        {R"({"name":"Living room","when":{}})", R"(12:00:00 trigger seq=501: name="Living room" when={})"},
        {"light 3\non\x1b[0m", "12:00:00 trigger seq=501: light 3 on?[0m"},
        {"", "12:00:00 trigger seq=501"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(triggerLine("12:00:00", 501, c.list), c.line) << c.list;

    // The 5000 spaces before the object must not use up the room on the line, and the 5000 letters
    // must be cut.
    std::string big = "[" + std::string(5000, ' ') + "{\"id\":\"t\",\"x\":\"" + std::string(5000, 'y') + "\"}]";
    std::string line = triggerLine("12:00:00", 1, big);
    EXPECT_LT(line.size(), 1000u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests the beginning of the line:
    // the members are still shown in spite of the leading spaces.
    EXPECT_EQ(line.rfind("12:00:00 trigger seq=1: id=t x=yyy", 0), 0u) << line.substr(0, 60);
}

}  // namespace
