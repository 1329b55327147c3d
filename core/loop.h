// The service loop: one select wait of one second at a time on the IoT-center
// endpoint (and, during a discovery period, the SSDP socket and the mDNS
// sockets); every wait that ends with nothing to read is a tick. SSDP and mDNS
// datagrams come from anyone on the LAN (the mDNS group carries every host's
// traffic) and must not hold the periodic work off: a second in which nothing
// but such datagrams arrived counts as a tick as well. So do wake datagrams
// and the event-driven refreshes they ask for: a stream of events must not
// hold off the tick refresh, whose misses make the four-miss hold.
#ifndef HUE_CORE_LOOP_H
#define HUE_CORE_LOOP_H

#include <sys/time.h>

namespace hue {

enum class PassStep {
    SelectFailed,     // report it; no tick
    Tick,             // the wait timed out, or only SSDP or mDNS datagrams came for a second
    AfterSignal,      // the LAN procedure ran in this pass: wait again
    ServeMessage,     // receive and dispatch one envelope
    ServeSsdp,        // take one SSDP reply
    ServeMdns,        // take one mDNS datagram
    ServeWake,        // drain the wake channel (a bounded number of datagrams)
    RefreshOnEvent,   // run the pending event-driven refresh
    Nothing,          // ready set without either descriptor
};

// What one pass does, given select's result, whether the LAN procedure ran
// after this wait, which descriptors are ready, and whether a second has gone
// by since the last tick or the last thing but an SSDP, mDNS or wake datagram
// or an event-driven refresh. The endpoint comes first, then a due tick, then
// a pending event-driven refresh, then SSDP, mDNS and the wake channel; a
// descriptor that was also ready is served in a later pass.
PassStep hue_passStep(int selectResult, bool lanProcedureRan, bool endpointReady, bool ssdpReady,
                      bool quietSecondOver, bool mdnsReady = false, bool wakeReady = false,
                      bool refreshPending = false);

// The next wait's time-out: the full second, except after an SSDP answer (or
// an mDNS or wake datagram, or an event-driven refresh), when the wait ends
// where the second that began at the last tick or other event ends (sinceUs
// microseconds ago); none while an event-driven refresh is pending (the wait
// only looks whether the endpoint is ready first).
timeval hue_waitTimeout(bool afterSsdp, long long sinceUs, bool refreshPending = false);

// The tick work: refresh on every 10th tick, then the discovery period's
// work. ticks is the loop's counter. True when this tick refreshed.
bool hue_tick(int &ticks);

// Start-up and the loop. Returns only when another daemon holds the lock
// (3), the lock cannot be taken (1), the registration is refused (2) or the
// endpoint cannot be opened or waited on (1).
int hue_main();

}  // namespace hue

#endif
