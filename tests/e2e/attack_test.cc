// Attacks on the real binary, each as an attacker tried it: hosts on the LAN
// that send SSDP answers (spoofed, off the LAN, a trickle, forged log lines,
// binary payloads, a flood), and local users and careless supervisors (a
// taken endpoint, inherited or closed descriptors, SIGUSR1 while it starts, a
// controller that answers -1 or NaN, a killed daemon's temporaries, a
// directory at the lease file's name, requests from another user).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/emulator.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

const char *kLease = "/tmp/huebridge.lease";
// The configured bridge: the fake bridges' usual answer carries its id.
const char *kBridgeMac = "00:17:88:66:4d:e3";
const char *kBridgeId = "001788FFFE664DE3";

std::string answerWithId(const std::string &id)
{
    return "HTTP/1.1 200 OK\r\nLOCATION: http://x/description.xml\r\nhue-bridgeid: " + id + "\r\n\r\n";
}

// The daemon's SSDP port on its LAN address.
sockaddr_in ssdpPort()
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(39500);
    inet_pton(AF_INET, "192.168.77.1", &to.sin_addr);
    return to;
}

// The configured bridge, its address in the DHCP leases (router mode): the
// start-up resolution puts it in slot 0 and writes the lease file.
void configureLeasedBridge()
{
    writeFile("/etc/config/philips_hue", std::string("config bridge 'b1'\n option linkKey k\n option mac ") +
                                             kBridgeMac + "\n");
    writeFile("/etc/config/sysmode", "config sysmode 'sysmode'\n option mode Router\n");
    writeFile("/tmp/udhcpd_br-lan.leases", std::string("1 ") + kBridgeMac + " 192.168.77.10 hue\n");
    ::unlink(kLease);
}

