// What every fuzz target shares: the sandbox, the input's segments, the
// controller stand-in, the captured sends and the reset of process-wide state.
#ifndef HUE_TESTS_FUZZ_SUPPORT_H
#define HUE_TESTS_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/link/msg.h"

namespace fuzz {

// An input is a list of segments separated by this line. Each segment's first
// byte says what the rest is (per target); a segment may be empty.
constexpr std::string_view kSeparator = "\n@@\n";
std::vector<std::string_view> segments(const uint8_t *data, size_t size);

// Enters a sandbox of its own (once; before any thread starts), silences the
// daemon's log on standard output unless HUE_FUZZ_LOG is set, and installs the
// controller stand-in on LUA_PATH. Aborts when the sandbox cannot be entered.
void setUp();

// Back to start-up state: light cache, online table, trigger store, bridge
// registry (its SSDP and mDNS sockets closed), the link's buffers, the scan query count,
// the captured sends, the controller's answers and the files that a previous
// input left in /etc/config and /tmp.
void resetDaemon();

// --- the controller stand-in ---
//
// Every function of luci.model.hueCtrl takes the next queued answer. An
// answer's first line is "CODE" or "CODE xN"; the rest of the answer is the
// text (repeated N times). CODE is a number as Lua reads it, or one of
//   nil      the first result is nil
//   error    the call raises the text as its error
//   str      the first result is the text itself (a string, numeric or not)
//   notext   a code of 0 and no second result
//   numtext  a code of 0 and the text as a number
//   table    a code of 0 and a table in place of the text
// Once the queue is empty every call returns 0, "[]".
void queueAnswer(std::string_view answer);
// Makes the queued answers visible to the module; call before the daemon code runs.
void commitAnswers();
// The start of an input whose segments starting with 'C' are controller
// answers (the rest after the 'C'): the daemon reset, those answers queued
// and committed; the input's segments, all of them, for the target to walk.
std::vector<std::string_view> startWithAnswers(const uint8_t *data, size_t size);

// --- captured sends (the messaging library is replaced in the fuzz programs) ---
struct Sent {
    int endpoint;
    int32_t type;
    int32_t senderId;
    hue::IotMsgHeader header;
    bool listTerminated;  // a zero byte within the list's width
    std::string list;     // up to the first zero byte
};
std::vector<Sent> &sent();

// The trigger store's list against its slots: every used slot on the list
// once, links that agree both ways, the ends where they belong.
void checkTriggerStore();

// Every notice captured since index `from`: to "automation", its list a JSON array.
void checkNotices(size_t from);

// Writes a file whole (truncating); aborts on failure.
void writeFile(const std::string &path, std::string_view text);
std::string readFile(const std::string &path, bool *exists = nullptr);

// Reports a broken expectation and aborts, so the fuzzer keeps the input.
[[noreturn]] void fail(const char *what, const std::string &detail = {});
#define FUZZ_CHECK(cond, ...) ((cond) ? (void)0 : ::fuzz::fail(#cond, ##__VA_ARGS__))

}  // namespace fuzz

#endif
