// A private corner of the machine for running the daemon: its own mount and
// network namespaces, a tmpfs on /tmp and /run (and /var/run), /etc writable through an
// overlay whose upper layer lives in that tmpfs, an empty /etc/config, and the
// loopback interface up. Nothing reaches the host's files or interfaces, and
// the daemon's fixed paths stay exactly those of a router.
#ifndef HUE_TOOLS_SANDBOX_H
#define HUE_TOOLS_SANDBOX_H

#include <string>
#include <vector>

namespace sandbox {

// Enters the sandbox in the calling process (before it starts any thread).
// keep: directories that must stay visible at their own path even when they
// lie under /tmp or /run (the source and build trees). Unprivileged callers get
// a user namespace in which they are root. Returns false with a reason.
bool enter(const std::vector<std::string> &keep, std::string *why);

}  // namespace sandbox

#endif