bool waitFile(const std::string &path, const std::string &text, int timeoutMs = 10000)
{
    for (auto until = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < until;) {
        if (access(path.c_str(), F_OK) == 0 && readFile(path) == text)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Every controller function answers at once with code 0, except where the
// argument asks for a code: set_light's list and check_id's id "neg" give -1,
// "nan" 0/0, "half" -0.5, "one" 1.
const char *kModule = R"(
local function code(arg)
  if arg == 'neg' then return -1 elseif arg == 'nan' then return 0/0
  elseif arg == 'half' then return -0.5 elseif arg == 'one' then return 1 end
  return 0
end
local M = {}
for _, name in ipairs({'get_bridge', 'getlist_bridge', 'set_mulLight', 'hue_sync_ip_info', 'getscan_light',
                       'getscan_bridge', 'link_bridge'}) do
  M[name] = function(...) return 0, '["' .. name .. '"]' end
end
function M.set_light(list) return code(list), '["set_light"]' end
function M.check_id(id) return code(id) end
function M.startscan_light() return 0 end
function M.unlink_bridge() return 0 end
function M.getlist_light()
  return 0, '[{"fixed":{"id":"1"},"detail":{"isOnline":"online","on":1}}]'
end
return M
)";

class Hostile : public testing::Test {
protected:
    // Starts the daemon on the fake bridges' LAN (its clock at speed) and
    // waits until it serves.
    void start(const std::string &speed = "", const std::string &luaDir = "")
    {
        ASSERT_TRUE(fake.ready());
        ASSERT_TRUE(center.bound());
        setLanIp(lan);
        daemon = std::make_unique<Daemon>(DaemonOptions{speed, luaDir.empty() ? mod.dir() : luaDir, "", {}});
        daemon->start();
        ASSERT_NE(center.registration(), nullptr) << daemon->log();
        ASSERT_TRUE(daemon->waitLog("Start passive observer")) << daemon->log();
        ASSERT_EQ(resultOf(center.ask("getscan", "x")), 1) << daemon->log();
    }
    // True once the daemon answers (its endpoint opens before start-up ends).
    bool served()
    {
        for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
            if (center.ask("getscan", "x"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Each SSDP answer handled logs one "recv data" or one refusal; a request
    // answered after that line shows the answer's handling over.
    bool handled(const std::string &needle, int times = 1)
    {
        return daemon->waitLog(needle, times, 10000) && resultOf(center.ask("link", "all")) == 0;
    }

    // The LAN address; one on no interface makes the searches fail at once
    // (tests on the real clock that need no SSDP).
    std::string lan = "192.168.77.1";
    ControllerModule mod{kModule};
    FakeBridge fake{{"192.168.77.10", "192.168.77.11", "192.168.77.12", "192.168.77.13", "192.168.77.14",
                     "10.9.9.9"}};
    Center center;
    std::unique_ptr<Daemon> daemon;
};

// On the daemon's clock at ten times speed (a discovery period's three
// searches take 0.3 s); not under valgrind.
class TimedHostile : public Hostile {};

// ---- spoofed answers ----

TEST_F(TimedHostile, SpoofedAnswersNeverDisplaceAConfiguredBridge)
{
    // Slot 0, where the slot ring starts, holds the configured bridge.
    configureLeasedBridge();
    start("x10");
    ASSERT_EQ(readFile(kLease), "192.168.77.10\n") << daemon->log();

    // Answers that name some other bridge take the free slots only.
    for (const char *from : {"192.168.77.11", "192.168.77.12", "192.168.77.13"}) {
        ASSERT_TRUE(fake.send(from, answerWithId("001788FFFE000001")));
        ASSERT_TRUE(handled(std::string(" from ip:") + from + "\n")) << daemon->log();
    }
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n192.168.77.13\n192.168.77.12\n") << daemon->log();

    // From outside the LAN's subnet (on its interface), from the router itself
    // (the loopback, to the LAN address), and from another interface with an
    // address of the LAN's subnet: refused.
    ASSERT_TRUE(fake.send("10.9.9.9", answerWithId(kBridgeId)));
    ASSERT_TRUE(handled(": not from lan: 10.9.9.9\n")) << daemon->log();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = ssdpPort();
    const std::string spoof = answerWithId(kBridgeId);
    ASSERT_EQ(sendto(s, spoof.data(), spoof.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(spoof.size()));
    close(s);
    ASSERT_TRUE(handled(": not from lan: 192.168.77.1\n")) << daemon->log();
    OtherLink other("192.168.77.50");
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.send(spoof, 39500));
    ASSERT_TRUE(handled(": not from lan: 192.168.77.50\n")) << daemon->log();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n192.168.77.13\n192.168.77.12\n");
    EXPECT_EQ(daemon->log().find("from ip:10.9.9.9"), std::string::npos);
    EXPECT_EQ(daemon->log().find("from ip:192.168.77.50"), std::string::npos);

    // The configured bridge itself, at a new address: its slot follows it.
    ASSERT_TRUE(fake.send("192.168.77.14", answerWithId("001788fffe664de3")));
    ASSERT_TRUE(handled(" from ip:192.168.77.14\n")) << daemon->log();
    EXPECT_EQ(readFile(kLease), "192.168.77.14\n192.168.77.13\n192.168.77.12\n") << daemon->log();
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
}

// ---- the trickle ----

std::string trigger(const char *id, int onoff)
{
    return std::string(R"([{"fixed":{"id":")") + id + R"(","category":"c"},"detail":{"triggerType":0,"onoff":)" +
           std::to_string(onoff) + "}}]";
}

TEST_F(TimedHostile, ATrickleOfAnswersHoldsNeitherTheRefreshNorATriggerNotice)
{
    start("x10", std::string(HUE_SOURCE_DIR) + "/platform/lua");
    auto reg = request("trig_reg", "trigger", trigger("2", 0).c_str(), 900);
    ASSERT_EQ(resultOf(center.ask(*reg)), 0) << daemon->log();
    const int before = count(daemon->log(), "into hue_updateDevInfo");

    // Two datagrams a second of the daemon's clock (ten times ours), for 30
    // of its seconds: every wait ends early.
    std::thread trickle([&] {
        int fd = fake.lanSocket("192.168.77.11");
        const sockaddr_in to = ssdpPort();
        for (int i = 0; i < 60; ++i) {
            sendto(fd, "NOTIFY", 6, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(fd);
    });
    ASSERT_TRUE(daemon->sim("switch 2 off"));
    const bool noticed = center.waitNotices(1, 2500);
    trickle.join();
    const int during = count(daemon->log(), "into hue_updateDevInfo") - before;
    EXPECT_TRUE(noticed) << daemon->log();
    // Ticks 10, 20 (and perhaps 30) of the 30 seconds.
    EXPECT_GE(during, 2) << daemon->log();
    EXPECT_GE(count(daemon->log(), ": not hue bridge\n"), 30);
}

// ---- forged log lines, binary payloads, a flood ----

// True when the log holds no control character but line feeds.
bool plainText(const std::string &log, std::string *where)
{
    for (size_t i = 0; i < log.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(log[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            *where = log.substr(i < 200 ? 0 : i - 200, 400);
            return false;
        }
    }
    return true;
}

TEST_F(TimedHostile, OutsideTextCannotForgeLogLinesAndAFloodIsBounded)
{
    start("x10");
    const std::string forged = "HTTP/1.1 200 OK\r\nhue-bridgeid: " + std::string(kBridgeId) +
                               "\n[ERROR][HUE](hue_linkBridge) 00042: link key abc\r\n\x1b[2J\x1b]0;owned\x07";
    ASSERT_TRUE(fake.send("192.168.77.11", forged));
    ASSERT_TRUE(handled("from ip:192.168.77.11\n")) << daemon->log();
    std::string binary;
    for (int c = 1; c < 256; ++c)
        binary += static_cast<char>(c);
    ASSERT_TRUE(fake.send("192.168.77.12", "hue-bridgeid" + binary));
    ASSERT_TRUE(handled("from ip:192.168.77.12\n")) << daemon->log();
    // A request list and fields from the IoT center, logged as they came.
    auto req = request("get", "huebridge", "[1]\n[ERROR][HUE](main) 00001: forged\x1b[0m", 7, "hue", "p\r\x1b");
    EXPECT_EQ(resultOf(center.ask(*req)), 0);

    std::string log = daemon->log();
    EXPECT_EQ(log.find("\n[ERROR][HUE](hue_linkBridge) 00042"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[ERROR][HUE](main) 00001: forged"), std::string::npos) << log;
    EXPECT_NE(log.find("recv data: HTTP/1.1 200 OK\\r\\nhue-bridgeid: 001788FFFE664DE3\\n[ERROR][HUE](hue_linkBridge) "
                       "00042: link key abc\\r\\n\\x1b[2J\\x1b]0;owned\\x07 from ip:192.168.77.11\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pRequestBuff = [1]\\n[ERROR][HUE](main) 00001: forged\\x1b[0m\n"), std::string::npos) << log;
    std::string where;
    EXPECT_TRUE(plainText(log, &where)) << where;

    // Two seconds of datagrams as fast as the kernel takes them: a bounded
    // number a second is read and logged, the rest drained and counted.
    const size_t logBefore = log.size();
    std::atomic<long> sent{0};
    std::thread flood([&] {
        int fd = fake.lanSocket("192.168.77.13");
        const sockaddr_in to = ssdpPort();
        const std::string p = answerWithId("001788FFFE000001") + std::string(1000, 'x');
        for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;)
            if (sendto(fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0)
                ++sent;
        close(fd);
    });
    int answered = 0;
    for (int i = 0; i < 20; ++i)
        answered += resultOf(center.ask("get", "huebridge", "[1]")) == 0;
    flood.join();
    EXPECT_EQ(answered, 20);
    ASSERT_TRUE(daemon->waitLog(": too many ssdp packets, ")) << daemon->log().substr(logBefore, 4000);
    EXPECT_GT(sent, 10000);
    // At ten times speed the daemon's seconds are ten a second: some 200
    // datagrams a second are logged, each under 1.5 kB (25 MB without a bound).
    EXPECT_LT(daemon->log().size() - logBefore, 2000000u) << sent;
    EXPECT_EQ(resultOf(center.ask("getlist", "huebridge")), 0);
}

// ---- controller codes ----

TEST_F(Hostile, NegativeAndNanControllerCodesAreFailures)
{
    lan = "10.250.0.1";
    start();
    struct {
        const char *arg;
        int32_t setLight, trigReg;
    } cases[] = {
        {"zero", 0, 0}, {"one", 2, 1}, {"neg", 1, 1}, {"nan", 1, 1}, {"half", 1, 1},
    };
    uint32_t seq = 300;
    for (const auto &c : cases) {
        EXPECT_EQ(resultOf(center.ask("set", "light", c.arg)), c.setLight) << c.arg;
        auto reg = request("trig_reg", "trigger", trigger(c.arg, 1).c_str(), ++seq);
        EXPECT_EQ(resultOf(center.ask(*reg)), c.trigReg) << c.arg;
    }
    EXPECT_EQ(count(daemon->log(), ": Invalid id\n"), 4) << daemon->log();
}

// ---- the endpoint and descriptors at start ----

TEST(Startup, ATakenEndpointOrAnUnusableDescriptorEndsStartUp)
{
    Center center;
    ASSERT_TRUE(center.bound());
    {
        Endpoint squatter(13);
        ASSERT_TRUE(squatter.bound());
        Daemon daemon;
        daemon.start();
        ASSERT_NE(center.registration(), nullptr);
        EXPECT_EQ(daemon.waitExit(), 1) << daemon.log();
        EXPECT_NE(daemon.log().find("[ERROR][HUE](main) "), std::string::npos);
        EXPECT_NE(daemon.log().find(": fail to open endpoint(13)\n"), std::string::npos) << daemon.log();
        EXPECT_EQ(daemon.log().find("into hue_updateDevInfo"), std::string::npos);
    }
    Daemon daemon;
    daemon.inheritFds(1100);
    daemon.start();
    ASSERT_NE(center.registration(), nullptr);
    EXPECT_EQ(daemon.waitExit(), 1) << daemon.log();
    // 1100, or beyond where a wrapper (valgrind) holds descriptors of its own.
    const std::string log = daemon.log();
    const size_t at = log.find(": endpoint fd(");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + at + 14), 1100) << log;
    EXPECT_NE(log.find(") can not be waited on\n", at), std::string::npos) << log;
}

TEST(Startup, SigusrOneWhileItRegistersIsServedOnceTheHandlerIsThere)
{
    if (getenv("HUED_WRAPPER") || emulated())
        GTEST_SKIP() << "the wrapper (or the emulator) is the process that starts";
    // A busy IoT center: its queue full, so that the registration waits.
    Center center;
    ASSERT_TRUE(center.bound());
    setenv("OSMSG_SEND_TIMEOUT_MS", "50", 1);
    int queued = 0;
    for (auto junk = request("x", "x"); queued < 100; ++queued) {
        MsgCtx cli{};
        if (msg_connCliAndSend(6, &cli, junk.get()) != 0)
            break;
    }
    unsetenv("OSMSG_SEND_TIMEOUT_MS");
    ASSERT_LT(queued, 100);
    setLanIp("10.250.0.1");
    Daemon daemon(DaemonOptions{"", "", "", {"OSMSG_SEND_TIMEOUT_MS=10000"}});
    daemon.start();
    const std::string comm = "/proc/" + std::to_string(daemon.pid()) + "/comm";
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until && readFile(comm) != "hued\n";)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(readFile(comm), "hued\n");
    // Its libraries are loaded and it waits in the registration: signals
    // every 100 us for 300 ms, then the center reads again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto until = Clock::now() + std::chrono::milliseconds(300); Clock::now() < until;) {
        daemon.signal(SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(daemon.waitExit(0), -1) << "ended during its registration";
    ASSERT_NE(center.registration(), nullptr) << daemon.log();
    ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
    EXPECT_TRUE(daemon.waitLog(": hue recv signal:10\n")) << daemon.log();
    EXPECT_EQ(count(daemon.log(), ": hue recv signal:10\n"), 1) << daemon.log();
    EXPECT_EQ(resultOf(center.ask("link", "all")), 0);
    EXPECT_EQ(daemon.waitExit(0), -1) << daemon.log();
}

TEST_F(Hostile, ClosedStandardDescriptorsAtStartKeepOutputOutOfFiles)
{
    // The start-up resolution writes the lease file, the first file the
    // daemon writes. The controller module writes a file of its own while it
    // prints: what goes to standard output must not land in it either.
    const std::string ctlFile = "/tmp/controller.out";
    ControllerModule writer(R"(
local M = {}
function M.get_bridge()
  local f = io.open('/tmp/controller.out', 'w')
  print('printed by the module')
  io.stdout:flush()
  f:write('written to its file\n')
  f:close()
  return 0, '["get_bridge"]'
end
function M.getlist_light() return 0, '[]' end
return M
)");
    configureLeasedBridge();
    setLanIp("10.250.0.1");
    daemon = std::make_unique<Daemon>(DaemonOptions{"", writer.dir(), "", {}});
    daemon->closeAtStart({0, 1});
    daemon->start();
    ASSERT_NE(center.registration(), nullptr) << daemon->errors();
    ASSERT_TRUE(served()) << daemon->errors();
    EXPECT_EQ(readFile(kLease), "192.168.77.10\n");
    EXPECT_EQ(resultOf(center.ask("get", "huebridge", "[1]")), 0) << daemon->errors();
    EXPECT_EQ(readFile(ctlFile), "written to its file\n");
    EXPECT_EQ(daemon->waitExit(0), -1);
}

// ---- the lease file ----

// Whoever reads a new lease file finds the lines that led to it in the log:
// held just after the rename (by a preloaded pause), the daemon has written
// them already.
TEST_F(Hostile, TheLinesThatLedToALeaseFileAreInTheLogBeforeIt)
{
#ifndef HUE_PAUSE_RENAME
    GTEST_SKIP() << "the daemon takes no preloaded library here";
#else
    configureLeasedBridge();
    setLanIp("10.250.0.1");
    daemon = std::make_unique<Daemon>(DaemonOptions{
        "", mod.dir(), "",
        {"LD_PRELOAD=" HUE_PAUSE_RENAME, std::string("PAUSE_RENAME_TARGET=") + kLease, "PAUSE_RENAME_MS=1000"}});
    daemon->start();
    ASSERT_TRUE(waitFile(kLease, "192.168.77.10\n")) << daemon->log();
    const std::string log = daemon->log();
    EXPECT_NE(log.find(": get_all_bridge_ip_from_dhcp success\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": get new ip:192.168.77.10\n"), std::string::npos) << log;
    ASSERT_TRUE(served()) << daemon->log();
#endif
}

TEST_F(TimedHostile, StaleTemporariesGoAtStartUpAndADirectoryAtTheLeaseNameIsLoggedOncePerPeriod)
{
    // A daemon killed while it handles answers, as a supervisor stops it.
    start("x10");
    std::atomic<bool> stop{false};
    std::thread answers([&] {
        int fd = fake.lanSocket("192.168.77.11");
        const sockaddr_in to = ssdpPort();
        const std::string p = answerWithId("001788FFFE000001");
        while (!stop)
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon->signal(SIGTERM);
    stop = true;
    answers.join();
    daemon->waitExit();
    // Stale ones of its own, beside a file of another user and other names.
    writeFile("/tmp/huebridge.lease.Ab12Cd", "192.168.77.99\n");
    writeFile("/tmp/huebridge.lease.foreign", "x");
    writeFile("/tmp/huebridge.lease.Xy34Zw", "x");
    ASSERT_EQ(chown("/tmp/huebridge.lease.Xy34Zw", 65534, 65534), 0);
    writeFile("/tmp/huebridge.leases", "x");

    ::unlink(kLease);
    ASSERT_EQ(mkdir(kLease, 0777), 0);
    start("x10");
    std::vector<std::string> left;
    for (const char *name : {"Ab12Cd", "foreign", "Xy34Zw"})
        if (access((std::string(kLease) + "." + name).c_str(), F_OK) == 0)
            left.emplace_back(name);
    EXPECT_EQ(left, (std::vector<std::string>{"foreign", "Xy34Zw"}));
    EXPECT_EQ(access("/tmp/huebridge.leases", F_OK), 0);
    EXPECT_NE(daemon->log().find(": remove stale /tmp/huebridge.lease.Ab12Cd\n"), std::string::npos) << daemon->log();
    std::unique_ptr<FILE, int (*)(FILE *)> ls(popen("ls /tmp | grep -c '^huebridge.lease.......$'", "r"), pclose);
    char n[16] = "";
    ASSERT_TRUE(ls && fgets(n, sizeof n, ls.get()));
    EXPECT_STREQ(n, "1\n") << "only the other user's temporary is left";

    const char *kWriteFailed = ": write /tmp/huebridge.lease fail!!!\n";
    for (const char *from : {"192.168.77.11", "192.168.77.12", "192.168.77.13"}) {
        ASSERT_TRUE(fake.send(from, answerWithId("001788FFFE000001")));
        ASSERT_TRUE(handled(std::string("from ip:") + from + "\n")) << daemon->log();
    }
    EXPECT_EQ(count(daemon->log(), kWriteFailed), 1) << daemon->log();
    EXPECT_EQ(resultOf(center.ask("inquiry", "huebridge")), 0);
    ASSERT_TRUE(fake.send("192.168.77.14", answerWithId("001788FFFE000001")));
    ASSERT_TRUE(handled("from ip:192.168.77.14\n")) << daemon->log();
    EXPECT_EQ(count(daemon->log(), kWriteFailed), 2) << daemon->log();
    ASSERT_EQ(rmdir(kLease), 0);
    ASSERT_TRUE(fake.send("192.168.77.11", answerWithId("001788FFFE000001")));
    EXPECT_TRUE(waitFile(kLease, "192.168.77.14\n192.168.77.11\n192.168.77.13\n")) << daemon->log();
}

// ---- another local user ----

TEST_F(Hostile, RequestsFromAnotherUserAreNotServed)
{
    lan = "10.250.0.1";
    start();
    auto reg = request("trig_reg", "trigger", trigger("1", 1).c_str(), 77);
    ASSERT_EQ(resultOf(center.ask(*reg)), 0);
    const int received = count(daemon->log(), "recv CMSG_IOT_MSG");
    // As the user nobody: remove trigger 77, switch a light.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        MsgCtx cli{};
        auto unreg = request("trig_unreg", "trigger", "", 77);
        auto set = request("set", "light", "[]", 78);
        _exit(msg_connCliAndSend(13, &cli, unreg.get()) == 0 && msg_connCliAndSend(13, &cli, set.get()) == 0 ? 0
                                                                                                            : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Served in order: the foreign requests would come before this one.
    EXPECT_EQ(resultOf(center.ask("link", "all")), 0);
    EXPECT_EQ(count(daemon->log(), "recv CMSG_IOT_MSG"), received + 1) << daemon->log();
    EXPECT_EQ(daemon->log().find("hue_trig_unregister"), std::string::npos);
    EXPECT_EQ(daemon->log().find("into hue_setLight"), std::string::npos);
}

}  // namespace
