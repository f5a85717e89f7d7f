// The owner's decisions while another program uses the archive's database: a reader (the
// sqlite3 shell, a database browser) takes nothing from under them, and a program holding the
// database past the busy timeout makes them wait, said so, and written once it lets go.

#include "App/ArchiveHost.h"
#include "AppTestEnvironment.h"
#include "Import/BackupPasswordKeychain.h"
#include "Import/ImportCoordinator.h"

#include "Archive/Archive.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/OutsideSQLite.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;
using testsupport::OutsideSQLite;
using Kind = ArchiveHost::State::Kind;

std::int64_t rows(const fs::path& root, const std::string& table) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    const auto count = archive->connection.scalarInt("SELECT COUNT(*) FROM " + table).value_or(-1);
    archive->close();
    return count;
}

// An archive with one conversation, chosen as the owner chooses one, and the host that main
// builds for it.
class OwnersArchive {
public:
    OwnersArchive() {
        chat_ = fixture_.addChat({.guid = "iMessage;-;+15550001"});
        fixture_.addMessage({.guid = "m1", .chatID = chat_, .text = u"hello"});
        fixture_.close();
        ArchiveLocation::storeChosenRoot(*defaults_, root());
    }
    const fs::path& root() const { return fixture_.root(); }
    fs::path database() const { return root() / "archive.sqlite"; }
    std::int64_t chat() const { return chat_; }

    std::unique_ptr<ArchiveHost> launch(std::shared_ptr<keychain::SecretStore> secrets = nullptr) {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.unwrittenDecisionsFile = settings_.path() / "unwritten-decisions.json";
        ArchiveHost::Services services;
        services.defaults = defaults_;
        if (secrets) {
            services.imports = std::make_unique<ImportCoordinator>(std::make_shared<BackupPasswordKeychain>(secrets),
                                                                   *defaults_, settings_.path() / "Backup");
        }
        auto host = std::make_unique<ArchiveHost>(std::move(environment), std::move(services));
        host->configure(root(), false, {"/bin/cobaltmere"});
        return host;
    }

private:
    testsupport::FixtureArchive fixture_;
    testsupport::TempDirectory settings_;
    std::shared_ptr<SettingsStore> defaults_ = std::make_shared<SettingsStore>(fs::path());
    std::int64_t chat_ = 0;
};

// A rename the archive cannot take now, made past the connection's busy timeout of five
// seconds: it waits, said with `kept`, the archive's line `line`, and nothing written yet.
void expectRenameKept(ArchiveHost& host, const OwnersArchive& archive, const std::string& kept, const std::string& line) {
    bool ended = false;
    std::exception_ptr ending;
    host.rename("+15550001", std::string("Ann Example"), [&](std::exception_ptr error) {
        ending = error;
        ended = true;
    });
    waitFor([&] { return ended; });
    ASSERT_TRUE(ArchiveHost::waits(ending)) << "a rename the archive did not take yet does not wait";
    try {
        std::rethrow_exception(ending);
    } catch (const std::exception& said) {
        EXPECT_EQ(std::string(said.what()), kept);
    }
    waitFor([&] { return !host.state().message().empty(); });
    EXPECT_EQ(host.state().message(), line);
    EXPECT_EQ(rows(archive.root(), "contact_override"), 0);
}

// The rename follows once the archive is free, without another change or launch, and the line goes.
void expectRenameWritten(ArchiveHost& host, const OwnersArchive& archive) {
    waitFor([&] { return rows(archive.root(), "contact_override") == 1 && host.state().message().empty(); }, testing::patience,
            [&] {
                return "renames in the archive: " + std::to_string(rows(archive.root(), "contact_override")) +
                       "; the line: " + host.state().message();
            });
}

