// Start-up resolution of the configured bridges' addresses by MAC: the DHCP
// server's lease list (router mode only: udhcpd's, then dnsmasq's, the one of
// stock OpenWrt), then the kernel's ARP table; when none gives every address,
// the SSDP socket is opened at once.
//
// The table parsers work on one line of text and are kept apart from the
// fixed paths so that odd lines can be tested directly.
#ifndef HUE_BRIDGE_RESOLVE_H
#define HUE_BRIDGE_RESOLVE_H

#include <cstddef>
#include <string_view>

namespace hue {

constexpr const char *HUE_DHCP_LEASE_FILE = "/tmp/udhcpd_br-lan.leases";
// dnsmasq's lines ("EXPIRY MAC IP HOSTNAME CLIENTID") have udhcpd's field
// order, so both are read by the same parser; its "duid" line and DHCPv6
// lines carry no MAC in the second field and match no bridge.
constexpr const char *HUE_DNSMASQ_LEASE_FILE = "/tmp/dhcp.leases";
constexpr const char *HUE_ARP_TABLE = "/proc/net/arp";

// The MAC and address fields of one DHCP lease line (the line feed, if any,
// already cut): leading spaces and tabs skipped, fields split at single
// spaces, the first field ignored. False when the line has no address field.
bool hue_dhcpLeaseFields(std::string_view line, std::string_view &mac, std::string_view &ip);

// The IP address and HW address columns of one ARP table line. False for the
// header line (anything containing "IP"), and for a line without the four
// leading columns or whose HW type or Flags is not hexadecimal.
bool hue_arpLineFields(std::string_view line, std::string_view &ip, std::string_view &hwAddr);

// True for the uci setting sysmode.sysmode.mode "Router".
bool is_router_mode();

// True when every configured slot (slot 0 up to the first without a MAC) got
// its address from udhcpd's lease list, from dnsmasq's, or from the ARP
// table. Each source must give every address on its own: on a router only one
// DHCP server serves the LAN.
bool get_all_bridge_ip_from_dhcp();
bool get_all_bridge_ip_from_dnsmasq();
bool get_all_bridge_ip_from_arp();

// The start-up resolution, run when the lease file does not account for every
// configured bridge.
void hue_resolveBridgeIps();

// Start-up's bridge steps: the LAN address, the configured bridges, the lease
// file's line count and, when they do not match, the resolution.
void hue_bridgeStartup();

}  // namespace hue

#endif
