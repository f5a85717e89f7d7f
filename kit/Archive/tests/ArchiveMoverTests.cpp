#include "Archive/ArchiveMover.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveResources.h"
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "RawSQLite.h"
#include "SQLiteKit/Migrator.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/ImmovableFile.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace cobaltmere::archive {
namespace {

using testsupport::namesIn;
using testsupport::FixtureArchive;
using testsupport::ImmovableFile;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::thrown;
using testsupport::writeFile;
using MoveError = ArchiveMover::MoveError;
namespace fs = std::filesystem;


fs::path storedFile(const fs::path& root, const std::string& hex) {
    return ArchiveLayout(root).blob(*messagesource::SHA256Digest::fromHex(hex));
}

// The archive of the copying example: one report, one other file in imports, three attachments.
struct MovableArchive {
    MovableArchive() {
        for (const char* content : {"first attachment", "second attachment", "third attachment"}) {
            digests.push_back(fixture.storeBlob(content));
        }
        writeFile(fixture.root() / "imports" / "2025-03-01T09-30-00Z-run1.json", "{}");
        writeFile(fixture.root() / "imports" / "notes.txt", "not a report");
        fixture.close();
    }
    FixtureArchive fixture;
    std::vector<std::string> digests;
};

TEST(ArchiveMover, CopiesVerifiesAndLeavesTheSourceAsItWas) {
    MovableArchive source;
    const std::string databaseBefore = readFile(source.fixture.root() / "archive.sqlite");
    TempDirectory parent;
    const fs::path destination = parent / "new place" / "Archive";

    using Report = std::tuple<std::string, int, int>;
    std::vector<Report> progress;
    const auto result = ArchiveMover::copy(source.fixture.root(), destination,
                                           [&](std::string_view phase, int done, int total) {
                                               progress.emplace_back(std::string(phase), done, total);
                                           });
    EXPECT_EQ(result.destination, destination);
    EXPECT_EQ(result.filesCopied, 6);
    EXPECT_TRUE(result.verification.isClean());
    EXPECT_EQ(result.verification.blobsOK, 3);

    const auto ofPhase = [&](const std::string& phase) {
        std::vector<Report> reports;
        for (const auto& report : progress) {
            if (std::get<0>(report) == phase) reports.push_back(report);
        }
        return reports;
    };
    EXPECT_EQ(ofPhase("copy"), (std::vector<Report>{{"copy", 1, 3}, {"copy", 2, 3}, {"copy", 3, 3}}));
    EXPECT_EQ(ofPhase("verify"), (std::vector<Report>{{"verify", 1, 3}, {"verify", 2, 3}, {"verify", 3, 3}}));
    EXPECT_EQ(ofPhase("sync"), (std::vector<Report>{{"sync", 0, 0}}));
    // The database copy counts its pages up to the whole file; its last report is the end.
    const auto database = ofPhase("database");
    ASSERT_FALSE(database.empty());
    const auto pages = static_cast<int>(fs::file_size(source.fixture.root() / "archive.sqlite") / 4096);
    EXPECT_EQ(database.back(), (Report{"database", pages, pages}));
    const auto checks = ofPhase("databaseCheck");
    ASSERT_GE(checks.size(), 2u) << "the check reports as it begins and while it runs";
    EXPECT_EQ(checks.front(), (Report{"databaseCheck", 0, 0}));
    // Phases come one after another, in their order.
    std::vector<std::string> phases;
    for (const auto& report : progress) {
        if (phases.empty() || phases.back() != std::get<0>(report)) phases.push_back(std::get<0>(report));
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"database", "copy", "sync", "verify", "databaseCheck"}));

    for (const auto& digest : source.digests) EXPECT_TRUE(fs::exists(storedFile(destination, digest)));
    EXPECT_EQ(namesIn(destination / "imports"), std::vector<std::string>{"2025-03-01T09-30-00Z-run1.json"});
    EXPECT_TRUE(fs::exists(destination / "ARCHIVE_INFO.json"));
    EXPECT_EQ(readFile(source.fixture.root() / "archive.sqlite"), databaseBefore);

    auto copied = Archive::open(destination, Archive::Mode::readOnly, "0.0.0-test");
    auto original = source.fixture.openReadOnly();
    EXPECT_EQ(copied->archiveID(), original->archiveID());
}

