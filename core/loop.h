// The service loop: one select wait of one second at a time on the IoT-center
// endpoint (and, during a discovery period, the SSDP socket and the mDNS
// sockets); every wait that ends with nothing to read is a tick.
#ifndef HUE_CORE_LOOP_H
#define HUE_CORE_LOOP_H

namespace hue {

enum class PassStep {
    SelectFailed,     // report it; no tick
    Tick,             // the wait timed out
    AfterSignal,      // the LAN procedure ran in this pass: wait again
    ServeMessage,     // receive and dispatch one envelope
    ServeSsdp,        // take one SSDP reply
    ServeMdns,        // take one mDNS datagram
    Nothing,          // ready set without either descriptor
};

// What one pass does, given select's result, whether the LAN procedure ran
// after this wait, and which descriptors are ready. The endpoint comes first,
// then SSDP, then mDNS; a descriptor that was also ready is served in a later
// pass.
PassStep hue_passStep(int selectResult, bool lanProcedureRan, bool endpointReady, bool ssdpReady,
                      bool mdnsReady = false);

// Whether the pass just made ends a tick of its own: one that served an mDNS
// datagram when at least a second has passed since the last tick or the last
// pass that served the endpoint or SSDP (msSinceQuiet, monotonic). The mDNS
// group carries every host's traffic; a wait it cuts short still belongs to
// the quiet second that a tick counts, or a chatty LAN would hold off the
// refresh and the discovery period's end for as long as it chats.
bool hue_mdnsTrafficTick(PassStep step, long long msSinceQuiet);

// The tick work: refresh on every 10th tick, then the discovery period's
// work. ticks is the loop's counter.
void hue_tick(int &ticks);

// Start-up and the loop. Returns only when the registration is refused (2).
int hue_main();

}  // namespace hue

#endif
