#include "tests/support/module_fixture.h"

#include <unistd.h>

#include "tests/support/lua_fixture.h"

namespace testsupport {

ModuleFixture::ModuleFixture(const std::vector<std::string> &hue, const std::string &speed)
    : fake({}, "192.168.77.1/24", hue), daemon(DaemonOptions{speed, controllerLuaPath(), "", {}})
{
}

void ModuleFixture::prepare(const std::string &config, const std::string &leases,
                            std::initializer_list<const char *> forget)
{
    // A failed ASSERT leaves prepare() alone; the calling test goes on unless it checks for a
    // fatal failure.
    ASSERT_TRUE(fake.ready());
    ASSERT_TRUE(center.bound());
    setLanIp("192.168.77.1");
    writeFile("/etc/config/philips_hue", config);
    for (const char *f : forget)
        ::unlink(f);
    if (!leases.empty())
        writeFile("/tmp/udhcpd_br-lan.leases", leases);
}

void ModuleFixture::startDaemon()
{
    daemon.start();
    ASSERT_NE(center.registration(), nullptr) << daemon.log();
    ASSERT_TRUE(daemon.waitLog("Start passive observer")) << daemon.log();
}

void ModuleFixture::link(const char *name, const char *id)
{
    // A bridge accepts a new user just after its button is pressed, so the press precedes the
    // request.
    command(std::string(name) + " press");
    const MsgEnvelope *r = center.ask("link", "huebridge", bridgeList(id).c_str());
    ASSERT_EQ(resultOf(r), 0) << listOf(r) << daemon.log();
}

}  // namespace testsupport
