#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/seed-*.

Seeds are realistic inputs in each target's segment form (see the target's
source). Inputs that once made a target fail are kept beside them as
corpus/<target>/crash-* and are not written here."""
import os
import struct

SEP = b"\n@@\n"
HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def join(*segs):
    return SEP.join(s if isinstance(s, bytes) else s.encode() for s in segs)


def field(text, n=32):
    b = text.encode()
    return b + b"\0" * (n - len(b))


def body(op, obj, lst="", param="", seq=1, module="hue"):
    """An IotMsg body: the header, then the list."""
    return (struct.pack("<II", seq, 0) + field(op) + field(obj) + field(module) + field(param)
            + struct.pack("<i", 0) + lst.encode())


def light(i, online="online", on=1, name="Hue"):
    return ('{"fixed":{"id":"%s","category":"light"},"detail":{"isOnline":"%s","on":%d,"name":"%s"}}'
            % (i, online, on, name))


def lights(*items):
    return "[" + ",".join(items) + "]"


TWO = lights(light("00:17:88:01:00:aa:bb:01-0b"), light("00:17:88:01:00:aa:bb:02-0b", "offline", 0))
CONFIG = ("config bridge 'b1'\n\toption linkKey 'k1'\n\toption mac '00:17:88:AA:BB:01'\n\n"
          "config light '00:17:88:01:00:aa:bb:01-0b'\n\toption spaceId '2'\n")
TRIG = '[{"fixed":{"id":"00:17:88:01:00:aa:bb:01-0b","category":"light"},"detail":{"triggerType":0,"onoff":1}}]'

# --- dispatch ---
D = "dispatch"
put(D, "getlist-light", join(b"E" + body("getlist", "light"), "C0\n" + TWO))
put(D, "get-light-config", join("U" + CONFIG, b"E" + body("get", "light", '[{"fixed":{"id":"00:17:88:01:00:aa:bb:01-0b"}}]'),
                                 "C0\n" + TWO))
put(D, "set-light", join(b"E" + body("set", "light", '[{"fixed":{"id":"1"},"detail":{"on":1}}]'), "C0\n{}", "C0\n" + TWO))
put(D, "act", join(b"E" + body("act", "scene", '[{"fixed":{"id":"1"},"detail":{"on":0}}]'), "C3\n[]"))
put(D, "startscan-getscan", join(b"E" + body("startscan", "light", param="30"), b"E" + body("getscan", "light", param="30"),
                                  "C0\n{}", "C0", "C0\n[]", "C4\n[]"))
put(D, "bridge-requests", join(b"E" + body("getlist", "huebridge"), b"E" + body("get", "huebridge", '[{"fixed":{"id":"b1"}}]'),
                                b"E" + body("link", "huebridge", '[{"fixed":{"id":"b1"}}]'),
                                b"E" + body("unlink", "huebridge", '[{"fixed":{"id":"b1"}}]'),
                                b"E" + body("getscan", "huebridge"), b"E" + body("inquiry", "huebridge"),
                                "C0\n[]", "C1\n[]", "C0\n{}", "C0", "C0\n[]"))
put(D, "trig-reg-unreg", join(b"E" + body("trig_reg", "trigger", TRIG, seq=7), b"E" + body("link", "light"),
                               b"E" + body("getlist", "all"), b"E" + body("trig_unreg", "trigger", seq=7),
                               "C0", "C0\n" + TWO))
put(D, "controller-faults", join(b"E" + body("getlist", "light"), b"E" + body("get", "huebridge"),
                                  b"E" + body("set", "light", "[]"), b"E" + body("getlist", "huebridge"),
                                  "Cerror\nboom", "Cnil\n", "Cnotext", "Cstr\n12", "Ctable", "C1e300\n[]"))
put(D, "long-text", join(b"E" + body("get", "huebridge"), "C0 x150000\nab"))
put(D, "not-hue", join(b"E" + body("get", "light", module="zigbee"), b"X" + struct.pack("<ii", 2002, 6),
                        b"E" + body("bogus", "light"), b"E" + body("get", "nothing")))
put(D, "unterminated-fields", join(b"E" + struct.pack("<II", 1, 0) + b"g" * 32 + b"o" * 32 + field("hue") + b"p" * 32
                                   + struct.pack("<i", 0) + b"[1]"))

# --- uci ---
U = "uci"
put(U, "philips-hue", CONFIG.encode())
put(U, "sysmode", b"config sysmode 'sysmode'\n\toption mode 'Router'\n")
put(U, "lists-and-quotes", b"package philips_hue\nconfig light\n\tlist a 'x y'\n\tlist a \"z\\\"q\"\n\toption b c\\\n d\n"
                           b"config light ''\n\toption spaceId ''\n# comment\nconfig bridge b1\n\toption linkKey k\r\n")
put(U, "repeat-section", b"config light x\n option a 1\nconfig other x\n option b 2\n option a ''\n option a 3\n")
put(U, "parse-error", b"config light 'x\n option a\n")
put(U, "many-sections", b"".join(b"config s\n option n %d\n" % i for i in range(40)))

# --- resolve ---
R = "resolve"
BR = ("config bridge 'b1'\n option linkKey k\n option mac 00:17:88:AA:BB:01\n"
      "config bridge 'b2'\n option linkKey k\n option mac 00-17-88-aa-bb-02\n")
LEASES = ("1 00:17:88:aa:bb:01 192.168.1.20 hue-bridge 86400\n"
          "2 00:17:88:AA:BB:02 192.168.1.21 * 3600\n")
ARP = ("IP address       HW type     Flags       HW address            Mask     Device\n"
       "192.168.1.20     0x1         0x2         00:17:88:aa:bb:01     *        br-lan\n"
       "192.168.1.21     0x1         0x2         00:17:88:aa:bb:02     *        br-lan\n")
put(R, "router-dhcp", join("U" + BR, "Sconfig sysmode sysmode\n option mode Router\n", "D" + LEASES))
put(R, "ap-arp", join("U" + BR, "Sconfig sysmode sysmode\n option mode AP\n", "A" + ARP))
put(R, "lease-complete", join("U" + BR, "L192.168.1.20\n192.168.1.21\n"))
put(R, "partial-dhcp", join("U" + BR, "Sconfig sysmode sysmode\n option mode Router\n", "D" + LEASES.splitlines()[0] + "\n",
                            "A" + ARP))
put(R, "odd-lines", join("U" + BR, "Sconfig sysmode sysmode\n option mode Router\n",
                         "D\t 1 00:17:88:aa:bb:01\n  x 00:17:88:aa:bb:01 10.0.0.1234567890123\n" + "z" * 200 + "\n",
                         "A192.168.1.20 zz 0x2 00:17:88:aa:bb:01\n1.2.3.4 0x 0x0 00:17:88:aa:bb:02 * x\n"))
# A zero byte in a short line: the line feed after it still ends the line, and
# the next line (the first bridge's) is read.
put(R, "zero-byte-line", join("U" + BR, "Sconfig sysmode sysmode\n option mode Router\n",
                              b"D1 x\0y\n" + LEASES.encode()))
put(R, "four-bridges", join("U" + BR + BR.replace("b1", "b3").replace("b2", "b4"), "A" + ARP))

# --- ssdp ---
S = "ssdp"
ANSWER = ("HTTP/1.1 200 OK\r\nHOST: 239.255.255.250:1900\r\nEXT:\r\nCACHE-CONTROL: max-age=100\r\n"
          "LOCATION: http://192.168.1.20:80/description.xml\r\nSERVER: Linux/3.14.0 UPnP/1.0 IpBridge/1.41.0\r\n"
          "hue-bridgeid: 001788FFFEAABB01\r\nST: upnp:rootdevice\r\nUSN: uuid:2f402f80-da50-11e1-9b23-001788aabb01\r\n\r\n")
put(S, "one-bridge", b"\x01" + ANSWER.encode())
put(S, "ring-of-four", join(*[chr(i + 1) + ANSWER for i in range(4)], "\x01" + ANSWER))
put(S, "not-a-bridge", join("\x01HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", "\x02", "\x03" + ANSWER))
put(S, "long-datagram", b"\x01" + b"x" * 600 + b"hue-bridgeid")
put(S, "zero-byte", b"\x01HTTP\0hue-bridgeid")
# A configured bridge in slot 0 found, spoofs from the LAN take the free slots
# only; from the router itself and from off the LAN nothing; the bridge at a
# new address keeps its slot.
NAMED0 = ANSWER.replace("001788FFFEAABB01", "001788fffe000000")
put(S, "spoofs-and-a-configured-bridge", join("M\x01\x00\x00", "\x01" + NAMED0, "\x02" + ANSWER, "\x03" + ANSWER,
                                             "\x04" + ANSWER, "\x00" + NAMED0, "\x05" + NAMED0, "\x03" + NAMED0))
put(S, "all-slots-configured", join("M\x01\x01\x01", "\x01" + ANSWER.replace("AABB01", "000000"),
                                   "\x02" + ANSWER.replace("AABB01", "000001"), "\x03" + ANSWER.replace("AABB01", "000002"),
                                   "\x04" + ANSWER, "\x02" + ANSWER.replace("AABB01", "000000")))

# --- refresh ---
F = "refresh"
put(F, "steady", join("0\n" + TWO, "0\n" + TWO, "0\n" + TWO))
put(F, "offline-run", join(*["0\n" + lights(light("a", "online" if i == 0 else "offline", i % 2)) for i in range(7)]))
put(F, "failures", join("0\n" + TWO, "error\nno bridge", "0\n{\"a\":1}", "0\nnot json", "1\n[]", "nil", "0\n" + TWO))
put(F, "odd-elements", join("0\n[1,\"x\",null,{\"fixed\":{\"id\":5}},{\"fixed\":{\"id\":\"a\"},\"detail\":{\"isOnline\":1}}]",
                            "0\n[{\"fixed\":{\"id\":\"a\"},\"detail\":{\"isOnline\":\"offline\"}},"
                            "{\"fixed\":{\"id\":\"a\"},\"detail\":null}]"))
put(F, "long-ids", join("0\n" + lights(light("x" * 60), light("x" * 40 + "y", "offline")), "0\n" + lights(light("x" * 41, "offline"))))
put(F, "empty", join("0\n[]", "0\n", "0\n" + TWO, "0\n[]"))

# --- trigger ---
T = "trigger"
put(T, "register-and-pass", join("R\x07" + TRIG, "L" + TWO, "L" + TWO.replace('"on":1', '"on":0'), "P"))
put(T, "check-once", join("R\x01" + TRIG.replace('"triggerType":0', '"triggerType":1'), "L" + TWO, "P", "N\x01"))
put(T, "rollback", join("R\x02[" + TRIG[1:-1] + ",{\"fixed\":{\"id\":\"b\"}}]", "C0", "R\x03" + TRIG, "C1", "P"))
put(T, "many", join(*["R" + chr(i) + TRIG for i in range(1, 20)], "L" + TWO, "N\x05", "N\x06", "R\x05" + TRIG, "P"))
put(T, "odd-lists", join("R\x01{}", "R\x02[null]", "R\x03[1]", "R\x04not json",
                         "R\x05[{\"fixed\":{\"id\":1,\"category\":2},\"detail\":{\"triggerType\":\"1\",\"onoff\":true}}]",
                         "L[{\"fixed\":{\"id\":\"1\"},\"detail\":{\"on\":null}}]", "P"))
put(T, "cache-dropped", join("R\x07" + TRIG, "L" + TWO, "Lnot json", "P", "L" + TWO))
put(D, "unterminated-list", join(b"F" + body("trig_reg", "trigger", "[1"), b"F" + body("get", "light", "[ "),
                                 b"E" + body("link", "light"), b"F" + body("get", "light", '[{"fixed":{"id":"' + "a" * 10),
                                 "C0\n" + TWO))
ELEM = TRIG[1:-1]
put(T, "store-full", join(b"K\x01\xc8" + ELEM.encode(), "K\x02\x01" + ELEM, "L" + TWO, "N\x01", "K\x03\x02" + ELEM, "P"))
put(R, "lan-address-ssdp", join("U" + BR, 'I{"lan_ip":"127.0.0.1","lan_mask":"255.0.0.0"}', "A" + ARP))
put(R, "lan-address-odd", join("U" + BR, 'I{"lan_ip":"192.168.1.1.1.1.1.1"}'))

# --- mdns: one datagram each ---
M = "mdns"


def dname(dotted):
    out = b""
    for label in [l for l in dotted.split(".") if l]:
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dhead(ident, flags, qd, an, ns=0, ar=0):
    return struct.pack(">HHHHHH", ident, flags, qd, an, ns, ar)


def drec(owner, rtype, rdata, ttl=120, cls=0x8001):
    return owner + struct.pack(">HHIH", rtype, cls, ttl, len(rdata)) + rdata


def ptr_to(offset):
    return struct.pack(">H", 0xC000 | offset)


def bridge_answer(ident=0, question=True, ttl=120, ip=b"\xc0\xa8\x4d\x0a"):
    """The maker's usual answer: PTR, then SRV, TXT and A, names compressed."""
    m = dhead(ident, 0x8400, 1 if question else 0, 1, 0, 3)
    if question:
        m += dname("_hue._tcp.local") + struct.pack(">HH", 12, 1)
    owner = ptr_to(12) if question else dname("_hue._tcp.local")
    instance = len(m) + len(owner) + 10
    m += drec(owner, 12, b"\x14Philips Hue - 664DE3" + ptr_to(12), ttl, 1)
    host = len(m) + 2 + 10 + 6
    m += drec(ptr_to(instance), 33, struct.pack(">HHH", 0, 0, 443) + b"\x0bPhilips-hue" + ptr_to(22), ttl)
    m += drec(ptr_to(instance), 16, b"\x19bridgeid=001788fffe664de3\x0emodelid=BSB002", ttl)
    m += drec(ptr_to(host), 1, ip, ttl)
    return m


