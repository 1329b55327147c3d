/*
 * Plays the local API of Hue bridges: a Persona keeps its lamps, paired users and fault modes in
 * one Impl and answers HTTP and HTTPS from them. A request goes through serve to route and on to
 * pair or resource, or to openStream for the event stream. Code that changes a lamp then calls
 * dump with mu held; there observe compares the lamps with what was last told, emit makes an event
 * of the differences, and the pump of an open stream sends it. Server threads, the batcher and the
 * thread that gives commands share this state under mu, while start and stop must run without it,
 * because handlers need mu to finish. makeTestRoot has to come before a Persona whose certificate
 * the root signs.
 */
#include "tools/fakebridge/hue_api.h"

#include <httplib.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace fakebridge {

namespace {

using Clock = std::chrono::steady_clock;

// One lamp as the v1 API shows it. hue/sat, x/y and ct are stored side by side and never converted
// into each other; colormode tells a client which of them counts.
struct Light {
    std::string name, type = "Extended color light", modelid = "LCT015", uniqueid;
    bool on = false, reachable = true;
    int bri = 254, hue = 8418, sat = 140, ct = 366;
    double x = 0.4573, y = 0.41;
    std::string colormode = "ct";
};

// Takes over the caller's reference: o must not be used afterwards. The text json-c returns
// belongs to o, so it is copied into s before o is released.
std::string jsonText(json_object *o)
{
    std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return s;
}

// Builds {"error":{type, address, description}}. Adding an object to another hands over its
// reference, so the caller owns the returned object alone and must pass it on or release it.
json_object *apiError(int type, const std::string &address, const std::string &description)
{
    json_object *e = json_object_new_object();
    json_object_object_add(e, "type", json_object_new_int(type));
    json_object_object_add(e, "address", json_object_new_string(address.c_str()));
    json_object_object_add(e, "description", json_object_new_string(description.c_str()));
    json_object *w = json_object_new_object();
    json_object_object_add(w, "error", e);
    return w;
}

// Builds {"success":{key: value}} and takes over value, so a caller that only borrowed value has
// to add a reference first, as applyState does for transitiontime.
json_object *success(const std::string &key, json_object *value)
{
    json_object *s = json_object_new_object();
    json_object_object_add(s, key.c_str(), value);
    json_object *w = json_object_new_object();
    json_object_object_add(w, "success", s);
    return w;
}

std::string randomHex(size_t n)
{
    // Seeded once per process, so keys differ from run to run. The generator gives full 64-bit
    // numbers and 16 divides their range, so the modulo favours no digit.
    static std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += digits[rng() % 16];
    return s;
}

// A stable uuid for what seed names (a lamp's light, device or
// zigbee_connectivity resource): the same across runs, as a bridge's are.
std::string uuidOf(const std::string &seed)
{
    // Two 64-bit hashes of the FNV-1a kind, with different start values and a different suffix on
    // the seed, so that the two halves of the uuid do not mirror each other. The multiplication
    // wraps around, which is well defined for unsigned numbers.
    uint64_t h[2] = {1469598103934665603ull, 1099511628211ull * 7};
    for (int k = 0; k < 2; ++k)
        for (unsigned char c : seed + (k ? "/2" : "/1")) {
            h[k] ^= c;
            h[k] *= 1099511628211ull;
        }
    char text[40];
    // Shapes the 128 bits as a version 4 uuid: the third group starts with a literal 4, and the
    // fourth keeps 14 bits of h[1] under 0x8000, so its first digit is 8, 9, a or b.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(h[0] >> 32),
                  static_cast<unsigned>(h[0] >> 16) & 0xffff, static_cast<unsigned>(h[0]) & 0xfff,
                  0x8000 | (static_cast<unsigned>(h[1] >> 48) & 0x3fff),
                  static_cast<unsigned long long>(h[1] & 0xffffffffffffull));
    return text;
}

// Like uuidOf but random on each call, for things that need no stable name. Of the 32 digits,
// number 12 gives way to the version digit 4 and number 16 is mapped to 8, 9, a or b: an "e" is
// 14, 14 & 3 is 2, which picks "a".
std::string randomUuid()
{
    const std::string h = randomHex(32);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-" +
           "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3] + h.substr(17, 3) + "-" + h.substr(20, 12);
}

// gmtime_r fills a tm of the caller's own, where gmtime would share one buffer between the threads
// that may ask for the time together.
std::string utcNow()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A number as a bridge writes it (81.1, not 81.099999999999994).
json_object *number(double v)
{
    // %g writes at most six significant digits, and json-c keeps this text beside the value and
    // prints it as it stands.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return json_object_new_double_s(v, text);
}

// Wraps value as {key: value} and takes it over; the API v2 items nest their values this way, as
// in "on":{"on":true}.
json_object *member(const char *key, json_object *value)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, key, value);
    return o;
}

// The event stream's bounds: each open stream holds one of the HTTPS
// server's threads, so streams past kMaxStreams are refused (503) and the
// rest of the pool always answers the v1 calls.
constexpr int kTlsThreads = 32, kMaxStreams = 24;
// How far back a Last-Event-ID can reach: the id of an event that has been pushed out counts as
// unknown, and such a stream starts with new events.
constexpr size_t kHistory = 15;
// The filler of the "big" event: 10 << 20 is 10,485,760 bytes, which pump sends as 160 pieces of
// 65,536.
constexpr size_t kBigEvent = 10u << 20;

}  // namespace

// Leaves out the four digits in the middle of a bridge id and puts a colon between the pairs:
// "AABBCCFFFEDDEEFF" becomes "aa:bb:cc:dd:ee:ff". The id must have its 16 characters, which
// parseSpec checks; substr throws when the start lies past the end.
std::string macOf(const std::string &id)
{
    std::string hex = id.substr(0, 6) + id.substr(10, 6), mac;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i)
            mac += ':';
        mac += static_cast<char>(std::tolower(hex[i]));
        mac += static_cast<char>(std::tolower(hex[i + 1]));
    }
    return mac;
}

// Leaves a self-signed root and its unencrypted key in dir, where makeCertificate looks for both.
// Returns false when the openssl command cannot be run or fails.
bool makeTestRoot(const std::string &dir)
{
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
                            " -subj '/C=NL/O=hued tests/CN=test root' -keyout '" + dir + "/testroot.key' -out '" +
                            dir + "/testroot.crt' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Reads NAME:ID:IP:MODEL and any options after it. On false, out may already be partly filled, so
// the caller must not use it.
bool parseSpec(const std::string &text, PersonaSpec &out)
{
    std::vector<std::string> f;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ':'))
        f.push_back(part);
    if (f.size() < 4 || f[1].size() != 16)
        return false;
    // Starts from the defaults, so that nothing of an earlier spec in the same variable stays.
    out = PersonaSpec{};
    out.name = f[0];
    out.id = f[1];
    out.ip = f[2];
    out.model = f[3];
    if (out.model != "http" && out.model != "both" && out.model != "https")
        return false;
    // The default, set before the options are read so that "mac=" can replace it.
    out.mac = macOf(out.id);
    // Options may come in any order, and a later one overrides an earlier one of its kind. A field
    // that is none of the known words is the number of lamps; atoi makes 0 of text that does not
    // begin with a number.
    for (size_t i = 4; i < f.size(); ++i) {
        if (f[i] == "off")
            out.off = true;
        else if (f[i] == "stall")
            out.stall = true;
        else if (f[i] == "nov2")
            out.nov2 = true;
        else if (f[i].rfind("mac=", 0) == 0) {
            // Colons already separate the fields, so a MAC is given with dashes, as in
            // "mac=AA-BB-CC-DD-EE-FF", and turned into the form with colons and small letters
            // here.
            out.mac = f[i].substr(4);
            for (char &c : out.mac)
                c = c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (f[i].rfind("cert=", 0) == 0) {
            out.cert = f[i].substr(5);
            if (out.cert != "self" && out.cert != "ca" && out.cert != "wrongcn")
                return false;
        } else
            out.lights = std::atoi(f[i].c_str());
    }
    return true;
}