TEST(ArchiveWithOtherPrograms, ARenameAndAHideMadeWhileAnotherProgramReadsAreInTheArchiveAfterBothEnd) {
    OwnersArchive archive;
    {
        auto host = archive.launch();
        waitFor([&] { return host->state().kind() == Kind::open && host->stats(); });
        // One read that ends, as the sqlite3 shell makes, then one that stays in its transaction.
        ASSERT_EQ(OutsideSQLite::run(OutsideSQLite::Act::read, archive.database()), 0);
        EXPECT_TRUE(fs::exists(archive.root() / "archive.sqlite-wal"));
        EXPECT_TRUE(fs::exists(archive.root() / "archive.sqlite-shm"));
        OutsideSQLite reader(OutsideSQLite::Act::holdRead, archive.database());

        int ended = 0;
        std::exception_ptr renamed;
        std::exception_ptr hidden;
        host->rename("+15550001", std::string("Ann Example"), [&](std::exception_ptr error) {
            renamed = error;
            ++ended;
        });
        host->setHiddenFromAssistants({archive.chat()}, true, [&](std::exception_ptr error) {
            hidden = error;
            ++ended;
        });
        waitFor([&] { return ended == 2; });
        EXPECT_FALSE(renamed);
        EXPECT_FALSE(hidden);
        EXPECT_EQ(reader.release(), 0);
        waitFor([&] { return !host->keepingDecisions(); });
    }
    EXPECT_EQ(rows(archive.root(), "contact_override"), 1);
    EXPECT_EQ(rows(archive.root(), "assistant_visibility"), 1);
}

TEST(ArchiveWithOtherPrograms, ARenameWhileAnotherProgramHoldsTheArchiveWaitsWithItsLineAndIsWrittenOnceItLetsGo) {
    OwnersArchive archive;
    auto host = archive.launch();
    waitFor([&] { return host->state().kind() == Kind::open && host->stats(); });
    OutsideSQLite writer(OutsideSQLite::Act::holdExclusive, archive.database());
    ASSERT_NO_FATAL_FAILURE(expectRenameKept(
        *host, archive, "The archive is busy with other work. This change is saved once the archive can be written.",
        "The archive is busy with other work. 1 change you made waits and is saved once the archive can be written."));

    // The other program lets go: the rename follows without another change or launch.
    EXPECT_EQ(writer.release(), 0);
    expectRenameWritten(*host, archive);
}

// A keyring that answers only when let go, as one waiting for its unlock prompt does.
class KeyringThatWaits final : public keychain::SecretStore {
public:
    std::shared_ptr<backupkit::SecureBytes> load(std::string_view, std::string_view) override {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return answered_; });
        return nullptr;
    }
    bool contains(std::string_view, std::string_view) override { return false; }
    void save(std::string_view, std::string_view, std::span<const std::uint8_t>, std::string_view,
              std::string_view) override {}
    void remove(std::string_view, std::string_view) override {}
    std::vector<keychain::SecretItem> items(std::string_view) override { return {}; }
    bool asked() {
        const std::lock_guard lock(mutex_);
        return asked_;
    }
    void answer() {
        const std::lock_guard lock(mutex_);
        answered_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool answered_ = false;
};

// While this program's own import runs, a rename the archive cannot take says the import is
// writing and that the change is saved when it ends, not that some other work holds the archive.
// The import's hold on the database is stood in for by a writer outside.
TEST(ArchiveWithOtherPrograms, ARenameDuringThisProgramsOwnImportSaysTheImportIsWritingAndIsSavedAfterIt) {
    OwnersArchive archive;
    const auto keyring = std::make_shared<KeyringThatWaits>();
    auto host = archive.launch(keyring);
    // Let go however the test ends, before the host goes: the import's worker waits on it.
    struct Answer {
        std::shared_ptr<KeyringThatWaits> keyring;
        ~Answer() { keyring->answer(); }
    } answer{keyring};
    waitFor([&] { return host->state().kind() == Kind::open && host->stats(); });
    backupkit::BackupDescriptor backup;
    backup.folder = "/nonexistent/backup";
    backup.udid = "00008030-0000000000000001";
    backup.snapshotState = backupkit::SnapshotState::finished();
    backup.hasManifestDatabase = true;
    backup.isEncrypted = true;
    host->imports().start(backup);
    ASSERT_TRUE(host->imports().isRunning());
    waitFor([&] { return keyring->asked(); });
    OutsideSQLite writer(OutsideSQLite::Act::holdExclusive, archive.database());
    ASSERT_NO_FATAL_FAILURE(expectRenameKept(
        *host, archive, "An import is writing to the archive. This change is saved when the import ends.",
        "An import is writing to the archive. 1 change you made waits and is saved when the import ends."));

    // The import ends and lets go of the archive: the rename follows.
    keyring->answer();
    EXPECT_EQ(writer.release(), 0);
    expectRenameWritten(*host, archive);
}

}  // namespace
}  // namespace cobaltmere::app
