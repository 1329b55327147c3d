/*
 * Runs the daemon under test as a child process and talks to it as its message peer, so that a
 * test can check both what it prints and what it answers. Daemon::start() builds an environment
 * and a command line, forks, and sends the child's output to files in the daemon's directory,
 * which the wait functions poll. start() sets pid_ and wrapped_, waitExit() clears pid_ once the
 * child is reaped, and the destructor goes by both to decide how to end it. Center sends requests
 * and sorts what its endpoint receives into replies and notices, the latter gathered in notices_.
 * Free helpers at the end read replies, JSON lists and /proc.
 */
#include "tests/support/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "tests/support/emulator.h"
#include "tests/support/lua_fixture.h"

namespace testsupport {

namespace {

std::string fakeTimeLibrary()
{
    for (const char *p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"})
        if (access(p, R_OK) == 0)
            return p;
    return "";
}

// HUED_WRAPPER: words put in front of the daemon's command line (e.g.
// "valgrind --log-file={dir}/valgrind.log ..."); "{dir}" stands for the
// daemon's own directory. Empty: the daemon runs as it is.
std::vector<std::string> wrapperWords(const std::string &dir)
{
    // Words are split at blanks, with no quoting. "{dir}" is replaced after the split, so a
    // directory with a space in it still stays within one word.
    std::vector<std::string> words;
    const char *w = getenv("HUED_WRAPPER");
    std::istringstream in(w ? w : "");
    for (std::string word; in >> word;) {
        for (size_t at; (at = word.find("{dir}")) != std::string::npos;)
            word.replace(at, 5, dir);
        words.push_back(word);
    }
    return words;
}

// What valgrind wrote for one daemon: a failure unless it ran to its summary
// and counted no error (with --errors-for-leak-kinds=definite, a definite leak
// is an error). The log is kept in HUED_WRAPPER_KEEP, when set, for a summary
// over the whole run; the daemon's own directory vanishes with the sandbox.
void checkValgrindLog(const std::string &dir)
{
    const std::string path = dir + "/valgrind.log";
    // Null when no test is running, for instance when a daemon is destroyed outside a test body.
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "outside-a-test";
    if (access(path.c_str(), R_OK) != 0) {
        ADD_FAILURE() << "the wrapped daemon wrote no valgrind log (" << name << ")";
        return;
    }
    const std::string text = readFile(path);
    if (const char *keep = getenv("HUED_WRAPPER_KEEP")) {
        char tmpl[4096];
        std::snprintf(tmpl, sizeof tmpl, "%s/%s.XXXXXX", keep, name.c_str());
        // One test may run several daemons, so each log gets a unique name. mkstemp writes that
        // name back into tmpl, which is what the failure message below prints.
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                ADD_FAILURE() << "cannot keep " << path << " in " << tmpl;
            close(fd);
        }
    }
    // The colon and space before the 0 matter: "ERROR SUMMARY: 10 errors" does not match. A log
    // cut off before its summary fails here too.
    if (text.find("ERROR SUMMARY: 0 errors") == std::string::npos)
        ADD_FAILURE() << "valgrind found errors in the daemon (" << name << "):\n" << text;
}

}  // namespace

Daemon::Daemon(DaemonOptions opts) : Daemon(std::move(opts), tempDir()) {}

// state_ is built from dir_, so dir_ has to be declared before it in the class. Without a simState
// in the options, a state file already in the directory is left as it is.
Daemon::Daemon(DaemonOptions opts, std::string dir)
    : opts_(std::move(opts)), dir_(std::move(dir)), state_(dir_ + "/sim_state.json")
{
    if (!opts_.simState.empty())
        writeFile(state_, opts_.simState);
}

// A wrapped daemon gets SIGTERM and up to 60 s, since its log is checked afterwards; a plain one
// is killed at once.
Daemon::~Daemon()
{
    if (pid_ > 0 && wrapped_) {
        // The daemon has no way out of its loop but a signal; under valgrind,
        // SIGTERM still lets the leak check run and write its summary.
        kill(pid_, SIGTERM);
        if (waitExit(60000) == -1)
            ADD_FAILURE() << "the wrapped daemon did not end within 60 s of SIGTERM";
    }
    // Reached by a plain daemon, or a wrapped one that outlived its 60 s. After a successful
    // waitExit() pid_ is -1, which kill() would take as every process it may signal, hence the
    // test.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (wrapped_) {
        // valgrind's own verdict: 99 (--error-exitcode) for errors at an exit,
        // 126 or 127 when it could not run the daemon, a signal it died of
        // other than the SIGTERM sent above.
        const int s = exitStatus_;
        // waitExit() reports a death by signal as 128 plus its number: SIGTERM gives 128 + 15 =
        // 143 and passes, SIGSEGV gives 128 + 11 = 139 and fails.
        if (s == 99 || s == 126 || s == 127 || (s > 128 && s != 128 + SIGTERM && s != 128 + SIGKILL))
            ADD_FAILURE() << "the wrapped daemon ended with status " << s;
        checkValgrindLog(dir_);
    }
}