// The state behind one Persona. mu guards the lamps, users, modes and streams. spec is read
// without it, by log for one, and so may change only while no server runs, as "move" takes care
// of. hang is atomic because serve reads it before it takes mu.
struct Persona::Impl {
    PersonaSpec spec;
    std::string dir, cert, key;
    std::mutex mu;
    std::map<int, Light> lights;
    std::map<int, Light> pending;       // appear when a search ends
    std::vector<std::string> users;
    std::vector<int> found;             // numbers the last search added
    std::string lastscan = "none";
    // Deadlines on the steady clock, so setting the system time does not move them. A deadline
    // that has passed means no search to wait for and no pressed button; there is no timer that
    // clears them.
    Clock::time_point searchEnds{}, pressedUntil{};
    int searchMs = 1000;
    int busyCode = 0, busyLeft = 0;     // the next busyLeft API answers get busyCode
    int delayMs = 0;
    // Hostile content ("content MODE"): what a broken or hostile bridge sends
    // in GET /lights; pairUser: the username pairing hands out instead of a
    // key; echoKey: light commands answered with an error naming the key.
    std::string content = "none";
    // How many lamps GET /lights makes up in content mode "many"; the lamps in lights are not
    // touched by it.
    int many = 0;
    long answers = 0;                   // GET /lights answered, for "churn"
    std::string pairUser;
    bool echoKey = false;
    // Light commands closer than 80 ms to the one before: a bridge's limit
    // is about ten a second.
    int fast = 0;
    // The zero value means that no light command has come yet, so the first one is never counted
    // as fast.
    Clock::time_point lastPut{};
    std::atomic<bool> hang{false};
    // Set only while the persona is started. start takes a non-null pointer as "already running",
    // so stop has to reset both.
    std::unique_ptr<httplib::Server> plain;
    std::unique_ptr<httplib::SSLServer> tls;
    std::thread plainThread, tlsThread;

    // The event stream (API v2). Every change to a lamp, whoever made it,
    // becomes items; at most one container a second goes out, into a
    // history of kHistory events that each open stream reads from.
    struct Event {
        // Counts the events from 1 without gaps. Streams keep their place by this number, since
        // the id is a text meant for the client and has no simple order.
        uint64_t seq;
        std::string id, text;  // text: the whole event, "id: ...\ndata: ...\n\n"
    };
    // What one open stream has sent and still has to send, read and written under mu. It is shared
    // between the open list and the two callbacks httplib holds, so it outlives its removal from
    // the list.
    struct Stream {
        bool closing = false;  // the bridge's own end: "drop", "off", stop
        // started: the ": hi" is out. silenced: set once "silent" has met this stream and never
        // cleared, so later modes do not wake it. inLine: "data: " of the endless line is out, so
        // what follows is filler alone.
        bool started = false, silenced = false, inLine = false;
        bool bigStarted = false;
        size_t bigLeft = 0;
        uint64_t next = 0;     // seq of the first event it has not taken
        std::string out;       // events taken and not yet sent
        // The earliest time for the next piece in the modes that pace their output: garbage,
        // endless and drip.
        Clock::time_point due{};
        // The connection's socket, used to see that the reader has left; -1 when unknown.
        int fd = -1;
    };
    std::map<int, Light> reported;         // the lamps as the items so far tell them
    // Null while nothing is gathered, which is what batch and observe test. Owned here until emit
    // hands it to container.
    json_object *items = nullptr;          // gathered for the next container
    Clock::time_point lastContainer{};
    std::deque<Event> history;
    uint64_t seq = 0;
    // The second and the number of the last id given out, from which nextId makes the next one.
    long idSecond = 0;
    int idN = 0;
    std::string events = "normal";         // "events MODE"
    std::vector<std::shared_ptr<Stream>> open;
    int streamsOpened = 0;
    // stopping ends the streams when the servers stop and is cleared by the next start; quit ends
    // the batcher and is set only when the Persona is destroyed.
    bool hasLastEventId = false, stopping = false, quit = false;
    std::string lastEventId;
    std::condition_variable cv;            // a new event, a mode, a stop: streams and the batcher look again
    std::thread batcher;

    std::string base() const { return dir + "/" + spec.name; }

    // Serialised: the servers answer on several threads.
    void log(const std::string &scheme, const httplib::Request &req)
    {
        // One lock for all personas, as a static in a member function exists once. mu is not used
        // here, because the handlers log before they take it.
        static std::mutex logMu;
        std::lock_guard<std::mutex> g(logMu);
        // The temporary stream is closed at the end of the statement, so a request is in the file
        // before its answer goes out, even when the answer is held back by "hang" or "delay".
        std::ofstream(base() + ".requests", std::ios::app)
            << scheme << " " << req.method << " " << req.path << " " << req.body << "\n";
    }

    // The v1 form of a lamp as a new object that the caller owns. The hs, xy and ct values are
    // written in each case, whatever colormode says. Called with mu held, since it reads the lamp.
    json_object *lightJson(const Light &l)
    {
        json_object *st = json_object_new_object();
        json_object_object_add(st, "on", json_object_new_boolean(l.on));
        json_object_object_add(st, "bri", json_object_new_int(l.bri));
        json_object_object_add(st, "hue", json_object_new_int(l.hue));
        json_object_object_add(st, "sat", json_object_new_int(l.sat));
        json_object_object_add(st, "effect", json_object_new_string("none"));
        json_object *xy = json_object_new_array();
        json_object_array_add(xy, json_object_new_double(l.x));
        json_object_array_add(xy, json_object_new_double(l.y));
        json_object_object_add(st, "xy", xy);
        json_object_object_add(st, "ct", json_object_new_int(l.ct));
        json_object_object_add(st, "alert", json_object_new_string("none"));
        json_object_object_add(st, "colormode", json_object_new_string(l.colormode.c_str()));
        json_object_object_add(st, "mode", json_object_new_string("homeautomation"));
        json_object_object_add(st, "reachable", json_object_new_boolean(l.reachable));
        json_object *o = json_object_new_object();
        json_object_object_add(o, "state", st);
        json_object_object_add(o, "type", json_object_new_string(l.type.c_str()));
        json_object_object_add(o, "name", json_object_new_string(l.name.c_str()));
        json_object_object_add(o, "modelid", json_object_new_string(l.modelid.c_str()));
        json_object_object_add(o, "manufacturername", json_object_new_string("Signify Netherlands B.V."));
        json_object_object_add(o, "productname", json_object_new_string("Hue color lamp"));
        json_object_object_add(o, "uniqueid", json_object_new_string(l.uniqueid.c_str()));
        json_object_object_add(o, "swversion", json_object_new_string("1.88.1"));
        return o;
    }

    // The lamps as an object keyed by number, {"1":{...},"2":{...}}, in the map's ascending order.
    json_object *lightsJson()
    {
        json_object *o = json_object_new_object();
        for (auto &[n, l] : lights)
            json_object_object_add(o, std::to_string(n).c_str(), lightJson(l));
        return o;
    }

