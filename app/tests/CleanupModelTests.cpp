// The Cleanup screen's model over fixture archives whose one backup import saw every message:
// loading, failures, the second check turning rows safe one by one, only the newest load
// applying, and the two checklist actions with their refusals and toasts.
#include "Views/Cleanup/CleanupModel.h"

#include "Archive/ArchiveLayout.h"
#include "Archive/Reader/ArchiveReader.h"
#include "App/ArchiveHost.h"
#include "Cleanup/CleanupReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/PropertyListWriter.h"
#include "Views/Cleanup/CleanupText.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fstream>

namespace cobaltmere::app {
namespace {

using testsupport::FixtureArchive;

// Ana's chat (4 KB, safe), the group "Climbing" (2 KB, safe), Kim's chat with a missing photo.
struct CleanupArchive {
    FixtureArchive fixture;
    std::int64_t anaChat = 0, groupChat = 0, kimChat = 0;
    int nextRow = 1;

    std::int64_t message(std::int64_t chatID, const std::string& guid) {
        return fixture.addMessage(
            {.guid = guid, .chatID = chatID, .date = 1'699'000'000.0 + nextRow, .sourceRowID = nextRow++});
    }
    void attachment(std::int64_t messageID, const std::string& guid, std::size_t bytes, char fill, bool missing = false) {
        const std::string content(bytes, fill);
        const std::int64_t id = fixture.addAttachment(
            {.guid = guid, .messageID = messageID, .totalBytes = static_cast<std::int64_t>(bytes)});
        if (missing) {
            fixture.addAttachmentState(id, "missing");
            return;
        }
        fixture.linkBlob(id, fixture.storeBlob(content));
        fixture.addAttachmentState(id, "verified");
    }

    CleanupArchive() {
        const auto ana = fixture.addHandle({.address = "ana@example.com"});
        const auto sam = fixture.addHandle({.address = "+14155550101"});
        const auto kim = fixture.addHandle({.address = "+14155550109"});
        anaChat = fixture.addChat({.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com", .handleIDs = {ana}});
        attachment(message(anaChat, "a1"), "a1-photo", 4'000, 'a');
        groupChat = fixture.addChat({.guid = "iMessage;+;chat-g", .chatIdentifier = "chat-g", .style = 43,
                                     .displayName = "Climbing", .handleIDs = {ana, sam}});
        attachment(message(groupChat, "g1"), "g1-photo", 2'000, 'g');
        kimChat = fixture.addChat({.guid = "iMessage;-;+14155550109", .chatIdentifier = "+14155550109", .handleIDs = {kim}});
        attachment(message(kimChat, "k1"), "k1-photo", 900, 'k');
        attachment(message(kimChat, "k2"), "k2-photo", 100, 'm', true);
        fixture.accountForSource();
        fixture.rebuildStats();
    }
};

class CleanupModelTest : public ::testing::Test {
protected:
    CleanupArchive a;
    std::filesystem::path root = a.fixture.root();
    std::shared_ptr<archive::ArchiveReader> reader = std::make_shared<archive::ArchiveReader>(root);
    ManualReadExecutor executor;
    RecordingDesktopLinks links;
    std::vector<QString> copied;
    ToastCenter toasts;
    CleanupModel model{std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current()),
                       {&links, [this](const QString& text) { copied.push_back(text); }, {}},
                       executor};

    // Runs every queued read and delivers every result, until nothing is left.
    void settle() {
        for (int round = 0; round < 100; ++round) {
            QCoreApplication::processEvents();
            if (executor.pendingCount() == 0) return;
            executor.runAll();
        }
        FAIL() << "reads kept coming";
    }
    // Runs the oldest queued read and delivers its result.
    void step() {
        executor.runNext();
        QCoreApplication::processEvents();
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> labels;
        for (const auto& row : model.rows()) labels.push_back(row.name + ": " + row.status().label().toStdString());
        return labels;
    }
    std::size_t checklistCount() {
        cleanup::CleanupReader reader(root / "archive.sqlite");
        std::size_t count = 0;
        for (const auto chat : {a.anaChat, a.groupChat, a.kimChat}) count += reader.checklists(chat).size();
        return count;
    }
    const CleanupRow& rowNamed(const std::string& name) {
        for (const auto& row : model.rows()) {
            if (row.name == name) return row;
        }
        throw std::runtime_error("no row " + name);
    }
};

TEST_F(CleanupModelTest, ALoadShowsRankedRowsCheckingThenTurnsThemSafeOneByOne) {
    EXPECT_EQ(model.displayState(), ContentDisplayState::loading());
    EXPECT_FALSE(model.hasNoImport());

    model.load(root, reader);
    step();  // the ranking
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(model.displayState(), ContentDisplayState::content());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ana@example.com: Checking", "Climbing: Checking",
                                                     "(415) 555-0109: 1 not archived"}));
    EXPECT_TRUE(model.safeRows().empty());
    EXPECT_EQ(model.rows()[2].gate, GateCheck::notNeeded());

    step();  // the first row's gate
    EXPECT_EQ(statuses()[0], "ana@example.com: Safe to delete");
    EXPECT_EQ(statuses()[1], "Climbing: Checking");
    step();
    EXPECT_EQ(statuses()[1], "Climbing: Safe to delete");
    EXPECT_EQ(model.safeRows().size(), 2u);
    EXPECT_EQ(executor.pendingCount(), 0u);

    // A group row: one conversation, no Messages address, the group explanation instead.
    const CleanupRow& group = rowNamed("Climbing");
    EXPECT_TRUE(group.isGroup);
    EXPECT_EQ(group.messagesURL(), std::nullopt);
    EXPECT_EQ(group.openInMessagesDisabledReason(), "Groups have no Messages URL; search for \"Climbing\" in Messages");
    EXPECT_EQ(model.rowContaining(a.groupChat), model.row(group.id));
}

// With one phone the summary bar dates its backup; with a second phone's import it names each
// phone, newest import first, and a conversation only the older import saw still stands on its
// own phone's import (judged by the newest import of any phone it read as not on the phone).
TEST_F(CleanupModelTest, TheSummaryNamesEachPhoneOnceTheArchiveHoldsMoreThanOne) {
    const cleanup::Date now = cleanup::dateFromSeconds(1'700'100'000.0);
    model.load(root, reader);
    settle();
    // The locale puts a narrow no-break space before the day period.
    EXPECT_EQ(model.backupLine(now), QString::fromUtf8("Backup of Nov 14, 9:56\u202fPM"));

    const std::int64_t second = a.fixture.addImportRun({.backupPath = "/backups/second",
                                                        .backupUDID = "00008030-0011223344556677",
                                                        .deviceName = "Ana's iPhone 15",
                                                        .backupDate = 1'700'050'000.0});
    const std::int64_t lenaChat = a.fixture.addChat({.guid = "iMessage;-;lena@example.com", .chatIdentifier = "lena@example.com"});
    a.fixture.addMessage({.guid = "l1", .chatID = lenaChat, .date = 1'700'040'000.0, .sourceRowID = 50, .importID = second});
    a.fixture.accountForSource(second);
    model.load(root, reader);
    settle();
    EXPECT_EQ(model.backupLine(now),
              QString::fromUtf8("Ana's iPhone 15: Nov 15, 12:06\u202fPM · Test iPhone: Nov 14, 9:56\u202fPM"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ana@example.com: Safe to delete", "Climbing: Safe to delete",
                                                     "(415) 555-0109: 1 not archived", "lena@example.com: Safe to delete"}));
    // A phone the archive has no name for, and a year other than now's.
    std::vector<cleanup::PhoneStanding> phones = model.ranking()->phones;
    phones[0].deviceName.clear();
    EXPECT_EQ(CleanupText::backupLine(phones, cleanup::dateFromSeconds(1'740'000'000.0)),
              QString::fromUtf8("Unnamed iPhone: Nov 15, 2023, 12:06\u202fPM · Test iPhone: Nov 14, 2023, 9:56\u202fPM"));
    EXPECT_EQ(CleanupText::backupLineTooltip(phones, now),
              QString::fromUtf8("The latest imported backup of each phone, which every count here comes from:\n"
                                "Unnamed iPhone: Nov 15, 12:06\u202fPM\nTest iPhone: Nov 14, 9:56\u202fPM"));
}

TEST_F(CleanupModelTest, AFailedReloadKeepsTheRowsAndShowsTheFailure) {
    model.load(root, reader);
    settle();
    const auto before = model.rows();
    // The ranking's own connection finds no archive there.
    const testsupport::TempDirectory elsewhere;
    model.load(elsewhere.path(), reader);
    EXPECT_TRUE(model.isLoading());
    EXPECT_EQ(model.displayState(), ContentDisplayState::content());  // the old rows stay while it runs
    settle();
    EXPECT_FALSE(model.isLoading());
    ASSERT_TRUE(model.error().has_value());
    EXPECT_TRUE(model.error()->starts_with("Cleanup could not read the archive (")) << *model.error();
    EXPECT_EQ(model.displayState().kind(), ContentDisplayState::Kind::failed);
    EXPECT_EQ(model.rows(), before);
}

TEST_F(CleanupModelTest, OnlyTheNewestLoadAppliesAndStopsTheGatePassOfTheOneBefore) {
    model.load(root, reader);
    step();  // the first load's rows, with two gate runs to come
    ASSERT_EQ(executor.pendingCount(), 1u);
    // The second load starts before the first's gate pass ends; the first's verdict is dropped.
    model.load(root, reader);
    executor.runAt(0);  // the first load's gate run
    QCoreApplication::processEvents();
    EXPECT_EQ(statuses()[0], "ana@example.com: Checking");

    // Of two reads in flight, the older one ending last changes nothing.
    const testsupport::TempDirectory elsewhere;
    model.load(elsewhere.path(), reader);  // would fail
    model.load(root, reader);
    executor.runLast();
    QCoreApplication::processEvents();
    settle();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.safeRows().size(), 2u);
}

TEST_F(CleanupModelTest, CopyNameRecordsOneChecklistPerChatAndARepeatRecordsNone) {
    model.load(root, reader);
    settle();
    const CleanupRow ana = rowNamed("ana@example.com");
    bool finished = false;
    model.perform(CleanupModel::ChecklistAction::copyName, ana, root, toasts, [&] { finished = true; });
    EXPECT_EQ(model.busyRowID(), ana.id);
    // A second action while one runs does nothing at all.
    model.perform(CleanupModel::ChecklistAction::copyName, rowNamed("Climbing"), root, toasts);
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(model.busyRowID(), std::nullopt);
    EXPECT_EQ(copied, std::vector<QString>{"ana@example.com"});
    ASSERT_TRUE(toasts.current().has_value());
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Copied “ana@example.com”"));
    EXPECT_EQ(toasts.current()->seconds, 3);
    EXPECT_EQ(checklistCount(), 1u);
    ASSERT_TRUE(model.progress().contains(ana.id));
    EXPECT_TRUE(model.progress().at(ana.id).awaiting.has_value());

    model.perform(CleanupModel::ChecklistAction::copyName, ana, root, toasts);
    settle();
    EXPECT_EQ(checklistCount(), 1u);
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_EQ(copied.size(), 2u);
}

TEST_F(CleanupModelTest, ActionsOnRowsThatAreNotSafeYetDoNothing) {
    model.load(root, reader);
    step();  // rows, all still checking
    model.perform(CleanupModel::ChecklistAction::copyName, rowNamed("ana@example.com"), root, toasts);
    model.perform(CleanupModel::ChecklistAction::copyName, rowNamed("(415) 555-0109"), root, toasts);
    EXPECT_EQ(model.busyRowID(), std::nullopt);
    settle();
    EXPECT_FALSE(toasts.current().has_value());
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(checklistCount(), 0u);
}

TEST_F(CleanupModelTest, AGateThatCannotReadTheArchiveAtTheMomentOfActingTurnsTheRowNotSafe) {
    model.load(root, reader);
    settle();
    const CleanupRow ana = rowNamed("ana@example.com");
    const testsupport::TempDirectory elsewhere;
    model.perform(CleanupModel::ChecklistAction::copyName, ana, elsewhere.path(), toasts);
    settle();
    EXPECT_EQ(toasts.current()->text,
              QStringLiteral("Not safe to delete any more. The archive changed, so Cleanup checked again."));
    EXPECT_EQ(toasts.current()->seconds, 5);
    const CleanupRow* after = model.row(ana.id);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->status().kind, CleanupRowStatus::Kind::notSafe);
    ASSERT_EQ(after->gate.reasons.size(), 1u);
    EXPECT_TRUE(after->gate.reasons[0].starts_with("Cobaltmere could not read the archive to check this conversation (")) << after->gate.reasons[0];
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(checklistCount(), 0u);
    // Nothing was created where there was no archive.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// The pass after a load goes by the database and each stored file's length; reading every byte
// again is left to the moment the owner acts, which shows how far it has come.
TEST_F(CleanupModelTest, ThePassGoesByFileSizesAndOnlyActingReadsTheFilesAgain) {
    const std::string digest = a.fixture.connection()
                                   .query("SELECT l.sha256 FROM attachment_blob_link l JOIN attachment t ON t.id = "
                                          "l.attachment_id WHERE t.guid = 'a1-photo'")
                                   .front()
                                   .string("sha256")
                                   .value();
    const auto file = archive::ArchiveLayout(root).blob(*messagesource::SHA256Digest::fromHex(digest));
    std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4'000, 'z');

    model.load(root, reader);
    settle();
    const CleanupRow ana = rowNamed("ana@example.com");
    EXPECT_EQ(ana.status().kind, CleanupRowStatus::Kind::safe);

    std::vector<std::optional<double>> progress;
    QObject::connect(&model, &CleanupModel::actionProgressChanged, &model,
                     [&] { progress.push_back(model.actionProgress()); });
    model.perform(CleanupModel::ChecklistAction::copyName, ana, root, toasts);
    settle();
    EXPECT_EQ(toasts.current()->text,
              QStringLiteral("Not safe to delete any more. The archive changed, so Cleanup checked again."));
    EXPECT_EQ(model.row(ana.id)->gate.reasons,
              std::vector<std::string>{"1 stored attachment file is no longer the file that was archived. Verify the "
                                       "archive in Settings › Storage."});
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(checklistCount(), 0u);
    EXPECT_EQ(progress, (std::vector<std::optional<double>>{1.0, std::nullopt}));

    // A file cut short is caught by the pass itself.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(10, 'a');
    model.load(root, reader);
    settle();
    EXPECT_EQ(rowNamed("ana@example.com").status().kind, CleanupRowStatus::Kind::notSafe);
    EXPECT_EQ(rowNamed("Climbing").status().kind, CleanupRowStatus::Kind::safe);
}

// Each verdict of the pass is news about one row: the summary's figures follow it without a
// count over every row, and nothing is announced as a change of everything.
TEST_F(CleanupModelTest, EachVerdictChangesOneRowAndTheTally) {
    int everything = 0;
    std::vector<std::int64_t> changedRows;
    QObject::connect(&model, &CleanupModel::changed, &model, [&] { ++everything; });
    QObject::connect(&model, &CleanupModel::rowChanged, &model, [&](std::int64_t id) { changedRows.push_back(id); });
    model.load(root, reader);
    step();  // the ranking
    const int afterRows = everything;
    EXPECT_EQ(model.tally(), (CleanupModel::Tally{0, 0, 2}));
    step();
    EXPECT_EQ(model.tally(), (CleanupModel::Tally{1, 4'000, 1}));
    step();
    EXPECT_EQ(model.tally(), (CleanupModel::Tally{2, 6'000, 0}));
    EXPECT_EQ(everything, afterRows);
    EXPECT_EQ(changedRows, (std::vector<std::int64_t>{rowNamed("ana@example.com").id, rowNamed("Climbing").id}));
}

TEST_F(CleanupModelTest, OpenInMessagesRecordsNothingWhenNothingOpened) {
    model.load(root, reader);
    settle();
    const CleanupRow ana = rowNamed("ana@example.com");
    ASSERT_EQ(ana.messagesURL(), "imessage://ana@example.com");

    // No program handles the scheme (as on most Linux desktops), then a group without address.
    for (const CleanupRow& row : {ana, rowNamed("Climbing")}) {
        model.perform(CleanupModel::ChecklistAction::openInMessages, row, root, toasts);
        settle();
        EXPECT_EQ(toasts.current()->text, QStringLiteral("Messages could not open this conversation."));
        EXPECT_EQ(toasts.current()->kind, Toast::Kind::failure);
    }
    EXPECT_TRUE(links.opened.empty());
    EXPECT_EQ(checklistCount(), 0u);

    links.handledSchemes = {"imessage"};
    model.perform(CleanupModel::ChecklistAction::openInMessages, ana, root, toasts);
    settle();
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Opened in Messages"));
    ASSERT_EQ(links.opened.size(), 1u);
    EXPECT_EQ(links.opened[0].toString(), QStringLiteral("imessage://ana@example.com"));
    EXPECT_EQ(checklistCount(), 1u);
}

// A backup read from a folder whose name is not UTF-8 (a Latin-1 "Sauvegardes d'été"): Cleanup
// looks in that very folder, finds no newer backup there, and the rows turn safe instead of
// asking for an import; the imports list's resume finds the folder too.
TEST(CleanupBackupFolder, ABackupInAFolderNamedInLatin1IsFoundAgainByItsBytes) {
    const testsupport::TempDirectory backups;
    const std::filesystem::path folder = backups.path() / std::string("Sauvegardes d'\xE9t\xE9");
    std::filesystem::create_directories(folder);
    const double backupDate = 1'699'999'000.0;
    testsupport::PropertyListWriter writer;
    const auto top = writer.addDictionary({{writer.addString("Last Backup Date"), writer.addDate(backupDate - 978'307'200.0)}});
    const testsupport::Bytes info = writer.finish(top);
    std::ofstream(folder / "Info.plist", std::ios::binary).write(reinterpret_cast<const char*>(info.data()),
                                                                 static_cast<std::streamsize>(info.size()));
    FixtureArchive fixture;
    const std::int64_t run = fixture.addImportRun({.backupPath = folder.native(), .backupDate = backupDate});
    const auto ana = fixture.addHandle({.address = "ana@example.com", .firstImportID = run});
    const auto chat = fixture.addChat({.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com",
                                       .handleIDs = {ana}, .firstImportID = run});
    fixture.addMessage({.guid = "a1", .chatID = chat, .date = 1'699'000'000.0, .sourceRowID = 1, .importID = run});
    fixture.accountForSource(run);
    fixture.rebuildStats(run);

    const std::filesystem::path root = fixture.root();
    cleanup::CleanupReader cleanupReader(root / "archive.sqlite");
    const auto completed = cleanupReader.latestCompletedRun();
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->backupPath, folder.native());
    ASSERT_EQ(cleanupReader.phoneRuns().size(), 1u);
    EXPECT_EQ(cleanupReader.phoneRuns()[0].completedRun.backupPath, folder.native());
    const auto reader = std::make_shared<archive::ArchiveReader>(root);
    ASSERT_EQ(reader->importRuns().size(), 1u);
    EXPECT_EQ(reader->importRuns()[0].backupPath, folder.native());

    ManualReadExecutor executor;
    RecordingDesktopLinks links;
    CleanupModel model{std::make_shared<cleanup::SourceFolderFreshnessProbe>(), {&links, {}, {}}, executor};
    model.load(root, reader);
    for (int round = 0; round < 100 && executor.pendingCount() > 0; ++round) {
        executor.runAll();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(executor.pendingCount(), 0u);
    std::vector<std::string> statuses;
    for (const auto& row : model.rows()) statuses.push_back(row.name + ": " + row.status().label().toStdString());
    EXPECT_EQ(statuses, (std::vector<std::string>{"ana@example.com: Safe to delete"}));
}

TEST(CleanupChecklists, RecordingRefusesADiskThatIsNotConnectedAndCreatesNothing) {
    const testsupport::TempDirectory mountPoint;
    const auto root = mountPoint.path() / "Cobaltmere";
    try {
        CleanupModel::recordChecklists(root, {1}, cleanup::Date{});
        ADD_FAILURE() << "recorded on a missing disk";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), ArchiveHost::diskNotConnectedNoticeText(root));
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace cobaltmere::app
