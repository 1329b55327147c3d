// What a person at the router meets: the shell command "hue" (controller/bin/hue)
// with the real controller against simulated bridges, while the daemon runs
// beside it; and the daemon's log naming a bridge once when it goes down and
// once when it is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/module_fixture.h"

using namespace testsupport;
using hue::JsonPtr;

namespace {

const char *kA = "001788FFFE664DE3";   // HTTPS and HTTP, three lamps
const char *kB = "ECB5FAFFFE0A1B2C";   // HTTP only, two lamps

const char *kConfig = R"(config bridge 'hall'
	option mac '00:17:88:66:4d:e3'

config bridge 'attic'
	option mac 'EC-B5-FA-0A-1B-2C'

config light '2'
	option spaceId 'living'

config light '3'
)";

// The daemon's setting that keeps only its error lines.
const char *kErrorsOnly = "\nconfig hued 'daemon'\n\toption log 'error'\n";

// LUA_PATH for a program of the controller package run by hand.
std::string luaPath() { return controllerLuaPath() + "/?.lua;;"; }

std::string hueCommand(const std::string &args)
{
    return "LUA_PATH='" + luaPath() + "' exec lua5.1 " + HUE_SOURCE_DIR + "/controller/bin/hue " + args;
}

struct Ran {
    int status = -1;
    std::string out, err;
};

// The command with its output to files (no terminal).
Ran hue(const std::string &args)
{
    std::string dir = tempDir();
    int st = std::system((hueCommand(args) + " >" + dir + "/out 2>" + dir + "/err </dev/null").c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(dir + "/out"), readFile(dir + "/err")};
}

// The command on a terminal of its own (a pseudo-terminal), read as it runs.
class OnTerminal {
public:
    explicit OnTerminal(const std::string &args)
    {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd)
                dup2(slave, fd);
            execl("/bin/sh", "sh", "-c", hueCommand(args).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(slave);
    }
    ~OnTerminal()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    // Reads until text holds needle `times` times, or the output ends.
    bool waitFor(const std::string &needle, int times = 1, int timeoutMs = 10000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (count(text_, needle) < times) {
            if (std::chrono::steady_clock::now() >= until || !readSome(100))
                return count(text_, needle) >= times;
        }
        return true;
    }
    // Its exit status once it ended and its output is read; -1 on time-out.
    int wait(int timeoutMs = 20000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readSome(100))
            if (std::chrono::steady_clock::now() >= until)
                return -1;
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    const std::string &text() const { return text_; }

private:
    // False once the terminal has no writer left (EIO) or on an error.
    bool readSome(int ms)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string text_;
};

// The table row that starts with first, "" when none does.
std::string row(const std::string &table, const std::string &first)
{
    size_t at = ("\n" + table).find("\n" + first + " ");
    return at == std::string::npos ? "" : table.substr(at, table.find('\n', at) - at);
}

class Operator : public ModuleFixture {
protected:
    explicit Operator(const std::string &speed = "", std::string config = kConfig)
        : ModuleFixture({std::string("a:") + kA + ":192.168.77.10:both", std::string("b:") + kB + ":192.168.77.11:http:2"},
                        speed),
          config_(std::move(config))
    {
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(prepare(config_,
                                        "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n"
                                        "0 ec:b5:fa:0a:1b:2c 192.168.77.11 hue-b\n",
                                        {"/etc/hued-controller.json", "/tmp/huebridge.lease", "/var/run/hued/down.json",
                                         "/var/run/hued/unreachable.json"}));
        daemon.start();
        ASSERT_NE(center.registration(), nullptr) << daemon.log();
    }
    std::string config_;
};

// Timed: the daemon is held to its refresh every ten idle seconds
// (scripts/valgrind.sh leaves Timed* out).
class TimedOperator : public Operator {};