TEST(ArchiveMover, RefusesDestinationsInsideTheSourceOrAlreadyInUse) {
    MovableArchive source;
    const fs::path root = source.fixture.root();
    TempDirectory parent;
    fs::create_directory_symlink(root, parent / "link");

    for (const fs::path& inside : {root, root / "nested", parent / "link" / "deeper"}) {
        EXPECT_EQ(thrown<MoveError>([&] { ArchiveMover::copy(root, inside); }), MoveError::destinationInsideSource())
            << inside;
    }
    EXPECT_FALSE(fs::exists(root / "nested"));

    fs::create_directory(parent / "busy");
    writeFile(parent / "busy" / "something", "");
    const auto busy = thrown<MoveError>([&] { ArchiveMover::copy(root, parent / "busy"); });
    EXPECT_STREQ(busy.what(), ("the folder " + (parent / "busy").string() + " is not empty").c_str());

    const auto nothing = thrown<MoveError>([&] { ArchiveMover::copy(parent / "busy", parent / "elsewhere"); });
    EXPECT_STREQ(nothing.what(), ("there is no archive at " + (parent / "busy").string()).c_str());
    EXPECT_FALSE(fs::exists(parent / "elsewhere"));

    fs::create_directory(parent / "finder");
    writeFile(parent / "finder" / ".DS_Store", "finder");
    // A folder holding only the file manager's own file counts as empty.
    const auto intoFinderFolder = ArchiveMover::copy(root, parent / "finder");
    EXPECT_EQ(intoFinderFolder.filesCopied, 6);
    EXPECT_TRUE(intoFinderFolder.verification.isClean());
    for (const auto& digest : source.digests) EXPECT_TRUE(fs::exists(storedFile(parent / "finder", digest)));
    EXPECT_EQ(Archive::open(parent / "finder", Archive::Mode::readOnly, "0.0.0-test")->archiveID(),
              source.fixture.openReadOnly()->archiveID());
}

TEST(ArchiveMover, CopyThatDoesNotVerifyIsUndoneAndSaysWhy) {
    MovableArchive source;
    const fs::path damaged = storedFile(source.fixture.root(), source.digests[1]);
    writeFile(damaged, "second attachmenT");
    TempDirectory parent;

    const auto error = thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), parent / "copy"); });
    EXPECT_EQ(error, MoveError::verificationFailed(
                         "1 attachment files differ, 0 are missing, and the database check reported ok"));
    EXPECT_FALSE(fs::exists(parent / "copy"));
    EXPECT_EQ(readFile(damaged), "second attachmenT");

    fs::create_directory(parent / "kept");
    writeFile(parent / "kept" / ".DS_Store", "finder");
    EXPECT_THROW(ArchiveMover::copy(source.fixture.root(), parent / "kept"), MoveError);
    EXPECT_EQ(namesIn(parent / "kept"), std::vector<std::string>{".DS_Store"});
}

// The source is given a new identity while its files are being copied: the copy, taken
// before, no longer belongs to it.
TEST(ArchiveMover, CopyOfAnotherIdentityIsUndone) {
    MovableArchive source;
    TempDirectory parent;
    bool changed = false;
    const auto error = thrown<MoveError>([&] {
        ArchiveMover::copy(source.fixture.root(), parent / "copy", [&](std::string_view phase, int, int) {
            if (phase != "copy" || changed) return;
            changed = true;
            testing::RawSQLite raw(source.fixture.root() / "archive.sqlite");
            ASSERT_EQ(raw.execute("UPDATE archive_meta SET value = '" + UUID::random().text() +
                                  "' WHERE key = 'archive_id'"),
                      "");
        });
    });
    EXPECT_TRUE(changed);
    EXPECT_EQ(error.kind(), MoveError::Kind::verificationFailed);
    EXPECT_STREQ(error.what(), "the copy did not verify: the copy has a different archive identity");
    EXPECT_FALSE(fs::exists(parent / "copy"));
}

