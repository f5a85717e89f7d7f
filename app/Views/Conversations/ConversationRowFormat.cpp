/*
 * Words what a conversation row shows: its date, snippet, attachment badge, former names and
 * accessible text. Nothing is kept between calls, and an empty string stands for a part that has
 * nothing to show. Attachment health takes two steps: badge() reduces the counts to one kind and
 * one number, and the symbol, tooltip and accessible wording are each chosen from that result, so
 * they agree with one another. accessibleText() takes name, date and snippet already worded and
 * adds the badge's wording itself.
 */
#include "Views/Conversations/ConversationRowFormat.h"

#include "Support/DateText.h"

#include <QStringList>

namespace cobaltmere::app {

QString ConversationRowFormat::date(const std::optional<Date>& date, Date now, bool absolute) {
    if (!date) return {};
    if (absolute) return DateText::dateAndTime(*date);
    // Goes before the weekday test, since a time earlier today would pass that one too.
    if (DateText::isSameDay(*date, now)) return DateText::time(*date);
    // Goes by calendar day, not by 24 hours: at 00:10, a message from 23:50 is already
    // "Yesterday".
    if (DateText::isSameDay(*date, DateText::addingDays(now, -1))) return QStringLiteral("Yesterday");
    // Six days back rather than seven keeps a weekday name from meaning today's weekday a week
    // ago. With `now` on Friday, March 8, 2024, the window opens at the start of Saturday, March
    // 2; Friday, March 1 gets month and day.
    const Date weekStart = DateText::addingDays(DateText::startOfDay(now), -6);
    // Without the upper bound, a date later this week would get a bare weekday and read as a past
    // one.
    if (*date >= weekStart && *date < now) return DateText::skeleton(*date, "EEEE");
    return DateText::year(*date) == DateText::year(now) ? DateText::skeleton(*date, "MMMd")
                                                        : DateText::skeleton(*date, "yMMMd");
}

QString ConversationRowFormat::snippet(const std::optional<std::string>& preview, std::int64_t messageCount,
                                       bool isGroup) {
    // A preview of nothing but white space trims to empty and is treated like a missing one.
    const QString trimmed = preview ? QString::fromStdString(*preview).trimmed() : QString();
    if (trimmed.isEmpty()) {
        // Tested before the group, so a group without messages says "No messages" and not "Group
        // updated".
        if (messageCount == 0) return QStringLiteral("No messages");
        return isGroup ? QStringLiteral("Group updated") : QStringLiteral("Message with no text");
    }
    struct Word {
        const char16_t* preview;
        const char16_t* snippet;
    };
    static const Word words[] = {
        {u"Photo", u"📷 Photo"},
        {u"Video", u"🎥 Video"},
        {u"Audio", u"🎤 Audio message"},
        {u"Audio message", u"🎤 Audio message"},
        {u"PDF", u"📎 PDF"},
        {u"Contact card", u"📎 Contact card"},
        {u"Attachment", u"📎 Attachment"},
        {u"Sticker", u"✨ Sticker"},
        {u"Location", u"📍 Location"},
    };
    QString result = trimmed;
    for (const Word& word : words) {
        // Only the whole trimmed text counts, case included: "Photo" gets its pictograph, "Photo
        // of us" stays as it is.
        if (trimmed == QString::fromUtf16(word.preview)) {
            result = QString::fromUtf16(word.snippet);
            break;
        }
    }
    result.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return result;
}

ConversationRowFormat::Badge ConversationRowFormat::badge(const std::optional<archive::AttachmentHealth>& health) {
    if (!health || health->total < 1) return {};
    // With 5 attachments, 1 missing and 2 unverified, the result is missing with count 1; the 2 go
    // unmentioned.
    if (health->missing > 0) return {Badge::Kind::missing, health->missing};
    if (health->unverified > 0) return {Badge::Kind::unverified, health->unverified};
    // With 5 attachments, 4 verified and 1 partial, this fails and no badge shows. The count stays
    // 0 because the verified wording has no number in it.
    if (health->verified == health->total && health->partial == 0) return {Badge::Kind::verified, 0};
    return {};
}

QString ConversationRowFormat::badgeSymbol(const Badge& badge) {
    switch (badge.kind) {
    case Badge::Kind::missing: return QStringLiteral("icloud.slash");
    case Badge::Kind::unverified: return QStringLiteral("xmark.octagon.fill");
    case Badge::Kind::verified: return QStringLiteral("checkmark.seal.fill");
    case Badge::Kind::none: break;
    }
    return {};
}

QString ConversationRowFormat::badgeTooltip(const Badge& badge) {
    const QString count = QString::number(badge.count);
    switch (badge.kind) {
    case Badge::Kind::missing:
        return badge.count == 1 ? QStringLiteral("1 attachment is not in the last backup")
                                : count + QStringLiteral(" attachments are not in the last backup");
    case Badge::Kind::unverified:
        return badge.count == 1 ? QStringLiteral("1 attachment is not verified")
                                : count + QStringLiteral(" attachments are not verified");
    case Badge::Kind::verified: return QStringLiteral("Every attachment is archived and verified");
    case Badge::Kind::none: break;
    }
    return {};
}

QString ConversationRowFormat::badgeAccessibleText(const Badge& badge) {
    const QString count = QString::number(badge.count);
    switch (badge.kind) {
    case Badge::Kind::missing:
        return badge.count == 1 ? QStringLiteral("1 attachment missing from backup")
                                : count + QStringLiteral(" attachments missing from backup");
    case Badge::Kind::unverified:
        return badge.count == 1 ? QStringLiteral("1 attachment not verified")
                                : count + QStringLiteral(" attachments not verified");
    case Badge::Kind::verified: return QStringLiteral("Verified");
    case Badge::Kind::none: break;
    }
    return {};
}

QString ConversationRowFormat::accessibleText(const QString& name, const QString& dateText, const QString& snippet,
                                              const Badge& badge) {
    QStringList parts{name};
    if (!dateText.isEmpty()) parts << dateText;
    parts << snippet;
    const QString badgeText = badgeAccessibleText(badge);
    if (!badgeText.isEmpty()) parts << badgeText;
    return parts.join(QStringLiteral(", "));
}

QString ConversationRowFormat::formerNamesTooltip(const std::vector<std::string>& formerNames) {
    if (formerNames.empty()) return {};
    QStringList names;
    // Walks the list backwards, so {"Readers", "Book club"} reads "Formerly: Book club, Readers".
    for (auto name = formerNames.rbegin(); name != formerNames.rend(); ++name) names << QString::fromStdString(*name);
    return QStringLiteral("Formerly: ") + names.join(QStringLiteral(", "));
}

}  // namespace cobaltmere::app
