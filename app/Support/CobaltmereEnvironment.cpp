/*
 * Answers for the process from a value computed once, so later changes to the environment go
 * unnoticed, while the map overload looks at its argument on every call.
 */
#include "Support/CobaltmereEnvironment.h"

#include <cstdlib>

namespace cobaltmere::app {

namespace {
constexpr const char* kTestRunnerVariable = "XCTestConfigurationFilePath";
}

bool CobaltmereEnvironment::isTesting() {
    static const bool testing = std::getenv(kTestRunnerVariable) != nullptr;
    return testing;
}

bool CobaltmereEnvironment::isTesting(const std::map<std::string, std::string>& environment) {
    return environment.contains(kTestRunnerVariable);
}

}  // namespace cobaltmere::app
