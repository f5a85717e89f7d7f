#pragma once

#include "Archive/ImportReport.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupReader.h"
#include "BackupKit/ManifestDatabase.h"
#include "MessageSource/Identifiers.h"
#include "MessageSource/Readers/SMSDatabase.h"
#include "MessageSource/SourceRecords.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::importer {

class ImportEngine;

// One attachment the message merge queued for the attachment stage.
struct AttachmentWork {
    // The archive's attachment row.
    std::int64_t attachmentID = 0;
    messagesource::SourceAttachment source;
    messagesource::MessageGUID messageGUID;
};

// One import run or capture pass while it is in progress: its row, its start, its staging
// folder, its growing report, the sources it opened and the maps its stages share. Made by the
// two factories, which record the run's rows; used by one engine, on one thread at a time.
class RunState {
public:
    // Records a backup run: in one IMMEDIATE transaction, its import_run row ("running", with
    // the backup's path, identity, versions, date, encryption and the options' app version) and
    // its import_source row ("iphone_backup"). Throws the SQLiteError of the transaction, which
    // is then rolled back: no row of the run remains.
    static std::unique_ptr<RunState> forBackup(ImportEngine& engine, const backupkit::BackupDescriptor& descriptor);

    // Records a capture pass of this Mac's Messages folder: udid "mac-messages", device
    // "This Mac", no product, version or date, not encrypted, source "mac_messages" with the
    // high row id and guid it reads up to. Writes no report file. Throws like forBackup.
    static std::unique_ptr<RunState> forMacCapture(ImportEngine& engine, const std::filesystem::path& macFolder,
                                                   std::optional<std::int64_t> highRowID,
                                                   std::optional<std::string> highGUID, bool walPresent);

    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    const std::int64_t runID;
    const archive::Date startedAt;
    // staging/run-<id> in the archive folder.
    const std::filesystem::path staging;
    archive::ImportReport report;

    // Set by staging; the attachment stage reads the backup through them.
    std::shared_ptr<const backupkit::BackupReader> reader;
    std::unique_ptr<backupkit::Manifest> manifest;
    // The staged Messages database; closed and cleared by finish. A capture pass lends the
    // snapshot's own database here (a holder that does not own it).
    std::shared_ptr<messagesource::SMSDatabase> sms;
    // The staged address book, when the backup has one.
    std::optional<std::filesystem::path> addressBook;

    // Set by the messages and attachment stages once they see the cancel flag.
    bool cancelled = false;

    // Source row id to archive id, and the names the merge needs, filled by the contacts,
    // handles and chats stages.
    std::map<std::int64_t, std::int64_t> handleIDs;
    std::map<std::int64_t, std::string> handleAddresses;
    std::map<std::int64_t, std::int64_t> chatIDs;
    std::map<std::int64_t, std::string> chatNames;
    // Normalized address to display name.
    std::map<std::string, std::string> contactNames;

    // Queued by the merge, consumed by the attachment stage, in order.
    std::vector<AttachmentWork> attachmentWork;

    // True for backup runs, false for capture passes.
    bool writesReportFile;

private:
    RunState(std::int64_t runID, archive::Date startedAt, std::filesystem::path staging, archive::ImportReport report,
             bool writesReportFile);
};

}  // namespace cobaltmere::importer
