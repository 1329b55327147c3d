// The simulated bridges' event stream (API v2 server-sent events), read as
// a listener reads it: openssl s_client (the program the tests already need
// for the bridges' certificates) carries the TLS, the test undoes the
// chunked framing itself, so that what the bridge sent is seen byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

// These addresses must match the bridge specs given to FakeStream's fake member: kA speaks HTTPS
// and HTTP, kNoV2 carries the nov2 flag, kGen1 is HTTP only.
const char *kA = "192.168.77.20", *kNoV2 = "192.168.77.21", *kGen1 = "192.168.77.22";
// Chosen by the test and set on the bridge with pairuser, so requests can be written without
// parsing the key out of the pairing answer.
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";

// One HTTP exchange over TLS (s_client) or plain TCP: the request goes out
// at once, the answer is read as it comes.
class Reader {
public:
    // With tls the request goes into a pipe to s_client, which sends it once connected, so the
    // handshake need not be awaited here. Connection and write failures are recorded as test
    // failures but don't stop the test.
    Reader(const std::string &ip, bool tls, const std::string &request)
    {
        if (tls) {
            int in[2], out[2];
            // Close-on-exec keeps the pipe ends out of s_client and of the children of later
            // Readers; otherwise the child would hold the write end of its own input.
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
                return;
            pid_ = fork();
            if (pid_ == 0) {
                // The descriptors dup2 makes do not inherit close-on-exec, so just 0, 1 and 2 of
                // these survive the exec.
                dup2(in[0], 0);
                dup2(out[1], 1);
                int null = open("/dev/null", O_WRONLY);
                // s_client reports on the certificate on standard error even with -quiet; that
                // would clutter the test's output.
                dup2(null, 2);
                // -quiet also turns on -ign_eof and keeps session details off standard output, so
                // what arrives in the pipe is the bridge's bytes alone.
                execlp("openssl", "openssl", "s_client", "-quiet", "-connect", (ip + ":443").c_str(), nullptr);
                // Reached when openssl cannot be run. _exit skips the exit handlers and stdio
                // buffers inherited from the test process.
                _exit(127);
            }
            // The parent must give up the child's ends: with out[1] still open here, read would
            // not report the end after s_client exits, and ended would stay false.
            close(in[0]);
            close(out[1]);
            rfd_ = out[0];
            wfd_ = in[1];
        } else {
            rfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(80);
            inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            if (connect(rfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                ADD_FAILURE() << "no connection to " << ip << ":80";
            // A second descriptor for the same socket lets the destructor close rfd_ and wfd_
            // alike in both modes.
            wfd_ = dup(rfd_);
        }
        if (write(wfd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            ADD_FAILURE() << "the request did not go out";
    }
    ~Reader()
    {
        // Only the TLS path has a child. It is killed because an open stream would keep it
        // running, then waited for so that no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(rfd_);
        close(wfd_);
    }

    // Reads until done(body) holds, the answer ends or ms pass; done(body) then.
    bool readUntil(const std::function<bool(const std::string &)> &done, int ms)
    {
        // One deadline for the whole call: bytes that trickle in do not extend it.
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        // The condition is tested before the first poll, so a body that already satisfies it
        // returns without waiting.
        while (!done(body) && !ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{rfd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buf[65536];
            const ssize_t n = read(rfd_, buf, sizeof buf);
            // A read error, such as a reset connection, counts as the end just like a regular
            // close.
            if (n <= 0)
                ended = true;
            else
                raw_.append(buf, static_cast<size_t>(n));
            decode();
        }
        // Evaluated afresh, so after a timeout or an end the result still reflects the last bytes
        // decoded.
        return done(body);
    }
    // Waits for the connection to close. The last chunk of a chunked answer does not set ended.
    bool readEnd(int ms) { return readUntil([this](const std::string &) { return ended; }, ms); }
    // The code starts at offset 9, after "HTTP/1.1 ": "HTTP/1.1 403 ..." gives 403. It is 0 until
    // the head has arrived complete.
    int status() const { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }

    // head keeps its closing blank line; body holds the payload with the chunk framing removed.
    std::string head, body;
    bool ended = false;

private:
    // The answer's head, then its body, chunked or not.
    void decode()
    {
        // Whatever follows the last chunk, trailers included, is ignored.
        if (left_ == kLast)
            return;
        if (head.empty()) {
            const size_t e = raw_.find("\r\n\r\n");
            if (e == std::string::npos)
                return;
            // The blank line is kept so that the search below, which wants a line end on both
            // sides, also finds the last header.
            head = raw_.substr(0, e + 4);
            pos_ = e + 4;
            chunked_ = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
        }
        while (pos_ < raw_.size()) {
            if (!chunked_) {
                // Without chunks everything after the head is body; Content-Length is not
                // consulted.
                body.append(raw_, pos_, std::string::npos);
                pos_ = raw_.size();
            } else if (left_ < 0) {
                // A size line may be cut off by the end of a read. pos_ stays put then, and the
                // next call tries again with more bytes.
                const size_t e = raw_.find("\r\n", pos_);
                if (e == std::string::npos)
                    return;
                left_ = std::strtol(raw_.substr(pos_, e - pos_).c_str(), nullptr, 16);
                pos_ = e + 2;
                if (left_ == 0) {
                    left_ = kLast;
                    return;
                }
                // The line end is counted with the chunk so that it is skipped even when it
                // arrives in a later read.
                left_ += 2;  // its line end
            } else {
                const size_t n = std::min(static_cast<size_t>(left_), raw_.size() - pos_);
                // Appends payload but not the two line-end bytes. For the six bytes of ": hi\n\n"
                // left_ starts at 8: if 7 are there, 6 are appended and left_ becomes 1; the final
                // byte then appends nothing and left_ returns to -1.
                body.append(raw_, pos_, std::min(n, left_ > 2 ? static_cast<size_t>(left_ - 2) : 0));
                pos_ += n;
                left_ -= static_cast<long>(n);
                if (left_ == 0)
                    left_ = -1;
            }
        }
    }

    static constexpr long kLast = -2;  // the last chunk came
    pid_t pid_ = -1;
    int rfd_ = -1, wfd_ = -1;
    // Everything received, framing included. It is not trimmed; pos_ marks how far decode() has
    // got.
    std::string raw_;
    size_t pos_ = 0;
    bool chunked_ = false;
    // Above zero: bytes of the current chunk still due, line end included. -1: a size line comes
    // next. kLast: the body is complete.
    long left_ = -1;
};

// headers is a run of whole lines, each with its own line end; an empty string sends no key. The
// blank line that ends the head is added here.
std::string streamRequest(const std::string &headers = "hue-application-key: " + kKey + "\r\n")
{
    return "GET /eventstream/clip/v2 HTTP/1.1\r\nHost: bridge\r\nAccept: text/event-stream\r\n" + headers + "\r\n";
}

std::string request(const std::string &method, const std::string &path, const std::string &body)
{
    return method + " " + path + " HTTP/1.1\r\nHost: bridge\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Event {
    std::string id, data;
};

// The events in a stream's body (comments and partial events left out).
std::vector<Event> eventsOf(const std::string &body)
{
    std::vector<Event> out;
    // A block counts once its blank line has come, so an event still under way is not seen. This
    // lets tests poll with eventsOf(b).size() while a stream grows.
    for (size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
        Event e;
        std::istringstream lines(body.substr(at, end - at));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("id: ", 0) == 0)
                e.id = line.substr(4);
            else if (line.rfind("data: ", 0) == 0)
                e.data = line.substr(6);
        }
        // Drops blocks without data, such as the ": hi" greeting.
        if (!e.data.empty())
            out.push_back(e);
    }
    return out;
}

struct JsonDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonDeleter>;

// Returns a borrowed pointer, valid while the root object lives. A null object or a missing key
// gives null, so lookups can be chained.
json_object *at(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// A missing value becomes "(none)", so a comparison fails readably. Slashes stay unescaped so that
// "/lights/2" matches the expected literals.
std::string text(json_object *o) { return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
             : "(none)"; }

// The items of an event's one update container, each as its JSON text.
std::vector<std::string> itemsOf(const Event &e)
{
    // Owns the whole tree for this function; the items are returned as string copies and outlive
    // it.
    Json data(json_tokener_parse(e.data.c_str()));
    std::vector<std::string> items;
    if (!data || !json_object_is_type(data.get(), json_type_array) || json_object_array_length(data.get()) != 1) {
        ADD_FAILURE() << "not one container: " << e.data;
        return items;
    }
    json_object *c = json_object_array_get_idx(data.get(), 0);
    // text() gives JSON text, so the expected string includes its quotes.
    EXPECT_EQ(text(at(c, "type")), R"("update")");
    EXPECT_TRUE(std::regex_match(json_object_get_string(at(c, "creationtime")),
                                 std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9]{10}:[0-9]+"))) << e.id;
    json_object *list = at(c, "data");
    for (size_t i = 0; list && i < json_object_array_length(list); ++i)
        items.push_back(text(json_object_array_get_idx(list, i)));
    return items;
}

// An item as the test compares it: the uuids replaced by the names they
// stand for, consistently within one test.
class Uuids {
public:
    // A uuid seen before keeps its name, a new one takes the next number: two different ones, then
    // the first again, become U1, U2, U1. One Uuids must therefore mask all items of a test, in
    // order.
    std::string mask(std::string item)
    {
        // Accepts the version 4 form only; an id of another form stays unmasked and fails the
        // comparison.
        static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        std::string out;
        std::smatch m;
        while (std::regex_search(item, m, uuid)) {
            // emplace leaves an existing entry alone, so the name built here is used only for a
            // new uuid.
            auto it = names_.emplace(m.str(), "U" + std::to_string(names_.size() + 1)).first;
            // The match points into item, so prefix and name must be saved before item is
            // overwritten below.
            out += m.prefix().str() + it->second;
            item = m.suffix().str();
        }
        return out + item;
    }

private:
    std::map<std::string, std::string> names_;
};

class FakeStream : public testing::Test {
protected:
    // The key is set before the POST, whose answer must then contain it. Each test starts with
    // bridges of its own and this one pairing.
    void SetUp() override
    {
        ASSERT_TRUE(fake.ready());
        ASSERT_TRUE(fake.command("a pairuser " + kKey + "\na press"));
        Reader pair(kA, false, request("POST", "/api", R"({"devicetype":"tests#fakestream"})"));
        ASSERT_TRUE(pair.readEnd(5000));
        ASSERT_NE(pair.body.find(kKey), std::string::npos) << pair.body;
    }
    // A stream that has said hi.
    std::unique_ptr<Reader> open(const std::string &headers = "hue-application-key: " + kKey + "\r\n")
    {
        // The greeting must be the first thing in the body. Its length, 6 bytes, is what
        // HostileStream's substr(6) skips.
        auto r = std::make_unique<Reader>(kA, true, streamRequest(headers));
        EXPECT_TRUE(r->readUntil([](const std::string &b) { return b.rfind(": hi\n\n", 0) == 0; }, 5000))
            << r->head << r->body;
        return r;
    }
    // Bridge a has three lights, the others two. The addresses here must agree with the constants
    // at the top.
    FakeBridge fake{{},
                    "192.168.77.1/24",
                    {"a:001788FFFE000001:192.168.77.20:both:3", "v:001788FFFE000002:192.168.77.21:both:2:nov2",
                     "g:001788FFFE000003:192.168.77.22:http:2"}};
};

TEST_F(FakeStream, OnlyAnApiV2BridgeOverHttpsWithAPairedKeyOpensIt)
{
    // The exact body both refusals for a bad key must carry; the 404 cases expect an empty one.
    const std::string forbidden = R"({"errors":[{"description":"unauthorized user"}],"data":[]})";
    const struct {
        const char *what, *ip;
        bool tls;
        std::string headers, command;
        int status;
        std::string body;
    } cases[] = {
        {"no key", kA, true, "", "", 403, forbidden},
        {"a key it never paired", kA, true, "hue-application-key: " + kKey.substr(1) + "0\r\n", "", 403, forbidden},
        {"plain HTTP", kA, false, "hue-application-key: " + kKey + "\r\n", "", 404, ""},
        {"nov2", kNoV2, true, "", "", 404, ""},
        {"the round gen-1 bridge", kGen1, false, "", "", 404, ""},
        {"events off", kA, true, "hue-application-key: " + kKey + "\r\n", "a events off", 404, ""},
        {"events normal again", kA, true, "hue-application-key: " + kKey + "\r\n", "a events normal", 200, ": hi\n\n"},
    };
    // The order matters: "events off" lasts until the next case sets "events normal", and the
    // counts after the loop cover all cases together.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.command.empty()) {
            ASSERT_TRUE(fake.command(c.command));
        }
        Reader r(c.ip, c.tls, streamRequest(c.headers));
        // The status is part of the condition because an empty expected body would match before
        // anything had arrived.
        r.readUntil([&](const std::string &b) { return r.status() != 0 && b == c.body; }, 5000);
        EXPECT_EQ(r.status(), c.status) << r.head;
        EXPECT_EQ(r.body, c.body);
        if (c.status == 200) {
            EXPECT_NE(r.head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << r.head;
            EXPECT_NE(r.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << r.head;
        }
    }
    EXPECT_EQ(fake.streamsOpened("a"), 1);
    // Four cases reach this bridge over HTTPS: no key, wrong key, events off and events normal.
    // The plain HTTP one is not counted.
    EXPECT_EQ(count(fake.requests("a"), "https GET /eventstream/clip/v2 \n"), 4) << fake.requests("a");
}

TEST_F(FakeStream, AWallSwitchAndAnUnpluggedLampAreItemsOfTheirOwnResources)
{
    auto r = open();
    EXPECT_EQ(fake.streams("a"), 1);
    EXPECT_FALSE(fake.lastEventId("a").has_value());
    ASSERT_TRUE(fake.command("a light 2 on=true"));
    // Waiting for the first event before the next command keeps the two changes in separate
    // events.
    ASSERT_TRUE(r->readUntil([](const std::string &b) { return eventsOf(b).size() == 1; }, 5000)) << r->body;
    ASSERT_TRUE(fake.command("a light 2 reachable=false"));
    ASSERT_TRUE(r->readUntil([](const std::string &b) { return eventsOf(b).size() == 2; }, 5000)) << r->body;
    const auto events = eventsOf(r->body);
    EXPECT_NE(events[0].id, events[1].id);
    // Shared by both events, so the test shows that the light (U1) and its connectivity (U3) are
    // different resources of one device (U2).
    Uuids u;
    std::vector<std::string> items;
    for (const auto &e : events)
        for (const auto &i : itemsOf(e))
            items.push_back(u.mask(i));
    EXPECT_EQ(items, (std::vector<std::string>{
                         R"({"id":"U1","id_v1":"/lights/2","owner":{"rid":"U2","rtype":"device"},"type":"light","on":{"on":true}})",
                         R"({"id":"U3","id_v1":"/lights/2","owner":{"rid":"U2","rtype":"device"},"type":"zigbee_connectivity","status":"connectivity_issue"})",
                     }));
}

TEST_F(FakeStream, TheChangesOfASecondAfterAContainerGoOutTogetherWhenItIsOver)
{
    auto r = open();
    ASSERT_TRUE(fake.command("a light 1 on=false"));
    const auto t0 = Clock::now();
    ASSERT_TRUE(r->readUntil([](const std::string &b) { return eventsOf(b).size() == 1; }, 5000)) << r->body;
    // A wall switch, two v1 calls and a lamp unplugged, all within the second.
    ASSERT_TRUE(fake.command("a light 2 on=true bri=206"));
    for (const char *body : {R"({"on":true,"ct":250})", R"({"hue":1000})"}) {
        Reader v1(kA, false, request("PUT", "/api/" + kKey + "/lights/3/state", body));
        ASSERT_TRUE(v1.readEnd(5000));
        ASSERT_NE(v1.body.find("success"), std::string::npos) << v1.body;
    }
    ASSERT_TRUE(fake.command("a light 1 reachable=false"));
    ASSERT_TRUE(r->readUntil([](const std::string &b) { return eventsOf(b).size() == 2; }, 5000)) << r->body;
    // A little under a second, as t0 is taken after the command returns and the bridge's second
    // may have begun earlier.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
    const auto events = eventsOf(r->body);
    Uuids u;
    std::vector<std::string> first, second;
    for (const auto &i : itemsOf(events[0]))
        first.push_back(u.mask(i));
    for (const auto &i : itemsOf(events[1]))
        second.push_back(u.mask(i));
    EXPECT_EQ(first, (std::vector<std::string>{
                         R"({"id":"U1","id_v1":"/lights/1","owner":{"rid":"U2","rtype":"device"},"type":"light","on":{"on":false}})"}));
    // Items follow the order of the changes, and the two calls on lamp 3 stay two items of U5. A
    // bri of 206 out of 254 is 81.1 percent. Lamp 1's device is still U2 from the first event.
    EXPECT_EQ(second, (std::vector<std::string>{
                          R"({"id":"U3","id_v1":"/lights/2","owner":{"rid":"U4","rtype":"device"},"type":"light","on":{"on":true},"dimming":{"brightness":81.1}})",
                          R"({"id":"U5","id_v1":"/lights/3","owner":{"rid":"U6","rtype":"device"},"type":"light","on":{"on":true},"color_temperature":{"mirek":250}})",
                          R"({"id":"U5","id_v1":"/lights/3","owner":{"rid":"U6","rtype":"device"},"type":"light","color":{"xy":{"x":0.4573,"y":0.41}}})",
                          R"({"id":"U7","id_v1":"/lights/1","owner":{"rid":"U2","rtype":"device"},"type":"zigbee_connectivity","status":"connectivity_issue"})",
                      }));
    // Waits longer than the one-second window, so an item held back for a third event would show
    // up.
    EXPECT_FALSE(r->readUntil([](const std::string &b) { return eventsOf(b).size() > 2; }, 1200)) << r->body;
}

TEST_F(FakeStream, ARequestWithALastEventIdGetsTheEventsAfterItRightAfterHi)
{
    auto r = open();
    ASSERT_TRUE(fake.command("a light 1 on=false"));
    ASSERT_TRUE(fake.command("a light 2 on=true"));
    ASSERT_TRUE(r->readUntil([](const std::string &b) { return eventsOf(b).size() == 2; }, 5000)) << r->body;
    const auto events = eventsOf(r->body);
    // The second event exactly as sent, from its id line to the end of the body; the replay must
    // repeat it byte for byte.
    const std::string second = r->body.substr(r->body.find("id: " + events[1].id));
    const struct {
        std::string lastId, replayed;
    } cases[] = {
        {events[0].id, second},
        {events[1].id, ""},
        {"1:0", ""},
    };
    // Resuming after the first id replays the second event; the newest id and an id this bridge
    // did not issue ("1:0") replay nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lastId);
        auto again = open("hue-application-key: " + kKey + "\r\nLast-Event-ID: " + c.lastId + "\r\n");
        EXPECT_EQ(fake.lastEventId("a").value_or("(none)"), c.lastId);
        // The condition cannot hold, so this collects whatever arrives in 300 ms; that is how an
        // unwanted replay would be noticed.
        again->readUntil([](const std::string &) { return false; }, 300);
        EXPECT_EQ(again->body, ": hi\n\n" + c.replayed);
    }
}

TEST_F(FakeStream, OpenStreamsLeaveTheApiServedAndDropOrStopEndThemAtOnce)
{
    // More streams than a server's default pool has threads.
    std::vector<std::unique_ptr<Reader>> streams;
    // open() waits for the greeting, so the streams are being served, not just connected.
    for (int i = 0; i < 20; ++i)
        streams.push_back(open());
    ASSERT_TRUE(fake.waitStreams("a", 20));
    Reader v1(kA, true, "GET /api/" + kKey + "/lights HTTP/1.1\r\nHost: bridge\r\n\r\n");
    // Looks for the bridge's third and last lamp instead of the connection's end, which may not
    // come on a connection kept alive.
    EXPECT_TRUE(v1.readUntil([](const std::string &b) { return b.find("Hue lamp 3") != std::string::npos; }, 5000));

    const auto t0 = Clock::now();
    ASSERT_TRUE(fake.command("a events drop"));
    for (auto &s : streams)
        EXPECT_TRUE(s->readEnd(3000));
    // The bound covers all twenty together; readEnd alone would allow three seconds for each.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(fake.waitStreams("a", 0));
    // Dropping brings the open streams to 0 but leaves the total opened at 20.
    EXPECT_EQ(fake.streamsOpened("a"), 20);

    // A drop ends the streams of that moment only: a new one opens and carries events, until stop
    // ends it too.
    auto after = open();
    ASSERT_TRUE(fake.command("a light 2 on=true"));
    EXPECT_TRUE(after->readUntil([](const std::string &b) { return eventsOf(b).size() == 1; }, 5000));
    ASSERT_TRUE(fake.command("a stop"));
    EXPECT_TRUE(after->readEnd(3000));
}

// What each hostile mode sends on a stream open when it is set (a bounded
// read: the listener's own tests take them further).
struct Hostile {
    const char *mode;
    // The command after the mode ("" none), how long to read (whole: all of
    // it, else until ok), and what the body after ": hi" must be by then.
    const char *then;
    // With whole set this is the exact reading time, otherwise the longest wait for ok.
    int ms;
    bool whole;
    std::function<bool(const std::string &)> ok;
};

// Found by googletest through the argument's namespace; it names the mode in failure messages
// instead of dumping the struct's bytes.
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.mode; }

class HostileStream : public FakeStream, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileStream, SendsWhatItsModeSays)
{
    const Hostile &h = GetParam();
    auto r = open();
    ASSERT_TRUE(fake.command(std::string("a events ") + h.mode));
    if (*h.then) {
        ASSERT_TRUE(fake.command(h.then));
    }
    // With whole set the condition stays false, so reading lasts the full time and ok judges
    // everything that came, not just a good beginning.
    r->readUntil([&](const std::string &b) { return !h.whole && h.ok(b.substr(6)); }, h.ms);
    const std::string after = r->body.substr(6);
    // Shows the size and the first 200 bytes, since a body can run to megabytes.
    EXPECT_TRUE(h.ok(after)) << after.size() << " bytes: " << after.substr(0, 200);
    // The bridge must not hang up by itself: ending such a stream is left to the reader.
    EXPECT_FALSE(r->ended);
    if (std::string(h.mode) == "drip") {
        // Back to normal, the rest of the event comes at once, whole.
        ASSERT_TRUE(fake.command("a events normal"));
        EXPECT_TRUE(r->readUntil([](const std::string &b) { return eventsOf(b).size() == 1; }, 2000)) << r->body;
    }
    // The mode also holds for a stream opened after it was set: the 6 bytes of greeting come, then
    // nothing.
    if (std::string(h.mode) == "silent") {
        auto fresh = open();
        EXPECT_FALSE(fresh->readUntil([](const std::string &b) { return b.size() > 6; }, 500)) << fresh->body;
    }
}

// The times fit the modes: silent reads 1200 ms, past the one-second window in which a delayed
// event would appear; drip reads 1300 ms, enough for two or three bytes, within the four of "id:
// ".
INSTANTIATE_TEST_SUITE_P(
    Modes, HostileStream,
    testing::Values(
        Hostile{"silent", "a light 2 on=true", 1200, true, [](const std::string &b) { return b.empty(); }},
        Hostile{"garbage", "", 3000, false,
                [](const std::string &b) { return b.size() >= 65536 && b.find('\0') != std::string::npos; }},
        Hostile{"endless", "", 3000, false,
                [](const std::string &b) {
                    // Half a million bytes of one data line with no line end yet.
                    return b.size() >= 500000 && b.rfind("data: ", 0) == 0 && b.find('\n') == std::string::npos;
                }},
        Hostile{"big", "", 20000, false,
                [](const std::string &b) {
                    // Runs after every read, so the cheap checks of size (10u << 20 is 10485760
                    // bytes) and ending come first; the split and the JSON parse wait until the
                    // event is complete.
                    if (b.size() < (10u << 20) || b.compare(b.size() - 2, 2, "\n\n") != 0)
                        return false;
                    const auto events = eventsOf(b);
                    return events.size() == 1 && events[0].data.size() >= (10u << 20) &&
                           Json(json_tokener_parse(events[0].data.c_str())) != nullptr;
                }},
        // Half a second a byte: "id: " is under way, no more.
        Hostile{"drip", "a light 2 on=true", 1300, true,
                [](const std::string &b) { return !b.empty() && b.size() <= 4 && std::string("id: ").rfind(b, 0) == 0; }}),
    [](const testing::TestParamInfo<Hostile> &i) { return std::string(i.param.mode); });

}  // namespace