TEST(ArchiveMover, DestinationThatIsAFileFailsToCopyAndStaysAsItWas) {
    MovableArchive source;
    TempDirectory parent;
    writeFile(parent / "file", "mine");
    const auto error = thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), parent / "file"); });
    EXPECT_EQ(error.kind(), MoveError::Kind::copyFailed);
    EXPECT_EQ(std::string(error.what()),
              "the copy failed: something already at " + (parent / "file").string() +
                  " is in the way; choose an empty folder, or a place without one");
    EXPECT_FALSE(error.cause().empty()) << "the file system's own text is not kept for the log";
    EXPECT_EQ(readFile(parent / "file"), "mine");
}

TEST(ArchiveMover, AVolumeWithoutRoomIsRefusedBeforeAnythingIsWritten) {
    MovableArchive source;
    TempDirectory parent;
    const fs::path destination = parent / "small disk" / "Archive";
    std::vector<fs::path> asked;
    ArchiveMover::Options options;
    options.freeSpace = [&](const fs::path& folder) -> std::optional<std::int64_t> {
        asked.push_back(folder);
        return 3'000;
    };
    const auto error = thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), destination, options); });
    EXPECT_EQ(error.kind(), MoveError::Kind::notEnoughSpace);
    // The database alone takes several 4 KiB blocks; the sentence gives both sizes in words.
    EXPECT_TRUE(std::string(error.what()).starts_with("the new place has 3 KB free, and the archive needs "))
        << error.what();
    EXPECT_EQ(asked, std::vector<fs::path>{parent.path()});
    EXPECT_FALSE(fs::exists(parent / "small disk"));

    options.freeSpace = [](const fs::path&) -> std::optional<std::int64_t> { return 1'000'000'000; };
    EXPECT_TRUE(ArchiveMover::copy(source.fixture.root(), destination, options).verification.isClean());
}

// A stop asked at each moment of the copy, from the progress report of that moment: every one
// ends cancelled, with the destination as it was and the source untouched.
TEST(ArchiveMover, AStopAtAnyMomentUndoesTheCopy) {
    struct Case {
        const char* phase;
        int done;  // the report that asks for the stop
        bool attachments;
        bool destinationExists;
    };
    const Case cases[] = {
        {"database", 1, true, false},       // after the first page of the database copy
        {"copy", 1, true, false},           // between attachment files
        {"sync", 0, true, false},           // as the copy is synced
        {"verify", 1, true, false},         // between attachment files checked
        {"databaseCheck", 1, true, false},  // inside the database check, between its steps
        {"databaseCheck", 0, true, true},   // just before the check, into an existing folder
        {"database", 1, false, false},      // no attachment files at all
        {"databaseCheck", 1, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.phase) + " " + std::to_string(c.done) +
                                 (c.attachments ? "" : " without attachments") +
                                 (c.destinationExists ? " into an existing folder" : "");
        testsupport::FixtureArchive fixture;
        if (c.attachments) {
            for (const char* content : {"first attachment", "second attachment"}) fixture.storeBlob(content);
        }
        fixture.close();
        const std::string databaseBefore = readFile(fixture.root() / "archive.sqlite");
        TempDirectory parent;
        const fs::path destination = parent / "Archive";
        if (c.destinationExists) {
            fs::create_directory(destination);
            writeFile(destination / ".DS_Store", "finder");
        }
        std::stop_source stop;
        ArchiveMover::Options options;
        options.stop = stop.get_token();
        options.databasePagesPerStep = 1;
        bool stoppedMidway = false;
        std::vector<std::string> reportsAfterStop;
        options.progress = [&](std::string_view phase, int done, int total) {
            if (stop.stop_requested()) reportsAfterStop.emplace_back(phase);
            if (phase != c.phase || done != c.done || stop.stop_requested()) return;
            stop.request_stop();
            stoppedMidway = phase != "database" || done < total;
        };
        const std::string error = testsupport::thrownText<MoveError>([&] { ArchiveMover::copy(fixture.root(), destination, options); });
        EXPECT_TRUE(stoppedMidway) << name;
        // Seen at the next step of the same phase, not after the work of the phase has gone on.
        EXPECT_EQ(reportsAfterStop, std::vector<std::string>{}) << name;
        EXPECT_EQ(error, "the move was cancelled") << name;
        if (c.destinationExists) {
            EXPECT_EQ(namesIn(destination), std::vector<std::string>{".DS_Store"}) << name;
        } else {
            EXPECT_FALSE(fs::exists(destination)) << name;
        }
        EXPECT_EQ(readFile(fixture.root() / "archive.sqlite"), databaseBefore) << name;
    }
}

