#pragma once

#include "Cleanup/Cleanup.h"
#include "Cleanup/RemovalConfirmation.h"
#include "Support/Toast.h"
#include "Views/Cleanup/CleanupRow.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The words and choices of the Cleanup screen that do not depend on a widget: the one
// percentage text, the summary headline, the banner, the reasons a status cell offers and the
// toast that confirms removals after an import. Pure; GUI thread (they read the locale).
namespace cobaltmere::app::CleanupText {

// "100 %" from 1 up; otherwise rounded down to a tenth of a percent, in the current locale,
// with at most one fraction digit: 0.9995 gives "99.9 %", 0.5 "50 %".
QString percent(double fraction);

// "3 conversations safe to delete · 4.1 MB" (the size only above 0); without safe rows
// "Checking which conversations are safe to delete" while a check runs, else "No conversation
// is safe to delete yet".
QString headline(std::int64_t safeRows, std::int64_t safeBytes, bool checking);

// The summary bar's note on the backups every count comes from, newest import first. One phone:
// "Backup of Apr 25, 5:00 PM". Several phones, each named as the archive records it ("Unnamed
// iPhone" when it records none): "Ann's iPhone: Apr 25, 5:00 PM · Old iPhone: Jan 3, 2025,
// 9:00 AM". A date in another year than `now` shows its year. Empty with no phone, or one phone
// without a date.
QString backupLine(const std::vector<cleanup::PhoneStanding>& phones, cleanup::Date now);
// Its tooltip: what the dates are, and with several phones each on a line of its own.
QString backupLineTooltip(const std::vector<cleanup::PhoneStanding>& phones, cleanup::Date now);

// The strip above the table about what holds back every conversation: the first global reason.
struct Banner {
    enum class Tint { pending, warning };
    QString text;
    QString symbol;
    Tint tint = Tint::warning;
    // "Import Backup…", or empty for no button.
    QString actionTitle;

    friend bool operator==(const Banner&, const Banner&) = default;
};
std::optional<Banner> banner(const std::vector<cleanup::CleanupBlocker>& globalBlockers);

// What a status cell lists when asked why: a refused check's first five reasons, or the
// messages of the row's reasons when it is not archived or needs an import; else nothing.
std::vector<QString> reasons(const CleanupRow& row);

// The row's size on the phone as a file size; "Text only" when its messages carry no attachment.
QString phoneSize(const CleanupRow& row);

// The refusal of a check put as sentences for the owner: one sentence a kind of problem, with
// how many items it holds, in the order the kinds were first found; what a file problem asks
// of the owner is to verify the archive, not to import again.
std::vector<std::string> gateReasons(const std::vector<cleanup::GateRefusalReason>& reasons);

// The sentence for a check that could not read the archive at all.
std::string unreadableArchiveReason(const std::string& error);

// The one toast after an import that closed checklists: a warning when anything removed is not
// intact, else how many messages went; nothing without confirmations.
std::optional<Toast> confirmationToast(const std::vector<cleanup::RemovalConfirmation>& confirmations);

}  // namespace cobaltmere::app::CleanupText
