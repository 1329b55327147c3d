#include "bridge/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/file.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"
#include "common/ucictx.h"

namespace hue {

namespace {

// The state at process start: zero bytes, and no SSDP socket (a zero
// descriptor would be standard input).
BridgeRegistryRec initialRegistry()
{
    BridgeRegistryRec r;
    std::memset(&r, 0, sizeof r);
    r.ssdpFd = -1;
    return r;
}

}  // namespace

BridgeRegistryRec BridgeRegistry = initialRegistry();
int32_t l_nextSsdpSlot = 0;

namespace {

// The directory failure was logged in this discovery period.
bool l_leaseDirLogged = false;

bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

void hue_bridgeReset()
{
    std::memset(&BridgeRegistry, 0, sizeof BridgeRegistry);
    BridgeRegistry.ssdpFd = -1;
    l_nextSsdpSlot = 0;
}

int get_bridge_num()
{
    UciFile cfg(HUE_CONFIG_FILE);
    switch (cfg.status()) {
    case UciFile::Status::NoContext:
        HUE_ERROR("uci allocate context");
        return -1;
    case UciFile::Status::NotLoaded:
        HUE_ERROR("load %s fail!", HUE_CONFIG_FILE);
        hue_logParseError(__func__, cfg, HUE_CONFIG_FILE);
        return -1;
    case UciFile::Status::Loaded:
        break;
    }
    int count = 0;
    uci_element *e = nullptr;
    uci_foreach_element(&cfg.pkg()->sections, e)
    {
        uci_section *s = uci_to_section(e);
        if (!hue_isBridgeSection(cfg, s))
            continue;
        HUE_DEBUG("this is a bridge");
        const char *mac = cfg.option(s, "mac");
        // The registry has three slots: a fourth and later bridge section is
        // counted (so the lease file never looks complete) but stored nowhere.
        if (mac && count < BRIDGE_SLOTS) {
            char(&dst)[sizeof BridgeSlot::mac] = BridgeRegistry.slots[count].mac;
            fieldCopy(dst, mac);
            std::replace(std::begin(dst), std::end(dst), '-', ':');
            HUE_DEBUG("get hue bridge mac:%s", dst);
        }
        ++count;
    }
    return count;
}

int get_bridge_ip_num()
{
    // A link planted at the name is not followed: its target would be logged below.
    const int fd = openRegular(HUE_BRIDGE_LEASE_FILE, Links::Refuse);
    if (fd < 0) {
        HUE_ERROR("fail to open %s", HUE_BRIDGE_LEASE_FILE);
        return 0;
    }
    char buf[129];
    std::memset(buf, 0, sizeof buf);
    ssize_t n = ::read(fd, buf, 128);
    if (n < 0) {
        HUE_ERROR("fail to read %s", HUE_BRIDGE_LEASE_FILE);
        ::close(fd);
        return 0;
    }
    // One log line: the file's own line feeds (one after every address) would
    // make an entry of each and an empty one after the last, and whatever a
    // local user planted at the name before the first write is outside text.
    const LogText shown = hue_logText(buf, static_cast<size_t>(n));
    HUE_DEBUG("buf:%.*s", shown.n, shown.p);
    int lines = 0;
    for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n')
            ++lines;
    ::close(fd);
    return lines;
}

bool all_bridge_have_ip(int bridgeNum, int ipNum)
{
    HUE_DEBUG("bridge num(%d), bridge ip num(%d)", bridgeNum, ipNum);
    if (bridgeNum == 0) {
        HUE_DEBUG("no bridge added, we find bridge for a short peroid");
        return false;
    }
    return bridgeNum > 0 && bridgeNum == ipNum;
}

void write_bridge_ip()
{
    // A temporary file in the same directory, then a rename over the name:
    // readers see the old file or the new one, and the rename replaces a
    // planted link instead of writing through it. O_EXCL (mkostemp) never
    // follows a link either.
    char tmp[64];
    const int tmpLen = std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", HUE_BRIDGE_LEASE_FILE);
    int fd = tmpLen > 0 && static_cast<size_t>(tmpLen) < sizeof tmp ? ::mkostemp(tmp, O_CLOEXEC) : -1;
    if (fd < 0) {
        HUE_ERROR("open %s fail!!!", HUE_BRIDGE_LEASE_FILE);
        return;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    for (const BridgeSlot &s : BridgeRegistry.slots) {
        if (!s.ip[0])
            continue;
        const FieldText shown(s.ip);
        HUE_DEBUG("get new ip:%.*s", shown.t.n, shown.t.p);
        char line[sizeof s.ip + 1];
        int len = std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(sizeof s.ip - 1), s.ip);
        ok = ok && writeAll(fd, line, static_cast<size_t>(len));
    }
    ok = ::close(fd) == 0 && ok;
    // Whoever reads the new file finds the lines that led to it in the log.
    hue_logFlush();
    if (ok && ::rename(tmp, HUE_BRIDGE_LEASE_FILE) == 0)
        return;
    const bool directory = ok && errno == EISDIR;
    if (!directory || !l_leaseDirLogged)
        HUE_ERROR("write %s fail!!!", HUE_BRIDGE_LEASE_FILE);
    l_leaseDirLogged = l_leaseDirLogged || directory;
    ::unlink(tmp);
}

void hue_leaseNewPeriod() { l_leaseDirLogged = false; }

void hue_removeStaleLeaseTemps()
{
    // Split the path into its directory and the temporaries' prefix.
    const char *path = HUE_BRIDGE_LEASE_FILE;
    const char *slash = std::strrchr(path, '/');
    char dirPath[64], prefix[64];
    std::snprintf(dirPath, sizeof dirPath, "%.*s", static_cast<int>(slash - path), path);
    const size_t prefixLen = static_cast<size_t>(std::snprintf(prefix, sizeof prefix, "%s.", slash + 1));
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(dirPath), ::closedir);
    if (!dir)
        return;
    const uid_t self = ::geteuid();
    while (const dirent *e = ::readdir(dir.get())) {
        const char *name = e->d_name;
        // mkostemp's six characters: letters and digits.
        bool temp = std::strncmp(name, prefix, prefixLen) == 0 && std::strlen(name) == prefixLen + 6;
        for (size_t i = prefixLen; temp && name[i]; ++i)
            temp = std::isalnum(static_cast<unsigned char>(name[i])) != 0;
        struct stat st;
        // Another user's file of that name is not the daemon's to remove.
        if (!temp || ::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != self)
            continue;
        if (::unlinkat(::dirfd(dir.get()), name, 0) == 0)
            HUE_DEBUG("remove stale %s/%s", dirPath, name);
    }
}

}  // namespace hue
