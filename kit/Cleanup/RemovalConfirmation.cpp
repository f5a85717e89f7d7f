/*
 * Works out what left the phone after a cleanup checklist was opened, by comparing which messages
 * two imports of the same device saw. A checklist remembers the import it was opened against, and
 * the next completed import of that device closes it; messages seen by the first and not by the
 * second count as removed. The outer readers run their queries in one deferred transaction, and
 * the helpers they share rely on that transaction instead of opening their own. checklistProgress
 * joins these results, then has the archive verify the removed messages once the transaction is
 * over.
 */
#include "Cleanup/RemovalConfirmation.h"

#include "Cleanup/CleanupReader.h"

#include <map>
#include <memory>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

namespace cobaltmere::cleanup {

namespace {

using sqlitekit::Connection;

// A deferred SQLite transaction takes its read snapshot at the first read, and later reads see the
// same state. An import committed between two queries of the body therefore cannot mix old and new
// rows in one answer.
template <typename Body>
auto deferredConfirmation(Connection& connection, Body&& body) {
    return connection.transaction(Connection::TransactionKind::deferred, std::forward<Body>(body));
}

// Messages of the chats that import ?1 saw and import ?2 did not.
std::string removedMessagesSQL(const std::set<std::int64_t>& chatIDs) {
    // The parameters are numbered so that removedBytes can embed this query and use ?1 again with
    // the same two bindings. If the first import saw messages 1, 2 and 3 and the second saw 1, 3
    // and 4, only 2 is selected.
    return "SELECT m.id FROM message m\nWHERE m.chat_id IN (" + CleanupReader::idList(chatIDs) +
           ")\n  AND EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = m.id)\n"
           "  AND NOT EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?2 AND s.message_id = m.id)";
}

std::optional<ChecklistRecord> checklistOf(const sqlitekit::Row& row) {
    const auto id = row.int64("id");
    const auto chatID = row.int64("chat_id");
    const auto openedAt = row.real("opened_at");
    const auto importID = row.int64("import_id_at_open");
    // A row lacking any of the four values gives nothing, and the readers skip it instead of
    // filling in a default.
    if (!id || !chatID || !openedAt || !importID) return std::nullopt;
    return ChecklistRecord{*id, *chatID, dateFromSeconds(*openedAt), *importID};
}

}  // namespace

std::string groupedCount(std::int64_t count) {
    // The status must start as success, because ICU calls do nothing when handed a failure. An
    // error in an earlier call stays in it, so the single check after toString covers the whole
    // chain.
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                               .formatInt(count, status)
                               .toString(status);
    // The count is still shown when formatting fails, only without digit grouping.
    if (U_FAILURE(status)) return std::to_string(count);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

Date RemovalConfirmation::since() const { return openedAgainst.backupDate.value_or(checklist.openedAt); }

bool RemovalConfirmation::allStillArchived() const {
    // The counts are compared because an intact report may cover too little: one that examined 2
    // of 3 removed messages does not pass.
    return presence.isIntact() && presence.messagesChecked == removedCount();
}

std::string RemovalConfirmation::summary(const std::function<std::string(Date)>& formatDate,
                                         const std::function<std::string(std::int64_t)>& formatBytes) const {
    const std::string date = formatDate(since());
    const int count = removedCount();
    // Returns before formatBytes is needed, so that callback is used only when something was
    // removed.
    if (count == 0) return "Nothing in this conversation was removed from the phone since " + date + ".";
    const std::string countText = count == 1 ? "1 message" : groupedCount(count) + " messages";
    std::string text = "Removed from phone since " + date + ": " + countText + ", " + formatBytes(removedBytes) + ".";
    if (allStillArchived()) return text + " All still in the archive.";
    // The report's own count decides the wording: 1 gives "1 item is", 3 gives "3 items are".
    const int problems = presence.problemCount();
    const std::string items = problems == 1 ? "1 item is" : std::to_string(problems) + " items are";
    return text + " " + items + " not intact in the archive. Run Verify archive now in Settings › Storage.";
}

std::vector<ChecklistRecord> CleanupReader::checklists(std::int64_t chatID) {
    return deferredConfirmation(connection, [&] {
        std::vector<ChecklistRecord> records;
        auto statement = connection.prepare(
            "SELECT id, chat_id, opened_at, import_id_at_open FROM cleanup_checklist\nWHERE chat_id = ? ORDER BY id");
        statement.bind(chatID);
        while (const auto row = statement.step()) {
            if (auto record = checklistOf(*row)) records.push_back(*record);
        }
        return records;
    });
}

std::vector<ChecklistRecord> CleanupReader::checklistRows(const std::set<std::int64_t>& chatIDs) {
    // Opens no transaction; closedChecklists and checklistProgress call it inside one. Both let
    // later rows replace earlier ones, so the ascending id order is what makes the newest
    // checklist win.
    std::vector<ChecklistRecord> records;
    auto statement =
        connection.prepare("SELECT id, chat_id, opened_at, import_id_at_open FROM cleanup_checklist\nWHERE chat_id IN (" +
                           idList(chatIDs) + ") ORDER BY id");
    while (const auto row = statement.step()) {
        if (auto record = checklistOf(*row)) records.push_back(*record);
    }
    return records;
}

std::optional<std::int64_t> CleanupReader::closingImport(std::int64_t openedAgainst) {
    // Only a backup of the same phone can show what left that phone.
    return connection.scalarInt(
        "SELECT id FROM backup_import_run WHERE status = 'completed' AND id > ?1\n"
        "  AND backup_udid = (SELECT backup_udid FROM import_run WHERE id = ?1) ORDER BY id LIMIT 1",
        openedAgainst);
}

std::vector<CleanupReader::ClosedChecklist> CleanupReader::closedChecklists(const std::set<std::int64_t>& chatIDs) {
    // Keeps one checklist for each opening import, the one with the highest id. The map also sorts
    // by import, and checklistProgress depends on that when it takes the last element. With
    // checklists 1 and 2 opened against import 5 and checklist 3 against import 4, the order is 3,
    // then 2.
    std::map<std::int64_t, ChecklistRecord> newestByImport;
    for (const ChecklistRecord& record : checklistRows(chatIDs)) newestByImport.insert_or_assign(record.importIDAtOpen, record);
    std::vector<ClosedChecklist> closed;
    for (const auto& [importID, record] : newestByImport) {
        const auto closing = closingImport(importID);
        // No later completed import of the device yet, so this checklist is still open and has
        // proved nothing.
        if (!closing) continue;
        auto openedAgainst = run(importID);
        if (!openedAgainst) continue;
        auto closedBy = run(*closing);
        if (!closedBy) continue;
        closed.push_back(ClosedChecklist{record, std::move(*openedAgainst), std::move(*closedBy)});
    }
    return closed;
}

std::vector<std::int64_t> CleanupReader::removedMessageIDs(const std::set<std::int64_t>& chatIDs, std::int64_t before,
                                                           std::int64_t after) {
    auto statement = connection.prepare(removedMessagesSQL(chatIDs) + " ORDER BY m.id");
    // The binding order fixes the direction: swapping the two would list messages that appeared on
    // the phone instead of those that left it.
    statement.bind(before, after);
    std::vector<std::int64_t> ids;
    while (const auto row = statement.step()) {
        if (const auto id = row->int64("id")) ids.push_back(*id);
    }
    return ids;
}

std::int64_t CleanupReader::removedBytes(const std::set<std::int64_t>& chatIDs, std::int64_t before,
                                         std::int64_t after) {
    // EXISTS only tests for a verified state, so an attachment is summed once however many state
    // rows match; a join could count it repeatedly. A sum over no rows is NULL in SQL, which
    // coalesce turns into 0. With a verified attachment of 100 bytes, a hidden one of 50 and an
    // unverified one of 30, the result is 100.
    auto statement = connection.prepare(
        "SELECT coalesce(sum(a.total_bytes), 0) AS bytes FROM attachment a\nWHERE a.hide_attachment = 0\n"
        "  AND a.message_id IN (" +
        removedMessagesSQL(chatIDs) +
        ")\n  AND EXISTS (SELECT 1 FROM attachment_state st WHERE st.attachment_id = a.id\n"
        "                AND st.import_id = ?1 AND st.state = 'verified')");
    statement.bind(before, after);
    const auto row = statement.step();
    return row ? row->int64("bytes").value_or(0) : 0;
}

std::optional<ImportRunSummary> CleanupReader::latestCompletedImport() {
    return deferredConfirmation(connection, [&] { return latestCompletedRun(); });
}

std::set<std::int64_t> CleanupReader::chatIDsWithChecklists() {
    return deferredConfirmation(connection, [&] {
        std::set<std::int64_t> ids;
        auto statement = connection.prepare("SELECT DISTINCT chat_id FROM cleanup_checklist");
        while (const auto row = statement.step()) {
            if (const auto id = row->int64("chat_id")) ids.insert(*id);
        }
        return ids;
    });
}

std::set<std::int64_t> CleanupReader::chatIDsWithChecklistsClosedBy(std::int64_t importID) {
    return deferredConfirmation(connection, [&] {
        std::set<std::int64_t> ids;
        // Which import closes a checklist depends only on the import it was opened against, so
        // each opening import is examined once, however many checklists share it.
        auto openings = connection.prepare("SELECT DISTINCT import_id_at_open AS id FROM cleanup_checklist");
        auto chats = connection.prepare("SELECT DISTINCT chat_id FROM cleanup_checklist WHERE import_id_at_open = ?");
        std::vector<std::int64_t> closed;
        while (const auto row = openings.step()) {
            const auto openedAgainst = row->int64("id");
            // An opening import that nothing has closed gives an empty optional, which never
            // equals importID.
            if (openedAgainst && closingImport(*openedAgainst) == importID) closed.push_back(*openedAgainst);
        }
        for (const std::int64_t openedAgainst : closed) {
            chats.bind(openedAgainst);
            while (const auto row = chats.step()) {
                if (const auto id = row->int64("chat_id")) ids.insert(*id);
            }
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so the next round needs this.
            chats.reset();
        }
        return ids;
    });
}

std::string CleanupReader::phoneImportList() {
    std::set<std::int64_t> ids;
    // Takes the newest completed import of each device, which stands for what that phone holds
    // now. If one phone has imports 3 and 7 and another has 5, the list holds 5 and 7. An older
    // import would bring back messages deleted since.
    auto statement =
        connection.prepare("SELECT max(id) FROM backup_import_run WHERE status = 'completed' GROUP BY backup_udid");
    while (const auto row = statement.step()) {
        // The column has no alias, so it is read by position.
        if (const auto id = row->values()[0].asInteger()) ids.insert(*id);
    }
    return idList(ids);
}

// Requests only messages that the newest completed import of some phone saw; those that survive in
// the archive alone are left out, as there is nothing to delete for them. No chats or no completed
// imports give an empty request.
DeletionRequest CleanupReader::wholeConversationRequest(const std::set<std::int64_t>& chatIDs) {
    return deferredConfirmation(connection, [&] {
        DeletionRequest request;
        if (chatIDs.empty()) return request;
        const std::string imports = phoneImportList();
        if (imports.empty()) return request;
        auto statement = connection.prepare(
            "SELECT m.guid AS guid FROM message m\nWHERE m.chat_id IN (" + idList(chatIDs) +
            ")\n  AND EXISTS (SELECT 1 FROM sighting s WHERE s.import_id IN (" + imports +
            ") AND s.message_id = m.id)\nORDER BY m.id");
        while (const auto row = statement.step()) {
            if (auto guid = row->string("guid")) request.messages.emplace_back(std::move(*guid));
        }
        return request;
    });
}

// Applies the same test for being on a phone as wholeConversationRequest but returns ids. A change
// to the condition in one has to be made in the other, or the two will disagree about a
// conversation.
std::set<std::int64_t> CleanupReader::onPhoneMessageIDs(const std::set<std::int64_t>& chatIDs) {
    return deferredConfirmation(connection, [&] {
        std::set<std::int64_t> ids;
        if (chatIDs.empty()) return ids;
        const std::string imports = phoneImportList();
        if (imports.empty()) return ids;
        auto statement = connection.prepare(
            "SELECT m.id AS id FROM message m\nWHERE m.chat_id IN (" + idList(chatIDs) +
            ")\n  AND EXISTS (SELECT 1 FROM sighting s WHERE s.import_id IN (" + imports +
            ") AND s.message_id = m.id)");
        while (const auto row = statement.step()) {
            if (const auto id = row->int64("id")) ids.insert(*id);
        }
        return ids;
    });
}

std::map<std::int64_t, Date> CleanupReader::removedFromPhone(const std::set<std::int64_t>& chatIDs) {
    return deferredConfirmation(connection, [&] {
        std::map<std::int64_t, Date> removed;
        if (chatIDs.empty()) return removed;
        const std::string imports = phoneImportList();
        if (imports.empty()) return removed;
        // The phone that lost the message may have shown it again since; so may any other phone.
        auto seen = connection.prepare("SELECT EXISTS (SELECT 1 FROM sighting WHERE import_id IN (" + imports +
                                       ") AND message_id = ?) AS seen");
        // One prepared statement serves every message, so it is reset after each lookup to be
        // ready for the next binding.
        const auto seenByAPhone = [&](std::int64_t messageID) {
            const auto row = seen.bind(messageID).step();
            seen.reset();
            return row && row->int64("seen").value_or(0) != 0;
        };
        for (const ClosedChecklist& closed : closedChecklists(chatIDs)) {
            const Date date = closed.closedBy.backupDate.value_or(Date{});
            for (const std::int64_t id :
                 removedMessageIDs(chatIDs, closed.openedAgainst.id, closed.closedBy.id)) {
                // A message missing from the closing import but present in a phone's newest one is
                // back, or still on another phone, so it does not count as removed.
                if (seenByAPhone(id)) continue;
                const auto found = removed.find(id);
                // Several closed checklists can report the same message, and the earliest date is
                // kept whatever order they come in.
                if (found == removed.end() || date < found->second) removed.insert_or_assign(id, date);
            }
        }
        return removed;
    });
}

ChecklistProgress CleanupReader::checklistProgress(const std::set<std::int64_t>& chatIDs, archive::Archive& archive,
                                                   archive::BlobIO& io) {
    // Carries the query results out of the transaction, so that the archive check can run after
    // it.
    struct Found {
        std::optional<ChecklistRecord> awaiting;
        std::optional<ClosedChecklist> closed;
        std::vector<std::int64_t> removedIDs;
        std::int64_t removedBytes = 0;
    };
    const std::optional<Found> found = deferredConfirmation(connection, [&]() -> std::optional<Found> {
        if (!latestCompletedRun() || chatIDs.empty()) return std::nullopt;
        Found result;
        // A checklist waits until a completed import of its own phone follows the one it was
        // opened against; another phone's backup closes nothing.
        for (const ChecklistRecord& record : checklistRows(chatIDs)) {
            // Rows come in ascending id order, so the last assignment leaves the newest checklist
            // still waiting.
            if (!closingImport(record.importIDAtOpen)) result.awaiting = record;
        }
        auto closed = closedChecklists(chatIDs);
        if (closed.empty()) return result;
        // The last element belongs to the largest opening import. Removed ids and bytes are then
        // read for the same pair of imports, so that they describe the same messages.
        result.closed = std::move(closed.back());
        result.removedIDs = removedMessageIDs(chatIDs, result.closed->openedAgainst.id, result.closed->closedBy.id);
        result.removedBytes = removedBytes(chatIDs, result.closed->openedAgainst.id, result.closed->closedBy.id);
        return result;
    });
    if (!found) return ChecklistProgress::none();

    ChecklistProgress progress;
    progress.awaiting = found->awaiting;
    // A conversation can have one checklist waiting and an older one closed, so awaiting is filled
    // in whether or not there is a confirmation.
    if (!found->closed) return progress;
    // The transaction has ended by now, so checking stored files does not keep a database snapshot
    // open meanwhile.
    archive::PresenceReport presence = archive.verifyPresence(found->removedIDs, io);
    // The values are matched to fields by position. The two imports have the same type, so
    // exchanging them would compile and silently reverse their meaning.
    progress.confirmation = RemovalConfirmation{found->closed->checklist,
                                                found->closed->openedAgainst,
                                                found->closed->closedBy,
                                                found->removedIDs,
                                                found->removedBytes,
                                                std::move(presence)};
    return progress;
}

}  // namespace cobaltmere::cleanup
