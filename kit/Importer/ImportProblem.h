#pragma once

#include <optional>
#include <string_view>

namespace cobaltmere::importer {

// How bad one import problem is. Problems are stored, never thrown: a run goes on past them.
enum class ProblemSeverity { info, warning, error };

// "info", "warning", "error".
std::string_view toText(ProblemSeverity severity);
// Exactly one of those words, else nothing.
std::optional<ProblemSeverity> problemSeverityFromText(std::string_view word);

}  // namespace cobaltmere::importer
