#pragma once

#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <string_view>

// The per-chat figures the conversation list shows (name, last date, message count, bytes held
// verified, bytes still on the phone, attachments the phone lacks), kept in the derived table
// conversation_stats, one row per chat. The table is rebuilt whole at the end of every import
// run and capture pass; nothing else writes it.
namespace cobaltmere::archive {

struct ConversationStats {
    ConversationStats() = delete;

    // Replaces every row of conversation_stats in one IMMEDIATE transaction on `connection`, the
    // archive's read-write connection. `latestImport` is the backup run whose findings count as
    // "on the phone" and "missing": after a backup import, that run's own id; after a capture
    // pass, ImportSources::latestCompletedBackupRun, or 0 (which matches no run) when none has
    // completed.
    //
    // A chat's name is its display name when not empty; else, for a one-to-one chat, its first
    // participant (lowest handle id) by contact name or address; else the first four
    // participants so named, joined with ", "; else its chat identifier. Reactions are not
    // counted as messages; hidden attachments add no bytes but count as missing.
    //
    // Throws the connection's SQLiteError (busy, authorizer, schema); the transaction is then
    // rolled back and the previous rows stay. Other connections see the old rows or the new,
    // never an empty table. Must not be called inside an open transaction.
    static void rebuild(sqlitekit::Connection& connection, std::int64_t latestImport);

    // The statement that fills the table, with the one parameter ?1 = latestImport.
    static const std::string_view insertSQL;
};

}  // namespace cobaltmere::archive