INST = dname("Philips Hue - 664DE3._hue._tcp.local")
put(M, "legacy-answer", bridge_answer(0x1234))
put(M, "multicast-answer", bridge_answer(0, False))
put(M, "goodbyes", bridge_answer(0, False, 0))
put(M, "ptr-only", dhead(0, 0x8400, 0, 1) + drec(dname("_hue._tcp.local"), 12, INST, cls=1))
put(M, "srv-txt-a", dhead(0, 0x8400, 0, 2, 0, 1)
    + drec(INST, 33, struct.pack(">HHH", 0, 0, 443) + dname("Philips-hue.local"))
    + drec(INST, 16, b"\x05x=y=z\x00\x08bridgeid")
    + drec(dname("PHILIPS-HUE.local"), 1, b"\x0a\x00\x00\x01"))
put(M, "foreign-service", dhead(0, 0x8400, 0, 1, 1, 1)
    + drec(dname("_http._tcp.local"), 12, dname("Printer._http._tcp.local"))
    + drec(dname("printer.local"), 1, b"\x0a\x00\x00\x02")
    + drec(dname("printer.local"), 28, b"\0" * 16))
put(M, "query", dhead(7, 0, 1, 0) + dname("_hue._tcp.local") + struct.pack(">HH", 12, 0x8001))
put(M, "pointer-loop", dhead(0, 0x8400, 0, 1) + b"\x01a" + ptr_to(12) + struct.pack(">H", 12))
CHAIN = dhead(0, 0x8400, 34, 0) + dname("a") + struct.pack(">HH", 1, 1)
for i in range(1, 34):
    CHAIN += ptr_to(12 if i == 1 else 19 + 6 * (i - 2)) + struct.pack(">HH", 1, 1)
