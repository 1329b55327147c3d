/*
 * Gives tests scratch directories, whole-file reads and writes, a Lua module installed for
 * controller calls, and captured log text that can be compared. A ControllerModule writes its Lua
 * text below its own directory and exports LUA_PATH; the note() helper put before that text
 * appends to the calls file, which calls() reads back.
 */
#include "tests/support/lua_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace testsupport {

std::string tempDir()
{
    char tmpl[] = "/tmp/huetest.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d)
        ADD_FAILURE() << "mkdtemp failed";
    return d ? d : "/tmp";
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

ControllerModule::ControllerModule(const std::string &body) : dir_(tempDir()), callsFile_(dir_ + "/calls")
{
    mkdir((dir_ + "/luci").c_str(), 0755);
    mkdir((dir_ + "/luci/model").c_str(), 0755);
    replace(body);
    setenv("LUA_PATH", (dir_ + "/?.lua").c_str(), 1);
}

ControllerModule::~ControllerModule() { unsetenv("LUA_PATH"); }

void ControllerModule::replace(const std::string &body)
{
    // note() opens the file for appending on each call, so lines from separate runs of the module
    // add up. select('#') counts nil arguments too, which the length of a table would not do
    // reliably.
    std::string prelude = "local function note(...)\n"
                          "  local f = io.open('" + callsFile_ + "', 'a')\n"
                          "  local parts = {}\n"
                          "  for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end\n"
                          "  f:write(table.concat(parts, ' '), '\\n')\n"
                          "  f:close()\n"
                          "end\n";
    writeFile(dir_ + "/luci/model/hueCtrl.lua", prelude + body);
}

std::string captureStdout(const std::function<void()> &fn)
{
    // Flushed first so that earlier buffered lines stay out of the capture, and again after fn so
    // that its own get in.
    hue::hue_logFlush();
    testing::internal::CaptureStdout();
    fn();
    hue::hue_logFlush();
    return testing::internal::GetCapturedStdout();
}

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Matches do not overlap: "aa" in "aaa" counts once. The needle must not be empty, or pos
    // would stand still.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::string maskLineNumbers(std::string log)
{
    for (size_t at = log.find("][HUE]("); at != std::string::npos; at = log.find("][HUE](", at + 1)) {
        const size_t close = log.find(") ", at);
        // After ") " come five characters of line number and a colon, at close + 2 and close + 7.
        if (close != std::string::npos && close + 8 <= log.size() && log.compare(close + 7, 1, ":") == 0)
            log.replace(close + 2, 5, "#####");
    }
    return log;
}

}  // namespace testsupport
