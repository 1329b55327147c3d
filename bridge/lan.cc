#include "bridge/lan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bridge/registry.h"
#include "bridge/ssdp.h"
#include "common/json.h"
#include "common/log.h"

namespace hue {

volatile sig_atomic_t l_lanSignalPending = 0;

namespace {
extern "C" void onSigusr1(int) { l_lanSignalPending = 1; }
}  // namespace

void hue_installLanSignal() { std::signal(SIGUSR1, onSigusr1); }

namespace {

// The file lies in /tmp, where anyone may put something else at its name: a
// FIFO would hold the loop until some writer came, so it is opened without
// waiting and anything but a regular file counts as unreadable.
json_object *readLanInfo()
{
    int fd = ::open(HUE_LAN_INFO_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    json_object *doc = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? json_object_from_fd(fd) : nullptr;
    ::close(fd);
    return doc;
}

}  // namespace

bool get_lan_ip(char *buf)
{
    JsonPtr doc(readLanInfo());
    if (!doc) {
        HUE_ERROR(1, "fail to read %s", HUE_LAN_INFO_FILE);
        return false;
    }
    json_object *ip = nullptr;
    // A document that is not an object has no members (json-c checks the type).
    if (!json_object_object_get_ex(doc.get(), "lan_ip", &ip) || !ip)
        return false;
    const char *text = json_object_get_string(ip);
    size_t len = ::strnlen(text, 15);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    HUE_DEBUG(1, "hue get lan IP:%s", buf);
    return true;
}

void signale_handler(int sig)
{
    HUE_DEBUG(1, "hue recv signal:%d", sig);
    char ip[16];
    std::memset(ip, 0, sizeof ip);
    if (!get_lan_ip(ip) || !ip[0]) {
        HUE_ERROR(1, "fail to get lan ip");
        return;
    }
    BridgeRegistryRec &r = BridgeRegistry;
    if (std::strncmp(ip, r.lanIp, sizeof ip) == 0) {
        HUE_DEBUG(1, "IP has not change:%s", ip);
        return;
    }
    HUE_DEBUG(1, "ip change from %s to %s", r.lanIp, ip);
    std::memcpy(r.lanIp, ip, sizeof r.lanIp);
    ::unlink(HUE_BRIDGE_LEASE_FILE);
    l_nextSsdpSlot = 0;
    for (BridgeSlot &s : r.slots) {
        HUE_DEBUG(1, "del bridge ip:%s", s.ip);
        std::memset(s.ip, 0, sizeof s.ip);
    }
    (void)hue_inquiry();
}

}  // namespace hue