    // GET /lights as the content mode has it.
    json_object *hostileLights()
    {
        // Counted in each content mode, not just in "churn", so the ids "churn" makes go on from
        // where the count stands.
        ++answers;
        if (content == "array") {
            json_object *a = json_object_new_array();
            for (auto &[n, l] : lights)
                json_object_array_add(a, lightJson(l));
            return a;
        }
        if (content == "many") {
            // Small lamps, so that thousands stay within what a client reads of an answer.
            json_object *o = json_object_new_object();
            // Counts from 1, as lamp numbers do; with many at 0 the answer is an empty object.
            for (int n = 1; n <= many; ++n) {
                json_object *st = json_object_new_object();
                json_object_object_add(st, "on", json_object_new_boolean(false));
                json_object *e = json_object_new_object();
                json_object_object_add(e, "state", st);
                json_object_object_add(e, "name", json_object_new_string(("L" + std::to_string(n)).c_str()));
                json_object_object_add(o, std::to_string(n).c_str(), e);
            }
            return o;
        }
        // The modes from here on change only this copy. The lamps themselves, the state file and
        // the events keep the true names and ids.
        json_object *o = lightsJson();
        json_object *first = nullptr;
        for (auto &[n, l] : lights) {
            // json-c lends e here: it still belongs to o and must not be released. Adding a key
            // that e already has replaces the old value and frees it.
            json_object *e = nullptr;
            if (!json_object_object_get_ex(o, std::to_string(n).c_str(), &e))
                continue;
            if (!first)
                first = e;
            char uid[64];
            if (content == "churn") {
                // The count of answers and the lamp's number, two bytes each, so an id is new in
                // each answer but differs between lamps: answer 258 (0x0102) and lamp 3 give
                // "01:02:00:03" before the ending.
                std::snprintf(uid, sizeof uid, "00:17:88:01:%02lx:%02lx:%02x:%02x-0b", (answers >> 8) & 0xff,
                              answers & 0xff, (n >> 8) & 0xff, n & 0xff);
                json_object_object_add(e, "uniqueid", json_object_new_string(uid));
            } else if (content == "dupuid" && n == std::next(lights.begin())->first) {
                json_object_object_add(e, "uniqueid", json_object_new_string(lights.begin()->second.uniqueid.c_str()));
            }
        }
        if (first && content == "deepname") {
            // Wrapped from the inside out, each round handing the object so far to a new one: 40
            // levels of {"a": ...} around a string. json-c's own parser stops at 32 levels by
            // default.
            json_object *name = json_object_new_string("deep");
            for (int d = 0; d < 40; ++d) {
                json_object *wrap = json_object_new_object();
                json_object_object_add(wrap, "a", name);
                name = wrap;
            }
            json_object_object_add(first, "name", name);
        } else if (first && content == "bigname") {
            json_object_object_add(first, "name", json_object_new_string(std::string(100000, 'x').c_str()));
        }
        return o;
    }

    // The simulation's whole state, for the test to read (written under mu).
    // Every change passes here, so the stream's items are made here too.
    void dump()
    {
        // Comes first, so that the change being written is also turned into items. A method that
        // changes a lamp has to call dump before it gives up mu, or the change reaches neither the
        // file nor the streams until the next dump.
        observe();
        json_object *o = json_object_new_object();
        json_object *u = json_object_new_array();
        for (auto &s : users)
            json_object_array_add(u, json_object_new_string(s.c_str()));
        json_object_object_add(o, "users", u);
        json_object_object_add(o, "lights", lightsJson());
        json_object_object_add(o, "fast", json_object_new_int(fast));
        json_object_object_add(o, "streams", json_object_new_int(static_cast<int>(open.size())));
        json_object_object_add(o, "streams_opened", json_object_new_int(streamsOpened));
        json_object_object_add(o, "last_event_id", hasLastEventId ? json_object_new_string(lastEventId.c_str()) : nullptr);
        // Written under another name and then renamed, so that a test reading the state file sees
        // the old state or the new one, never half of it. The temporary stream is closed, and with
        // it flushed, before the rename.
        std::string tmp = base() + ".state.json.tmp";
        std::ofstream(tmp) << jsonText(o);
        std::rename(tmp.c_str(), (base() + ".state.json").c_str());
    }

    // Items for what changed in the lamps since the last look (under mu). A
    // lamp that is new, or another under the same number, has nothing to
    // report yet.
    void observe()
    {
        // The constructor's dump finds reported empty, so the lamps a persona starts with only set
        // the baseline and make no event.
        for (auto &[n, l] : lights) {
            auto it = reported.find(n);
            if (it == reported.end() || it->second.uniqueid != l.uniqueid) {
                reported[n] = l;
                continue;
            }
            // A reference into reported: the whole lamp is copied into it at the end of the round,
            // so a change is told once. A new name is copied too but makes no item. The seed holds
            // the bridge's id as well, so equal lamps of two bridges get different uuids.
            Light &was = it->second;
            const std::string idV1 = "/lights/" + std::to_string(n), seed = spec.id + "/" + l.uniqueid;
            // Starts an item with the four fields each one has: id, id_v1, owner and type. The
            // check of the item's length further down relies on that number.
            auto item = [&](const char *type) {
                json_object *o = json_object_new_object();
                json_object_object_add(o, "id", json_object_new_string(uuidOf(seed + "/" + type).c_str()));
                json_object_object_add(o, "id_v1", json_object_new_string(idV1.c_str()));
                json_object *owner = json_object_new_object();
                json_object_object_add(owner, "rid", json_object_new_string(uuidOf(seed + "/device").c_str()));
                json_object_object_add(owner, "rtype", json_object_new_string("device"));
                json_object_object_add(o, "owner", owner);
                json_object_object_add(o, "type", json_object_new_string(type));
                return o;
            };
            json_object *light = item("light");
            if (l.on != was.on)
                json_object_object_add(light, "on", member("on", json_object_new_boolean(l.on)));
            if (l.bri != was.bri)
                json_object_object_add(light, "dimming",
                                       member("brightness", number(std::round(l.bri * 10000.0 / 254) / 100)));
            // The simulation keeps hue and sat apart from xy; a bridge reports
            // any colour change as xy.
            if (l.x != was.x || l.y != was.y || l.hue != was.hue || l.sat != was.sat) {
                // A change of hue or sat alone thus sends the x and y the lamp had before.
                json_object *xy = json_object_new_object();
                json_object_object_add(xy, "x", number(l.x));
                json_object_object_add(xy, "y", number(l.y));
                json_object_object_add(light, "color", member("xy", xy));
            }
            if (l.ct != was.ct)
                json_object_object_add(light, "color_temperature", member("mirek", json_object_new_int(l.ct)));
            // More than the four fields of item means that at least one change was added. A field
            // added to item itself needs this number raised, or lamps that did not change would be
            // reported.
            if (json_object_object_length(light) > 4)
                addItem(light);
            else
                json_object_put(light);
            // Reachability belongs to another resource of the lamp, so it goes out as an item of
            // its own, beside the light item when both changed.
            if (l.reachable != was.reachable) {
                json_object *zc = item("zigbee_connectivity");
                json_object_object_add(zc, "status",
                                       json_object_new_string(l.reachable ? "connected" : "connectivity_issue"));
                addItem(zc);
            }
            was = l;
        }
        // A change after a quiet second goes out at once; the batcher sends
        // what gathers within the second after.
        if (items && Clock::now() - lastContainer >= std::chrono::seconds(1))
            emit();
        else if (items)
            cv.notify_all();
    }

