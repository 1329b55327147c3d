// The real daemon with the real controller module (controllerLuaPath())
// against simulated bridges on 192.168.77.0/24 and the IoT center's
// stand-in, for the end-to-end fixtures that pair bridges and ask for their
// lamps. The sandbox's files each test sets up through prepare().
#ifndef HUE_TESTS_MODULE_FIXTURE_H
#define HUE_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/fakebridge.h"

namespace testsupport {

class ModuleFixture : public testing::Test {
protected:
    // hue: the simulated bridges (FakeBridge's form); speed: libfaketime's rate.
    explicit ModuleFixture(const std::vector<std::string> &hue, const std::string &speed = "");

    // The bridges and the center up, the LAN address 192.168.77.1, config as
    // /etc/config/philips_hue, leases as udhcpd's lease file ("": left as
    // it is), and forget removed: what an earlier test's controller learnt.
    void prepare(const std::string &config, const std::string &leases, std::initializer_list<const char *> forget);
    // The daemon started, registered with the center, its passive observer running.
    void startDaemon();
    void command(const std::string &lines) { ASSERT_TRUE(fake.command(lines)) << lines; }
    // Bridge id paired: its link button (simulated bridge name) pressed, then "link".
    void link(const char *name, const char *id);

    FakeBridge fake;
    Center center;
    Daemon daemon;
};

}  // namespace testsupport

#endif
