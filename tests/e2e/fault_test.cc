// Faults around the real binary: an IoT center that is gone or does not
// read, a controller that hangs, files that other programs rewrite or take
// away under the daemon, a /tmp it cannot write, a flood of SSDP datagrams,
// and a log reader that goes away. Whatever happens, the daemon must answer
// every request exactly once and serve on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

// Answers every call at once with code 0 and its own name, except
// getlist_bridge: it first waits for a line on the FIFO $HUE_TEST_FIFO, which
// lets a test hold the daemon inside a controller call.
const char *kModule = R"(
-- Calls are noted where /tmp can be written; some tests take it away.
local noted = note
local function note(...) pcall(noted, ...) end
local M = {}
for _, name in ipairs({'get_bridge', 'set_light', 'set_mulLight', 'hue_sync_ip_info', 'getscan_light',
                       'getscan_bridge', 'link_bridge'}) do
  M[name] = function(...) note(name, ...) return 0, '["' .. name .. '"]' end
end
for _, name in ipairs({'startscan_light', 'unlink_bridge', 'check_id'}) do
  M[name] = function(...) note(name, ...) return 0 end
end
function M.getlist_bridge(list)
  note('getlist_bridge')
  local f = io.open(os.getenv('HUE_TEST_FIFO'), 'r')
  local line = f:read('*l')
  f:close()
  note('getlist_bridge done', line)
  return 0, '["getlist_bridge"]'
end
function M.getlist_light(...)
  note('getlist_light')
  return 0, '[{"fixed":{"id":"1"},"detail":{"isOnline":"online","on":1}}]'
end
return M
)";

using Clock = std::chrono::steady_clock;

// Sends a request without waiting for its reply; false when it was not sent.
bool post(const char *op, const char *object, uint32_t seq, const char *list = "")
{
    auto env = request(op, object, list, seq);
    MsgCtx cli{};
    return msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, env.get()) == 0;
}

// The sequence numbers of the replies that arrive on ep until it has been
// quiet for quietMs.
std::vector<uint32_t> drain(Endpoint &ep, int quietMs = 300)
{
    std::vector<uint32_t> seqs;
    while (const MsgEnvelope *env = ep.receive(quietMs))
        if (env->type == hue::CMSG_IOT_MSG)
            seqs.push_back(env->body.iot.header.seqNum);
    return seqs;
}

std::string waitCalls(const ControllerModule &mod, const std::string &needle, int timeoutMs = 10000)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until && mod.calls().find(needle) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mod.calls();
}

