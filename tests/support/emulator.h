// Running this build's own programs. In a cross build the target's binaries
// do not run on the host by themselves: CMake's emulator (qemu-user) goes in
// front of each, for the test processes (CTest does that) and for every
// program of the build a test starts (these helpers).
#ifndef HUE_TESTS_EMULATOR_H
#define HUE_TESTS_EMULATOR_H

#include <sstream>
#include <string>
#include <vector>

#ifndef HUE_EMULATOR
#define HUE_EMULATOR ""
#endif

namespace testsupport {

// True when the build's programs run under the emulator.
inline bool emulated() { return HUE_EMULATOR[0] != '\0'; }

// The words that start the program at path (for execvp).
inline std::vector<std::string> programCommand(const std::string &path)
{
    std::vector<std::string> words;
    std::istringstream in(HUE_EMULATOR);
    for (std::string w; in >> w;)
        words.push_back(w);
    words.push_back(path);
    return words;
}

}  // namespace testsupport

#endif