put(M, "pointer-chain", CHAIN)
put(M, "long-name", dhead(0, 0x8400, 0, 1) + drec((b"\x3f" + b"x" * 63) * 3 + b"\x3d" + b"y" * 61 + b"\0", 16, b"\x01x"))
put(M, "bad-txt", dhead(0, 0x8400, 0, 1) + drec(INST, 16, b"\x18bridgeid=001788fffe664de"))
put(M, "cut-short", bridge_answer(0x1234)[:-3])

# --- sse: the event stream. First byte: N (low four bits); then N piece
# lengths; the rest is the last piece (see fuzz_sse.cc).
S = "sse"


def pieces(*parts):
    *first, last = [p if isinstance(p, bytes) else p.encode() for p in parts]
    return bytes([len(first)]) + bytes(len(p) for p in first) + b"".join(first) + last


EVENT = ('id: 1640698743:0\ndata: [{"creationtime":"2021-12-28T13:39:03Z","data":[{"id":"a1b2",'
         '"id_v1":"/lights/54","on":{"on":true},"owner":{"rid":"d1","rtype":"device"},'
         '"type":"light"}],"id":"c1","type":"update"}]\n\n')
REACH = ('id: 1640698744:0\ndata: [{"creationtime":"2021-12-28T13:39:04Z","data":[{"id":"z1",'
         '"id_v1":"/lights/3","owner":{"rid":"d3","rtype":"device"},"status":"connectivity_issue",'
         '"type":"zigbee_connectivity"}],"id":"c2","type":"update"}]\n\n')
