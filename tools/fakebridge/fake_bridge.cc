// hue-fakebridge --dir DIR --lan CIDR [--bridge IP]... [--hue NAME:ID:IP:MODEL[:OPTION]...]...
//                [--mdns IP=MODE]...
//
// Simulated Hue bridges on a LAN of their own. Started in the daemon's
// network namespace, it moves itself into a new one, joins the two with a
// veth pair (its end "br0" holds each --bridge IP/24; the daemon's end "hue0"
// gets CIDR), joins the SSDP group on port 1900 and then serves M-SEARCH:
//   - search number K (from 1) is kept byte for byte in DIR/search.K and its
//     sender appended to DIR/searches as "IP:PORT";
//   - DIR/answers, read at every search, has lines "K SRCIP PAYLOAD" (K a
//     number or *): each line whose K matches sends PAYLOAD from SRCIP port
//     1900 to the sender. PAYLOAD is "hue" (a bridge's usual answer) or the
//     path of a file sent as it is.
// Each --hue is a bridge's local API (hue_api.cc) on IP: MODEL "http" (port
// 80 only), "both" (80 and 443) or "https" (443; 301 on 80), with a
// certificate made at start whose CN is ID in lower case, LIGHTS lamps
// (default 3), not listening until "start" when "off". IP sits on an
// interface of its own (a macvlan on br0) whose MAC is the one ID holds, or
// "mac=MAC": the daemon's neighbour table sees each bridge's own MAC, and an
// impostor its own. "cert=ca" signs the certificate with the test root
// DIR/testroot.crt (made at start), "cert=wrongcn" too but for another CN;
// "stall" leaves every TLS handshake unanswered. Its state is in
// DIR/NAME.state.json, every request it got in DIR/NAME.requests.
// A bridge of MODEL both or https speaks API v2 unless "nov2": over HTTPS
// only, GET /eventstream/clip/v2 with header hue-application-key (a user it
// paired; else 403) is its event stream: ": hi", then one event per
// container, "id: <unix seconds>:<n>" and "data: [{...,"type":"update"}]",
// whose items tell every change to a lamp (the commands below and the v1
// calls alike): a light's "on", "dimming", "color", "color_temperature", a
// zigbee_connectivity's "status" for reachable, each lamp's light, device
// and zigbee_connectivity under uuids of its own that stay the same. At most
// one container a second: a change after a quiet second goes out at once,
// what comes within the second after is gathered and sent when it is over.
// The last 15 events are kept; a request with Last-Event-ID gets those after
// it replayed (none for an id it does not know). Plain HTTP, "nov2" and the
// round gen-1 bridge (MODEL http): 404. The state file has "streams" (open
// now), "streams_opened" and "last_event_id" (of the latest stream request,
// or null); more than 24 open streams are refused (503), so that the v1 API
// is always answered.
// "NAME events MODE" sets what the open streams and new ones send:
//   normal   as above
//   drop     every open stream is closed now; new ones are served normally
//   silent   nothing more, not even events: a stream it silenced stays so;
//            a new stream gets ": hi" and then nothing
//   garbage  random bytes, NULs included, about 320 kB/s, no framing
//   endless  one line that never ends ("data: xxx..."), about 1 MB/s
//   big      one event whose data is a 10 MB container, then events again
//   drip     events one byte every half second (": hi" at once)
//   off      no API v2: open streams closed, new requests 404
// The modes other than normal send no events while they last (drip sends
// them slowly); events made meanwhile are in the history all the same.
// With --mdns it also joins 224.0.0.251:5353 and answers mDNS queries from
// port 5353 of IP (one of the --bridge addresses), as MODE says:
//   unicast    as a bridge does: a legacy unicast answer to the querier (the
//              query's id and question echoed; PTR, then SRV, TXT and A in
//              the additional section); follow-up questions get the same
//   pro        the same, and IP never answers SSDP (a Bridge Pro)
//   multicast  the same records, only ever multicast to the group
//   lean       unicast, but only the records asked for: the PTR query gets
//              the PTR alone, so the querier must ask for SRV, TXT and A
//   malformed  to each PTR query a run of broken and foreign answers
//              (compression loops, lengths past the end, zero-length names,
//              other services, a wrong id or port, an oversized datagram)
// Query number K (from 1) is kept in DIR/mdns.K, its sender appended to
// DIR/mdns-queries as "IP:PORT".
// Control: the test renames a file of lines "NAME VERB ARGS..." to DIR/cmd;
// the lines are applied in order and the file removed (see Persona::command).
// DIR/ready appears once it listens. It never ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "tools/fakebridge/hue_api.h"
#include "tools/fakebridge/mdns_wire.h"
#include "tools/fakebridge/usage.h"

