// What start-up settles before anything reaches the IoT center: the command
// line, that this is the one daemon, and how much it logs.
#ifndef HUE_CORE_STARTUP_H
#define HUE_CORE_STARTUP_H

#include "common/log.h"

namespace hue {

// The exit statuses of start-up: a command-line argument (the usage is
// written), another daemon holding the lock, a lock that cannot be taken.
// A refused registration also ends with 2.
constexpr int HUE_EXIT_USAGE = 2;
constexpr int HUE_EXIT_RUNNING = 3;
constexpr int HUE_EXIT_NO_LOCK = 1;

// One daemon per router: a second one would register with the IoT center
// and then find the endpoint taken.
constexpr const char *HUE_LOCK_FILE = "/var/run/hued.lock";

// The daemon takes no arguments: any argument gets the usage on standard
// error. Returns the exit status, or 0 to go on.
int hue_checkArgs(int argc, char **argv);

// Takes the lock on path for the life of the process (the descriptor is
// never closed and not inherited by programs the daemon starts). Returns 0,
// or the exit status after saying on standard error why not.
int hue_takeInstanceLock(const char *path = HUE_LOCK_FILE);

// The level of the log setting, section `config hued 'daemon'` of
// /etc/config/philips_hue: option log 'error' keeps the ERROR lines only;
// any other value, none, or a package that does not load keep every line.
LogLevel hue_configuredLogLevel();

}  // namespace hue

#endif