// A stop from another thread while the database check runs interrupts the check itself.
TEST(ArchiveMover, AStopFromAnotherThreadInterruptsTheDatabaseCheck) {
    MovableArchive source;
    TempDirectory parent;
    std::stop_source stop;
    ArchiveMover::Options options;
    options.stop = stop.get_token();
    options.progress = [&](std::string_view phase, int done, int) {
        if (phase != "databaseCheck" || done != 1) return;
        std::thread([&] { stop.request_stop(); }).join();
    };
    const auto error = thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), parent / "Archive", options); });
    EXPECT_EQ(error.kind(), MoveError::Kind::cancelled);
    EXPECT_FALSE(fs::exists(parent / "Archive"));
}

// SQLite walks every page of the database in one step of the check before it calls the
// check's step callback at all: only the interrupt ends the check there. A database of long
// overflow chains in small pages makes that walk last seconds; a stop asked inside it ends the
// copy within a fraction of that, though nothing the check calls back ever throws.
TEST(ArchiveMover, AStopInsideTheDatabaseChecksFirstWalkEndsItByTheInterruptAlone) {
    FixtureArchive fixture;
    fixture.close();
    {
        testing::RawSQLite raw(fixture.root() / "archive.sqlite");
        ASSERT_EQ(raw.execute("PRAGMA journal_mode = DELETE; PRAGMA page_size = 512; VACUUM;"
                              "CREATE TABLE filler(id INTEGER PRIMARY KEY, data BLOB);"
                              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 64) "
                              "INSERT INTO filler(data) SELECT zeroblob(1000000) FROM n;"),
                  "");
    }
    TempDirectory parent;
    std::stop_source stop;
    std::promise<std::chrono::steady_clock::time_point> asked;
    std::thread asking;
    ArchiveMover::Options options;
    options.stop = stop.get_token();
    // Only looks and reports: the stop comes from another thread once the check has begun its walk.
    options.progress = [&](std::string_view phase, int done, int) {
        if (phase != "databaseCheck" || done != 0 || asking.joinable()) return;
        asking = std::thread([&] {
            // Time for the check's statement to begin: an interrupt before it would be dropped.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            asked.set_value(std::chrono::steady_clock::now());
            stop.request_stop();
        });
    };
    auto askedAt = asked.get_future();
    auto copying = std::async(std::launch::async, [&] {
        return testsupport::thrownText<MoveError>([&] { ArchiveMover::copy(fixture.root(), parent / "Archive", options); });
    });
    ASSERT_EQ(askedAt.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the check never began";
    // Generous for a loaded machine, and well short of the walk (seconds).
    constexpr auto bound = std::chrono::milliseconds(1500);
    const bool stopped = copying.wait_until(askedAt.get() + bound) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the database check went on after the stop";
    const std::string error = copying.get();
    asking.join();
    if (stopped) {
        EXPECT_EQ(error, "the move was cancelled");
    }
    EXPECT_FALSE(fs::exists(parent / "Archive"));
}

// A failure of the copy itself is what the move reports, also when a stop came right after it:
// the progress report asks for the stop and then fails as a disk that went away would.
TEST(ArchiveMover, AFailureFollowedByAStopIsReportedAsTheFailure) {
    struct Case {
        const char* phase;
        int done;
        MoveError::Kind kind;
    };
    const Case cases[] = {
        {"database", 1, MoveError::Kind::copyFailed},
        {"copy", 1, MoveError::Kind::copyFailed},
        {"verify", 1, MoveError::Kind::verificationFailed},
        {"databaseCheck", 1, MoveError::Kind::verificationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        MovableArchive source;
        TempDirectory parent;
        std::stop_source stop;
        ArchiveMover::Options options;
        options.stop = stop.get_token();
        options.databasePagesPerStep = 1;
        options.progress = [&](std::string_view phase, int done, int) {
            if (phase != c.phase || done != c.done || stop.stop_requested()) return;
            stop.request_stop();
            throw std::runtime_error("the disk went away");
        };
        const auto error = thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), parent / "Archive", options); });
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_EQ(error.detail(), "the disk went away");
        EXPECT_FALSE(error.copyLeftAt());
        EXPECT_FALSE(fs::exists(parent / "Archive"));
    }
}

