// iotcenter: a stand-in for the router's IoT center, for people, tests and
// demos talking to hued through the messaging library. See README.md.

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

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

#include "msg.h"
#include "osmsg.h"

namespace {

// Sends requests to the daemon's endpoint, from the command line or a script on standard input,
// and prints what comes back as text or JSON lines. main parses and checks the arguments, installs
// the signal handlers, binds the center's endpoint and then passes requests to Center, directly or
// through runScriptLine. Center does its waiting in pump, one select loop over the message socket,
// the signal pipe and sometimes stdin, so notices are printed during replies, sleeps, child
// programs and typing alike. The handlers and the endpoint must be set up before the first pump,
// which selects on both descriptors. After binding, the process ends through terminate, which also
// stops a running child.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_REGISTRATION = 3;
constexpr int EXIT_ENDPOINT_BUSY = 4;

// A script line may carry a full list plus quoting; anything longer is refused.
constexpr size_t MAX_SCRIPT_LINE = 1u << 20;
// About 115 days. The bound keeps a deadline, and the whole seconds that pump puts in tv_sec, far
// inside the range of their types.
constexpr double MAX_SECONDS = 1e7;

// The default time-out and the exit codes are written out here by hand: a change to
// Options::timeout or to an EXIT_ constant has to be repeated in this text.
const char USAGE[] =
    "usage: iotcenter [OPTIONS] OP OBJECT [LIST] [param=P] [seq=N] [module=M] [reserved=N]\n"
    "       iotcenter [OPTIONS] -          # a script on standard input, one command per line\n"
    "Options:\n"
    "  --json           one JSON object per line on stdout instead of readable text\n"
    "  --wait-reg SECS  before the first command, wait up to SECS seconds for the daemon's\n"
    "                   registration and print it; exit 3 if none arrives\n"
    "  --timeout SECS   how long to wait for each reply (default 5; fractional allowed)\n"
    "  --listen SECS    after the last command, keep printing notices for SECS seconds\n"
    "  -h, --help\n"
    "Script commands: OP OBJECT [LIST] [key=value...] | sleep SECS | run PROG [ARGS...] | echo TEXT...\n"
    "Exit status: 0 all commands succeeded, 1 a command failed, 2 usage error,\n"
    "             3 no registration (--wait-reg), 4 endpoint 6 already bound.\n";

// An unset optional means the option was not given, which differs from 0: "--wait-reg 0" still
// looks once for a registration that is already queued and exits 3 without one.
struct Options {
    bool json = false;
    std::optional<double> waitReg;
    double timeout = 5.0;
    std::optional<double> listen;
};

// One parsed command. seq stays unset unless the user gave seq=, and Center then numbers the
// request itself. The texts are copied into fixed-size fields without another check, so a Request
// has to come out of parseRequest successfully before it is sent.
struct Request {
    std::string op, object, module = "hue", param, list;
    std::optional<uint32_t> seq;
    uint32_t reserved = 0;
};

// ---------------------------------------------------------------- signals

int g_sigPipe[2] = {-1, -1};
// The running child of a "run" command, or -1. terminate reads it, so run must set it back to -1
// once the child is reaped; otherwise a later exit would signal a pid that may belong to another
// process.
pid_t g_child = -1;

// Turns a signal into one byte on the pipe that pump selects on, so that the real work happens
// outside the handler, where stdio and allocation are allowed. write is among the few calls
// permitted here.
extern "C" void onSignal(int signo)
{
    // The interrupted code may be about to test errno, as the checks after select and waitpid do,
    // and write can change it.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    // Non-blocking: if the pipe is full a wake-up is already pending.
    (void)!write(g_sigPipe[1], &b, 1);
    errno = saved;
}

// The pipe is made before the handlers are installed because a handler may run at once and writes
// to it. On false, errno still holds the cause for main's message.
bool installSignals()
{
    // Non-blocking at both ends: the handler must not hang on a full pipe, and pump reads until
    // the pipe is empty, which would block on a blocking one. Close-on-exec keeps the pipe out of
    // programs started by "run".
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
    // A field filled to its last byte has no terminating zero, so the length search stops at width
    // instead of running into the next field.
    return std::string(field, strnlen(field, width));
}

// Received texts are arbitrary bytes; JSON consumers (and Python's strict
// decoders) choke on invalid UTF-8, so such bytes become U+FFFD.
std::string validUtf8(const std::string &s)
{
    // The three UTF-8 bytes of U+FFFD.
    static const char REPL[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte gives the length and the first payload bits. C0 and C1 could only start
        // overlong two-byte forms, and F5 and above would exceed U+10FFFF, so they fall through to
        // the replacement like stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            out += REPL;
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text fails here, before any byte past the end is
        // read. For E2 82 AC the loop builds 2, then 0x82, then 0x20AC, the euro sign.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // Well-formed bits can still be invalid: overlong forms (E0 80 80 gives 0), surrogates (ED
        // A0 80 gives 0xD800) and values past the last code point (F4 90 80 80 gives 0x110000).
        if (ok && ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Only the lead byte is given up, so decoding resumes at the very next byte and a
            // valid character after a broken sequence survives: E2 82 41 becomes two replacements
            // followed by "A".
            out += REPL;
            ++i;
        }
    }
    return out;
}

// Six significant digits without trailing zeros: 5.0 gives "5", 0.25 gives "0.25", and MAX_SECONDS
// itself shows as "1e+07".
std::string fmtSeconds(double s)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Null for a code without a known meaning; showIot then prints the bare number.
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

// Accepts what strtod does, such as "0.5" or "1e3", provided the whole text is used up. The finite
// check is needed for "nan", which would pass both range comparisons because each is false for it.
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
    // strtoull would skip leading blanks and accept a sign, wrapping a negative number round to a
    // large positive one. Requiring a digit first rules both out.
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // errno catches numbers too large for 64 bits, the last comparison those between 32 and 64
    // bits: 4294967295 passes, 4294967296 does not.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool startsWith(const std::string &s, const char *prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed first.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// OP OBJECT [LIST] [key=value...]; returns an error text, empty on success.
std::string parseRequest(const std::vector<std::string> &w, Request &req)
{
    if (w.size() < 2)
        return "a request needs OP and OBJECT";
    // Clears whatever an earlier parse left, so defaults such as module "hue" apply again. After
    // an error req may be partly filled and must not be sent.
    req = Request();
    req.op = w[0];
    req.object = w[1];
    // A flag rather than a test for an empty req.list, because an explicitly empty LIST ('' in a
    // script) counts as given and a second one is refused.
    bool haveList = false;
    for (size_t i = 2; i < w.size(); ++i) {
        const std::string &a = w[i];
        // The known keys are tried before LIST, in any position after OBJECT, and a repeated key
        // keeps its last value. A word with an unknown key, such as "foo=1", is therefore taken as
        // LIST when none was given yet. The substr offsets are the lengths of the prefixes.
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
    // The limit leaves one byte in each header field for the terminating zero. Center::request
    // relies on this check when it copies the texts with memcpy.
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
    // Tells an empty word from no word: quotes set it even when they add no characters, so ''
    // yields an empty argument while a run of blanks yields nothing. Quoted and bare pieces that
    // touch join into one word: a'b c'"d" becomes "ab cd".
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
                // The backslash goes and the next character stays as it is, so \" gives a quote
                // and \n gives a plain n, not a newline. A backslash as the last character of the
                // line is kept here, but the missing closing quote then refuses the line anyway.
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
            // A bare backslash at the end of the line has nothing to escape and is dropped. The
            // step of two then passes n, which ends the loop.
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

// Monotonic time in seconds, so that setting the system clock neither shortens nor stretches a
// wait. Only differences between two results mean anything.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------- the center

MsgEnvelope g_rx;
// Kept apart from the receive envelope because request pumps between its send attempts, and an
// arriving message must not overwrite the one still to be sent.
MsgEnvelope g_tx;

// Owns the bound endpoint, the script input buffer and all printing. Waiting methods build a Wait
// describing their goal and pass it to pump; what arrives before that goal is reached is printed
// on the way.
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
        // The test matters beyond tidiness: with pid -1, kill would signal every process the user
        // is permitted to signal.
        if (g_child > 0) {
            kill(g_child, SIGTERM);
            // Reaps the child before leaving. Our handlers are installed without SA_RESTART, so a
            // signal can interrupt the wait, which is then simply started again.
            while (waitpid(g_child, nullptr, 0) < 0 && errno == EINTR) {
            }
            g_child = -1;
        }
        std::fflush(stdout);
        if (ctx_.fd >= 0)
            close(ctx_.fd);
        std::exit(code);
    }

    // Any registration that arrives in time ends the wait, including one already queued on the
    // endpoint. Other messages that come in meanwhile are printed and do not count.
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

    // Returns true once a matching reply has arrived. The reply's result code is printed but not
    // examined here. False means that the send or the reply timed out, after an error line.
    bool request(Request req)
    {
        // The counter advances even when seq= overrides it: a first request with seq=9 goes out as
        // 9, and the next one without seq= as 2.
        uint32_t seq = nextSeq_++;
        if (req.seq)
            seq = *req.seq;
        showRequest(req, seq);

        // The envelope is reused, so without this the end of a longer earlier text would follow a
        // shorter new one. The zeros also terminate the texts copied below.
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
        // Checked only after a failed send, so a time-out of 0 still makes one attempt. The reply
        // gets a fresh deadline further down: with the default of 5 s, a request can take close to
        // 10 s in all.
        const double giveUp = now() + opt_.timeout;
        while (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, &g_tx) != 0) {
            if (now() >= giveUp) {
                error("no daemon on endpoint " + std::to_string(hue::HUE_ENDPOINT));
                return false;
            }
            // No seq is set in this wait, so whatever arrives during the 50 ms pause is shown as a
            // notice or registration and cannot be taken for the reply.
            Wait pause;
            pause.deadline = now() + 0.05;
            pump(pause);
        }

        Wait w;
        w.seq = seq;
        // Borrowed pointers: req is this call's own copy and outlives the pump below.
        w.op = &req.op;
        w.module = &req.module;
        w.deadline = now() + opt_.timeout;
        if (pump(w) == End::Matched)
            return true;
        error("no reply within " + fmtSeconds(opt_.timeout) + " s (seq=" + std::to_string(seq) + " " +
              req.op + " " + req.object + ")");
        return false;
    }

