/*
 * Builds the captions and body lines of version history entries from the values passed in, putting
 * fixed wording wherever a date or text is absent.
 */
#include "Views/Transcript/VersionHistoryText.h"

#include "Support/DateText.h"
#include "Views/Transcript/TranscriptFormat.h"

namespace cobaltmere::app::VersionHistoryText {

// Being the latest wins over being unsent, so the newest version of an unsent message reads
// "Latest, captured …" without the unsent suffix.
QString captured(const archive::MessageVersionInfo& version, bool isLatest, bool isUnsent) {
    const QString when = version.capturedAt ? DateText::dateAndTime(*version.capturedAt) : QStringLiteral("by an import");
    if (isLatest) return QStringLiteral("Latest, captured ") + when;
    if (isUnsent) return QStringLiteral("Captured ") + when + QStringLiteral(", before it was unsent");
    return QStringLiteral("Captured ") + when;
}

QString edited(const archive::PhoneEditRecord& record) {
    if (!record.date) return QStringLiteral("Earlier version");
    return QStringLiteral("Edited ") + DateText::dateAndTime(*record.date);
}

BodyLine bodyLine(const std::optional<std::u16string>& text, std::string_view state) {
    QString trimmed;
    // A missing text leaves `trimmed` empty, so it takes the same placeholder path as "  \n".
    if (text) trimmed = QString(reinterpret_cast<const QChar*>(text->data()), static_cast<qsizetype>(text->size())).trimmed();
    if (!trimmed.isEmpty()) return {trimmed, false};
    return {state == "empty" ? QStringLiteral("No text") : TranscriptFormat::noBody(), true};
}

}  // namespace cobaltmere::app::VersionHistoryText
