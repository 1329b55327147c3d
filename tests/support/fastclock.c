/* libfaketime's speed-up for a daemon it cannot reach: a static binary run
 * under qemu-user takes no preloaded library. Linked into hued-emulated
 * (cross builds, musl), these take the place of musl's own select, sleep and
 * clock_gettime and read the rate of FAKETIME ("+0 x10") as libfaketime does:
 * clocks run that many times faster from the start, and waits end that many
 * times sooner. */
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

/* musl's own, behind its weak clock_gettime. */
int __clock_gettime(clockid_t, struct timespec *);

static double rate(void)
{
    static double r;
    if (r == 0) {
        const char *f = getenv("FAKETIME");
        const char *x = f ? strchr(f, 'x') : NULL;
        r = x ? atof(x + 1) : 1;
        if (r <= 0)
            r = 1;
    }
    return r;
}

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    if (!tv)
        return pselect(n, r, w, e, NULL, NULL);
    long long ns = ((long long)tv->tv_sec * 1000000 + tv->tv_usec) * 1000 / rate();
    struct timespec scaled = {ns / 1000000000, ns % 1000000000};
    return pselect(n, r, w, e, &scaled, NULL);
}

unsigned sleep(unsigned s)
{
    long long ns = s * 1e9 / rate();
    struct timespec t = {ns / 1000000000, ns % 1000000000};
    nanosleep(&t, NULL);
    return 0;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    static struct timespec start[16];
    static int started[16];
    int rc = __clock_gettime(id, ts);
    if (rc != 0 || id < 0 || id >= 16)
        return rc;
    if (!started[id]) {
        start[id] = *ts;
        started[id] = 1;
    }
    double since = (ts->tv_sec - start[id].tv_sec) + (ts->tv_nsec - start[id].tv_nsec) / 1e9;
    double t = start[id].tv_sec + start[id].tv_nsec / 1e9 + since * rate();
    ts->tv_sec = (time_t)t;
    ts->tv_nsec = (long)((t - (double)ts->tv_sec) * 1e9);
    return rc;
}
