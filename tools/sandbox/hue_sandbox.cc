// hue-sandbox [--keep DIR]... [--] PROGRAM [ARGS...]
// Runs PROGRAM inside the sandbox (private mount and network namespaces, tmpfs
// /tmp and /run, overlay /etc, empty /etc/config, loopback up). The source and
// build trees and the current directory stay visible.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sandbox/sandbox.h"

namespace {

// Printed in full only for --help. The exit statuses it lists are the values main returns, so the
// two must change together.
const char USAGE[] =
    "usage: hue-sandbox [--keep DIR]... [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM in private mount and network namespaces, as the tests run the daemon:\n"
    "  /tmp and /run   tmpfs of the sandbox's own: empty at the start, gone with the last\n"
    "                  process inside; the host's /tmp is not seen (write PROGRAM's files\n"
    "                  there from inside)\n"
    "  /etc            writable through an overlay; changes stay inside the sandbox\n"
    "  /etc/config     empty\n"
    "  network         only the loopback interface, up; nothing reaches the host's interfaces\n"
    "The source tree, the build tree, the current directory and every --keep DIR stay\n"
    "visible at their own paths, also under /tmp or /run. Run by a user other than root,\n"
    "it makes a user namespace in which PROGRAM is root. To enter a running sandbox from\n"
    "another terminal: nsenter --target PID --net --mount (PID: a process inside it).\n"
    "Exit status: PROGRAM's; 1 when the sandbox cannot be made, 2 on a usage error,\n"
    "127 when PROGRAM cannot be run.\n";

}  // namespace

int main(int argc, char **argv)
{
    // Paths that must stay reachable once enter has replaced the mounts; the current directory and
    // each --keep DIR join them below.
    std::vector<std::string> keep = {HUE_SOURCE_DIR, HUE_BINARY_DIR};
    char cwd[PATH_MAX] = "";
    if (getcwd(cwd, sizeof(cwd)))
        keep.emplace_back(cwd);
    int i = 1;
    // Stops at the first word that is not an option of its own, so PROGRAM's options are left for
    // it: in "--keep /a ls -h", i ends at 3, on ls, and -h goes to ls.
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: hue-sandbox [--keep DIR]... [--] PROGRAM [ARGS...]\n");
        return 2;
    }
    std::string why;
    // Must come before chdir and execvp, so that both look up their paths in the sandbox's mounts.
    if (!sandbox::enter(keep, &why)) {
        std::fprintf(stderr, "hue-sandbox: %s\n", why.c_str());
        return 1;
    }
    if (cwd[0])
        (void)chdir(cwd);
    // argv ends with a null pointer, so its tail from i serves as PROGRAM's own argument list.
    // execvp returns only on failure, which is why the lines after it need no test.
    execvp(argv[i], argv + i);
    std::perror(argv[i]);
    return 127;
}
