// The bridges' local API (v1) as hue-fakebridge serves it: one Persona per
// simulated bridge, listening on its address in the fake bridges' network
// namespace, driven by the test through command lines (see fake_bridge.cc).
#ifndef HUE_FAKEBRIDGE_HUE_API_H
#define HUE_FAKEBRIDGE_HUE_API_H

#include <memory>
#include <string>

namespace fakebridge {

struct PersonaSpec {
    std::string name;    // the test's handle
    std::string id;      // bridge id, 16 hex digits; the certificate's CN is its lower case
    std::string ip;
    std::string model;   // "http": port 80 only; "both"; "https": 443, and 301 on 80
    int lights = 3;
    bool off = false;    // declared but not listening until "start"
    std::string mac;     // what answers for IP on the LAN; "" for the one ID holds
    std::string cert = "self";   // "self": self-signed; "ca": signed by the test root (DIR/testroot.crt);
                                 // "wrongcn": signed by the test root, CN another bridge's
    bool stall = false;  // port 443 takes connections and never answers (a stalled handshake)
    bool nov2 = false;   // no API v2: no event stream (as "events off")
    std::string dev;     // its interface in the bridges' namespace (set by the program)
};

// "NAME:ID:IP:MODEL[:LIGHTS][:off][:mac=MAC][:cert=self|ca|wrongcn][:stall][:nov2]"
// (MAC with "-" between bytes); false when malformed.
bool parseSpec(const std::string &text, PersonaSpec &out);

// The MAC an id holds (id[0:6] and id[10:16]), lower case with colons.
std::string macOf(const std::string &id);

// Makes DIR/testroot.crt and .key, the root "cert=ca" certificates chain to.
bool makeTestRoot(const std::string &dir);

class Persona {
public:
    // dir: where its certificate, its state and its request log go.
    Persona(const PersonaSpec &spec, const std::string &dir);
    ~Persona();
    Persona(const Persona &) = delete;
    Persona &operator=(const Persona &) = delete;

    const std::string &name() const;
    const std::string &ip() const;
    void start();
    void stop();
    // Puts its address on its interface without listening ("off": refused, not unreachable).
    void holdAddress();
    // One control line without the persona's name ("press", "light 2 on=false", ...);
    // false when it is not understood. Hostile content: "content MODE" with MODE
    // none, deepname (lamp 1's name an object nested 40 deep), bigname (a 100 kB
    // name), array (the lights as a JSON array), churn (new uniqueids at every
    // answer), dupuid (lamp 2 with lamp 1's uniqueid) or "many N" (N small
    // lamps); "pairuser TEXT" (pairing hands out TEXT as the username, "\n" and
    // "\q" a line feed and a quote), "echokey on|off" (light commands answered
    // with an error naming the key), "replace N" (a new lamp took lamp N's
    // number). The state file counts, as "fast", light commands closer than
    // 80 ms to the one before. "events MODE" sets what its event streams send
    // (see fake_bridge.cc).
    bool command(const std::string &line);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakebridge

#endif
