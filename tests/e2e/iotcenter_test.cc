// iotcenter, the operator's tool, against the running daemon with the
// simulated controller, and without a daemon to talk to; the help of the
// desktop's tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "tests/support/daemon.h"
#include "tests/support/emulator.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Starts a program of the build (iotcenter unless named) with stdin from
// dir/in and stdout and stderr in dir/out and dir/err, so it sees no terminal.
pid_t spawnIotcenter(const std::vector<std::string> &args, const std::string &dir,
                     const std::string &program = "iotcenter")
{
    // A cross build's tests run the host's simulated bridges, not the target's.
    std::vector<std::string> argv = program == "hue-fakebridge"
                                        ? std::vector<std::string>{HUE_FAKEBRIDGE}
                                        : programCommand(std::string(HUE_BINARY_DIR) + "/" + program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((dir + "/in").c_str(), O_RDONLY);
        int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    return pid;
}

// Runs iotcenter (or another program of the build) to its end.
Outcome iotcenter(const std::vector<std::string> &args, const std::string &input = "",
                  const std::string &program = "iotcenter")
{
    std::string dir = tempDir();
    writeFile(dir + "/in", input);
    pid_t pid = spawnIotcenter(args, dir, program);
    Outcome o;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "iotcenter did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    o.out = readFile(dir + "/out");
    o.err = readFile(dir + "/err");
    return o;
}

// True when a line of text starts with these blank-separated words.
bool hasRow(const std::string &text, const std::vector<std::string> &words)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> got;
        for (std::string w; got.size() < words.size() && in >> w;)
            got.push_back(w);
        if (got == words)
            return true;
    }
    return false;
}

