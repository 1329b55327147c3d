// The control socket: a running center takes requests from later iotcenter
// commands, so that a person can keep one center holding endpoint 6 and send
// commands from other shells. It is the abstract Unix socket
// "iotcenter/control", private to the network namespace as the endpoints are,
// and it serves only the center's own user and root.
//
// On the socket, both ways, frames: a kind byte, a 32-bit length in host
// order, that many bytes. The command sends one 'r' frame (a JSON object: the
// options and the request's words); the center answers 'a' when it takes the
// request, then 'o' (a line for stdout) and 'e' (a line for stderr) frames,
// and last 'x' with the exit status as text.
#ifndef IOTCENTER_CONTROL_H
#define IOTCENTER_CONTROL_H

#include <optional>
#include <string>
#include <vector>

#include "tools/iotcenter/printer.h"
#include "tools/iotcenter/script.h"

namespace iotcenter {

// The center's side.

// The listening socket, or -1 (another center holds the name).
int controlListen();

// A request handed over by a command.
struct ControlRequest {
    Options opt;
    std::vector<std::string> words;
};

// Accepts one connection from the listening socket and reads its request.
// -1 when there was none, or it came from another user (not root), or its
// request did not arrive whole within a second; the connection is closed
// then.
int controlAccept(int listenFd, ControlRequest &req);

// The lines of a handed-over request, sent to its command. A command that
// stops reading is given up: the rest is dropped.
class ControlSink : public Sink {
public:
    explicit ControlSink(int fd) : fd_(fd) {}
    void out(const std::string &line) override { frame('o', line); }
    void err(const std::string &line) override { frame('e', line); }
    void accepted() { frame('a', ""); }
    void exitStatus(int status) { frame('x', std::to_string(status)); }

private:
    void frame(char kind, const std::string &data);
    int fd_;
    bool broken_ = false;
};

// The command's side: hands words (a request, as on the command line) to the
// center on the control socket and prints what it sends back. Its exit
// status, or nothing when no center took the request within opt.timeout.
std::optional<int> controlHandOver(const Options &opt, const std::vector<std::string> &words);

}  // namespace iotcenter

#endif
