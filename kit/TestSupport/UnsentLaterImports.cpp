/*
 * Replays two phone backups into one archive, the second taken after a message was unsent. For
 * each pass a Messages database is built on disk, read back as bytes, placed in a synthetic backup
 * and run through the import engine. Both passes share the archive, so the second import meets
 * what the first one stored.
 */
#include "TestSupport/UnsentLaterImports.h"

#include "BackupKit/BackupDescriptor.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/SyntheticBackup.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace cobaltmere::testsupport {

namespace {

// The Messages database of the phone before (`unsent` false) and after the unsend.
Bytes messagesDatabase(const std::filesystem::path& file, bool unsent) {
    {
        MessagesDatabaseBuilder db(file);
        db.execute("BEGIN");
        const auto ann = db.addHandle(UnsentLaterImports::annAddress, "iMessage");
        const auto chat = db.addChat("iMessage;-;+14155550100",
                                     {{"chat_identifier", UnsentLaterImports::annAddress}, {"service_name", "iMessage"}});
        db.addChatHandle(chat, ann);
        db.addChatMessage(chat, db.addMessage(UnsentLaterImports::keptGUID, 700000000,
                                              {{"text", UnsentLaterImports::keptText}, {"handle_id", ann}}));
        // Both variants use the same GUID and date, so the two backups describe one message. Only
        // the text and the retraction date, 30 above the message's date, differ.
        if (unsent) {
            db.addChatMessage(chat, db.addMessage(UnsentLaterImports::unsentGUID, 700000060,
                                                  {{"text", nullptr}, {"is_from_me", 1}, {"date_retracted", 700000090}}));
        } else {
            db.addChatMessage(chat, db.addMessage(UnsentLaterImports::unsentGUID, 700000060,
                                                  {{"text", UnsentLaterImports::unsentText}, {"is_from_me", 1}}));
        }
        db.execute("COMMIT");
        // Closed, and destroyed at the end of the block, before the file is read back as raw
        // bytes.
        db.close();
    }
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void UnsentLaterImports::importInto(archive::Archive& archive, const std::filesystem::path& scratch) {
    // The order matters: the backup that still has the text must be imported before the one that
    // lost it.
    for (const bool unsent : {false, true}) {
        // The name keeps the two passes' database files and backup folders apart under `scratch`.
        const std::string name = unsent ? "after-unsend" : "before-unsend";
        SyntheticBackup backup;
        backup.addFile("HomeDomain", "Library/SMS/sms.db", messagesDatabase(scratch / (name + ".db"), unsent));
        const auto descriptor = backupkit::BackupDescriptor::read(backup.build(scratch / name));
        importer::ImportEngine engine(archive, {});
        const archive::ImportReport report = engine.run(descriptor, nullptr);
        // The engine can report an unfinished import through its status, so that is turned into an
        // exception here.
        if (report.status != archive::ImportReport::Status::completed)
            throw std::runtime_error("the " + name + " import did not complete: " + report.failureReason.value_or(""));
    }
}

}  // namespace cobaltmere::testsupport
