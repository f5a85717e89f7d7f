/*
 * Turns the state of a cleanup into the words the screen shows: figures, the summary bar, the
 * banner, the reasons behind a row's status and the toast after an import. The functions keep no
 * state between calls. Refusals take the longest path: gateReasons gives each reason a problem
 * through problemOf, collects the distinct items that item names, and problemSentence words the
 * problem with its count. Nothing to show is an empty string, list or optional, and the view hides
 * the banner, the backup note or the reasons button for it.
 */
#include "Views/Cleanup/CleanupText.h"

#include "Archive/Compaction.h"
#include "Support/DateText.h"
#include "Support/LinuxWording.h"
#include "Views/Counted.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace cobaltmere::app::CleanupText {

QString percent(double fraction) {
    // A fraction above 1 stops here too, so the text never goes past 100 %.
    if (fraction >= 1.0) return QStringLiteral("100 %");
    // Rounding down keeps an unfinished archive from reading as complete: 0.9996 becomes 999.6,
    // then 999, then 99.9, where rounding to the nearest tenth would give 100.0. The max turns a
    // negative fraction into 0.
    const double tenths = std::floor(std::max(0.0, fraction) * 1000.0) / 10.0;
    // This form stays only when a tenth is left over: 0.125 gives 12.5, while 0.5 gives exactly
    // 50.0 and is written again below as a whole number.
    QString number = QLocale().toString(tenths, 'f', 1);
    // At most one fraction digit, and none when it is zero.
    if (std::floor(tenths) == tenths) number = QLocale().toString(static_cast<qlonglong>(tenths));
    return number + QStringLiteral(" %");
}

QString headline(std::int64_t safeRows, std::int64_t safeBytes, bool checking) {
    // Safe rows win over a running check, so the count shows from the first safe row on;
    // `checking` only chooses between the two sentences for none.
    if (safeRows > 0) {
        QString text = counted(safeRows, QStringLiteral("conversation"), QStringLiteral("conversations")) +
                       QStringLiteral(" safe to delete");
        if (safeBytes > 0) text += QStringLiteral(" · ") + QString::fromStdString(archive::formatByteCount(safeBytes));
        return text;
    }
    return checking ? QStringLiteral("Checking which conversations are safe to delete")
                    : QStringLiteral("No conversation is safe to delete yet");
}

QString backupLine(const std::vector<cleanup::PhoneStanding>& phones, cleanup::Date now) {
    // Dereferences backupDate without a test, so both uses below look at the date first.
    const auto when = [&](const cleanup::PhoneStanding& phone) {
        return DateText::skeletonYearIfOther(*phone.completedRun.backupDate, now, "MMMdjmm");
    };
    if (phones.size() == 1) {
        // With one phone the missing date gives no text at all, whereas in a list of several the
        // phone keeps its place with "date unknown".
        return phones.front().completedRun.backupDate ? QStringLiteral("Backup of ") + when(phones.front()) : QString();
    }
    QStringList parts;
    for (const cleanup::PhoneStanding& phone : phones) {
        const QString name =
            phone.deviceName.empty() ? QStringLiteral("Unnamed iPhone") : QString::fromStdString(phone.deviceName);
        parts << name + QStringLiteral(": ") + (phone.completedRun.backupDate ? when(phone) : QStringLiteral("date unknown"));
    }
    // No phones leave the list empty and so the joined text empty. backupLineTooltip looks for
    // this same separator to break the lines, so the two have to change together.
    return parts.join(QStringLiteral(" · "));
}

QString backupLineTooltip(const std::vector<cleanup::PhoneStanding>& phones, cleanup::Date now) {
    // Covers an empty list as well as a single phone; neither needs a date here, because the bar
    // itself shows it.
    if (phones.size() <= 1) return QStringLiteral("The latest imported backup, which every count here comes from");
    // The tooltip lists every phone whatever the window's width.
    return QStringLiteral("The latest imported backup of each phone, which every count here comes from:\n") +
           backupLine(phones, now).replace(QStringLiteral(" · "), QStringLiteral("\n"));
}

