/*
 * Prints the help text and words the warning for requests that the daemon would refuse, both from
 * the one table ROUTES. showHelp prints either the full text or the rows of a single operation,
 * and unservedWarning looks a request up in the same rows without sending or stopping anything. A
 * row added to the table therefore shows up in the overview, in the operation's own help, in the
 * list of served operations and in the warning at once.
 */
#include "tools/iotcenter/help.h"

#include <cstring>
#include <string>

#include "tools/iotcenter/format.h"

namespace iotcenter {

namespace {

// Printed as it stands and not derived from the option parser, so a changed option or default has
// to be changed here as well.
const char USAGE[] =
    "usage: iotcenter [OPTIONS] OP OBJECT [LIST] [param=P] [seq=N] [module=M] [reserved=N]\n"
    "       iotcenter [OPTIONS] -          # a script on standard input, one command per line\n"
    "       iotcenter help [OP]            # this text, or one operation's with examples\n"
    "Options:\n"
    "  --table          tables of lights and bridges, one line per trigger notice\n"
    "                   (the default when standard output is a terminal)\n"
    "  --plain          the readable form without tables, also on a terminal\n"
    "  --json           one JSON object per line on stdout instead of readable text\n"
    "  --wait-reg SECS  before the first command, wait up to SECS seconds for the daemon's\n"
    "                   registration and print it; exit 3 if none arrives\n"
    "  --timeout SECS   how long to wait for each reply (default 5; fractional allowed)\n"
    "  --listen SECS    after the last command, keep printing notices for SECS seconds\n"
    "  --serve          after the last command, keep running until ended by a signal;\n"
    "                   meanwhile later iotcenter commands are handed to this center\n"
    "  -h, --help [OP]\n"
    "Script commands: OP OBJECT [LIST] [key=value...] | sleep SECS | run PROG [ARGS...] | echo TEXT...\n"
    "                 | help [OP]\n";

// Also plain text: the numbers have to be kept equal to the exit codes by hand.
const char EXIT_HELP[] =
    "Exit status: 0 all commands succeeded, 1 a command failed, 2 usage error,\n"
    "             3 no registration (--wait-reg), 4 endpoint 6 already bound (and the\n"
    "             center there took no request),\n"
    "             5 hued is not running (nothing takes requests on endpoint 13),\n"
    "             6 hued did not reply in time; a script exits with its first failure's status.\n";

// What the daemon routes, one row per operation and object, in the order of
// kRoutes in core/dispatch.cc; an end-to-end test checks that the two agree.
struct RouteHelp {
    // op and object are compared with requests, and the object "ANY" matches whatever the request
    // names; the other three are only printed. Rows of the same operation must stay next to each
    // other, because operations() drops repeats by looking at the previous row alone.
    const char *op, *object, *list, *reply, *example;
};

// clang-format off
const RouteHelp ROUTES[] = {
    {"get", "light", R"([{"fixed":{"id":ID}}])",
     "that light from the daemon's light cache, its space id added",
     R"(get light '[{"fixed":{"id":"1"}}]')"},
    {"get", "huebridge", R"([{"fixed":{"id":BRIDGE}}])",
     "that bridge",
     R"(get huebridge '[{"fixed":{"id":"001788FFFE664DE3"}}]')"},
    {"getlist", "light", "none", "every light in the cache, space ids added", "getlist light"},
    {"getlist", "all", "none", "the same as getlist light", "getlist all"},
    {"getlist", "huebridge", "none", "every bridge the controller knows", "getlist huebridge"},
    {"set", "light", R"([{"fixed":{"id":ID},"detail":{"on":0|1,"bri":N,...}},...])",
     "per light what was applied, or its error; the cache is refreshed",
     R"(set light '[{"fixed":{"id":"3"},"detail":{"on":1,"bri":200}}]')"},
    {"act", "ANY", R"(as set light, or {"detail":{...}} for every light)",
     "as set light (several lights at once)", R"(act all '{"detail":{"on":0}}')"},
    {"act_QR", "ANY", "as act", "as act", R"(act_QR all '[{"fixed":{"id":"1"},"detail":{"on":1}}]')"},
    {"startscan", "light", "none; param=SCAN names the search",
     "empty; starts a search for new lights (addresses refreshed first)", "startscan light param=s1"},
    {"startscan", "huebridge", "none", "empty, result 0; an SSDP search for bridges (/tmp/huebridge.lease)",
     "startscan huebridge"},
    {"startscan", "all", "none", "empty; only the bridges' addresses are refreshed", "startscan all"},
    {"getscan", "light", "none; param= as for startscan",
     R"({"scanning":true|false,"new":[the lights found]}; ask until scanning is false)",
     "getscan light param=s1"},
    {"getscan", "all", "as getscan light", "as getscan light", "getscan all param=s1"},
    {"getscan", "huebridge", "none", "the bridges found", "getscan huebridge"},
    {"link", "light", "none", "empty; the next light query refreshes the cache first", "link light"},
    {"link", "huebridge", R"([{"fixed":{"id":BRIDGE}}])",
     "links the bridge; result 2 until its link button has been pressed",
     R"(link huebridge '[{"fixed":{"id":"001788FFFE664DE3"}}]')"},
    {"link", "all", "none", "empty; nothing is done", "link all"},
    {"unlink", "light", "none", "as link light", "unlink light"},
    {"unlink", "huebridge", R"([{"fixed":{"id":BRIDGE}}])", "empty; unlinks the bridge",
     R"(unlink huebridge '[{"fixed":{"id":"001788FFFE664DE3"}}]')"},
    {"trig_reg", "ANY",
     R"([{"fixed":{"id":LIGHT,"category":TEXT},"detail":{"triggerType":1 once|0 repeating,"onoff":1|0}},...])",
     "empty; every trigger of the list or none is kept, under the request's seq; trig_notice notices follow",
     R"(--listen 60 trig_reg trigger '[{"fixed":{"id":"3","category":"hall"},"detail":{"triggerType":0,"onoff":1}}]' seq=501)"},
    {"trig_unreg", "ANY", "none; seq=N names the triggers", "empty; removes every trigger registered with seq=N",
     "trig_unreg trigger seq=501"},
    {"inquiry", "ANY", "none", "empty; an SSDP search for bridges, result 1 when it cannot start",
     "inquiry huebridge"},
};
// clang-format on

const char ROUTES_NOTE[] =
    "An operation or object not listed is answered with result 1. Result codes:\n"
    "0 ok, 1 failed, 2 / -3201 / -3002 controller codes 1 / 3 / 4.\n";

void printHelp(std::FILE *out)
{
    std::fputs(USAGE, out);
    std::fputs("Requests (OP OBJECT LIST; ANY: any object; `iotcenter help OP` for more):\n", out);
    for (const RouteHelp &r : ROUTES) {
        std::string head = std::string(r.op) + " " + r.object;
        // The width pads but does not cut: "get light" is filled up to 24 columns, while a longer
        // head would just push its list text to the right.
        std::fprintf(out, "  %-24s %s\n", head.c_str(), r.list);
    }
    std::fputs(ROUTES_NOTE, out);
    std::fputs(EXIT_HELP, out);
}

// False when the daemon routes no such operation.
bool printOpHelp(std::FILE *out, const std::string &op)
{
    bool found = false;
    for (const RouteHelp &r : ROUTES) {
        // No early exit after a match, as an operation may have several rows: "getlist" prints
        // three blocks, for light, all and huebridge.
        if (op != r.op)
            continue;
        found = true;
        // The example is stored without the program's name, which is put in front here so that the
        // line can be pasted into a shell.
        std::fprintf(out, "%s %s\n  LIST:    %s\n  reply:   %s\n  example: iotcenter %s\n", r.op, r.object, r.list,
                     r.reply, r.example);
    }
    // The closing hint comes once, after the last block. When no row matched, nothing at all has
    // been written to out.
    if (found)
        std::fputs("Add param=P, seq=N, module=M or reserved=N after OP OBJECT to set those fields.\n", out);
    return found;
}

// " get getlist set ...": every operation once.
std::string operations()
{
    std::string ops;
    // Starts as an empty string, which differs from the first row's operation, so that one is
    // added too.
    const char *last = "";
    for (const RouteHelp &r : ROUTES)
        if (std::strcmp(r.op, last) != 0) {
            // The blank goes in front of each name, so callers can append the result directly
            // after a colon: "it serves:" and " get getlist set" and so on.
            ops += std::string(" ") + r.op;
            last = r.op;
        }
    return ops;
}

}  // namespace

// Prints the help for op (all operations when empty); false when the daemon
// routes no such operation.
bool showHelp(std::FILE *out, const std::string &op)
{
    if (op.empty()) {
        printHelp(out);
        return true;
    }
    // printOpHelp leaves out untouched when it returns false, so a failed lookup produces only the
    // message below.
    if (printOpHelp(out, op))
        return true;
    // Goes to stderr whatever out is, so the output a caller may be collecting stays free of it.
    std::fprintf(stderr, "iotcenter: hued serves no operation \"%s\"; it serves:%s\n", validUtf8(op).c_str(),
                 operations().c_str());
    return false;
}

// Returns an empty string when the table has the request, else a one-line warning. For unlink with
// the object all it collects "light, huebridge" and says that hued serves "unlink" only for those,
// not for "all".
std::string unservedWarning(const std::string &op, const std::string &object)
{
    std::string objects;
    for (const RouteHelp &r : ROUTES) {
        if (op != r.op)
            continue;
        // The first fitting row settles it, and objects collected from earlier rows are dropped.
        if (std::strcmp(r.object, "ANY") == 0 || object == r.object)
            return "";
        // The comma is put before every object but the first, so the list needs no trimming at the
        // end.
        objects += std::string(objects.empty() ? "" : ", ") + r.object;
    }
    const std::string answer = ": it will answer 1 (failed); sending it anyway";
    // No objects means that no row had this operation: a row that matches it either returns above
    // or adds its object.
    if (objects.empty())
        return "hued serves no operation \"" + printable(op, false) + "\" (it serves:" + operations() + ")" + answer;
    // Operation and object are whatever was typed; printable with false also turns newlines and
    // tabs into blanks, which keeps the warning on one line.
    return "hued serves \"" + printable(op, false) + "\" only for " + objects + ", not for \"" +
           printable(object, false) + "\"" + answer;
}

}  // namespace iotcenter