void Daemon::start()
{
    // Built from nothing: of the test runner's own environment only ASAN_OPTIONS is carried over,
    // further down. The closing ";;" in LUA_PATH keeps Lua's default path, and HUE_SIM_STATE names
    // the same file that sim() works on.
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "LUA_PATH=" + (opts_.luaDir.empty() ? std::string(HUE_SOURCE_DIR) + "/platform/lua" : opts_.luaDir) +
            "/?.lua;;",
        "HUE_SIM_STATE=" + state_,
    };
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    std::string binary = HUED_BINARY;
#ifdef HUED_EMULATED_BINARY
    binary = HUED_EMULATED_BINARY;
    if (!opts_.speed.empty())
        env.push_back("FAKETIME=+0 " + opts_.speed);
#else
    if (!opts_.speed.empty()) {
        std::string lib = fakeTimeLibrary();
        if (lib.empty())
            ADD_FAILURE() << "libfaketime is not installed";
        env.push_back("LD_PRELOAD=" + lib);
        // A speed of "x10" gives "+0 x10": the clock starts at the present time and runs ten times
        // as fast.
        env.push_back("FAKETIME=+0 " + opts_.speed);
        env.push_back("FAKETIME_NO_CACHE=1");
        // ASan refuses a preloaded library ahead of its runtime unless told.
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    }
#endif
    // A test may preload a library of its own through opts_.env; the same ASan option is then
    // needed, but is added only if it is not there yet. "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    for (const auto &e : opts_.env)
        if (e.rfind("LD_PRELOAD=", 0) == 0 && asan.find("verify_asan_link_order") == std::string::npos)
            asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    if (!asan.empty())
        env.push_back("ASAN_OPTIONS=" + asan);
    for (const auto &e : opts_.env)
        env.push_back(e);

    // These pointers lead into the strings of env, so env must not grow from here on: a
    // reallocation would leave them dangling. The same holds for words and argv below.
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    std::vector<std::string> words = wrapperWords(dir_);
    wrapped_ = !words.empty();
    for (auto &w : programCommand(binary))
        words.push_back(w);
    for (const auto &a : args_)
        words.push_back(a);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(stdoutFd_ >= 0 ? stdoutFd_ : o, 1);
        // Descriptor 1 already points to its final target here, so stderr joins stdout wherever
        // that goes. Swapping the two dup2 calls would break this.
        dup2(errorsToLog_ ? 1 : e, 2);
        // As a service manager starts it: descriptors 0 to 2 only, default
        // dispositions, nothing blocked; what the test runner holds would
        // otherwise hide what the daemon itself passes on.
        // (The system call: musl has no close_range wrapper.)
        syscall(SYS_close_range, 3, ~0U, 0);
        // A signal mask and ignored signals survive exec, so both are reset here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The "::" is needed, as Daemon::signal hides the C function in here. SIGKILL and SIGSTOP
        // refuse the change, which does no harm.
        for (int sig = 1; sig < 32; ++sig)
            ::signal(sig, SIG_DFL);
        if (inheritFds_ > 0) {
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            // dup2 cannot reach a number at or above the soft limit. With inheritFds_ at 1024 and
            // a limit of 1024, the limit becomes 1088, which leaves the daemon 64 numbers of its
            // own.
            if (lim.rlim_cur < static_cast<rlim_t>(inheritFds_) + 64) {
                lim.rlim_cur = static_cast<rlim_t>(inheritFds_) + 64;
                if (lim.rlim_max < lim.rlim_cur)
                    lim.rlim_max = lim.rlim_cur;
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            // Every number below n open across exec: this process's own
            // close-on-exec descriptors would leave holes.
            const int null = open("/dev/null", O_RDONLY);
            // With inheritFds_ at 10, descriptors 3 to 9 end up open. dup2 leaves its copy without
            // close-on-exec, so it fills free numbers and replaces those that exec would close.
            for (int fd = 3; fd < inheritFds_; ++fd) {
                const int flags = fcntl(fd, F_GETFD);
                if (fd != null && (flags < 0 || (flags & FD_CLOEXEC)))
                    dup2(null, fd);
            }
        }
        // Comes after the filling above, which would otherwise open these numbers again.
        for (int fd : closeAtStart_)
            close(fd);
        if (!preExec_.empty()) {
            // The shell step runs first, then the (wrapped) daemon takes the process.
            std::string script = "(" + preExec_ + ") && exec \"$@\"";
            // "sh" becomes $0, so "$@" is exactly the daemon's command line; argv brings its own
            // closing null. The step runs in a subshell: files it changes stay changed, but a cd
            // or a variable does not reach the daemon. If it fails, the daemon is not started.
            std::vector<char *> shArgv = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), script.data(),
                                          const_cast<char *>("sh")};
            shArgv.insert(shArgv.end(), argv.begin(), argv.end());
            execve("/bin/sh", shArgv.data(), envp.data());
            _exit(127);
        }
        // A name without a slash, such as a wrapper's, is looked up in the test runner's PATH, not
        // the one in envp.
        execvpe(argv[0], argv.data(), envp.data());
        // _exit, since a plain exit would run the test runner's exit handlers and flush its
        // buffers a second time in the child.
        _exit(127);
    }
}