TEST(Iotcenter, TableOfTheDaemonsLights)
{
    Daemon daemon;
    {
        // The daemon registers with whoever holds endpoint 6 at its start;
        // afterwards each iotcenter run takes the endpoint over.
        Center center;
        ASSERT_TRUE(center.bound());
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
        ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
        ASSERT_EQ(resultOf(center.ask("getlist", "light")), 0) << daemon.log();
    }

    Outcome o = iotcenter({"--table", "--timeout", "10", "getlist", "light"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(hasRow(o.out, {"id", "name", "on", "online", "space", "id"})) << o.out;
    EXPECT_TRUE(hasRow(o.out, {"1", "Kitchen", "on", "online"})) << o.out;
    EXPECT_TRUE(hasRow(o.out, {"3", "Hallway", "off", "online"})) << o.out;

    // Without a terminal and without --table, scripts keep the list as JSON.
    o = iotcenter({"--timeout", "10", "getlist", "light"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"name\": \"Kitchen\""), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("space id"), std::string::npos) << o.out;
}

TEST(Iotcenter, EachFailureHasItsStatus)
{
    const struct {
        const char *what;
        bool silentDaemon;  // something holds endpoint 13 but never answers
        std::vector<std::string> args;
        const char *input;
        int status;
        const char *needle;  // in stderr, or in stdout with --json
    } cases[] = {
        {"no daemon", false, {"--timeout", "0.3", "getlist", "light"}, "", 5, "hued is not running"},
        {"no daemon, JSON", false, {"--json", "--timeout", "0.3", "getlist", "light"}, "", 5,
         R"({"event":"error","message":"hued is not running)"},
        {"no reply", true, {"--timeout", "0.3", "getlist", "light"}, "", 6, "no reply within 0.3 s"},
        {"script: its first failure", false, {"--timeout", "0.3", "-"}, "echo hi\ngetlist light\nsleep x\n", 5,
         "line 3: usage: sleep SECS"},
        {"help for an unknown operation", false, {"help", "dance"}, "", 2, "serves no operation \"dance\""},
        // Warned before it is sent, and sent all the same (the silent daemon
        // takes it: no reply, rather than no daemon).
        {"an operation hued does not serve", true, {"--timeout", "0.3", "getlsit", "light"}, "", 6,
         "warning: hued serves no operation \"getlsit\" (it serves: get getlist set"},
        {"an object it does not serve", true, {"--timeout", "0.3", "getlist", "lights"}, "", 6,
         "warning: hued serves \"getlist\" only for light, all, huebridge, not for \"lights\""},
        {"a script line it does not serve", true, {"--json", "--timeout", "0.3", "-"}, "get x\n", 6,
         "line 1: warning: hued serves \"get\" only for light, huebridge"},
        // The daemon registers only when it starts: said at once, not after a
        // minute (the run would be ended after 30 s).
        {"--wait-reg with the daemon running", true, {"--wait-reg", "60", "getlist", "light"}, "", 3,
         "hued is already running (endpoint 13 is bound)"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<Endpoint> hue;
        if (c.silentDaemon)
            hue = std::make_unique<Endpoint>(13);
        Outcome o = iotcenter(c.args, c.input);
        EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.out << o.err;
        EXPECT_NE((o.err + o.out).find(c.needle), std::string::npos) << c.what << "\n" << o.out << o.err;
    }
    Endpoint silent(13);
    for (const char *object : {"light", "anything"}) {
        Outcome o = iotcenter({"--timeout", "0.3", "act", object, R"({"detail":{"on":0}})"});
        EXPECT_EQ(o.err.find("warning"), std::string::npos) << "act " << object << " is served\n" << o.err;
    }
}

// True once something holds the abstract socket name (as /proc/net/unix shows it).
bool waitBound(const std::string &name)
{
    for (int i = 0; i < 200; ++i) {
        if (readFile("/proc/net/unix").find("@" + name + "\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Connects to the running center's control socket as another user (nobody)
// and sends it a request: true when the center took it.
bool takenFromNobody()
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        const char name[] = "iotcenter/control";
        std::memcpy(sa.sun_path + 1, name, sizeof name - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), offsetof(sockaddr_un, sun_path) + sizeof name) != 0)
            _exit(4);
        const std::string body = R"({"timeout":5,"words":["getlist","light"]})";
        std::string frame(1, 'r');
        const uint32_t len = static_cast<uint32_t>(body.size());
        frame.append(reinterpret_cast<const char *>(&len), sizeof len);
        frame += body;
        // Refused: the center may close before the request is even sent.
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            _exit(1);
        char kind = 0;
        _exit(read(fd, &kind, 1) == 1 && kind == 'a' ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return false;  // not root: no other user to be
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One center keeps endpoint 6; later commands hand their request to it and
// print its reply and status as if they had sent it themselves.
TEST(Iotcenter, ARunningCenterTakesLaterCommands)
{
    std::string dir = tempDir();
    writeFile(dir + "/in", "");
    pid_t center = spawnIotcenter({"--serve"}, dir);
    ASSERT_TRUE(waitBound("osmsg/endpoint/6") && waitBound("iotcenter/control"));
    auto daemon = std::make_unique<Daemon>();
    daemon->start();
    ASSERT_TRUE(daemon->waitLog("Start passive observer")) << daemon->log();

    const struct {
        std::vector<std::string> args;
        const char *needle;
    } cases[] = {
        {{"--timeout", "10", "getlist", "light"}, "\"name\": \"Kitchen\""},
        {{"--json", "--timeout", "10", "getlist", "light"}, R"({"event":"reply","seq":)"},
        {{"--table", "--timeout", "10", "getlist", "light"}, "Kitchen"},
    };
    for (const auto &c : cases) {
        Outcome o = iotcenter(c.args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_NE(o.out.find(c.needle), std::string::npos) << o.out << o.err;
    }
    // Handed-over requests take the running center's sequence numbers.
    Outcome again = iotcenter({"--timeout", "10", "getlist", "huebridge"});
    EXPECT_NE(again.out.find("-> getlist huebridge  seq=4"), std::string::npos) << again.out;
    EXPECT_EQ(readFile(dir + "/out").find("getlist"), std::string::npos) << "shown by the center itself";

    EXPECT_FALSE(takenFromNobody());

    // The command's status is the request's own.
    daemon.reset();
    Outcome gone = iotcenter({"--timeout", "0.3", "getlist", "light"});
    EXPECT_EQ(gone.status, 5) << gone.out << gone.err;
    EXPECT_NE(gone.err.find("hued is not running"), std::string::npos) << gone.err;

    kill(center, SIGTERM);
    int status = 0;
    waitpid(center, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
}

// The tool's help lists the daemon's routes from a table of its own: it must
// name every row of the dispatcher's table, and nothing else.
TEST(Iotcenter, HelpNamesEveryRouteOfTheDaemon)
{
    Outcome o = iotcenter({"--help"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> listed;
    std::istringstream lines(o.out);
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Requests (", 0) == 0) {
            inTable = true;
            continue;
        }
        if (inTable && line.rfind("  ", 0) != 0)
            break;
        if (inTable) {
            std::istringstream words(line);
            std::string op, object;
            words >> op >> object;
            listed.push_back(op + " " + object);
        }
    }
    std::vector<std::string> routed;
    size_t n = 0;
    const hue::Route *routes = hue::hue_routes(&n);
    for (size_t i = 0; i < n; ++i)
        routed.push_back(std::string(routes[i].op) + " " + (routes[i].object ? routes[i].object : "ANY"));
    EXPECT_EQ(listed, routed);
}

// A person's first try: --help is a usage on stdout and status 0, before
// anything is set up (the sandbox entered, a network made).
TEST(Tools, HelpIsAUsageOnStandardOutput)
{
    const struct {
        const char *program, *arg, *usage;
    } cases[] = {
        {"hue-sandbox", "--help", "usage: hue-sandbox [--keep DIR]..."},
        {"hue-sandbox", "-h", "usage: hue-sandbox"},
        {"hue-fakebridge", "--help", "usage: hue-fakebridge --dir DIR --lan CIDR"},
        {"hue-fakebridge", "-h", "usage: hue-fakebridge"},
        {"iotcenter", "--help", "usage: iotcenter"},
    };
    for (const auto &c : cases) {
        Outcome o = iotcenter({c.arg}, "", c.program);
        EXPECT_EQ(o.status, 0) << c.program << " " << c.arg << "\n" << o.err;
        EXPECT_EQ(o.out.rfind(c.usage, 0), 0u) << c.program << " " << c.arg << "\n" << o.out;
        EXPECT_EQ(o.err, "") << c.program << " " << c.arg;
    }
    // Without arguments each still fails as before: a usage on stderr, status 2.
    for (const char *program : {"hue-sandbox", "hue-fakebridge"}) {
        Outcome o = iotcenter({}, "", program);
        EXPECT_EQ(o.status, 2) << program;
        EXPECT_NE(o.err.find("usage:"), std::string::npos) << program << "\n" << o.err;
        EXPECT_EQ(o.out, "") << program;
    }
}

}  // namespace
