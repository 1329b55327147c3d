// The recorded facts of tests/data/uci: what libuci made of each file there
// (see its README). Runs against whichever reader the build links, so a build
// with the real libuci checks the record and every other build checks the
// project's reader against it. HUED_UCI_RECORD=1 in a build with the real
// libuci writes the record afresh instead.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/lua_fixture.h"
#include "tests/unit/uci_dump.h"

using testsupport::readFile;
using testsupport::tempDir;
using testsupport::writeFile;

namespace {

const std::string kData = std::string(HUE_SOURCE_DIR) + "/tests/data/uci";

bool recording()
{
    const char *r = std::getenv("HUED_UCI_RECORD");
    if (!r || !*r)
        return false;
#ifndef HUED_UCI_SYSTEM
    ADD_FAILURE() << "HUED_UCI_RECORD records libuci's behaviour: only in a build with HUED_UCI=SYSTEM";
    return false;
#else
    return true;
#endif
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The names in dir with the given ending, without it, sorted.
std::vector<std::string> cases(const std::string &dir, const std::string &ending)
{
    std::set<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > ending.size() && n.compare(n.size() - ending.size(), ending.size(), ending) == 0)
                names.insert(n.substr(0, n.size() - ending.size()));
        }
        ::closedir(d);
    }
    return {names.begin(), names.end()};
}

// Compares with name.expected, or writes it when recording.
void check(const std::string &expectedPath, const std::string &got)
{
    if (recording()) {
        writeFile(expectedPath, got);
        return;
    }
    ASSERT_TRUE(exists(expectedPath)) << expectedPath << " is not recorded";
    EXPECT_EQ(got, readFile(expectedPath));
}

// Each file is loaded by path under the name "test": a package name holds no
// dot, and the corpus's names do.
TEST(UciCorpus, FilesReadAsLibuciReadsThem)
{
    const std::vector<std::string> names = cases(kData, ".uci");
    ASSERT_GT(names.size(), 100u);
    const std::string path = tempDir() + "/test";
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        writeFile(path, readFile(kData + "/" + n + ".uci"));
        check(kData + "/" + n + ".expected", ucidump::load(path.c_str()));
    }
}

// By name, the package "sysmode" (the daemon's) comes from the override
// directory when a file of that name is there, else from /etc/config, and
// the uncommitted changes in /tmp/.uci apply on top. The sandbox gives every
// test a private /tmp, /run (/var/run) and /etc/config.
TEST(UciCorpus, PackagesByNameAsLibuciLoadsThem)
{
    const std::string dir = kData + "/byname";
    std::set<std::string> names;
    for (const char *ending : {".config", ".delta", ".override", ".config-absent"})
        for (const std::string &n : cases(dir, ending)) {
            names.insert(n);
        }
    ASSERT_GT(names.size(), 10u);
    ::mkdir("/tmp/.uci", 0700);
    ::mkdir("/var/run/uci", 0755);
    const struct {
        const char *ending;
        std::string at;
    } places[] = {{".config", "/etc/config/sysmode"},
                  {".delta", "/tmp/.uci/sysmode"},
                  {".override", "/var/run/uci/sysmode"}};
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        for (const auto &p : places) {
            ::unlink(p.at.c_str());
            if (exists(dir + "/" + n + p.ending))
                writeFile(p.at, readFile(dir + "/" + n + p.ending));
        }
        std::string got = ucidump::load("sysmode");
        // the delta file is read, never changed, by loading
        if (exists(dir + "/" + n + ".delta")) {
            EXPECT_EQ(readFile("/tmp/.uci/sysmode"), readFile(dir + "/" + n + ".delta"));
        }
        check(dir + "/" + n + ".expected", got);
    }
    for (const auto &p : places)
        ::unlink(p.at.c_str());
}

}  // namespace
