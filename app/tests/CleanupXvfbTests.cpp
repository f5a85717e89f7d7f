// The real program on a virtual X display. Opened on the Cleanup section over an archive whose
// backup import saw every message and whose backup folder is still the newest: the safe rows
// pass the second check and the picture shows the screen. And the whole road in one launch: a
// generated backup imported, a safe conversation's name copied to the desktop's clipboard, then
// a later backup of the same phone without that conversation imported, and the removal
// confirmed in a toast and on the conversation's card. Needs Xvfb; skipped without it.
#include "AppTestEnvironment.h"

#include "Support/ColorTokens.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace cobaltmere::app {
namespace {

constexpr double kBackupDate = 1'700'000'000.0;

void write(const std::filesystem::path& file, const testsupport::Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(RealProgramUnderXvfb, TheCleanupSectionShowsRowsTurnedSafe) {
    if (!testing::hasVirtualDisplay()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); no screenshot of the real program";
    }
    // The backup folder the import read, still holding that same backup.
    const testsupport::TempDirectory backups;
    testsupport::PropertyListWriter info;
    write(backups.path() / "Info.plist",
          info.finish(info.addDictionary({{info.addString("Last Backup Date"), info.addDate(kBackupDate - 978'307'200.0)}})));

    testsupport::FixtureArchive fixture;
    const std::int64_t run = fixture.addImportRun({.backupPath = backups.path().string(), .backupDate = kBackupDate});
    const auto ana = fixture.addHandle({.address = "ana@example.com", .firstImportID = run});
    const auto kim = fixture.addHandle({.address = "kim@example.com", .firstImportID = run});
    const auto anaChat = fixture.addChat(
        {.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com", .handleIDs = {ana}, .firstImportID = run});
    const auto kimChat = fixture.addChat(
        {.guid = "iMessage;-;kim@example.com", .chatIdentifier = "kim@example.com", .handleIDs = {kim}, .firstImportID = run});
    const auto photoMessage = fixture.addMessage({.guid = "a1", .chatID = anaChat, .sourceRowID = 1, .importID = run});
    const auto photo = fixture.addAttachment({.guid = "a1-photo", .messageID = photoMessage, .totalBytes = 6, .importID = run});
    fixture.linkBlob(photo, fixture.storeBlob("photo!", run), run);
    fixture.addAttachmentState(photo, "verified", run);
    const auto missingMessage = fixture.addMessage({.guid = "k1", .chatID = kimChat, .sourceRowID = 2, .importID = run});
    const auto missing = fixture.addAttachment({.guid = "k1-photo", .messageID = missingMessage, .totalBytes = 5, .importID = run});
    fixture.addAttachmentState(missing, "missing", run);
    fixture.accountForSource(run);
    fixture.rebuildStats(run);

    const std::filesystem::path picture = testing::artifactsFolder() / "cleanup-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);
    const testing::ProgramRun program = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-cleanup"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(fixture.root().string()), QStringLiteral("-navigation.section"), QStringLiteral("cleanup"),
         QStringLiteral("-selection.cleanupChat"), QString::number(anaChat)},
        {{QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string())}});
    ASSERT_TRUE(program.ended) << program.output;
    EXPECT_EQ(program.exitCode, 0) << program.output;
    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << program.output;
    // The safe row's seal (and the summary's) in the verified tint.
    EXPECT_GT(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::verifiedTint, false)) +
                  testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::verifiedTint, true)),
              20);
}

