#pragma once

#include "Archive/ImportReport.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace cobaltmere::importer {

// Why a run was refused or ended. what() is the sentence shown to the owner (the application
// may reword it). Two errors are equal when they are the same case with equal payloads; the
// report of runFailed counts too.
class ImportError : public std::exception {
public:
    enum class Case {
        // "the backup is not finished (" + reason + "); wait for Finder, then import"
        backupNotReady,
        // "the import failed: " + reason; carries the failed run's final report.
        runFailed,
        // "the backup is encrypted and needs its password"
        passwordRequired,
        // "the backup password is not correct"
        wrongPassword,
        // "another import is already running on this archive"
        importAlreadyRunning,
        // "the archive is open read-only, so the import cannot write to it"
        archiveNotWritable,
        // "the archive's file system does not support file locks, so no import can run on it
        // safely"; the lock file could not be locked at all (ENOLCK, EOPNOTSUPP and the like).
        // Running unlocked would let one run's recovery cancel another that is still live.
        locksUnsupported,
    };

    static ImportError backupNotReady(std::string reason);
    static ImportError runFailed(std::string reason, archive::ImportReport report);
    static ImportError passwordRequired();
    static ImportError wrongPassword();
    static ImportError importAlreadyRunning();
    static ImportError archiveNotWritable();
    static ImportError locksUnsupported();

    // The reason given with a finished backup that has no Manifest.db yet.
    static constexpr const char* noManifestDatabaseReason = "no Manifest.db yet";

    Case errorCase() const { return case_; }
    // The reason of backupNotReady and runFailed; empty for the other cases.
    const std::string& reason() const { return reason_; }
    // The failed run's report, for runFailed only.
    const std::optional<archive::ImportReport>& report() const { return report_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ImportError& left, const ImportError& right) {
        return left.case_ == right.case_ && left.reason_ == right.reason_ && left.report_ == right.report_;
    }

private:
    ImportError(Case errorCase, std::string reason, std::optional<archive::ImportReport> report,
                std::string description);

    Case case_;
    std::string reason_;
    std::optional<archive::ImportReport> report_;
    std::string description_;
};

}  // namespace cobaltmere::importer
