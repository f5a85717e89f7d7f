#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The fixed sentences in which a message reads the same on screen and in every export: who
// sent it, group events, reactions, reply headers, unsent and deleted messages, send effects,
// attachment states, and byte counts. The sentences are fixed English; only the joining of
// names into a list and the formatting of dates follow the current locale (ICU's default
// locale and time zone). Texts are UTF-8. Pure functions that never fail; any thread.
namespace cobaltmere::archive::MessageWording {

inline constexpr std::string_view you = "You";
inline constexpr std::string_view notDelivered = "Not delivered";
inline constexpr std::string_view undecodable = "Message content could not be read";
inline constexpr std::string_view noBody = "Message had no content in the backup";
inline constexpr std::string_view appUnavailable = "Content not available in backups";
inline constexpr std::string_view emptyMessage = "Empty message";
inline constexpr std::string_view deletedPartLabel = "Deleted part";
inline constexpr std::string_view missingAttachment = "Not in the last backup";
inline constexpr std::string_view notOnThisMacAttachment = "Not downloaded on this Mac yet";
inline constexpr std::string_view archivedNotOnPhoneAttachment = "Archived. Not on the iPhone at the last backup.";
inline constexpr std::string_view archivedNotOnPhoneHelp =
    "Cobaltmere has a verified copy. The phone no longer kept this file when it was last backed up, often "
    "because it moved to iCloud.";

// The author of a message: "You" for the owner's, "Unknown sender" without a sender, else the
// sender's contact name (even when empty), else its address in display form.
std::string sender(const TranscriptMessage& message);

// The sentence of a group event, begun with the author's name: "Ann added Bob", "Ann left",
// "Ann named the group “Trip”"…; "Group updated" for a message without a group event and for
// event types without a sentence of their own.
std::string system(const TranscriptMessage& message);

// "<author> reacted <glyph> to a message not in the archive" ("❓" without a reaction).
std::string orphanTapback(const TranscriptMessage& message);

// "Reply to a message not in the archive", "Replying to you", or "Replying to <name>"
// ("Replying to a message" without a name).
std::string replyHeader(const ReplyPreview& reply);

// All reactions as one text: grouped by glyph in order of first appearance, each group as its
// first reaction's label, " by " and the reactors' names as the locale joins a list ("you" for
// the owner, "someone" without a sender), the groups joined by ", ". Empty for no reactions.
std::string tapbacks(const std::vector<TapbackInfo>& reactions);

// The reactions grouped by glyph as above, with the number in each group.
struct TapbackGroup {
    std::string glyph;
    std::int64_t count = 0;
    friend bool operator==(const TapbackGroup&, const TapbackGroup&) = default;
};
std::vector<TapbackGroup> tapbackGroups(const std::vector<TapbackInfo>& reactions);

// "Sent with <effect>".
std::string effect(std::string_view effectName);

// "You unsent a message", or "<author> unsent a message".
std::string unsent(const TranscriptMessage& message);

// "In Recently Deleted on the phone", with " since <date>" when the phone recorded the date
// (the locale's abbreviated date, without a time).
std::string recentlyDeleted(const RecentlyDeletedInfo& info);

// "Deleted part", with ", <date>" when the part's deletion date is known.
std::string deletedPart(const DeletedPartInfo& part);

// A byte count as people read file sizes, in decimal units: "Zero KB", "1 byte", "999 bytes",
// "2 KB", "1.5 MB", "2.05 GB".
std::string bytes(std::int64_t count);

// The locale's abbreviated date without a time ("Dec 12, 2026" in English), in the current
// time zone.
std::string abbreviatedDate(ArchiveDate date);

}  // namespace cobaltmere::archive::MessageWording
