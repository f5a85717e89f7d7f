#pragma once

#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/SecureBytes.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Backups, archives and an engine with its stages in reach, for the run's tests.
namespace cobaltmere::importer::testing {

inline constexpr const char* kPassword = "correct horse";

// The bytes of a Messages database with every table and no row.
testsupport::Bytes emptyMessagesDatabase(const std::filesystem::path& scratch);

// An address book kept as a phone keeps it: in write-ahead-log mode, its people only in the
// "-wal" file (the main file holds little more than its header). Two people, one number each.
struct LoggedAddressBook {
    testsupport::Bytes database;
    testsupport::Bytes log;
};
LoggedAddressBook addressBookInItsLog(const std::filesystem::path& scratch);

// An empty Messages database in write-ahead-log mode whose tables exist only in its "-wal".
struct LoggedDatabase {
    testsupport::Bytes database;
    testsupport::Bytes log;
};
LoggedDatabase messagesDatabaseInItsLog(const std::filesystem::path& scratch);

// A finished backup holding an empty sms.db and nothing else from HomeDomain.
testsupport::SyntheticBackup emptyBackup(const std::filesystem::path& scratch);

// The engine with its protected stages opened up for tests.
class TestEngine : public ImportEngine {
public:
    using ImportEngine::ImportEngine;
    using ImportEngine::reportStage;
    using ImportEngine::stage;
    using ImportEngine::stageDatabases;
};

// One archive with everything a run's test looks at.
class RunFixture {
public:
    RunFixture();

    testsupport::FixtureArchive archive;
    testsupport::TempDirectory scratch;

    // Builds the backup into the scratch folder and reads its descriptor.
    backupkit::BackupDescriptor write(const testsupport::SyntheticBackup& backup, const std::string& name = "backup");

    std::vector<std::string> runStatuses();
    std::int64_t count(const std::string& sql);
    std::optional<std::string> column(const std::string& sql);
};

// Every event the engine sent so far.
std::vector<ImportEvent> sentEvents(ImportEngine& engine);

std::shared_ptr<backupkit::SecureBytes> password(const std::string& text = kPassword);

}  // namespace cobaltmere::importer::testing
