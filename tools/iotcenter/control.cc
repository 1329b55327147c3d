/*
 * Carries a request from a command to a running center over an abstract Unix socket, and the
 * output lines and exit status back. The command's side is controlHandOver: it connects, sends the
 * JSON from encode() as one frame and prints the frames that follow. On the center's side
 * controlListen opens the socket and controlAccept checks a connection and decodes its request;
 * the descriptor it returns is what a ControlSink writes to. Both sides share the address and
 * frame helpers. The answer has to begin with an 'a' frame, since anything else in its place
 * counts as a refusal.
 */
#include "tools/iotcenter/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace iotcenter {

namespace {

constexpr char kName[] = "iotcenter/control";
// A request holds at most one list (143199 bytes) and a few short words.
constexpr uint32_t kMaxFrame = 1u << 20;

socklen_t controlAddress(sockaddr_un &sa)
{
    // The zero left in sun_path[0] is what makes the name abstract; the name itself starts at
    // sun_path + 1.
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, kName, sizeof kName - 1);
    // The kernel takes every byte within this length as part of an abstract name, so the
    // terminating zero is left out and both ends must pass the same length. Here it is 2 + 1 + 17
    // = 20 bytes on Linux.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
}

double now()
{
    struct timespec ts;
    // A monotonic clock keeps deadlines right when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads exactly n bytes by the deadline (negative: none). False on the
// connection's end, an error or the deadline.
bool readFull(int fd, void *buf, size_t n, double deadline)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        if (deadline >= 0) {
            double left = deadline - now();
            if (left <= 0)
                return false;
            struct pollfd pfd = {fd, POLLIN, 0};
            // The added millisecond rounds up: with 0.0004 s left the product truncates to 0, and
            // poll would report a timeout before the deadline.
            int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
        }
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the stream. Bytes already read do not count: a partly filled buffer
        // is a failure too.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool readFrame(int fd, char &kind, std::string &data, double deadline)
{
    unsigned char head[5];
    if (!readFull(fd, head, sizeof head, deadline))
        return false;
    uint32_t len;
    // Copied because head + 1 is not aligned for a uint32_t.
    std::memcpy(&len, head + 1, sizeof len);
    // Checked before the resize, so a bogus length cannot ask for gigabytes of memory.
    if (len > kMaxFrame)
        return false;
    kind = static_cast<char>(head[0]);
    data.resize(len);
    return len == 0 || readFull(fd, data.data(), len, deadline);
}

bool writeFull(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE, which
        // would end the process by default.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool writeFrame(int fd, char kind, const std::string &data)
{
    std::string f(5, '\0');
    f[0] = kind;
    const uint32_t len = static_cast<uint32_t>(data.size());
    std::memcpy(&f[1], &len, sizeof len);
    f += data;
    return writeFull(fd, f.data(), f.size());
}

// An abstract socket has no file permissions, so the user is checked here, from the credentials
// the kernel recorded for the peer.
bool peerAllowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid() || cred.uid == 0;
}

std::string encode(const Options &opt, const std::vector<std::string> &words)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "json", json_object_new_boolean(opt.json));
    json_object_object_add(o, "table", json_object_new_boolean(opt.table));
    json_object_object_add(o, "timeout", json_object_new_double(opt.timeout));
    if (opt.listen)
        json_object_object_add(o, "listen", json_object_new_double(*opt.listen));
    json_object *w = json_object_new_array();
    for (const auto &s : words)
        json_object_array_add(w, json_object_new_string_len(s.data(), static_cast<int>(s.size())));
    json_object_object_add(o, "words", w);
    // The string belongs to o, so it is copied before the put. That one put also frees w and its
    // strings, which the add calls handed over to their parents.
    std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    json_object_put(o);
    return text;
}