std::optional<Banner> banner(const std::vector<cleanup::CleanupBlocker>& globalBlockers) {
    if (globalBlockers.empty()) return std::nullopt;
    // Only the front is read, so the order of globalBlockers decides which reason is seen.
    const cleanup::CleanupBlocker& first = globalBlockers.front();
    const QString text = QString::fromStdString(first.message());
    // A running import needs waiting, not another import: it gets the pending tint and an empty
    // action title, which hides the button. The same kind with another status falls through to the
    // warning and its button.
    if (first.kind() == cleanup::CleanupBlocker::Kind::latestImportNotCompleted &&
        first.status() == cleanup::ImportRunSummary::Status::running) {
        return Banner{text, QStringLiteral("clock"), Banner::Tint::pending, {}};
    }
    return Banner{text, QStringLiteral("exclamationmark.triangle.fill"), Banner::Tint::warning,
                  QStringLiteral("Import Backup…")};
}

// Whether the result is empty matters as much as its text: the table model, the delegate and
// CleanupView::showReasons all use it to decide whether a status cell has a reasons button.
std::vector<QString> reasons(const CleanupRow& row) {
    std::vector<QString> texts;
    switch (row.status().kind) {
    case CleanupRowStatus::Kind::notSafe:
        if (row.gate.kind == GateCheck::Kind::refused) {
            // Seven reasons give the first five and two give both; taking the smaller number also
            // keeps the index inside the list.
            const std::size_t shown = std::min<std::size_t>(row.gate.reasons.size(), 5);
            for (std::size_t index = 0; index < shown; ++index) texts.push_back(QString::fromStdString(row.gate.reasons[index]));
        }
        break;
    case CleanupRowStatus::Kind::notArchived:
    case CleanupRowStatus::Kind::importNeeded:
        // Blockers are all listed; the limit of five holds for a refused check only.
        for (const auto& blocker : row.blockers()) {
            QString text = QString::fromStdString(blocker.message());
            // Why the backup folder could not be checked, as a sentence of its own.
            if (blocker.kind() == cleanup::CleanupBlocker::Kind::freshnessUnknown && !blocker.reason().empty()) {
                // The reason follows the message in the same entry, so it needs a capital and a
                // full stop: "the folder is gone" is added as " The folder is gone."
                QString reason = linuxWording(QString::fromStdString(blocker.reason()));
                reason[0] = reason[0].toUpper();
                text += QLatin1Char(' ') + reason + QLatin1Char('.');
            }
            texts.push_back(text);
        }
        break;
    // These kinds are named instead of caught by a default, so a compiler that checks switches can
    // point here when a kind is added.
    case CleanupRowStatus::Kind::safe:
    case CleanupRowStatus::Kind::checking:
    case CleanupRowStatus::Kind::notOnPhone: break;
    }
    return texts;
}

QString phoneSize(const CleanupRow& row) {
    const std::int64_t bytes = row.onPhoneBytes();
    // Zero bytes alone do not mean text: a row without messages on the phone goes on to show a
    // formatted zero.
    if (bytes == 0 && row.messagesOnPhone() > 0) return QStringLiteral("Text only");
    return QString::fromStdString(archive::formatByteCount(bytes));
}