// A file system's or SQLite's failure during a move is said in the owner's words (which folder,
// what they can do); the library's own text, paths and all, is kept apart for the log.
TEST(ArchiveMover, ALibrarysFailureIsSaidInTheOwnersWords) {
    struct Case {
        const char* name;
        const char* phase;
        // The failure, thrown as the library throws it, at a place below the source or the copy.
        std::function<void(const fs::path& source, const fs::path& copy)> fail;
        // The sentence, with "S" for the source's folder and "D" for the copy's.
        std::vector<std::string> said;
    };
    const auto fileSystem = [](const char* what, bool atSource, const char* below, std::errc code) {
        return [=](const fs::path& source, const fs::path& copy) {
            throw fs::filesystem_error(what, (atSource ? source : copy) / below, std::make_error_code(code));
        };
    };
    const Case cases[] = {
        {"NotPermitted", "copy",
         fileSystem("cannot create directories", false, "attachments/sha256/5f/75", std::errc::operation_not_permitted),
         {"the copy failed: Cobaltmere may not write in ", "D", "; choose a folder you own"}},
        {"ReadOnly", "copy", fileSystem("cannot copy file", false, "ARCHIVE_INFO.json", std::errc::read_only_file_system),
         {"the copy failed: the disk that holds ", "D", " is read-only; choose a folder on a disk you can write to"}},
        {"Full", "copy", fileSystem("cannot copy file", false, "attachments/x", std::errc::no_space_on_device),
         {"the copy failed: the disk that holds ", "D", " is full; make room on it, or choose a folder on another disk"}},
        {"UnpluggedCopy", "copy", fileSystem("cannot copy file", false, "attachments/x", std::errc::no_such_device),
         {"the copy failed: part of ", "D",
          " went away while Cobaltmere wrote there, as when a disk is unplugged; check that its disk is connected, "
          "then try again"}},
        {"SourceUnreadable", "copy", fileSystem("cannot copy file", true, "attachments/x", std::errc::io_error),
         {"the copy failed: the disk that holds the archive at ", "S",
          " reported an error; verify the archive (Settings, Storage), and keep your backups"}},
        {"NameTooLong", "copy",
         [](const fs::path&, const fs::path&) {
             throw std::system_error(std::make_error_code(std::errc::filename_too_long), "open");
         },
         {"the copy failed: a path in ", "D", " is too long for its disk; choose a folder with a shorter path"}},
        {"DatabaseFull", "database",
         [](const fs::path&, const fs::path&) { throw sqlitekit::SQLiteError(13, 13, "database or disk is full"); },
         {"the copy failed: the disk that holds ", "D", " is full; make room on it, or choose a folder on another disk"}},
        {"CopyUnreadable", "verify",
         [](const fs::path&, const fs::path&) { throw sqlitekit::SQLiteError(10, 266, "disk I/O error"); },
         {"the copy did not verify: the disk that holds ", "D",
          " reported an error; check that disk, or choose a folder on another one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MovableArchive source;
        TempDirectory parent;
        const fs::path copy = parent / "Cobaltmere Archive";
        std::string libraryText;
        ArchiveMover::Options options;
        options.progress = [&](std::string_view phase, int, int) {
            if (phase != c.phase || !libraryText.empty()) return;
            try {
                c.fail(source.fixture.root(), copy);
            } catch (const std::exception& failure) {
                libraryText = failure.what();
                throw;
            }
        };
        const auto error = thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), copy, options); });
        std::string expected;
        for (const std::string& part : c.said) {
            expected += part == "S" ? source.fixture.root().string() : part == "D" ? copy.string() : part;
        }
        EXPECT_EQ(error.what(), expected);
        ASSERT_FALSE(libraryText.empty());
        EXPECT_EQ(error.cause(), libraryText) << "the library's text is not kept for the log";
        EXPECT_FALSE(fs::exists(copy));
    }
}

