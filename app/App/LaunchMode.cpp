/*
 * Turns the command line into one of three launch modes and writes out the probe's result.
 * chooseLaunchMode tries the bridge, then the probe, and otherwise picks the application. No state
 * is kept here, so the mode depends only on the arguments and the isProbeLaunch callback.
 */
#include "App/LaunchMode.h"

#include "Archive/AtomicFile.h"

#include <cstdio>
#include <cstdlib>

namespace cobaltmere::app {

namespace CobaltmereMain {

bool isStdioBridgeRequested(const std::vector<std::string>& arguments) {
    // The size test comes first, so an empty list or a lone program path is never indexed past its
    // end.
    return arguments.size() >= 2 && arguments[1] == kStdioBridgeArgument;
}

std::optional<std::filesystem::path> keychainProbeOutput(const std::vector<std::string>& arguments,
                                                         bool isProbeLaunch) {
    if (!isProbeLaunch || arguments.empty()) return std::nullopt;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        // The first occurrence decides: when "-x" follows it the result is none, even if a later
        // occurrence has a path.
        if (arguments[index] != kKeychainProbeArgument) continue;
        if (index + 1 >= arguments.size()) return std::nullopt;
        const std::string& next = arguments[index + 1];
        // An empty path names no file either.
        if (next.empty() || next.front() == '-') return std::nullopt;
        return std::filesystem::path(next);
    }
    return std::nullopt;
}

LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments, const std::function<bool()>& isProbeLaunch) {
    if (isStdioBridgeRequested(arguments)) return {LaunchMode::Kind::stdioBridge, std::nullopt};
    // A probe launch without a usable path falls through to the application.
    if (auto output = keychainProbeOutput(arguments, isProbeLaunch())) {
        return {LaunchMode::Kind::keychainProbe, std::move(output)};
    }
    return {LaunchMode::Kind::application, std::nullopt};
}

void writeProbeOutput(const std::string& summary, const std::filesystem::path& file) {
    const std::string text = summary + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    try {
        archive::writeFileAtomically(file, text, 0644);
    } catch (const std::exception&) {
        // The summary has reached standard output; only the file is lost.
    }
}

}  // namespace CobaltmereMain

}  // namespace cobaltmere::app
