// iotcenter: a stand-in for the router's IoT center, for people, tests and
// demos talking to hued through the messaging library. See README.md.

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>
#include <osmsg.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/link/msg.h"
#include "tools/iotcenter/format.h"

namespace {

using iotcenter::validUtf8;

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

const char USAGE[] =
    "usage: iotcenter [OPTIONS] OP OBJECT [LIST] [param=P] [seq=N] [module=M] [reserved=N]\n"
    "       iotcenter [OPTIONS] -          # a script on standard input, one command per line\n"
    "       iotcenter help [OP]            # this text, or one operation's with examples\n"
    "Options:\n"
    "  --table          tables of lights and bridges, one line per trigger notice\n"
    "                   (the default when standard output is a terminal)\n"
    "  --plain          the readable form without tables, also on a terminal\n"
    "  --json           one JSON object per line on stdout instead of readable text\n"
    "  --wait-reg SECS  before the first command, wait up to SECS seconds for the daemon's\n"
    "                   registration and print it; exit 3 if none arrives\n"
    "  --timeout SECS   how long to wait for each reply (default 5; fractional allowed)\n"
    "  --listen SECS    after the last command, keep printing notices for SECS seconds\n"
    "  -h, --help [OP]\n"
    "Script commands: OP OBJECT [LIST] [key=value...] | sleep SECS | run PROG [ARGS...] | echo TEXT...\n"
    "                 | help [OP]\n";

const char EXIT_HELP[] =
    "Exit status: 0 all commands succeeded, 1 a command failed, 2 usage error,\n"
    "             3 no registration (--wait-reg), 4 endpoint 6 already bound,\n"
    "             5 hued is not running (nothing takes requests on endpoint 13),\n"
    "             6 hued did not reply in time; a script exits with its first failure's status.\n";

// What the daemon routes, one row per operation and object, in the order of
// kRoutes in core/dispatch.cc; an end-to-end test checks that the two agree.
struct RouteHelp {
    const char *op, *object, *list, *reply, *example;
};

// clang-format off
const RouteHelp ROUTES[] = {
    {"get", "light", R"([{"fixed":{"id":ID}}])",
     "that light from the daemon's light cache, its space id added",
     R"(get light '[{"fixed":{"id":"1"}}]')"},
    {"get", "huebridge", R"([{"fixed":{"id":BRIDGE}}])",
     "that bridge",
     R"(get huebridge '[{"fixed":{"id":"001788FFFE664DE3"}}]')"},
    {"getlist", "light", "none", "every light in the cache, space ids added", "getlist light"},
    {"getlist", "all", "none", "the same as getlist light", "getlist all"},
    {"getlist", "huebridge", "none", "every bridge the controller knows", "getlist huebridge"},
    {"set", "light", R"([{"fixed":{"id":ID},"detail":{"on":0|1,"bri":N,...}},...])",
     "per light what was applied, or its error; the cache is refreshed",
     R"(set light '[{"fixed":{"id":"3"},"detail":{"on":1,"bri":200}}]')"},
    {"act", "ANY", R"(as set light, or {"detail":{...}} for every light)",
     "as set light (several lights at once)", R"(act all '{"detail":{"on":0}}')"},
    {"act_QR", "ANY", "as act", "as act", R"(act_QR all '[{"fixed":{"id":"1"},"detail":{"on":1}}]')"},
    {"startscan", "light", "none; param=SCAN names the search",
     "empty; starts a search for new lights (addresses refreshed first)", "startscan light param=s1"},
    {"startscan", "huebridge", "none", "empty, result 0; an SSDP search for bridges (/tmp/huebridge.lease)",
     "startscan huebridge"},
    {"startscan", "all", "none", "empty; only the bridges' addresses are refreshed", "startscan all"},
    {"getscan", "light", "none; param= as for startscan",
     R"({"scanning":true|false,"new":[the lights found]}; ask until scanning is false)",
     "getscan light param=s1"},
    {"getscan", "all", "as getscan light", "as getscan light", "getscan all param=s1"},
    {"getscan", "huebridge", "none", "the bridges found", "getscan huebridge"},
    {"link", "light", "none", "empty; the next light query refreshes the cache first", "link light"},
    {"link", "huebridge", R"([{"fixed":{"id":BRIDGE}}])",
     "links the bridge; result 2 until its link button has been pressed",
     R"(link huebridge '[{"fixed":{"id":"001788FFFE664DE3"}}]')"},
    {"link", "all", "none", "empty; nothing is done", "link all"},
    {"unlink", "light", "none", "as link light", "unlink light"},
    {"unlink", "huebridge", R"([{"fixed":{"id":BRIDGE}}])", "empty; unlinks the bridge",
     R"(unlink huebridge '[{"fixed":{"id":"001788FFFE664DE3"}}]')"},
    {"trig_reg", "ANY",
     R"([{"fixed":{"id":LIGHT,"category":TEXT},"detail":{"triggerType":1 once|0 repeating,"onoff":1|0}},...])",
     "empty; every trigger of the list or none is kept, under the request's seq; trig_notice notices follow",
     R"(--listen 60 trig_reg trigger '[{"fixed":{"id":"3","category":"hall"},"detail":{"triggerType":0,"onoff":1}}]' seq=501)"},
    {"trig_unreg", "ANY", "none; seq=N names the triggers", "empty; removes every trigger registered with seq=N",
     "trig_unreg trigger seq=501"},
    {"inquiry", "ANY", "none", "empty; an SSDP search for bridges, result 1 when it cannot start",
     "inquiry huebridge"},
};
// clang-format on

const char ROUTES_NOTE[] =
    "An operation or object not listed is answered with result 1. Result codes:\n"
    "0 ok, 1 failed, 2 / -3201 / -3002 controller codes 1 / 3 / 4.\n";

void printHelp(std::FILE *out)
{
    std::fputs(USAGE, out);
    std::fputs("Requests (OP OBJECT LIST; ANY: any object; `iotcenter help OP` for more):\n", out);
    for (const RouteHelp &r : ROUTES) {
        std::string head = std::string(r.op) + " " + r.object;
        std::fprintf(out, "  %-24s %s\n", head.c_str(), r.list);
    }
    std::fputs(ROUTES_NOTE, out);
    std::fputs(EXIT_HELP, out);
}

// False when the daemon routes no such operation.
bool printOpHelp(std::FILE *out, const std::string &op)
{
    bool found = false;
    for (const RouteHelp &r : ROUTES) {
        if (op != r.op)
            continue;
        found = true;
        std::fprintf(out, "%s %s\n  LIST:    %s\n  reply:   %s\n  example: iotcenter %s\n", r.op, r.object, r.list,
                     r.reply, r.example);
    }
    if (found)
        std::fputs("Add param=P, seq=N, module=M or reserved=N after OP OBJECT to set those fields.\n", out);
    return found;
}

struct Options {
    bool json = false;
    bool table = false;
    std::optional<double> waitReg;
    double timeout = 5.0;
    std::optional<double> listen;
};

struct Request {
    std::string op, object, module = "hue", param, list;
    std::optional<uint32_t> seq;
    uint32_t reserved = 0;
};

// ---------------------------------------------------------------- signals

int g_sigPipe[2] = {-1, -1};
pid_t g_child = -1;

extern "C" void onSignal(int signo)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    // Non-blocking: if the pipe is full a wake-up is already pending.
    (void)!write(g_sigPipe[1], &b, 1);
    errno = saved;
}

