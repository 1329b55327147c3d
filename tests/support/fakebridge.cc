/*
 * Starts the bridge simulator as a child process and talks to it through files in a temporary
 * directory: answers and commands are written there, while searches, queries, states and requests
 * are read back. The constructor waits for the child's ready file, and the wait functions poll the
 * other files in the same way. Datagrams that must come from the bridges' side are sent through
 * sockets made by a short-lived thread inside the child's network namespace. A second class builds
 * another veth link, to a namespace of its own, for traffic arriving on a different interface. The
 * interface names hue0 and hue1 are fixed, so each must be gone before it can be made again.
 */
#include "tests/support/fakebridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/lua_fixture.h"

namespace testsupport {

const char kSearchRequest[] =
    "M-SEARCH * HTTP/1.1\r\n"
    "ST: urn:Belkin:service:basicevent:1\r\n"
    "MX: 1\r\n"
    "MAN:\"ssdp:discover\"\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "\r\n";
// sizeof also counts the terminating null, hence the - 1.
static_assert(sizeof kSearchRequest - 1 == 116, "the search request is 116 bytes");

FakeBridge::FakeBridge(const std::vector<std::string> &bridges, const std::string &lan,
                       const std::vector<std::string> &hue, const std::vector<std::string> &mdns)
    : dir_(tempDir())
{
    // Made before the fork, so the file is there when the child starts and when answer() first
    // reads it back.
    writeFile(dir_ + "/answers", "");
    std::vector<std::string> args = {HUE_FAKEBRIDGE, "--dir", dir_, "--lan", lan};
    for (const auto &b : bridges) {
        args.emplace_back("--bridge");
        args.push_back(b);
    }
    for (const auto &h : hue) {
        args.emplace_back("--hue");
        args.push_back(h);
    }
    for (const auto &m : mdns) {
        args.emplace_back("--mdns");
        args.push_back(m);
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The pointers refer to the child's own copy of args, which lasts until execv replaces the
        // process. If execv fails, the child exits with 127 and the parent notices only that no
        // ready file appears.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(HUE_FAKEBRIDGE, argv.data());
        _exit(127);
    }
    // Each API bridge makes its certificate first.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready_ && std::chrono::steady_clock::now() < until) {
        ready_ = access((dir_ + "/ready").c_str(), F_OK) == 0;
        if (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready_)
        ADD_FAILURE() << "the fake bridge did not come up";
}

FakeBridge::~FakeBridge()
{
    // The test also covers a failed fork: kill with -1 would signal every process it may reach.
    // Waiting after the kill reaps the child.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The namespace goes away in the background; the pair must be gone now
    // for the next bridge to create it again.
    if (system("ip link del hue0 2>/dev/null") != 0) {
    }
}

// Adds one line, "search src what", by rewriting the whole answers file. The word hue is passed on
// as it stands. Other payloads may hold spaces, newlines or binary data, so each goes into a
// numbered file of its own and the line gives that file's path. That file is written first, so the
// line never names one that is not there yet.
void FakeBridge::answer(const std::string &search, const std::string &src, const std::string &payload)
{
    std::string what = payload;
    if (payload != "hue") {
        what = dir_ + "/payload." + std::to_string(++payloads_);
        writeFile(what, payload);
    }
    writeFile(dir_ + "/answers", readFile(dir_ + "/answers") + search + " " + src + " " + what + "\n");
}

namespace {

// Succeeds once count() is n or more, looking every 10 ms. The clock is checked first, so a
// time-out of 0 gives false without counting at all.
bool waitCount(const std::function<int()> &count, int n, int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (count() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Lines are numbered from 1: for "a\nb\n", k = 2 gives "b". A k of 0 or past the end gives an
// empty string.
std::string lineOf(const std::string &text, int k)
{
    std::istringstream in(text);
    std::string line;
    for (int i = 1; std::getline(in, line); ++i)
        if (i == k)
            return line;
    return "";
}

}  // namespace

// The log has one line per search. Counting newlines leaves out a line that is still being
// written.
int FakeBridge::searches() const { return count(readFile(dir_ + "/searches"), "\n"); }

bool FakeBridge::waitSearches(int n, int timeoutMs) const
{
    return waitCount([this] { return searches(); }, n, timeoutMs);
}

std::string FakeBridge::search(int k) const { return readFile(dir_ + "/search." + std::to_string(k)); }

std::string FakeBridge::sender(int k) const { return lineOf(readFile(dir_ + "/searches"), k); }

int FakeBridge::mdnsQueries() const { return count(readFile(dir_ + "/mdns-queries"), "\n"); }

bool FakeBridge::waitMdnsQueries(int n, int timeoutMs) const
{
    return waitCount([this] { return mdnsQueries(); }, n, timeoutMs);
}

std::string FakeBridge::mdnsQuery(int k) const { return readFile(dir_ + "/mdns." + std::to_string(k)); }

std::string FakeBridge::mdnsSender(int k) const { return lineOf(readFile(dir_ + "/mdns-queries"), k); }

// A UDP socket bound to src and port on the bridges' side, or -1 when any step failed. The caller
// closes it.
int FakeBridge::lanSocket(const std::string &src, uint16_t port) const
{
    // A socket stays in the namespace it was made in: a thread of its own
    // enters the bridges' namespace, makes it and ends.
    int fd = -1;
    // setns moves only the calling thread, so the test's other threads keep their namespace. The
    // join makes sure fd is set before it is returned.
    std::thread([&] {
        int ns = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        if (setns(ns, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            if (fd >= 0 && (inet_pton(AF_INET, src.c_str(), &a.sin_addr) != 1 ||
                            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)) {
                close(fd);
                fd = -1;
            }
        }
        close(ns);
    }).join();
    return fd;
}

// True when the kernel took the whole payload as one datagram, which does not show that anyone
// received it. A failed step skips the rest of the chain, and the socket is closed either way.
bool FakeBridge::send(const std::string &src, const std::string &payload, const std::string &to) const
{
    int fd = lanSocket(src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(39500);
    bool ok = fd >= 0 && inet_pton(AF_INET, to.c_str(), &dst.sin_addr) == 1 &&
              sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) ==
                  static_cast<ssize_t>(payload.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

bool FakeBridge::command(const std::string &lines)
{
    // Written under another name and then renamed, so the simulator never reads a half-written
    // command. The simulator removing cmd is the sign that it was taken; after 10 s without that,
    // the result is false.
    const std::string cmd = dir_ + "/cmd";
    writeFile(cmd + ".tmp", lines + "\n");
    if (rename((cmd + ".tmp").c_str(), cmd.c_str()) != 0)
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(cmd.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An address that changed hands must be asked for again, as a real
    // bridge that left it would no longer take its frames (the simulated
    // ones all live in one namespace and would).
    if (system("ip neigh flush dev hue0 2>/dev/null") != 0) {
    }
    // The whole log is searched, so "refused" anywhere in it makes the result false.
    return readFile(dir_ + "/cmd.log").find("refused") == std::string::npos;
}

std::string FakeBridge::testRoot() const { return readFile(dir_ + "/testroot.crt"); }

// A copy of the Lua controller directory with its root certificates replaced, leaving the source
// tree as it was. The new file must be written after the copy, which would otherwise overwrite it.
std::string controllerWithRoots(const std::string &rootsPem)
{
    const std::string dir = tempDir(), src = std::string(HUE_SOURCE_DIR) + "/controller/lua";
    if (system(("cp -r '" + src + "/.' '" + dir + "/'").c_str()) != 0)
        ADD_FAILURE() << "cannot copy " << src;
    writeFile(dir + "/hued/hue-roots.pem", rootsPem);
    return dir;
}

namespace {

// Runs fn on a thread of its own inside the network namespace of pid; what
// it starts (system) runs there too.
bool inNamespaceOf(pid_t pid, const std::function<bool()> &fn)
{
    // Stays false when the namespace cannot be opened or entered, so callers see that the same way
    // as fn returning false.
    bool ok = false;
    std::thread([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        if (setns(ns, CLONE_NEWNET) == 0)
            ok = fn();
        close(ns);
    }).join();
    return ok;
}

}  // namespace

OtherLink::OtherLink(const std::string &src) : src_(src)
{
    // The child exists only to hold a network namespace open: it unshares, reports 'y' or 'n'
    // through the pipe, then sleeps until killed. Waiting for that byte keeps the parent from
    // placing an interface there before the namespace exists.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        const char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(p[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // The parent's write end must be closed before the read: if the child dies without writing,
    // read then returns 0 instead of blocking for good.
    close(p[1]);
    char c = 'n';
    const bool up = pid_ > 0 && read(p[0], &c, 1) == 1 && c == 'y';
    close(p[0]);
    // A system that refuses the namespace ends here without a recorded test failure; only a link
    // that fails to come up later is reported.
    if (!up)
        return;
    // Given to ip as the netns argument, the process id puts hue1p straight into the child's
    // namespace while hue1 stays in this one. Each end then gets its address on its own side.
    const std::string pid = std::to_string(pid_);
    // Loose or strict reverse-path filtering would drop what comes in on hue1
    // from an address routed through the LAN's interface.
    ready_ = system(("ip link add hue1 type veth peer name hue1p netns " + pid +
                     " && ip addr add 10.77.0.1/24 dev hue1 && ip link set hue1 up"
                     " && echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter"
                     " && echo 0 > /proc/sys/net/ipv4/conf/hue1/rp_filter")
                        .c_str()) == 0 &&
             inNamespaceOf(pid_, [&] {
                 return system(("ip link set lo up && ip addr add " + src + "/24 dev hue1p && ip link set hue1p up")
                                   .c_str()) == 0;
             });
    if (!ready_)
        ADD_FAILURE() << "the other link did not come up";
}

OtherLink::~OtherLink()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Deleting one end of a veth pair removes the other too.
    if (system("ip link del hue1 2>/dev/null") != 0) {
    }
}

bool OtherLink::send(const std::string &payload, uint16_t toPort, uint16_t fromPort, const std::string &to) const
{
    if (!ready_)
        return false;
    // Made inside the other namespace, the socket can bind to src_, which is set on hue1p, and its
    // datagram enters this side through hue1.
    return inNamespaceOf(pid_, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{}, dst{};
        a.sin_family = dst.sin_family = AF_INET;
        a.sin_port = htons(fromPort);
        dst.sin_port = htons(toPort);
        const bool ok = fd >= 0 && inet_pton(AF_INET, src_.c_str(), &a.sin_addr) == 1 &&
                        inet_pton(AF_INET, to.c_str(), &dst.sin_addr) == 1 &&
                        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&dst),
                               sizeof dst) == static_cast<ssize_t>(payload.size());
        if (fd >= 0)
            close(fd);
        return ok;
    });
}

std::string FakeBridge::state(const std::string &name) const { return readFile(dir_ + "/" + name + ".state.json"); }

std::string FakeBridge::requests(const std::string &name) const { return readFile(dir_ + "/" + name + ".requests"); }

namespace {

// One member of a bridge's state file; false when the file cannot be read.
bool stateMember(const std::string &text, const char *key, const std::function<void(json_object *)> &take)
{
    // v is borrowed from o, so take must copy what it needs before json_object_put frees the tree.
    // Text that does not parse gives a null o, which json_object_put accepts.
    json_object *o = json_tokener_parse(text.c_str()), *v = nullptr;
    const bool ok = o && json_object_object_get_ex(o, key, &v);
    if (ok)
        take(v);
    json_object_put(o);
    return ok;
}

}  // namespace

int FakeBridge::streams(const std::string &name) const
{
    // Remains -1 when the state cannot be parsed or lacks the member, which keeps that case apart
    // from a real count of 0.
    int n = -1;
    stateMember(state(name), "streams", [&](json_object *v) { n = json_object_get_int(v); });
    return n;
}

int FakeBridge::streamsOpened(const std::string &name) const
{
    int n = -1;
    stateMember(state(name), "streams_opened", [&](json_object *v) { n = json_object_get_int(v); });
    return n;
}

std::optional<std::string> FakeBridge::lastEventId(const std::string &name) const
{
    std::optional<std::string> id;
    // A JSON null arrives here as a null pointer and leaves id unset, just as a missing member
    // does; an empty string in the file gives a set but empty id.
    stateMember(state(name), "last_event_id", [&](json_object *v) {
        if (v)
            id = json_object_get_string(v);
    });
    return id;
}

// Waits for exactly n, not at least n, since streams can also close. Waiting for 0 is not met by
// an unreadable state, which counts as -1. The state is read at least once, even with a time-out
// of 0.
bool FakeBridge::waitStreams(const std::string &name, int n, int timeoutMs) const
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (streams(name) != n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string configuredKey(const std::string &section)
{
    std::string text = readFile("/etc/config/philips_hue");
    size_t at = text.find("config bridge '" + section + "'");
    // Where the next section begins, or npos for the last one. As npos is the largest size_t, the
    // k > end test below then rejects nothing; otherwise it drops a linkKey that belongs to a
    // later section.
    size_t end = at == std::string::npos ? at : text.find("\nconfig ", at + 1);
    const std::string opt = "\toption linkKey '";
    size_t k = at == std::string::npos ? at : text.find(opt, at);
    if (k == std::string::npos || k > end)
        return "";
    k += opt.size();
    // Takes what lies between the quotes: linkKey 'abc' gives abc.
    return text.substr(k, text.find('\'', k) - k);
}

void setLanIp(const std::string &ip) { writeFile("/tmp/runtime_ip_info_lan", "{\"lan_ip\":\"" + ip + "\"}"); }

}  // namespace testsupport