// A copy that could not be removed is said, with its place, never promised gone.
TEST(ArchiveMover, ACopyThatCannotBeRemovedIsReportedWithItsPlace) {
    MovableArchive source;
    TempDirectory parent;
    const ArchiveMover::Result copied = ArchiveMover::copy(source.fixture.root(), parent / "Archive");
    const fs::path stuck = ArchiveLayout(copied.destination).blob(*messagesource::SHA256Digest::fromHex(source.digests[1]));
    {
        const ImmovableFile immovable(stuck);
        if (!immovable.isSet()) GTEST_SKIP() << "this file system keeps no immutable flag";
        const auto error = thrown<fs::filesystem_error>([&] { ArchiveMover::discardCopy(copied); });
        EXPECT_TRUE(stuck.native().starts_with(error.path1().native())) << error.path1();
        EXPECT_TRUE(fs::exists(stuck));
        // What else the copy held is gone all the same.
        EXPECT_FALSE(fs::exists(copied.destination / "archive.sqlite"));
        EXPECT_TRUE(ArchiveMover::isUnfinishedCopy(copied.destination)) << "what is left is no longer known as a copy";
        // A later launch removes what was left once it can.
        EXPECT_THROW(ArchiveMover::removeLeftCopy(copied.destination), fs::filesystem_error);
    }
    ArchiveMover::removeLeftCopy(copied.destination);
    EXPECT_FALSE(fs::exists(copied.destination));
}

// What a copy left behind is removed, and nothing else in its folder.
TEST(ArchiveMover, RemovingALeftCopyKeepsWhatTheCopyDidNotMake) {
    MovableArchive source;
    TempDirectory parent;
    ArchiveMover::copy(source.fixture.root(), parent / "Archive");
    writeFile(parent / "Archive" / "notes.txt", "the owner's");
    ArchiveMover::removeLeftCopy(parent / "Archive");
    EXPECT_EQ(namesIn(parent / "Archive"), std::vector<std::string>{"notes.txt"});
    // Nothing there, nothing to do.
    ArchiveMover::removeLeftCopy(parent / "gone");
}

// Only a folder the copy marked as its own is removed as a left copy: a complete archive, one
// finished and in use, or a folder the owner emptied and filled again keeps all it holds.
TEST(ArchiveMover, OnlyAFolderMarkedAsAnUnfinishedCopyIsRemovedAsALeftCopy) {
    MovableArchive source;
    TempDirectory parent;
    const fs::path copy = parent / "Archive";
    ArchiveMover::copy(source.fixture.root(), copy);
    EXPECT_TRUE(ArchiveMover::isUnfinishedCopy(copy));
    ArchiveMover::finishCopy(copy);
    EXPECT_FALSE(ArchiveMover::isUnfinishedCopy(copy));
    for (const fs::path& archive : {copy, source.fixture.root()}) {
        const auto before = namesIn(archive);
        EXPECT_FALSE(ArchiveMover::removeLeftCopy(archive)) << archive;
        EXPECT_EQ(namesIn(archive), before) << archive;
        EXPECT_TRUE(fs::exists(archive / "archive.sqlite")) << archive;
    }
    EXPECT_FALSE(ArchiveMover::removeLeftCopy(parent / "gone"));
}

// The mark is there before the first byte of the copy, and goes only with the rest of the copy.
TEST(ArchiveMover, TheCopyIsMarkedBeforeItsFirstByteAndTheMarkGoesWithItsUndoing) {
    MovableArchive source;
    TempDirectory parent;
    const fs::path destination = parent / "Archive";
    std::vector<std::string> seen;
    ArchiveMover::Options options;
    options.beginning = [&](const fs::path& at) {
        EXPECT_EQ(at, destination);
        EXPECT_FALSE(fs::exists(at)) << "written before the copy began";
        seen.push_back("beginning");
    };
    options.progress = [&](std::string_view phase, int, int) {
        if (phase == "database" && seen.size() == 1) {
            seen.push_back(ArchiveMover::isUnfinishedCopy(destination) ? "marked" : "unmarked");
        }
    };
    const auto copied = ArchiveMover::copy(source.fixture.root(), destination, options);
    EXPECT_EQ(seen, (std::vector<std::string>{"beginning", "marked"}));
    EXPECT_TRUE(ArchiveMover::isUnfinishedCopy(destination));
    ArchiveMover::discardCopy(copied);
    EXPECT_FALSE(fs::exists(destination));

    // Refused before anything is written: nothing begins, nothing is marked.
    fs::create_directories(parent / "full");
    writeFile(parent / "full" / "notes.txt", "the owner's");
    options.beginning = [&](const fs::path&) { ADD_FAILURE() << "a refused copy began"; };
    options.progress = {};
    EXPECT_EQ(thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), parent / "full", options); }).kind(),
              MoveError::Kind::destinationNotEmpty);
    EXPECT_EQ(namesIn(parent / "full"), std::vector<std::string>{"notes.txt"});

    // A beginning that refuses leaves nothing at all.
    options.beginning = [](const fs::path&) { throw MoveError::cancelled(); };
    EXPECT_EQ(thrown<MoveError>([&] { ArchiveMover::copy(source.fixture.root(), destination, options); }).kind(),
              MoveError::Kind::cancelled);
    EXPECT_FALSE(fs::exists(destination));
}