bool installSignals()
{
    if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls must return to notice us
    for (int s : {SIGINT, SIGTERM, SIGCHLD})
        if (sigaction(s, &sa, nullptr) != 0)
            return false;
    return true;
}

// ---------------------------------------------------------------- text helpers

std::string bounded(const char *field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

std::string fmtSeconds(double s)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

const char *resultMeaning(int32_t r)
{
    switch (r) {
    case 0: return "ok";
    case 1: return "failed";
    case 2: return "controller code 1";
    case -3201: return "controller code 3";
    case -3002: return "controller code 4";
    default: return nullptr;
    }
}

std::optional<double> parseSeconds(const std::string &s)
{
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > MAX_SECONDS)
        return std::nullopt;
    return v;
}

std::optional<uint32_t> parseU32(const std::string &s)
{
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool startsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// OP OBJECT [LIST] [key=value...]; returns an error text, empty on success.
std::string parseRequest(const std::vector<std::string> &w, Request &req)
{
    if (w.size() < 2)
        return "a request needs OP and OBJECT";
    req = Request();
    req.op = w[0];
    req.object = w[1];
    bool haveList = false;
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
    for (const auto &t : texts)
        if (t.value.size() > hue::IOT_TEXT_SIZE - 1)
            return std::string(t.name) + " is longer than " + std::to_string(hue::IOT_TEXT_SIZE - 1) +
                   " bytes: " + t.value;
    if (req.list.size() > hue::IOT_LIST_MAX_TEXT)
        return "LIST is " + std::to_string(req.list.size()) + " bytes, more than " +
               std::to_string(hue::IOT_LIST_MAX_TEXT);
    return {};
}

// Shell-like words: blanks separate, '...' is literal, "..." and bare text let
// a backslash escape the next character.
bool splitWords(const std::string &line, std::vector<std::string> &words, std::string &err)
{
    words.clear();
    std::string cur;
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

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------- the center

MsgEnvelope g_rx;
MsgEnvelope g_tx;

class Center {
public:
    explicit Center(const Options &o) : opt_(o) {}

    bool bind()
    {
        if (msg_init(&ctx_) != 0)
            return false;
        return msg_srvInit(hue::IOT_CENTER_ENDPOINT, &ctx_) == 0;
    }

    [[noreturn]] void terminate(int code)
    {
        if (g_child > 0) {
            kill(g_child, SIGTERM);
            while (waitpid(g_child, nullptr, 0) < 0 && errno == EINTR) {
            }
            g_child = -1;
        }
        std::fflush(stdout);
        if (ctx_.fd >= 0)
            close(ctx_.fd);
        std::exit(code);
    }

    bool waitRegistration(double secs)
    {
        Wait w;
        w.wantReg = true;
        w.deadline = now() + secs;
        if (pump(w) == End::Matched)
            return true;
        error("no registration from the daemon within " + fmtSeconds(secs) + " s");
        return false;
    }

    void listen(double secs)
    {
        Wait w;
        w.deadline = now() + secs;
        pump(w);
    }

    // EXIT_OK, EXIT_NO_DAEMON or EXIT_NO_REPLY.
    int request(Request req)
    {
        uint32_t seq = nextSeq_++;
        if (req.seq)
            seq = *req.seq;
        showRequest(req, seq);

        std::memset(&g_tx, 0, sizeof g_tx);
        g_tx.type = hue::CMSG_IOT_MSG;
        g_tx.senderId = hue::IOT_CENTER_ENDPOINT;
        hue::IotMsgHeader &h = g_tx.body.iot.header;
        h.seqNum = seq;
        h.reserved = req.reserved;
        // Lengths were checked by parseRequest, so every copy keeps its zero byte.
        std::memcpy(h.op, req.op.data(), req.op.size());
        std::memcpy(h.object, req.object.data(), req.object.size());
        std::memcpy(h.module, req.module.data(), req.module.size());
        std::memcpy(h.param, req.param.data(), req.param.size());
        std::memcpy(g_tx.body.iot.list, req.list.data(), req.list.size());

        // The daemon opens its endpoint just after it registers: a send
        // refused in that moment is tried again until the reply time-out, with
        // notices still read meanwhile.
        MsgCtx cli;
        std::memset(&cli, 0, sizeof cli);
        const double giveUp = now() + opt_.timeout;
        for (;;) {
            errno = 0;
            if (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, &g_tx) == 0)
                break;
            // Only a hint: the router's library need not leave errno meaningful.
            int why = errno;
            if (now() >= giveUp) {
                std::string ep = std::to_string(hue::HUE_ENDPOINT);
                if (why == EAGAIN || why == EWOULDBLOCK)
                    error("hued is not taking requests: endpoint " + ep + " stayed full for " +
                          fmtSeconds(opt_.timeout) + " s");
                else
                    error("hued is not running: no daemon on endpoint " + ep + " (requests refused for " +
                          fmtSeconds(opt_.timeout) + " s)");
                return EXIT_NO_DAEMON;
            }
            Wait pause;
            pause.deadline = now() + 0.05;
            pump(pause);
        }

        Wait w;
        w.seq = seq;
        w.op = &req.op;
        w.module = &req.module;
        w.deadline = now() + opt_.timeout;
        if (pump(w) == End::Matched)
            return EXIT_OK;
        error("no reply within " + fmtSeconds(opt_.timeout) + " s (seq=" + std::to_string(seq) + " " +
              req.op + " " + req.object + ")");
        return EXIT_NO_REPLY;
    }

    bool run(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            error(std::string("run ") + argv[0] + ": fork: " + std::strerror(errno));
            return false;
        }
        if (pid == 0) {
            // The script is on our stdin; the child must not eat it.
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) {
                dup2(null, 0);
                if (null != 0)
                    close(null);
            }
            // Keep the JSON-lines stream on stdout parseable.
            if (opt_.json)
                dup2(2, 1);
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = SIG_DFL;
            for (int s : {SIGINT, SIGTERM, SIGCHLD})
                sigaction(s, &sa, nullptr);
            execvp(args[0], args.data());
            std::fprintf(stderr, "iotcenter: run %s: %s\n", args[0], std::strerror(errno));
            _exit(127);
        }
        g_child = pid;
        int status = 0;
        // Keep draining notices while the child runs: the daemon's sends fail
        // once our receive queue is full.
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                break;
            if (r < 0 && errno != EINTR) {
                g_child = -1;
                error(std::string("run ") + argv[0] + ": waitpid: " + std::strerror(errno));
                return false;
            }
            Wait w;
            w.watchChild = true;
            pump(w);
        }
        g_child = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        if (WIFEXITED(status))
            error("run " + argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
        else if (WIFSIGNALED(status))
            error("run " + argv[0] + ": killed by signal " + std::to_string(WTERMSIG(status)));
        else
            error("run " + argv[0] + ": ended abnormally");
        return false;
    }

    void echo(const std::string &text)
    {
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string("echo"));
            addText(o, "text", text);
            emitJson(o);
        } else {
            emit(readable(text));
        }
    }

    void error(const std::string &msg)
    {
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string("error"));
            addText(o, "message", msg);
            emitJson(o);
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "iotcenter: %s\n", validUtf8(msg).c_str());
            std::fflush(stderr);
        }
    }

    // Next script line without its newline; false at the end of input. Notices
    // keep printing while a person types.
    bool readLine(std::string &line)
    {
        for (;;) {
            size_t nl = inbuf_.find('\n');
            if (nl != std::string::npos) {
                bool tooLong = discarding_;
                discarding_ = false;
                line = inbuf_.substr(0, nl);
                inbuf_.erase(0, nl + 1);
                ++lineNo_;
                if (tooLong) {
                    error("line " + std::to_string(lineNo_) + ": longer than " +
                          std::to_string(MAX_SCRIPT_LINE) + " bytes, ignored");
                    failedLines_ = true;
                    continue;
                }
                return true;
            }
            if (inEof_) {
                if (inbuf_.empty() || discarding_) {
                    if (discarding_) {
                        ++lineNo_;
                        error("line " + std::to_string(lineNo_) + ": longer than " +
                              std::to_string(MAX_SCRIPT_LINE) + " bytes, ignored");
                        failedLines_ = true;
                        discarding_ = false;
                    }
                    return false;
                }
                line.swap(inbuf_);
                inbuf_.clear();
                ++lineNo_;
                return true;
            }
            if (inbuf_.size() > MAX_SCRIPT_LINE) {
                discarding_ = true;
                inbuf_.clear();
            }
            Wait w;
            w.watchStdin = true;
            if (pump(w) != End::Stdin)
                continue;
            char buf[65536];
            ssize_t n = read(0, buf, sizeof buf);
            if (n > 0)
                inbuf_.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                inEof_ = true;
        }
    }

    unsigned lineNo() const { return lineNo_; }
    bool json() const { return opt_.json; }
    bool failedLines() const { return failedLines_; }

