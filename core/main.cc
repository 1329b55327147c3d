#include "core/loop.h"
#include "core/startup.h"

int main(int argc, char **argv)
{
    // Before anything else: "hued --help" typed at a shell must not start a
    // daemon.
    if (const int status = hue::hue_checkArgs(argc, argv))
        return status;
    return hue::hue_main();
}
