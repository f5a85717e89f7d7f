#pragma once

#include "TestSupport/SourceDatabaseBuilder.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace cobaltmere::testsupport {

// Writes a Messages database as the phone ("sms.db") or a Mac ("chat.db") keeps it: the
// tables message, chat, handle, chat_message_join, chat_handle_join, attachment,
// message_attachment_join, chat_recoverable_message_join, recoverable_message_part and
// _SqliteDatabaseProperties, each with the columns the readers look at. Both kinds share one
// layout; the file name is the caller's.
//
// The add functions write a row with the few values every row needs and then `more`, whose
// values win; each returns the new row's ROWID.
class MessagesDatabaseBuilder : public SourceDatabaseBuilder {
public:
    // Every table and column above, as a recent system writes them, with the join table's
    // indexes by chat, by message and by date.
    static FixtureLayout currentLayout();

    explicit MessagesDatabaseBuilder(std::filesystem::path path, FixtureLayout layout = currentLayout(),
                                     FixtureJournal journal = FixtureJournal::rollback);

    std::int64_t addHandle(std::string address, std::string service = "iMessage", const FixtureRow& more = {});
    std::int64_t addChat(std::string guid, const FixtureRow& more = {});
    std::int64_t addMessage(std::string guid, std::int64_t date, const FixtureRow& more = {});
    std::int64_t addAttachment(std::string guid, const FixtureRow& more = {});

    void addChatMessage(std::int64_t chatRowID, std::int64_t messageRowID);
    void addChatHandle(std::int64_t chatRowID, std::int64_t handleRowID);
    void addMessageAttachment(std::int64_t messageRowID, std::int64_t attachmentRowID);
    // A message that sits in Recently Deleted from one chat; `deleteDate` may be nullptr.
    void addRecoverableMessage(std::int64_t chatRowID, std::int64_t messageRowID, FixtureValue deleteDate);
    void addRecoverablePart(std::int64_t chatRowID, std::int64_t messageRowID, std::int64_t partIndex,
                            FixtureValue deleteDate, FixtureValue partText);
};

}  // namespace cobaltmere::testsupport
