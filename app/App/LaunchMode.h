#pragma once

#include "Support/CobaltmereEnvironment.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The one executable serves three modes, chosen before anything else exists (no settings store,
// no QApplication, no window): the stdio bridge for assistants, the keychain access probe of a
// probe launch, and the application.
struct LaunchMode {
    enum class Kind { stdioBridge, keychainProbe, application };
    Kind kind = Kind::application;
    // The probe's output file; only with keychainProbe.
    std::optional<std::filesystem::path> probeOutput;
    bool operator==(const LaunchMode&) const = default;
};

namespace CobaltmereMain {

inline constexpr const char* kStdioBridgeArgument = "--mcp-stdio";
inline constexpr const char* kKeychainProbeArgument = "-cobaltmere.keychainProbe";

// True when the first argument after the program path is exactly "--mcp-stdio".
bool isStdioBridgeRequested(const std::vector<std::string>& arguments);
// The probe's output file: only in a probe launch, the path after the first
// "-cobaltmere.keychainProbe" when there is one that does not begin with "-".
std::optional<std::filesystem::path> keychainProbeOutput(const std::vector<std::string>& arguments,
                                                         bool isProbeLaunch);
// The mode for these arguments, in the fixed order: bridge, probe, application. `isProbeLaunch`
// is asked only when the bridge is not requested, so the bridge never reads the redirect.
LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments, const std::function<bool()>& isProbeLaunch);

// The probe's text (its summary and a line feed) to standard output, then to the output file,
// written whole or not at all; a file that cannot be written only loses the file.
void writeProbeOutput(const std::string& summary, const std::filesystem::path& file);

}  // namespace CobaltmereMain

}  // namespace cobaltmere::app