namespace {

using Reason = cleanup::GateRefusalReason;

// The kinds of problem the owner is told about; several of the check's kinds say the same thing.
enum class Problem {
    nothingAsked,
    notInArchive,
    messagesNotOnPhone,
    attachmentsNotOnPhone,
    unreadableMessages,
    messagesNotArchived,
    attachmentsNotVerified,
    attachmentsNotInArchive,
    storedFilesMissing,
    storedFilesDamaged,
    storedFilesLost,
    messagesNotWhole,
};

// "1 message is" / "3 messages are", with the locale's digit grouping.
std::string subject(std::size_t count, const char* singular, const char* plural) {
    return counted(static_cast<std::int64_t>(count), QString::fromUtf8(singular), QString::fromUtf8(plural))
               .toStdString() +
           (count == 1 ? " is" : " are");
}

// gateReasons passes at least 1, because it creates an entry only together with the first item or
// unnamed reason in it. The sentence for nothingAsked ignores the count.
std::string problemSentence(Problem problem, std::size_t count) {
    const std::string verify = " Verify the archive in Settings › Storage.";
    switch (problem) {
    case Problem::nothingAsked: return "There is nothing to delete in this conversation.";
    case Problem::notInArchive:
        return subject(count, "message", "messages") + " not in the archive. Import the newest backup, then look again.";
    case Problem::messagesNotOnPhone:
        return subject(count, "message", "messages") +
               " not in the last imported backup. Make a new backup of the iPhone and import it.";
    case Problem::attachmentsNotOnPhone:
        return subject(count, "attachment", "attachments") +
               " not in the last imported backup. Make a new backup of the iPhone and import it.";
    case Problem::unreadableMessages:
        // The words after the count change too ("It is" or "They are"), so the singular is written
        // out whole, and counted can be given an empty singular form in the other branch.
        return count == 1 ? "1 message could not be read from the backup. It is listed in Imports › Problems."
                          : counted(static_cast<std::int64_t>(count), {}, QStringLiteral("messages")).toStdString() +
                                " could not be read from the backup. They are listed in Imports › Problems.";
    case Problem::messagesNotArchived:
        return subject(count, "message", "messages") + " not archived yet. Import the backup again.";
    case Problem::attachmentsNotVerified:
        return count == 1
                   ? "1 attachment could not be verified. It is listed in Imports › Problems; importing the backup "
                     "again tries it once more."
                   : counted(static_cast<std::int64_t>(count), {}, QStringLiteral("attachments")).toStdString() +
                         " could not be verified. They are listed in Imports › Problems; importing the backup again "
                         "tries them once more.";
    case Problem::attachmentsNotInArchive:
        return subject(count, "attachment", "attachments") +
               " not in the archive. Import the newest backup, then look again.";
    case Problem::storedFilesMissing:
        return subject(count, "stored attachment file", "stored attachment files") + " missing from the archive." +
               verify;
    case Problem::storedFilesDamaged:
        return subject(count, "stored attachment file", "stored attachment files") +
               " no longer the file that was archived." + verify;
    case Problem::storedFilesLost:
        return subject(count, "attachment", "attachments") + " without the file the archive stored for it." + verify;
    case Problem::messagesNotWhole:
        return subject(count, "message", "messages") + " no longer whole in the archive." + verify;
    }
    return {};
}

// What the problem counts: the message, the attachment or the stored file it names.
std::string item(const Reason& reason) {
    switch (reason.kind()) {
    case Reason::Kind::messageAttachmentNotVerified:
    case Reason::Kind::attachmentNotVerified:
    case Reason::Kind::unknownAttachment:
    case Reason::Kind::attachmentNotOnPhone:
    case Reason::Kind::attachmentWithoutStoredFile:
        return reason.attachment() ? "a:" + reason.attachment()->rawValue() : std::string();
    case Reason::Kind::storedFileMissing:
    // Files go by digest, so two reasons about one stored file count as one file.
    case Reason::Kind::storedFileDamaged: return "f:" + reason.digest();
    default: return reason.message() ? "m:" + reason.message()->rawValue() : std::string();
    }
}

// No value means that the reason is not worded here; gateReasons then falls back on the message of
// the reason's blocker.
std::optional<Problem> problemOf(const Reason& reason) {
    switch (reason.kind()) {
    case Reason::Kind::emptyRequest: return Problem::nothingAsked;
    case Reason::Kind::archiveNotCurrent: return std::nullopt;
    case Reason::Kind::unknownMessage: return Problem::notInArchive;
    case Reason::Kind::messageNotOnPhone: return Problem::messagesNotOnPhone;
    case Reason::Kind::messageNotArchived:
        // The one kind that divides by state: with "no_body" the owner is sent to the list of
        // problems, otherwise told to import again.
        return reason.state() == "no_body" ? Problem::unreadableMessages : Problem::messagesNotArchived;
    case Reason::Kind::messageAttachmentNotVerified:
    case Reason::Kind::attachmentNotVerified: return Problem::attachmentsNotVerified;
    case Reason::Kind::unknownAttachment: return Problem::attachmentsNotInArchive;
    case Reason::Kind::attachmentNotOnPhone: return Problem::attachmentsNotOnPhone;
    case Reason::Kind::storedFileMissing: return Problem::storedFilesMissing;
    case Reason::Kind::storedFileDamaged: return Problem::storedFilesDamaged;
    case Reason::Kind::attachmentWithoutStoredFile: return Problem::storedFilesLost;
    case Reason::Kind::messageNotWhole: return Problem::messagesNotWhole;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> gateReasons(const std::vector<cleanup::GateRefusalReason>& reasons) {
    // Each entry is a blocker's own sentence or a problem with the distinct items it names.
    struct Entry {
        // An entry has either a problem or a blockerText. Blocker entries cannot match a search
        // for a problem, and problem entries, whose text is empty, cannot match a blocker's
        // sentence.
        std::optional<Problem> problem;
        std::string blockerText;
        std::set<std::string> items;
        // Reasons without a key cannot be compared with one another, so each of them adds one.
        std::size_t unnamed = 0;
    };
    std::vector<Entry> entries;
    for (const Reason& reason : reasons) {
        const std::optional<Problem> problem = problemOf(reason);
        if (!problem) {
            const std::string text = reason.blocker() ? reason.blocker()->message() : std::string();
            // A reason with neither a problem nor a blocker's sentence has nothing to say and is
            // dropped.
            if (text.empty()) continue;
            // Several reasons may carry the same blocker; its sentence is listed once, at the
            // place where it first came up.
            if (std::none_of(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.blockerText == text; })) {
                entries.push_back({std::nullopt, text, {}, 0});
            }
            continue;
        }
        // Searching the list instead of a map keeps the problems in the order they were first
        // found.
        auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.problem == problem; });
        if (found == entries.end()) found = entries.insert(entries.end(), Entry{problem, {}, {}, 0});
        const std::string named = item(reason);
        if (named.empty()) ++found->unnamed;
        else found->items.insert(named);
    }
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const Entry& entry : entries) {
        // Keys a:X, a:X and a:Y with one unnamed reason make 2 + 1 = 3.
        texts.push_back(entry.problem ? problemSentence(*entry.problem, entry.items.size() + entry.unnamed) : entry.blockerText);
    }
    return texts;
}