// The lines "key=value" that the program's Cleanup probe wrote into one step's report.
std::map<std::string, std::string> reportOf(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

TEST(RealProgramUnderXvfb, TheCleanupRoadFromACopiedNameToTheConfirmedRemoval) {
    if (!testing::hasVirtualDisplay() || QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
        GTEST_SKIP() << "Xvfb or xclip is not installed (Debian packages xvfb, xauth, xclip)";
    }
    const testsupport::TempDirectory folder;
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 240;
    plan.chats = 6;
    plan.attachments = 12;
    plan.password.reset();
    // Chat 2: one-to-one, its messages and photos all in the backup (the generator's rules).
    const std::int64_t deleted = 2;
    const std::string deletedGUID = "iMessage;-;chat" + std::to_string(plan.seed) + "-" + std::to_string(deleted);
    const testsupport::GeneratedBackupFacts first =
        testsupport::GeneratedBackup::write(plan, folder.path() / "backup-a", folder.path() / "scratch");
    // The same phone a day later, after the owner deleted that conversation.
    testsupport::GeneratedBackupPlan later = plan;
    later.leftOutChats = {deleted};
    later.backupDate = messagesource::Date(std::chrono::seconds(1'717'236'000 + 86'400));
    const testsupport::GeneratedBackupFacts second =
        testsupport::GeneratedBackup::write(later, folder.path() / "backup-b", folder.path() / "scratch");
    ASSERT_EQ(second.chats, first.chats - 1);
    const std::int64_t removed = first.messages - second.messages;

    const auto archive = folder.path() / "Archive";
    std::filesystem::create_directories(archive);
    const std::filesystem::path shots = testing::artifactsFolder() / "cleanup-road-xvfb";
    std::filesystem::remove_all(shots);
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-cleanup-road"),
         QStringLiteral("-cobaltmere.archive"), QString::fromStdString(archive.string()),
         QStringLiteral("-cobaltmere.importOnLaunch"), QString::fromStdString((folder.path() / "backup-a").string())},
        {{QStringLiteral("COBALTMERE_TEST_CLEANUP_PROBE"), QString::fromStdString(shots.string())},
         {QStringLiteral("COBALTMERE_TEST_CLEANUP_CHAT"), QString::fromStdString(deletedGUID)},
         {QStringLiteral("COBALTMERE_TEST_CLEANUP_NEXT_BACKUP"), QString::fromStdString((folder.path() / "backup-b").string())}},
        std::chrono::minutes(10));
    const std::string& output = run.output;
    auto road = reportOf(shots / "road.txt");
    ASSERT_TRUE(run.ended) << output;
    ASSERT_EQ(run.exitCode, 0) << output << "\nthe probe's error: " << road["error"] << "\ntoasts: " << road["toasts"];

    // Backup A: the conversation turned safe, and its name went to the desktop's clipboard.
    EXPECT_EQ(road["status"], "Safe to delete");
    ASSERT_FALSE(road["name"].empty());
    EXPECT_EQ(road["clipboard"], road["name"]);
    EXPECT_EQ(road["copied-toast"], "Copied \u201C" + road["name"] + "\u201D");

    // Backup B: the removal confirmed by the toast, which stays the last word, and on the card.
    EXPECT_EQ(road["toast"], "Cleanup confirmed: " + std::to_string(removed) +
                                 " messages removed from the phone, all still in the archive.");
    EXPECT_EQ(road["toast-kind"], "success");
    EXPECT_EQ(road["toast-current"], "yes") << road["toasts"];
    EXPECT_EQ(road["cards"].substr(0, road["cards"].find('|')), "Removal confirmed") << road["cards"];
    EXPECT_EQ(road["status-after"], "Not on phone");
    EXPECT_TRUE(road["confirmation"].starts_with("Removed from phone since Jun 1, 2024: " + std::to_string(removed) +
                                                 " messages, ") &&
                road["confirmation"].ends_with(" All still in the archive."))
        << road["confirmation"];

    // The toast over the section being checked again.
    const QImage toastPicture(QString::fromStdString((shots / "cleanup-confirmed-toast.png").string()));
    ASSERT_FALSE(toastPicture.isNull());
    EXPECT_GT(testing::distinctColours(toastPicture), 20u);
    for (const char* name : {"cleanup-safe.png", "cleanup-copied.png", "cleanup-confirmed-card.png"}) {
        const QImage image(QString::fromStdString((shots / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        // The safe rows' seals, and the confirmation's, in the verified tint.
        EXPECT_GT(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::verifiedTint, false)) +
                      testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::verifiedTint, true)),
                  20)
            << name;
    }

    // Every message of the conversation, shown in its transcript, carries the removed-from-phone
    // marker with its date.
    EXPECT_GT(std::stoi(road["transcript-rows"]), 0);
    EXPECT_EQ(road["transcript-marked"], road["transcript-rows"]);
    EXPECT_TRUE(road["marker"].starts_with("Removed from the phone on ")) << road["marker"];
    const QImage markerPicture(QString::fromStdString((shots / "cleanup-transcript-marker.png").string()));
    EXPECT_FALSE(markerPicture.isNull());
}

}  // namespace
}  // namespace cobaltmere::app
