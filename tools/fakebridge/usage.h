// hue-fakebridge --help: what a person starting the simulated bridges by hand
// needs (the full account of the files and commands is atop fake_bridge.cc).
#ifndef HUE_TOOLS_FAKEBRIDGE_USAGE_H
#define HUE_TOOLS_FAKEBRIDGE_USAGE_H

namespace fakebridge {

// Holds the whole --help output as one char array: the compiler joins the adjacent literals, and
// each ends with its own \n because nothing is added between them. As an inline constexpr variable
// in a header it can be included from several sources and still be one object, and its sizeof
// counts the closing null. The --hue entry repeats the grammar of parseSpec() and the default of
// three lamps in PersonaSpec::lights, so a new option or another default has to be written here by
// hand as well.
inline constexpr char USAGE[] =
    "usage: hue-fakebridge --dir DIR --lan CIDR [--bridge IP]... [--hue NAME:ID:IP:MODEL[:OPTION]...]...\n"
    "                      [--mdns IP=MODE]...\n"
    "Simulated Hue bridges on a LAN of their own, joined to the network namespace it starts in\n"
    "(run it inside hue-sandbox, with the daemon): interface hue0 there gets CIDR.\n"
    "  --dir DIR      its files: NAME.state.json, NAME.requests, searches; DIR/ready once it listens\n"
    "  --lan CIDR     the daemon's side of the LAN, e.g. 192.168.77.1/24\n"
    "  --bridge IP    an address that answers SSDP searches as DIR/answers says\n"
    "  --hue NAME:ID:IP:MODEL[:LIGHTS][:off][:mac=MAC][:cert=self|ca|wrongcn][:stall][:nov2]\n"
    "                 a bridge's API on IP, ID its bridge id; MODEL http (port 80), both (80 and\n"
    "                 443) or https (443, 301 on 80); LIGHTS lamps (3); off: silent until started;\n"
    "                 IP answers with the MAC ID holds, or MAC; cert=ca: signed by the test root\n"
    "                 DIR/testroot.crt, wrongcn: the same for another CN; stall: no TLS handshake;\n"
    "                 nov2: no API v2 (no event stream at /eventstream/clip/v2 over HTTPS)\n"
    "  --mdns IP=MODE answers mDNS from IP: unicast, pro, multicast, lean or malformed\n"
    "What happens to a bridge: write lines \"NAME VERB ARGS...\" to a file and rename it to DIR/cmd,\n"
    "e.g. \"NAME press\" (its link button), \"NAME light 3 on=false\" (a wall switch), \"NAME stop\",\n"
    "\"NAME events MODE\" (its event streams: normal, drop, silent, garbage, endless, big, drip, off);\n"
    "the file is removed once they are applied (see demo/bridge.sh). It runs until killed.\n";

}  // namespace fakebridge

#endif
