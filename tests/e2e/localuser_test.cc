// An unprivileged local user against the real daemon with the real controller
// module and simulated bridges: FIFOs at the names the module reads and once
// wrote, links at its temporaries' names, a 200 MB lease file, a runtime
// directory made by someone else. The user's steps run as nobody (setpriv);
// the daemon runs as root, as on a router.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"
#include "tests/support/lua_fixture.h"
#include "tests/support/module_fixture.h"

using namespace testsupport;

namespace {

const char *kA = "001788FFFE664DE3";   // HTTPS and HTTP, three lamps
const char *kB = "ECB5FAFFFE0A1B2C";   // HTTP only, two lamps
const char *kConfigText = "/etc/config/philips_hue";
const char *kUdhcpd = "/tmp/udhcpd_br-lan.leases";
const char *kDnsmasq = "/tmp/dhcp.leases";
const char *kRunDir = "/var/run/hued";
const char *kVictim = "/etc/victim";
const char *kVictimText = "root's own file\n";
const char *kOldNames[] = {"/tmp/hued-scan.json", "/tmp/hued-down.json", "/tmp/hued-scan.json.tmp",
                           "/tmp/hued-down.json.tmp"};

const char *kConfig = R"(config bridge 'hall'
	option mac '00:17:88:66:4d:e3'

config bridge 'attic'
	option mac 'EC-B5-FA-0A-1B-2C'
)";

// Runs sh text as user nobody; true when it exited 0.
bool asNobody(const std::string &script)
{
    std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + script + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// One controller call in a process of its own (root, as the daemon): its output.
std::string directCall(const std::string &lua)
{
    std::string cmd = "LUA_PATH='" + controllerLuaPath() + "/?.lua;;' lua5.1 -e \"print(require('luci.model.hueCtrl')." + lua +
                      ")\" 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string typeAndMode(const char *path)
{
    struct stat st {};
    if (lstat(path, &st) != 0)
        return "missing";
    const char *type = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link"
                       : S_ISFIFO(st.st_mode)                             ? "fifo"
                                                                          : "other";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %o uid %u", type, st.st_mode & 0777, st.st_uid);
    return buf;
}

// The user acts before the daemon starts (a FIFO must be there before the
// first open; the names in /tmp are free until then).
class LocalUser : public ModuleFixture {
protected:
    LocalUser()
        : ModuleFixture({std::string("a:") + kA + ":192.168.77.10:both", std::string("b:") + kB + ":192.168.77.11:http:2"})
    {
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root in the sandbox, to act as another user";
        ASSERT_TRUE(asNobody("true")) << "setpriv cannot run as nobody";
        ASSERT_NO_FATAL_FAILURE(
            prepare(kConfig, "", {"/etc/hued-controller.json", "/tmp/huebridge.lease", kUdhcpd, kDnsmasq}));
        writeFile(kVictim, kVictimText);
        std::system("rm -rf /var/run/hued");
    }
    int lamps()
    {
        center.ask("link", "light");   // the next query refreshes first
        std::string list = listOf(center.ask("getlist", "light"));
        int n = count(list, R"("online")");
        if (n == 0)
            ADD_FAILURE() << list << "\n" << daemon.log();
        return n;
    }
};

TEST_F(LocalUser, FifosAtTheLeasesAndTheOldNamesNeverFreezeTheDaemon)
{
    // Both DHCP lease names free (neither server has written yet), and the
    // names the module once used in /tmp: all FIFOs. The bridges are found at
    // the addresses the state file last saw.
    std::string fifos;
    for (const char *f : kOldNames)
        fifos += std::string(" ") + f;
    ASSERT_TRUE(asNobody(std::string("mkfifo ") + kUdhcpd + " " + kDnsmasq + fifos));
    writeFile("/etc/hued-controller.json", std::string(R"({"bridges":{")") + kA +
                                               R"(":{"mac":"00:17:88:66:4d:e3","ip":"192.168.77.10"},")" + kB +
                                               R"(":{"mac":"ec:b5:fa:0a:1b:2c","ip":"192.168.77.11"}},"lights":{},"next_id":1})");
    startDaemon();
    link("a", kA);
    link("b", kB);
    EXPECT_EQ(lamps(), 5);
    ASSERT_EQ(resultOf(center.ask("startscan", "light")), 0) << daemon.log();
    EXPECT_NE(listOf(center.ask("getscan", "light")).find(R"("scanning")"), std::string::npos);
    // The module's own names are out of the user's reach.
    EXPECT_EQ(typeAndMode(kRunDir), "dir 700 uid 0");
    EXPECT_EQ(typeAndMode("/var/run/hued/scan.json"), "file 600 uid 0");
    EXPECT_FALSE(asNobody("mkfifo /var/run/hued/down.json"));
    EXPECT_FALSE(asNobody("ls /var/run/hued"));
    for (const char *f : kOldNames)
        EXPECT_EQ(typeAndMode(f).substr(0, 4), "fifo") << f;
    EXPECT_EQ(lamps(), 5) << "the daemon serves on";
}

