/*
 * Brings the source's handles, chats and the links between them into the archive, adding only what
 * it lacks, and leaves in the run the maps from source row ids to archive ids. Archived rows are
 * first loaded into memory under what identifies them across imports: address and service for a
 * handle, guid for a chat. One transaction then walks the handles and, after them, the chats,
 * because links and one-to-one chat names are resolved through the maps the handles fill. Rows
 * found in the archive are reused unchanged.
 */
#include "Importer/ImportEngine.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include <map>
#include <set>
#include <string>
#include <utility>

namespace cobaltmere::importer {

namespace {

constexpr const char* kArchivedHandles = "SELECT id, address, service FROM handle";
constexpr const char* kArchivedChats = "SELECT id, guid FROM chat";
constexpr const char* kArchivedLinks = "SELECT chat_id, handle_id FROM chat_handle";
constexpr const char* kInsertHandle =
    "INSERT INTO handle (address, service, country, normalized, first_import_id) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertChat =
    "INSERT INTO chat (guid, chat_identifier, service, style, display_name, group_id, first_import_id)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertLink = "INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)";

// The name a chat is searched by in this run: its own name, else its one-to-one partner's
// contact name or display address, else its identifier.
std::string chatName(const messagesource::SourceChat& chat, const RunState& run,
                     const messagesource::PhoneNumberNormalizer& phones) {
    // An empty display name counts as no name, so the search falls through to the partner.
    if (chat.displayName && !chat.displayName->empty()) return *chat.displayName;
    if (!chat.isGroup() && !chat.handleRowIDs.empty()) {
        const auto address = run.handleAddresses.find(chat.handleRowIDs.front());
        if (address != run.handleAddresses.end()) {
            // Contact names are looked up by normalized address, so the handle's raw address has
            // to be normalized first.
            const auto name = run.contactNames.find(messagesource::ContactNormalizer::normalize(address->second, phones));
            if (name != run.contactNames.end()) return name->second;
            return messagesource::PhoneNumberFormatter::format(address->second);
        }
    }
    // Reached by unnamed groups and by one-to-one chats whose handle is absent or unknown to the
    // run; the result may be empty.
    return chat.chatIdentifier.value_or("");
}

}  // namespace

void ImportEngine::importHandlesAndChats(RunState& run) {
    if (!run.sms) return;
    sqlitekit::Connection& db = connection();

    // The service is part of the key: one address used with two services is two handles.
    std::map<std::pair<std::string, std::string>, std::int64_t> handles;
    for (const sqlitekit::Row& row : db.query(kArchivedHandles)) {
        const auto id = row.int64("id");
        const auto address = row.string("address");
        const auto service = row.string("service");
        if (id && address && service) handles.emplace(std::make_pair(*address, *service), *id);
    }
    std::map<std::string, std::int64_t> chats;
    for (const sqlitekit::Row& row : db.query(kArchivedChats)) {
        const auto id = row.int64("id");
        const auto guid = row.string("guid");
        if (id && guid) chats.emplace(*guid, *id);
    }
    // Both sides are archive ids, not the source's row ids.
    std::set<std::pair<std::int64_t, std::int64_t>> links;
    for (const sqlitekit::Row& row : db.query(kArchivedLinks)) {
        const auto chatID = row.int64("chat_id");
        const auto handleID = row.int64("handle_id");
        if (chatID && handleID) links.emplace(*chatID, *handleID);
    }

    sqlitekit::Statement insertHandle = db.prepare(kInsertHandle);
    sqlitekit::Statement insertChat = db.prepare(kInsertChat);
    sqlitekit::Statement insertLink = db.prepare(kInsertLink);
    // The source is read in full before the transaction opens, so the archive's write lock is not
    // held during these reads.
    const std::vector<messagesource::SourceHandle> sourceHandles = run.sms->handles();
    const std::vector<messagesource::SourceChat> sourceChats = run.sms->chats();
    archive::ImportReport::Counts& counts = run.report.counts;

    db.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        for (const messagesource::SourceHandle& handle : sourceHandles) {
            auto key = std::make_pair(handle.address, handle.service);
            auto found = handles.find(key);
            if (found == handles.end()) {
                insertHandle
                    .bind(handle.address, handle.service, handle.country,
                          messagesource::ContactNormalizer::normalize(handle.address, options.phones), run.runID)
                    .run();
                // The new id must be read before another insert on this connection. Adding it to
                // the map lets a later source row with the same address and service reuse it.
                found = handles.emplace(std::move(key), db.lastInsertRowID()).first;
                ++counts.handlesNew;
            }
            // Set for archived handles as well as new ones, since the chats below find their
            // members only through these maps.
            run.handleIDs[handle.rowID] = found->second;
            run.handleAddresses[handle.rowID] = handle.address;
        }

        for (const messagesource::SourceChat& chat : sourceChats) {
            auto found = chats.find(chat.guid.rawValue());
            if (found == chats.end()) {
                // A chat without an identifier is stored with its guid in that place, and one
                // without a service with an empty string.
                insertChat
                    .bind(chat.guid.rawValue(), chat.chatIdentifier.value_or(chat.guid.rawValue()),
                          chat.serviceName.value_or(""), chat.style, chat.displayName, chat.groupID, run.runID)
                    .run();
                found = chats.emplace(chat.guid.rawValue(), db.lastInsertRowID()).first;
                ++counts.chatsNew;
            }
            const std::int64_t chatID = found->second;
            run.chatIDs[chat.rowID] = chatID;
            for (const std::int64_t handleRowID : chat.handleRowIDs) {
                const auto handleID = run.handleIDs.find(handleRowID);
                // A member the source's handle list did not contain has no archive id, so its link
                // is skipped.
                if (handleID == run.handleIDs.end()) continue;
                // The set reports whether the pair was new, which skips archived links and repeats
                // alike. If source handles 3 and 9 both map to archive handle 12, a chat listing
                // both gets one link.
                if (links.emplace(chatID, handleID->second).second) insertLink.bind(chatID, handleID->second).run();
            }
            run.chatNames[chatID] = chatName(chat, run, options.phones);
        }
    });
}

}  // namespace cobaltmere::importer
