// iotcenter: a stand-in for the router's IoT center, for people, tests and
// demos talking to hued through the messaging library. See README.md.
//
// script.h parses what is asked, center.h talks to the daemon, printer.h
// shows what happens, control.h lets a running center take later commands.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/link/msg.h"
#include "tools/iotcenter/center.h"
#include "tools/iotcenter/control.h"
#include "tools/iotcenter/help.h"
#include "tools/iotcenter/printer.h"
#include "tools/iotcenter/script.h"

namespace {

using namespace iotcenter;

// On stderr, also with --json: a warning, not an event of the exchange.
void warnUnserved(const Request &req, const std::string &where = "")
{
    std::string warning = unservedWarning(req.op, req.object);
    if (warning.empty())
        return;
    std::fflush(stdout);
    std::fprintf(stderr, "iotcenter: %swarning: %s\n", where.c_str(), warning.c_str());
}

// The command's exit status: EXIT_OK, or why it failed.
int runScriptLine(Center &c, const std::string &raw)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
        return EXIT_OK;
    std::string where = "line " + std::to_string(c.lineNo()) + ": ";
    if (line.find('\0') != std::string::npos) {
        c.error(where + "contains a zero byte");
        return EXIT_FAILED;
    }
    std::vector<std::string> w;
    std::string err;
    if (!splitWords(line, w, err)) {
        c.error(where + err);
        return EXIT_FAILED;
    }
    if (w.empty())
        return EXIT_OK;
    if (w[0] == "sleep") {
        std::optional<double> s;
        if (w.size() == 2)
            s = parseSeconds(w[1]);
        if (!s) {
            c.error(where + "usage: sleep SECS");
            return EXIT_FAILED;
        }
        c.listen(*s);
        return EXIT_OK;
    }
    if (w[0] == "run") {
        if (w.size() < 2) {
            c.error(where + "usage: run PROG [ARGS...]");
            return EXIT_FAILED;
        }
        return c.run(std::vector<std::string>(w.begin() + 1, w.end())) ? EXIT_OK : EXIT_FAILED;
    }
    if (w[0] == "echo") {
        std::string text;
        for (size_t i = 1; i < w.size(); ++i)
            text += (i > 1 ? " " : "") + w[i];
        c.echo(text);
        return EXIT_OK;
    }
    if (w[0] == "help") {
        if (w.size() > 2) {
            c.error(where + "usage: help [OP]");
            return EXIT_FAILED;
        }
        // Help is for the person at the keyboard; JSON lines stay on stdout.
        std::fflush(stdout);
        bool ok = showHelp(c.json() ? stderr : stdout, w.size() == 2 ? w[1] : "");
        std::fflush(c.json() ? stderr : stdout);
        return ok ? EXIT_OK : EXIT_FAILED;
    }
    Request req;
    err = parseRequest(w, req);
    if (!err.empty()) {
        c.error(where + err);
        return EXIT_FAILED;
    }
    warnUnserved(req, where);
    return c.request(req);
}

[[noreturn]] void usageError(const std::string &msg)
{
    std::fprintf(stderr, "iotcenter: %s (see iotcenter --help)\n", msg.c_str());
    std::exit(EXIT_USAGE);
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    std::optional<bool> table;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help" || startsWith(a, "--help=")) {
            std::string op = a.size() > 7 ? a.substr(7) : "";
            if (op.empty() && i + 1 < argc && argv[i + 1][0] != '-')
                op = argv[i + 1];
            return showHelp(stdout, op) ? EXIT_OK : EXIT_USAGE;
        }
        if (a == "--json") {
            opt.json = true;
            continue;
        }
        if (a == "--serve") {
            opt.serve = true;
            continue;
        }
        if (a == "--table" || a == "--plain") {
            table = a == "--table";
            continue;
        }
        if (a.size() < 2 || a[0] != '-' || a == "-")
            break;
        std::string name = a, value;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        } else if (name == "--wait-reg" || name == "--timeout" || name == "--listen") {
            if (i + 1 >= argc)
                usageError(name + " needs SECS");
            value = argv[++i];
        }
        if (name != "--wait-reg" && name != "--timeout" && name != "--listen")
            usageError("unknown option " + a);
        auto secs = parseSeconds(value);
        if (!secs)
            usageError(name + " needs a number of seconds from 0 to " + fmtSeconds(MAX_SECONDS) + ": " + value);
        if (name == "--wait-reg")
            opt.waitReg = *secs;
        else if (name == "--timeout")
            opt.timeout = *secs;
        else
            opt.listen = *secs;
    }

    std::vector<std::string> words(argv + i, argv + argc);
    if (!words.empty() && words[0] == "help") {
        if (words.size() > 2)
            usageError("help takes at most one OP");
        return showHelp(stdout, words.size() == 2 ? words[1] : "") ? EXIT_OK : EXIT_USAGE;
    }
    // A person reads a terminal; a pipe or file keeps the form scripts parse.
    opt.table = !opt.json && (table ? *table : isatty(1) == 1);
    bool script = words.size() == 1 && words[0] == "-";
    Request req;
    if (!script) {
        if (words.empty()) {
            if (!opt.waitReg && !opt.listen && !opt.serve)
                usageError("nothing to do");
        } else {
            std::string err = parseRequest(words, req);
            if (!err.empty())
                usageError(err);
            warnUnserved(req);
        }
    }

    if (!installSignals()) {
        std::fprintf(stderr, "iotcenter: cannot set up signal handling: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }

    StdSink sink;
    std::unique_ptr<Printer> printer = makePrinter(opt, sink);
    Center c(opt, *printer);
    if (!c.bind()) {
        // A center runs already: a single request goes to it, when it takes
        // requests (it prints the reply here).
        if (!script && !words.empty() && !opt.waitReg && !opt.serve) {
            // Ended by a signal while it waits, as any command is.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            if (std::optional<int> status = controlHandOver(opt, words))
                return *status;
        }
        std::fprintf(stderr,
                     "iotcenter: cannot bind endpoint %d (the IoT center's): another IoT center is already "
                     "running in this network namespace\n",
                     hue::IOT_CENTER_ENDPOINT);
        return EXIT_ENDPOINT_BUSY;
    }

    if (opt.waitReg && !c.waitRegistration(*opt.waitReg))
        c.terminate(EXIT_NO_REGISTRATION);

    int status = EXIT_OK;
    if (script) {
        std::string line;
        // A line too long to run is reported while the next one is read.
        while (c.readLine(line)) {
            if (status == EXIT_OK && c.failedLines())
                status = EXIT_FAILED;
            int s = runScriptLine(c, line);
            if (status == EXIT_OK)
                status = s;
        }
        if (status == EXIT_OK && c.failedLines())
            status = EXIT_FAILED;
    } else if (!words.empty()) {
        status = c.request(req);
    }

    if (opt.serve)
        c.listen(std::nullopt);
    else if (opt.listen)
        c.listen(*opt.listen);
    c.terminate(status);
}
