// The soak: the real daemon, the simulated controller and a simulated bridge,
// driven through many rounds of mixed requests, SIGUSR1 signals, discovery
// periods opened (inquiry, startscan huebridge, a LAN address change) and
// closed (their 181st tick), triggers registered and removed, lights that stop
// answering and controller faults across refreshes, while a hostile host on
// the LAN trickles SSDP datagrams (spoofed and forged answers, escape
// sequences, answers from off the LAN and from the router itself) at two a
// second of the daemon's clock. It holds that every
// request is answered exactly once, that no notice names a trigger that is
// gone, that resident memory and the descriptor count stay flat, and, at the
// end, that the trigger store gives back all of its 800 slots, that the
// trickle held no period open, forged no log line and put no address from off
// the LAN into the lease file.
//
// HUED_SOAK=full (scripts/soak.sh): 1,000 rounds of 100 requests; anything
// else (the ctest, scripts/soak.sh --short): 30 rounds. The figures go to
// standard output as "soak: ..." lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "common/json.h"
#include "tests/support/daemon.h"
#include "tests/support/endpoint.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    int rounds;
    int perRound;       // requests per round, one SIGUSR1 after them
    int closeEvery;     // every this many rounds, a pause long enough to close the period
};

Size soakSize()
{
    const char *s = getenv("HUED_SOAK");
    Size size = s && std::strcmp(s, "full") == 0 ? Size{1000, 100, 100} : Size{30, 100, 15};
    // HUED_SOAK_ROUNDS: another number of rounds (under valgrind, a few).
    if (const char *r = getenv("HUED_SOAK_ROUNDS")) {
        size.rounds = std::max(1, std::atoi(r));
        size.closeEvery = std::min(size.closeEvery, size.rounds);
    }
    return size;
}

// The daemon's clock runs this much faster: a tick every 10 ms of real time
// with nothing to read, a refresh every 100 ms, a period's 180 ticks in 1.8 s.
const char *kSpeed = "x100";
// Real time, in ms, of idle after each round: a few ticks, about one refresh.
const int kRoundPauseMs = 150;
// Real time that lets a discovery period run out (180 ticks and then some).
const int kClosePauseMs = 3000;

const char *kConfig = R"(config bridge 'b1'
	option mac '00:17:88:aa:bb:01'
	option linkKey 'k'
config light '1'
	option spaceId 'kitchen'
config light '2'
	option spaceId 'living'
config light '3'
)";

// A discovery period holds a UDP socket on the daemon's search port (39500).
bool ssdpSocketOpen()
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        if (line.find(":9A4C ") != std::string::npos && line.find(":9A4C ") < 40)
            return true;
    return false;
}

// A reply is late after this long; under valgrind (HUED_WRAPPER) a request
// that checks 800 trigger ids takes minutes.
int replyTimeoutS() { return getenv("HUED_WRAPPER") ? 900 : 30; }

std::string trigger(int light, int onoff, int triggerType)
{
    return R"({"fixed":{"id":")" + std::to_string(light) + R"(","category":"soak"},"detail":{"triggerType":)" +
           std::to_string(triggerType) + R"(,"onoff":)" + std::to_string(onoff) + "}}";
}

std::string setOn(int light, int on)
{
    return R"([{"fixed":{"id":")" + std::to_string(light) + R"("},"detail":{"on":)" + std::to_string(on) + "}}]";
}

// The center's side: sends requests, takes replies and notices, and holds the
// daemon to one reply per request and to notices of live triggers only.
class Driver {
public:
    Endpoint ep{6};
    uint32_t seq = 1000;
    long requests = 0, replies = 0, notices = 0, silentSent = 0;
    std::vector<std::string> faults;
    // Registration sequence number -> records it holds; check-once ones are
    // also counted in onceLeft (a notice each at most).
    std::map<uint32_t, int> live;
    std::map<uint32_t, int> onceLeft;
    int liveRecords() const
    {
        int n = 0;
        for (auto &kv : live)
            n += kv.second;
        return n;
    }

    void fault(const std::string &what)
    {
        if (faults.size() < 20)
            faults.push_back(what);
    }

