/*
 * Turns message data into the strings the transcript shows or speaks. Fixed sentences come from
 * the archive's wording and are converted to QString; the rest is put together here from pieces.
 * The spoken label is the meeting point: it picks one branch by the message's presentation and
 * leans on the attachment summary for mixed content, which in turn uses the counted kind words.
 * The raw preview, the hover time and the day separator stand by themselves.
 */
#include "Views/Transcript/TranscriptFormat.h"

#include "Support/DateText.h"
#include "Support/LinuxWording.h"
#include "Views/Counted.h"
#include "Views/Transcript/DayCalendar.h"
#include "Views/Transcript/TranscriptLayout.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <string>
#include <utility>

namespace cobaltmere::app::TranscriptFormat {

namespace MessageWording = archive::MessageWording;
using archive::AttachmentInfo;
using archive::TranscriptMessage;

namespace {

QString utf8Text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
QString utf16Text(const std::u16string& utf16) {
    return QString(reinterpret_cast<const QChar*>(utf16.data()), static_cast<qsizetype>(utf16.size()));
}

// Counts that the texts give in plain digits, never grouped.
QString plainDigits(std::int64_t count) { return QString::number(count); }

struct KindWords {
    std::string_view kind;
    const char* one;
    const char* several;
};

// Kinds not listed fall through to the attachment words in kindWord. Entries are read as Latin-1,
// so a word with other letters would come out garbled.
constexpr KindWords kindWords[] = {
    {"image", "photo", "photos"},           {"video", "video", "videos"}, {"audio", "audio file", "audio files"},
    {"pdf", "PDF", "PDFs"},                 {"contact", "contact card", "contact cards"},
};

}  // namespace

QString undecodable() { return utf8Text(MessageWording::undecodable); }
QString noBody() { return utf8Text(MessageWording::noBody); }
QString emptyMessage() { return utf8Text(MessageWording::emptyMessage); }
QString notDelivered() { return utf8Text(MessageWording::notDelivered); }
QString appUnavailable() { return utf8Text(MessageWording::appUnavailable); }
QString notOnThisMac() { return linuxWording(utf8Text(MessageWording::notOnThisMacAttachment)); }
QString archivedNotOnPhone() { return utf8Text(MessageWording::archivedNotOnPhoneAttachment); }
QString archivedNotOnPhoneHelp() { return utf8Text(MessageWording::archivedNotOnPhoneHelp); }

QString kindWord(std::string_view kind, std::int64_t count) {
    for (const KindWords& words : kindWords)
        if (words.kind == kind) return counted(count, QString::fromLatin1(words.one), QString::fromLatin1(words.several));
    return counted(count, QStringLiteral("attachment"), QStringLiteral("attachments"));
}

// No value and an empty span read the same. For 100 bytes the result is the line with the count
// and four rows of 16 pairs, the last 36 bytes being left out.
QString rawPreview(std::optional<std::span<const std::uint8_t>> bytes) {
    if (!bytes || bytes->empty()) return QStringLiteral("No raw bytes were kept for this message.");
    QString preview = QLocale().toString(static_cast<qlonglong>(bytes->size())) + QStringLiteral(" bytes");
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t shown = std::min<std::size_t>(bytes->size(), 64);
    for (std::size_t i = 0; i < shown; ++i) {
        // The separator goes in front of each pair, a line break at 0, 16, 32 and 48 and a space
        // elsewhere, so no row ends in a space.
        preview += i % 16 == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
        const std::uint8_t byte = (*bytes)[i];
        preview += QLatin1Char(hex[byte >> 4]);
        preview += QLatin1Char(hex[byte & 0x0F]);
    }
    return preview;
}

QString attachmentSummary(std::span<const AttachmentInfo> attachments) {
    // A vector searched in turn keeps the order of first appearance, which a sorted map would
    // lose. The views point into the attachments, which have to outlive it.
    std::vector<std::pair<std::string_view, std::int64_t>> kinds;
    std::int64_t missing = 0;
    std::int64_t archivedNotOnPhone = 0;
    for (const AttachmentInfo& attachment : attachments) {
        auto found = std::find_if(kinds.begin(), kinds.end(), [&](const auto& kind) { return kind.first == attachment.kind; });
        if (found == kinds.end()) {
            kinds.emplace_back(attachment.kind, 1);
        } else {
            ++found->second;
        }
        // These tallies come on top of the kinds: three images with one missing give 3 photos, 1
        // missing from backup.
        if (attachment.isMissing()) ++missing;
        if (attachment.isArchivedNotOnPhone()) ++archivedNotOnPhone;
    }
    QStringList words;
    for (const auto& [kind, count] : kinds) words << kindWord(kind, count);
    QString summary = words.join(QStringLiteral(", "));
    if (missing > 0) summary += QStringLiteral(", ") + plainDigits(missing) + QStringLiteral(" missing from backup");
    if (archivedNotOnPhone > 0) {
        summary += QStringLiteral(", ") + plainDigits(archivedNotOnPhone) +
                   QStringLiteral(" archived and not on the iPhone at the last backup");
    }
    return summary;
}

// Pieces are added in the order they are to be heard and joined at the end, as in Sent 3:41 PM,
// Hello, Edited. isGroup affects only how an incoming message without a sender is introduced.
QString accessibilityLabel(const TranscriptMessage& message, bool isGroup) {
    const MessagePresentation presentation = presentationOf(message);
    // These three are whole sentences, so they return at once with no time, reply or reactions
    // added.
    switch (presentation) {
    case MessagePresentation::unsent: return utf8Text(MessageWording::unsent(message));
    case MessagePresentation::system: return utf8Text(MessageWording::system(message));
    case MessagePresentation::orphanTapback: return utf8Text(MessageWording::orphanTapback(message));
    default: break;
    }

    QStringList pieces;
    QString who;
    if (message.isFromMe) {
        who = QStringLiteral("Sent");
    } else if (!isGroup && !message.sender) {
        who = QStringLiteral("Received");
    } else {
        who = QStringLiteral("Received from ") + utf8Text(MessageWording::sender(message));
    }
    pieces << who + QLatin1Char(' ') + DateText::time(message.date);

    switch (presentation) {
    case MessagePresentation::undecodable: pieces << undecodable(); break;
    case MessagePresentation::noBody: pieces << noBody(); break;
    case MessagePresentation::emptyMessage: pieces << emptyMessage(); break;
    case MessagePresentation::app:
        pieces << (message.appName ? utf8Text(*message.appName) : QStringLiteral("App")) + QStringLiteral(" message, ") +
                      appUnavailable();
        break;
    case MessagePresentation::location:
        pieces << (message.text && !message.text->empty() ? QStringLiteral("Location, ") + utf16Text(*message.text)
                                                           : QStringLiteral("Location"));
        break;
    case MessagePresentation::audio: pieces << QStringLiteral("Audio message"); break;
    case MessagePresentation::sticker: pieces << QStringLiteral("Sticker"); break;
    default: {
        QStringList texts;
        std::vector<AttachmentInfo> attachments;
        // A segment holds either text or an attachment. Attachments are gathered into one vector
        // so the summary counts them together, after all the text, and not where each one stood.
        for (const MessageSegment& segment : MessageSegment::segments(message)) {
            if (const MessageSegment::Text* run = segment.text()) {
                texts << utf16Text(run->text);
            } else {
                attachments.push_back(*segment.attachment());
            }
        }
        const QString joined = texts.join(QLatin1Char(' '));
        if (!joined.isEmpty()) pieces << joined;
        if (!attachments.empty()) pieces << attachmentSummary(attachments);
        break;
    }
    }

    if (message.replyTo) pieces << utf8Text(MessageWording::replyHeader(*message.replyTo));
    if (message.isEdited) pieces << QStringLiteral("Edited");
    if (message.effectName) pieces << utf8Text(MessageWording::effect(*message.effectName));
    if (!message.tapbacks.empty()) pieces << utf8Text(MessageWording::tapbacks(message.tapbacks));
    if (message.isFromMe && message.error != 0) pieces << notDelivered();
    if (message.recentlyDeleted) pieces << utf8Text(MessageWording::recentlyDeleted(*message.recentlyDeleted));
    const auto deletedParts = static_cast<std::int64_t>(message.deletedParts.size());
    if (deletedParts == 1) {
        pieces << QStringLiteral("1 part deleted on the phone");
    } else if (deletedParts > 1) {
        pieces << plainDigits(deletedParts) + QStringLiteral(" parts deleted on the phone");
    }
    return pieces.join(QStringLiteral(", "));
}

QString hoverTimestamp(const TranscriptMessage& message) {
    // The skeleton names fields, not their order; the j lets the locale choose between 12 and 24
    // hours.
    QString shown = DateText::skeleton(message.date, "yMMMEdjmmss");
    // One extra line at most: when both times are known, the read time wins over the delivered
    // one.
    if (message.isFromMe && message.dateRead) {
        shown += QStringLiteral("\nRead ") + DateText::time(*message.dateRead);
    } else if (message.isFromMe && message.dateDelivered) {
        shown += QStringLiteral("\nDelivered ") + DateText::time(*message.dateDelivered);
    }
    return shown;
}

// Tests run from nearest to farthest. On Tuesday, March 4, 2025, February 26 is 6 days ago and
// shows Wednesday, while February 25 is 7 days ago and shows Tue, Feb 25: its weekday alone would
// read like today's.
SeparatorText separator(archive::ArchiveDate date, archive::ArchiveDate now, const icu::Calendar& calendar) {
    DayCalendar days(calendar);
    const QString time = DateText::time(date);
    if (days.isSameDay(date, now)) return {QStringLiteral("Today"), time};
    // Has to come before the weekday test, which a message from yesterday, 1 day ago, would pass
    // too.
    if (days.isSameDay(date, days.addingDays(now, -1))) return {QStringLiteral("Yesterday"), time};
    const std::int64_t daysAgo = days.daysBetween(date, now);
    // A date after today gives a negative count and so falls to the dated forms below.
    if (daysAgo >= 1 && daysAgo <= 6) return {DateText::skeleton(date, "EEEE"), time};
    const QString at = QStringLiteral("at ") + time;
    if (days.year(date) == days.year(now)) return {DateText::skeleton(date, "EEEMMMd"), at};
    return {DateText::skeleton(date, "yMMMd"), at};
}

}  // namespace cobaltmere::app::TranscriptFormat