    bool sleepFor(double secs)
    {
        listen(secs);
        return true;
    }

    // Runs a program and returns true only when it exits with status 0. There is no time limit;
    // SIGINT or SIGTERM ends the wait through pump and terminate, which passes SIGTERM to the
    // child.
    bool run(const std::vector<std::string> &argv)
    {
        // execvp wants an array of char pointers ending in null. The pointers refer to argv's
        // strings, which must not change before the fork.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Puts our earlier lines out ahead of anything the child writes, and leaves no buffered
        // text to be duplicated by the fork.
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
            // When stdin was closed, open itself returns 0; dup2 then does nothing and the
            // descriptor has to stay open.
            if (null >= 0) {
                dup2(null, 0);
                if (null != 0)
                    close(null);
            }
            // Keep the JSON-lines stream on stdout parseable.
            if (opt_.json)
                dup2(2, 1);
            // exec resets caught signals anyway, but until then the child would run our handler
            // and write into the pipe it shares with the parent.
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = SIG_DFL;
            for (int s : {SIGINT, SIGTERM, SIGCHLD})
                sigaction(s, &sa, nullptr);
            execvp(args[0], args.data());
            // Reached only when execvp failed. _exit skips the parent's exit handlers and stdio
            // buffers copied by the fork; 127 is the shell's usual status for a command that
            // cannot be run, and the parent reports it as a failed command.
            std::fprintf(stderr, "iotcenter: run %s: %s\n", args[0], std::strerror(errno));
            _exit(127);
        }
        g_child = pid;
        int status = 0;
        // Keep draining notices while the child runs: the daemon's sends fail
        // once our receive queue is full.
        for (;;) {
            // Polled before each wait. A child that ends between this call and pump is not missed:
            // its SIGCHLD leaves a byte in the pipe, so select returns at once and the loop comes
            // back here.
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
            emit(validUtf8(text));
        }
    }

    // Only reports: the exit status changes through the false returned by the caller, or through
    // failedLines_. In JSON mode the error is a line on stdout like the other events; otherwise it
    // goes to stderr, with stdout flushed first to keep the two in order.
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
            // Lines already buffered are served before stdin is read again, since one read can
            // bring in many of them.
            size_t nl = inbuf_.find('\n');
            if (nl != std::string::npos) {
                // While discarding_ is set, the text up to this newline is only the tail of an
                // overlong line, so it is reported and skipped. The line is counted once, which
                // keeps later line numbers right.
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
            // At the end of input, a last line without a newline is still returned. An overlong
            // line cut off by the end is reported instead, and the next call finds an empty buffer
            // and returns false.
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
                // The swap puts the caller's previous line into the buffer, so the buffer has to
                // be cleared, or that line would be served again.
                line.swap(inbuf_);
                inbuf_.clear();
                ++lineNo_;
                return true;
            }
            // Bounds the memory an endless line can use: the buffer is emptied but the flag
            // remains, so the rest of the line is still recognised as rejected when its newline
            // comes.
            if (inbuf_.size() > MAX_SCRIPT_LINE) {
                discarding_ = true;
                inbuf_.clear();
            }
            Wait w;
            w.watchStdin = true;
            if (pump(w) != End::Stdin)
                continue;
            char buf[65536];
            // Called only after select reported stdin readable, so it does not hold up notices.
            // End of input counts as readable too and gives 0. Errors other than EINTR and EAGAIN
            // are treated as the end of input.
            ssize_t n = read(0, buf, sizeof buf);
            if (n > 0)
                inbuf_.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                inEof_ = true;
        }
    }

    unsigned lineNo() const { return lineNo_; }
    bool failedLines() const { return failedLines_; }