// A move stopped after its copy was made is undone with that copy's own record.
TEST(ArchiveMover, DiscardingACopyPutsTheDestinationBackAsItWas) {
    MovableArchive source;
    TempDirectory parent;
    ArchiveMover::discardCopy(ArchiveMover::copy(source.fixture.root(), parent / "new"));
    EXPECT_FALSE(fs::exists(parent / "new"));

    fs::create_directory(parent / "finder");
    writeFile(parent / "finder" / ".DS_Store", "finder");
    ArchiveMover::discardCopy(ArchiveMover::copy(source.fixture.root(), parent / "finder"));
    EXPECT_EQ(namesIn(parent / "finder"), std::vector<std::string>{".DS_Store"});
    EXPECT_TRUE(source.fixture.openReadOnly()->connection.integrityCheck() == std::vector<std::string>{"ok"});
}

TEST(ArchiveMover, CopyOfAnOlderSchemaIsMigratedAndSettled) {
    TempDirectory folder;
    const fs::path source = folder / "old";
    auto migrations = sqlitekit::Migrator::load(*ArchiveResources::migrationsDirectory());
    ASSERT_GE(migrations.size(), 2u);
    const int latest = migrations.back().version;
    migrations.pop_back();
    auto created = Archive::open(source, Archive::Mode::readWrite, "0.0.0-test", sqlitekit::Migrator(migrations));
    const UUID identity = created->archiveID();
    created->close();

    const auto result = ArchiveMover::copy(source, folder / "new");
    EXPECT_TRUE(result.verification.isClean());
    for (const auto& name : namesIn(folder / "new")) {
        EXPECT_NE(name, "archive.sqlite-wal");
        EXPECT_NE(name, "archive.sqlite-shm");
        EXPECT_FALSE(name.starts_with("archive.sqlite.pre-v")) << name;
    }
    const auto copied = Archive::open(folder / "new", Archive::Mode::readOnly, "0.0.0-test");
    EXPECT_EQ(copied->connection.scalarInt("PRAGMA user_version"), latest);
    EXPECT_EQ(copied->archiveID(), identity);
}

TEST(ArchiveMover, RemovesTheOldCopyOnlyWhenTheKeptOneIsTheSameAndWhole) {
    MovableArchive source;
    TempDirectory parent;
    const fs::path kept = parent / "kept";
    ArchiveMover::copy(source.fixture.root(), kept);

    FixtureArchive stranger;
    stranger.close();
    EXPECT_STREQ(thrown<MoveError>([&] { ArchiveMover::removeOldCopy(source.fixture.root(), stranger.root()); }).what(),
                 "the copy did not verify: the two folders hold different archives");
    EXPECT_EQ(thrown<MoveError>([&] { ArchiveMover::removeOldCopy(kept, kept); }),
              MoveError::destinationInsideSource());

    const fs::path missing = storedFile(kept, source.digests[0]);
    const std::string bytes = readFile(missing);
    fs::remove(missing);
    EXPECT_STREQ(thrown<MoveError>([&] { ArchiveMover::removeOldCopy(source.fixture.root(), kept); }).what(),
                 "the copy did not verify: the current copy does not verify; the old copy is kept");
    EXPECT_TRUE(fs::exists(source.fixture.root() / "archive.sqlite"));

    writeFile(missing, bytes);
    ArchiveMover::removeOldCopy(source.fixture.root(), kept);
    EXPECT_FALSE(fs::exists(source.fixture.root()));
}

