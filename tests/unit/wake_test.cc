// The wake channel: the payload rule, the checks made before it is opened,
// and what one drain makes of the datagrams it read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/wake.h"
#include "tests/support/lua_fixture.h"

using namespace hue;

namespace {

TEST(WakePayload, OnlyTheTwoFormsExactly)
{
    // The two payloads with a zero byte are built with explicit lengths, as the plain constructor
    // would stop at the zero. The second is 23 bytes long, exactly 7 for "lights " and 16 for an
    // id, so length alone does not reject it.
    struct {
        std::string payload;
        bool valid;
        const char *id;
    } cases[] = {
        {"lights", true, ""},
        {"lights 001788FFFE664DE3", true, "001788FFFE664DE3"},
        {"lights 001788fffe664de3", false, ""},    // ids are upper-case
        {"lights 001788FFFE664DE", false, ""},     // 15 digits
        {"lights 001788FFFE664DE30", false, ""},   // 17
        {"lights 001788FFFE664DG3", false, ""},
        {"lights  001788FFFE664DE3", false, ""},
        {"lights\n", false, ""},
        {"lights ", false, ""},
        {"light", false, ""},
        {"lightsX", false, ""},
        {"", false, ""},
        {std::string("lights\0", 7), false, ""},
        {std::string("lights 001788FF\0E664DE3", 23), false, ""},
    };
    for (const auto &c : cases) {
        // Room for 16 digits and the terminator. The old content shows that a bare "lights" clears
        // the id instead of leaving it as it was. After a refusal the buffer is not checked.
        char id[17] = "stale";
        EXPECT_EQ(hue_wakeParse(c.payload.data(), c.payload.size(), id), c.valid) << c.payload;
        if (c.valid) {
            EXPECT_STREQ(id, c.id) << c.payload;
        }
    }
}

// The directory is the controller's as well: the same check, or no channel.
TEST(WakeOpen, RefusesWhatTheControllerRefuses)
{
    // Root is needed for the chown to uid 65534, and the expected message names 0 as the uid that
    // should own the directory.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root in the sandbox, to hand the directory to another user";
    const std::string base = testsupport::tempDir();
    const std::string dir = base + "/hued";
    // In the symlink case the target is a proper directory of mode 700, so the refusal is for the
    // link itself. The last two cases differ in the sticky bit alone: with 1777 others may add
    // entries to the parent but not remove or rename someone else's, and the channel opens.
    struct {
        const char *setup;  // sh text run with $D the runtime directory
        bool opens;
        const char *why;
    } cases[] = {
        {"true", true, ""},  // made when missing
        {"mkdir -m 700 $D && mkfifo -m 600 $D/wake", false, "not a socket at the name"},
        {"mkdir -m 700 $D && mkdir $D/wake", false, "not a socket at the name"},
        {"mkdir -m 700 $D && chown 65534 $D", false, "directory owned by uid 65534, not 0"},
        {"mkdir -m 770 $D", false, "directory writable by others"},
        {"mkdir -m 700 /tmp/elsewhere-$$ && ln -s /tmp/elsewhere-$$ $D", false, "not a directory"},
        {"touch $D", false, "not a directory"},
        {"chmod 777 $(dirname $D)", false, "others may write to"},
        {"chmod 1777 $(dirname $D)", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setup);
        // Undoes the case before: removes the runtime directory, link or file, and resets the
        // parent's mode, which the chmod cases change.
        ASSERT_EQ(std::system(("rm -rf " + dir + " && chmod 755 " + base).c_str()), 0);
        ASSERT_EQ(std::system(("D=" + dir + "; " + c.setup).c_str()), 0);
        bool opened = false;
        const std::string log = testsupport::captureStdout([&] { opened = hue_wakeOpen(dir.c_str()); });
        EXPECT_EQ(opened, c.opens) << log;
        // The descriptor has to agree with the returned value: none may stay open after a refusal.
        EXPECT_EQ(hue_wakeFd() >= 0, c.opens);
        if (c.opens) {
            struct stat st {};
            // lstat looks at the name itself, so a link to a socket would not pass for one.
            ASSERT_EQ(::lstat((dir + "/wake").c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
            EXPECT_NE(log.find(": polling only\n"), std::string::npos) << log;
        }
        // The channel is state shared by the whole process, not a handle, so it is closed after
        // each case, refused ones included.
        hue_wakeClose();
    }
    // A stale socket from an earlier run is replaced.
    ASSERT_TRUE(hue_wakeOpen(dir.c_str()));
    hue_wakeClose();
    EXPECT_TRUE(hue_wakeOpen(dir.c_str()));
    hue_wakeClose();
    std::system(("rm -rf " + base).c_str());
}

// What one drain makes of the datagrams it read: the log line of the
// refresh names a bridge only when every datagram named that one.
TEST(WakeDrain, MergesWhatOnePassRead)
{
    // Provides a light list that is an empty array for the refreshes below, and has to stay alive
    // until the last of them.
    testsupport::ControllerModule mod("return { getlist_light = function() return 0, '[]' end }");
    const std::string dir = testsupport::tempDir() + "/hued";
    ASSERT_TRUE(hue_wakeOpen(dir.c_str()));
    // A datagram socket keeps each send apart, so the drain can count messages. It connects to the
    // path that hue_wakeOpen has just bound, which is why the channel is opened first.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/wake", dir.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string a = "lights 001788FFFE664DE3", b = "lights ECB5FAFFFE0A1B2C";
    // A datagram without an id widens the request to all bridges, whether it comes before or after
    // one with an id. A malformed one has no such effect: "bogus" followed by `a` still names the
    // one bridge.
    struct {
        std::vector<std::string> sent;
        bool pending, oneBridge;
        const char *id;
    } cases[] = {
        {{a}, true, true, "001788FFFE664DE3"},
        {{a, a, a}, true, true, "001788FFFE664DE3"},
        {{a, b}, true, false, ""},
        {{a, "lights"}, true, false, ""},
        {{"lights", a}, true, false, ""},
        {{"bogus", a}, true, true, "001788FFFE664DE3"},
        {{"bogus"}, false, false, ""},
        {{}, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent.size() ? c.sent[0] + " ... " + c.sent.back() : "(none)");
        // Nothing reads during this loop; the datagrams wait in the socket's queue until the drain
        // takes them in one pass. The socket blocks, so a case with more than the queue holds
        // would hang here.
        for (const std::string &p : c.sent)
            ASSERT_EQ(::send(fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        WakeRequest req;
        int read = 0;
        testsupport::captureStdout([&] { read = hue_wakeDrain(req); });
        // Refused datagrams are counted too: "bogus" alone gives 1 although nothing is pending.
        EXPECT_EQ(read, static_cast<int>(c.sent.size()));
        EXPECT_EQ(req.pending, c.pending);
        EXPECT_EQ(req.oneBridge, c.oneBridge);
        if (c.oneBridge) {
            EXPECT_STREQ(req.id, c.id);
        }
        const std::string log = testsupport::captureStdout([&] {
            if (req.pending)
                hue_wakeRefresh(req);
        });
        if (c.pending) {
            // For {a, a, a} the line ends in "(lights of bridge 001788FFFE664DE3)", for {a, b} in
            // "(lights)".
            EXPECT_NE(log.find(c.oneBridge ? std::string(": event-driven refresh (lights of bridge ") + c.id + ")\n"
                                           : std::string(": event-driven refresh (lights)\n")),
                      std::string::npos)
                << log;
        }
        // The refresh clears the request it has served, so the same one is not carried out twice;
        // where nothing was pending it is simply still false.
        EXPECT_FALSE(req.pending);
    }
    ::close(fd);
    hue_wakeClose();
}

}  // namespace