class Faults : public testing::Test {
protected:
    // dir: where the daemon's output goes (empty: under /tmp); prepare runs
    // before the daemon starts.
    void start(DaemonOptions opts = {}, const std::string &dir = "",
               const std::function<void(Daemon &)> &prepare = nullptr)
    {
        opts.luaDir = mod.dir();
        opts.env.push_back("HUE_TEST_FIFO=" + fifo);
        daemon = dir.empty() ? std::make_unique<Daemon>(std::move(opts))
                             : std::make_unique<Daemon>(std::move(opts), dir);
        if (prepare)
            prepare(*daemon);
        ASSERT_TRUE(center->bound());
        daemon->start();
        ASSERT_NE(center->registration(), nullptr) << daemon->log() << daemon->errors();
        // Refused until the endpoint is open; served only once start-up is over.
        const MsgEnvelope *r = nullptr;
        for (auto until = Clock::now() + std::chrono::seconds(10); !r && Clock::now() < until;) {
            r = center->ask("getscan", "x");
            if (!r)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(resultOf(r), 1) << daemon->log();
    }
    // The daemon still runs and answers a request as it should.
    void servesOn()
    {
        EXPECT_EQ(listOf(center->ask("get", "huebridge", "[1]")), "[\"get_bridge\"]") << daemon->log();
        EXPECT_EQ(daemon->waitExit(0), -1) << daemon->log();
    }
    ControllerModule mod{kModule};
    std::string fifo = mod.dir() + "/fifo";
    std::unique_ptr<Center> center = std::make_unique<Center>();
    std::unique_ptr<Daemon> daemon;
};

// ---- the IoT center ----

struct CenterCase {
    const char *name;
    bool bound;  // endpoint 6 bound (but not read) while the requests arrive
};
void PrintTo(const CenterCase &c, std::ostream *os) { *os << c.name; }

class CenterGone : public Faults, public testing::WithParamInterface<CenterCase> {};

TEST_P(CenterGone, RepliesGiveUpInBoundedTimeAndTheDaemonServesOn)
{
    // Each reply the daemon cannot hand over costs it at most the send
    // time-out; then it goes on with the next request.
    start(DaemonOptions{"", "", "", {"OSMSG_SEND_TIMEOUT_MS=200"}});
    std::unique_ptr<Endpoint> deaf;
    center.reset();
    if (GetParam().bound)
        deaf = std::make_unique<Endpoint>(6);
    const int n = 20;  // twice the queue of a datagram socket that is not read
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(post("get", "huebridge", 1000 + i, "[1]")) << i;
    ASSERT_TRUE(daemon->waitLog("into hue_getHueBridge,", n, 20000)) << daemon->log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(took, n * 200 + 2000);  // no send waits longer than its time-out
    if (deaf) {
        // What was queued arrives once, in order; the rest is lost.
        std::vector<uint32_t> got = drain(*deaf, 100);
        EXPECT_FALSE(got.empty());
        EXPECT_LT(got.size(), static_cast<size_t>(n));
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_LT(got[i - 1], got[i]);
        deaf.reset();
    }
    center = std::make_unique<Center>();
    servesOn();
}

INSTANTIATE_TEST_SUITE_P(Center, CenterGone,
                         testing::Values(CenterCase{"Absent", false}, CenterCase{"NotReading", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Faults, SignalsDoNotStretchASendThatWaits)
{
    // While a reply waits for room at a center that does not read, LAN
    // address signals keep arriving; the send must still give up on time.
    start(DaemonOptions{"", "", "", {"OSMSG_SEND_TIMEOUT_MS=300"}});
    center.reset();
    Endpoint deaf(6);
    for (int i = 0; i < 11; ++i)  // fills its queue
        ASSERT_TRUE(post("get", "huebridge", 1000 + i, "[1]"));
    ASSERT_TRUE(daemon->waitLog("into hue_getHueBridge,", 11));
    for (int i = 11; i < 15; ++i)
        ASSERT_TRUE(post("get", "huebridge", 1000 + i, "[1]"));
    const auto until = Clock::now() + std::chrono::milliseconds(4 * 300 + 1500);
    while (Clock::now() < until && count(daemon->log(), "into hue_getHueBridge,") < 15) {
        daemon->signal(SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count(daemon->log(), "into hue_getHueBridge,"), 15);
}

// ---- a controller call that hangs ----

// Its checks hold the loop to real time.
class TimedFaults : public Faults {};

TEST_F(TimedFaults, AHangingControllerHoldsTheLoopThenEveryRequestIsAnsweredOnceInOrder)
{
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start(DaemonOptions{"x20", "", "", {}});
    ASSERT_TRUE(daemon->waitLog("into hue_updateDevInfo", 2)) << daemon->log();  // ticks run
    center.reset();
    auto ep = std::make_unique<Endpoint>(6);
    ASSERT_TRUE(post("getlist", "huebridge", 500));
    ASSERT_NE(waitCalls(mod, "getlist_bridge\n").find("getlist_bridge\n"), std::string::npos);
    // What the request logged before the call reached the log before the call.
    EXPECT_NE(daemon->log().find("into hue_getHueBridgeList"), std::string::npos) << daemon->log();
    const int refreshes = count(daemon->log(), "into hue_updateDevInfo");
    for (uint32_t seq = 501; seq <= 505; ++seq)
        ASSERT_TRUE(post("get", "huebridge", seq, "[1]"));
    daemon->signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // 20 s of the daemon's clock
    EXPECT_EQ(count(daemon->log(), "into hue_updateDevInfo"), refreshes) << "ticked while held";
    EXPECT_EQ(count(daemon->log(), "hue recv signal"), 0);

    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "go\n", 3), 3);
    close(w);
    EXPECT_EQ(drain(*ep), (std::vector<uint32_t>{500, 501, 502, 503, 504, 505})) << daemon->log();
    ep.reset();
    // The signal is taken over at the first return from a wait after the held
    // call, ahead of the requests that queued meanwhile; the ticks resume.
    EXPECT_TRUE(daemon->waitLog(sigusr1Logged()));
    EXPECT_TRUE(daemon->waitLog("into hue_updateDevInfo", refreshes + 1)) << daemon->log();
    const std::string log = daemon->log();
    EXPECT_LT(log.find("into hue_getHueBridgeList"), log.find(sigusr1Logged()));
    EXPECT_LT(log.find(sigusr1Logged()), log.find("into hue_getHueBridge,"));
    center = std::make_unique<Center>();
    servesOn();
}

// ---- the configuration file rewritten between requests ----

// "detail"."spaceId" of light 1 in a light list, or why there is none.
std::string spaceIdOf(const MsgEnvelope *r)
{
    hue::JsonPtr list(json_tokener_parse(listOf(r).c_str()));
    json_object *e, *d, *v;
    if (!list || !json_object_is_type(list.get(), json_type_array) || !(e = json_object_array_get_idx(list.get(), 0)))
        return "(no list: " + listOf(r) + ")";
    if (!json_object_object_get_ex(e, "detail", &d) || !json_object_object_get_ex(d, "spaceId", &v))
        return "(none)";
    return json_object_get_string(v);
}

TEST_F(Faults, EachRequestReadsTheConfigurationAsItIsThen)
{
    const std::string path = "/etc/config/philips_hue";
    auto light = [](const std::string &option) { return "config light '1'\n" + option; };
    // In order; a file that cannot be loaded merges nothing, so the reply
    // shows what the last good file merged into the cache.
    struct Step {
        const char *what;
        std::string content;  // "(none)": no file; "(dir)": a directory in its place
        const char *spaceId;
    } steps[] = {
        {"first", light("\toption spaceId 'kitchen'\n"), "kitchen"},
        {"rewritten", light("\toption spaceId 'hall'\n"), "hall"},
        {"cut inside a quote", light("\toption spaceId 'ha"), "hall"},
        {"without spaceId", light(""), "1"},
        {"binary", std::string("\0\xff\x01config\0light '1'\n\toption\0", 28), "1"},
        {"renamed into place", light("\toption spaceId 'den'\n"), "den"},
        {"removed", "(none)", "den"},
        {"a directory", "(dir)", "den"},
        {"empty", "", "den"},
        {"long lines", light("\toption note '" + std::string(200000, 'n') + "'\n\toption spaceId 'attic'\n"), "attic"},
        {"bridge and light", "config bridge 'b'\n\toption linkKey 'k'\n" + light("\toption spaceId 'loft'\n"), "loft"},
    };
    start();
    const std::string loadFailed = ": load /etc/config/philips_hue fail!\n";
    const int before = count(daemon->log(), loadFailed);
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        ::rmdir(path.c_str());
        if (st.content == "(none)") {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else if (st.content == "(dir)") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (std::strcmp(st.what, "renamed into place") == 0) {
            writeFile(path + ".new", st.content);
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        } else {
            writeFile(path, st.content);  // truncated and written again
        }
        const MsgEnvelope *r = center->ask("getlist", "light");
        EXPECT_EQ(resultOf(r), 0);
        EXPECT_EQ(spaceIdOf(r), st.spaceId);
    }
    ::rmdir(path.c_str());
    // The cut, binary, missing and directory files; an empty one is an empty package.
    EXPECT_EQ(count(daemon->log(), loadFailed), before + 4) << daemon->log();
    servesOn();
}

// ---- SSDP replies and the files in /tmp ----

const char *kLease = "/tmp/huebridge.lease";
const char *kHueReply = "HTTP/1.1 200 OK\r\nhue-bridgeid: 001788FFFE664DE3\r\nST: upnp:rootdevice\r\n\r\n";

// The simulated bridges' addresses the tests send from, on the LAN (answers
// from anywhere else are refused).
std::vector<std::string> lanHosts()
{
    std::vector<std::string> hosts;
    for (int i : {10, 2, 3, 4, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29})
        hosts.push_back("192.168.77." + std::to_string(i));
    return hosts;
}

// The flags /tmp is mounted with, to keep on a remount (ST_* equal MS_*).
unsigned long tmpFlags()
{
    struct statvfs v {};
    statvfs("/tmp", &v);
    return v.f_flag & (ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_NOATIME | ST_NODIRATIME | ST_RELATIME);
}

// The lease file's text once it is `text`, or what it holds when timeoutMs
// ran out: "get new ip" is logged before the file is renamed into place.
std::string leaseOnce(const std::string &text, int timeoutMs = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string now = readFile(kLease);
    while (now != text && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = readFile(kLease);
    }
    return now;
}

std::vector<std::string> leaseTemps()
{
    std::vector<std::string> found;
    std::unique_ptr<FILE, int (*)(FILE *)> ls(popen("ls /tmp", "r"), pclose);
    char line[256];
    while (ls && fgets(line, sizeof line, ls.get()))
        if (std::strncmp(line, "huebridge.lease.", 16) == 0)
            found.emplace_back(line);
    return found;
}

// A discovery period open on the LAN of a simulated bridge (whose searches
// the tests ignore: they send the replies themselves, over loopback), with
// the daemon's own files under /run.
class TimedOnTheLan : public Faults {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.ready());
        ::unlink(kLease);
        setLanIp("192.168.77.1");
        char tmpl[] = "/run/huefault.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        start(DaemonOptions{"x10", "", "", {}}, tmpl);
        ASSERT_TRUE(fake.waitSearches(1)) << daemon->log();
    }
    // One datagram from src (an address of the simulated bridges) to the
    // daemon's SSDP port.
    bool ssdpReply(const std::string &src, const std::string &payload) { return fake.send(src, payload); }
    FakeBridge fake{lanHosts()};
};

