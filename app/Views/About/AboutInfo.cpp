/*
 * Turns a table of build facts into a small value and words it for the About window and the
 * clipboard. bundleInfoDictionary writes the keys that fromInfoDictionary reads, so a key has to
 * change in both. Whether a commit is present decides between the release and development wording
 * in the text methods.
 */
#include "Views/About/AboutInfo.h"

#include "BuildInfo.h"

#include <algorithm>

namespace cobaltmere::app {

namespace {

// A missing key gives an invalid QVariant, which fails the type test just as a number does;
// nothing is converted to text.
QString textOrUnknown(const QVariantMap& info, const QString& key) {
    const QVariant value = info.value(key);
    if (value.typeId() != QMetaType::QString) return QStringLiteral("unknown");
    const QString text = value.toString();
    return text.isEmpty() ? QStringLiteral("unknown") : text;
}

}  // namespace

AboutInfo AboutInfo::fromInfoDictionary(const QVariantMap& info) {
    AboutInfo result;
    result.version = textOrUnknown(info, QStringLiteral("CFBundleShortVersionString"));
    result.build = textOrUnknown(info, QStringLiteral("CFBundleVersion"));
    const QVariant commit = info.value(QStringLiteral("CobaltmereSourceCommit"));
    if (commit.typeId() == QMetaType::QString) {
        const QString trimmed = commit.toString().trimmed();
        // Anything but a full commit leaves the field absent, so a shortened hash is shown as a
        // development build.
        if (isFullCommit(trimmed)) result.commit = trimmed;
    }
    return result;
}

QVariantMap AboutInfo::bundleInfoDictionary() {
    return {
        {QStringLiteral("CFBundleShortVersionString"), QString::fromUtf8(buildinfo::kShortVersion)},
        {QStringLiteral("CFBundleVersion"), QString::fromUtf8(buildinfo::kBuildVersion)},
        {QStringLiteral("CobaltmereSourceCommit"), QString::fromUtf8(buildinfo::kSourceCommit)},
    };
}

// Upper-case digits are refused, and the caller trims beforehand because white space would count
// towards the 40.
bool AboutInfo::isFullCommit(const QString& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

QString AboutInfo::clipboardText() const {
    return QStringLiteral("Cobaltmere ") + version + QStringLiteral(" (") + build + QStringLiteral(")") +
           (commit ? QStringLiteral(", commit ") + *commit : QStringLiteral(", development build"));
}

QString AboutInfo::versionLine() const {
    return QStringLiteral("Version ") + version + QStringLiteral(" (") + build + QStringLiteral(")");
}

QString AboutInfo::commitLine() const {
    // Shortened for display only; the tool tip and the clipboard text carry all 40 digits.
    return commit ? QStringLiteral("Commit ") + commit->left(12) : QStringLiteral("Development build");
}

QString AboutInfo::commitToolTip() const {
    return commit ? *commit : QStringLiteral("This build was not made by the release script, so it names no commit.");
}

}  // namespace cobaltmere::app