std::string unreadableArchiveReason(const std::string& error) {
    return "Cobaltmere could not read the archive to check this conversation (" + error + ").";
}

std::optional<Toast> confirmationToast(const std::vector<cleanup::RemovalConfirmation>& confirmations) {
    if (confirmations.empty()) return std::nullopt;
    // all_of is true for an empty list, so without the return above, no confirmations would pass
    // for intact ones.
    const bool allIntact = std::all_of(confirmations.begin(), confirmations.end(),
                                       [](const auto& confirmation) { return confirmation.allStillArchived(); });
    // Comes before the counting: one confirmation that is not intact decides the toast, however
    // many messages the others removed.
    if (!allIntact) {
        return Toast(QStringLiteral("The import found messages removed from the phone that are not intact in the "
                                    "archive. See Cleanup."),
                     Toast::Kind::failure, 8);
    }
    std::int64_t removed = 0;
    // The total over all confirmations counts, so one with 0 and one with 4 still give the success
    // toast, for 4 messages.
    for (const auto& confirmation : confirmations) removed += confirmation.removedCount();
    if (removed == 0) {
        return Toast(QStringLiteral("The import found nothing removed from the phone in the conversations you were "
                                    "cleaning up."),
                     Toast::Kind::info, 5);
    }
    return Toast(QStringLiteral("Cleanup confirmed: ") + counted(removed, QStringLiteral("message"), QStringLiteral("messages")) +
                     QStringLiteral(" removed from the phone, all still in the archive."),
                 Toast::Kind::success, 5);
}

}  // namespace cobaltmere::app::CleanupText