// Missing options keep their defaults, but "words" must be there as an array of strings. req is
// overwritten even when the result is false, so a caller must not use it then.
bool decode(const std::string &text, ControlRequest &req)
{
    json_object *o = json_tokener_parse(text.c_str());
    if (!o)
        return false;
    bool ok = false;
    json_object *v = nullptr;
    req = ControlRequest();
    if (json_object_object_get_ex(o, "json", &v))
        req.opt.json = json_object_get_boolean(v);
    if (json_object_object_get_ex(o, "table", &v))
        req.opt.table = json_object_get_boolean(v);
    if (json_object_object_get_ex(o, "timeout", &v))
        req.opt.timeout = json_object_get_double(v);
    if (json_object_object_get_ex(o, "listen", &v))
        req.opt.listen = json_object_get_double(v);
    if (json_object_object_get_ex(o, "words", &v) && json_object_is_type(v, json_type_array)) {
        ok = true;
        for (size_t i = 0; i < json_object_array_length(v); ++i) {
            json_object *s = json_object_array_get_idx(v, i);
            if (!json_object_is_type(s, json_type_string)) {
                ok = false;
                break;
            }
            req.words.emplace_back(json_object_get_string(s), static_cast<size_t>(json_object_get_string_len(s)));
        }
    }
    json_object_put(o);
    // The waits are the center's: keep them within what the command line allows.
    const bool waitsOk = req.opt.timeout >= 0 && req.opt.timeout <= MAX_SECONDS &&
                         (!req.opt.listen || (*req.opt.listen >= 0 && *req.opt.listen <= MAX_SECONDS));
    // A NaN fails these comparisons and is refused as well.
    return ok && waitsOk;
}

}  // namespace

int controlListen()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa;
    socklen_t len = controlAddress(sa);
    // The kernel drops an abstract name with its last socket, so no stale file has to be removed
    // before binding.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int controlAccept(int listenFd, ControlRequest &req)
{
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    // A command that stops reading must not hold the center.
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char kind = 0;
    std::string data;
    // The order matters: the peer's user is checked before a byte is read from it.
    if (!peerAllowed(fd) || !readFrame(fd, kind, data, now() + 1.0) || kind != 'r' || !decode(data, req)) {
        close(fd);
        return -1;
    }
    // A command that gave up waiting has closed its end: its request is not
    // sent for it.
    struct pollfd pfd = {fd, POLLRDHUP, 0};
    // A zero timeout only looks at the present state. POLLRDHUP is also set when the peer merely
    // shuts down its sending half, so a command has to keep that half open while it waits.
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        close(fd);
        return -1;
    }
    return fd;
}

void ControlSink::frame(char kind, const std::string &data)
{
    // A failed write may have left half a frame behind; anything sent after it would be read out
    // of step, so the sink stays broken.
    if (!broken_ && !writeFrame(fd_, kind, data))
        broken_ = true;
}

std::optional<int> controlHandOver(const Options &opt, const std::vector<std::string> &words)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un sa;
    socklen_t len = controlAddress(sa);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || !writeFrame(fd, 'r', encode(opt, words))) {
        close(fd);
        return std::nullopt;
    }
    // The center takes the request once it is idle: between script lines,
    // while it sleeps or listens.
    char kind = 0;
    std::string data;
    // No answer up to here gives nullopt, which tells the caller that no center took the request.
    // After the 'a' a lost connection is EXIT_FAILED instead, because the request may already have
    // been carried out.
    if (!readFrame(fd, kind, data, now() + opt.timeout) || kind != 'a') {
        close(fd);
        return std::nullopt;
    }
    for (;;) {
        // No deadline from here on: the center sets how long the request takes.
        if (!readFrame(fd, kind, data, -1)) {
            close(fd);
            std::fprintf(stderr, "iotcenter: the running IoT center ended before it answered\n");
            return EXIT_FAILED;
        }
        if (kind == 'x') {
            close(fd);
            return std::atoi(data.c_str());
        }
        std::FILE *to = kind == 'e' ? stderr : stdout;
        // Flushing stdout first keeps the two streams in order when they end up in the same place.
        if (kind == 'e')
            std::fflush(stdout);
        std::fwrite(data.data(), 1, data.size(), to);
        std::fputc('\n', to);
        std::fflush(to);
    }
}

}  // namespace iotcenter
