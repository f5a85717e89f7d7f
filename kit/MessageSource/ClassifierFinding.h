#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::messagesource {

// A problem noticed while interpreting one message (malformed reaction data, an undecodable
// body). Findings are reported, never thrown; the importer stores them as import problems.
struct ClassifierFinding {
    enum class Severity { info, warning, error };

    Severity severity = Severity::warning;
    // A plain sentence; never message text.
    std::string reason;

    friend bool operator==(const ClassifierFinding&, const ClassifierFinding&) = default;
};

// The stored word: "info", "warning", "error".
std::string_view toText(ClassifierFinding::Severity severity);
// Exactly one of the three words, else nothing.
std::optional<ClassifierFinding::Severity> findingSeverityFromText(std::string_view word);

}  // namespace cobaltmere::messagesource
