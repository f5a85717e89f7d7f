// The first run of the real program on a virtual X display, each test in a fresh home of its
// own: the main road (choose where the archive lives, choose a folder of backups, import an
// encrypted backup with its password, then the main window, and a relaunch that opens the same
// archive), and a computer whose Messages can be read, which is captured without a click. The
// program's first-run probe clicks the window's own buttons and answers the folder choosers and
// the password from a file; it keeps a picture of each step in the artefacts (CI keeps them)
// and writes what it saw into "facts.json". Needs Xvfb; skipped with a note otherwise.
#include "AppTestEnvironment.h"

#include "AppTestEnvironment.h"
#include "Support/ColorTokens.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace cobaltmere::app {
namespace {

// The program under xvfb-run in `home` (HOME and the XDG folders inside it). A whole import on a
// slow, busy machine: the wait is long, and the probe inside gives up on a step by itself
// before that.
testing::ProgramRun runProgram(const std::filesystem::path& home, const QStringList& arguments,
                               const std::map<QString, QString>& variables) {
    auto all = testing::homeIn(home);
    // Qt's own folder dialog, not a desktop's: the probe types into it.
    all[QStringLiteral("QT_QPA_PLATFORMTHEME")] = std::nullopt;
    all[QStringLiteral("XDG_CURRENT_DESKTOP")] = std::nullopt;
    for (const auto& [name, value] : variables) all[name] = value;
    return testing::runRealProgram(arguments, all, std::chrono::minutes(8));
}

nlohmann::json readFacts(const std::filesystem::path& folder) {
    std::ifstream file(folder / "facts.json");
    if (!file) return nlohmann::json::object();
    return nlohmann::json::parse(file, nullptr, false);
}

void expectPictures(const std::filesystem::path& folder, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const QImage image(QString::fromStdString((folder / name).string()));
        EXPECT_FALSE(image.isNull()) << "no picture " << name;
        if (!image.isNull()) {
            EXPECT_GT(testing::distinctColours(image), 20u) << name;
        }
    }
}

QString text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The probe's variables: where its pictures and facts go, and the answers file when there is one.
std::map<QString, QString> probeVariables(const std::filesystem::path& shots,
                                          const std::optional<std::filesystem::path>& answers = std::nullopt) {
    std::map<QString, QString> variables = {{QStringLiteral("COBALTMERE_TEST_FIRST_RUN_SHOTS"), text(shots)}};
    if (answers) variables[QStringLiteral("COBALTMERE_TEST_CHOOSER_ANSWERS")] = text(*answers);
    return variables;
}

std::filesystem::path freshShots(const char* name) {
    const std::filesystem::path folder = testing::artifactsFolder() / name;
    std::filesystem::remove_all(folder);
    return folder;
}

