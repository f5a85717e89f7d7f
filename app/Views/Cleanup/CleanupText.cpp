#include "Views/Cleanup/CleanupText.h"

#include "Archive/Compaction.h"
#include "Views/Counted.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app::CleanupText {

QString percent(double fraction) {
    if (fraction >= 1.0) return QStringLiteral("100 %");
    const double tenths = std::floor(std::max(0.0, fraction) * 1000.0) / 10.0;
    QString number = QLocale().toString(tenths, 'f', 1);
    // At most one fraction digit, and none when it is zero.
    if (std::floor(tenths) == tenths) number = QLocale().toString(static_cast<qlonglong>(tenths));
    return number + QStringLiteral(" %");
}

QString headline(std::int64_t safeRows, std::int64_t safeBytes, bool checking) {
    if (safeRows > 0) {
        QString text = counted(safeRows, QStringLiteral("conversation"), QStringLiteral("conversations")) +
                       QStringLiteral(" safe to delete");
        if (safeBytes > 0) text += QStringLiteral(" · ") + QString::fromStdString(archive::formatByteCount(safeBytes));
        return text;
    }
    return checking ? QStringLiteral("Checking which conversations are safe to delete")
                    : QStringLiteral("No conversation is safe to delete yet");
}

std::optional<Banner> banner(const std::vector<cleanup::CleanupBlocker>& globalBlockers) {
    if (globalBlockers.empty()) return std::nullopt;
    const cleanup::CleanupBlocker& first = globalBlockers.front();
    const QString text = QString::fromStdString(first.message());
    if (first.kind() == cleanup::CleanupBlocker::Kind::latestImportNotCompleted &&
        first.status() == cleanup::ImportRunSummary::Status::running) {
        return Banner{text, QStringLiteral("clock"), Banner::Tint::pending, {}};
    }
    return Banner{text, QStringLiteral("exclamationmark.triangle.fill"), Banner::Tint::warning,
                  QStringLiteral("Import Backup…")};
}

std::vector<QString> reasons(const CleanupRow& row) {
    std::vector<QString> texts;
    switch (row.status().kind) {
    case CleanupRowStatus::Kind::notSafe:
        if (row.gate.kind == GateCheck::Kind::refused) {
            const std::size_t shown = std::min<std::size_t>(row.gate.reasons.size(), 5);
            for (std::size_t index = 0; index < shown; ++index) texts.push_back(QString::fromStdString(row.gate.reasons[index]));
        }
        break;
    case CleanupRowStatus::Kind::notArchived:
    case CleanupRowStatus::Kind::importNeeded:
        for (const auto& blocker : row.blockers()) texts.push_back(QString::fromStdString(blocker.message()));
        break;
    case CleanupRowStatus::Kind::safe:
    case CleanupRowStatus::Kind::checking:
    case CleanupRowStatus::Kind::notOnPhone: break;
    }
    return texts;
}

std::optional<Toast> confirmationToast(const std::vector<cleanup::RemovalConfirmation>& confirmations) {
    if (confirmations.empty()) return std::nullopt;
    const bool allIntact = std::all_of(confirmations.begin(), confirmations.end(),
                                       [](const auto& confirmation) { return confirmation.allStillArchived(); });
    if (!allIntact) {
        return Toast(QStringLiteral("The import found messages removed from the phone that are not intact in the "
                                    "archive. See Cleanup."),
                     Toast::Kind::failure, 8);
    }
    std::int64_t removed = 0;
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
