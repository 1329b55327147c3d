#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hue {

int openRegular(const char *path, Links links)
{
    // O_NOCTTY: a link planted at the name may lead to a terminal, which
    // would become the controlling one of a daemon that leads its session
    // without one (started through setsid), and whoever holds the terminal
    // could then send it SIGINT or SIGHUP.
    const int fd =
        ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readBounded(int fd, char *buf, size_t max, size_t &got, bool &more)
{
    got = 0;
    more = false;
    for (;;) {
        char extra;
        char *to = got < max ? buf + got : &extra;
        const ssize_t n = ::read(fd, to, got < max ? max - got : 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            got = 0;
            return false;
        }
        if (n == 0)
            return true;
        if (to == &extra) {
            more = true;
            return true;
        }
        got += static_cast<size_t>(n);
    }
}

}  // namespace hue
