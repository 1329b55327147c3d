#include "core/wake.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "lights/devinfo.h"

namespace hue {

namespace {

int g_fd = -1;

long long monotonicUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The refused datagrams' ERROR lines: at most kLines a minute; the next line
// allowed says how many went unlogged before it.
class RefusalBudget {
public:
    static constexpr int kLines = 10;
    static constexpr long long kWindowUs = 60LL * 1000000;

    // True when this refusal may be logged; then takeUnlogged() is what
    // went unlogged since the last logged one.
    bool allow()
    {
        const long long now = monotonicUs();
        if (!started_ || now - windowStart_ >= kWindowUs) {
            started_ = true;
            windowStart_ = now;
            lines_ = 0;
        }
        if (lines_ >= kLines) {
            ++unlogged_;
            return false;
        }
        ++lines_;
        return true;
    }
    unsigned long takeUnlogged()
    {
        const unsigned long n = unlogged_;
        unlogged_ = 0;
        return n;
    }
    void reset() { *this = RefusalBudget(); }

private:
    bool started_ = false;
    long long windowStart_ = 0;
    int lines_ = 0;
    unsigned long unlogged_ = 0;
};

RefusalBudget g_budget;

// One refused datagram's line, within the budget; cred null when it came
// without credentials.
void refused(const char *what, const ucred *cred)
{
    if (!g_budget.allow())
        return;
    char from[40] = "without credentials";
    if (cred)
        std::snprintf(from, sizeof from, "from uid %lu", static_cast<unsigned long>(cred->uid));
    const unsigned long before = g_budget.takeUnlogged();
    if (before)
        HUE_ERROR_AS("wake", "%s %s refused (and %lu more since the last such line)", what, from, before);
    else
        HUE_ERROR_AS("wake", "%s %s refused", what, from);
}

// Why the channel cannot be used; the line names the path, the reason and
// what follows.
typedef char Why[160];

bool unusable(const char *path, const char *why)
{
    HUE_ERROR_AS("wake", "wake channel %s unusable (%s): polling only", path, why);
    return false;
}

bool groupOrOthersWrite(mode_t m) { return (m & (S_IWGRP | S_IWOTH)) != 0; }

// The controller's own check of the runtime directory (hued.store.rundir):
// made 0700 when missing; a directory, not a link, the euid's, writable by
// no one else, in a parent others cannot rename it in. True, or false with
// why.
bool dirUsable(const char *dir, Why &why)
{
    const uid_t me = ::geteuid();
    char parent[sizeof(sockaddr_un::sun_path)];
    std::snprintf(parent, sizeof parent, "%s", dir);
    char *slash = std::strrchr(parent, '/');
    if (!slash || slash == parent)
        std::snprintf(parent, sizeof parent, "/");
    else
        *slash = '\0';
    struct stat ps;
    // stat, not lstat: /var/run is a link to /tmp/run on OpenWrt.
    if (::stat(parent, &ps) != 0) {
        std::snprintf(why, sizeof why, "no parent %s", parent);
        return false;
    }
    if ((ps.st_uid != 0 && ps.st_uid != me) || (groupOrOthersWrite(ps.st_mode) && !(ps.st_mode & S_ISVTX))) {
        std::snprintf(why, sizeof why, "others may write to %s", parent);
        return false;
    }
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        std::snprintf(why, sizeof why, "mkdir: %s", std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::lstat(dir, &st) != 0)
        std::snprintf(why, sizeof why, "directory gone");
    else if (!S_ISDIR(st.st_mode))
        std::snprintf(why, sizeof why, "not a directory");
    else if (st.st_uid != me)
        std::snprintf(why, sizeof why, "directory owned by uid %lu, not %lu", static_cast<unsigned long>(st.st_uid),
                      static_cast<unsigned long>(me));
    else if (groupOrOthersWrite(st.st_mode))
        std::snprintf(why, sizeof why, "directory writable by others");
    else
        return true;
    return false;
}

bool failed(const char *path, const char *call, int err)
{
    Why why;
    std::snprintf(why, sizeof why, "%s: %s", call, std::strerror(err));
    return unusable(path, why);
}

}  // namespace

bool hue_wakeOpen(const char *dir)
{
    hue_wakeClose();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int len = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/wake", dir);
    const char *path = addr.sun_path;
    if (len < 0 || static_cast<size_t>(len) >= sizeof addr.sun_path)
        return unusable(dir, "name too long");
    Why why;
    if (!dirUsable(dir, why))
        return unusable(path, why);
    // Only a socket is taken for a stale one: anything else there was put
    // by someone who could write to the directory, and is left for a look.
    struct stat st;
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return unusable(path, "not a socket at the name");
        if (::unlink(path) != 0)
            return failed(path, "unlink", errno);
    } else if (errno != ENOENT) {
        return failed(path, "lstat", errno);
    }
    // Close-on-exec: the controller's Lua may start programs.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failed(path, "socket", errno);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(path, "SO_PASSCRED", err);
    }
    // The socket file is made 0600 by bind itself, under this mask: never
    // writable by others, not even for a moment. Nothing else runs in the
    // process to see the mask swapped.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::umask(oldMask);
    if (bound != 0) {
        ::close(fd);
        return failed(path, "bind", err);
    }
    g_fd = fd;
    return true;
}

