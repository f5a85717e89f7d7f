#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/MessageWording.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

// The transcript's texts that are composed from a message rather than written once: a row's
// spoken label, the time shown on hover, the two halves of a day separator, the summary of a
// message's attachments, counted kind words and the hexadecimal preview of a raw body. The
// fixed sentences about message and attachment states are the archive reader's own wording,
// so a state reads the same here as in every export.
//
// Pure functions of their arguments and the current locale (QLocale's default for counts,
// ICU's default locale and time zone for dates); any thread. Nothing here fails: absent values
// give the documented fallbacks.
namespace cobaltmere::app::TranscriptFormat {

QString undecodable();
QString noBody();
QString emptyMessage();
QString notDelivered();
QString appUnavailable();
QString notOnThisMac();
QString archivedNotOnPhone();
QString archivedNotOnPhoneHelp();

// An attachment kind word with a count: "1 photo", "0 photos", "1,234 photos"; "image",
// "video", "audio", "pdf" and "contact" have words of their own, any other kind is an
// "attachment".
QString kindWord(std::string_view kind, std::int64_t count);

// "No raw bytes were kept for this message." for no bytes; otherwise the byte count ("100
// bytes") and the first 64 bytes as lowercase hexadecimal pairs, 16 to a line.
QString rawPreview(std::optional<std::span<const std::uint8_t>> bytes);

// The attachments counted by kind in order of first appearance ("2 photos, 1 video"), then how
// many are missing from the backup and how many are archived but no longer on the phone.
// Empty for no attachments.
QString attachmentSummary(std::span<const archive::AttachmentInfo> attachments);

// The spoken label of a message row: who and when ("Sent 3:41 PM"), what it holds, then its
// reply, edit, effect, reactions, delivery failure and deletion pieces, joined by ", ". Unsent
// messages, group events and reactions shown on their own read as the reader's one sentence.
QString accessibilityLabel(const archive::TranscriptMessage& message, bool isGroup);

// The message's full date and time to the second ("Tue, Mar 4, 2025, 3:41:05 PM"); for the
// owner's messages a second line with the read time, else the delivered time, when known.
QString hoverTimestamp(const archive::TranscriptMessage& message);

// The two halves of a day separator.
struct SeparatorText {
    QString day;
    QString time;
    friend bool operator==(const SeparatorText&, const SeparatorText&) = default;
};

// "Today", "Yesterday", the weekday within the last six days, "Tue, Mar 4" in the current year,
// else "Mar 4, 2023"; the time after the first three is preceded by "at ". Days are counted in
// `calendar` (cloned, not changed); texts are written in ICU's default locale and time zone.
SeparatorText separator(archive::ArchiveDate date, archive::ArchiveDate now, const icu::Calendar& calendar);

}  // namespace cobaltmere::app::TranscriptFormat
