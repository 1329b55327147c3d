// The help: the command line, and the requests hued routes, from a table that
// follows the dispatcher's row for row.
#ifndef IOTCENTER_HELP_H
#define IOTCENTER_HELP_H

#include <cstdio>
#include <string>

namespace iotcenter {

// Prints the help for op (all operations when empty); false when the daemon
// routes no such operation (said on stderr).
bool showHelp(std::FILE *out, const std::string &op);

// Empty when the daemon routes OP OBJECT; else a warning for the person who
// typed it, naming what it does serve (it answers anything else "failed").
std::string unservedWarning(const std::string &op, const std::string &object);

}  // namespace iotcenter

#endif