struct TmpCase {
    const char *name;
    const char *logged;                        // what the failed write logs
    bool (*takeAway)(), (*giveBack)();
};
void PrintTo(const TmpCase &c, std::ostream *os) { *os << c.name; }

class TimedLeaseUnwritable : public TimedOnTheLan, public testing::WithParamInterface<TmpCase> {};

TEST_P(TimedLeaseUnwritable, TheAddressIsKeptAndWrittenWithTheNextReplyOnceTmpIsBack)
{
    // A file published before: a failed write must leave it as it was.
    ASSERT_TRUE(ssdpReply("192.168.77.4", kHueReply));
    ASSERT_EQ(leaseOnce("192.168.77.4\n"), "192.168.77.4\n");
    ASSERT_TRUE(GetParam().takeAway()) << std::strerror(errno);
    ASSERT_TRUE(ssdpReply("192.168.77.2", kHueReply));
    EXPECT_TRUE(daemon->waitLog(GetParam().logged)) << daemon->log();
    servesOn();
    EXPECT_EQ(readFile(kLease), "192.168.77.4\n");
    ASSERT_TRUE(GetParam().giveBack()) << std::strerror(errno);
    EXPECT_EQ(readFile(kLease), "192.168.77.4\n");
    EXPECT_EQ(leaseTemps(), std::vector<std::string>{});
    ASSERT_TRUE(ssdpReply("192.168.77.3", kHueReply));
    EXPECT_EQ(leaseOnce("192.168.77.4\n192.168.77.2\n192.168.77.3\n"), "192.168.77.4\n192.168.77.2\n192.168.77.3\n");
    EXPECT_EQ(leaseTemps(), std::vector<std::string>{});
}