namespace {

std::string dir;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "hue-fakebridge: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void run(const std::string &cmd)
{
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "hue-fakebridge: failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string &path, const std::string &data, bool append = false)
{
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << data;
}

// What a Hue bridge answers to a search (its id is its MAC with FFFE in the middle).
std::string hueAnswer(const std::string &ip)
{
    return "HTTP/1.1 200 OK\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "EXT:\r\n"
           "CACHE-CONTROL: max-age=100\r\n"
           "LOCATION: http://" + ip + ":80/description.xml\r\n"
           "SERVER: Hue/1.0 UPnP/1.0 IpBridge/1.66.0\r\n"
           "hue-bridgeid: 001788FFFE664DE3\r\n"
           "ST: upnp:rootdevice\r\n"
           "USN: uuid:2f402f80-da50-11e1-9b23-001788664de3::upnp:rootdevice\r\n"
           "\r\n";
}

int answerSocket(std::map<std::string, int> &socks, const std::string &ip)
{
    auto it = socks.find(ip);
    if (it != socks.end())
        return it->second;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("bind " + ip);
    socks[ip] = s;
    return s;
}

namespace w = mdnswire;

struct MdnsResponder {
    std::string ip, mode;
    int sock;
    w::Bridge bridge;
};

int mdnsSocket(const std::string &ip)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    unsigned char ttl = 255, loop = 0;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a.sin_addr, sizeof a.sin_addr) != 0 ||
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("mdns bind " + ip);
    return s;
}

// Each bridge its own names and id, from its address's last number.
w::Bridge mdnsBridge(const std::string &ip)
{
    const int n = std::atoi(ip.substr(ip.rfind('.') + 1).c_str());
    char tail[8];
    std::snprintf(tail, sizeof tail, "%06X", 0x664D00 + n);
    w::Bridge b;
    b.label = std::string("Philips Hue - ") + tail;
    b.host = "Philips-hue-" + std::to_string(n);
    b.ip = ip;
    b.bridgeId = "001788fffe" + std::string(tail);
    for (char &c : b.bridgeId)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return b;
}