TEST_F(TimedOperator, PairsWithACountdownWhileTheButtonIsPressedThenListsSwitchesAndUnpairs)
{
    Ran r = hue("bridges");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(row(r.out, "BRIDGE").find("ADDRESS"), std::string::npos) << r.out;
    EXPECT_NE(row(r.out, kA).find("192.168.77.10"), std::string::npos) << r.out;
    EXPECT_NE(row(r.out, kA).find(" no "), std::string::npos) << r.out;
    EXPECT_NE(row(r.out, kB).find("192.168.77.11"), std::string::npos) << r.out;

    // Pairing by the section's name, on a terminal: the countdown runs until
    // the button is pressed, and the link is asked again during it.
    OnTerminal t("pair hall");
    ASSERT_TRUE(t.waitFor("Press the link button on the bridge")) << t.text();
    ASSERT_TRUE(t.waitFor("\rWaiting for the link button: ", 3)) << t.text();
    command("a press");
    ASSERT_EQ(t.wait(), 0) << t.text();
    EXPECT_NE(t.text().find("Linked Hue a (" + std::string(kA) + ")."), std::string::npos) << t.text();
    // The daemon is told at once, through its wake socket.
    EXPECT_NE(t.text().find("hued was told and refreshes now."), std::string::npos) << t.text();
    EXPECT_GE(count(fake.requests("a"), "POST /api "), 2) << fake.requests("a");
    std::string key = configuredKey("hall");
    ASSERT_EQ(key.size(), 40u) << readFile("/etc/config/philips_hue");
    EXPECT_EQ(t.text().find(key), std::string::npos);

    r = hue("--json bridges");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member(r.out, kA, "detail", "linked"), "true") << r.out;
    EXPECT_EQ(member(r.out, kB, "detail", "linked"), "false") << r.out;
    EXPECT_EQ(member(r.out, kA, "detail", "ip"), "192.168.77.10") << r.out;

    r = hue("lights");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(row(r.out, "LIGHT").find("SPACE"), std::string::npos) << r.out;
    EXPECT_NE(row(r.out, "2").find("living"), std::string::npos) << r.out;
    EXPECT_NE(row(r.out, "1").find(kA), std::string::npos) << r.out;
    r = hue("--json lights");
    ASSERT_EQ(r.status, 0) << r.err;
    // Space ids as the daemon merges them: the option, "1" for a section
    // without one; "1" also where no section names the light.
    struct {
        const char *id, *space;
    } spaces[] = {{"1", "1"}, {"2", "living"}, {"3", "1"}};
    for (auto &c : spaces)
        EXPECT_EQ(member(r.out, c.id, "detail", "spaceId"), c.space) << c.id << " " << r.out;
    EXPECT_EQ(member(r.out, "1", "detail", "isOnline"), "online") << r.out;
    EXPECT_EQ(member(r.out, "1", "detail", "on"), "1") << r.out;

    r = hue("switch 2 on 77");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Light 2: on, brightness 77."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hued was told and refreshes now."), std::string::npos) << r.out;
    EXPECT_EQ(count(fake.requests("a"), R"(/lights/2/state {"on":true,"bri":77})") +
                  count(fake.requests("a"), R"(/lights/2/state {"bri":77,"on":true})"),
              1)
        << fake.requests("a");
    r = hue("--json switch 1 off");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member(r.out, "1", "detail", "on"), "0") << r.out;
    r = hue("switch 99 on");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unknown light"), std::string::npos) << r.err;

    // Told by the command, the daemon refreshes at once (its own refresh
    // comes only after ten idle seconds, and nothing is asked meanwhile).
    ASSERT_TRUE(daemon.waitLog("event-driven refresh (lights)", 1, 5000)) << daemon.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string list = listOf(center.ask("getlist", "light"));
    EXPECT_EQ(member(list, "2", "detail", "bri"), "77") << list;
    EXPECT_EQ(member(list, "1", "detail", "on"), "0") << list;
    EXPECT_EQ(member(list, "2", "detail", "spaceId"), "living") << list;

    r = hue("unpair 00:17:88:66:4D:E3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Unlinked"), std::string::npos) << r.out;
    EXPECT_EQ(configuredKey("hall"), "");
    EXPECT_EQ(member(hue("--json bridges").out, kA, "detail", "linked"), "false");
    EXPECT_EQ(daemon.log().find(key), std::string::npos);
}