// Whatever still went to the old folder after the copy (an import, the end of an import that
// was running during the copy, a decision of the owner) exists nowhere else; deleting the folder
// would lose it. What the current copy gained on its own loses nothing.
struct WrittenAfterCopy {
    const char* name;
    const char* toOld;   // SQL run on the old copy after the copy; empty for none
    const char* toKept;  // SQL run on the current copy after the copy; empty for none
    const char* refusal;  // nullptr: the old copy is deleted
};

void PrintTo(const WrittenAfterCopy& testCase, std::ostream* out) { *out << testCase.name; }

class RemovingTheOldCopy : public ::testing::TestWithParam<WrittenAfterCopy> {};

constexpr const char* kNewRun =
    "INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
    "VALUES (1800000000.0, 'completed', '/backups/x', 'x', 0, '0.0.0-test')";

TEST_P(RemovingTheOldCopy, KeepsWhatOnlyTheOldCopyHolds) {
    const WrittenAfterCopy& testCase = GetParam();
    TempDirectory parent;
    const fs::path kept = parent / "kept";
    std::unique_ptr<FixtureArchive> source = std::make_unique<FixtureArchive>();
    source->addImportRun({.status = "running", .finishedAt = std::nullopt});
    source->addContactOverride("+15551234567", "Ann");
    source->close();
    ArchiveMover::copy(source->root(), kept);

    for (const auto& [root, sql] : {std::pair(source->root(), testCase.toOld), std::pair(kept, testCase.toKept)}) {
        if (*sql == '\0') continue;
        auto archive = Archive::open(root, Archive::Mode::readWrite, "0.0.0-test");
        archive->connection.execute(sql);
        archive->close();
    }

    if (testCase.refusal == nullptr) {
        ArchiveMover::removeOldCopy(source->root(), kept);
        EXPECT_FALSE(fs::exists(source->root()));
    } else {
        EXPECT_STREQ(thrown<MoveError>([&] { ArchiveMover::removeOldCopy(source->root(), kept); }).what(),
                     testCase.refusal);
        EXPECT_TRUE(fs::exists(source->root() / "archive.sqlite"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovingTheOldCopy,
    ::testing::Values(
        WrittenAfterCopy{"ARunStartedInTheOldFolder", kNewRun, "",
                         "the old copy holds 1 import that the current copy lacks; nothing was deleted"},
        WrittenAfterCopy{"ARunThatFinishedInTheOldFolder",
                         "UPDATE import_run SET status = 'completed', finished_at = 1700000100.0",
                         "", "the old copy holds 1 import that the current copy lacks; nothing was deleted"},
        WrittenAfterCopy{"AnOwnersDecision",
                         "INSERT INTO contact_override (normalized_value, display_name, created_at) "
                         "VALUES ('+15550000000', 'Bo', 1800000000.0)",
                         "", "the old copy holds 1 record that the current copy lacks; nothing was deleted"},
        WrittenAfterCopy{"DifferentRowsUnderTheSameIDs",
                         "INSERT INTO contact_override (normalized_value, display_name, created_at) "
                         "VALUES ('+15550000000', 'Bo', 1800000000.0);"
                         "INSERT INTO contact_override (normalized_value, display_name, created_at) "
                         "VALUES ('+15550000001', 'Cy', 1800000000.0)",
                         "INSERT INTO contact_override (normalized_value, display_name, created_at) "
                         "VALUES ('+15550000002', 'Di', 1800000000.0);"
                         "INSERT INTO contact_override (normalized_value, display_name, created_at) "
                         "VALUES ('+15550000003', 'Ed', 1800000000.0)",
                         "the old copy holds 2 records that the current copy lacks; nothing was deleted"},
        WrittenAfterCopy{"ARunEndedDifferentlyInEachFolder",
                         "UPDATE import_run SET status = 'failed', finished_at = 1700000200.0",
                         "UPDATE import_run SET status = 'failed', finished_at = 1700000100.0", nullptr},
        WrittenAfterCopy{"OnlyTheCurrentCopyWentOn", "",
                         "UPDATE import_run SET status = 'failed', finished_at = 1700000100.0;"
                         "INSERT INTO contact_override (normalized_value, display_name, created_at) "
                         "VALUES ('+15550000000', 'Bo', 1800000000.0)",
                         nullptr}),
    [](const ::testing::TestParamInfo<WrittenAfterCopy>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cobaltmere::archive