private:
    enum class End { Deadline, Matched, Stdin, Child };

    struct Wait {
        double deadline = -1;  // negative: no deadline
        bool wantReg = false;
        bool watchStdin = false;
        bool watchChild = false;
        std::optional<uint32_t> seq;  // set while awaiting a reply
        const std::string *op = nullptr;
        const std::string *module = nullptr;
    };

    // Prints every envelope that arrives until the wait's goal is reached.
    End pump(const Wait &w)
    {
        for (;;) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(ctx_.fd, &rd);
            FD_SET(g_sigPipe[0], &rd);
            int maxfd = ctx_.fd > g_sigPipe[0] ? ctx_.fd : g_sigPipe[0];
            if (w.watchStdin)
                FD_SET(0, &rd);
            struct timeval tv, *tvp = nullptr;
            if (w.deadline >= 0) {
                double left = w.deadline - now();
                if (left < 0)
                    left = 0;
                tv.tv_sec = static_cast<time_t>(left);
                tv.tv_usec = static_cast<suseconds_t>((left - static_cast<double>(tv.tv_sec)) * 1e6);
                tvp = &tv;
            }
            int r = select(maxfd + 1, &rd, nullptr, nullptr, tvp);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                error(std::string("select: ") + std::strerror(errno));
                terminate(EXIT_FAILED);
            }
            if (FD_ISSET(g_sigPipe[0], &rd)) {
                unsigned char sigs[64];
                bool child = false;
                ssize_t n;
                while ((n = read(g_sigPipe[0], sigs, sizeof sigs)) > 0) {
                    for (ssize_t i = 0; i < n; ++i) {
                        if (sigs[i] == SIGINT || sigs[i] == SIGTERM)
                            terminate(128 + sigs[i]);
                        if (sigs[i] == SIGCHLD)
                            child = true;
                    }
                }
                if (child && w.watchChild)
                    return End::Child;
            }
            if (FD_ISSET(ctx_.fd, &rd)) {
                while (msg_recv(&ctx_, &g_rx) == 0)
                    if (handleEnvelope(w))
                        return End::Matched;
            }
            if (w.watchStdin && FD_ISSET(0, &rd))
                return End::Stdin;
            if (r == 0 || (w.deadline >= 0 && now() >= w.deadline))
                return End::Deadline;
        }
    }

    bool handleEnvelope(const Wait &w)
    {
        if (g_rx.type == hue::CMSG_IOT_REG) {
            showRegistration();
            return w.wantReg;
        }
        if (g_rx.type != hue::CMSG_IOT_MSG) {
            showUnknown();
            return false;
        }
        const hue::IotMsgHeader &h = g_rx.body.iot.header;
        std::string op = bounded(h.op, sizeof h.op);
        std::string module = bounded(h.module, sizeof h.module);
        // A reply echoes the request's header; accept the request's own module
        // too, in case a request sent with module= is echoed unchanged.
        bool reply = w.seq && h.seqNum == *w.seq && op == *w.op && (module == "hue" || module == *w.module);
        showIot(reply ? "reply" : "notice");
        return reply;
    }

    void showRequest(const Request &req, uint32_t seq)
    {
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string("request"));
            json_object_object_add(o, "seq", json_object_new_int64(seq));
            addText(o, "op", req.op);
            addText(o, "object", req.object);
            addText(o, "module", req.module);
            addText(o, "param", req.param);
            addText(o, "list", req.list);
            emitJson(o);
            return;
        }
        std::string line = "-> " + req.op + " " + req.object + "  seq=" + std::to_string(seq);
        if (!req.param.empty())
            line += " param=" + req.param;
        if (req.module != "hue")
            line += " module=" + req.module;
        if (req.reserved != 0)
            line += " reserved=" + std::to_string(req.reserved);
        emit(readable(line));
        if (req.list.empty())
            return;
        // The person typed the list; one compact line echoes it without
        // pushing the reply's table off the screen.
        if (opt_.table) {
            json_object *doc = iotcenter::parseWhole(req.list);
            emit("   " + readable(doc ? json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN |
                                                                           JSON_C_TO_STRING_NOSLASHESCAPE)
                                  : req.list));
            json_object_put(doc);
            return;
        }
        showList(req.list);
    }

    void showIot(const char *kind)
    {
        const hue::IotMsgHeader &h = g_rx.body.iot.header;
        std::string op = bounded(h.op, sizeof h.op);
        std::string object = bounded(h.object, sizeof h.object);
        std::string module = bounded(h.module, sizeof h.module);
        std::string param = bounded(h.param, sizeof h.param);
        std::string list = bounded(g_rx.body.iot.list, sizeof g_rx.body.iot.list);
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string(kind));
            json_object_object_add(o, "seq", json_object_new_int64(h.seqNum));
            json_object_object_add(o, "reserved", json_object_new_int64(h.reserved));
            addText(o, "op", op);
            addText(o, "object", object);
            addText(o, "module", module);
            addText(o, "param", param);
            json_object_object_add(o, "result", json_object_new_int(h.result));
            addText(o, "list", list);
            emitJson(o);
            return;
        }
        bool notice = std::strcmp(kind, "notice") == 0;
        if (opt_.table && notice && op == "trig_notice") {
            emit("<- " + iotcenter::triggerLine(wallClock(), h.seqNum, list));
            return;
        }
        std::string line = std::string("<- ") + kind;
        if (notice)
            line += " " + op + "/" + object + " to " + module;
        line += " seq=" + std::to_string(h.seqNum) + " result=" + std::to_string(h.result);
        if (const char *m = resultMeaning(h.result))
            line += std::string(" (") + m + ")";
        if (!param.empty())
            line += " param=" + param;
        emit(readable(line));
        if (list.empty()) {
            emit("   (empty list)");
            return;
        }
        if (opt_.table && !notice) {
            std::vector<std::string> table = iotcenter::replyTable(op, object, list);
            if (!table.empty()) {
                for (const auto &t : table)
                    emit("   " + t);
                return;
            }
        }
        showList(list);
    }

    // Text that arrived from elsewhere, for one line: on a terminal its
    // control characters could move the cursor or retitle the window.
    std::string readable(const std::string &s) const
    {
        return opt_.table ? iotcenter::printable(s, false) : validUtf8(s);
    }

    static std::string wallClock()
    {
        std::time_t t = std::time(nullptr);
        struct tm tm;
        char buf[16];
        if (!localtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0)
            return "--:--:--";
        return buf;
    }

    void showRegistration()
    {
        const hue::IotRegInfo &r = g_rx.body.reg;
        std::string module = bounded(r.module, sizeof r.module);
        std::string objects = bounded(r.objects, sizeof r.objects);
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string("registration"));
            addText(o, "module", module);
            addText(o, "objects", objects);
            json_object_object_add(o, "endpoint", json_object_new_int(r.endpointId));
            emitJson(o);
            return;
        }
        emit(readable("<- registration: module \"" + module + "\", objects \"" + objects + "\", endpoint " +
                      std::to_string(r.endpointId)));
    }

    void showUnknown()
    {
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string("envelope"));
            json_object_object_add(o, "type", json_object_new_int(g_rx.type));
            json_object_object_add(o, "sender", json_object_new_int(g_rx.senderId));
            emitJson(o);
            return;
        }
        emit("<- envelope of unknown type " + std::to_string(g_rx.type) + " from endpoint " +
             std::to_string(g_rx.senderId) + " (ignored)");
    }

    // Pretty JSON when the whole text parses, else the raw text; indented.
    void showList(const std::string &text)
    {
        std::string shown;
        json_object *obj = iotcenter::parseWhole(text);
        if (obj) {
            if (json_object_is_type(obj, json_type_array) && json_object_array_length(obj) == 0)
                shown = "[]";
            else if (json_object_is_type(obj, json_type_object) && json_object_object_length(obj) == 0)
                shown = "{}";
            else
                shown = json_object_to_json_string_ext(
                obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
        } else {
            shown = text;
        }
        json_object_put(obj);
        shown = opt_.table ? iotcenter::printable(shown, true) : validUtf8(shown);
        size_t start = 0;
        while (start <= shown.size()) {
            size_t nl = shown.find('\n', start);
            if (nl == std::string::npos)
                nl = shown.size();
            emit("   " + shown.substr(start, nl - start));
            start = nl + 1;
        }
    }

    void addText(json_object *o, const char *key, const std::string &value)
    {
        std::string v = validUtf8(value);
        json_object_object_add(o, key, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
    }

    void emitJson(json_object *o)
    {
        emit(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
        json_object_put(o);
    }

    void emit(const std::string &line)
    {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    Options opt_;
    MsgCtx ctx_{};
    uint32_t nextSeq_ = 1;
    std::string inbuf_;
    bool inEof_ = false;
    bool discarding_ = false;
    bool failedLines_ = false;
    unsigned lineNo_ = 0;
};

// Prints the help for op (all operations when empty); false when the daemon
// routes no such operation.
bool showHelp(std::FILE *out, const std::string &op)
{
    if (op.empty()) {
        printHelp(out);
        return true;
    }
    if (printOpHelp(out, op))
        return true;
    std::string ops;
    const char *last = "";
    for (const RouteHelp &r : ROUTES)
        if (std::strcmp(r.op, last) != 0) {
            ops += std::string(" ") + r.op;
            last = r.op;
        }
    std::fprintf(stderr, "iotcenter: hued serves no operation \"%s\"; it serves:%s\n", validUtf8(op).c_str(),
                 ops.c_str());
    return false;
}

// The command's exit status: EXIT_OK, or why it failed.
int runScriptLine(Center &c, const std::string &raw)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
        return EXIT_OK;
    std::string where = "line " + std::to_string(c.lineNo()) + ": ";
    if (line.find('\0') != std::string::npos) {
        c.error(where + "contains a zero byte");
        return EXIT_FAILED;
    }
    std::vector<std::string> w;
    std::string err;
    if (!splitWords(line, w, err)) {
        c.error(where + err);
        return EXIT_FAILED;
    }
    if (w.empty())
        return EXIT_OK;
    if (w[0] == "sleep") {
        std::optional<double> s;
        if (w.size() == 2)
            s = parseSeconds(w[1]);
        if (!s) {
            c.error(where + "usage: sleep SECS");
            return EXIT_FAILED;
        }
        c.listen(*s);
        return EXIT_OK;
    }
    if (w[0] == "run") {
        if (w.size() < 2) {
            c.error(where + "usage: run PROG [ARGS...]");
            return EXIT_FAILED;
        }
        return c.run(std::vector<std::string>(w.begin() + 1, w.end())) ? EXIT_OK : EXIT_FAILED;
    }
    if (w[0] == "echo") {
        std::string text;
        for (size_t i = 1; i < w.size(); ++i)
            text += (i > 1 ? " " : "") + w[i];
        c.echo(text);
        return EXIT_OK;
    }
    if (w[0] == "help") {
        if (w.size() > 2) {
            c.error(where + "usage: help [OP]");
            return EXIT_FAILED;
        }
        // Help is for the person at the keyboard; JSON lines stay on stdout.
        std::fflush(stdout);
        bool ok = showHelp(c.json() ? stderr : stdout, w.size() == 2 ? w[1] : "");
        std::fflush(c.json() ? stderr : stdout);
        return ok ? EXIT_OK : EXIT_FAILED;
    }
    Request req;
    err = parseRequest(w, req);
    if (!err.empty()) {
        c.error(where + err);
        return EXIT_FAILED;
    }
    return c.request(req);
}

[[noreturn]] void usageError(const std::string &msg)
{
    std::fprintf(stderr, "iotcenter: %s (see iotcenter --help)\n", msg.c_str());
    std::exit(EXIT_USAGE);
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    std::optional<bool> table;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help" || startsWith(a, "--help=")) {
            std::string op = a.size() > 7 ? a.substr(7) : "";
            if (op.empty() && i + 1 < argc && argv[i + 1][0] != '-')
                op = argv[i + 1];
            return showHelp(stdout, op) ? EXIT_OK : EXIT_USAGE;
        }
        if (a == "--json") {
            opt.json = true;
            continue;
        }
        if (a == "--table" || a == "--plain") {
            table = a == "--table";
            continue;
        }
        if (a.size() < 2 || a[0] != '-' || a == "-")
            break;
        std::string name = a, value;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        } else if (name == "--wait-reg" || name == "--timeout" || name == "--listen") {
            if (i + 1 >= argc)
                usageError(name + " needs SECS");
            value = argv[++i];
        }
        if (name != "--wait-reg" && name != "--timeout" && name != "--listen")
            usageError("unknown option " + a);
        auto secs = parseSeconds(value);
        if (!secs)
            usageError(name + " needs a number of seconds from 0 to " + fmtSeconds(MAX_SECONDS) + ": " + value);
        if (name == "--wait-reg")
            opt.waitReg = *secs;
        else if (name == "--timeout")
            opt.timeout = *secs;
        else
            opt.listen = *secs;
    }

    std::vector<std::string> words(argv + i, argv + argc);
    if (!words.empty() && words[0] == "help") {
        if (words.size() > 2)
            usageError("help takes at most one OP");
        return showHelp(stdout, words.size() == 2 ? words[1] : "") ? EXIT_OK : EXIT_USAGE;
    }
    // A person reads a terminal; a pipe or file keeps the form scripts parse.
    opt.table = !opt.json && (table ? *table : isatty(1) == 1);
    bool script = words.size() == 1 && words[0] == "-";
    Request req;
    if (!script) {
        if (words.empty()) {
            if (!opt.waitReg && !opt.listen)
                usageError("nothing to do");
        } else {
            std::string err = parseRequest(words, req);
            if (!err.empty())
                usageError(err);
        }
    }

    if (!installSignals()) {
        std::fprintf(stderr, "iotcenter: cannot set up signal handling: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }

    Center c(opt);
    if (!c.bind()) {
        std::fprintf(stderr,
                     "iotcenter: cannot bind endpoint %d (the IoT center's): another IoT center is already "
                     "running in this network namespace\n",
                     hue::IOT_CENTER_ENDPOINT);
        return EXIT_ENDPOINT_BUSY;
    }

    if (opt.waitReg && !c.waitRegistration(*opt.waitReg))
        c.terminate(EXIT_NO_REGISTRATION);

    int status = EXIT_OK;
    if (script) {
        std::string line;
        // A line too long to run is reported while the next one is read.
        while (c.readLine(line)) {
            if (status == EXIT_OK && c.failedLines())
                status = EXIT_FAILED;
            int s = runScriptLine(c, line);
            if (status == EXIT_OK)
                status = s;
        }
        if (status == EXIT_OK && c.failedLines())
            status = EXIT_FAILED;
    } else if (!words.empty()) {
        status = c.request(req);
    }

    if (opt.listen)
        c.listen(*opt.listen);
    c.terminate(status);
}