unsigned long long l_tmpSize;

INSTANTIATE_TEST_SUITE_P(
    Tmp, TimedLeaseUnwritable,
    testing::Values(
        // A read-only mount: root's privileges do not reach past it.
        TmpCase{"ReadOnly", ": open /tmp/huebridge.lease fail!!!\n",
                [] {
                    return mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | tmpFlags(), nullptr) == 0;
                },
                [] { return mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | tmpFlags(), nullptr) == 0; }},
        // A full tmpfs: the temporary file is made, its lines do not fit.
        TmpCase{"Full", ": write /tmp/huebridge.lease fail!!!\n",
                [] {
                    // Shrunk to a little more than it holds, then filled up.
                    struct statvfs v {};
                    statvfs("/tmp", &v);
                    l_tmpSize = static_cast<unsigned long long>(v.f_blocks) * v.f_frsize;
                    const auto used = static_cast<unsigned long long>(v.f_blocks - v.f_bfree) * v.f_frsize;
                    const std::string size = "size=" + std::to_string(used + (256 << 10));
                    if (mount(nullptr, "/tmp", nullptr, MS_REMOUNT | tmpFlags(), size.c_str()) != 0)
                        return false;
                    int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    const std::string page(4096, 'f');
                    while (write(fd, page.data(), page.size()) > 0) {
                    }
                    return close(fd) == 0 && errno == ENOSPC;
                },
                [] {
                    ::unlink("/tmp/filler");
                    const std::string size = "size=" + std::to_string(l_tmpSize);
                    return mount(nullptr, "/tmp", nullptr, MS_REMOUNT | tmpFlags(), size.c_str()) == 0;
                }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TimedOnTheLan, AnAddressFileThatVanishesOrBreaksChangesNothing)
{
    const std::string path = "/tmp/runtime_ip_info_lan";
    struct {
        const char *what;
        std::string content;  // "(none)": removed; "(dir)": a directory in its place
    } cases[] = {
        {"removed", "(none)"}, {"empty", ""}, {"cut", "{\"lan_ip\":\"192.16"},
        {"without lan_ip", "{\"wan_ip\":\"10.0.0.1\"}"}, {"a directory", "(dir)"},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ++k;
        ::unlink(path.c_str());
        if (c.content == "(dir)")
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else if (c.content != "(none)")
            writeFile(path, c.content);
        daemon->signal(SIGUSR1);
        EXPECT_TRUE(daemon->waitLog("(signale_handler) ", 2 * k)) << daemon->log();
        EXPECT_TRUE(daemon->waitLog(": fail to get lan ip\n", k));
        // A new discovery period cannot start; the open one goes on.
        EXPECT_TRUE(daemon->waitLog(": generate_ssdp_fd fail\n", k - 1));
        const MsgEnvelope *r = center->ask("inquiry", "huebridge");
        ASSERT_NE(r, nullptr);
        EXPECT_NE(resultOf(r), 0);
        EXPECT_TRUE(daemon->waitLog(": generate_ssdp_fd fail\n", k));
        const std::string bridge = "192.168.77." + std::to_string(10 + k);
        ASSERT_TRUE(ssdpReply(bridge, kHueReply));
        EXPECT_TRUE(daemon->waitLog("get new ip:" + bridge)) << daemon->log();
        ::rmdir(path.c_str());
    }
    EXPECT_EQ(count(daemon->log(), ": ip change from"), 0);
    // A FIFO in its place (anyone can make one in /tmp) must not hold the
    // loop: reading it would wait for a writer that never comes.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    daemon->signal(SIGUSR1);
    EXPECT_TRUE(daemon->waitLog(": fail to get lan ip\n", k + 1)) << daemon->log();
    const MsgEnvelope *r = center->ask("inquiry", "huebridge");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(resultOf(r), 0);
    servesOn();
    ::unlink(path.c_str());
    setLanIp("192.168.77.1");
    daemon->signal(SIGUSR1);
    EXPECT_TRUE(daemon->waitLog(": IP has not change:192.168.77.1\n")) << daemon->log();
    servesOn();
}

