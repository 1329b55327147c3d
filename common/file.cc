#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hue {

int openRegular(const char *path, Links links)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace hue
