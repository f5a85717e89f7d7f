#pragma once

#include "Agents/AgentAccessModel.h"
#include "MCP/MCPActivityLog.h"
#include "MCP/MCPConnection.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace cobaltmere::app::AgentsText {

// The server's status line, and its symbol and tint (a colour token name or "secondary").
QString statusText(const AgentAccessModel::Status& status, bool paused);
QString statusSymbol(const AgentAccessModel::Status& status, bool paused);
enum class Tint { secondary, green, orange, red };
Tint statusTint(const AgentAccessModel::Status& status, bool paused);

// The granted scopes in words: "attachment files and full message text".
QString scopeList(const mcp::MCPScopeSet& scopes);
// A connection row's second line.
QString summary(const mcp::MCPConnection& connection, bool unreadable);

// An activity row's two lines, symbol and whether its symbol is orange.
QString activityTitle(const mcp::MCPActivityEntry& entry);
QString activityDetail(const mcp::MCPActivityEntry& entry);
QString activitySymbol(mcp::MCPActivityEntry::Outcome outcome);
bool activityIsWarning(mcp::MCPActivityEntry::Outcome outcome);

// A port typed by the owner: digits with an optional leading "+", at most 65535; no trimming.
std::optional<std::uint16_t> readPort(const QString& text);
// The setup text with every occurrence of the token masked: twelve bullets and its last four.
QString masked(const QString& text, const QString& token);

}  // namespace cobaltmere::app::AgentsText
