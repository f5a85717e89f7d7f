#pragma once

#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The text rules of a conversation row: its date, its snippet, its badge and the sentences that
// go with them. Pure; dates use DateText (ICU's current locale and time zone). Any thread.
class ConversationRowFormat {
public:
    using Date = archive::ArchiveDate;

    // What the small mark beside the snippet says about the conversation's attachments.
    struct Badge {
        enum class Kind { none, missing, unverified, verified };
        Kind kind = Kind::none;
        std::int64_t count = 0;  // for missing and unverified
        bool operator==(const Badge&) const = default;
    };

    // Empty without a date. Absolute: date and time ("Mar 3, 2024 at 9:41 AM"). Relative: the
    // time on the day of `now`, "Yesterday" on the calendar day before, the weekday from the
    // start of the sixth day before today up to `now`, else month and day, with the year when it
    // is not that of `now` (a date in the future on a later day counts as "else").
    static QString date(const std::optional<Date>& date, Date now, bool absolute);
    // The preview on one line: the words the reader writes for a message without text get a
    // pictograph ("📷 Photo"); line feeds become spaces. Without a preview: "No messages",
    // "Group updated" in a group, else "Message with no text".
    static QString snippet(const std::optional<std::string>& preview, std::int64_t messageCount, bool isGroup);
    // Missing wins over unverified, which wins over all verified; none without attachments and
    // when some are only partly archived or not on this computer.
    static Badge badge(const std::optional<archive::AttachmentHealth>& health);
    // The badge's symbol, its tooltip and its part of the row's accessible text; empty for none.
    static QString badgeSymbol(const Badge& badge);
    static QString badgeTooltip(const Badge& badge);
    static QString badgeAccessibleText(const Badge& badge);
    // The row's accessible text: name, date (when not empty), snippet and badge, joined by ", ".
    static QString accessibleText(const QString& name, const QString& dateText, const QString& snippet,
                                  const Badge& badge);
    // "Formerly: " and the former names, latest first; empty without former names.
    static QString formerNamesTooltip(const std::vector<std::string>& formerNames);
};

}  // namespace cobaltmere::app