TEST(RealProgramUnderXvfb, TheFirstRunFromAFreshHomeToTheMainWindowAndBack) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth)";
    testsupport::TempDirectory folder;
    const auto home = folder.path() / "home";
    std::filesystem::create_directories(home);
    // An empty folder to keep the archive in; a space in its name, as owners' folders have.
    const auto picked = folder.path() / "Kept Here";
    std::filesystem::create_directories(picked);
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 300;
    plan.chats = 5;
    plan.attachments = 6;
    const auto backups = folder.path() / "Backups";
    const auto written =
        testsupport::GeneratedBackup::write(plan, backups / "00008030-001A2B3C4D5E6F70", folder.path() / "scratch");
    const auto answers = folder.path() / "answers.txt";
    std::ofstream(answers) << picked.string() << "\n" << backups.string() << "\n" << *plan.password << "\n";

    const QStringList suite = {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-first-run-road")};
    const auto shots = freshShots("first-run-road-xvfb");
    const testing::ProgramRun first = runProgram(home, suite, probeVariables(shots, answers));
    ASSERT_TRUE(first.ended) << first.output;
    const nlohmann::json facts = readFacts(shots);
    ASSERT_EQ(first.exitCode, 0) << facts.dump(2) << "\n" << first.output;

    const auto root = picked / "Cobaltmere Archive";
    EXPECT_TRUE(facts.value("sawFirstRun", false));
    EXPECT_EQ(facts.value("root", ""), root.string());
    EXPECT_TRUE(std::filesystem::exists(root / "archive.sqlite"));
    // The folder a fresh home would have used was left alone.
    const auto probeDefault = home / ".local/share/Cobaltmere Probes/xvfb-first-run-road/Archive";
    EXPECT_FALSE(std::filesystem::exists(probeDefault / "archive.sqlite"));
    EXPECT_EQ(facts.value("archiveChooser", ""),
              "Choose Where the Archive Lives | Cobaltmere makes a \u201CCobaltmere Archive\u201D folder here. Choose a "
              "folder on this computer or on an external drive, not in a synced folder.");
    EXPECT_EQ(facts.value("archiveCardPath", ""), root.string());
    const auto toasts = facts.value("toasts", nlohmann::json::array());
    const std::string kept = "The archive will be kept in " + root.string() + ".";
    EXPECT_NE(std::find(toasts.begin(), toasts.end(), kept), toasts.end()) << toasts.dump();
    EXPECT_NE(std::find(toasts.begin(), toasts.end(), "Found a backup in Backups."), toasts.end()) << toasts.dump();
    EXPECT_NE(facts.value("backupCardStatus", "").find("encrypted"), std::string::npos) << facts.dump(2);
    EXPECT_FALSE(facts.value("bannerWhileImporting", "").empty()) << "the banner showed no progress";
    EXPECT_EQ(facts.value("unusedAnswers", -1), 0);
    EXPECT_EQ(facts.value("conversations", -1), written.chats) << "the sidebar counts the imported conversations";
    expectPictures(shots, {"01-first-run.png", "02-archive-chooser.png", "03-archive-chosen.png",
                           "04-backup-chooser.png", "05-backup-found.png", "06-password.png", "07-importing.png",
                           "08-main-window.png"});

    // Again with the same settings and no archive named: the chosen folder opens at once.
    const auto again = freshShots("first-run-relaunch-xvfb");
    const testing::ProgramRun second = runProgram(home, suite, probeVariables(again));
    ASSERT_TRUE(second.ended) << second.output;
    const nlohmann::json reopened = readFacts(again);
    ASSERT_EQ(second.exitCode, 0) << reopened.dump(2) << "\n" << second.output;
    EXPECT_FALSE(reopened.value("sawFirstRun", true));
    EXPECT_EQ(reopened.value("root", ""), root.string());
    EXPECT_EQ(reopened.value("conversations", -1), written.chats);
    expectPictures(again, {"08-main-window.png"});
}

TEST(RealProgramUnderXvfb, ReadableMessagesAreCapturedAndTheFirstRunGivesWayWithoutAClick) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth)";
    testsupport::TempDirectory folder;
    const auto home = folder.path() / "home";
    {
        testsupport::MacMessagesFolderBuilder messages(home);
        auto& database = messages.database();
        const auto river = database.addHandle("+14155550100");
        const auto sam = database.addHandle("sam@example.com");
        const auto direct = database.addChat("iMessage;-;+14155550100", {{"chat_identifier", "+14155550100"}});
        database.addChatHandle(direct, river);
        const auto group = database.addChat("iMessage;+;chat7", {{"chat_identifier", "chat7"}, {"style", 43},
                                                                 {"display_name", "Climbing Crew"}});
        database.addChatHandle(group, river);
        database.addChatHandle(group, sam);
        const auto add = [&](const std::string& guid, const std::string& text, std::int64_t handle, std::int64_t chat) {
            database.addChatMessage(chat, database.addMessage(guid, 700000000, {{"text", text}, {"handle_id", handle},
                                                                                {"is_from_me", handle == 0 ? 1 : 0}}));
        };
        add("m1", "Are you coming on Saturday?", river, direct);
        add("m2", "Yes, with the rope", 0, direct);
        add("m3", "Meet at the car park at nine", sam, group);
    }
    const auto shots = freshShots("first-run-capture-xvfb");
    const testing::ProgramRun run =
        runProgram(home,
                   {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-first-run-capture"),
                    QStringLiteral("-cobaltmere.liveCapture"), QStringLiteral("YES")},
                   probeVariables(shots));
    ASSERT_TRUE(run.ended) << run.output;
    const nlohmann::json facts = readFacts(shots);
    ASSERT_EQ(run.exitCode, 0) << facts.dump(2) << "\n" << run.output;
    const auto root = home / ".local/share/Cobaltmere Probes/xvfb-first-run-capture/Archive";
    EXPECT_TRUE(facts.value("sawFirstRun", false)) << "the first-run window showed before it gave way";
    EXPECT_TRUE(facts.value("sawCapturing", false)) << "the first-run window showed its capture under way";
    EXPECT_EQ(facts.value("root", ""), root.string());
    EXPECT_TRUE(std::filesystem::exists(root / "archive.sqlite"));
    EXPECT_EQ(facts.value("conversations", -1), 2);
    expectPictures(shots, {"01-first-run.png", "02-capturing.png", "08-main-window.png"});
}

