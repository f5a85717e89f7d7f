#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::testsupport {

// Runs one test of the calling test program again in a child copy of the program: either
// inside a private session bus with a keyring daemon of its own, unlocked, in a throwaway home
// (so no real keyring is touched), or with a session bus address where nothing listens. The
// child runs only the named test ("Suite.Name"), and knows itself by isChild().
class SecretServiceSession {
public:
    SecretServiceSession() = delete;

    // The child's exit status when the keyring daemon cannot start at all.
    static constexpr int noDaemon = 77;

    // Whether this process is the child started for `test`.
    static bool isChild(std::string_view test);
    // The first of the programs a keyring session needs that is not on the PATH, if any.
    static std::optional<std::string> missingProgram();
    // Runs the test in a private session bus with an unlocked keyring; returns the child's
    // wait status (-1 when it could not be started). The child is ended after `limit`.
    static int runWithKeyring(const std::string& test, std::chrono::seconds limit = std::chrono::seconds(120));
    // Runs the test with a session bus address where nothing listens; returns the wait status.
    static int runWithoutService(const std::string& test);
};

}  // namespace cobaltmere::testsupport
