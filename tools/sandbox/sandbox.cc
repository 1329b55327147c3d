/*
 * Moves the calling process into fresh namespaces and then rebuilds the parts of the file tree
 * that must differ from the host. The order matters: namespaces and id maps come first, then
 * private propagation, then the tmpfs mounts, and only then the bind mounts and the overlay that
 * rely on them. The first step to fail ends the sequence and reports errno as text; steps already
 * done are not undone, so after a false return the process may be partly moved.
 */
#include "tools/sandbox/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sandbox {

namespace {

bool fail(std::string *why, const std::string &what)
{
    if (why)
        *why = what + ": " + std::strerror(errno);
    return false;
}

bool writeFile(const char *path, const std::string &text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Creates each prefix that ends before a slash or at the end of the path, so "/tmp/a" makes "/tmp"
// and then "/tmp/a". An existing entry counts as success, and an empty path does nothing and
// returns true.
bool mkdirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

bool under(const std::string &path, const char *top)
{
    size_t n = std::strlen(top);
    // The character after the prefix must be a slash or the end: "/tmp/x" is under "/tmp", while
    // "/tmpfoo" is not.
    return path.compare(0, n, top) == 0 && (path.size() == n || path[n] == '/');
}

bool loopbackUp(std::string *why)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return fail(why, "socket");
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    // The current flags are read first so that setting IFF_UP keeps the others.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok || fail(why, "bringing lo up");
}

}  // namespace

bool enter(const std::vector<std::string> &keep, std::string *why)
{
    // Read before unshare, because in a new user namespace the ids read as the overflow id until
    // the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0)
        return fail(why, "unshare");
    if (uid != 0) {
        // The kernel refuses an unprivileged gid_map until setgroups is denied. For uid 1000 the
        // map line is "0 1000 1": root inside is 1000 outside, for one id.
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return fail(why, "user namespace maps");
    }
    // With shared propagation, the mounts below could spread back to the host's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, "making / private");

    // Directories about to be covered by the tmpfs mounts are held open and
    // bound back at their own path afterwards.
    std::vector<std::pair<std::string, int>> held;
    for (const std::string &dir : keep) {
        if (dir.empty() || !(under(dir, "/tmp") || under(dir, "/run")))
            continue;
        int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(why, "opening " + dir);
        held.emplace_back(dir, fd);
    }

    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=512m") != 0)
        return fail(why, "tmpfs on /tmp");
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0)
        return fail(why, "tmpfs on /run");
    // The controller keeps its runtime files under /var/run: where that is a
    // directory of its own rather than a link to /run, it is covered as well.
    char varRun[PATH_MAX];
    if (::realpath("/var/run", varRun) && std::strcmp(varRun, "/run") != 0 &&
        ::mount("tmpfs", varRun, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0)
        return fail(why, "tmpfs on /var/run");

    for (auto &[dir, fd] : held) {
        // The descriptor still leads to the original directory, although its path now resolves
        // into the new tmpfs, where mkdirs recreates the mount point.
        std::string from = "/proc/self/fd/" + std::to_string(fd);
        if (!mkdirs(dir) || ::mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return fail(why, "keeping " + dir);
        ::close(fd);
    }

    if (!mkdirs("/tmp/.sandbox/etc-upper") || !mkdirs("/tmp/.sandbox/etc-work"))
        return fail(why, "overlay directories");
    // Overlayfs needs the upper and work directories on one filesystem, here the tmpfs on /tmp, so
    // that must be mounted already.
    if (::mount("overlay", "/etc", "overlay", 0,
                "lowerdir=/etc,upperdir=/tmp/.sandbox/etc-upper,workdir=/tmp/.sandbox/etc-work") != 0)
        return fail(why, "overlay on /etc");
    // Follows the overlay so that a missing /etc/config is created in its upper layer, not in the
    // host's /etc.
    if (!mkdirs("/etc/config") ||
        ::mount("tmpfs", "/etc/config", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0)
        return fail(why, "tmpfs on /etc/config");

    return loopbackUp(why);
}

}  // namespace sandbox
