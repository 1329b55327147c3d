// Runs the real hued binary for end-to-end tests: its standard output and
// error go to files in a directory of its own, the simulated controller is
// found through LUA_PATH, and libfaketime can speed its clock up. With
// HUED_WRAPPER set (scripts/valgrind.sh), the binary runs under that command,
// is stopped with SIGTERM, and its valgrind log is checked.
#ifndef HUE_TESTS_DAEMON_H
#define HUE_TESTS_DAEMON_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/endpoint.h"

namespace testsupport {

struct DaemonOptions {
    // libfaketime's rate, e.g. "x10"; empty runs at real speed.
    std::string speed;
    // Directory holding luci/model/hueCtrl.lua; empty: the simulated controller.
    std::string luaDir;
    // Initial state of the simulated controller (JSON); empty: its default.
    std::string simState;
    std::vector<std::string> env;
};

class Daemon {
public:
    explicit Daemon(DaemonOptions opts = {});
    // Its standard output, error and simulated state in dir (which exists)
    // rather than a fresh directory under /tmp: for tests that take /tmp away.
    Daemon(DaemonOptions opts, std::string dir);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    void start();
    // Before start(): standard output goes to fd instead of the log file (say,
    // the write end of a pipe; make it close-on-exec so that the daemon holds
    // no other copy). log() then stays empty.
    void stdoutTo(int fd) { stdoutFd_ = fd; }
    // Before start(): standard error goes where standard output goes, as
    // procd hands both to the system log; errors() then stays empty.
    void errorsToLog() { errorsToLog_ = true; }
    // Before start(): "sh -c" text run first in the process that then becomes
    // the daemon ($$ is its process id), e.g. to mount over a path under
    // /proc/$$ that only the daemon sees. The daemon starts only if it succeeds.
    void runFirst(const std::string &script) { preExec_ = script; }
    // Before start(): the daemon starts with these descriptors closed (a
    // careless supervisor), or holding open descriptors up to number n - 1
    // (inherited from whatever started it; the limit is raised to allow them).
    void closeAtStart(std::vector<int> fds) { closeAtStart_ = std::move(fds); }
    void inheritFds(int n) { inheritFds_ = n; }
    // Before start(): its command-line arguments.
    void args(std::vector<std::string> words) { args_ = std::move(words); }
    pid_t pid() const { return pid_; }
    std::string log() const;
    std::string errors() const;
    const std::string &dir() const { return dir_; }
    const std::string &statePath() const { return state_; }
    // Waits until the log holds needle at least `times` times.
    bool waitLog(const std::string &needle, int times = 1, int timeoutMs = 10000) const;
    // The same for its standard error.
    bool waitErrors(const std::string &needle, int timeoutMs = 10000) const;
    // Waits for the process to end; its exit status, or -1 on time-out.
    int waitExit(int timeoutMs = 10000);
    void signal(int sig) const;
    // Runs the simulated controller's own tool (hue-sim.lua) on this daemon's
    // state file; true when it succeeded.
    bool sim(const std::string &args) const;

private:
    DaemonOptions opts_;
    std::string dir_;
    std::string state_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    bool errorsToLog_ = false;
    std::string preExec_;
    std::vector<int> closeAtStart_;
    int inheritFds_ = 0;
    std::vector<std::string> args_;
    bool wrapped_ = false;
    int exitStatus_ = -1;  // as waitExit reports it, once the process has ended
};

// The line the LAN address procedure logs when the daemon gets SIGUSR1: the
// number the signal has on this CPU (10 on x86 and ARM, 16 on MIPS).
std::string sigusr1Logged();

// What /proc tells of a running process: a "kB" field of its status file
// ("VmRSS:", "VmHWM:"), and how many descriptors it holds; -1 when it is gone.
long procStatusKb(pid_t pid, const char *field = "VmRSS:");
int procOpenFds(pid_t pid);

// A message from the daemon that answers no request (a trigger notice).
struct Notice {
    uint32_t seq;
    std::string op, object, module;
    int32_t result;
    std::string list;
};

// The IoT center's side: endpoint 6, requests to the daemon and their replies.
class Center {
public:
    Center() : ep_(6) {}
    bool bound() const { return ep_.bound(); }
    // The registration envelope, or null when none arrived in time.
    const MsgEnvelope *registration(int timeoutMs = 10000);
    // Sends a request and waits for the reply with its sequence number;
    // notices that arrive first are kept in notices(). Null on time-out.
    const MsgEnvelope *ask(const char *op, const char *object, const char *list = "", const char *param = "");
    const MsgEnvelope *ask(const MsgEnvelope &req);
    // Sends an envelope and expects nothing back within timeoutMs.
    bool silentAfter(const MsgEnvelope &env, int timeoutMs = 300);
    std::vector<Notice> &notices() { return notices_; }
    // Waits until at least n notices have been kept; false on time-out.
    bool waitNotices(size_t n, int timeoutMs = 10000);
    uint32_t nextSeq() { return ++seq_; }

private:
    Endpoint ep_;
    uint32_t seq_ = 100;
    std::vector<Notice> notices_;
    void keep(const hue::IotMsg &m);
};

// The reply's result and list, for compact assertions.
int32_t resultOf(const MsgEnvelope *env);
std::string listOf(const MsgEnvelope *env);

// For tests of the real controller module (controller/lua) with the uci
// binding's stand-in: LUA_PATH's directories as DaemonOptions::luaDir takes
// them (the module's directory last, before the ";;" the daemon adds).
std::string controllerLuaPath();
// A request list naming one bridge: [{"fixed":{"id":ID}}].
std::string bridgeList(const char *id);
// A member of one element of a reply list: the element whose fixed.id is id,
// then obj.key below it ("detail", "on") as text; "(none)" when absent.
std::string member(const std::string &listText, const std::string &id, const char *obj, const char *key);

}  // namespace testsupport

#endif
