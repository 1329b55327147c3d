// The wake channel: the event listener (hued-events) tells the daemon that a
// bridge reported a light change, and the loop runs one refresh for it
// rather than waiting for the tenth idle tick.
//
// A Unix datagram socket "wake" in HUE_WAKE_DIR, mode 0600, the runtime
// directory the controller uses as well (made 0700 when missing, used only
// when it passes the controller's own check). A signal to a pid read from a
// file could hit an unrelated process after a restart; a datagram carries
// the sender's credentials, checked on every receipt: uid 0 or the daemon's
// own euid only. Payload: "lights" or "lights <ID>" (16 upper-case hex
// digits), at most WAKE_PAYLOAD_MAX bytes. Anything else is dropped with an
// ERROR line, rate-limited so that a flood cannot fill the log.
//
// The module owns the descriptor (close-on-exec, non-blocking) for the life
// of the process. A channel that cannot be opened costs one ERROR line and
// leaves hue_wakeFd() at -1: the daemon runs on the poll alone.
#ifndef HUE_CORE_WAKE_H
#define HUE_CORE_WAKE_H

#include <cstddef>

namespace hue {

constexpr const char *HUE_WAKE_DIR = "/var/run/hued";
constexpr size_t WAKE_PAYLOAD_MAX = 64;
// Datagrams one pass reads at most: a flood costs each pass a bounded time
// and the endpoint is looked at again between passes.
constexpr int WAKE_DRAIN_MAX = 64;

// What the datagrams drained since the last event-driven refresh asked for:
// the bridge of them all when every one named the same, else every bridge.
struct WakeRequest {
    bool pending = false;
    bool oneBridge = false;  // id holds the one bridge named
    char id[17] = {};
};

// Opens the channel in dir (tests pass their own). True when it is open;
// false after one ERROR line saying why.
bool hue_wakeOpen(const char *dir = HUE_WAKE_DIR);
// The channel's descriptor, or -1 when it is not open.
int hue_wakeFd();
// Closes the channel and forgets the refused-datagram budget (tests).
void hue_wakeClose();

// Whether the payload of one datagram is a valid wake; id gets the bridge
// it names, or stays empty for plain "lights".
bool hue_wakeParse(const char *payload, size_t len, char (&id)[17]);

// Reads at most WAKE_DRAIN_MAX datagrams and merges the valid ones into req.
// Returns the number read.
int hue_wakeDrain(WakeRequest &req);

// The event-driven refresh the request asks for: its DEBUG line, then the
// refresh that counts no miss. Clears the request.
void hue_wakeRefresh(WakeRequest &req);

}  // namespace hue

#endif
