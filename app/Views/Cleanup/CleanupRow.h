#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Cleanup/CleanupRanker.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The second check that a row the advisor calls safe must pass before the screen calls it safe.
struct GateCheck {
    enum class Kind { refused, notNeeded, pending, approved };

    Kind kind = Kind::notNeeded;
    // The reasons to show, for refused.
    std::vector<std::string> reasons;

    static GateCheck refused(std::vector<std::string> reasons) { return {Kind::refused, std::move(reasons)}; }
    static GateCheck notNeeded() { return {Kind::notNeeded, {}}; }
    static GateCheck pending() { return {Kind::pending, {}}; }
    static GateCheck approved() { return {Kind::approved, {}}; }

    friend bool operator==(const GateCheck&, const GateCheck&) = default;
};

// A row's combined status, with its label and its place when the table sorts by status.
struct CleanupRowStatus {
    enum class Kind { notArchived, safe, checking, importNeeded, notSafe, notOnPhone };

    Kind kind = Kind::notOnPhone;
    // Items not archived, for notArchived.
    std::int64_t count = 0;

    // "Safe to delete", "Checking", "1,234 not archived", "Import needed", "Not safe",
    // "Not on phone"; the count grouped by the current locale.
    QString label() const;
    // Safe 0, checking 1, not archived 2, import needed 3, not safe 4, not on phone 5.
    int order() const;

    // A row is never safe before the second check approved it; a safe chat beside a chat with
    // nothing on the phone does not make the row safe either.
    static CleanupRowStatus resolve(const std::vector<cleanup::CleanupStatus>& parts, const GateCheck& gate);

    friend bool operator==(const CleanupRowStatus&, const CleanupRowStatus&) = default;
};

// One row of the Cleanup table: a conversation, or a chat that no listed conversation holds,
// with the advisor's entries for its chats. A plain value; only `gate` changes once built.
struct CleanupRow {
    std::int64_t id = 0;
    std::string name;
    std::string chatIdentifier;
    bool isGroup = false;
    // Every chat of the conversation, those the phone did not hold included.
    std::set<std::int64_t> chatIDs;
    // The advisor's entries for the row's chats, in ranking order; may be empty.
    std::vector<cleanup::ConversationCleanup> parts;
    bool hasChecklist = false;
    GateCheck gate;

    // The rows in display order: bytes on the phone, then messages on the phone (both most
    // first), then id. A conversation with a checklist keeps a row after the phone let go of
    // its chats; a chat without a listed conversation is a row of its own.
    static std::vector<CleanupRow> rows(const cleanup::CleanupRanking& ranking,
                                        const std::vector<archive::ConversationSummary>& conversations,
                                        const std::set<std::int64_t>& checklistChats);
    // The lists' global reasons once each in first order, `nothingOnPhone` only when every list
    // has it, then the counted reasons added up per kind in a fixed order.
    static std::vector<cleanup::CleanupBlocker> merge(const std::vector<std::vector<cleanup::CleanupBlocker>>& lists);

    CleanupRowStatus status() const;
    // The declared sizes of the attachments on the phone, those the backup lacked included.
    std::int64_t onPhoneBytes() const;
    std::int64_t messagesOnPhone() const;
    // Archived items over items on the phone, over every part; 0 when nothing is on the phone.
    double archivedFraction() const;
    // The chats the latest completed import saw: what an action on the row acts on.
    std::set<std::int64_t> chatsOnPhone() const;
    std::vector<cleanup::CleanupBlocker> blockers() const;
    // The address that opens the conversation in Messages, an iMessage chat's first.
    std::optional<std::string> messagesURL() const;
    // Why there is no address; absent exactly when there is one.
    std::optional<std::string> openInMessagesDisabledReason() const;

    friend bool operator==(const CleanupRow&, const CleanupRow&) = default;
};

}  // namespace cobaltmere::app