int hue_wakeFd() { return g_fd; }

void hue_wakeClose()
{
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = -1;
    g_budget.reset();
}

bool hue_wakeParse(const char *payload, size_t len, char (&id)[17])
{
    static const char kWord[] = "lights";
    const size_t word = sizeof kWord - 1;
    id[0] = '\0';
    if (len < word || std::memcmp(payload, kWord, word) != 0)
        return false;
    if (len == word)
        return true;
    if (len != word + 1 + 16 || payload[word] != ' ')
        return false;
    const char *hex = payload + word + 1;
    for (size_t i = 0; i < 16; ++i)
        if (!((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'A' && hex[i] <= 'F')))
            return false;
    std::memcpy(id, hex, 16);
    id[16] = '\0';
    return true;
}

int hue_wakeDrain(WakeRequest &req)
{
    if (g_fd < 0)
        return 0;
    const uid_t me = ::geteuid();
    int read = 0;
    while (read < WAKE_DRAIN_MAX) {
        char buf[WAKE_PAYLOAD_MAX + 1];
        // Room for the credentials only: descriptors passed along would not
        // fit and are never installed (the kernel releases them).
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        const ssize_t n = ::recvmsg(g_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && g_budget.allow())
                HUE_ERROR_AS("wake", "wake channel: recvmsg: %s", std::strerror(errno));
            break;
        }
        ++read;
        const ucred *cred = nullptr;
        ucred got;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof got)) {
                std::memcpy(&got, CMSG_DATA(c), sizeof got);
                cred = &got;
            }
        }
        if (!cred || (cred->uid != 0 && cred->uid != me)) {
            refused("wake datagram", cred);
            continue;
        }
        char id[17];
        if ((msg.msg_flags & MSG_TRUNC) || !hue_wakeParse(buf, static_cast<size_t>(n), id)) {
            refused("malformed wake datagram", cred);
            continue;
        }
        if (!req.pending) {
            req.pending = true;
            req.oneBridge = id[0] != '\0';
            std::memcpy(req.id, id, sizeof id);
        } else if (req.oneBridge && std::strcmp(req.id, id) != 0) {
            req.oneBridge = false;
        }
    }
    return read;
}

void hue_wakeRefresh(WakeRequest &req)
{
    if (req.oneBridge)
        HUE_DEBUG_AS("main", "event-driven refresh (lights of bridge %s)", req.id);
    else
        HUE_DEBUG_AS("main", "event-driven refresh (lights)");
    req = WakeRequest();
    hue_updateDevInfoOnEvent();
}

}  // namespace hue
