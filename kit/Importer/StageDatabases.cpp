/*
 * Copies a backup's databases, decrypted, into the run's staging folder and opens the Messages
 * database there. stageDatabases stages the manifest first, because stage looks up each file in
 * it, and stages each database before its log. The source counts it then takes go into the report
 * and the run's row, where verifyCounts later compares the message count with what was read.
 */
#include "Archive/Archive.h"
#include "Archive/Joined.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/FileDecryptor.h"
#include "Importer/ImportEngine.h"

#include <string>
#include <vector>

namespace cobaltmere::importer {

namespace {

constexpr const char* kHomeDomain = "HomeDomain";
constexpr const char* kMessagesDatabase = "Library/SMS/sms.db";
constexpr const char* kMessagesLog = "Library/SMS/sms.db-wal";
constexpr const char* kAddressBook = "Library/AddressBook/AddressBook.sqlitedb";
constexpr const char* kAddressBookLog = "Library/AddressBook/AddressBook.sqlitedb-wal";

}  // namespace

void ImportEngine::stageDatabases(RunState& run, std::shared_ptr<const backupkit::BackupReader> reader) {
    // The archive makes "staging" when it is created; should it have gone since, it comes back
    // as private as it was.
    if (std::filesystem::create_directory(run.staging.parent_path())) {
        archive::Archive::setMode(archive::Archive::directoryMode, run.staging.parent_path());
    }
    // Makes one level only, so the parent must exist by now. A folder that is already there is no
    // error, and its mode is set again below.
    std::filesystem::create_directory(run.staging);
    archive::Archive::setMode(archive::Archive::directoryMode, run.staging);

    run.manifest = reader->stageManifest(run.staging);
    run.reader = reader;
    const backupkit::Manifest& manifest = *run.manifest;

    // Required, so a missing file throws instead of returning nullopt; that is why *messages can
    // be dereferenced further down.
    const std::optional<std::filesystem::path> messages = stage(run, *reader, manifest, kMessagesDatabase, true, std::nullopt);
    run.report.backup.walPresent = stage(run, *reader, manifest, kMessagesLog, false, messages).has_value();

    run.addressBook = stage(run, *reader, manifest, kAddressBook, false, std::nullopt);
    if (!run.addressBook) {
        problem(run, ImportStage::contacts, ProblemSeverity::info, std::nullopt, std::nullopt, std::nullopt,
                "the backup has no AddressBook.sqlitedb; names come from overrides and addresses only");
    } else {
        // The result is not needed: walPresent speaks of the Messages log only.
        stage(run, *reader, manifest, kAddressBookLog, false, run.addressBook);
    }

    // Opened only after the log is staged. SQLite looks for the log beside the database under the
    // same name plus "-wal", and changes still in the log would be missed without it.
    run.sms = std::make_unique<messagesource::SMSDatabase>(*messages);
    if (const auto& missing = run.sms->missingMessageColumns(); !missing.empty()) {
        problem(run, ImportStage::stageDatabases, ProblemSeverity::info, "message", std::nullopt, std::nullopt,
                "sms.db has no " + archive::joined(missing, ", ") + " column; read as NULL");
    }
    run.report.counts.messagesInSource = run.sms->messageCount();
    run.report.counts.attachmentsInSource = run.sms->attachmentCount();
    // Stored now rather than at the end, since the update in finish does not write these two
    // columns.
    connection().run("UPDATE import_run SET source_message_count = ?, source_attachment_count = ? WHERE id = ?",
                     run.report.counts.messagesInSource, run.report.counts.attachmentsInSource, run.runID);
}

std::optional<std::filesystem::path> ImportEngine::stage(RunState& run, const backupkit::BackupReader& reader,
                                                         const backupkit::Manifest& manifest,
                                                         std::string_view relativePath, bool required,
                                                         const std::optional<std::filesystem::path>& sidecarOf) {
    std::optional<backupkit::ManifestEntry> entry;
    try {
        if (sidecarOf) {
            // The two lookups report absence differently: lookup gives an empty optional, database
            // throws fileNotInManifest, which the handler below sorts by whether the file is
            // required.
            entry = manifest.lookup(kHomeDomain, relativePath);
            // A log that is a folder or a link is no log; the database is read without one.
            if (!entry || entry->flags != 1) return std::nullopt;
        } else {
            entry = manifest.database(kHomeDomain, relativePath);
        }
    } catch (const backupkit::BackupKitError& error) {
        // Only absence is handled here; other errors from the manifest pass through and are not
        // mistaken for a missing file.
        if (error.errorCase() != backupkit::BackupKitError::Case::fileNotInManifest) throw;
        if (required) throw RunFailure("the backup has no " + std::string(relativePath));
        return std::nullopt;
    }

    // Only the last path part is kept: "Library/SMS/sms.db-wal" becomes "sms.db-wal". A log goes
    // into its database's folder, so the pair stays together.
    const std::string stagedName = std::filesystem::path(relativePath).filename().string();
    const std::filesystem::path destination =
        sidecarOf ? sidecarOf->parent_path() / stagedName : run.staging / stagedName;
    const backupkit::BackupFile file = reader.file(*entry);
    const backupkit::DecryptOutcome outcome =
        backupkit::FileDecryptor(file.cipher, backupkit::FileDecryptor::defaultChunkSize)
            .decrypt(file.url, file.declaredSize, destination);
    // Ends the run even for a file that is not required: optional covers a missing file, not one
    // that decrypts badly.
    if (!outcome.paddingIsValid()) {
        throw RunFailure(stagedName + " did not decrypt cleanly (" +
                         std::string(backupkit::DecryptOutcome::paddingInvalidReason) + ")");
    }
    // A size mismatch is only a warning. If the manifest says 4096 and 4100 bytes come out, all
    // 4100 stay and the path is still returned. With no declared size there is nothing to compare.
    if (outcome.declaredSize && *outcome.declaredSize != outcome.plaintextLength) {
        problem(run, ImportStage::stageDatabases, ProblemSeverity::warning, std::nullopt, std::nullopt, std::nullopt,
                "size_mismatch: " + stagedName + " decrypted to " + std::to_string(outcome.plaintextLength) +
                    " bytes, the manifest says " + std::to_string(*outcome.declaredSize) + "; kept whole");
    }
    return destination;
}

}  // namespace cobaltmere::importer
