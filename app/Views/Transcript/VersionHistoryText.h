#pragma once

#include "Archive/Reader/TranscriptModels.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

// The texts of a message's version history: the caption of each captured version and of each
// entry of the phone's own edit history, and the body line of an entry, with its placeholder
// when there is no text. Pure functions of their arguments and the current locale; any thread.
namespace cobaltmere::app::VersionHistoryText {

// "Latest, captured Mar 3, 2024 at 9:41 AM" for the newest captured version; "Captured …" for
// the others, with ", before it was unsent" when the message was unsent; "by an import" in
// place of the date when the version has no capture date.
QString captured(const archive::MessageVersionInfo& version, bool isLatest, bool isUnsent);

// "Edited " and the record's date, or "Earlier version" without one.
QString edited(const archive::PhoneEditRecord& record);

// An entry's body line: the text trimmed of white space and line breaks, or, when nothing is
// left, a placeholder ("No text" for the state "empty", else the sentence for no content).
struct BodyLine {
    QString text;
    bool isPlaceholder = false;
    friend bool operator==(const BodyLine&, const BodyLine&) = default;
};
BodyLine bodyLine(const std::optional<std::u16string>& text, std::string_view state);

}  // namespace cobaltmere::app::VersionHistoryText
