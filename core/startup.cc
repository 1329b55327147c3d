#include "core/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ucictx.h"

namespace hue {

namespace {

const char kUsage[] =
    "usage: hued\n"
    "\n"
    "The IoT center's module \"hue\": Philips Hue bridges and their lights. It takes\n"
    "no arguments; procd starts it (/etc/init.d/hued), one at a time (%s),\n"
    "and its lines go to the system log (logread -e hued).\n"
    "\n"
    "/etc/config/philips_hue, section `config hued 'daemon'`:\n"
    "  option log 'error'   log the ERROR lines only; any other value, or none:\n"
    "                       every line\n";

}  // namespace

int hue_checkArgs(int argc, char **)
{
    if (argc <= 1)
        return 0;
    std::fprintf(stderr, kUsage, HUE_LOCK_FILE);
    return HUE_EXIT_USAGE;
}

int hue_takeInstanceLock(const char *path)
{
    // A link planted at the name is not followed; anything but a regular file
    // there (a FIFO, a device) is not taken for the lock. Read-only: flock
    // needs no more, and a lock file already there is then taken on a
    // read-only /var/run as well.
    const int fd = ::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            ::close(fd);
        std::fprintf(stderr, "hued: can not open the lock %s: %s\n", path, std::strerror(err));
        return HUE_EXIT_NO_LOCK;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            std::fprintf(stderr, "hued: another hued is running (%s is locked)\n", path);
            return HUE_EXIT_RUNNING;
        }
        std::fprintf(stderr, "hued: can not lock %s: %s\n", path, std::strerror(err));
        return HUE_EXIT_NO_LOCK;
    }
    return 0;
}

LogLevel hue_configuredLogLevel()
{
    // Silent: a package that does not load is logged, with its reason, when
    // the bridges are read from it.
    UciFile cfg(HUE_CONFIG_FILE);
    if (cfg.status() != UciFile::Status::Loaded)
        return LogLevel::Debug;
    uci_section *s = uci_lookup_section(cfg.ctx(), cfg.pkg(), HUE_DAEMON_SECTION);
    if (!s || !hue_isDaemonSection(s))
        return LogLevel::Debug;
    const char *level = cfg.option(s, "log");
    return level && std::strcmp(level, "error") == 0 ? LogLevel::Error : LogLevel::Debug;
}

}  // namespace hue
