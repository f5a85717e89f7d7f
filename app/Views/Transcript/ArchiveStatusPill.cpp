/*
 * Chooses the one status a conversation's pill shows from its attachment counts, and words its
 * label and hover text. status() returns a symbol, and help() takes that symbol back to find the
 * matching sentence, so a new status needs a branch in both.
 */
#include "Views/Transcript/ArchiveStatusPill.h"

#include "Archive/Reader/MessageWording.h"
#include "Views/Counted.h"

#include <QLocale>

namespace cobaltmere::app {

namespace {

// The words join both noun forms before counted() receives them, so a count of 3 with "missing"
// reads "attachments missing" after the number.
QString attachmentsPhrase(std::int64_t count, const QString& words) {
    return counted(count, QStringLiteral("attachment ") + words, QStringLiteral("attachments ") + words);
}

QString pillGrouped(std::int64_t count) { return QLocale().toString(static_cast<qlonglong>(count)); }

}  // namespace

// The order of the tests is the order of precedence: with 1 missing and 5 unverified, the pill
// speaks of the missing one only. The verified label needs every attachment verified, so a total
// of 5 with 4 verified and no problem counted gives no pill.
std::optional<ArchiveStatusPill::Status> ArchiveStatusPill::status(const archive::ConversationSummary& conversation,
                                                                   const std::optional<archive::AttachmentHealth>& health) {
    if (!health || health->total <= 0) return std::nullopt;
    if (health->missing >= 1)
        return Status{missingSymbol, ColorToken::warningTint, attachmentsPhrase(health->missing, QStringLiteral("missing"))};
    if (health->unverified >= 1)
        return Status{unverifiedSymbol, ColorToken::errorTint, attachmentsPhrase(health->unverified, QStringLiteral("not verified"))};
    if (health->partial >= 1) {
        return Status{partialSymbol, ColorToken::warningTint,
                      attachmentsPhrase(health->partial, QStringLiteral("not fully archived"))};
    }
    if (health->total == health->verified && conversation.bytesVerified > 0) {
        return Status{verifiedSymbol, ColorToken::verifiedTint,
                      QStringLiteral("Verified \u00B7 ") + QString::fromStdString(archive::MessageWording::bytes(conversation.bytesVerified))};
    }
    return std::nullopt;
}

// An unknown symbol adds no sentence of its own. The part about attachments no longer on the phone
// depends on the counts alone and follows whichever status is shown.
QString ArchiveStatusPill::help(std::string_view symbol, const std::optional<archive::AttachmentHealth>& health) {
    QString sentence;
    if (symbol == missingSymbol) {
        sentence = missingHelp(health ? health->missing : 0);
    } else if (symbol == unverifiedSymbol) {
        sentence = QStringLiteral("Some attachments could not be copied or did not match their hash.");
    } else if (symbol == partialSymbol) {
        sentence = QStringLiteral(
            "Some attachments are stored without every file the phone keeps for them, such as a Live Photo's motion.");
    } else if (symbol == verifiedSymbol) {
        sentence = QStringLiteral("Every attachment is archived and hash-verified. The size is what the archive stores; "
                                  "Cleanup shows the size the iPhone reports.");
    }
    if (health && health->archivedNotOnPhone >= 1) {
        const std::int64_t count = health->archivedNotOnPhone;
        // Both forms begin with a space because they continue the sentence before them.
        sentence += count == 1 ? QStringLiteral(" 1 attachment was") : QLatin1Char(' ') + pillGrouped(count) + QStringLiteral(" attachments were");
        sentence += QStringLiteral(" not on the iPhone at the last backup; Cobaltmere has a verified copy.");
    }
    return sentence;
}

// Only exactly 1 takes the singular; 0, which help() passes when there are no counts, takes the
// plural.
QString ArchiveStatusPill::missingHelp(std::int64_t count) {
    if (count == 1) {
        return QStringLiteral(
            "1 attachment was not in the last iPhone backup. The phone may have moved it to iCloud or deleted it.");
    }
    return pillGrouped(count) + QStringLiteral(
                                " attachments were not in the last iPhone backup. The phone may have moved them to "
                                "iCloud or deleted them.");
}

}  // namespace cobaltmere::app
