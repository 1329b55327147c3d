// The known Hue bridges and the lease file "/tmp/huebridge.lease".
//
// BridgeRegistry is the one process-wide record of bridges (MAC from the
// configuration, IPv4 address from the DHCP leases, the ARP table or SSDP),
// the router's LAN address and the SSDP socket state. It lives as long as the
// process; hue_bridgeReset restores the start-up state (zero bytes, no SSDP
// socket) for start-up and tests.
//
// The lease file is published for other programs: one address and a line
// feed per slot that holds one, in slot order, nothing else. It is replaced
// whole through a temporary file and a rename, so a reader never sees half a
// file and a link planted at its name is replaced, never followed.
#ifndef HUE_BRIDGE_REGISTRY_H
#define HUE_BRIDGE_REGISTRY_H

#include <netinet/in.h>
#include <uci.h>

#include <cstddef>
#include <cstdint>

namespace hue {

constexpr int BRIDGE_SLOTS = 3;
constexpr const char *HUE_BRIDGE_LEASE_FILE = "/tmp/huebridge.lease";

struct BridgeSlot {
    char mac[18];  // "AA:BB:CC:DD:EE:FF"; empty: no configured bridge in this slot
    char ip[16];   // dotted decimal; empty until found
};

struct BridgeRegistryRec {
    BridgeSlot slots[BRIDGE_SLOTS];
    char lanIp[16];
    int32_t ssdpFd;     // -1: no SSDP socket open
    int32_t ssdpTicks;  // loop time-outs since the socket was opened
    sockaddr_in ssdpDest;
};

static_assert(sizeof(BridgeSlot) == 34, "BridgeSlot layout");
static_assert(offsetof(BridgeSlot, ip) == 18, "BridgeSlot layout");
static_assert(offsetof(BridgeRegistryRec, lanIp) == 102, "BridgeRegistry layout");
static_assert(offsetof(BridgeRegistryRec, ssdpFd) == 120, "BridgeRegistry layout");
static_assert(offsetof(BridgeRegistryRec, ssdpTicks) == 124, "BridgeRegistry layout");
static_assert(offsetof(BridgeRegistryRec, ssdpDest) == 128, "BridgeRegistry layout");

extern BridgeRegistryRec BridgeRegistry;
// The slot (0 to 2) that the next bridge learnt by SSDP fills.
extern int32_t l_nextSsdpSlot;

// Zero bytes everywhere, ssdpFd -1, l_nextSsdpSlot 0. Closes no socket.
void hue_bridgeReset();

// Counts the bridge sections of the configuration (sections with a string
// option "linkKey") and fills mac of the slots in section order, "-" turned
// into ":". Sections beyond the third are counted but take no slot.
// -1 when the configuration cannot be read.
int get_bridge_num();

// Line feeds in the first 128 bytes of the lease file; 0 when it cannot be
// read (or is not a regular file).
int get_bridge_ip_num();

// True when bridgeNum is above 0 and equals ipNum.
bool all_bridge_have_ip(int bridgeNum, int ipNum);

// Replaces the lease file by the addresses of the slots. Failures are logged;
// the registry keeps its addresses and the old file stays whole. A directory
// at the file's name (anyone can make one in /tmp) is logged once per
// discovery period, not at every answer.
void write_bridge_ip();

// A discovery period begins: the next failure for a directory is logged.
void hue_leaseNewPeriod();

// Removes the daemon's own temporaries of the lease file that a daemon killed
// while writing it left behind ("huebridge.lease.XXXXXX" regular files of
// this user).
void hue_removeStaleLeaseTemps();

}  // namespace hue

#endif
