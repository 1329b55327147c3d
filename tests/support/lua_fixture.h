// Helpers for tests that run controller calls against small Lua modules of
// their own, and that read what the daemon logged.
#ifndef HUE_TESTS_LUA_FIXTURE_H
#define HUE_TESTS_LUA_FIXTURE_H

#include <functional>
#include <string>

namespace testsupport {

// A fresh directory under /tmp (the sandbox's tmpfs).
std::string tempDir();

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);

// Installs `body` as the module luci.model.hueCtrl and points LUA_PATH at it
// for the lifetime of the object. The module may write to callsFile() to show
// what was called: the helper `note(...)` is predefined in the module text.
class ControllerModule {
public:
    explicit ControllerModule(const std::string &body);
    ~ControllerModule();
    ControllerModule(const ControllerModule &) = delete;
    ControllerModule &operator=(const ControllerModule &) = delete;

    void replace(const std::string &body);
    std::string calls() const { return readFile(callsFile_); }
    const std::string &callsFile() const { return callsFile_; }
    // The directory to put on LUA_PATH.
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string callsFile_;
};

// Runs fn with standard output captured; returns what was written.
std::string captureStdout(const std::function<void()> &fn);

// Number of times needle occurs in text.
int count(const std::string &text, const std::string &needle);

// The log with every line's source line number masked: for comparing a
// function's lines with those of a reference copy kept in a test, which
// writes the same text from other source lines.
std::string maskLineNumbers(std::string log);

}  // namespace testsupport

#endif
