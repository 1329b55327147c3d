// The uci reader fed configuration files: the input is the file. It is loaded
// by path and by package name (both must give the same tree or the same
// failure), walked completely (every name, type, value and list item read,
// every name looked up again), and unloaded; a failed load's message is
// formatted. A file that loads is written out again in canonical form (every
// word single-quoted, every section named) and must load to the same tree.
// The first input also replays libuci's recorded results (tests/data/uci).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <set>
#include <string>

#include <uci.h>

#include "tests/fuzz/support.h"
#include "tests/unit/uci_dump.h"

namespace {

constexpr const char *kDir = "/tmp/hue-fuzz/uci";

size_t touch(const char *s)
{
    FUZZ_CHECK(s != nullptr);
    return std::strlen(s);
}

void walk(uci_context *ctx, uci_package *pkg)
{
    touch(pkg->e.name);
    touch(pkg->path);
    FUZZ_CHECK(pkg->e.type == UCI_TYPE_PACKAGE);
    uci_element *se = nullptr;
    uci_foreach_element(&pkg->sections, se)
    {
        uci_section *s = uci_to_section(se);
        FUZZ_CHECK(se->type == UCI_TYPE_SECTION && s->package == pkg);
        touch(se->name);
        touch(s->type);
        FUZZ_CHECK(uci_lookup_section(ctx, pkg, se->name) != nullptr);
        uci_element *oe = nullptr;
        uci_foreach_element(&s->options, oe)
        {
            uci_option *o = uci_to_option(oe);
            FUZZ_CHECK(oe->type == UCI_TYPE_OPTION && o->section == s);
            touch(oe->name);
            FUZZ_CHECK(uci_lookup_option(ctx, s, oe->name) == o, oe->name);
            if (o->type == UCI_TYPE_STRING) {
                touch(o->v.string);
                FUZZ_CHECK(uci_lookup_option_string(ctx, s, oe->name) == o->v.string);
            } else {
                FUZZ_CHECK(o->type == UCI_TYPE_LIST);
                uci_element *ie = nullptr;
                uci_foreach_element(&o->v.list, ie)
                {
                    FUZZ_CHECK(ie->type == UCI_TYPE_ITEM);
                    touch(ie->name);
                }
            }
        }
        (void)uci_lookup_option_string(ctx, s, "linkKey");
    }
}

// A word in single quotes; a quote inside is closed, escaped and reopened.
std::string quoted(const char *s)
{
    std::string out = "'";
    for (const char *c = s; *c; ++c) {
        if (*c == '\'')
            out += "'\\''";
        else
            out += *c;
    }
    return out + "'";
}

// The tree as text, every section under its name. An anonymous section's
// generated name is written out too: a named repeat may have merged into it
// and changed its type, after which the name no longer follows from the type
// and position, so the section is compared by name and not by the flag.
std::string render(uci_package *pkg)
{
    std::string out;
    uci_element *se = nullptr;
    uci_foreach_element(&pkg->sections, se)
    {
        uci_section *s = uci_to_section(se);
        out += "config " + quoted(s->type) + " " + quoted(se->name) + "\n";
        uci_element *oe = nullptr;
        uci_foreach_element(&s->options, oe)
        {
            uci_option *o = uci_to_option(oe);
            if (o->type == UCI_TYPE_STRING) {
                out += "\toption " + std::string(oe->name) + " " + quoted(o->v.string) + "\n";
            } else {
                uci_element *ie = nullptr;
                uci_foreach_element(&o->v.list, ie)
                out += "\tlist " + std::string(oe->name) + " " + quoted(ie->name) + "\n";
            }
        }
    }
    return out;
}

// True when two sections share a name: a generated name can equal one that
// the file gave an earlier section. Such a file does not round-trip (the
// second would merge into the first) and is left out of the comparison.
bool namesCollide(uci_package *pkg)
{
    std::set<std::string> names;
    uci_element *se = nullptr;
    uci_foreach_element(&pkg->sections, se)
    if (!names.insert(se->name).second)
        return true;
    return false;
}

void roundTrip(uci_package *pkg)
{
    if (namesCollide(pkg))
        return;
    const std::string path = std::string(kDir) + "/again";
    fuzz::writeFile(path, render(pkg));
    uci_context *ctx = uci_alloc_context();
    FUZZ_CHECK(ctx != nullptr);
    uci_package *again = nullptr;
    FUZZ_CHECK(uci_load(ctx, path.c_str(), &again) == UCI_OK, render(pkg));
    FUZZ_CHECK(render(again) == render(pkg), render(pkg) + "----\n" + render(again));
    uci_free_context(ctx);
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every recorded file loads by path as libuci loaded it.
void replayRecords()
{
    const std::string dir = HUE_UCI_RECORDS, path = std::string(kDir) + "/test";
    DIR *d = ::opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr, dir);
    int n = 0;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".uci") != 0)
            continue;
        std::string stem = dir + "/" + name.substr(0, name.size() - 4);
        fuzz::writeFile(path, slurp(stem + ".uci"));
        const std::string got = ucidump::load(path.c_str()), want = slurp(stem + ".expected");
        FUZZ_CHECK(got == want, name + ":\n" + got + "----\n" + want);
        ++n;
    }
    ::closedir(d);
    FUZZ_CHECK(n > 100, dir);
}

void errorText(uci_context *ctx)
{
    char *msg = nullptr;
    uci_get_errorstr(ctx, &msg, "fuzz");
    if (msg)
        touch(msg);
    std::free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool made = (::mkdir(kDir, 0755), replayRecords(), true);
    (void)made;
    const std::string path = std::string(kDir) + "/philips_hue";
    fuzz::writeFile(path, std::string_view(reinterpret_cast<const char *>(data), size));

    uci_context *ctx = uci_alloc_context();
    FUZZ_CHECK(ctx != nullptr);
    uci_package *byPath = nullptr;
    const int rc = uci_load(ctx, path.c_str(), &byPath);
    if (rc == UCI_OK) {
        FUZZ_CHECK(byPath != nullptr);
        walk(ctx, byPath);
        roundTrip(byPath);
        // The same name again is refused before the file is opened.
        uci_package *again = nullptr;
        FUZZ_CHECK(uci_load(ctx, path.c_str(), &again) == UCI_ERR_DUPLICATE && again == nullptr);
        errorText(ctx);
    } else {
        FUZZ_CHECK(byPath == nullptr);
        errorText(ctx);
    }

    // By name through the configuration directory, in a second context; the
    // first is freed with its package still loaded.
    uci_context *ctx2 = uci_alloc_context();
    FUZZ_CHECK(ctx2 != nullptr);
    FUZZ_CHECK(uci_set_confdir(ctx2, kDir) == UCI_OK);
    uci_package *byName = nullptr;
    const int rc2 = uci_load(ctx2, "philips_hue", &byName);
    FUZZ_CHECK(rc2 == rc, std::to_string(rc) + " " + std::to_string(rc2));
    if (rc2 == UCI_OK) {
        FUZZ_CHECK(ucidump::package(byName) == ucidump::package(byPath));
        walk(ctx2, byName);
        FUZZ_CHECK(uci_unload(ctx2, byName) == UCI_OK);
    } else {
        errorText(ctx2);
    }
    uci_free_context(ctx2);
    uci_free_context(ctx);
    return 0;
}