    // Takes over item and makes the array on first use, so items is never an empty array.
    void addItem(json_object *item)
    {
        if (!items)
            items = json_object_new_array();
        json_object_array_add(items, item);
    }

    // "<unix seconds>:<n>", n counting the events of that second.
    std::string nextId()
    {
        // Two events in second 1000 get "1000:0" and "1000:1", the next one in second 1001 gets
        // "1001:0". This is the wall clock, while the pause between containers is measured on the
        // steady one. pump takes ids here too for the "big" event, which is not in the history.
        const long now = static_cast<long>(std::time(nullptr));
        idN = now == idSecond ? idN + 1 : 0;
        idSecond = now;
        return std::to_string(now) + ":" + std::to_string(idN);
    }

    // Takes over data and returns the text of an array with one container in it. jsonText then
    // frees the whole tree, data included.
    static std::string container(json_object *data)
    {
        json_object *c = json_object_new_object();
        json_object_object_add(c, "creationtime", json_object_new_string(utcNow().c_str()));
        json_object_object_add(c, "data", data);
        json_object_object_add(c, "id", json_object_new_string(randomUuid().c_str()));
        json_object_object_add(c, "type", json_object_new_string("update"));
        json_object *a = json_object_new_array();
        json_object_array_add(a, c);
        return jsonText(a);
    }

    // The gathered items as one event (under mu).
    void emit()
    {
        // Needs items to be set. The id is kept apart from the text too, so that openStream can
        // compare it with a Last-Event-ID.
        const std::string id = nextId();
        history.push_back({++seq, id, "id: " + id + "\ndata: " + container(items) + "\n\n"});
        // container has already freed the array, so the pointer is dropped, not released again.
        items = nullptr;
        while (history.size() > kHistory)
            history.pop_front();
        // Starts the second in which further changes are only gathered. The notify after it wakes
        // the streams that wait in pump.
        lastContainer = Clock::now();
        cv.notify_all();
    }

    // The batcher's thread. A change at 0.0 s goes out at once from observe; changes at 0.2 s and
    // 0.7 s gather, and this loop sends them together at 1.0 s. mu is free during the waits, and
    // after each one the conditions are tested afresh, because cv is also notified for streams and
    // modes.
    void batch()
    {
        std::unique_lock<std::mutex> g(mu);
        while (!quit) {
            if (!items) {
                cv.wait(g);
            } else if (Clock::now() >= lastContainer + std::chrono::seconds(1)) {
                emit();
            } else {
                cv.wait_until(g, lastContainer + std::chrono::seconds(1));
            }
        }
    }

    // GET /eventstream/clip/v2; the caller holds no lock.
    void openStream(const std::string &scheme, const httplib::Request &req, httplib::Response &res)
    {
        // Held to the end, so the count of open streams and the new entry belong together and two
        // requests at once cannot both take the last place. httplib runs the callbacks after this
        // handler has returned, when mu is free again.
        std::lock_guard<std::mutex> g(mu);
        // Noted before any refusal, so the state file tells of the latest request even when it
        // gets 404, 403 or 503.
        hasLastEventId = req.has_header("Last-Event-ID");
        lastEventId = req.get_header_value("Last-Event-ID");
        if (scheme != "https" || events == "off" || req.method != "GET") {
            res.status = 404;
            dump();
            return;
        }
        const std::string key = req.get_header_value("hue-application-key");
        bool known = false;
        // The key is checked only here; a stream that is open goes on after "reset" has emptied
        // users.
        for (auto &u : users)
            known = known || (!key.empty() && u == key);
        if (!known) {
            res.status = 403;
            res.set_content(R"({"errors":[{"description":"unauthorized user"}],"data":[]})", "application/json");
            dump();
            return;
        }
        if (open.size() >= kMaxStreams) {
            res.status = 503;
            dump();
            return;
        }
        auto st = std::make_shared<Stream>();
        st->fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
        // Without a known Last-Event-ID the stream begins with the next event to come. With seq at
        // 20 and the id of event 18 it begins at 19, so pump first sends 19 and 20 out of the
        // history.
        st->next = seq + 1;
        for (const Event &e : history)
            if (hasLastEventId && e.id == lastEventId)
                st->next = e.seq + 1;
        // Listed before the dump, so the state file already counts this stream when the client
        // sees the answer.
        open.push_back(st);
        ++streamsOpened;
        dump();
        res.set_header("Cache-Control", "no-cache");
        // httplib calls the first function again and again until it returns false or the
        // connection fails, and the second once when the response is over, however it ended. The
        // second is therefore the one place that takes the stream off the list.
        res.set_chunked_content_provider(
            "text/event-stream", [this, st](size_t, httplib::DataSink &sink) { return pump(*st, sink); },
            [this, st](bool) {
                std::lock_guard<std::mutex> g(mu);
                open.erase(std::remove(open.begin(), open.end(), st), open.end());
                dump();
            });
    }