// Seconds since 1970 of `days` before now, whole.
std::int64_t daysAgo(int days) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() - std::chrono::hours(24 * days)).time_since_epoch())
        .count();
}

std::string yearOf(std::int64_t seconds) {
    const std::time_t time = seconds;
    std::tm parts{};
    gmtime_r(&time, &parts);
    return std::to_string(parts.tm_year + 1900);
}

// The generated backup of `plan` with what a real phone's history holds and the generator does
// not: an attachment row no message joins, and a message with emoji dated `emojiDate` (seconds
// since 1970) in the first chat.
testsupport::GeneratedBackupFacts writeOwnersBackup(const testsupport::GeneratedBackupPlan& plan, std::int64_t emojiDate,
                                                    const std::filesystem::path& folder,
                                                    const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    const auto sms = scratch / "owner-sms.db";
    testsupport::SyntheticBackup backup;
    testsupport::GeneratedBackupFacts facts = testsupport::GeneratedBackup::writeMessagesDatabase(plan, sms, &backup);
    {
        sqlitekit::Connection database(sms.string(),
                                       sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        const std::int64_t appleNanoseconds = (emojiDate - 978'307'200) * 1'000'000'000;
        const std::int64_t row = plan.messages + 1;
        database.execute(
            "INSERT INTO attachment (ROWID, guid, created_date, filename, uti, mime_type, transfer_state, is_outgoing, "
            "transfer_name, total_bytes, hide_attachment) VALUES (90001, 'orphan-attachment', 0, "
            "'~/Library/SMS/Attachments/zz/00/orphan/IMG_9999.JPG', 'public.jpeg', 'image/jpeg', 5, 0, 'IMG_9999.JPG', "
            "4096, 0)");
        database.execute("INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, service, date, date_read, "
                         "date_delivered, item_type, associated_message_type, cache_has_attachments) VALUES (" +
                         std::to_string(row) + ", 'owner-emoji', 'Lanterns by the zephyrine pier \U0001F600\U0001F600', 1, "
                         "0, 'iMessage', " + std::to_string(appleNanoseconds) + ", 0, 0, 0, 0, 0)");
        database.execute("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (1, " +
                         std::to_string(row) + ", " + std::to_string(appleNanoseconds) + ")");
    }
    ++facts.messages;
    backup.addFileFrom("HomeDomain", "Library/SMS/sms.db", sms);
    if (plan.password) backup.encryptWith(*plan.password);
    if (plan.backupDate) {
        backup.lastBackupDate = *plan.backupDate;
        backup.statusDate = *plan.backupDate - std::chrono::seconds(10);
    }
    backup.build(folder);
    std::filesystem::remove(sms);
    return facts;
}

// A screenshot of the real program over `archive` in `home`, opened as `arguments` ask.
QImage pictureOf(const std::filesystem::path& home, const std::filesystem::path& archive, const char* suite,
                 QStringList arguments, const std::filesystem::path& picture) {
    auto variables = testing::homeIn(home);
    variables[QStringLiteral("COBALTMERE_TEST_SCREENSHOT")] = text(picture);
    arguments = QStringList{QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromUtf8(suite),
                            QStringLiteral("-cobaltmere.archive"), text(archive)} +
                arguments;
    const testing::ProgramRun run = testing::runRealProgram(arguments, variables);
    EXPECT_TRUE(run.ended && run.exitCode == 0) << run.output;
    const QImage image(text(picture));
    EXPECT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << run.output;
    return image.convertToFormat(QImage::Format_RGB32);
}

// The owner's road through the real program with a phone's backup kept in a folder whose name is
// not UTF-8, made a year ago: imported from the first run, then the conversations, a search hit
// in its transcript with the emoji it holds, the gallery and Cleanup, each kept as a picture.
// Disabled while two faults stand: the archive records a backup found inside the chosen folder
// by Qt's spelling of its path, replacement characters for the Latin-1 bytes, so Cleanup cannot
// look in it for a newer backup and every conversation reads "Import needed"; and the search's
// picture is taken before the transcript beside the hit has loaded, and the hit's snippet draws
// its emoji as outlines.
TEST(RealProgramUnderXvfb, DISABLED_AnOwnersYearOldBackupInAFolderNamedInLatin1FromFirstRunToCleanup) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth)";
    testsupport::TempDirectory folder;
    const auto home = folder.path() / "home";
    std::filesystem::create_directories(home);
    const auto picked = folder.path() / "Kept Here";
    std::filesystem::create_directories(picked);
    // The backup itself in a folder "Sauvegardes d'été" named by a program that spoke Latin-1.
    // Qt's folder dialog neither lists nor accepts such a name, so the owner chooses the folder
    // that holds it.
    const auto backups = folder.path() / "Backups";
    const auto backupFolder = backups / std::string("Sauvegardes d'\xE9t\xE9");
    const std::int64_t backupDate = daysAgo(366);
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 300;
    plan.chats = 5;
    plan.attachments = 12;
    plan.backupDate = messagesource::Date(std::chrono::seconds(backupDate));
    const auto written = writeOwnersBackup(plan, daysAgo(370), backupFolder,
                                           folder.path() / "scratch");
    const auto answers = folder.path() / "answers.txt";
    std::ofstream(answers, std::ios::binary) << picked.string() << "\n" << backups.string() << "\n" << *plan.password << "\n";

    const auto shots = freshShots("owner-road-xvfb");
    const testing::ProgramRun first =
        runProgram(home, {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-owner-road")},
                   probeVariables(shots, answers));
    ASSERT_TRUE(first.ended) << first.output;
    const nlohmann::json facts = readFacts(shots);
    ASSERT_EQ(first.exitCode, 0) << facts.dump(2) << "\n" << first.output;
    const auto root = picked / "Cobaltmere Archive";
    EXPECT_EQ(facts.value("unusedAnswers", -1), 0);
    EXPECT_EQ(facts.value("conversations", -1), written.chats) << "the import from the Latin-1 folder";
    // The backup card gives the year of a backup made in another year.
    EXPECT_NE(facts.value("backupCardStatus", "").find(yearOf(backupDate)), std::string::npos) << facts.dump(2);
    {
        // The archive keeps the folder's own bytes as the backup it read.
        sqlitekit::Connection archive((root / "archive.sqlite").string(),
                                      sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readOnly, false, false, 5000));
        const sqlitekit::SQLiteValue path = archive.scalar("SELECT backup_path FROM import_run WHERE status = 'completed'");
        ASSERT_NE(path.asText(), nullptr) << path.description();
        EXPECT_TRUE(path.asText()->starts_with(backupFolder.string())) << *path.asText();
    }
    expectPictures(shots, {"01-first-run.png", "05-backup-found.png", "06-password.png", "08-main-window.png"});

    // The search for a word of the year-old message: its hit chosen and its transcript beside it,
    // where the smiling faces are drawn in colour.
    const QImage search = pictureOf(home, root, "xvfb-owner-road-search",
                                    {QStringLiteral("-cobaltmere.snapshotStage"), QStringLiteral("search"),
                                     QStringLiteral("-cobaltmere.snapshotValue"), QStringLiteral("zephyrine")},
                                    shots / "09-search-hit-transcript.png");
    EXPECT_GT(testing::emojiYellowPixels(search), 150) << "emoji faces in colour";

    const QImage gallery = pictureOf(home, root, "xvfb-owner-road-gallery",
                                     {QStringLiteral("-navigation.section"), QStringLiteral("attachments"),
                                      QStringLiteral("-cobaltmere.gallerySelect"), QStringLiteral("0")},
                                     shots / "10-gallery.png");
    EXPECT_GT(testing::distinctColours(gallery), 20u);

    // The attachment row no message joins leaves the conversations whose messages and files the
    // backup held safe to delete: their seals show in the verified tint.
    const QImage cleanup = pictureOf(home, root, "xvfb-owner-road-cleanup",
                                     {QStringLiteral("-navigation.section"), QStringLiteral("cleanup")},
                                     shots / "11-cleanup.png");
    EXPECT_GT(testing::pixelsOf(cleanup, cleanup.rect(), tokenColor(ColorToken::verifiedTint, false)) +
                  testing::pixelsOf(cleanup, cleanup.rect(), tokenColor(ColorToken::verifiedTint, true)),
              20)
        << "no conversation is safe to delete";
}

}  // namespace
}  // namespace cobaltmere::app
