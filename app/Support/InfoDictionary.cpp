/*
 * Gathers the constants fixed at build time into one map, and reads text entries back out of such
 * a map under a single rule. Empty texts are dropped on the way in; blank or unexpanded ones are
 * refused on the way out, so a caller of infoEntry sees both as missing.
 */
#include "Support/InfoDictionary.h"

#include "BuildInfo.h"
#include "BuildChannels.h"

namespace cobaltmere::app {

namespace {

void putText(QVariantMap& info, const char* key, const char* value) {
    if (value != nullptr && value[0] != '\0') info.insert(QString::fromUtf8(key), QString::fromUtf8(value));
}

}  // namespace

QVariantMap infoDictionary() {
    QVariantMap info;
    putText(info, "CFBundleShortVersionString", buildinfo::kShortVersion);
    putText(info, "CFBundleVersion", buildinfo::kBuildVersion);
    putText(info, "CobaltmereSourceCommit", buildinfo::kSourceCommit);
    putText(info, "CrashReportingDSN", buildchannels::kCrashReportingDSN);
    putText(info, "CrashReportingProvider", buildchannels::kCrashReportingProvider);
    putText(info, "CrashReportingEnvironment", buildchannels::kCrashReportingEnvironment);
    putText(info, "CobaltmereUpdatePublicKey", buildchannels::kUpdatePublicKey);
    putText(info, "CobaltmereUpdateFeedURL", buildchannels::kUpdateFeedURL);
    info.insert(QStringLiteral("CobaltmereUpdateAutomaticChecks"), buildchannels::kUpdateAutomaticChecks);
    return info;
}

QString infoEntry(const QVariantMap& info, const QString& key) {
    const QVariant value = info.value(key);
    // Also turns away the Boolean entry, which toString would otherwise give as "true" or "false".
    if (value.typeId() != QMetaType::QString) return {};
    const QString trimmed = value.toString().trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QStringLiteral("$("))) return {};
    return trimmed;
}

}  // namespace cobaltmere::app
