// The project's reader beyond what libuci does: its own size limit and its
// answers to calls that libuci does not check (there they crash or free what
// is not theirs). Skipped against the real libuci.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <uci.h>

#include "tests/support/lua_fixture.h"

using testsupport::tempDir;
using testsupport::writeFile;

namespace {

#ifdef HUED_UCI_SYSTEM
#define SKIP_AGAINST_LIBUCI() GTEST_SKIP() << "the project's reader only"
#else
#define SKIP_AGAINST_LIBUCI() (void)0
#endif

std::string error(uci_context *ctx)
{
    char *s = nullptr;
    uci_get_errorstr(ctx, &s, "hued");
    std::string r = s ? s : "(null)";
    std::free(s);
    return r;
}

TEST(UciReaderExtras, FilesOver16MiBAreRefusedUnread)
{
    SKIP_AGAINST_LIBUCI();
    uci_context *ctx = uci_alloc_context();
    std::string dir = tempDir();
    std::string huge((16u << 20) - 1, ' ');
    writeFile(dir + "/edge", "#" + huge);
    writeFile(dir + "/over", "#" + huge + " ");
    auto *sentinel = reinterpret_cast<uci_package *>(ctx);
    uci_package *p = sentinel;
    EXPECT_EQ(uci_load(ctx, (dir + "/over").c_str(), &p), UCI_ERR_IO);
    EXPECT_EQ(p, sentinel);
    ASSERT_EQ(uci_load(ctx, (dir + "/edge").c_str(), &p), UCI_OK) << error(ctx);
    EXPECT_EQ(p->sections.next, &p->sections);
    uci_free_context(ctx);
}

// libuci keeps a parse error's detail in a static buffer and appends it to
// every later message, of any context; here each message is its own.
TEST(UciReaderExtras, AParseErrorsDetailGoesWithTheNextCall)
{
    SKIP_AGAINST_LIBUCI();
    uci_context *ctx = uci_alloc_context();
    std::string dir = tempDir();
    writeFile(dir + "/bad", "bogus\n");
    uci_package *p = nullptr;
    ASSERT_EQ(uci_load(ctx, (dir + "/bad").c_str(), &p), UCI_ERR_PARSE);
    EXPECT_EQ(error(ctx), "hued: Parse error (invalid command) at line 1, byte 0");
    ASSERT_EQ(uci_load(ctx, "/nonexistent/x", &p), UCI_ERR_NOTFOUND);
    EXPECT_EQ(error(ctx), "hued: Entry not found");
    uci_free_context(ctx);
}

// libuci doubles its line buffer at every read a zero byte cuts short, so
// 800 bytes of such lines ask it for gigabytes; here the buffer stops at the
// file's size and the lines join as they do in libuci (its recorded results
// in the corpus: nul-cut-comments-joined).
TEST(UciReaderExtras, ManyLinesCutByZeroBytesReadInBoundedMemory)
{
    SKIP_AGAINST_LIBUCI();
    uci_context *ctx = uci_alloc_context();
    std::string dir = tempDir();
    std::string cut;
    for (int i = 0; i < 300; ++i)
        cut += std::string("#\0\n", 3);
    writeFile(dir + "/x", "config t 'n'\n" + cut + "\toption o 'v'\nconfig t 'm'\n");
    uci_package *p = nullptr;
    ASSERT_EQ(uci_load(ctx, (dir + "/x").c_str(), &p), UCI_OK) << error(ctx);
    uci_section *n = uci_lookup_section(ctx, p, "n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->options.next, &n->options) << "the option joined the comment";
    EXPECT_NE(uci_lookup_section(ctx, p, "m"), nullptr);  // the next line is a line of its own
    uci_free_context(ctx);
}

TEST(UciReaderExtras, NullArgumentsAndForeignPackagesAreRefused)
{
    SKIP_AGAINST_LIBUCI();
    uci_context *ctx = uci_alloc_context(), *other = uci_alloc_context();
    std::string dir = tempDir();
    writeFile(dir + "/x", "config t s\n option a 1\n");
    uci_package *p = nullptr;
    EXPECT_EQ(uci_load(ctx, nullptr, &p), UCI_ERR_INVAL);
    ASSERT_EQ(uci_load(ctx, (dir + "/x").c_str(), &p), UCI_OK);

    uci_element *e = nullptr;
    uci_section *s = uci_lookup_section(ctx, p, "s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(uci_lookup_next(ctx, &e, &s->options, nullptr), UCI_ERR_INVAL);
    EXPECT_EQ(uci_lookup_next(ctx, &e, nullptr, "a"), UCI_ERR_INVAL);
    EXPECT_EQ(uci_lookup_next(ctx, nullptr, &s->options, "a"), UCI_ERR_INVAL);
    EXPECT_EQ(uci_lookup_next(nullptr, &e, &s->options, "a"), UCI_ERR_INVAL);
    EXPECT_EQ(uci_lookup_section(ctx, nullptr, "s"), nullptr);
    EXPECT_EQ(uci_lookup_option(ctx, nullptr, "a"), nullptr);
    EXPECT_EQ(uci_lookup_option_string(ctx, nullptr, "a"), nullptr);

    // another context's package stays loaded where it is
    EXPECT_EQ(uci_unload(other, p), UCI_ERR_INVAL);
    EXPECT_STREQ(uci_lookup_option_string(ctx, s, "a"), "1");
    EXPECT_EQ(uci_unload(nullptr, p), UCI_ERR_INVAL);
    uci_free_context(nullptr);
    uci_free_context(other);
    uci_free_context(ctx);
}

}  // namespace