TEST_F(TimedOnTheLan, AFloodOfRepliesKeepsRequestsServedAndTheSlotsBounded)
{
    // From ten senders, faster than the loop reads and larger than its
    // buffer: replies with the bridge id within the first 511 bytes, beyond
    // them, behind a zero byte, at the very end of a full buffer; empty and
    // maximal datagrams.
    const std::string big(65507, 'b');
    const std::vector<std::string> payloads = {
        kHueReply,
        std::string(600, 'x') + "hue-bridgeid: 1\r\n",
        std::string("HTTP/1.1 200 OK\r\n\0hue-bridgeid: 1\r\n", 36),
        std::string(511 - 12, 'y') + "hue-bridgeid" + std::string(4000, 'z'),
        "",
        "hue-bridgeid" + big.substr(12),
        big,
    };
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<int> socks;
    for (int i = 0; i < 10; ++i)
        socks.push_back(fake.lanSocket("192.168.77." + std::to_string(20 + i)));
    std::thread flood([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(39500);
        inet_pton(AF_INET, "192.168.77.1", &to.sin_addr);
        for (size_t k = 0; !stop && k < 1000000; ++k) {  // until the requests are done
            const std::string &p = payloads[k % payloads.size()];
            const auto *dst = reinterpret_cast<sockaddr *>(&to);
            if (sendto(socks[k % socks.size()], p.data(), p.size(), 0, dst, sizeof to) >= 0)
                ++sent;
        }
        for (int fd : socks)
            close(fd);
    });
    int answered = 0;
    for (int i = 0; i < 50; ++i)
        answered += listOf(center->ask("get", "huebridge", "[1]")) == "[\"get_bridge\"]";
    for (auto until = Clock::now() + std::chrono::seconds(10); sent <= 1000 && Clock::now() < until;)
        answered += listOf(center->ask("get", "huebridge", "[1]")) == "[\"get_bridge\"]" ? 0 : -1000;
    stop = true;
    flood.join();
    EXPECT_EQ(answered, 50);
    EXPECT_TRUE(center->silentAfter(*request("get", "huebridge", "[1]", 1, "other"))) << "a reply too many";
    EXPECT_GT(sent, 1000);
    EXPECT_TRUE(daemon->waitLog(": hue bridge reach max num(3)!!!\n")) << daemon->log().substr(0, 4000);
    // Whatever was read: at most three addresses, each a sender's.
    const std::string lease = readFile(kLease);
    EXPECT_LE(count(lease, "\n"), 3) << lease;
    for (size_t pos = 0, end; (end = lease.find('\n', pos)) != std::string::npos; pos = end + 1)
        EXPECT_EQ(lease.compare(pos, 12, "192.168.77.2"), 0) << lease;
    for (const char *past : {"hue-bridgeid: 1\r\n", "hue-bridgeid: 1\\r\\n"})
        EXPECT_EQ(daemon->log().find(past), std::string::npos) << "a reply taken from past the buffer";
    servesOn();
}

