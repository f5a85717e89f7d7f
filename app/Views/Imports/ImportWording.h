#pragma once

#include "Archive/ImportReport.h"
#include "Archive/Reader/FigureModels.h"
#include "BackupKit/BackupDescriptor.h"
#include "Import/ImportCoordinator.h"
#include "Support/ColorTokens.h"

#include <QString>

#include <optional>
#include <vector>

namespace cobaltmere::app {

// The words and marks of the import screens, kept apart from the widgets so each rule reads
// (and is tested) as a table. Dates through DateText, counts through `counted`; everything in
// the current locale. GUI thread or any thread: nothing here keeps state.

// The outcome sentence of a finished import.
QString importToastText(const ImportCoordinator::Finished& finished);

// A status word's symbol, colour and word ("Completed"); unknown words read capitalised.
struct StatusStyle {
    QString symbol;
    ColorToken tint;
    QString label;
};
StatusStyle importStatusStyle(const std::string& status);

// One line of the imports list. `isRunningNow`: this run is the import going on now.
struct ImportRunTexts {
    QString started;      // "Mar 3, 2024 at 9:41 AM"
    QString deviceLine;   // "Anna's iPhone · iOS 17.4 · 2 min, 5 sec"
    QString resultLine;   // "12 new messages, 3 attachments verified"
    bool resultIsFailure = false;
    std::optional<QString> duration;
    // What assistive technology reads for the row.
    QString accessibleText;
};
ImportRunTexts importRunTexts(const archive::ImportRunSummary& run, bool isRunningNow);

// A span as the imports list writes it: "under a second" below one second, else at most the
// two largest units that are not zero, abbreviated ("1 hr, 2 min").
QString importDurationText(double seconds);
// A stage's time as the timeline writes it: "250 ms" below a second, "12.5 s" below a minute,
// else as importDurationText. The form is chosen before rounding (0.9996 s is "1,000 ms").
QString timelineDuration(double seconds);

// The password sheet's sentence under its title.
QString passwordPrompt(const backupkit::BackupDescriptor& backup);
// The backup picker's second line: "iOS 17.4 · backed up Mar 3, 2024 at 9:41 AM".
QString pickerDetails(const backupkit::BackupDescriptor& backup);

// The report's header.
QString reportTitle(const archive::ImportReport& report);
QString reportSubtitle(const archive::ImportReport& report);
// The failed run's notice, or none.
std::optional<QString> reportFailureNotice(const archive::ImportReport& report);
// "Cobaltmere import 12 2024-03-03.json": the start date's day in UTC.
QString reportFileName(const archive::ImportReport& report);

// A problem's severity mark.
struct SeverityMark {
    QString symbol;
    std::optional<ColorToken> tint;  // none: the secondary text colour
    QString label;
};
SeverityMark severityMark(const std::string& severity);
// A problem's reason as the report shows it: a column an older iOS did not have is said in plain
// words; any other reason is its words, capitalised.
QString problemReason(const std::string& reason);
// Problems are warnings and errors; an "info" of the importer is a note.
bool isNote(const std::string& severity);
// "messages · message row 42 · GUID".
QString problemLocation(const archive::ImportReport::Problem& problem);

// The drawing limits of the problems section.
inline constexpr std::size_t kProblemGroupLimit = 300;
inline constexpr std::size_t kProblemsPerGroupLimit = 300;
// The line after the first 300 groups, or none when all are drawn.
std::optional<QString> groupsLimitLine(std::size_t groupCount);
// The last line of an opened group of more than 300, or none.
std::optional<QString> groupRowsLimitLine(std::size_t rowCount);
// "1 row", "1,000 rows".
QString groupBadge(std::size_t rowCount);
// "Problems (2)", "Notes (1)", "Problems (2) and notes (1)".
QString problemsHeader(std::size_t problemCount, std::size_t noteCount = 0);

// A date of the archive in DateText's form.
QString abbreviatedDateTime(archive::Date date);

}  // namespace cobaltmere::app