    void take(const MsgEnvelope &env, std::multiset<uint32_t> &waiting, int32_t *result, uint32_t want)
    {
        if (env.type != hue::CMSG_IOT_MSG) {
            fault("an envelope of type " + std::to_string(env.type));
            return;
        }
        const hue::IotMsgHeader &h = env.body.iot.header;
        if (std::strcmp(h.op, "trig_notice") == 0) {
            ++notices;
            auto it = live.find(h.seqNum);
            if (it == live.end())
                fault("a notice for removed trigger " + std::to_string(h.seqNum));
            auto once = onceLeft.find(h.seqNum);
            if (once != onceLeft.end() && once->second-- <= 0)
                fault("a second notice of check-once trigger " + std::to_string(h.seqNum));
            return;
        }
        auto w = waiting.find(h.seqNum);
        if (w == waiting.end()) {
            fault(std::string("a reply nobody waits for: seq ") + std::to_string(h.seqNum) + " op " + h.op);
            return;
        }
        waiting.erase(w);
        ++replies;
        if (h.seqNum == want && result)
            *result = h.result;
    }

    void send(const MsgEnvelope &env)
    {
        MsgCtx cli{};
        if (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, const_cast<MsgEnvelope *>(&env)) != 0)
            fault("cannot send to the daemon");
    }

    // Sends the requests, then waits for one reply each; the result of the
    // last one, or -99999 when a reply did not come.
    int32_t exchange(const std::vector<std::unique_ptr<MsgEnvelope>> &batch)
    {
        std::multiset<uint32_t> waiting;
        for (auto &e : batch) {
            send(*e);
            waiting.insert(e->body.iot.header.seqNum);
            ++requests;
        }
        int32_t result = -99999;
        const uint32_t want = batch.back()->body.iot.header.seqNum;
        auto until = Clock::now() + std::chrono::seconds(replyTimeoutS());
        while (!waiting.empty() && Clock::now() < until) {
            const MsgEnvelope *env = ep.receive(200);
            if (env)
                take(*env, waiting, &result, want);
        }
        if (!waiting.empty())
            fault("no reply within " + std::to_string(replyTimeoutS()) + " s to seq " + std::to_string(*waiting.begin()) + " (" +
                  batch.back()->body.iot.header.op + ")");
        return result;
    }

    int32_t ask(const char *op, const char *object, const std::string &list = "", const char *param = "",
                uint32_t s = 0)
    {
        std::vector<std::unique_ptr<MsgEnvelope>> one;
        one.push_back(request(op, object, list.c_str(), s ? s : ++seq, "hue", param));
        return exchange(one);
    }

    // Something the daemon answers with nothing: a foreign module, or an
    // envelope that is not an IoT message. What comes next shows whether it
    // answered anyway.
    void sendSilent(bool foreignModule)
    {
        auto env = request("getlist", "light", "", ++seq, foreignModule ? "zigbee" : "hue");
        if (!foreignModule)
            env->type = 4242;
        send(*env);
        ++silentSent;
    }

    // Takes whatever arrives in ms; every reply here is one too many.
    void drain(int ms)
    {
        std::multiset<uint32_t> none;
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            const MsgEnvelope *env = ep.receive(50);
            if (env)
                take(*env, none, nullptr, 0);
        }
    }
};

// The simulated controller reads and writes its state file on every call,
// the refreshes on the tick included: an edit by its tool while a call is in
// flight is lost when that call saves. So: edit, let a call in flight finish,
// check that the edit held, and try again if not.
long simEditsRedone = 0;

bool simEdit(Driver &d, const Daemon &daemon, const std::string &args, const std::function<bool(json_object *)> &held)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0)
            ++simEditsRedone;
        // The tool and a controller call in flight share the state file's
        // temporary: the tool's rename can lose, and is tried again.
        if (!daemon.sim(args))
            continue;
        d.drain(getenv("HUED_WRAPPER") ? 1000 : 50);
        hue::JsonPtr st(json_tokener_parse(readFile(daemon.statePath()).c_str()));
        if (st && held(st.get()))
            return true;
    }
    return false;
}

