// hue-fakebridge --dir DIR --lan CIDR --bridge IP [--bridge IP]...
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
// DIR/ready appears once it listens. It never ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char **argv)
{
    std::string lan;
    std::vector<std::string> bridges;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--dir")
            dir = argv[i + 1];
        else if (opt == "--lan")
            lan = argv[i + 1];
        else if (opt == "--bridge")
            bridges.emplace_back(argv[i + 1]);
    }
    if (dir.empty() || lan.empty() || bridges.empty()) {
        std::fprintf(stderr, "usage: hue-fakebridge --dir DIR --lan CIDR --bridge IP [--bridge IP]...\n");
        return 2;
    }

    int daemonNs = open("/proc/self/ns/net", O_RDONLY);
    if (daemonNs < 0 || unshare(CLONE_NEWNET) != 0)
        die("new network namespace");
    int ownNs = open("/proc/self/ns/net", O_RDONLY);
    const std::string daemonNsPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(daemonNs);
    run("ip link set lo up");
    run("ip link add br0 type veth peer name hue0 netns " + daemonNsPath);
    for (const auto &b : bridges)
        run("ip addr add " + b + "/24 dev br0");
    run("ip link set br0 up");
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
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    inet_pton(AF_INET, bridges[0].c_str(), &m.imr_interface);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        die("join");
    std::map<std::string, int> socks;
    for (const auto &b : bridges)
        answerSocket(socks, b);
    writeAll(dir + "/ready", "");

    for (int k = 1;; ++k) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            die("recvfrom");
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        writeAll(dir + "/search." + std::to_string(k), std::string(buf, static_cast<size_t>(n)));
        writeAll(dir + "/searches", std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)) + "\n", true);

        std::istringstream answers(readAll(dir + "/answers"));
        std::string which, src, payload;
        while (answers >> which >> src >> payload) {
            if (which != "*" && which != std::to_string(k))
                continue;
            std::string data = payload == "hue" ? hueAnswer(src) : readAll(payload);
            sendto(answerSocket(socks, src), data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   sizeof from);
        }
    }
}
