#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace cobaltmere::app {

// The build's identity as the About window shows it. A plain value.
struct AboutInfo {
    // "CFBundleShortVersionString"; "unknown" when missing, not text, or empty (never trimmed).
    QString version;
    // "CFBundleVersion", by the same rule.
    QString build;
    // "CobaltmereSourceCommit", trimmed, when it is a full commit; absent in a development build.
    std::optional<QString> commit;

    bool operator==(const AboutInfo&) const = default;

    // From the build's information table (text keys, values of any type). Never fails.
    static AboutInfo fromInfoDictionary(const QVariantMap& info);
    // The information table of this build, from the generated build facts.
    static QVariantMap bundleInfoDictionary();
    // Exactly 40 characters, each 0-9 or a-f.
    static bool isFullCommit(const QString& text);
    // "Cobaltmere 1.2 (3), commit <40 digits>" or "…, development build"; one line.
    QString clipboardText() const;
    // "Version 1.2 (3)".
    QString versionLine() const;
    // "Commit " and the first 12 digits, or "Development build".
    QString commitLine() const;
    // The full commit, or the sentence that says why there is none.
    QString commitToolTip() const;
};

}  // namespace cobaltmere::app
