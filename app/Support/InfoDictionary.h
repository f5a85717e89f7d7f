#pragma once

#include <QString>
#include <QVariantMap>

namespace cobaltmere::app {

// The build's information table: the entries a Mac program keeps in its information property
// list, fixed by CMake when the program is built. Services that a build may or may not offer
// (crash reports, updates) read their entries from here; a default build leaves them empty, or
// at a placeholder, and so offers neither.
//
// Keys: "CFBundleShortVersionString", "CFBundleVersion", "CobaltmereSourceCommit",
// "CrashReportingDSN", "CrashReportingProvider", "CrashReportingEnvironment" (texts), and the
// updater's "CobaltmereUpdatePublicKey", "CobaltmereUpdateFeedURL" (texts) and
// "CobaltmereUpdateAutomaticChecks" (a Boolean). A text entry the build left empty is absent.
QVariantMap infoDictionary();

// The value of a text entry under the build table's rule: present only when it is a text that,
// trimmed of white space at both ends, is not empty and does not begin with "$(" (a build
// setting left unexpanded). The trimmed text; a null QString when missing.
QString infoEntry(const QVariantMap& info, const QString& key);

// The product's website, as the panes write it.
inline constexpr const char* kProductDomain = "cobaltmere.app";

}  // namespace cobaltmere::app
