/*
 * Holds the table and column names and turns them into the two authorizer policies. Both policies
 * build their set from ProtectedTables::all through protectedTableSet(), so a table added there
 * reaches readers and the writer alike; they differ in the updatable columns and in the final
 * flag.
 */
#include "Archive/ProtectedTables.h"

namespace cobaltmere::archive {

namespace {

constexpr std::string_view kImportRun = "import_run";
constexpr std::string_view kSearchShadowPrefix = "message_fts_";

std::set<std::string> protectedTableSet() {
    std::set<std::string> tables;
    for (const std::string_view table : ProtectedTables::all) tables.emplace(table);
    return tables;
}

}  // namespace

// The declared size must follow the list: a 28th name fails to compile, while a removed one leaves
// an empty name at the end.
const std::array<std::string_view, 27> ProtectedTables::all = {
    "import_run",
    "import_source",
    "maintenance_run",
    "handle",
    "contact",
    "contact_override",
    "contact_suggestion",
    "contact_suggestion_rejection",
    "contact_suggestion_rejection_reset",
    "assistant_visibility",
    "chat",
    "chat_handle",
    "message",
    "message_version",
    "message_part",
    "message_link",
    "attachment",
    "attachment_blob",
    "attachment_blob_link",
    "attachment_state",
    "attachment_companion",
    "attachment_alias",
    "sighting",
    "recently_deleted",
    "recently_deleted_part",
    "cleanup_checklist",
    "import_problem",
};

const std::array<std::string_view, 3> ProtectedTables::exempt = {"archive_meta", "conversation_stats", "message_fts"};

const std::set<std::string>& ProtectedTables::importRunUpdatableColumns() {
    static const std::set<std::string> columns = {
        "finished_at", "status", "report_json", "source_message_count", "source_attachment_count",
    };
    return columns;
}

bool ProtectedTables::isSearchShadowTable(std::string_view table) { return table.starts_with(kSearchShadowPrefix); }

std::array<std::string, 3> ProtectedTables::triggerNames(std::string_view table) {
    // For "chat" this gives chat_no_delete, chat_no_update and chat_no_replace.
    const std::string name(table);
    return {name + "_no_delete", name + "_no_update", name + "_no_replace"};
}

sqlitekit::AuthorizerPolicy ProtectedTables::readerPolicy() {
    return sqlitekit::AuthorizerPolicy(protectedTableSet(), {}, true);
}

sqlitekit::AuthorizerPolicy ProtectedTables::writerPolicy() {
    // Only import_run gets an entry, so a run's row can be finished after its insertion while its
    // other columns stay fixed.
    return sqlitekit::AuthorizerPolicy(protectedTableSet(), {{std::string(kImportRun), importRunUpdatableColumns()}},
                                       false);
}

}  // namespace cobaltmere::archive