TEST_F(LocalUser, LinksAtTheTemporariesNamesWriteNothingOutside)
{
    std::string links;
    for (const char *f : kOldNames)
        links += std::string("ln -s ") + kVictim + " " + f + "; ";
    // Reading through a link is refused too: the lease named there is never used.
    links += std::string("ln -s ") + kVictim + " " + kUdhcpd;
    ASSERT_TRUE(asNobody(links));
    writeFile(kDnsmasq, "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n0 ec:b5:fa:0a:1b:2c 192.168.77.11 hue-b\n");
    startDaemon();
    link("a", kA);
    link("b", kB);
    EXPECT_EQ(lamps(), 5);
    ASSERT_EQ(resultOf(center.ask("startscan", "light")), 0) << daemon.log();
    // A bridge that times out goes on the down list, which is written then.
    ASSERT_TRUE(fake.command("b hang"));
    lamps();
    ASSERT_TRUE(fake.command("b hang off"));

    EXPECT_EQ(readFile(kVictim), kVictimText);
    for (const char *f : kOldNames)
        EXPECT_EQ(typeAndMode(f), "link 777 uid 65534") << f;
    EXPECT_EQ(typeAndMode("/var/run/hued/scan.json"), "file 600 uid 0");
    EXPECT_EQ(typeAndMode("/var/run/hued/down.json"), "file 600 uid 0");
    EXPECT_NE(readFile("/var/run/hued/down.json").find(kB), std::string::npos) << readFile("/var/run/hued/down.json");
    EXPECT_EQ(typeAndMode("/etc/hued-controller.json"), "file 600 uid 0");
    EXPECT_EQ(typeAndMode(kConfigText), "file 600 uid 0");
    // No temporary left beside any of them.
    EXPECT_EQ(std::system("ls -A /var/run/hued /etc /etc/config | grep -q '^\\.\\(scan\\|down\\|hued-controller\\|philips_hue\\)'"),
              256);
}

TEST_F(LocalUser, AHugeLeaseFileCostsItsBoundOnly)
{
    // A sparse 200 MB file at the name udhcpd would use, its first line a
    // lease that sends bridge a's MAC elsewhere; dnsmasq's leases are right.
    ASSERT_TRUE(asNobody(std::string("printf \"0 00:17:88:66:4d:e3 192.168.77.99 x\\n\" > ") + kUdhcpd +
                         " && truncate -s 200M " + kUdhcpd));
    writeFile(kDnsmasq, "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n");
    startDaemon();
    long before = procStatusKb(daemon.pid(), "VmHWM:");
    link("a", kA);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lamps(), 3);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long grew = procStatusKb(daemon.pid(), "VmHWM:") - before;
    // Read whole per bridge it cost 24 s and 790 MB a call; the bound is 128 KiB.
    EXPECT_LT(grew, 100 * 1024) << grew << " kB";
    EXPECT_LT(took, 10.0);
    std::printf("three refreshes with a 200 MB lease file: %.2f s, peak memory +%ld kB\n", took, grew);
}

TEST_F(LocalUser, ARuntimeDirectoryAnotherUserMadeIsRefusedAndNothingInItUsed)
{
    // Made first by someone else (here: handed to nobody), with links inside.
    ASSERT_EQ(::mkdir(kRunDir, 0755), 0);
    ASSERT_EQ(::chown(kRunDir, 65534, 65534), 0);
    ASSERT_TRUE(asNobody(std::string("ln -s ") + kVictim + " /var/run/hued/scan.json; ln -s " + kVictim +
                         " /var/run/hued/lock; ln -s " + kVictim + " /var/run/hued/down.json"));
    writeFile(kDnsmasq, "0 00:17:88:66:4d:e3 192.168.77.10 hue-a\n");
    startDaemon();
    ASSERT_TRUE(fake.command("a press"));
    EXPECT_EQ(resultOf(center.ask("link", "huebridge", bridgeList(kA).c_str())), -3002);
    EXPECT_EQ(resultOf(center.ask("startscan", "light")), -3002);
    std::string out = directCall("getlist_bridge('{}')");
    EXPECT_NE(out.find("hued refused (owned by uid 65534, not 0): remove it"), std::string::npos) << out;
    EXPECT_EQ(readFile(kVictim), kVictimText);
    EXPECT_EQ(configuredKey("hall"), "") << "no call went ahead";
    EXPECT_EQ(fake.requests("a"), "") << "no call went ahead";

    // The daemon serves on; once the directory is gone the module makes its own.
    std::system("rm -rf /var/run/hued");
    link("a", kA);
    EXPECT_EQ(typeAndMode(kRunDir), "dir 700 uid 0");
    EXPECT_EQ(lamps(), 3);
}

}  // namespace