    // The reader has closed its end: a stream that sends nothing would not
    // learn it from a failed write.
    static bool readerGone(int fd)
    {
        // A timeout of 0 only looks and does not wait. POLLRDHUP tells that the peer has shut down
        // its sending side; POLLHUP and POLLERR are reported by poll even when not asked for.
        pollfd p{fd, POLLRDHUP, 0};
        return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    // One turn of a stream's content provider: a piece to send or a short
    // wait, as the mode has it; false ends the stream. Nothing is written
    // under mu, so that a reader that stopped reading holds up only its own
    // stream.
    bool pump(Stream &st, httplib::DataSink &sink)
    {
        std::string piece;
        {
            std::unique_lock<std::mutex> g(mu);
            // Tested on each turn. The modes and stop set their flag and notify cv, so a waiting
            // stream comes back here and ends by itself.
            if (st.closing || stopping || readerGone(st.fd))
                return false;
            const Clock::time_point now = Clock::now();
            // The longest wait unless a mode sets a later time. Nothing notifies cv when a reader
            // leaves, so an idle stream has to look again by itself, five times a second.
            Clock::time_point wake = now + std::chrono::milliseconds(200);
            if (events == "silent")
                st.silenced = true;
            if (!st.started) {
                st.started = true;
                // A line that begins with a colon is a comment in an event stream, so a client
                // learns that the stream is open without getting an event.
                piece = ": hi\n\n";
            } else if (st.silenced) {
            } else if (events == "garbage" || events == "endless") {
                // Events made in these modes are skipped for this stream; a client gets them only
                // by reconnecting with a Last-Event-ID.
                st.next = seq + 1;
                if (now < st.due) {
                    wake = st.due;
                } else if (events == "garbage") {
                    static std::mt19937 rng{std::random_device{}()};
                    // 16,384 bytes every 50 ms, 20 times a second, make 327,680 bytes a second.
                    piece.resize(16384);
                    for (char &c : piece)
                        c = static_cast<char>(rng());
                    st.due = now + std::chrono::milliseconds(50);
                } else {
                    // 100,000 bytes every 100 ms. No line feed is ever sent here, so the reader's
                    // line grows for as long as the mode lasts.
                    piece = (st.inLine ? "" : "data: ") + std::string(100000, 'x');
                    st.inLine = true;
                    st.due = now + std::chrono::milliseconds(100);
                }
            } else {
                // Copies new events into the stream's own buffer even while the big event or a
                // drip is under way. They keep their order behind it, and those taken are not lost
                // when the history drops them.
                for (const Event &e : history)
                    if (e.seq >= st.next) {
                        st.out += e.text;
                        st.next = e.seq + 1;
                    }
                // Comes before the test of the mode, so a big event that has begun is finished
                // under "normal" or "drip" too and the JSON gets its end. The last piece closes
                // the name, the item and the data array, then the container.
                if (st.bigStarted && st.bigLeft > 0) {
                    const size_t n = std::min<size_t>(st.bigLeft, 65536);
                    piece.assign(n, 'x');
                    st.bigLeft -= n;
                    if (st.bigLeft == 0)
                        piece += R"("}}],"id":")" + randomUuid() + R"(","type":"update"}])" + "\n\n";
                } else if (events == "big" && !st.bigStarted && !lights.empty()) {
                    // Set once and never cleared: a stream gets at most one big event, and later
                    // turns fall through to the normal branch. A bridge without lamps sends none,
                    // as the event needs a lamp to name.
                    st.bigStarted = true;
                    st.bigLeft = kBigEvent;
                    const Light &l = lights.begin()->second;
                    const std::string seed = spec.id + "/" + l.uniqueid;
                    // Written by hand, because the text stops inside the lamp's name: the filler
                    // of the following turns is the rest of that string. This way the 10 MB never
                    // lie in memory as a whole.
                    piece = "id: " + nextId() + "\ndata: " + R"([{"creationtime":")" + utcNow() +
                            R"(","data":[{"id":")" + uuidOf(seed + "/light") + R"(","id_v1":"/lights/)" +
                            std::to_string(lights.begin()->first) + R"(","owner":{"rid":")" +
                            uuidOf(seed + "/device") + R"(","rtype":"device"},"type":"light","metadata":{"name":")";
                } else if (events == "drip") {
                    if (!st.out.empty() && now >= st.due) {
                        // An event of 400 bytes takes 200 seconds at this pace. What is left when
                        // the mode changes back to normal goes out in one piece.
                        piece = st.out.substr(0, 1);
                        st.out.erase(0, 1);
                        st.due = now + std::chrono::milliseconds(500);
                    } else if (!st.out.empty()) {
                        wake = st.due;
                    }
                } else {
                    // Takes whatever has gathered and leaves the buffer empty in one step. When
                    // there was nothing, piece stays empty and the turn becomes a wait.
                    piece.swap(st.out);
                }
            }
            // Returning true without having written keeps the stream open, and httplib calls
            // again. The wait gives up mu and ends early when cv is notified.
            if (piece.empty()) {
                cv.wait_until(g, wake);
                return true;
            }
        }
        // Reached with mu released. A failed write returns false, which ends the stream.
        return sink.write(piece.data(), piece.size());
    }

    json_object *config()
    {
        json_object *o = json_object_new_object();
        const char *model = spec.model == "http" ? "BSB001" : spec.model == "both" ? "BSB002" : "BSB003";
        json_object_object_add(o, "name", json_object_new_string(("Hue " + spec.name).c_str()));
        json_object_object_add(o, "datastoreversion", json_object_new_string("149"));
        json_object_object_add(o, "swversion", json_object_new_string("1957113050"));
        json_object_object_add(o, "apiversion", json_object_new_string("1.57.0"));
        // From the id and not from spec.mac: a persona with "mac=" still claims the MAC its id
        // holds, while the network sees the other one.
        json_object_object_add(o, "mac", json_object_new_string(macOf(spec.id).c_str()));
        json_object_object_add(o, "bridgeid", json_object_new_string(spec.id.c_str()));
        json_object_object_add(o, "factorynew", json_object_new_boolean(false));
        json_object_object_add(o, "replacesbridgeid", nullptr);
        json_object_object_add(o, "modelid", json_object_new_string(model));
        json_object_object_add(o, "starterkitid", json_object_new_string(""));
        return o;
    }

    // There is no timer behind a search: serve calls this on each v1 request, so a search that is
    // over ends with the first request after searchEnds, and the new lamps appear then. A pending
    // lamp whose number is taken replaces the lamp there.
    void finishSearch()
    {
        if (lastscan != "active" || Clock::now() < searchEnds)
            return;
        found.clear();
        for (auto &[n, l] : pending) {
            lights[n] = l;
            found.push_back(n);
        }
        pending.clear();
        // A fixed text. The code only asks whether lastscan is "active", so anything else means
        // that no search is running.
        lastscan = "2026-12-24T12:00:00";
        dump();
    }

    // While a search runs the answer is {"lastscan":"active"} alone; afterwards the lamps it added
    // stand beside it, until the next search ends.
    json_object *newLights()
    {
        json_object *o = json_object_new_object();
        if (lastscan != "active")
            for (int n : found) {
                json_object *e = json_object_new_object();
                json_object_object_add(e, "name", json_object_new_string(lights[n].name.c_str()));
                json_object_object_add(o, std::to_string(n).c_str(), e);
            }
        json_object_object_add(o, "lastscan", json_object_new_string(lastscan.c_str()));
        return o;
    }

    // Applies one state (or group action) body to l; results go to out under prefix.
    void applyState(Light &l, json_object *body, const std::string &prefix, json_object *out)
    {
        json_object *onv = nullptr;
        // Looked up before the loop, because the order of keys in a body must not matter:
        // {"bri":100,"on":true} sent to a lamp that is off is accepted as a whole, and
        // {"on":false,"bri":100} gets error 201 for bri. Callers make sure that body is an object.
        bool willBeOn = l.on;
        if (json_object_object_get_ex(body, "on", &onv) && json_object_is_type(onv, json_type_boolean))
            willBeOn = json_object_get_boolean(onv);
        json_object_object_foreach(body, k, v)
        {
            std::string key = k, addr = prefix + key;
            // Checks one number and adds exactly one result: error 7 for a wrong type or a value
            // outside lo to hi, error 201 when the lamp will be off, else success. dst changes
            // only on success, and an error does not stop the other keys. A bri of 0 or of 100.0
            // is refused, the second since it is no integer.
            auto intIn = [&](int lo, int hi, int &dst) {
                if (!json_object_is_type(v, json_type_int) || json_object_get_int(v) < lo || json_object_get_int(v) > hi) {
                    json_object_array_add(out, apiError(7, addr, "invalid value, " + std::string(json_object_get_string(v)) + ", for parameter, " + key));
                    return;
                }
                if (!willBeOn) {
                    json_object_array_add(out, apiError(201, addr, "parameter, " + key + ", is not modifiable. Device is set to off."));
                    return;
                }
                dst = json_object_get_int(v);
                json_object_array_add(out, success(addr, json_object_new_int(dst)));
            };
            if (key == "on") {
                if (!json_object_is_type(v, json_type_boolean)) {
                    json_object_array_add(out, apiError(7, addr, "invalid value for parameter, on"));
                    continue;
                }
                l.on = json_object_get_boolean(v);
                json_object_array_add(out, success(addr, json_object_new_boolean(l.on)));
            } else if (key == "bri") {
                intIn(1, 254, l.bri);
            } else if (key == "hue") {
                intIn(0, 65535, l.hue);
                if (willBeOn)
                    l.colormode = "hs";
            } else if (key == "sat") {
                intIn(0, 254, l.sat);
            } else if (key == "ct") {
                intIn(153, 500, l.ct);
                if (willBeOn)
                    l.colormode = "ct";
            } else if (key == "transitiontime") {
                // Acknowledged without effect, as lamps change at once here. v belongs to body,
                // which route releases later, so the answer needs a reference of its own.
                json_object_array_add(out, success(addr, json_object_get(v)));
            } else {
                // xy ends here as well: through the API a colour is set only by hue, sat and ct.
                json_object_array_add(out, apiError(6, addr, "parameter, " + key + ", not available"));
            }
        }
    }

    // Answers an API request; the caller holds no lock.
    void serve(const std::string &scheme, const httplib::Request &req, httplib::Response &res)
    {
        // Before the hang and the delay, so a test can see a request that is still waiting for its
        // answer.
        log(scheme, req);
        // Waits without holding mu, so commands still work, and looks every 20 ms whether "hang
        // off" or a stop has ended it. After 60 seconds the request is answered all the same.
        for (int waited = 0; hang && waited < 60000; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Copied under mu and slept on without it; otherwise one delayed answer would hold up the
        // other requests and the commands.
        int delay;
        {
            std::lock_guard<std::mutex> g(mu);
            delay = delayMs;
        }
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Not counted by "busy": its answers are meant for the v1 calls.
        if (req.path == "/eventstream/clip/v2")
            return openStream(scheme, req, res);
        std::lock_guard<std::mutex> g(mu);
        finishSearch();
        // "busy 503 2" refuses the next two requests with 503 and answers the third. GET
        // /api/config is let through and uses up none of them.
        if (busyLeft > 0 && req.path != "/api/config") {
            --busyLeft;
            res.status = busyCode;
            res.set_content("", "text/plain");
            return;
        }
        json_object *answer = route(req);
        res.set_content(jsonText(answer), "application/json");
    }

    // Called with mu held; returns an object that the caller owns. API errors are ordinary answers
    // here: they stand in the JSON, and the HTTP status stays at httplib's 200.
    json_object *route(const httplib::Request &req)
    {
        const std::string &p = req.path;
        if (p == "/api/config" && req.method == "GET")
            return config();
        if ((p == "/api" || p == "/api/") && req.method == "POST")
            return pair(req.body);
        // /api/<user>/<rest>
        if (p.rfind("/api/", 0) != 0)
            return arrayOf(apiError(4, p, "method, " + req.method + ", not available for resource, " + p));
        // "/api/abc/lights/1/state" splits into user "abc" and resource "/lights/1/state";
        // "/api/abc" gives the user and an empty resource. Without a slash, find returns npos and
        // substr takes the whole rest.
        std::string rest = p.substr(5);
        size_t slash = rest.find('/');
        std::string user = rest.substr(0, slash), res = slash == std::string::npos ? "" : rest.substr(slash);
        bool known = false;
        for (auto &u : users)
            known = known || u == user;
        if (!known)
            return arrayOf(apiError(1, res.empty() ? "/" : res, "unauthorized user"));
        // Null for an empty body and for text that is no JSON. resource tests for that where it
        // needs a body and answers with error 2.
        json_object *body = req.body.empty() ? nullptr : json_tokener_parse(req.body.c_str());
        json_object *out = resource(req.method, res, body, user);
        if (body)
            json_object_put(body);
        return out;
    }

    // Takes over e. Apart from GET answers, the v1 API wraps its results in an array, even a
    // single one.
    static json_object *arrayOf(json_object *e)
    {
        json_object *a = json_object_new_array();
        json_object_array_add(a, e);
        return a;
    }

    // Checks in this order: devicetype present (5), its form (7), the button (101). A malformed
    // request therefore gets its error whether or not the button is pressed.
    json_object *pair(const std::string &text)
    {
        json_object *body = json_tokener_parse(text.c_str());
        json_object *dt = nullptr;
        std::string devicetype;
        if (body && json_object_object_get_ex(body, "devicetype", &dt) && json_object_is_type(dt, json_type_string))
            devicetype = json_object_get_string(dt);
        bool clientkey = false;
        json_object *gk = nullptr;
        if (body && json_object_object_get_ex(body, "generateclientkey", &gk))
            clientkey = json_object_get_boolean(gk);
        // devicetype and the flag are copies by now, so nothing below refers to the freed body.
        if (body)
            json_object_put(body);
        size_t hash = devicetype.find('#');
        if (devicetype.empty())
            return arrayOf(apiError(5, "/", "invalid/missing parameters in body"));
        // The form is application#device with at most 20 and 19 characters: "hued#pc" has its # at
        // 4 and 7 - 4 - 1 = 2 characters after it. The subtraction cannot go below zero, as npos
        // is ruled out first.
        if (hash == std::string::npos || hash > 20 || devicetype.size() - hash - 1 > 19)
            return arrayOf(apiError(7, "/devicetype", "invalid value, " + devicetype + ", for parameter, devicetype"));
        // Pairing does not use up the press: until the time is over or "release" comes, further
        // clients can pair too.
        if (Clock::now() >= pressedUntil)
            return arrayOf(apiError(101, "", "link button not pressed"));
        // 40 hex digits, or the text set by "pairuser". It joins users in both cases, so what was
        // handed out is accepted afterwards.
        std::string user = pairUser.empty() ? randomHex(40) : pairUser;
        users.push_back(user);
        json_object *s = json_object_new_object();
        json_object_object_add(s, "username", json_object_new_string(user.c_str()));
        if (clientkey)
            json_object_object_add(s, "clientkey", json_object_new_string(randomHex(32).c_str()));
        json_object *w = json_object_new_object();
        json_object_object_add(w, "success", s);
        dump();
        return arrayOf(w);
    }

    // Answers for a known user, with mu held. body is borrowed and may be null or of any JSON
    // type, so the branches that use it check that first.
    json_object *resource(const std::string &method, const std::string &res, json_object *body, const std::string &user)
    {
        if (res == "/lights" && method == "GET")
            return hostileLights();
        if (res == "/lights" && method == "POST") {
            // Asking again while a search runs starts its time anew. The lamps move over only in
            // finishSearch.
            lastscan = "active";
            searchEnds = Clock::now() + std::chrono::milliseconds(searchMs);
            return arrayOf(success("/lights", json_object_new_string("Searching for new devices")));
        }
        if (res == "/lights/new" && method == "GET")
            return newLights();
        if (res == "/groups/0/action" && method == "PUT") {
            if (!body || !json_object_is_type(body, json_type_object))
                return arrayOf(apiError(2, res, "body contains invalid json"));
            json_object *out = json_object_new_array();
            for (auto &[n, l] : lights) {
                // The body goes to each lamp, but the answer holds the results of the first one,
                // since a group action is answered once. The other results are collected and
                // thrown away.
                json_object *ignored = json_object_new_array();
                applyState(l, body, "/groups/0/action/", n == lights.begin()->first ? out : ignored);
                json_object_put(ignored);
            }
            dump();
            return out;
        }
        int num = 0;
        // %15s leaves room for the closing NUL in 16 bytes. Both parts must match:
        // "/lights/3/state" gives 3 and "state", while "/lights/3" fills only the number and falls
        // through to error 3.
        char tail[16] = "";
        if (method == "PUT" && std::sscanf(res.c_str(), "/lights/%d/%15s", &num, tail) == 2 && std::string(tail) == "state") {
            auto it = lights.find(num);
            if (it == lights.end())
                return arrayOf(apiError(3, "/lights/" + std::to_string(num), "resource, /lights/" + std::to_string(num) + ", not available"));
            if (!body || !json_object_is_type(body, json_type_object))
                return arrayOf(apiError(2, res, "body contains invalid json"));
            Clock::time_point now = Clock::now();
            // Measured from the latest accepted command to any lamp, so four commands 50 ms apart
            // count three. Commands for unknown lamps or with a bad body return earlier and are
            // not counted, nor are group actions.
            if (lastPut != Clock::time_point{} && now - lastPut < std::chrono::milliseconds(80))
                ++fast;
            lastPut = now;
            json_object *out = json_object_new_array();
            applyState(it->second, body, "/lights/" + std::to_string(num) + "/state/", out);
            // Added after the command has been applied: the lamp does change, and the client finds
            // an error next to the success.
            if (echoKey)
                json_object_array_add(out, apiError(901, "/lights/" + std::to_string(num) + "/state/on",
                                                    "internal error, " + user));
            dump();
            return out;
        }
        return arrayOf(apiError(3, res, "resource, " + res + ", not available"));
    }

    // Makes a new key and certificate on each call and overwrites the files of the last one. A
    // server reads them when it is built, so a running one keeps its old pair until it is started
    // again.
    void makeCertificate()
    {
        cert = base() + ".crt";
        key = base() + ".key";
        std::string cn = spec.cert == "wrongcn" ? "ecb5fafffe000000" : spec.id;
        for (auto &c : cn)
            c = static_cast<char>(std::tolower(c));
        const std::string subj = "/C=NL/O=Philips Hue/CN=" + cn;
        std::string cmd;
        // "self" needs one step. Otherwise a signing request is made first and the test root signs
        // it. The serial number, from the name's hash, lies between 2 and 1,000,001.
        if (spec.cert == "self")
            cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '" + subj +
                  "' -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        else
            cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '" + subj +
                  "' -keyout '" + key + "' -out '" + base() + ".csr' >/dev/null 2>&1 && openssl x509 -req -in '" +
                  base() + ".csr' -CA '" + dir + "/testroot.crt' -CAkey '" + dir + "/testroot.key' -set_serial " +
                  std::to_string(std::hash<std::string>{}(spec.name) % 1000000 + 2) + " -days 30 -out '" + cert +
                  "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "hue-fakebridge: openssl failed for %s\n", spec.name.c_str());
    }

    // The address on the persona's own interface (its MAC answers for it).
    void claimAddress(bool on)
    {
        if (spec.dev.empty())
            return;
        // The table of the interface's own route: "pN" has table 100+N (fake_bridge.cc).
        const std::string table = std::to_string(100 + std::atoi(spec.dev.c_str() + 1));
        // The rule is deleted before it is added again, and "replace" accepts an address that is
        // already there, so claiming twice leaves one of each. start relies on that after
        // holdAddress.
        std::string cmd = "ip rule del from " + spec.ip + "/32 2>/dev/null; ip addr " + (on ? "replace " : "del ") +
                          spec.ip + "/32 dev " + spec.dev + " 2>/dev/null";
        if (on)
            cmd += "; ip rule add from " + spec.ip + "/32 lookup " + table;
        if (std::system(cmd.c_str()) != 0) {
        }
    }

    // A port 443 that completes TCP connections and never reads them: the
    // client's handshake stalls.
    int stallFd = -1;
    void stallListen()
    {
        // listen is enough: the kernel completes the connections by itself, nobody calls accept,
        // and the client's first TLS message stays unread. stallFd also tells start that the
        // persona is running.
        stallFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(stallFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(443);
        inet_pton(AF_INET, spec.ip.c_str(), &a.sin_addr);
        if (bind(stallFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(stallFd, 64) != 0)
            std::fprintf(stderr, "hue-fakebridge: %s cannot stall on %s:443\n", spec.name.c_str(), spec.ip.c_str());
    }
};

// The order counts: the mode is set before the first dump, that dump sets the baseline for the
// events, and the batcher starts last. It then waits for mu until the constructor returns. "nov2"
// is just the mode "off" at the start, so an "events" command can change it.
Persona::Persona(const PersonaSpec &spec, const std::string &dir) : impl_(new Impl)
{
    impl_->spec = spec;
    impl_->dir = dir;
    std::string hex = spec.id.substr(10);
    for (int n = 1; n <= spec.lights; ++n) {
        Light l;
        l.name = "Hue lamp " + std::to_string(n);
        // Holds four digits of the bridge's id and 10 + n, so lamp 1 ends in "11-0b" and the
        // number has two digits up to lamp 89. Lamp 1 alone starts switched on.
        l.uniqueid = "00:17:88:01:00:" + hex.substr(0, 2) + ":" + hex.substr(2, 2) + ":" + std::to_string(10 + n) + "-0b";
        l.on = n == 1;
        impl_->lights[n] = l;
    }
    impl_->makeCertificate();
    std::lock_guard<std::mutex> g(impl_->mu);
    if (spec.nov2)
        impl_->events = "off";
    impl_->dump();
    // Gets the Impl, not the Persona, and must be joined before that Impl goes; the destructor
    // does so.
    impl_->batcher = std::thread([m = impl_.get()] { m->batch(); });
}

Persona::~Persona()
{
    // The servers go first, as their handlers use the Impl. Then the batcher is told to quit and
    // joined, and only then are the items it left behind freed, when no thread can reach them.
    stop();
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        // Set under mu, so the batcher is either before its test of quit or already waiting, and
        // cannot miss the notify.
        impl_->quit = true;
        impl_->cv.notify_all();
    }
    impl_->batcher.join();
    if (impl_->items)
        json_object_put(impl_->items);
}

const std::string &Persona::name() const { return impl_->spec.name; }
const std::string &Persona::ip() const { return impl_->spec.ip; }

// Takes the address without opening a port: the host answers on the network, and a connection to
// it is refused at once instead of getting no reply.
void Persona::holdAddress() { impl_->claimAddress(true); }

void Persona::start()
{
    Impl &m = *impl_;
    // Starting twice does nothing. After a start plain is always set, whatever the model.
    if (m.plain || m.tls || m.stallFd >= 0)
        return;
    {
        std::lock_guard<std::mutex> g(m.mu);
        // Left over from the last stop; with it still set, new streams would end on their first
        // turn.
        m.stopping = false;
    }
    // Has to come before the ports are bound, because an address the host does not hold cannot be
    // bound.
    m.claimAddress(true);
    const std::string &model = m.spec.model;
    if (model == "http" || model == "both") {
        m.plain.reset(new httplib::Server);
        auto h = [&m](const httplib::Request &req, httplib::Response &res) { m.serve("http", req, res); };
        // One handler takes each path, and route sorts them out, so unknown paths get the API's
        // own error and not httplib's 404.
        m.plain->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h);
    } else {
        // The Bridge Pro's plain port: everything moves to HTTPS.
        m.plain.reset(new httplib::Server);
        // Logs and redirects without going through serve, so busy, hang and delay do not touch
        // this port.
        auto h = [&m](const httplib::Request &req, httplib::Response &res) {
            m.log("http", req);
            res.status = 301;
            res.set_header("Location", "https://" + m.spec.ip + req.path);
        };
        m.plain->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h);
    }
    // Stands in for the TLS server on port 443, which is then not created; port 80 works as usual.
    if ((model == "both" || model == "https") && m.spec.stall) {
        m.stallListen();
    } else if (model == "both" || model == "https") {
        m.tls.reset(new httplib::SSLServer(m.cert.c_str(), m.key.c_str()));
        m.tls->new_task_queue = [] { return new httplib::ThreadPool(kTlsThreads); };
        auto h = [&m](const httplib::Request &req, httplib::Response &res) { m.serve("https", req, res); };
        m.tls->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h);
    }
    for (auto *s : {static_cast<httplib::Server *>(m.plain.get()), static_cast<httplib::Server *>(m.tls.get())}) {
        if (!s)
            continue;
        // One request per connection, so a client that keeps its connection open does not occupy a
        // thread of the pool.
        s->set_keep_alive_max_count(1);
        int port = s == m.tls.get() ? 443 : 80;
        // Bound here and not in the server's thread, so both ports are taken when start returns
        // and a caller can announce that the bridge is ready. A port that cannot be had is
        // reported, and the persona goes on.
        if (!s->bind_to_port(m.spec.ip.c_str(), port))
            std::fprintf(stderr, "hue-fakebridge: %s cannot listen on %s:%d\n", m.spec.name.c_str(), m.spec.ip.c_str(), port);
    }
    if (m.plain)
        m.plainThread = std::thread([&m] { m.plain->listen_after_bind(); });
    if (m.tls)
        m.tlsThread = std::thread([&m] { m.tls->listen_after_bind(); });
}

