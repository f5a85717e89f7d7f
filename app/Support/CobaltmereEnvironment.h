#pragma once

#include <map>
#include <string>

namespace cobaltmere::app {

// Whether this process is hosted by a test runner: the environment holds
// "XCTestConfigurationFilePath" (any value). Read once, on first use, and kept for the process.
// A test run keeps its settings in a suite of its own and configures no archive at launch.
class CobaltmereEnvironment {
public:
    CobaltmereEnvironment() = delete;
    static bool isTesting();
    // The rule itself, for an environment given as a map of names to values.
    static bool isTesting(const std::map<std::string, std::string>& environment);
};

}  // namespace cobaltmere::app
