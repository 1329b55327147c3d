#include "core/loop.h"

#include <fcntl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "bridge/lan.h"
#include "bridge/mdns.h"
#include "bridge/registry.h"
#include "bridge/resolve.h"
#include "bridge/ssdp.h"
#include "common/log.h"
#include "core/dispatch.h"
#include "core/link/msglink.h"
#include "core/startup.h"
#include "core/wake.h"
#include "lights/devinfo.h"
#include "trigger/trigger.h"

namespace hue {

PassStep hue_passStep(int selectResult, bool lanProcedureRan, bool endpointReady, bool ssdpReady,
                      bool quietSecondOver, bool mdnsReady, bool wakeReady, bool refreshPending)
{
    if (selectResult < 0)
        return PassStep::SelectFailed;
    // A pending refresh makes the wait a mere look: nothing ready is then no
    // idle second.
    if (selectResult == 0)
        return refreshPending && !quietSecondOver ? PassStep::RefreshOnEvent : PassStep::Tick;
    // The procedure may have replaced the SSDP socket: what is still waiting is
    // reported again by the next wait.
    if (lanProcedureRan)
        return PassStep::AfterSignal;
    if (endpointReady)
        return PassStep::ServeMessage;
    // The answer waits for the next pass.
    if (quietSecondOver)
        return PassStep::Tick;
    // Before the channel is read again: datagrams that came during the last
    // refresh wait for the next, and a flood cannot put the refresh off.
    if (refreshPending)
        return PassStep::RefreshOnEvent;
    if (ssdpReady)
        return PassStep::ServeSsdp;
    if (mdnsReady)
        return PassStep::ServeMdns;
    if (wakeReady)
        return PassStep::ServeWake;
    return PassStep::Nothing;
}

timeval hue_waitTimeout(bool afterSsdp, long long sinceUs, bool refreshPending)
{
    if (refreshPending)
        return timeval{0, 0};
    if (!afterSsdp || sinceUs <= 0)
        return timeval{1, 0};
    if (sinceUs >= 1000000)
        return timeval{0, 0};
    return timeval{0, static_cast<suseconds_t>(1000000 - sinceUs)};
}

bool hue_tick(int &ticks)
{
    ++ticks;
    const bool refresh = ticks % 10 == 0;
    if (refresh)
        hue_updateDevInfo();
    check_ssdp_peroid();
    return refresh;
}

namespace {

bool usableFd(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

long long monotonicUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A supervisor may start the daemon with 0, 1 or 2 closed: the next file it
// opened would take the number, and log lines (standard output) would be
// written into it (into the lease file, say).
void openStandardFds()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0)
            return;
}

// Does nothing: the write that raised SIGPIPE then fails with EPIPE.
extern "C" void onBrokenPipe(int) {}

}  // namespace