// Does nothing to a persona that is not running, and keeps its address. Must be called without mu:
// handlers need it to finish, and the joins would wait for them forever.
void Persona::stop()
{
    Impl &m = *impl_;
    // Lets requests held by "hang" go on; stop would otherwise wait up to a minute for them.
    m.hang = false;
    {
        // The servers' stop waits for every handler, open streams too.
        std::lock_guard<std::mutex> g(m.mu);
        m.stopping = true;
        m.cv.notify_all();
    }
    if (m.plain)
        m.plain->stop();
    if (m.tls)
        m.tls->stop();
    if (m.plainThread.joinable())
        m.plainThread.join();
    if (m.tlsThread.joinable())
        m.tlsThread.join();
    // Only after the joins, because the threads run inside these objects. Empty pointers then
    // allow the next start.
    m.plain.reset();
    m.tls.reset();
    if (m.stallFd >= 0)
        close(m.stallFd);
    m.stallFd = -1;
}

// Carries out one command and returns false when it is refused. The verbs up to "move" come before
// the lock because they call start and stop; the rest run under mu and end in one dump.
bool Persona::command(const std::string &line)
{
    Impl &m = *impl_;
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "start") {
        start();
        return true;
    }
    if (verb == "stop") {
        stop();
        return true;
    }
    if (verb == "recert") {
        // A new certificate of the same kind (a reset, a firmware update).
        stop();
        // Between stop and start, so no server is built from a half-written pair of files.
        // "recert" and "move" also start a persona that was not running.
        m.makeCertificate();
        start();
        return true;
    }
    if (verb == "hang") {
        std::string v;
        in >> v;
        m.hang = v != "off";
        return true;
    }
    if (verb == "move") {
        std::string ip;
        in >> ip;
        stop();
        // claimAddress works on spec.ip, so the old address is given up before the new one is
        // stored. With the servers stopped, no handler reads spec meanwhile.
        m.claimAddress(false);
        m.spec.ip = ip;
        start();
        return true;
    }
    std::lock_guard<std::mutex> g(m.mu);
    if (verb == "press") {
        m.pressedUntil = Clock::now() + std::chrono::seconds(30);
    } else if (verb == "release") {
        // pair asks for a time before pressedUntil, so setting it to now ends the press at once.
        m.pressedUntil = Clock::now();
    } else if (verb == "reset") {
        m.users.clear();
    } else if (verb == "busy") {
        in >> m.busyCode >> m.busyLeft;
    } else if (verb == "delay") {
        in >> m.delayMs;
    } else if (verb == "searchms") {
        in >> m.searchMs;
    } else if (verb == "pending") {
        // pending NUM NAME...: a lamp the next search finds
        int n = 0;
        in >> n;
        std::string name;
        std::getline(in >> std::ws, name);
        Light l;
        l.name = name;
        l.uniqueid = "00:17:88:01:00:ee:ee:" + std::to_string(10 + n) + "-0b";
        // Waits here until a search ends. Giving the same number again before that replaces the
        // lamp.
        m.pending[n] = l;
    } else if (verb == "content") {
        // content none|deepname|bigname|array|churn|dupuid|many N
        in >> m.content;
        if (m.content == "many")
            in >> m.many;
        else if (m.content != "none" && m.content != "deepname" && m.content != "bigname" && m.content != "array" &&
                 m.content != "churn" && m.content != "dupuid")
            return false;
    } else if (verb == "pairuser") {
        // pairuser TEXT: pairing hands out TEXT as the username ("\n" and "\q"
        // stand for a line feed and a double quote); no TEXT: keys again.
        std::string text, out;
        std::getline(in >> std::ws, text);
        for (size_t i = 0; i < text.size(); ++i) {
            // A command is one line, so a line feed in the name has to be written as "\n". The ++i
            // skips the second character of the pair; a backslash before any other character stays
            // as it is.
            if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'q'))
                out += text[++i] == 'n' ? '\n' : '"';
            else
                out += text[i];
        }
        m.pairUser = out;
    } else if (verb == "events") {
        // events normal|drop|silent|garbage|endless|big|drip|off
        std::string mode;
        in >> mode;
        if (mode != "normal" && mode != "drop" && mode != "silent" && mode != "garbage" && mode != "endless" &&
            mode != "big" && mode != "drip" && mode != "off")
            return false;
        // Only marks the streams; each one ends in its own pump and leaves the list through its
        // release callback.
        if (mode == "drop" || mode == "off")
            for (auto &st : m.open)
                st->closing = true;
        // "drop" is a single act, not a lasting mode, so "normal" is stored and new streams are
        // served.
        m.events = mode == "drop" ? "normal" : mode;
        m.cv.notify_all();
    } else if (verb == "echokey") {
        std::string v;
        in >> v;
        m.echoKey = v != "off";
    } else if (verb == "replace") {
        // replace NUM: lamp NUM left, and a new lamp took its number
        int n = 0;
        in >> n;
        auto it = m.lights.find(n);
        if (it == m.lights.end())
            return false;
        // The other uniqueid is what makes it a new lamp: observe takes it as a new baseline and
        // sends nothing. Its on, bri and other values carry over from the lamp before.
        it->second.uniqueid = "00:17:88:01:00:dd:dd:" + std::to_string(10 + n) + "-0b";
        it->second.name = "New lamp " + std::to_string(n);
    } else if (verb == "light") {
        // light NUM key=value...: what a wall switch or a dead lamp does behind the controller's back
        int n = 0;
        in >> n;
        auto it = m.lights.find(n);
        if (it == m.lights.end())
            return false;
        std::string kv;
        // Applied from left to right. A word without "=" or with an unknown key ends the command
        // as refused, and the keys before it stay set.
        while (in >> kv) {
            size_t eq = kv.find('=');
            if (eq == std::string::npos)
                return false;
            std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "on")
                it->second.on = v == "true";
            else if (k == "reachable")
                it->second.reachable = v == "true";
            else if (k == "bri")
                it->second.bri = std::atoi(v.c_str());
            else if (k == "name")
                it->second.name = v;
            else
                return false;
        }
    } else {
        return false;
    }
    // Reached by the commands that were accepted, so several keys in one "light" line come out as
    // one item of changes.
    m.dump();
    return true;
}

}  // namespace fakebridge
