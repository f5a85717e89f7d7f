/*
 * Turns a finding's severity into its stored word and back. Reading compares the word with what
 * toText gives for each severity, so the spellings live in one place.
 */
#include "MessageSource/ClassifierFinding.h"

namespace cobaltmere::messagesource {

std::string_view toText(ClassifierFinding::Severity severity) {
    switch (severity) {
        case ClassifierFinding::Severity::info: return "info";
        case ClassifierFinding::Severity::warning: return "warning";
        case ClassifierFinding::Severity::error: return "error";
    }
    return "warning";
}

std::optional<ClassifierFinding::Severity> findingSeverityFromText(std::string_view word) {
    // A severity missing from this list would still be written but would not read back.
    for (const auto severity : {ClassifierFinding::Severity::info, ClassifierFinding::Severity::warning,
                                ClassifierFinding::Severity::error}) {
        if (toText(severity) == word) {
            return severity;
        }
    }
    return std::nullopt;
}

}  // namespace cobaltmere::messagesource
