/*
 * Builds the English texts that the import views show: the toast, the run list, the password
 * prompt, the backup picker and the report with its problems. The functions take plain data and
 * return strings, or a symbol with a tint and a label, and keep nothing between calls except one
 * compiled pattern. A status can arrive as an enum from a report or as a string from a run
 * summary; a string that matches no known word is still shown. Times pass through timelineDuration
 * or importDurationText, and optional fields that are absent are left out or replaced by a general
 * word.
 */
#include "Views/Imports/ImportWording.h"

#include "Import/ImportProgress.h"
#include "Support/DateText.h"
#include "Views/Counted.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

#include <chrono>
#include <cmath>

namespace cobaltmere::app {

namespace {

const QString kJoin = QStringLiteral(" \u00B7 ");

QString text(const std::string& value) { return QString::fromStdString(value); }

QString grouped(std::int64_t number) { return QLocale().toString(static_cast<qlonglong>(number)); }

// Uppercases the first letter of each word and lowercases the rest, so "partly DONE" becomes
// "Partly Done". Empty parts from doubled spaces stay in the list, so the join restores the
// spacing.
QString capitalisedWords(const std::string& word) {
    QStringList words = text(word).split(QLatin1Char(' '));
    for (QString& part : words) {
        if (part.isEmpty()) continue;
        part = part.left(1).toUpper() + part.mid(1).toLower();
    }
    return words.join(QLatin1Char(' '));
}

// Casting to floating-point seconds keeps any fraction of a second that a whole-second cast would
// cut off.
archive::ArchiveDate shown(archive::Date date) {
    return std::chrono::time_point_cast<std::chrono::duration<double>>(date);
}

}  // namespace

QString abbreviatedDateTime(archive::Date date) { return DateText::dateAndTime(shown(date)); }

QString importToastText(const ImportCoordinator::Finished& finished) {
    using Status = archive::ImportReport::Status;
    switch (finished.status) {
    case Status::completed: {
        QString sentence = QStringLiteral("Import finished: ") +
                           counted(finished.messagesNew, QStringLiteral("new message"), QStringLiteral("new messages")) +
                           QStringLiteral(", ") +
                           counted(finished.attachmentsVerified, QStringLiteral("attachment"),
                                   QStringLiteral("attachments")) +
                           QStringLiteral(" verified.");
        QStringList found;
        // Problems and notes are collected first so that "and" appears just when both exist; with
        // neither, the pointer to Imports is left out.
        if (finished.problemCount > 0) {
            found << counted(finished.problemCount, QStringLiteral("problem"), QStringLiteral("problems"));
        }
        if (finished.noteCount > 0) found << counted(finished.noteCount, QStringLiteral("note"), QStringLiteral("notes"));
        if (!found.isEmpty()) sentence += QStringLiteral(" See Imports for ") + found.join(QStringLiteral(" and ")) + QStringLiteral(".");
        return sentence;
    }
    case Status::cancelled:
        return QStringLiteral("Import cancelled. Everything read so far is kept; import the same backup again to "
                              "continue.");
    // A finished import whose status still says running never reached its end, so it gets the same
    // text as a failure.
    case Status::running:
    case Status::failed: return QStringLiteral("The import did not finish. Its report is in Imports.");
    }
    // Reached just for a value outside the enum. With no default case above, a compiler can warn
    // when a new status is not handled.
    return {};
}

// A string outside the four known words gets the neutral clock and pending tint, with the word
// itself as its label.
StatusStyle importStatusStyle(const std::string& status) {
    if (status == "completed") return {QStringLiteral("checkmark.seal.fill"), ColorToken::verifiedTint, QStringLiteral("Completed")};
    if (status == "failed") return {QStringLiteral("xmark.octagon.fill"), ColorToken::errorTint, QStringLiteral("Failed")};
    if (status == "cancelled") return {QStringLiteral("stop.circle"), ColorToken::pendingTint, QStringLiteral("Cancelled")};
    if (status == "running") return {QStringLiteral("clock"), ColorToken::pendingTint, QStringLiteral("Running")};
    return {QStringLiteral("clock"), ColorToken::pendingTint, capitalisedWords(status)};
}

// Rounds to whole seconds, then keeps at most two units. 3725 s splits into 3600, 120 and 5; the
// first two are kept, so 3720 s is formatted. 3605 s has no minutes, so its hour and its 5 seconds
// both stay.
QString importDurationText(double seconds) {
    // NaN, infinite and negative values end here too, which keeps them away from llround.
    if (!std::isfinite(seconds) || seconds < 1) return QStringLiteral("under a second");
    const auto whole = static_cast<std::int64_t>(std::llround(seconds));
    // Each entry is in seconds, largest unit first, and the loop depends on that order. Hours are
    // not folded into days: 90000 s stays 25 hours.
    const std::int64_t units[] = {whole / 3600 * 3600, whole / 60 % 60 * 60, whole % 60};
    // The two largest units that are not zero; the smaller ones are dropped, not rounded in.
    std::int64_t kept = 0;
    int count = 0;
    for (std::int64_t unit : units) {
        if (unit == 0 || count == 2) continue;
        kept += unit;
        ++count;
    }
    return DateText::duration(static_cast<double>(kept));
}

// Precision falls as the time grows: 0.25 s reads "250 ms", 2.5 s is shown with one decimal, and
// 75 s goes to importDurationText.
QString timelineDuration(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    if (seconds < 1) return QLocale().toString(seconds * 1000, 'f', 0) + QStringLiteral(" ms");
    if (seconds < 60) return QLocale().toString(seconds, 'f', 1) + QStringLiteral(" s");
    return importDurationText(seconds);
}

// The order matters: the device line includes the duration, and the accessible text includes the
// device and result lines. isRunningNow tells a live import from a stored status that was never
// updated.
ImportRunTexts importRunTexts(const archive::ImportRunSummary& run, bool isRunningNow) {
    ImportRunTexts texts;
    texts.started = DateText::dateAndTime(run.startedAt);
    if (!run.finishedAt) {
        // An unfinished run that is not live keeps its duration unset, so the device line leaves
        // it out.
        if (isRunningNow) texts.duration = QStringLiteral("in progress");
    } else {
        double seconds = (*run.finishedAt - run.startedAt).count();
        // The end can lie before the start if the clock was set back during the run; that reads as
        // "under a second".
        if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
        texts.duration = importDurationText(seconds);
    }
    QStringList parts{run.deviceName ? text(*run.deviceName) : QStringLiteral("iPhone")};
    if (run.iosVersion) parts << QStringLiteral("iOS ") + text(*run.iosVersion);
    if (texts.duration) parts << *texts.duration;
    texts.deviceLine = parts.join(kJoin);

    if (run.status == "completed") {
        texts.resultLine =
            counted(run.messagesNew.value_or(0), QStringLiteral("new message"), QStringLiteral("new messages")) +
            QStringLiteral(", ") +
            counted(run.attachmentsVerified.value_or(0), QStringLiteral("attachment"), QStringLiteral("attachments")) +
            QStringLiteral(" verified");
        if (run.attachmentsMissing && *run.attachmentsMissing >= 1) {
            texts.resultLine += QStringLiteral(", ") + grouped(*run.attachmentsMissing) + QStringLiteral(" missing");
        }
    } else if (run.status == "cancelled") {
        texts.resultLine = QStringLiteral("Cancelled. Import the backup again to continue.");
    } else if (run.status == "failed") {
        texts.resultIsFailure = true;
        // The summary is judged by its counts here: an encrypted backup from which no message was
        // read probably was never unlocked, hence the hedged "Often". Once any message was read,
        // the password must have worked.
        texts.resultLine = run.encrypted && run.messagesRead.value_or(0) == 0
                               ? QStringLiteral("Did not finish. Often a wrong password.")
                               : QStringLiteral("Did not finish. See the report.");
    } else if (run.status == "running") {
        // A run left "running" by an import that is no longer going was cut off.
        texts.resultLine = isRunningNow ? QStringLiteral("Importing now") : QStringLiteral("Interrupted");
    } else {
        texts.resultLine = text(run.status);
    }
    // Begins with the status label because a screen reader cannot convey the symbol and tint.
    texts.accessibleText = importStatusStyle(run.status).label + QStringLiteral(", ") + texts.started +
                           QStringLiteral(", ") + texts.deviceLine + QStringLiteral(", ") + texts.resultLine;
    return texts;
}

QString passwordPrompt(const backupkit::BackupDescriptor& backup) {
    const QString name = backup.deviceName ? text(*backup.deviceName) : QStringLiteral("your iPhone");
    // The backup's own date is preferred and the status date is the fallback; with neither, the
    // prompt leaves out the "from" part.
    const auto date = backup.lastBackupDate ? backup.lastBackupDate : backup.statusDate;
    if (!date) return QStringLiteral("Enter the password to import the backup of ") + name + QStringLiteral(".");
    return QStringLiteral("Enter the password to import the backup of ") + name + QStringLiteral(" from ") +
           abbreviatedDateTime(*date) + QStringLiteral(".");
}

// Returns an empty string when the version and both dates are absent.
QString pickerDetails(const backupkit::BackupDescriptor& backup) {
    QStringList parts;
    if (backup.productVersion) parts << QStringLiteral("iOS ") + text(*backup.productVersion);
    const auto date = backup.lastBackupDate ? backup.lastBackupDate : backup.statusDate;
    if (date) parts << QStringLiteral("backed up ") + abbreviatedDateTime(*date);
    return parts.join(kJoin);
}

QString reportTitle(const archive::ImportReport& report) {
    using Status = archive::ImportReport::Status;
    const QString device = report.backup.deviceName ? text(*report.backup.deviceName) : QStringLiteral("iPhone");
    switch (report.status) {
    case Status::completed: return QStringLiteral("Imported ") + device;
    case Status::failed: return QStringLiteral("Import of ") + device + QStringLiteral(" did not finish");
    case Status::cancelled: return QStringLiteral("Import of ") + device + QStringLiteral(" cancelled");
    case Status::running: return QStringLiteral("Importing ") + device;
    }
    return device;
}

QString reportSubtitle(const archive::ImportReport& report) {
    QString subtitle = QStringLiteral("Started ") + abbreviatedDateTime(report.startedAt);
    // A total of zero is treated as not measured, so the sentence ends after the start time.
    if (report.timing.totalSeconds > 0) subtitle += QStringLiteral(", took ") + timelineDuration(report.timing.totalSeconds);
    return subtitle;
}

// Gives a notice just for a failed report that carries a reason. A wrong password has its own
// sentence; other reasons go through readableWord.
std::optional<QString> reportFailureNotice(const archive::ImportReport& report) {
    if (report.status != archive::ImportReport::Status::failed || !report.failureReason) return std::nullopt;
    if (*report.failureReason == "wrong_password") {
        return QStringLiteral("The password did not unlock the backup. Nothing was imported.");
    }
    return text(readableWord(*report.failureReason)) + QStringLiteral(". Nothing already in the archive was changed.");
}

// Run 7 started on 5 March 2024 gives "Cobaltmere import 7 2024-03-05.json". The day is cut
// straight from the time point with no time zone applied, so near midnight it can differ from a
// local date. Zero padding keeps the month and day at two digits.
QString reportFileName(const archive::ImportReport& report) {
    const auto day = std::chrono::floor<std::chrono::days>(report.startedAt);
    const std::chrono::year_month_day date{day};
    return QStringLiteral("Cobaltmere import %1 %2-%3-%4.json")
        .arg(report.runID)
        .arg(static_cast<int>(date.year()), 4, 10, QLatin1Char('0'))
        .arg(static_cast<unsigned>(date.month()), 2, 10, QLatin1Char('0'))
        .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'));
}

// Notes carry no tint. An unknown severity borrows the note's symbol but keeps its own word as
// label, and isNote still returns false for it.
SeverityMark severityMark(const std::string& severity) {
    if (severity == "error") return {QStringLiteral("xmark.octagon.fill"), ColorToken::errorTint, QStringLiteral("Error")};
    if (severity == "warning") {
        return {QStringLiteral("exclamationmark.triangle.fill"), ColorToken::warningTint, QStringLiteral("Warning")};
    }
    if (isNote(severity)) return {QStringLiteral("info.circle"), std::nullopt, QStringLiteral("Note")};
    return {QStringLiteral("info.circle"), std::nullopt, capitalisedWords(severity)};
}

// The one test for what counts as a note; severityMark relies on it, so a second note severity
// would be added here.
bool isNote(const std::string& severity) { return severity == "info"; }

// Rewrites the missing-column message and hands any other reason to readableWord. For date_edited
// and date_retracted the list becomes "when a message was edited or when a message was unsent".
QString problemReason(const std::string& reason) {
    // "sms.db has no date_edited, date_retracted column; read as NULL": columns newer iOS added.
    static const QRegularExpression missingColumns(
        QStringLiteral(R"(^(?:sms|chat)\.db has no (.+) column; read as NULL$)"));
    const auto match = missingColumns.match(text(reason));
    if (!match.hasMatch()) return text(readableWord(reason));
    QStringList details;
    for (const QString& column : match.captured(1).split(QStringLiteral(", "))) {
        if (column == QStringLiteral("date_edited")) {
            details << QStringLiteral("when a message was edited");
        } else if (column == QStringLiteral("date_retracted")) {
            details << QStringLiteral("when a message was unsent");
        } else {
            // The column is copied because replace changes the string in place and the loop
            // variable is const. A column "reply_guid" would read "the reply guid".
            details << QStringLiteral("the ") + QString(column).replace(QLatin1Char('_'), QLatin1Char(' '));
        }
    }
    QString listed = details.join(QStringLiteral(", "));
    if (details.size() > 1) {
        // No detail contains ", " itself, since the captured names were split on it, so the last
        // match is the separator before the final item. Three items read "a, b or c".
        const qsizetype last = listed.lastIndexOf(QStringLiteral(", "));
        listed.replace(last, 2, QStringLiteral(" or "));
    }
    return QStringLiteral("This Messages database comes from an older iOS, which did not record ") + listed +
           QStringLiteral(". Those details are left empty; nothing else is affected.");
}

QString problemLocation(const archive::ImportReport::Problem& problem) {
    QStringList parts{text(problem.stage)};
    if (problem.sourceTable) {
        QString table = text(*problem.sourceTable);
        // The row number is added just when a table is known, as it means nothing alone.
        // QString::number adds no digit grouping, so the id can be searched for as it stands.
        if (problem.sourceRowid) table += QStringLiteral(" row ") + QString::number(*problem.sourceRowid);
        parts << table;
    }
    if (problem.guid) parts << text(*problem.guid);
    return parts.join(kJoin);
}

// Exactly kProblemGroupLimit groups still give no line. The view must cut its list at the same
// constant for the sentence to be true.
std::optional<QString> groupsLimitLine(std::size_t groupCount) {
    if (groupCount <= kProblemGroupLimit) return std::nullopt;
    return QStringLiteral("Showing the first ") + grouped(kProblemGroupLimit) + QStringLiteral(" of ") +
           grouped(static_cast<std::int64_t>(groupCount)) +
           QStringLiteral(" kinds of problem. Export Report has all of them.");
}

// The same rule for the rows inside one group, with its own limit.
std::optional<QString> groupRowsLimitLine(std::size_t rowCount) {
    if (rowCount <= kProblemsPerGroupLimit) return std::nullopt;
    return QStringLiteral("Showing the first ") + grouped(kProblemsPerGroupLimit) + QStringLiteral(" of ") +
           grouped(static_cast<std::int64_t>(rowCount)) + QStringLiteral(". Export Report has all of them.");
}

QString groupBadge(std::size_t rowCount) {
    if (rowCount == 1) return QStringLiteral("1 row");
    return grouped(static_cast<std::int64_t>(rowCount)) + QStringLiteral(" rows");
}

QString problemsHeader(std::size_t problemCount, std::size_t noteCount) {
    const QString problems =
        QStringLiteral("Problems (") + grouped(static_cast<std::int64_t>(problemCount)) + QStringLiteral(")");
    // Holds the count and closing bracket alone, because the opening words differ: 2 notes give
    // "Notes (2)", and with 3 problems "Problems (3) and notes (2)".
    const QString notes = grouped(static_cast<std::int64_t>(noteCount)) + QStringLiteral(")");
    if (noteCount == 0) return problemCount == 0 ? QStringLiteral("Problems") : problems;
    if (problemCount == 0) return QStringLiteral("Notes (") + notes;
    return problems + QStringLiteral(" and notes (") + notes;
}

}  // namespace cobaltmere::app