private:
    enum class End { Deadline, Matched, Stdin, Child };

    // What one pump call waits for. Left at its defaults it has no goal and no deadline, so each
    // caller sets at least one field. op and module are borrowed and must be set whenever seq is,
    // because handleEnvelope dereferences them then.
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
            // select overwrites the set with its result, so it is rebuilt on every pass.
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(ctx_.fd, &rd);
            FD_SET(g_sigPipe[0], &rd);
            int maxfd = ctx_.fd > g_sigPipe[0] ? ctx_.fd : g_sigPipe[0];
            if (w.watchStdin)
                FD_SET(0, &rd);
            struct timeval tv, *tvp = nullptr;
            if (w.deadline >= 0) {
                // Computed again from the fixed deadline on each pass, so interruptions and
                // notices do not extend the wait. With 2.5 s left the time-out is 2 s and 500000
                // µs; a deadline already past gives 0, which still polls once.
                double left = w.deadline - now();
                if (left < 0)
                    left = 0;
                tv.tv_sec = static_cast<time_t>(left);
                tv.tv_usec = static_cast<suseconds_t>((left - static_cast<double>(tv.tv_sec)) * 1e6);
                tvp = &tv;
            }
            int r = select(maxfd + 1, &rd, nullptr, nullptr, tvp);
            if (r < 0) {
                // A handler has just run and left its byte in the pipe, so the next select returns
                // at once and the signal is dealt with below.
                if (errno == EINTR)
                    continue;
                error(std::string("select: ") + std::strerror(errno));
                terminate(EXIT_FAILED);
            }
            // Signals come before messages, so an interrupt is not delayed by a stream of notices.
            // The whole pipe is emptied first; several SIGCHLD bytes count as one.
            if (FD_ISSET(g_sigPipe[0], &rd)) {
                unsigned char sigs[64];
                bool child = false;
                ssize_t n;
                while ((n = read(g_sigPipe[0], sigs, sizeof sigs)) > 0) {
                    for (ssize_t i = 0; i < n; ++i) {
                        // The shell's convention for death by signal: 130 for SIGINT, 143 for
                        // SIGTERM.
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
                // Takes messages until none can be read. On a match it stops at once, and whatever
                // is still queued is printed by the next pump.
                while (msg_recv(&ctx_, &g_rx) == 0)
                    if (handleEnvelope(w))
                        return End::Matched;
            }
            if (w.watchStdin && FD_ISSET(0, &rd))
                return End::Stdin;
            // The clock is checked even when select reported activity; otherwise steady notices
            // could keep a wait going past its deadline.
            if (r == 0 || (w.deadline >= 0 && now() >= w.deadline))
                return End::Deadline;
        }
    }

    // Prints the envelope in g_rx and returns whether it is what w waits for. A reply that comes
    // after its request timed out carries an old seq, so during the next request it normally shows
    // as a notice.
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

    // Printed before the first send attempt, so the request appears in the output even when no
    // daemon can be reached.
    void showRequest(const Request &req, uint32_t seq)
    {
        if (opt_.json) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "event", json_object_new_string("request"));
            // A 64-bit number because seq covers the full unsigned 32-bit range: 4294967295 would
            // not fit json-c's 32-bit int.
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
        emit(validUtf8(line));
        if (!req.list.empty())
            showList(req.list);
    }

    // Reads g_rx, so it must run before the next msg_recv. In text form only a notice names its
    // op, object and module; a reply follows the request line that already showed them.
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
        std::string line = std::string("<- ") + kind;
        if (std::strcmp(kind, "notice") == 0)
            line += " " + op + "/" + object + " to " + module;
        line += " seq=" + std::to_string(h.seqNum) + " result=" + std::to_string(h.result);
        if (const char *m = resultMeaning(h.result))
            line += std::string(" (") + m + ")";
        if (!param.empty())
            line += " param=" + param;
        emit(validUtf8(line));
        if (list.empty())
            emit("   (empty list)");
        else
            showList(list);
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
        emit(validUtf8("<- registration: module \"" + module + "\", objects \"" + objects + "\", endpoint " +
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
        json_tokener *tok = json_tokener_new();
        // The length includes the terminating zero, which tells the tokener that the text is
        // complete; without it a bare number such as 12 could still go on. A text of just null
        // parses to a null pointer and is printed as raw text, which looks the same.
        json_object *obj = tok ? json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size() + 1)) : nullptr;
        bool whole = obj && json_tokener_get_error(tok) == json_tokener_success;
        if (whole) {
            // The tokener stops after the first complete value. Anything but white space behind
            // it, as in "[1] x", makes the whole text print raw, so that nothing received is
            // hidden.
            for (size_t i = json_tokener_get_parse_end(tok); i < text.size(); ++i)
                if (!std::strchr(" \t\r\n", text[i])) {
                    whole = false;
                    break;
                }
        }
        if (whole) {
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
        // Only now may the object go: the text json-c printed belongs to it, and shown has its own
        // copy by this point.
        json_object_put(obj);
        if (tok)
            json_tokener_free(tok);
        shown = validUtf8(shown);
        size_t start = 0;
        // Indents each line separately. The comparison includes the size itself, so a text ending
        // in a newline prints one last blank line.
        while (start <= shown.size()) {
            size_t nl = shown.find('\n', start);
            if (nl == std::string::npos)
                nl = shown.size();
            emit("   " + shown.substr(start, nl - start));
            start = nl + 1;
        }
    }

    // Passes the length explicitly, after replacing invalid bytes, so the value does not depend on
    // a terminating zero.
    void addText(json_object *o, const char *key, const std::string &value)
    {
        std::string v = validUtf8(value);
        json_object_object_add(o, key, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
    }

    // Takes over the caller's reference to o. The text printed belongs to o, so it is released
    // only after emit. json-c escapes newlines inside strings, which keeps each event on one line.
    void emitJson(json_object *o)
    {
        emit(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
        json_object_put(o);
    }

    // Flushed line by line, so that a program reading through a pipe sees each event when it
    // happens and not when a buffer fills.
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

// Runs one script line; true also for lines with nothing to do. The words sleep, run and echo are
// taken before the request form, so in a script they cannot serve as OP.
bool runScriptLine(Center &c, const std::string &raw)
{
    std::string line = raw;
    // Accepts scripts with CRLF line ends; otherwise the carriage return would become part of the
    // last word.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // A # starts a comment only as the first non-blank character; later in a line it is ordinary
    // text.
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
        return true;
    std::string where = "line " + std::to_string(c.lineNo()) + ": ";
    // Later steps pass words on as C strings, which would silently end at a zero byte.
    if (line.find('\0') != std::string::npos) {
        c.error(where + "contains a zero byte");
        return false;
    }
    std::vector<std::string> w;
    std::string err;
    if (!splitWords(line, w, err)) {
        c.error(where + err);
        return false;
    }
    if (w.empty())
        return true;
    if (w[0] == "sleep") {
        std::optional<double> s;
        if (w.size() == 2)
            s = parseSeconds(w[1]);
        if (!s) {
            c.error(where + "usage: sleep SECS");
            return false;
        }
        return c.sleepFor(*s);
    }
    if (w[0] == "run") {
        if (w.size() < 2) {
            c.error(where + "usage: run PROG [ARGS...]");
            return false;
        }
        return c.run(std::vector<std::string>(w.begin() + 1, w.end()));
    }
    if (w[0] == "echo") {
        std::string text;
        // Words are joined by single blanks after quotes are resolved: echo a   'b  c' prints "a b
        // c".
        for (size_t i = 1; i < w.size(); ++i)
            text += (i > 1 ? " " : "") + w[i];
        c.echo(text);
        return true;
    }
    Request req;
    err = parseRequest(w, req);
    if (!err.empty()) {
        c.error(where + err);
        return false;
    }
    return c.request(req);
}

// For use before the endpoint is bound: it exits directly, without the clean-up that terminate
// does.
[[noreturn]] void usageError(const std::string &msg)
{
    std::fprintf(stderr, "iotcenter: %s (see iotcenter --help)\n", msg.c_str());
    std::exit(EXIT_USAGE);
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (a == "--json") {
            opt.json = true;
            continue;
        }
        // Options end at the first word that is not one, and a lone "-" is the script marker.
        // Options given after OP are not recognised: in "get light --json" the last word becomes
        // LIST.
        if (a.size() < 2 || a[0] != '-' || a == "-")
            break;
        std::string name = a, value;
        // Both "--timeout=3" and "--timeout 3" work. "--json=1" is refused as unknown because
        // --json was matched only as a whole word above.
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
    bool script = words.size() == 1 && words[0] == "-";
    Request req;
    // The command line is checked completely before the endpoint is bound, so a usage error exits
    // 2 even while another center is running. Having no command is fine when --wait-reg or
    // --listen gives something to do.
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

    // Without a registration the commands and --listen are both skipped.
    if (opt.waitReg && !c.waitRegistration(*opt.waitReg))
        c.terminate(EXIT_NO_REGISTRATION);

    bool ok = true;
    if (script) {
        std::string line;
        // The call stands left of &&, so every remaining line still runs after a failure, while ok
        // stays false once any line has failed.
        while (c.readLine(line))
            ok = runScriptLine(c, line) && ok;
        ok = ok && !c.failedLines();
    } else if (!words.empty()) {
        ok = c.request(req);
    }

    // Listening happens after failed commands too; the exit status still reports the failure.
    if (opt.listen)
        c.listen(*opt.listen);
    c.terminate(ok ? EXIT_OK : EXIT_FAILED);
}