json_object *member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// The fault of getlist_light holds this key (null: no fault).
std::function<bool(json_object *)> faultIs(const char *key)
{
    return [key](json_object *st) {
        json_object *f = member(member(st, "faults"), "getlist_light");
        return key ? f && member(f, key) : !f;
    };
}

std::function<bool(json_object *)> answering(const char *id, bool yes)
{
    return [id, yes](json_object *st) {
        json_object *lights = member(st, "lights");
        for (size_t i = 0; lights && i < json_object_array_length(lights); ++i) {
            json_object *l = json_object_array_get_idx(lights, i);
            json_object *lid = member(l, "id");
            if (lid && std::strcmp(json_object_get_string(lid), id) == 0) {
                json_object *a = member(l, "answering");
                return (a ? json_object_get_boolean(a) != 0 : true) == yes;
            }
        }
        return false;
    };
}

TEST(Soak, ManyRoundsLeaveTheDaemonAsItWas)
{
    const Size size = soakSize();
    writeFile("/etc/config/philips_hue", kConfig);
    FakeBridge fake{{"192.168.77.10", "192.168.77.11", "192.168.77.12", "10.9.9.9"}};
    ASSERT_TRUE(fake.ready());
    // Every search finds the bridge, and meets an answer that is no bridge's.
    fake.answer("*", "192.168.77.11", "HTTP/1.1 200 OK\r\nSERVER: Linux/5.10 UPnP/1.0 Sonos/70.3\r\n\r\n");
    fake.answer("*", "192.168.77.10");
    ASSERT_EQ(system("ip addr add 192.168.77.2/24 dev hue0"), 0);
    setLanIp("192.168.77.1");

    Driver d;
    ASSERT_TRUE(d.ep.bound());
    Daemon daemon(DaemonOptions{kSpeed, "", "", {}});
    daemon.start();
    // The registration comes first.
    {
        auto until = Clock::now() + std::chrono::seconds(20);
        const MsgEnvelope *env = nullptr;
        while (Clock::now() < until && !(env = d.ep.receive(100))) {
        }
        ASSERT_NE(env, nullptr) << daemon.log();
        ASSERT_EQ(env->type, hue::CMSG_IOT_REG);
    }
    ASSERT_TRUE(daemon.waitLog("Start passive observer", 1, 20000)) << daemon.log();
    const pid_t pid = daemon.pid();

    // The hostile host: a datagram every 5 ms of real time, half a second of
    // the daemon's.
    std::atomic<bool> stopHostile{false};
    std::atomic<long> hostileSent{0};
    // Stopped and joined however the test ends (a failed assertion returns).
    struct Joined {
        std::atomic<bool> &stop;
        std::thread t;
        ~Joined()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } hostile{stopHostile, std::thread([&] {
        const int lan = fake.lanSocket("192.168.77.12"), off = fake.lanSocket("10.9.9.9");
        const int local = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(39500);
        inet_pton(AF_INET, "192.168.77.1", &to.sin_addr);
        const std::string spoof = "HTTP/1.1 200 OK\r\nhue-bridgeid: 001788FFFEAABB09\n[ERROR][HUE](main) 00001: forged\r\n";
        const std::string junk = "NOTIFY * HTTP/1.1\r\n\x1b[2J\x1b]0;owned\x07\r\n";
        for (long k = 0; !stopHostile; ++k) {
            const std::string &p = k % 10 == 0 ? spoof : junk;
            const int from = k % 10 == 0 ? (k % 30 == 0 ? off : k % 30 == 10 ? local : lan) : lan;
            if (sendto(from, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0)
                ++hostileSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int fd : {lan, off, local})
            close(fd);
    })};

    std::mt19937 rng(20261222);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int lightOn[4] = {0, 1, 1, 0};  // what the driver last set; the sim starts so
    long signals = 0, periodsOpened = 0, regs = 0, unregs = 0, refusedRegs = 0, faultRounds = 0;
    long rssStart = -1, rssMax = 0, rssEnd = -1;
    int fdStart = -1, fdMax = 0, fdEnd = -1;
    long wrong = 0;
    const auto started = Clock::now();

    auto expect = [&](int32_t got, int32_t want, const char *what) {
        if (got != want && ++wrong <= 10)
            d.fault(std::string(what) + ": result " + std::to_string(got) + ", expected " + std::to_string(want));
    };
    auto sample = [&]() {
        long rss = testsupport::procStatusKb(pid);
        // A refresh on the tick may hold a file of its controller call for
        // a moment: the fewest of a few looks.
        int fds = testsupport::procOpenFds(pid);
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fds = std::min(fds, testsupport::procOpenFds(pid));
        }
        if (rss > rssMax)
            rssMax = rss;
        if (fds > fdMax)
            fdMax = fds;
        return std::make_pair(rss, fds);
    };

    // What the driver does, one pick at a time, by weight; each action tells
    // how many requests it counts for.
    bool unsettled = false;
    struct Action {
        const char *what;
        int weight;
        std::function<int(int light)> run;
    };
    const Action actions[] = {
        {"set a light on or off", 12,
         [&](int light) {
             lightOn[light] = !lightOn[light];
             d.ask("set", "light", setOn(light, lightOn[light]));
             return 1;
         }},
        {"act on all", 4,
         [&](int light) {
             d.ask(pick(2) ? "act" : "act_QR", "all", setOn(light, lightOn[light]));
             return 1;
         }},
        {"the light list", 10,
         [&](int) {
             // A faulty refresh may leave no list to serve.
             const int32_t r = d.ask("getlist", pick(2) ? "light" : "all");
             if (!unsettled)
                 expect(r, 0, "getlist light");
             return 1;
         }},
        {"one light", 6,
         [&](int light) {
             d.ask("get", "light", R"([{"fixed":{"id":")" + std::to_string(light) + R"("}}])");
             return 1;
         }},
        {"the bridges", 6,
         [&](int) {
             d.ask(pick(2) ? "get" : "getlist", "huebridge", R"([{"fixed":{"id":"b1"}}])");
             return 1;
         }},
        {"a light scan", 4,
         [&](int) {
             d.ask("startscan", "light", "", "0");
             return 1;
         }},
        {"its result", 6,
         [&](int) {
             d.ask("getscan", pick(2) ? "light" : "all", "", "0");
             return 1;
         }},
        {"the bridge scan's result", 2,
         [&](int) {
             d.ask("getscan", "huebridge");
             return 1;
         }},
        {"link or unlink the bridge", 3,
         [&](int) {
             d.ask(pick(2) ? "link" : "unlink", "huebridge", R"([{"fixed":{"id":"b1"}}])");
             return 1;
         }},
        {"link or unlink a light", 3,
         [&](int light) {
             d.ask(pick(2) ? "link" : "unlink", "light", R"([{"fixed":{"id":")" + std::to_string(light) + R"("}}])");
             return 1;
         }},
        {"register or remove triggers", 12,
         [&](int) {
             // Registrations with live records kept to a few dozen, so
             // that the notices of one pass stay few.
             if (!d.live.empty() && (d.liveRecords() >= 40 || pick(3) == 0)) {
                 auto it = d.live.begin();
                 std::advance(it, pick(static_cast<int>(d.live.size())));
                 const uint32_t s = it->first;
                 expect(d.ask("trig_unreg", "trigger", "", "", s), 0, "trig_unreg");
                 d.live.erase(s);
                 d.onceLeft.erase(s);
                 ++unregs;
                 return 1;
             }
             const int n = 1 + pick(3);
             const bool once = pick(4) == 0;
             std::string list = "[";
             for (int e = 0; e < n; ++e)
                 list += std::string(e ? "," : "") + trigger(1 + pick(3), pick(2), once ? 1 : 0);
             list += "]";
             const uint32_t s = ++d.seq;
             // The records exist as soon as the daemon has them: a
             // pass before the reply may notify them.
             d.live[s] = n;
             if (once)
                 d.onceLeft[s] = n;
             expect(d.ask("trig_reg", "trigger", list, "", s), 0, "trig_reg");
             ++regs;
             return 1;
         }},
        {"a registration refused", 4,
         [&](int) {
             // An unknown light or a malformed list. A refusal removes
             // whatever its sequence number held before.
             uint32_t s = ++d.seq;
             if (!d.live.empty() && pick(2)) {
                 s = d.live.begin()->first;
                 d.live.erase(s);
                 d.onceLeft.erase(s);
             }
             static const char *kBad[] = {"not json", "{}", "[null]", R"([{"fixed":{"id":"3"}}])"};
             const std::string list = pick(2) ? "[" + trigger(1, 1, 0) + "," + trigger(9, 1, 0) + "]" : kBad[pick(4)];
             expect(d.ask("trig_reg", "trigger", list, "", s), 1, "refused trig_reg");
             ++refusedRegs;
             return 1;
         }},
        {"remove triggers that are not there", 4,
         [&](int) {
             expect(d.ask("trig_unreg", "trigger", "", "", ++d.seq), 0, "trig_unreg of nothing");
             return 1;
         }},
        {"inquiry", 2,
         [&](int) {
             d.ask("inquiry", "huebridge");
             ++periodsOpened;
             return 1;
         }},
        {"a bridge scan", 2,
         [&](int) {
             d.ask("startscan", "huebridge");
             ++periodsOpened;
             return 1;
         }},
        {"an unknown operation", 4,
         [&](int) {
             static const char *kOps[] = {"Get", "", "trig", "delete"};
             expect(d.ask(kOps[pick(4)], "light"), 1, "unknown operation");
             return 1;
         }},
        {"an unknown object", 4,
         [&](int) {
             expect(d.ask("unlink", "all"), 1, "unlink all");
             return 1;
         }},
        {"silence, then a request", 4,
         [&](int) {
             // The reply to the request must come next.
             d.sendSilent(pick(2));
             expect(d.ask("link", "all"), 0, "link all after silence");
             return 1;
         }},
        {"a burst of four", 8,
         [&](int) {
             // Sent before any reply is read.
             std::vector<std::unique_ptr<MsgEnvelope>> burst;
             for (int b = 0; b < 4; ++b)
                 burst.push_back(request("getlist", b % 2 ? "huebridge" : "light", "", ++d.seq));
             d.exchange(burst);
             return 4;
         }},
    };
    int totalWeight = 0;
    for (const Action &a : actions)
        totalWeight += a.weight;

    for (int round = 0; round < size.rounds; ++round) {
        // Every seventh round (the second one first) the refreshes meet the
        // controller's faults, each kind for a fifth of the round; in the
        // next, light 2 does not answer; the one after puts things right.
        const bool faulty = round % 7 == 1;
        // A refresh that failed may have left no list to serve until the
        // next one succeeds: results that depend on it are not checked in
        // the round of the fault and the next.
        unsettled = faulty || round % 7 == 2;
        static const struct {
            const char *args, *key;
        } kFaults[] = {
            {"fault getlist_light '{\"raise\":\"bridge unreachable\"}'", "raise"},
            {"fault getlist_light '{\"text\":\"no json\"}'", "text"},
            {"fault getlist_light '{\"text_\":0,\"text\":\"{}\"}'", "text_"},
            {"fault getlist_light '{\"code_type\":\"table\"}'", "code_type"},
            {"fault getlist_light '{\"raise_table\":true}'", "raise_table"},
        };
        if (faulty) {
            ++faultRounds;
        } else if (round % 7 == 2) {
            ASSERT_TRUE(simEdit(d, daemon, "fault getlist_light none", faultIs(nullptr)));
            ASSERT_TRUE(simEdit(d, daemon, "answering 2 no", answering("2", false)));
        } else if (round % 7 == 3) {
            ASSERT_TRUE(simEdit(d, daemon, "answering 2 yes", answering("2", true)));
        }
        int faultKind = -1;

        for (int k = 0; k < size.perRound;) {
            if (faulty && k * 5 / size.perRound != faultKind) {
                faultKind = k * 5 / size.perRound;
                ASSERT_TRUE(simEdit(d, daemon, kFaults[faultKind].args, faultIs(kFaults[faultKind].key)));
            }
            int what = pick(totalWeight);
            const int light = 1 + pick(3);
            const Action *act = actions;
            while (what >= act->weight)
                what -= act++->weight;
            k += act->run(light);
        }

        // The LAN procedure: the same address, a change (a new period), a
        // change back, the address file gone.
        switch (round % 4) {
        case 0:
            break;
        case 1:
            setLanIp("192.168.77.2");
            ++periodsOpened;
            break;
        case 2:
            setLanIp("192.168.77.1");
            ++periodsOpened;
            break;
        case 3:
            unlink("/tmp/runtime_ip_info_lan");
            break;
        }
        daemon.signal(SIGUSR1);
        ++signals;
        if (round % 4 == 3) {
            // Answered all the same, then the address comes back.
            const int32_t r = d.ask("getlist", "light");
            if (!unsettled)
                expect(r, 0, "getlist after SIGUSR1");
            setLanIp("192.168.77.1");
        }

        d.drain(kRoundPauseMs);
        if ((round + 1) % size.closeEvery == 0) {
            // Long enough for the running period to run out; slower builds
            // take longer for the 180 ticks, so wait until its socket is gone.
            d.drain(kClosePauseMs);
            for (int w = 0; w < 120 && ssdpSocketOpen(); ++w)
                d.drain(500);
            EXPECT_FALSE(ssdpSocketOpen()) << "round " << round << ": the discovery period did not end";
            auto s = sample();
            if (rssStart < 0 && round + 1 >= size.closeEvery) {
                rssStart = s.first;
                fdStart = s.second;
            }
            rssEnd = s.first;
            fdEnd = s.second;
            std::printf("soak: round %d: VmRSS %ld kB, %d descriptors, %ld requests, %ld notices\n", round + 1,
                        s.first, s.second, d.requests, d.notices);
            std::fflush(stdout);
        } else {
            sample();
        }
        if (!d.faults.empty()) {
            const std::string log = daemon.log();
            FAIL() << "round " << round << ": " << d.faults[0] << "\nthe daemon's log, its end:\n"
                   << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the daemon ended\n" << daemon.errors();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // The trigger store at the end: everything removed, all 800 slots take
    // records again, and the 801st is refused.
    ASSERT_TRUE(simEdit(d, daemon, "fault getlist_light none", faultIs(nullptr)));
    ASSERT_TRUE(simEdit(d, daemon, "answering 2 yes", answering("2", true)));
    for (auto &kv : std::map<uint32_t, int>(d.live))
        expect(d.ask("trig_unreg", "trigger", "", "", kv.first), 0, "final trig_unreg");
    d.live.clear();
    d.onceLeft.clear();
    expect(d.ask("set", "light", setOn(3, 0)), 0, "set light 3 off");
    // Light 3 is off and stays so: none of these fires.
    std::string all = "[";
    for (int i = 0; i < 800; ++i)
        all += std::string(i ? "," : "") + trigger(3, 1, 0);
    all += "]";
    const uint32_t fill = ++d.seq;
    d.live[fill] = 800;
    expect(d.ask("trig_reg", "trigger", all, "", fill), 0, "800 records");
    const uint32_t over = ++d.seq;
    expect(d.ask("trig_reg", "trigger", "[" + trigger(3, 1, 0) + "]", "", over), 1, "the 801st record");
    EXPECT_NE(daemon.log().find("trigger record reach to the maximum value"), std::string::npos);
    expect(d.ask("trig_unreg", "trigger", "", "", fill), 0, "removing the 800");
    d.live.clear();
    const uint32_t again = ++d.seq;
    d.live[again] = 800;
    expect(d.ask("trig_reg", "trigger", all, "", again), 0, "800 records again");
    expect(d.ask("trig_unreg", "trigger", "", "", again), 0, "removing them again");
    d.live.clear();
    // No trigger left: a change goes unnoticed.
    const long noticesBefore = d.notices;
    expect(d.ask("set", "light", setOn(3, 1)), 0, "set light 3 on");
    d.drain(1000);
    EXPECT_EQ(d.notices, noticesBefore);

    stopHostile = true;
    hostile.t.join();
    EXPECT_TRUE(d.faults.empty()) << d.faults[0];
    for (size_t i = 1; i < d.faults.size(); ++i)
        ADD_FAILURE() << d.faults[i];
    EXPECT_EQ(d.replies, d.requests);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the daemon ended\n" << daemon.errors();
    EXPECT_EQ(daemon.errors().find("check '"), std::string::npos) << daemon.errors();

    const std::string log = daemon.log();
    const int refreshes = count(log, "into hue_updateDevInfo");
    const int closed = count(log, ": time up, stop listening...\n");
    const int sigs = count(log, sigusr1Logged());
    const int replaced = count(log, ": update ssdp file describer\n");
    std::printf("soak: %ld requests (%ld replies, %ld unanswered by design), %ld notices\n", d.requests, d.replies,
                d.silentSent, d.notices);
    std::printf("soak: %d refreshes, %ld SIGUSR1 sent (%d taken), %ld periods opened (%d socket "
                "replacements logged), %d closed by time\n",
                refreshes, signals, sigs, periodsOpened, replaced, closed);
    std::printf("soak: %ld trigger registrations, %ld refused, %ld removals; %ld rounds with a controller fault\n",
                regs, refusedRegs, unregs, faultRounds);
    std::printf("soak: VmRSS %ld kB after warm-up, %ld kB at the end, %ld kB at most\n", rssStart, rssEnd, rssMax);
    std::printf("soak: %d descriptors after warm-up, %d at the end, %d at most\n", fdStart, fdEnd, fdMax);
    std::printf("soak: %.0f s, %d SSDP searches answered by the fake bridge, log %zu bytes\n", seconds,
                fake.searches(), log.size());
    const int offLan = count(log, ": not from lan: ");
    std::printf("soak: %ld datagrams from the hostile host, %d refused as not from the LAN, %d drained\n",
                hostileSent.load(), offLan, count(log, ": too many ssdp packets, "));
    EXPECT_GT(offLan, 0);
    EXPECT_EQ(log.find("\n[ERROR][HUE](main) 00001: forged"), std::string::npos);
    for (char c : log)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            ADD_FAILURE() << "a control character in the log: " << static_cast<int>(c);
            break;
        }
    const std::string lease = readFile("/tmp/huebridge.lease");
    EXPECT_EQ(lease.find("10.9.9.9"), std::string::npos) << lease;
    EXPECT_EQ(("\n" + lease).find("\n192.168.77.1\n"), std::string::npos) << lease;

    // What the refreshes met: each fault, and light 2 not answering.
    const struct {
        const char *name, *logged;
    } outcomes[] = {
        {"raised", ": pcall: bridge unreachable\n"},
        {"raised a table", ": pcall: (error object is not a string)\n"},
        {"code not a number", ": Invalid return value from lua fucntion.\n"},
        {"text not JSON", ": No hue lights.\n"},
        {"not an array", ": the light list is not an array\n"},
        {"light 2 not answering", "Dev 2 reachable: 0"},
    };
    std::printf("soak: %ld edits of the controller's state lost to a call in flight and made again\n", simEditsRedone);
    std::printf("soak: refresh outcomes:");
    for (const auto &o : outcomes) {
        const int n = count(log, o.logged);
        std::printf(" %s %d;", o.name, n);
        if (faultRounds > 0) {
            EXPECT_GT(n, 0) << o.name;
        }
    }
    std::printf("\n");
    EXPECT_EQ(sigs, signals);
    EXPECT_GE(refreshes, size.rounds);
    EXPECT_GE(closed, size.rounds / size.closeEvery);
    // Flat: the same descriptors in the same state (no period running), and
    // memory within a small allowance for the allocator's own slack.
    // At other moments a period's socket may be open, and a refresh on the
    // tick may hold a file or two of its controller call.
    EXPECT_EQ(fdEnd, fdStart);
    EXPECT_LE(fdMax, fdStart + 4);
    // Under valgrind the resident set is valgrind's, and under AddressSanitizer
    // its quarantine grows for a long while; their own leak checks hold there.
#if defined(__SANITIZE_ADDRESS__)
    const bool rssMeans = false;
#else
    const bool rssMeans = getenv("HUED_WRAPPER") == nullptr;
#endif
    if (rssMeans) {
        EXPECT_LE(rssEnd, rssStart + 512) << "VmRSS grew from " << rssStart << " kB to " << rssEnd << " kB";
    }
}

}  // namespace
