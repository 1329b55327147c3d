/*
 * Restarts the search for bridges when the router's own LAN address has moved. SIGUSR1 merely
 * raises l_lanSignalPending; signale_handler does the work later, outside signal context, where it
 * may log, allocate and touch files. It gets the address through get_lan_ip, compares it with
 * lanIp in the shared BridgeRegistry, and on a difference stores the new one and clears the slots'
 * addresses before calling hue_inquiry.
 */
#include "bridge/lan.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridge/registry.h"
#include "bridge/ssdp.h"
#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"

namespace hue {

volatile sig_atomic_t l_lanSignalPending = 0;

namespace {
extern "C" void onSigusr1(int) { l_lanSignalPending = 1; }
}  // namespace

void hue_installLanSignal() { std::signal(SIGUSR1, onSigusr1); }

namespace {

// Its first HUE_READ_MAX bytes, parsed as json-c parses a whole file (what
// follows the document is not looked at).
JsonPtr readLanInfo()
{
    const int fd = openRegular(HUE_LAN_INFO_FILE);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<char, void (*)(void *)> text(static_cast<char *>(std::malloc(HUE_READ_MAX)), std::free);
    size_t len = 0;
    bool more = false;
    const bool ok = text && readBounded(fd, text.get(), HUE_READ_MAX, len, more);
    ::close(fd);
    if (!ok)
        return nullptr;
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new(), json_tokener_free);
    if (!tok)
        return nullptr;
    // The length bounds the parse, so no terminating zero is relied on. A document cut off at
    // HUE_READ_MAX is incomplete and gives null.
    return JsonPtr(json_tokener_parse_ex(tok.get(), text.get(), static_cast<int>(len)));
}

}  // namespace

bool get_lan_ip(char (&buf)[16])
{
    JsonPtr doc = readLanInfo();
    if (!doc) {
        HUE_ERROR("fail to read %s", HUE_LAN_INFO_FILE);
        return false;
    }
    json_object *ip = nullptr;
    // A document that is not an object has no members (json-c checks the type).
    if (!json_object_object_get_ex(doc.get(), "lan_ip", &ip) || !ip)
        return false;
    const char *text = json_object_get_string(ip);
    // text belongs to doc, so it is copied before doc is released on return.
    fieldCopy(buf, text);
    const FieldText shown(buf);
    HUE_DEBUG("hue get lan IP:%.*s", shown.t.n, shown.t.p);
    return true;
}

void signale_handler(int sig)
{
    HUE_DEBUG("hue recv signal:%d", sig);
    char ip[16];
    std::memset(ip, 0, sizeof ip);
    // An empty address counts as a failure too and leaves lanIp, the lease file and the slots as
    // they were.
    if (!get_lan_ip(ip) || !ip[0]) {
        HUE_ERROR("fail to get lan ip");
        return;
    }
    BridgeRegistryRec &r = BridgeRegistry;
    if (std::strncmp(ip, r.lanIp, sizeof ip) == 0) {
        const FieldText shown(ip);
        HUE_DEBUG("IP has not change:%.*s", shown.t.n, shown.t.p);
        return;
    }
    const FieldText from(r.lanIp), to(ip);
    HUE_DEBUG("ip change from %.*s to %.*s", from.t.n, from.t.p, to.t.n, to.t.p);
    // From here on, another signal for the same address ends at the comparison above.
    std::memcpy(r.lanIp, ip, sizeof r.lanIp);
    ::unlink(HUE_BRIDGE_LEASE_FILE);
    l_nextSsdpSlot = 0;
    for (BridgeSlot &s : r.slots) {
        const FieldText shown(s.ip);
        HUE_DEBUG("del bridge ip:%.*s", shown.t.n, shown.t.p);
        std::memset(s.ip, 0, sizeof s.ip);
    }
    (void)hue_inquiry();
}

}  // namespace hue
