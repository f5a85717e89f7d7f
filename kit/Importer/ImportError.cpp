/*
 * Builds the errors that refuse or end an import run. Callers go through the named factories,
 * because the constructor that pairs a case with its payload is private. Each factory writes the
 * full sentence up front, so what() can return a pointer into the stored string without building
 * text or throwing.
 */
#include "Importer/ImportError.h"

#include <utility>

namespace cobaltmere::importer {

ImportError::ImportError(Case errorCase, std::string reason, std::optional<archive::ImportReport> report,
                         std::string description)
    : case_(errorCase), reason_(std::move(reason)), report_(std::move(report)), description_(std::move(description)) {}

ImportError ImportError::backupNotReady(std::string reason) {
    // The sentence is built before reason is moved into the error; after the move the text would
    // be lost. With reason "no Manifest.db yet" it holds that text in parentheses, while reason()
    // returns the bare words.
    std::string description = "the backup is not finished (" + reason + "); wait for Finder, then import";
    return ImportError(Case::backupNotReady, std::move(reason), std::nullopt, std::move(description));
}

ImportError ImportError::runFailed(std::string reason, archive::ImportReport report) {
    std::string description = "the import failed: " + reason;
    return ImportError(Case::runFailed, std::move(reason), std::move(report), std::move(description));
}

ImportError ImportError::passwordRequired() {
    return ImportError(Case::passwordRequired, {}, std::nullopt, "the backup is encrypted and needs its password");
}

ImportError ImportError::wrongPassword() {
    return ImportError(Case::wrongPassword, {}, std::nullopt, "the backup password is not correct");
}

ImportError ImportError::importAlreadyRunning() {
    // Cases without a payload pass an empty reason and no report, so two such errors of the same
    // case compare equal.
    return ImportError(Case::importAlreadyRunning, {}, std::nullopt,
                       "another import is already running on this archive");
}

ImportError ImportError::archiveNotWritable() {
    return ImportError(Case::archiveNotWritable, {}, std::nullopt,
                       "the archive is open read-only, so the import cannot write to it");
}

ImportError ImportError::locksUnsupported() {
    return ImportError(Case::locksUnsupported, {}, std::nullopt,
                       "the archive's file system does not support file locks, so no import can run on it safely");
}

}  // namespace cobaltmere::importer
