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

int main(int argc, char **argv)
{
    std::vector<std::string> keep = {HUE_SOURCE_DIR, HUE_BINARY_DIR};
    char cwd[PATH_MAX] = "";
    if (getcwd(cwd, sizeof(cwd)))
        keep.emplace_back(cwd);
    int i = 1;
    for (; i < argc; ++i) {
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
    if (!sandbox::enter(keep, &why)) {
        std::fprintf(stderr, "hue-sandbox: %s\n", why.c_str());
        return 1;
    }
    if (cwd[0])
        (void)chdir(cwd);
    execvp(argv[i], argv + i);
    std::perror(argv[i]);
    return 127;
}