put(S, "bridge", pieces(": hi\n\n" + EVENT + REACH))
put(S, "bridge-split", pieces(": hi\n", "\n" + EVENT[:40], EVENT[40:] + REACH[:7], REACH[7:]))
put(S, "crlf-split", pieces("data: a\r", "\ndata: b\r", "\n\r", "\nid: 7\r\rdata: c\r\r"))
put(S, "mixed-ends", pieces(b"\xef\xbb", b"\xbf: hi\r\ndata: x\rdata\ndata:  y\r\n\r\nevent: add\nid\nretry: 5\n\n"))
put(S, "id-nul", pieces("id: 1:0\ndata: a\n\nid: 2\0:0\ndata: b\n\n"))
put(S, "long-line", pieces("data: " + "x" * 60 + "\n\n"))
put(S, "many-data", pieces("data: 0123456789\n" * 12 + "\n"))
CHUNKED = "%x\r\n%s\r\n%x;ext=1\r\n%s\r\n0\r\nX-T: 1\r\n\r\n" % (len(EVENT), EVENT, len(REACH), REACH)
put(S, "chunked", pieces(CHUNKED))
put(S, "chunked-split", pieces(CHUNKED[:2], CHUNKED[2:5], CHUNKED[5:200], CHUNKED[200:]))
put(S, "chunked-small", pieces("4\r\ndata\r\n3\r\n: x\r\n2\r\n\n\n\r\n0\r\n\r\n"))