// ---- the ARP table gone or empty at start-up ----

struct ArpCase {
    const char *name;
    // Run as the daemon's process: what it then sees at /proc/net (a mount
    // over a single file there would not hold: those entries are looked up
    // afresh each time).
    const char *over;
    bool opened;  // the table could be opened (and the bridge was looked for)
};
void PrintTo(const ArpCase &c, std::ostream *os) { *os << c.name; }

class ArpGone : public Faults, public testing::WithParamInterface<ArpCase> {};

TEST_P(ArpGone, StartUpFallsBackToDiscoveryAndServes)
{
    writeFile("/etc/config/philips_hue", "config bridge 'b1'\n option linkKey k\n option mac 00:17:88:aa:bb:01\n");
    for (const char *f : {"/tmp/runtime_ip_info_lan", kLease, "/etc/config/sysmode", "/tmp/udhcpd_br-lan.leases"})
        ::unlink(f);
    start({}, "", [](Daemon &d) { d.runFirst(GetParam().over); });
    ::unlink("/etc/config/philips_hue");
    const std::string log = daemon->log();
    EXPECT_NE(log.find(": get_all_bridge_ip_from_arp\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(": fail to find ip in ARP for 00:17:88:aa:bb:01\n") != std::string::npos, GetParam().opened);
    EXPECT_NE(log.find(": fail to get bridge ip...\n"), std::string::npos);
    EXPECT_EQ(log.find("success"), std::string::npos);
    servesOn();
}

INSTANTIATE_TEST_SUITE_P(
    Arp, ArpGone,
    testing::Values(ArpCase{"Absent", "mount -t tmpfs none /proc/$$/net", false},
                    ArpCase{"Empty", "mount -t tmpfs none /proc/$$/net && : >/proc/$$/net/arp", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a log reader that goes away ----

TEST_F(Faults, ALogReaderThatGoesAwayDoesNotEndTheDaemon)
{
    // On a router standard output is a pipe to the system log; when its
    // reader ends, every later log line is written to a broken pipe.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    start({}, "", [&](Daemon &d) { d.stdoutTo(p[1]); });
    close(p[1]);
    servesOn();
    EXPECT_EQ(resultOf(center->ask("getlist", "x")), 1);
}

}  // namespace