// With stdoutFd_ set, the daemon's output goes there and not to this file; with errorsToLog_, its
// errors turn up with its output instead of in errors().
std::string Daemon::log() const { return readFile(dir_ + "/stdout"); }
std::string Daemon::errors() const { return readFile(dir_ + "/stderr"); }

namespace {

// Counts over the whole file at each look, so earlier matches count too: to wait for a second
// occurrence, pass times = 2. A timeout of 0 returns false without looking.
bool waitFor(const std::string &path, const std::string &needle, int times, int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (count(readFile(path), needle) >= times)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

bool Daemon::waitLog(const std::string &needle, int times, int timeoutMs) const
{
    return waitFor(dir_ + "/stdout", needle, times, timeoutMs);
}

bool Daemon::waitErrors(const std::string &needle, int timeoutMs) const
{
    return waitFor(dir_ + "/stderr", needle, 1, timeoutMs);
}

// Returns the exit code, 128 plus the signal number, or -1 if the daemon still runs when time is
// up.
int Daemon::waitExit(int timeoutMs)
{
    // Looked at once at least: waitExit(0) tells whether it still runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the number may be given to another process, so it must not be signalled
            // again.
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        if (timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

void Daemon::signal(int sig) const { kill(pid_, sig); }

// Other messages that arrive meanwhile are dropped, notices included.
const MsgEnvelope *Center::registration(int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        const MsgEnvelope *env = ep_.receive(100);
        if (env && env->type == hue::CMSG_IOT_REG)
            return env;
    }
    return nullptr;
}

const MsgEnvelope *Center::ask(const char *op, const char *object, const char *list, const char *param)
{
    auto env = request(op, object, list, nextSeq(), "hue", param);
    return ask(*env);
}

// Waits up to 20 s for the reply with the request's sequence number; replies with other numbers,
// such as a late one to an earlier request, are dropped. Null means that sending failed or no
// reply came.
const MsgEnvelope *Center::ask(const MsgEnvelope &req)
{
    MsgCtx cli{};
    if (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, const_cast<MsgEnvelope *>(&req)) != 0)
        return nullptr;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const MsgEnvelope *env = ep_.receive(100);
        if (!env || env->type != hue::CMSG_IOT_MSG)
            continue;
        // Tested before the sequence number, so a notice that happens to bear the same number is
        // not taken for the reply.
        if (std::strcmp(env->body.iot.header.op, "trig_notice") == 0) {
            keep(env->body.iot);
            continue;
        }
        if (env->body.iot.header.seqNum == req.body.iot.header.seqNum)
            return env;
    }
    return nullptr;
}

// Runs the simulator script on the daemon's state file and waits for it to end. The arguments go
// through a shell, so the caller has to quote them.
bool Daemon::sim(const std::string &args) const
{
    const std::string cmd = "HUE_SIM_STATE=" + state_ + " lua5.1 " HUE_SOURCE_DIR "/platform/lua/hue-sim.lua " + args +
                            " >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

void Center::keep(const hue::IotMsg &m)
{
    const hue::IotMsgHeader &h = m.header;
    notices_.push_back(Notice{h.seqNum, h.op, h.object, h.module, h.result, m.list});
}

// n is a total that includes the notices ask() has already kept: with two in hand, waitNotices(3)
// waits for one more. A reply that arrives during the wait is dropped.
bool Center::waitNotices(size_t n, int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (notices_.size() < n && std::chrono::steady_clock::now() < until) {
        const MsgEnvelope *env = ep_.receive(100);
        if (env && env->type == hue::CMSG_IOT_MSG && std::strcmp(env->body.iot.header.op, "trig_notice") == 0)
            keep(env->body.iot);
    }
    return notices_.size() >= n;
}

// Any message at all breaks the silence, even a notice or a late reply, so earlier traffic should
// be read first. A failed send also gives false.
bool Center::silentAfter(const MsgEnvelope &env, int timeoutMs)
{
    MsgCtx cli{};
    if (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, const_cast<MsgEnvelope *>(&env)) != 0)
        return false;
    return ep_.receive(timeoutMs) == nullptr;
}

int32_t resultOf(const MsgEnvelope *env) { return env ? env->body.iot.header.result : -99999; }
std::string listOf(const MsgEnvelope *env) { return env ? env->body.iot.list : "(no reply)"; }

// Fits luaDir, to which start() adds "/?.lua;;": the second directory therefore ends without a
// pattern, while the first needs its own.
std::string controllerLuaPath()
{
    return std::string(HUE_SOURCE_DIR) + "/platform/lua-uci/?.lua;" + HUE_SOURCE_DIR + "/controller/lua";
}

// "b1" gives [{"fixed":{"id":"b1"}}]; the id is not escaped.
std::string bridgeList(const char *id) { return std::string(R"([{"fixed":{"id":")") + id + R"("}}])"; }

// Looks up obj.key in the first entry whose fixed.id is id. For
// [{"fixed":{"id":"b1"},"state":{"on":true}}], asking for "b1", "state" and "on" gives "true".
// What cannot be found comes back as a text in parentheses, which then shows in the test's failure
// message.
std::string member(const std::string &listText, const std::string &id, const char *obj, const char *key)
{
    hue::JsonPtr list(json_tokener_parse(listText.c_str()));
    if (!list || !json_object_is_type(list.get(), json_type_array))
        return "(not a list)";
    for (size_t i = 0; i < json_object_array_length(list.get()); ++i) {
        json_object *e = json_object_array_get_idx(list.get(), i), *f, *fid, *o, *v;
        if (json_object_object_get_ex(e, "fixed", &f) && json_object_object_get_ex(f, "id", &fid) &&
            id == json_object_get_string(fid))
            return json_object_object_get_ex(e, obj, &o) && json_object_object_get_ex(o, key, &v)
                       ? json_object_get_string(v)
                       : "(none)";
    }
    return "(no " + id + ")";
}

std::string sigusr1Logged() { return "hue recv signal:" + std::to_string(SIGUSR1); }

// The field must include its colon: with "VmRSS:", the line "VmRSS:  5120 kB" gives 5120, as
// strtol skips the blanks and stops at the unit. -1 means no such process or field.
long procStatusKb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Counts the entries of /proc/<pid>/fd except "." and "..". For the calling process itself, the
// descriptor opendir holds is counted too.
int procOpenFds(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

}  // namespace testsupport