TEST_F(Operator, AnswersHelpAndRefusesWhatItDoesNotKnow)
{
    struct Case {
        const char *args;
        int status;
        const char *out, *err;   // in standard output, in standard error ("" for empty)
    } cases[] = {
        {"--help", 0, "Usage: hue [--json] COMMAND", ""},
        {"frob", 2, "", "hue: unknown command frob\nUsage: hue"},
        {"", 2, "", "hue: no command\nUsage: hue"},
        {"--jsn bridges", 2, "", "unknown option --jsn"},
        {"pair", 2, "", "wrong number of arguments for pair"},
        {"switch 1 dim", 2, "", "Usage: hue"},
        {"switch 1 on 255", 2, "", "brightness 255: a whole number from 1 to 254"},
        {"switch 1 off 10", 2, "", "Usage: hue"},
        {"pair 001788FFFE000000", 1, "", "hue: no bridge 001788FFFE000000"},
        {"--json pair 001788FFFE000000", 1, R"({"error":"no bridge 001788FFFE000000)", ""},
        {"--json lights", 0, "[]\n", ""},
        {"lights", 0, "No light: pair a bridge first", ""},
    };
    for (const Case &c : cases) {
        Ran r = hue(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
        if (*c.out)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
        else
            EXPECT_EQ(r.out, "") << c.args;
        if (*c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << c.args;
    }
    EXPECT_EQ(fake.requests("a").find("POST"), std::string::npos) << "nothing paired";
}

TEST_F(Operator, PairingGivesUpAfterTheButtonsThirtySecondsAskingEveryFewSeconds)
{
    auto t0 = std::chrono::steady_clock::now();
    Ran r = hue("pair " + std::string(kB));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("was not pressed within 30 s"), std::string::npos) << r.err;
    EXPECT_GE(took, 29.0);
    EXPECT_LT(took, 40.0);
    // Off a terminal the countdown is a line after each try.
    int tries = count(fake.requests("b"), "POST /api ");
    EXPECT_GE(tries, 10) << fake.requests("b");
    EXPECT_LE(tries, 15) << fake.requests("b");
    EXPECT_GE(count(r.out, "Waiting for the link button: "), tries - 1) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(configuredKey("attic"), "");
}

TEST_F(Operator, TrustTakesABridgesNewCertificateThroughUnpairAndPairingWithTheButton)
{
    command("a press");
    ASSERT_EQ(hue("pair hall").status, 0);
    command("a recert\na release");
    Ran r = hue("bridges");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(row(r.out, kA).find("certificate changed"), std::string::npos) << r.out;
    EXPECT_EQ(hue("pair hall").status, 1) << "a linked bridge keeps its pin";

    OnTerminal t("trust hall");
    ASSERT_TRUE(t.waitFor("Waiting for the link button: ")) << t.text();
    EXPECT_NE(t.text().find("pairs with it again while its link button is pressed"), std::string::npos) << t.text();
    EXPECT_EQ(configuredKey("hall"), "") << "unpaired first";
    command("a press");
    ASSERT_EQ(t.wait(), 0) << t.text();
    EXPECT_NE(t.text().find("Linked again"), std::string::npos) << t.text();
    r = hue("--json bridges");
    EXPECT_EQ(member(r.out, kA, "detail", "linked"), "true") << r.out;
    EXPECT_EQ(member(r.out, kA, "detail", "error"), "(none)") << r.out;
    EXPECT_EQ(member(hue("--json lights").out, "1", "detail", "isOnline"), "online");
}

TEST_F(Operator, WaitsForTheModulesLockThatAnotherProcessHolds)
{
    // Another user of the module holds its lock for longer than one call
    // waits for it (2 s); the command waits on, then answers.
    std::string held = tempDir() + "/held";
    std::string holder = "LUA_PATH='" + luaPath() + "' lua5.1 -e \"local s = require('hued.store'); " +
                         "s.with_lock(function() io.open('" + held + "', 'w'):close(); " +
                         "require('socket').sleep(3.5) end)\" &";
    ASSERT_EQ(std::system(holder.c_str()), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (access(held.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access(held.c_str(), F_OK), 0);
    auto t0 = std::chrono::steady_clock::now();
    Ran r = hue("--json bridges");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(member(r.out, kA, "detail", "ip"), "192.168.77.10") << r.out;
    EXPECT_GE(took, 3.0) << "the lock was not waited for";
}

// The daemon keeps only its error lines here: the controller's lines are on
// standard error, not through the daemon's log, and still appear. Sped up
// tenfold (libfaketime).
class TimedOperatorLog : public Operator {
protected:
    TimedOperatorLog() : Operator("x10", std::string(kConfig) + kErrorsOnly) {}
};

TEST_F(TimedOperatorLog, ABridgeThatHangsIsNamedOnceWhenItGoesDownAndOnceWhenItIsBack)
{
    command("b press");
    ASSERT_EQ(resultOf(center.ask("link", "huebridge", (R"([{"fixed":{"id":")" + std::string(kB) + R"("}}])").c_str())), 0)
        << daemon.log();
    std::string key = configuredKey("attic");
    ASSERT_FALSE(key.empty());
    const std::string down = "hueCtrl: bridge " + std::string(kB) + " (Hue b) cannot be reached: ";
    const std::string back = "hueCtrl: bridge " + std::string(kB) + " (Hue b) is reachable again at 192.168.77.11\n";

    command("b hang");
    ASSERT_TRUE(daemon.waitErrors(down, 30000)) << daemon.errors();
    // Refreshes go on (ten idle seconds each, sped up tenfold); no line repeats.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    command("b hang off");
    ASSERT_TRUE(daemon.waitErrors(back, 30000)) << daemon.errors();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string errors = daemon.errors();
    EXPECT_EQ(count(errors, down), 1) << errors;
    EXPECT_EQ(count(errors, back), 1) << errors;
    EXPECT_EQ(count(errors, "hueCtrl: "), 2) << errors;
    EXPECT_EQ(errors.find(key), std::string::npos);
    EXPECT_EQ(daemon.log().find(key), std::string::npos);
    EXPECT_EQ(daemon.log().find("[DEBUG]"), std::string::npos) << "the setting was not in effect";
}

}  // namespace
