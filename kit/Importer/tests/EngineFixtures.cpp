/*
 * Makes the small inputs of the import tests and answers their questions about the archive
 * afterwards. Builders write real database files into a scratch folder; these are read back as
 * bytes, which a synthetic backup can take in as file contents. The run fixture writes such a
 * backup to disk, reads its descriptor, and queries the archive with plain SQL. Linking this code
 * in also redirects logging for the whole test program.
 */
#include "EngineFixtures.h"

#include "TestSupport/AddressBookBuilder.h"
#include "Logging/Log.h"
#include "TestSupport/MessagesDatabaseBuilder.h"

#include <gtest/gtest.h>

namespace cobaltmere::importer::testing {

namespace {

testsupport::Bytes bytesOf(const std::filesystem::path& file) {
    const std::string text = testsupport::readFile(file);
    return testsupport::Bytes(text.begin(), text.end());
}

// The runs of these tests log to memory, never to the log of whoever runs them.
class MemoryLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { logging::installSink(std::make_shared<logging::MemoryLogSink>()); }
};

// The initialiser runs before main, which registers the environment without any test asking for
// it. GoogleTest takes ownership of the object and deletes it, so it must not be deleted here.
[[maybe_unused]] const auto* const memoryLog = ::testing::AddGlobalTestEnvironment(new MemoryLogEnvironment);

}  // namespace

testsupport::Bytes emptyMessagesDatabase(const std::filesystem::path& scratch) {
    const std::filesystem::path file = scratch / "empty-sms.db";
    // Built once for each scratch folder; later calls read the same file again. The builder is
    // closed before the read, so the file is complete by then.
    if (!std::filesystem::exists(file)) {
        testsupport::MessagesDatabaseBuilder builder(file);
        builder.close();
    }
    return bytesOf(file);
}

LoggedAddressBook addressBookInItsLog(const std::filesystem::path& scratch) {
    const std::filesystem::path built = scratch / "ab-built.sqlitedb";
    const std::filesystem::path copy = scratch / "ab-copy.sqlitedb";
    testsupport::AddressBookBuilder builder(built, testsupport::AddressBookBuilder::currentLayout(),
                                            testsupport::FixtureJournal::writeAheadLog);
    const auto ann = builder.addPerson({{"First", "Ann"}, {"Last", "Lee"}});
    builder.addPhone(ann, "+1 415 555 0100");
    const auto bo = builder.addPerson({{"First", "Bo"}});
    builder.addEmail(bo, "bo@example.com");
    // The copy is taken while the builder is still open. When the last connection to a
    // write-ahead-log database closes, SQLite normally moves the log into the main file and
    // deletes it, and the people would no longer be only in the log.
    builder.copyFilesTo(copy);
    LoggedAddressBook book{bytesOf(copy), bytesOf(copy.string() + "-wal")};
    builder.close();
    return book;
}

LoggedDatabase messagesDatabaseInItsLog(const std::filesystem::path& scratch) {
    const std::filesystem::path built = scratch / "sms-built.db";
    const std::filesystem::path copy = scratch / "sms-copy.db";
    testsupport::MessagesDatabaseBuilder builder(built, testsupport::MessagesDatabaseBuilder::currentLayout(),
                                                 testsupport::FixtureJournal::writeAheadLog);
    // Copied before closing for the same reason as the address book: the tables must still be in
    // the log alone.
    builder.copyFilesTo(copy);
    LoggedDatabase database{bytesOf(copy), bytesOf(copy.string() + "-wal")};
    builder.close();
    return database;
}

testsupport::SyntheticBackup emptyBackup(const std::filesystem::path& scratch) {
    testsupport::SyntheticBackup backup;
    backup.addFile("HomeDomain", "Library/SMS/sms.db", emptyMessagesDatabase(scratch));
    return backup;
}

RunFixture::RunFixture() = default;

backupkit::BackupDescriptor RunFixture::write(const testsupport::SyntheticBackup& backup, const std::string& name) {
    // A test that needs a second backup gives it another name, so that both fit in one scratch
    // folder.
    return backupkit::BackupDescriptor::read(backup.build(scratch / name));
}

std::vector<std::string> RunFixture::runStatuses() {
    std::vector<std::string> statuses;
    for (const auto& row : archive.connection().query("SELECT status FROM import_run ORDER BY id")) {
        // A NULL status stays in the list as the text "NULL", so it shows up in a comparison and
        // the list keeps one entry for each run.
        statuses.push_back(row.string("status").value_or("NULL"));
    }
    return statuses;
}

// No value becomes -1 and not 0, so a query without a result cannot pass for an empty table.
std::int64_t RunFixture::count(const std::string& sql) { return archive.connection().scalarInt(sql).value_or(-1); }

std::optional<std::string> RunFixture::column(const std::string& sql) {
    const auto rows = archive.connection().query(sql);
    if (rows.empty()) return std::nullopt;
    // Takes the first column of the first row, whatever its name; further rows and columns are
    // ignored.
    return rows.front().string(rows.front().columns().at(0));
}

std::vector<ImportEvent> sentEvents(ImportEngine& engine) { return engine.events().drain(); }

std::shared_ptr<backupkit::SecureBytes> password(const std::string& text) { return backupkit::SecureBytes::utf8(text); }

}  // namespace cobaltmere::importer::testing
