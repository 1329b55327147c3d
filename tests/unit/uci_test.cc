// The uci file format, strict parse errors, and the part of libuci's API the
// daemon calls, as libuci has them: these run against the real libuci too
// (HUED_UCI=SYSTEM). The project's reader's own extras are in
// uci_extras_test.cc, the recorded corpus in uci_corpus_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <uci.h>

#include "tests/support/lua_fixture.h"

using namespace std::string_literals;
using testsupport::tempDir;
using testsupport::writeFile;

namespace {

// Owns one uci context for a test's scope. Freeing the context also frees the packages still
// loaded in it, so a uci_package, section or option pointer must not be used after its Ctx is
// gone. Copying is deleted because two owners would free the same context twice.
struct Ctx {
    Ctx() : ctx(uci_alloc_context()) {}
    ~Ctx() { uci_free_context(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;

    // Gives the message for the context's most recent call, so it has to be read before another
    // uci call on the same context. A null prefix is allowed and leaves out the leading "prefix:
    // ".
    std::string error(const char *prefix = "uci")
    {
        // Starts null so that a call that sets no string yields "(null)" and a harmless free. A
        // string that is set comes from malloc and belongs to the caller, hence the copy and then
        // free().
        char *s = nullptr;
        uci_get_errorstr(ctx, &s, prefix);
        std::string r = s ? s : "(null)";
        std::free(s);
        return r;
    }
    uci_context *ctx;
};

// Writes text to a fresh file called `name` and loads it by its path.
int loadText(Ctx &c, const std::string &text, uci_package **pkg, const std::string &name = "test")
{
    // The slash makes uci_load treat this as a path, and the basename becomes the package's name.
    // A second load into the same context therefore needs another `name`, or it ends in
    // UCI_ERR_DUPLICATE while the first package is still loaded.
    std::string path = tempDir() + "/" + name;
    writeFile(path, text);
    return uci_load(c.ctx, path.c_str(), pkg);
}

// One line per section: "type name" ("*" when anonymous), then each option
// as name='value' or name=['item',...].
std::string dump(uci_package *p)
{
    std::string out;
    uci_element *e;
    uci_foreach_element(&p->sections, e) {
        uci_section *s = uci_to_section(e);
        // The walk also checks the links callers lean on: the type tag that makes the cast right,
        // and the pointer back to the owner. A mismatch fails the test but the text is still
        // built.
        EXPECT_EQ(e->type, UCI_TYPE_SECTION);
        EXPECT_EQ(s->package, p);
        // The newline goes before a section rather than after it, so an empty package gives "" and
        // the last line has no newline.
        if (!out.empty())
            out += "\n";
        out += std::string(s->type) + " " + e->name + (s->anonymous ? "*" : "");
        uci_element *oe;
        uci_foreach_element(&s->options, oe) {
            uci_option *o = uci_to_option(oe);
            EXPECT_EQ(oe->type, UCI_TYPE_OPTION);
            EXPECT_EQ(o->section, s);
            out += " " + std::string(oe->name) + "=";
            // The value is a union: `type` says whether v.string or v.list is in use, and reading
            // the other one would take list pointers for text or the reverse.
            if (o->type == UCI_TYPE_STRING) {
                out += "'" + std::string(o->v.string) + "'";
                continue;
            }
            out += "[";
            uci_element *item;
            // Puts commas between items only. One empty item shows as [''], which keeps it apart
            // from a list with no items, [].
            bool first = true;
            uci_foreach_element(&o->v.list, item) {
                out += (first ? "'" : ",'") + std::string(item->name) + "'";
                first = false;
            }
            out += "]";
        }
    }
    return out;
}

struct GoodFile {
    const char *what;
    // A std::string and not a char pointer, because one case has a zero byte in the middle,
    // written with the ""s suffix to keep its full length.
    std::string text;
    std::string want;
};

TEST(UciFormat, FilesReadAsLibuciReadsThem)
{
    // An anonymous name is "cfg", the section's position in two hex digits, then four from a hash
    // of the type: the dnsmasq sections at positions 1 and 3 become cfg01411c and cfg03411c, the
    // named section between them having used up 2. In the empty-option case c still stands before
    // d at the end, which shows that "option c ''" did not remove it. In the NUL case the blank
    // line is what gets joined to "option a x"; without it, "option b 2" would be joined instead
    // and make too many words.
    const GoodFile cases[] = {
        {"empty file", "", ""},
        {"only comments and blanks", "# a\n\n   \t\n  # b\n", ""},
        {"anonymous names count every section and hash the type",
         "config dnsmasq\n\toption domain lan\nconfig t named\nconfig dnsmasq\nconfig t\n",
         "dnsmasq cfg01411c* domain='lan'\nt named\ndnsmasq cfg03411c*\nt cfg04b619*"},
        {"an empty name is anonymous", "config t ''\n", "t cfg01b619*"},
        {"quoting pieces join",
         "config t s\n"
         " option a 'abc'\"def\"ghi\n"
         " option b 'it'\\''s'\n"
         " option c unq\\ uoted\n"
         " option d 'back\\slash'\n"
         " option e \"q\\\"x\\\\y\"\n"
         " option f \"a#b\"'c d'\n"
         " option g \"tab\tin\"\n",
         "t s a='abcdefghi' b='it's' c='unq uoted' d='back\\slash' e='q\"x\\y' f='a#bc d' g='tab\tin'"},
        {"quotes span lines, backslash-newline continues",
         "config t s\n option a 'one\ntwo'\n option b \"x\ny\"\n option c lo\\\nng\n option d \"p\\\nq\"\n"
         "option e after\n",
         "t s a='one\ntwo' b='x\ny' c='long' d='pq' e='after'"},
        {"unquoted # ends the line, quoted does not",
         "config t s # note\n option a abc#rest 'more'\n option b 'x'#y\n option c '#'\n",
         "t s a='abc' b='x' c='#'"},
        {"CRLF, tabs and no final newline; a quoted CR LF stays",
         "# c\r\n\tconfig\tt\t's'\r\n\toption\ta\t'1'  \r\n\r\n option b 'x\r\ny'\r\n option c 3",
         "t s a='1' b='x\r\ny' c='3'"},
        {"one-letter commands and a package line", "p mypkg\nc t s\no a 1\nl b 2\nl b 3\n",
         "t s a='1' b=['2','3']"},
        {"types take any printable character, names [A-Za-z0-9_]",
         "config 'my-type.x!'\nconfig T_1 Sec_9\n option Opt_0 v\n",
         "my-type.x! cfg0128e1*\nT_1 Sec_9 Opt_0='v'"},
        {"a repeated option keeps its place and takes the last value",
         "config t s\n option a 1\n option b 2\n option a 3\n", "t s a='3' b='2'"},
        {"list after option extends it, option after list replaces it",
         "config t s\n option a 1\n list a 2\n list b x\n list b y\n option b z\n option c q\n list c r\n",
         "t s a=['1','2'] b='z' c=['q','r']"},
        {"an empty option changes nothing, an empty list item is kept",
         "config t s\n option a ''\n list b ''\n option c 1\n option d 2\n option c ''\n list e 1\n list e ''\n"
         " option c 3\n option f\n list g\n",
         "t s b=[''] c='3' d='2' e=['1',''] g=['']"},
        {"a repeated named section of the same type takes more options",
         "config t n\n option a 1\nconfig u m\nconfig t n\n option b 2\n option a 9\n", "t n a='9' b='2'\nu m"},
        {"a backslash at the end of the file is dropped", "config t\n option a x\\", "t cfg01b619* a='x'"},
        {"a NUL byte drops the rest of its line and joins the next on",
         "config t s\n option a x\0y\n\n option b 2\n"s, "t s a='x' b='2'"},
        {"merges do not shift anonymous numbering", "config t n\nconfig t n\nconfig t\n", "t n\nt cfg02b619*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case, since all of them load under the name "test" and a shared
        // one would answer UCI_ERR_DUPLICATE from the second case on.
        Ctx c1;
        uci_package *p = nullptr;
        // Stops the whole test on a failed load, as there is no package to look at; a wrong dump
        // below only marks its case and lets the rest run.
        ASSERT_EQ(loadText(c1, c.text, &p), UCI_OK) << c1.error();
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->e.name, "test");
        EXPECT_EQ(dump(p), c.want);
    }
}

// The name index rehashes; every name must still be found: thousands of
// sections, later reopened, options given again (an empty value changes
// nothing). Values run far longer than any line buffer.
TEST(UciFormat, LargeFilesHaveNoFixedLimits)
{
    // Three passes over the same names build `text`, and `want` is worked out separately from the
    // index. Reopened sections keep their first position, so `want` simply runs from s0 to s2999.
    std::string text, want;
    const int n = 3000;
    for (int i = 0; i < n; i++)
        text += "config t s" + std::to_string(i) + "\n option a " + std::to_string(i) + "\n option gone x\n";
    // Each seventh section is reopened: the empty `gone` must leave x in place, and the list item
    // turns the plain `a` into a list of two.
    for (int i = 0; i < n; i += 7)
        text += "config t s" + std::to_string(i) + "\n option gone ''\n list a more\n";
    // Each fourteenth is opened a third time and its `gone` overwritten, so the lookup has to find
    // an option given twice before.
    for (int i = 0; i < n; i += 14)
        text += "config t s" + std::to_string(i) + "\n option gone back\n";
    // Multiples of 14 are multiples of 7 too, so they are tested first. Section 14 gives
    // a=['14','more'] gone='back', section 7 gives a=['7','more'] gone='x', and section 8 keeps
    // a='8' gone='x'.
    for (int i = 0; i < n; i++) {
        std::string num = std::to_string(i);
        want += (i ? "\nt s" : "t s") + num + " ";
        if (i % 14 == 0)
            want += "a=['" + num + "','more'] gone='back'";
        else if (i % 7 == 0)
            want += "a=['" + num + "','more'] gone='x'";
        else
            want += "a='" + num + "' gone='x'";
    }

    Ctx c;
    uci_package *p = nullptr;
    ASSERT_EQ(loadText(c, text, &p), UCI_OK) << c.error();
    std::string got = dump(p);
    // Finds the first differing byte, so that a failure prints 80 characters from there and not
    // two texts of thousands of lines. `at` cannot pass got.size(), which keeps substr in range
    // even when `got` is merely cut short.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    EXPECT_TRUE(got == want) << "differs at " << at << ": " << got.substr(at, 80);

    // One value of 1 MiB on a single line. It is loaded as "big" because "test" is still loaded in
    // this context.
    std::string big(1 << 20, 'v');
    ASSERT_EQ(loadText(c, "config big b\n option v '" + big + "'\n", &p, "big"), UCI_OK);
    const char *v = uci_lookup_option_string(c.ctx, uci_lookup_section(c.ctx, p, "b"), "v");
    ASSERT_NE(v, nullptr);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the megabyte.
    EXPECT_TRUE(v == big);
}

struct BadFile {
    const char *what;
    std::string text;
    const char *detail;  // what follows "Parse error"
};

// The line is the number of lines read whole when the fault was found (a
// last line without a newline is not counted); the byte is the offset in
// libuci's line buffer, which holds the statement's lines from its first on.
TEST(UciErrors, AnyBadLineFailsTheWholeLoad)
{
    const BadFile cases[] = {
        {"option before any section", "# c\noption a 1\n", "(option/list command found before the first section) at line 2, byte 0"},
        {"list before any section", "package p\nlist a 1\n", "(option/list command found before the first section) at line 2, byte 0"},
        {"unknown command", "config t\n option a 1\n bogus x\n", "(invalid command) at line 3, byte 1"},
        {"a command word takes all up to a space or tab", "config t\noption\n", "(invalid command) at line 2, byte 0"},
        {"a command word at the end of the file", "config t\noption", "(option without name) at line 1, byte 0"},
        {"too many words for config", "config t n extra\n", "(too many arguments) at line 1, byte 17"},
        {"too many words for option", "config t\noption a b c\n", "(too many arguments) at line 2, byte 13"},
        {"too many words for package", "package a b\n", "(too many arguments) at line 1, byte 12"},
        {"config without a type", "config \n", "(insufficient arguments) at line 1, byte 8"},
        {"empty section type", "config ''\n", "(insufficient arguments) at line 1, byte 10"},
        {"section type with a space", "config 't y'\n", "(invalid character in type field) at line 1, byte 13"},
        {"section name out of range", "config t 'a-b'\n", "(invalid character in name field) at line 1, byte 15"},
        {"option name out of range", "config t\n option 'a.b' 1\n", "(invalid character in name field) at line 2, byte 14"},
        {"empty option name", "config t\n list '' 1\n", "(insufficient arguments) at line 2, byte 9"},
        {"bad package name", "package a/b\n", "(invalid character in name field) at line 1, byte 12"},
        {"single quote left open", "config t\n option a 'x\n\ny\n", "(EOF with unterminated ') at line 4, byte 16"},
        {"double quote left open", "config t\n\n option a \"x\\\"\n", "(EOF with unterminated \") at line 3, byte 15"},
        {"a named section repeated with another type", "config t n\n option a 1\nconfig u n\n", "(section of different type overwrites prior section with same name) at line 3, byte 11"},
        {"lines inside quotes are counted", "config t\n option a 'x\ny'\n option b \"1\n2\"\nbad\n", "(invalid command) at line 6, byte 0"},
        {"CRLF lines are counted once", "config t\r\n\r\nbad\r\n", "(invalid command) at line 3, byte 0"},
        {"error after many good lines", "config t\n option a 1\n option b 2\nconfig u\n option c\n bad\n", "(invalid command) at line 6, byte 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ctx c1;
        // An address that is neither null nor a package, and is not read through. Finding it
        // unchanged after the load proves that a failed load does not write to the out pointer at
        // all, not even a null.
        auto *sentinel = reinterpret_cast<uci_package *>(&c1);
        uci_package *p = sentinel;
        EXPECT_EQ(loadText(c1, c.text, &p), UCI_ERR_PARSE);
        EXPECT_EQ(p, sentinel);
        // Has to come before the second load, which replaces the context's error. The whole string
        // is compared, so a shift in line or byte fails the case as well as a wrong reason.
        EXPECT_EQ(c1.error(), std::string("uci: Parse error ") + c.detail);
        // a failed load leaves nothing behind: the name loads once fixed
        EXPECT_EQ(loadText(c1, "config t\n", &p), UCI_OK) << c1.error();
    }
}

TEST(UciErrors, ErrorTextOfAParseError)
{
    Ctx c;
    uci_package *p = nullptr;
    ASSERT_EQ(loadText(c, "config t n extra\n", &p), UCI_ERR_PARSE);
    // Reading the message does not use it up: the second call returns the same detail, now without
    // a prefix.
    EXPECT_EQ(c.error("hued"), "hued: Parse error (too many arguments) at line 1, byte 17");
    EXPECT_EQ(c.error(nullptr), "Parse error (too many arguments) at line 1, byte 17");
}

// The daemon's files are met by path (/etc/config/philips_hue) and by name
// ("sysmode"). A package name is any printable ASCII but the space, checked
// for a name and for a path's basename; by name, a '/' goes down into a
// directory and a leading '.' finds nothing.
TEST(UciApi, MissingFilesAndNames)
{
    std::string dir = tempDir();
    mkdir((dir + "/adir").c_str(), 0755);
    // All four files hold the same single anonymous section, so one expected dump serves each load
    // that succeeds. "/a b" really exists, which shows that its UCI_ERR_INVAL comes from the name
    // and not from a missing file.
    for (const char *f : {"/a.b", "/adir/x", "/a b", "/ok-name_1"})
        writeFile(dir + f, "config t\n");
    // Entries built from `dir` are absolute paths; the others are looked up in the configuration
    // directory, which is set to that same `dir`. Both routes thus meet the same files, and a
    // different result comes from the route: "/a/b"-like names aside, dir + "/./a.b" loads while
    // "../etc" is not found.
    const struct {
        std::string name;
        int rc;
    } cases[] = {
        {dir + "/absent", UCI_ERR_NOTFOUND},
        {dir + "/absent/deeper", UCI_ERR_NOTFOUND},
        {dir + "/adir", UCI_ERR_NOTFOUND},  // only a regular file is read
        {dir + "/adir/", UCI_ERR_NOTFOUND},
        {dir + "/a.b", UCI_OK},
        {dir + "/./a.b", UCI_OK},
        {dir + "/a b", UCI_ERR_INVAL},      // read, then refused for its name
        {"absent", UCI_ERR_NOTFOUND},
        {"adir", UCI_ERR_NOTFOUND},
        {"a.b", UCI_OK},
        {"adir/x", UCI_OK},
        {"a/b", UCI_ERR_NOTFOUND},
        {"", UCI_ERR_INVAL},
        {"a b", UCI_ERR_INVAL},
        {"a\x01", UCI_ERR_INVAL},
        {".", UCI_ERR_NOTFOUND},
        {"..", UCI_ERR_NOTFOUND},
        {"../etc", UCI_ERR_NOTFOUND},
        {".a", UCI_ERR_NOTFOUND},
        {"ok-name_1", UCI_OK},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c;
        ASSERT_EQ(uci_set_confdir(c.ctx, dir.c_str()), UCI_OK);
        auto *sentinel = reinterpret_cast<uci_package *>(&c);
        uci_package *p = sentinel;
        EXPECT_EQ(uci_load(c.ctx, k.name.c_str(), &p), k.rc);
        // The check above does not stop the case, so `p` may still be the sentinel or null when
        // UCI_OK was expected. The dump is skipped then, since walking the sentinel would read a
        // Ctx as if it were a package.
        if (k.rc != UCI_OK) {
            EXPECT_EQ(p, sentinel);
        } else if (p != sentinel && p) {
            EXPECT_EQ(dump(p), "t cfg01b619*");
        }
    }
    // Here the Ctx just lends its address as a sentinel; the load itself is given a null context
    // and must return without writing to `p`.
    Ctx c;
    auto *sentinel = reinterpret_cast<uci_package *>(&c);
    uci_package *p = sentinel;
    EXPECT_EQ(uci_load(nullptr, "x", &p), UCI_ERR_INVAL);
    EXPECT_EQ(p, sentinel);
}

TEST(UciApi, PackagesByNameByPathAndOnlyOnce)
{
    // the sandbox gives an empty writable /etc/config
    writeFile("/etc/config/uci_test_default", "config hue main\n option x 1\n");
    std::string dir = tempDir();
    writeFile(dir + "/hue", "config bridge b\n");

    Ctx c;
    uci_package *p = nullptr, *q = nullptr;
    // Loaded before the directory is changed, so this one is found in the default /etc/config.
    ASSERT_EQ(uci_load(c.ctx, "uci_test_default", &p), UCI_OK) << c.error();
    EXPECT_STREQ(p->e.name, "uci_test_default");
    EXPECT_EQ(dump(p), "hue main x='1'");

    // Affects later loads by name only: the package already loaded stays valid, and its dump is
    // checked again near the end.
    ASSERT_EQ(uci_set_confdir(c.ctx, dir.c_str()), UCI_OK);
    ASSERT_EQ(uci_load(c.ctx, "hue", &q), UCI_OK) << c.error();
    EXPECT_STREQ(q->e.name, "hue");
    EXPECT_EQ(dump(q), "bridge b");

    // the same name again, by name or by a path with that basename
    uci_package *r = nullptr;
    EXPECT_EQ(uci_load(c.ctx, "hue", &r), UCI_ERR_DUPLICATE);
    writeFile(dir + "/other", "");
    // This file lies at another path and has other content, yet it is refused: the basename "hue"
    // alone decides what counts as a duplicate.
    EXPECT_EQ(loadText(c, "config x\n", &r, "hue"), UCI_ERR_DUPLICATE);
    EXPECT_EQ(r, nullptr);
    // Compares the beginning only, since libuci may add an earlier parse error's detail after it.
    // rfind with position 0 returns 0 just when the string starts with the text.
    EXPECT_EQ(c.error("hued").rfind("hued: Duplicate entry", 0), 0u);

    // a relative path names the package by its basename too
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow. The load in between uses EXPECT, not ASSERT, so that a failure there
    // still reaches the chdir back.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(uci_load(c.ctx, "./other", &r), UCI_OK);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->e.name, "other");

    // unloading frees the name for another load; the rest stay loaded and
    // are freed with the context
    ASSERT_EQ(uci_unload(c.ctx, q), UCI_OK);
    // The unload freed what `q` pointed to. Clearing it means the dump below can only read what
    // the new load stored.
    q = nullptr;
    ASSERT_EQ(uci_load(c.ctx, "hue", &q), UCI_OK);
    EXPECT_EQ(dump(q), "bridge b");
    EXPECT_EQ(dump(p), "hue main x='1'");

    EXPECT_EQ(uci_unload(c.ctx, nullptr), UCI_ERR_INVAL);
    EXPECT_EQ(uci_set_confdir(c.ctx, nullptr), UCI_ERR_INVAL);
}

// /etc/config/philips_hue is loaded by path: neither the override directory
// nor the saved changes apply to it; both apply to the same package loaded by
// name.
TEST(UciApi, ByPathIgnoresOverrideAndSavedChanges)
{
    writeFile("/etc/config/philips_hue", "config light '2'\n\toption spaceId 'hall'\n");
    ::mkdir("/tmp/.uci", 0700);
    // A saved change names package, section and option: here section 2's spaceId, whose value in
    // the file is 'hall'. The result shows which source was used, 'hall' for the file alone and
    // 'kitchen' with the change applied.
    writeFile("/tmp/.uci/philips_hue", "philips_hue.2.spaceId='kitchen'\n");
    Ctx c;
    uci_package *p = nullptr;
    ASSERT_EQ(uci_load(c.ctx, "/etc/config/philips_hue", &p), UCI_OK) << c.error();
    EXPECT_EQ(dump(p), "light 2 spaceId='hall'");
    // Needed between the loads: by path and by name the package is called philips_hue alike, so
    // the next load would be a duplicate.
    ASSERT_EQ(uci_unload(c.ctx, p), UCI_OK);
    ASSERT_EQ(uci_load(c.ctx, "philips_hue", &p), UCI_OK) << c.error();
    EXPECT_EQ(dump(p), "light 2 spaceId='kitchen'");
    ASSERT_EQ(uci_unload(c.ctx, p), UCI_OK);

    ::mkdir("/var/run/uci", 0755);
    // The override takes the place of the /etc/config file instead of being merged with it, so a
    // load by name gives section 3 alone. The saved change is still there but names section 2,
    // which this file does not have.
    writeFile("/var/run/uci/philips_hue", "config light '3'\n");
    ASSERT_EQ(uci_load(c.ctx, "/etc/config/philips_hue", &p), UCI_OK) << c.error();
    EXPECT_EQ(dump(p), "light 2 spaceId='hall'");
    ASSERT_EQ(uci_unload(c.ctx, p), UCI_OK);
    ASSERT_EQ(uci_load(c.ctx, "philips_hue", &p), UCI_OK) << c.error();
    EXPECT_EQ(dump(p), "light 3");
    ::unlink("/var/run/uci/philips_hue");
    ::unlink("/tmp/.uci/philips_hue");
    ::unlink("/etc/config/philips_hue");
}

TEST(UciApi, Lookups)
{
    Ctx c;
    uci_package *p = nullptr;
    // The second section has no name; being at position 2 with type t it becomes cfg02b619, and
    // the lookup below finds it by that name like any other.
    ASSERT_EQ(loadText(c, "config hue main\n option name x\n list ips a\n list ips b\nconfig t\n", &p), UCI_OK);

    uci_section *s = uci_lookup_section(c.ctx, p, "main");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->type, "hue");
    EXPECT_FALSE(s->anonymous);
    EXPECT_NE(uci_lookup_section(c.ctx, p, "cfg02b619"), nullptr);
    EXPECT_EQ(uci_lookup_section(c.ctx, p, "nope"), nullptr);
    EXPECT_EQ(uci_lookup_section(c.ctx, p, "hue"), nullptr);  // a type is not a name

    EXPECT_STREQ(uci_lookup_option_string(c.ctx, s, "name"), "x");
    EXPECT_EQ(uci_lookup_option_string(c.ctx, s, "missing"), nullptr);
    // A list gives null here just as a missing option does. To tell the two apart a caller needs
    // uci_lookup_option and the option's type.
    EXPECT_EQ(uci_lookup_option_string(c.ctx, s, "ips"), nullptr);
    uci_option *o = uci_lookup_option(c.ctx, s, "ips");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, UCI_TYPE_LIST);

    // Starts non-null so that the check can see it change: when nothing is found, uci_lookup_next
    // sets the pointer to null, whereas a failed uci_load leaves its out pointer alone.
    uci_element *e = reinterpret_cast<uci_element *>(&c);
    EXPECT_EQ(uci_lookup_next(c.ctx, &e, &s->options, "missing"), UCI_ERR_NOTFOUND);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(uci_lookup_next(c.ctx, &e, &s->options, "name"), UCI_OK);
    EXPECT_EQ(uci_to_option(e), uci_lookup_option(c.ctx, s, "name"));

    // positions are hex: the sixteenth section is cfg10...
    std::string many;
    for (int i = 0; i < 16; i++)
        many += "config t\n";
    ASSERT_EQ(loadText(c, many, &p, "many"), UCI_OK);
    // The section list is circular with its head in the package, so the head's `prev` is the last
    // section, the sixteenth: 16 is 10 in hex. With decimal positions it would be cfg16.
    EXPECT_STREQ(list_to_element(p->sections.prev)->name, "cfg10b619");
}

}  // namespace
