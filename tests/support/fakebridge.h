// Simulated Hue bridges in a network namespace of their own, joined to the
// test's namespace by a veth pair ("hue0" on the test's side); see
// tools/fakebridge/fake_bridge.cc for what they answer.
#ifndef HUE_TESTS_FAKEBRIDGE_H
#define HUE_TESTS_FAKEBRIDGE_H

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeBridge {
public:
    // bridges: their addresses (in 192.168.77.0/24); lan: the test side's address;
    // hue: bridges serving the local API,
    // "NAME:ID:IP:MODEL[:LIGHTS][:off][:mac=MAC][:cert=ca|wrongcn][:stall][:nov2]",
    // each answering at IP with its own MAC (see the program);
    // mdns: mDNS responders, "IP=MODE" (see the program).
    explicit FakeBridge(const std::vector<std::string> &bridges, const std::string &lan = "192.168.77.1/24",
                        const std::vector<std::string> &hue = {}, const std::vector<std::string> &mdns = {});
    ~FakeBridge();
    FakeBridge(const FakeBridge &) = delete;
    FakeBridge &operator=(const FakeBridge &) = delete;

    bool ready() const { return ready_; }
    // Search number `search` ("*": every search) is answered from src with
    // payload ("hue": a bridge's usual answer; else these bytes as they are).
    void answer(const std::string &search, const std::string &src, const std::string &payload = "hue");
    int searches() const;
    bool waitSearches(int n, int timeoutMs = 10000) const;
    // Search number k (from 1) as received, and its sender "IP:PORT".
    std::string search(int k) const;
    std::string sender(int k) const;
    // The same for the mDNS queries it heard.
    int mdnsQueries() const;
    bool waitMdnsQueries(int n, int timeoutMs = 10000) const;
    std::string mdnsQuery(int k) const;
    std::string mdnsSender(int k) const;
    // A UDP socket in the bridges' namespace bound to src (one of their
    // addresses) and port (0: any): datagrams sent on it reach the daemon over
    // the LAN, as from that host. -1 on failure. Usable from any thread; the
    // caller closes it.
    int lanSocket(const std::string &src, uint16_t port = 0) const;
    // One datagram from src to port 39500 of the test side's address.
    bool send(const std::string &src, const std::string &payload, const std::string &to = "192.168.77.1") const;
    // Control lines "NAME VERB ARGS..." (press, release, light N on=false, reset,
    // move IP, hang, start, recert, events MODE, ...); true once applied, every
    // line understood.
    bool command(const std::string &lines);
    // The test root the "cert=ca" certificates chain to (PEM).
    std::string testRoot() const;
    // A bridge's state (users, lights) as JSON, and every request it got.
    std::string state(const std::string &name) const;
    std::string requests(const std::string &name) const;
    // Its event stream's members of the state: streams open now, streams
    // opened in all, the Last-Event-ID of the latest stream request (none
    // when it sent none); -1 when the state cannot be read.
    int streams(const std::string &name) const;
    int streamsOpened(const std::string &name) const;
    std::optional<std::string> lastEventId(const std::string &name) const;
    bool waitStreams(const std::string &name, int n, int timeoutMs = 10000) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int payloads_ = 0;
};

// A host behind another interface of the router, claiming an address of the
// LAN's subnet: a veth pair ("hue1" on the test's side, holding 10.77.0.1/24)
// into a network namespace of its own, where the host holds src/24. What it
// sends to the LAN address arrives on hue1, not on the LAN's interface.
class OtherLink {
public:
    explicit OtherLink(const std::string &src);
    ~OtherLink();
    OtherLink(const OtherLink &) = delete;
    OtherLink &operator=(const OtherLink &) = delete;

    bool ready() const { return ready_; }
    // One datagram from src:fromPort (0: any port) to to:toPort.
    bool send(const std::string &payload, uint16_t toPort, uint16_t fromPort = 0,
              const std::string &to = "192.168.77.1") const;

private:
    std::string src_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The 116 bytes of the daemon's search request.
extern const char kSearchRequest[];

// A copy of the controller module (controller/lua) in a directory of its
// own whose hue-roots.pem holds rootsPem: the module trusts what it would
// trust installed with those roots. The directory, for LUA_PATH.
std::string controllerWithRoots(const std::string &rootsPem);

// The linkKey option of a bridge section of /etc/config/philips_hue, or "".
std::string configuredKey(const std::string &section);

// Writes the LAN address file "/tmp/runtime_ip_info_lan".
void setLanIp(const std::string &ip);

}  // namespace testsupport

#endif
