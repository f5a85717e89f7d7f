#pragma once

#include "Archive/Reader/TranscriptModels.h"
#include "Archive/Search/FTSQuerySanitizer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where the first transcript of a probe launch opens: "-cobaltmere.transcriptAnchor ID" at that
// message, with "-cobaltmere.transcriptHighlight word" marked in it. GUI thread only.
namespace cobaltmere::app::TranscriptLaunchAnchor {

using Anchor = std::pair<archive::TranscriptAnchor, std::vector<search::FTSQuerySanitizer::HighlightTerm>>;

inline constexpr const char* anchorOption = "-cobaltmere.transcriptAnchor";
inline constexpr const char* highlightOption = "-cobaltmere.transcriptHighlight";

// The anchor the arguments ask for: the option's value is the argument after its first
// occurrence; the id is a decimal 64-bit integer with an optional sign (overflow is no number).
std::optional<Anchor> fromArguments(const std::vector<std::string>& arguments);

// The launch anchor, once per process: nothing outside a probe launch or under tests (and then
// it stays unconsumed); otherwise consumed at the first call, whatever the arguments hold.
std::optional<Anchor> consume();

// For tests: the same rule over given facts, with the flag of their own.
std::optional<Anchor> consume(bool& consumed, bool isProbeLaunch, bool isTesting,
                              const std::vector<std::string>& arguments);

}  // namespace cobaltmere::app::TranscriptLaunchAnchor
