// What a person or a script asks of iotcenter: the options, a request's
// words, the script lines' words. Pure parsing, no I/O.
#ifndef IOTCENTER_SCRIPT_H
#define IOTCENTER_SCRIPT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iotcenter {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_REGISTRATION = 3;
constexpr int EXIT_ENDPOINT_BUSY = 4;
constexpr int EXIT_NO_DAEMON = 5;
constexpr int EXIT_NO_REPLY = 6;

// A script line may carry a full list plus quoting; anything longer is refused.
constexpr size_t MAX_SCRIPT_LINE = 1u << 20;
constexpr double MAX_SECONDS = 1e7;

// How the output looks and how long each wait lasts.
struct Options {
    bool json = false;
    bool table = false;
    std::optional<double> waitReg;
    double timeout = 5.0;
    std::optional<double> listen;
    bool serve = false;  // after the commands, serve until a signal ends the center
};

struct Request {
    std::string op, object, module = "hue", param, list;
    std::optional<uint32_t> seq;
    uint32_t reserved = 0;
};

// OP OBJECT [LIST] [key=value...]; returns an error text, empty on success.
std::string parseRequest(const std::vector<std::string> &words, Request &req);

// Shell-like words: blanks separate, '...' is literal, "..." and bare text let
// a backslash escape the next character. False with err set on an unclosed quote.
bool splitWords(const std::string &line, std::vector<std::string> &words, std::string &err);

// A number of seconds from 0 to MAX_SECONDS, fractions allowed.
std::optional<double> parseSeconds(const std::string &s);
std::optional<uint32_t> parseU32(const std::string &s);
bool startsWith(const std::string &s, const char *prefix);
std::string fmtSeconds(double s);

}  // namespace iotcenter

#endif
