#include "core/loop.h"

#include <sys/select.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "bridge/lan.h"
#include "bridge/mdns.h"
#include "bridge/registry.h"
#include "bridge/resolve.h"
#include "bridge/ssdp.h"
#include "common/log.h"
#include "core/dispatch.h"
#include "core/link/msglink.h"
#include "lights/devinfo.h"
#include "trigger/trigger.h"

namespace hue {

PassStep hue_passStep(int selectResult, bool lanProcedureRan, bool endpointReady, bool ssdpReady, bool mdnsReady)
{
    if (selectResult < 0)
        return PassStep::SelectFailed;
    if (selectResult == 0)
        return PassStep::Tick;
    // The procedure may have replaced the SSDP socket: what is still waiting is
    // reported again by the next wait.
    if (lanProcedureRan)
        return PassStep::AfterSignal;
    if (endpointReady)
        return PassStep::ServeMessage;
    if (ssdpReady)
        return PassStep::ServeSsdp;
    if (mdnsReady)
        return PassStep::ServeMdns;
    return PassStep::Nothing;
}

bool hue_mdnsTrafficTick(PassStep step, long long msSinceQuiet)
{
    return step == PassStep::ServeMdns && msSinceQuiet >= 1000;
}

void hue_tick(int &ticks)
{
    ++ticks;
    if (ticks % 10 == 0)
        hue_updateDevInfo();
    check_ssdp_peroid();
}

namespace {

bool usableFd(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

long long monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Does nothing: the write that raised SIGPIPE then fails with EPIPE.
extern "C" void onBrokenPipe(int) {}

}  // namespace

int hue_main()
{
    // Standard output is, on a router, a pipe to the system log: when its
    // reader goes away a log line must be lost, not the daemon. A handler
    // rather than SIG_IGN, which programs started by the controller module
    // would inherit across exec.
    std::signal(SIGPIPE, onBrokenPipe);
    hue_linkReset();
    hue_bridgeReset();
    if (!hue_register()) {
        HUE_ERROR_AS("main", 2, "fail to init philips hue module");
        return 2;
    }
    hue_trig_init();
    hue_openEndpoint();
    HUE_DEBUG_AS("main", 2, "Start passive observer");

    const timeval timeout{1, 0};
    hue_installLanSignal();
    hue_bridgeStartup();
    hue_updateDevInfo();
    (void)hue_inquiry();

    int ticks = 0;
    long long quietSince = monotonicMs();
    for (;;) {
        const int endpointFd = hue_endpointFd();
        const int ssdpFd = BridgeRegistry.ssdpFd;
        fd_set readSet;
        FD_ZERO(&readSet);
        if (usableFd(endpointFd))
            FD_SET(endpointFd, &readSet);
        if (ssdpFd > 0 && usableFd(ssdpFd))
            FD_SET(ssdpFd, &readSet);
        const int mdnsTop = hue_mdnsAddToSet(readSet);
        timeval tv = timeout;
        int nfds = (endpointFd > ssdpFd ? endpointFd : ssdpFd) + 1;
        if (mdnsTop >= nfds)
            nfds = mdnsTop + 1;
        const int rc = select(nfds, &readSet, nullptr, nullptr, &tv);
        const int waitErrno = errno;

        bool lanRan = false;
        if (l_lanSignalPending) {
            l_lanSignalPending = 0;
            signale_handler(SIGUSR1);
            lanRan = true;
        }

        const bool endpointReady = rc > 0 && usableFd(endpointFd) && FD_ISSET(endpointFd, &readSet);
        const bool ssdpReady = rc > 0 && ssdpFd > 0 && usableFd(ssdpFd) && FD_ISSET(ssdpFd, &readSet);
        const bool mdnsReady = rc > 0 && hue_mdnsReady(readSet);
        const PassStep step = hue_passStep(rc, lanRan, endpointReady, ssdpReady, mdnsReady);
        switch (step) {
        case PassStep::SelectFailed:
            errno = waitErrno;
            std::perror("select");
            break;
        case PassStep::Tick:
            hue_tick(ticks);
            break;
        case PassStep::ServeMessage:
            if (hue_receive())
                hue_dispatch(msgLink().recvBuf);
            else
                HUE_ERROR_AS("main", 2, "fail to recv msg");
            break;
        case PassStep::ServeSsdp:
            handle_ssdp_pkt();
            break;
        case PassStep::ServeMdns:
            hue_mdnsServe(readSet);
            break;
        case PassStep::AfterSignal:
        case PassStep::Nothing:
            break;
        }
        if (step == PassStep::Tick || step == PassStep::ServeMessage || step == PassStep::ServeSsdp) {
            quietSince = monotonicMs();
        } else if (hue_mdnsTrafficTick(step, monotonicMs() - quietSince)) {
            hue_tick(ticks);
            quietSince = monotonicMs();
        }
    }
}

}  // namespace hue