int hue_main()
{
    // Until its handler is installed (after the registration, which may wait
    // for a busy IoT center) SIGUSR1 would end the daemon: it is held back
    // and served once the handler is there.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    openStandardFds();
    // Standard output is, on a router, a pipe to the system log: when its
    // reader goes away a log line must be lost, not the daemon. A handler
    // rather than SIG_IGN, which programs started by the controller module
    // would inherit across exec.
    std::signal(SIGPIPE, onBrokenPipe);
    hue_logInit();
    hue_logSetLevel(hue_configuredLogLevel());
    // Before the registration: a second daemon would register and then die
    // on the taken endpoint.
    if (const int status = hue_takeInstanceLock()) {
        hue_logFlush();
        return status;
    }
    hue_linkReset();
    hue_bridgeReset();
    if (!hue_register()) {
        HUE_ERROR_AS("main", "fail to init philips hue module");
        hue_logFlush();
        return 2;
    }
    hue_trig_init();
    // Another process on the endpoint would get every request while the
    // daemon ran deaf; so would a descriptor the wait cannot hold.
    if (!hue_openEndpoint()) {
        HUE_ERROR_AS("main", "fail to open endpoint(%d)", HUE_ENDPOINT);
        return 1;
    }
    if (!usableFd(hue_endpointFd())) {
        HUE_ERROR_AS("main", "endpoint fd(%d) can not be waited on", hue_endpointFd());
        return 1;
    }
    // Without the channel the daemon still serves, on the poll alone.
    if (hue_wakeOpen() && !usableFd(hue_wakeFd())) {
        HUE_ERROR_AS("main", "wake fd(%d) can not be waited on: polling only", hue_wakeFd());
        hue_wakeClose();
    }

    HUE_DEBUG_AS("main", "Start passive observer");

    hue_installLanSignal();
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    hue_bridgeStartup();
    hue_updateDevInfo();
    (void)hue_inquiry();

    int ticks = 0;
    // The last tick, or the last thing but an SSDP, mDNS or wake datagram or
    // an event-driven refresh; afterSsdp: only those since.
    long long quietSince = monotonicUs();
    bool afterSsdp = false;
    WakeRequest wake;
    for (;;) {
        const int endpointFd = hue_endpointFd();
        const int ssdpFd = BridgeRegistry.ssdpFd;
        const int wakeFd = hue_wakeFd();
        fd_set readSet;
        FD_ZERO(&readSet);
        int maxFd = -1;  // the count covers what is in the set only
        if (usableFd(endpointFd)) {
            FD_SET(endpointFd, &readSet);
            maxFd = endpointFd;
        }
        if (ssdpFd > 0 && usableFd(ssdpFd)) {
            FD_SET(ssdpFd, &readSet);
            maxFd = ssdpFd > maxFd ? ssdpFd : maxFd;
        }
        const int mdnsTop = hue_mdnsAddToSet(readSet);
        maxFd = mdnsTop > maxFd ? mdnsTop : maxFd;
        if (usableFd(wakeFd)) {
            FD_SET(wakeFd, &readSet);
            maxFd = wakeFd > maxFd ? wakeFd : maxFd;
        }
        timeval tv = hue_waitTimeout(afterSsdp, monotonicUs() - quietSince, wake.pending);
        // The end of a pass: what it logged reaches the log before the wait.
        hue_logFlush();
        const int rc = select(maxFd + 1, &readSet, nullptr, nullptr, &tv);
        const int waitErrno = errno;

        bool lanRan = false;
        if (l_lanSignalPending) {
            l_lanSignalPending = 0;
            signale_handler(SIGUSR1);
            lanRan = true;
        }

        const bool endpointReady = rc > 0 && usableFd(endpointFd) && FD_ISSET(endpointFd, &readSet);
        const bool ssdpReady = rc > 0 && ssdpFd > 0 && usableFd(ssdpFd) && FD_ISSET(ssdpFd, &readSet);
        const bool quietSecondOver = afterSsdp && monotonicUs() - quietSince >= 1000000;
        const bool mdnsReady = rc > 0 && hue_mdnsReady(readSet);
        const bool wakeReady = rc > 0 && usableFd(wakeFd) && FD_ISSET(wakeFd, &readSet);
        const PassStep step =
            hue_passStep(rc, lanRan, endpointReady, ssdpReady, quietSecondOver, mdnsReady, wakeReady, wake.pending);
        switch (step) {
        case PassStep::SelectFailed:
            // Standard error is not buffered: the lines of this pass (the
            // signal's) go first, for whoever reads both streams.
            hue_logFlush();
            errno = waitErrno;
            std::perror("select");
            break;
        case PassStep::Tick:
            // The tick's refresh read the lights after every datagram drained
            // so far: the pending one would only repeat it.
            if (hue_tick(ticks))
                wake = WakeRequest();
            break;
        case PassStep::ServeMessage:
            if (hue_receive())
                hue_dispatch(msgLink().recvBuf);
            else
                HUE_ERROR_AS("main", "fail to recv msg");
            break;
        case PassStep::ServeSsdp:
            handle_ssdp_pkt();
            break;
        case PassStep::ServeMdns:
            hue_mdnsServe(readSet);
            break;
        case PassStep::ServeWake:
            (void)hue_wakeDrain(wake);
            break;
        case PassStep::RefreshOnEvent:
            hue_wakeRefresh(wake);
            break;
        case PassStep::AfterSignal:
        case PassStep::Nothing:
            break;
        }
        if (step == PassStep::ServeSsdp || step == PassStep::ServeMdns || step == PassStep::ServeWake ||
            step == PassStep::RefreshOnEvent) {
            afterSsdp = true;
        } else if (step != PassStep::Nothing) {
            quietSince = monotonicUs();
            afterSsdp = false;
        }
    }
}

}  // namespace hue
