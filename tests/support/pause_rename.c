/* Preloaded into the daemon by a test: a rename onto PAUSE_RENAME_TARGET is
 * followed by a pause of PAUSE_RENAME_MS milliseconds, so that the test finds
 * the new file while the daemon has not gone on from the rename yet. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (!real)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real(from, to);
    const int saved = errno;
    const char *target = getenv("PAUSE_RENAME_TARGET");
    const char *ms = getenv("PAUSE_RENAME_MS");
    if (rc == 0 && target && ms && to && strcmp(to, target) == 0) {
        const long n = strtol(ms, NULL, 10);
        struct timespec t = {n / 1000, (n % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
    return rc;
}
