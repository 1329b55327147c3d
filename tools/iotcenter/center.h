// The center: holds the IoT center's endpoint (6), sends requests to hued
// (endpoint 13), waits for their replies and reports every envelope that
// arrives meanwhile to a printer. While idle (between script lines, while it
// sleeps or listens) it also serves the requests that later iotcenter
// commands hand over on the control socket (control.h).
#ifndef IOTCENTER_CENTER_H
#define IOTCENTER_CENTER_H

#include <osmsg.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/iotcenter/printer.h"
#include "tools/iotcenter/script.h"

namespace iotcenter {

// SIGINT and SIGTERM end the center (status 128+N), SIGCHLD wakes it. False
// when they cannot be set up.
bool installSignals();

class Center {
public:
    Center(const Options &opt, Printer &printer) : opt_(opt), printer_(&printer) {}

    // Binds endpoint 6; false when another center holds it. The control
    // socket is opened too, where no other center holds it.
    bool bind();
    // Ends a running `run` program and the process.
    [[noreturn]] void terminate(int code);

    bool waitRegistration(double secs);
    // Prints what arrives for secs seconds; with no secs, until a signal.
    void listen(std::optional<double> secs);
    // EXIT_OK, EXIT_NO_DAEMON or EXIT_NO_REPLY.
    int request(const Request &req);
    // A script's `run`: the program runs while notices keep printing.
    bool run(const std::vector<std::string> &argv);
    void echo(const std::string &text);
    void error(const std::string &msg);
    // The next script line without its newline; false at the end of input.
    // Notices keep printing while a person types.
    bool readLine(std::string &line);

    unsigned lineNo() const { return lineNo_; }
    bool json() const { return opt_.json; }
    bool failedLines() const { return failedLines_; }

private:
    enum class End { Deadline, Matched, Stdin, Child };
    struct Wait {
        double deadline = -1;  // negative: no deadline
        bool wantReg = false;
        bool watchStdin = false;
        bool watchChild = false;
        bool serveControl = false;  // an idle wait: handed-over requests are served
        std::optional<uint32_t> seq;  // set while awaiting a reply
        const std::string *op = nullptr;
        const std::string *module = nullptr;
    };

    End pump(const Wait &w);
    bool handleEnvelope(const Wait &w);
    void serveControl();

    Options opt_;
    Printer *printer_;
    MsgCtx ctx_{};
    int controlFd_ = -1;
    uint32_t nextSeq_ = 1;
    std::string inbuf_;
    bool inEof_ = false;
    bool discarding_ = false;
    bool failedLines_ = false;
    unsigned lineNo_ = 0;
};

}  // namespace iotcenter

#endif
