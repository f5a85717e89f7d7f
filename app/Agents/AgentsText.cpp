/*
 * Turns the server's status, a connection or an activity entry into the words, symbol names and
 * tints that show it, and handles two pieces of settings text, a typed port and a token to hide.
 * The functions keep no state between calls. The three status functions take the same status and
 * paused flag and must agree: paused matters only while the server is running. The activity
 * functions likewise describe one entry or its outcome from different sides.
 */
#include "Agents/AgentsText.h"

#include "MCP/ArchiveTools.h"
#include "Support/DateText.h"
#include "Support/LinuxWording.h"

#include <QStringList>

namespace cobaltmere::app::AgentsText {

using Kind = AgentAccessModel::Status::Kind;
using Outcome = mcp::MCPActivityEntry::Outcome;

QString statusText(const AgentAccessModel::Status& status, bool paused) {
    switch (status.kind) {
    case Kind::running:
        if (paused) return QStringLiteral("Paused. Assistants are told access is paused.");
        return QStringLiteral("Running at http://127.0.0.1:%1/mcp").arg(status.port);
    case Kind::failed: return QString::fromStdString(status.message);
    case Kind::off: return QStringLiteral("Off");
    case Kind::waitingForArchive: return QStringLiteral("Waiting for the archive to open");
    case Kind::starting: return QStringLiteral("Starting");
    }
    // Reached only when the kind is none of the listed values. The switch has no default, so a
    // compiler that checks enum switches can point out a newly added kind.
    return {};
}

QString statusSymbol(const AgentAccessModel::Status& status, bool paused) {
    switch (status.kind) {
    case Kind::running: return paused ? QStringLiteral("pause.circle.fill") : QStringLiteral("checkmark.circle.fill");
    case Kind::failed: return QStringLiteral("exclamationmark.triangle.fill");
    case Kind::off: return QStringLiteral("circle");
    case Kind::waitingForArchive:
    case Kind::starting: return QStringLiteral("clock");
    }
    return {};
}

Tint statusTint(const AgentAccessModel::Status& status, bool paused) {
    switch (status.kind) {
    case Kind::running: return paused ? Tint::orange : Tint::green;
    case Kind::failed: return Tint::red;
    // Off, waiting and starting share this tint, and a kind added later would get it too without a
    // compiler warning.
    default: return Tint::secondary;
    }
}

QString scopeList(const mcp::MCPScopeSet& scopes) {
    QStringList titles;
    // The length is passed along with the data because a string view need not end in a null
    // character.
    for (const mcp::MCPScope scope : scopes) titles << QString::fromUtf8(mcp::settingName(scope).data(), static_cast<int>(mcp::settingName(scope).size()));
    // Sorting comes before lowercasing, so the order is that of the titles as originally
    // capitalised.
    titles.sort();
    for (QString& title : titles) title = title.toLower();
    return titles.join(QStringLiteral(" and "));
}

QString summary(const mcp::MCPConnection& connection, bool unreadable) {
    // An unreadable token hides the scopes and the last use altogether. Otherwise a connection
    // with no scopes and no use reads "Names and excerpts only. Last used never".
    if (unreadable) return linuxWording(QStringLiteral("Its token could not be read from the Keychain. Revoke it and add it again."));
    const QString first = connection.scopes.empty() ? QStringLiteral("Names and excerpts only")
                                                    : QStringLiteral("Also ") + scopeList(connection.scopes);
    const QString used = connection.lastUsedAt ? DateText::dateAndTime(*connection.lastUsedAt) : QStringLiteral("never");
    return first + QStringLiteral(". Last used ") + used;
}

QString activityTitle(const mcp::MCPActivityEntry& entry) {
    // Tool names are looked up first, then the fixed protocol actions; an action that matches
    // neither is shown as it was recorded.
    if (const auto* tool = mcp::ArchiveTools::definition(entry.action)) return QString::fromStdString(tool->title);
    if (entry.action == "initialize") return QStringLiteral("Connected");
    if (entry.action == "tools/list") return QStringLiteral("Listed the tools");
    if (entry.action == "unknown tool") return QStringLiteral("Asked for a tool that does not exist");
    return QString::fromStdString(entry.action);
}

QString activityDetail(const mcp::MCPActivityEntry& entry) {
    // Parts appear in the order connection, outcome, client. Connection "A", one result and client
    // "B" give "A, 1 result, B". A refused entry adds no outcome text, nor does a successful one
    // without a count.
    QStringList parts;
    if (entry.connection) parts << QString::fromStdString(*entry.connection);
    switch (entry.outcome) {
    case Outcome::ok:
        if (entry.resultCount) {
            parts << (*entry.resultCount == 1 ? QStringLiteral("1 result")
                                              : QStringLiteral("%1 results").arg(*entry.resultCount));
        }
        break;
    case Outcome::toolError: parts << QStringLiteral("Not answered"); break;
    case Outcome::refused: break;
    case Outcome::unavailable: parts << QStringLiteral("Paused or no archive open"); break;
    case Outcome::denied: parts << QStringLiteral("Not allowed for this connection"); break;
    case Outcome::limited: parts << QStringLiteral("Over its limit"); break;
    }
    if (entry.client) parts << QString::fromStdString(*entry.client);
    // With no parts at all the result is a single space, not an empty string.
    return parts.isEmpty() ? QStringLiteral(" ") : parts.join(QStringLiteral(", "));
}

QString activitySymbol(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok: return QStringLiteral("text.magnifyingglass");
    case Outcome::toolError: return QStringLiteral("questionmark.circle");
    case Outcome::refused:
    case Outcome::denied: return QStringLiteral("lock.fill");
    case Outcome::unavailable: return QStringLiteral("pause.circle");
    case Outcome::limited: return QStringLiteral("speedometer");
    }
    return {};
}

bool activityIsWarning(Outcome outcome) { return outcome != Outcome::ok; }

std::optional<std::uint16_t> readPort(const QString& text) {
    QStringView digits(text);
    if (digits.startsWith(u'+')) digits = digits.mid(1);
    if (digits.isEmpty()) return std::nullopt;
    unsigned value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c.unicode() - u'0');
        // Testing after each digit keeps the value too small to overflow, however long the text.
        // "65536" passes 6553, reaches 65536 and is rejected. Zero is accepted, so a caller
        // needing a higher minimum must check it.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

QString masked(const QString& text, const QString& token) {
    // An empty search string would match between characters and scatter the mask through the text.
    if (token.isEmpty()) return text;
    QString copy = text;
    return copy.replace(token, QString(12, QChar(0x2022)) + token.right(4));
}

}  // namespace cobaltmere::app::AgentsText