void sendTo(int sock, const std::string &m, const sockaddr_in &to)
{
    sendto(sock, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// The records asked for, one answer record each ("lean").
std::string leanAnswer(const w::Bridge &b, uint16_t id, const std::vector<w::Question> &qs)
{
    const std::string instance = b.label + "._hue._tcp.local", host = b.host + ".local";
    std::string records;
    uint16_t n = 0;
    for (const w::Question &q : qs) {
        if (q.type == w::PTR && q.name == "_hue._tcp.local")
            records += w::record(w::name(q.name), w::PTR, w::name(instance), 120, w::IN);
        else if (q.type == w::SRV && q.name == instance)
            records += w::record(w::name(q.name), w::SRV, w::srv(443, w::name(host)));
        else if (q.type == w::TXT && q.name == instance)
            records += w::record(w::name(q.name), w::TXT, w::txt({"bridgeid=" + b.bridgeId, "modelid=" + b.modelId}));
        else if (q.type == w::A && q.name == host)
            records += w::record(w::name(q.name), w::A, w::a(b.ip));
        else
            continue;
        ++n;
    }
    if (n == 0)
        return "";
    std::string qtext;
    for (const w::Question &q : qs)
        qtext += w::question(w::name(q.name), q.type);
    return w::header(id, w::RESPONSE, static_cast<uint16_t>(qs.size()), n) + qtext + records;
}

// What "malformed" sends to one PTR query, each a datagram of its own.
std::vector<std::string> brokenAnswers(const w::Bridge &b, uint16_t id)
{
    const std::string h1 = w::header(id, w::RESPONSE, 0, 1);
    const std::string instance = w::name(b.label + "._hue._tcp.local");
    std::string oversized = w::bridgeAnswer(b, id, true);
    oversized += std::string(9100, '\0');
    return {
        h1 + w::ptrTo(12) + w::u16(w::PTR),                                     // a pointer to itself
        h1 + std::string("\x01" "a", 2) + w::ptrTo(12) + w::u16(w::PTR),       // a loop of two
        h1 + w::name("_hue._tcp.local") + w::u16(w::PTR) + w::u16(1) + w::u32(120) + w::u16(200) + instance,
        h1 + std::string("\x30" "_hue", 5),                                    // a label past the end
        h1 + w::record(w::name("_hue._tcp.local"), w::PTR, w::name(""), 120, w::IN),  // a zero-length instance
        w::header(id, w::RESPONSE, 0, 1) + w::record(instance, w::SRV, w::srv(443, w::name(""))),
        w::header(id, w::RESPONSE, 0, 1) + w::record(w::name(""), w::PTR, w::name("")),  // names nothing
        w::header(id, w::RESPONSE, 0, 1, 0, 2) +
            w::record(w::name("_http._tcp.local"), w::PTR, w::name("Printer._http._tcp.local"), 120, w::IN) +
            w::record(w::name("Printer._http._tcp.local"), w::SRV, w::srv(80, w::name("printer.local"))) +
            w::record(w::name("printer.local"), w::A, w::a(b.ip)),
        w::bridgeAnswer(b, id, true, 0),                                        // goodbyes only
        w::bridgeAnswer(b, static_cast<uint16_t>(id + 1), true),                // another query's id
        w::bridgeAnswer(w::Bridge{b.label, b.host, "224.0.0.251", b.bridgeId, b.modelId}, id, true),
        w::bridgeAnswer(b, id, true) + "x",                                     // bytes after the end
        oversized,
    };
}

void answerMdns(MdnsResponder &r, const std::string &query, const sockaddr_in &from, int wrongPort)
{
    uint16_t id = 0;
    std::vector<w::Question> qs;
    if (!w::questions(query, id, qs))
        return;
    bool ptr = false, asksThis = false;
    const std::string instance = r.bridge.label + "._hue._tcp.local", host = r.bridge.host + ".local";
    for (const w::Question &q : qs) {
        ptr = ptr || (q.type == w::PTR && q.name == "_hue._tcp.local");
        asksThis = asksThis || q.name == instance || q.name == host;
    }
    if (!ptr && !asksThis)
        return;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    if (r.mode == "unicast" || r.mode == "pro") {
        sendTo(r.sock, w::bridgeAnswer(r.bridge, id, true), from);
    } else if (r.mode == "multicast") {
        sendTo(r.sock, w::bridgeAnswer(r.bridge, 0, false), group);
    } else if (r.mode == "lean") {
        const std::string m = leanAnswer(r.bridge, id, qs);
        if (!m.empty())
            sendTo(r.sock, m, from);
    } else if (r.mode == "malformed" && ptr) {
        for (const std::string &m : brokenAnswers(r.bridge, id))
            sendTo(r.sock, m, from);
        sendTo(wrongPort, w::bridgeAnswer(r.bridge, id, true), from);  // not from port 5353
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string lan;
    std::vector<std::string> bridges;
    std::vector<fakebridge::PersonaSpec> specs;
    std::vector<MdnsResponder> responders;
    for (int i = 1; i < argc; i += 2)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(fakebridge::USAGE, stdout);
            return 0;
        }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--dir")
            dir = argv[i + 1];
        else if (opt == "--lan")
            lan = argv[i + 1];
        else if (opt == "--bridge")
            bridges.emplace_back(argv[i + 1]);
        else if (opt == "--hue") {
            fakebridge::PersonaSpec spec;
            if (!fakebridge::parseSpec(argv[i + 1], spec)) {
                std::fprintf(stderr, "hue-fakebridge: bad --hue %s\n", argv[i + 1]);
                return 2;
            }
            specs.push_back(spec);
        } else if (opt == "--mdns") {
            const std::string v = argv[i + 1];
            const size_t eq = v.find('=');
            responders.push_back({v.substr(0, eq), eq == std::string::npos ? "unicast" : v.substr(eq + 1), -1, {}});
        }
    }
    std::vector<std::string> addrs = bridges, onBr0;
    for (const auto &s : specs)
        if (std::find(addrs.begin(), addrs.end(), s.ip) == addrs.end())
            addrs.push_back(s.ip);
    for (const auto &r : responders)
        if (std::find(addrs.begin(), addrs.end(), r.ip) == addrs.end())
            addrs.push_back(r.ip);
    for (const auto &a : addrs) {
        bool persona = false;
        for (const auto &s : specs)
            persona = persona || s.ip == a;
        if (!persona)
            onBr0.push_back(a);
    }
    if (dir.empty() || lan.empty() || addrs.empty()) {
        std::fprintf(stderr, "usage: hue-fakebridge --dir DIR --lan CIDR [--bridge IP]... "
                             "[--hue NAME:ID:IP:MODEL[:OPTION]...]... [--mdns IP=MODE]...\n");
        return 2;
    }

    int daemonNs = open("/proc/self/ns/net", O_RDONLY);
    if (daemonNs < 0 || unshare(CLONE_NEWNET) != 0)
        die("new network namespace");
    int ownNs = open("/proc/self/ns/net", O_RDONLY);
    const std::string daemonNsPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(daemonNs);
    run("ip link set lo up");
    // Only the interface that holds an address answers its ARP requests, and
    // an answer may leave by br0 for an address on a persona's interface.
    for (const char *conf : {"all", "default"}) {
        writeAll(std::string("/proc/sys/net/ipv4/conf/") + conf + "/arp_ignore", "1\n");
        writeAll(std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter", "0\n");
    }
    run("ip link add br0 type veth peer name hue0 netns " + daemonNsPath);
    for (const auto &b : onBr0)
        run("ip addr add " + b + "/24 dev br0");
    run("ip link set br0 up");
    std::string lanNet;
    {
        // What no persona sends goes out by br0.
        in_addr net{};
        const size_t slash = lan.find('/');
        const int bits = slash == std::string::npos ? 24 : std::atoi(lan.c_str() + slash + 1);
        if (inet_pton(AF_INET, lan.substr(0, slash).c_str(), &net) != 1 || bits < 1 || bits > 32)
            die("bad --lan " + lan);
        net.s_addr &= htonl(bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &net, text, sizeof text);
        lanNet = std::string(text) + "/" + std::to_string(bits);
        run("ip route replace " + lanNet + " dev br0");
    }
    // One macvlan per MAC: personas that share a MAC share it.
    std::map<std::string, std::string> devOfMac;
    for (auto &spec : specs) {
        auto it = devOfMac.find(spec.mac);
        if (it == devOfMac.end()) {
            const std::string dev = "p" + std::to_string(devOfMac.size());
            // What a persona sends leaves by its own interface (a table of
            // its own, chosen by the source address): its ARP requests too
            // carry its MAC, not br0's.
            run("ip link add link br0 name " + dev + " address " + spec.mac + " type macvlan mode bridge && ip link set " +
                dev + " up && ip route add " + lanNet + " dev " + dev + " table " + std::to_string(100 + devOfMac.size()));
            it = devOfMac.emplace(spec.mac, dev).first;
        }
        spec.dev = it->second;
    }
    if (!fakebridge::makeTestRoot(dir))
        die("test root");
    if (setns(daemonNs, CLONE_NEWNET) != 0)
        die("setns");
    run("ip addr add " + lan + " dev hue0 && ip link set hue0 up");
    if (setns(ownNs, CLONE_NEWNET) != 0)
        die("setns");

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
        die("bind 1900");
    ip_mreqn m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(if_nametoindex("br0"));
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        die("join");
    std::map<std::string, int> socks;
    for (const auto &b : bridges)
        answerSocket(socks, b);
    std::vector<std::unique_ptr<fakebridge::Persona>> personas;
    for (const auto &spec : specs) {
        personas.emplace_back(new fakebridge::Persona(spec, dir));
        int sharing = 0;
        for (const auto &other : specs)
            sharing += other.ip == spec.ip;
        if (!spec.off)
            personas.back()->start();
        else if (sharing == 1)
            personas.back()->holdAddress();
    }
    std::thread([&personas] {
        const std::string cmd = dir + "/cmd";
        for (;;) {
            std::string text = readAll(cmd);
            if (text.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::istringstream lines(text);
            std::string line, reply;
            while (std::getline(lines, line)) {
                std::istringstream in(line);
                std::string name, rest;
                in >> name;
                std::getline(in >> std::ws, rest);
                bool done = false;
                for (auto &p : personas)
                    if (p->name() == name)
                        done = p->command(rest);
                if (!done)
                    reply += "refused: " + line + "\n";
            }
            writeAll(dir + "/cmd.log", reply, true);
            std::remove(cmd.c_str());
        }
    }).detach();
    int mdns = -1, wrongPort = -1;
    if (!responders.empty()) {
        mdns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(mdns, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in g{};
        g.sin_family = AF_INET;
        g.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &g.sin_addr);
        if (bind(mdns, reinterpret_cast<sockaddr *>(&g), sizeof g) != 0)
            die("bind 5353");
        ip_mreqn gm{};
        gm.imr_multiaddr = g.sin_addr;
        gm.imr_ifindex = static_cast<int>(if_nametoindex("br0"));
        if (setsockopt(mdns, IPPROTO_IP, IP_ADD_MEMBERSHIP, &gm, sizeof gm) != 0)
            die("join 224.0.0.251");
        for (MdnsResponder &r : responders) {
            r.sock = mdnsSocket(r.ip);
            r.bridge = mdnsBridge(r.ip);
        }
        wrongPort = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in wp{};
        wp.sin_family = AF_INET;
        inet_pton(AF_INET, responders[0].ip.c_str(), &wp.sin_addr);
        if (bind(wrongPort, reinterpret_cast<sockaddr *>(&wp), sizeof wp) != 0)
            die("bind " + responders[0].ip);
    }
    auto isPro = [&](const std::string &ip) {
        for (const MdnsResponder &r : responders)
            if (r.ip == ip && r.mode == "pro")
                return true;
        return false;
    };
    writeAll(dir + "/ready", "");

    for (int k = 1, mk = 1;;) {
        pollfd fds[2] = {{s, POLLIN, 0}, {mdns, POLLIN, 0}};
        if (poll(fds, mdns >= 0 ? 2 : 1, -1) < 0)
            die("poll");
        if (mdns >= 0 && (fds[1].revents & POLLIN)) {
            static char q[9000];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(mdns, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                die("recvfrom 5353");
            const std::string query(q, static_cast<size_t>(n));
            // Only queries: the group also carries what the bridges multicast.
            if (n >= 3 && !(static_cast<uint8_t>(q[2]) & 0x80)) {
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                writeAll(dir + "/mdns." + std::to_string(mk++), query);
                writeAll(dir + "/mdns-queries", std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)) + "\n",
                         true);
                for (MdnsResponder &r : responders)
                    answerMdns(r, query, from, wrongPort);
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            die("recvfrom");
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        writeAll(dir + "/search." + std::to_string(k++), std::string(buf, static_cast<size_t>(n)));
        writeAll(dir + "/searches", std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)) + "\n", true);

        std::istringstream answers(readAll(dir + "/answers"));
        std::string which, src, payload;
        while (answers >> which >> src >> payload) {
            if ((which != "*" && which != std::to_string(k - 1)) || isPro(src))
                continue;
            std::string data = payload == "hue" ? hueAnswer(src) : readAll(payload);
            sendto(answerSocket(socks, src), data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   sizeof from);
        }
    }
}
