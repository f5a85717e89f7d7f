// Name finding from end to end in the real program on a virtual X display, over an archive
// imported at launch from a generated backup in which one number never named introduces itself
// in a message. The owner's hands (xdotool) choose a folder of vCards in Settings › Names through
// the folder dialog, find names, review the suggestions and accept the card's name; the program
// only reports what it shows, and keeps a picture of the screen at each step in the artefacts.
// Needs Xvfb and xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "SQLiteKit/Connection.h"
#include "TestSupport/GeneratedBackup.h"
#include "Views/Transcript/TranscriptMessageList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

namespace cobaltmere::app {
namespace {

// The number of the generated backup's first one-to-one conversation, as stored and as shown.
constexpr const char* kNumber = "+14150000001";
constexpr const char* kName = "Dee Lane";

// A message one of the generated people writes after the generated ones: the person (and chat)
// numbered `person`, from 1.
struct LastMessage {
    int person = 1;
    std::string text;
};

// A plain generated backup of three one-to-one conversations, each closed by the given messages,
// a day after the generated ones.
void writeBackup(const std::filesystem::path& folder, const std::filesystem::path& scratch,
                 const std::vector<LastMessage>& last = {{1, "Hi, this is Dee Lane, I have a new phone"}}) {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 60;
    plan.chats = 3;
    plan.attachments = 0;
    plan.password.reset();
    std::filesystem::create_directories(scratch);
    const auto sms = scratch / "sms.db";
    testsupport::SyntheticBackup backup;
    testsupport::GeneratedBackup::writeMessagesDatabase(plan, sms, &backup);
    {
        sqlitekit::Connection database(sms.string(),
                                       sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        int row = plan.messages;
        for (const LastMessage& message : last) {
            ++row;
            const std::string id = std::to_string(row);
            const std::string person = std::to_string(message.person);
            auto insert = database.prepare(
                "INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, service, date, date_read, "
                "date_delivered, item_type, associated_message_type, cache_has_attachments) VALUES (?, ?, ?, ?, 0, "
                "'iMessage', (SELECT MAX(date) FROM message) + 86400000000000, 0, 0, 0, 0, 0)");
            insert.bind(static_cast<std::int64_t>(row), "last-" + id, message.text, static_cast<std::int64_t>(message.person))
                .run();
            database.execute("INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT " + person + ", " +
                             id + ", date FROM message WHERE ROWID = " + id);
        }
    }
    backup.addFileFrom("HomeDomain", "Library/SMS/sms.db", sms);
    backup.build(folder);
    std::filesystem::remove(sms);
}

// The report's repeated `key` split at "|": the rectangle first, then the texts.
struct ReportRow {
    QRect area;
    QStringList texts;
};
std::vector<ReportRow> rowsOf(const testing::ProgramReport& report, const char* key) {
    std::vector<ReportRow> rows;
    for (const QString& value : report.values(QString::fromUtf8(key))) {
        QStringList parts = value.split(QLatin1Char('|'));
        const auto area = testing::ProgramReport::parseRect(parts.takeFirst());
        if (area) rows.push_back({*area, parts});
    }
    return rows;
}
std::optional<ReportRow> rowWith(const testing::ProgramReport& report, const char* key, const QString& text) {
    for (const ReportRow& row : rowsOf(report, key)) {
        if (row.texts.contains(text)) return row;
    }
    return std::nullopt;
}

TEST(RealProgramUnderXvfb, ANumberFoundInAFolderOfCardsIsAcceptedFromTheNamesSheetAndNamedEverywhere) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << "missing " << missing.join(QStringLiteral(", ")).toStdString()
                     << " (Debian packages xvfb and xdotool); the names road is not driven";
    }
    const testing::ProbeFolders folders("names-road-xvfb");
    const auto& home = folders.home;
    writeBackup(folders.backup, folders.work);
    // The owner's exported contacts: a card for the number that introduced itself, saved with a
    // byte-order mark, and a whole address book too large to read (70 MiB, made sparse).
    const auto cards = home / "Contacts";
    std::filesystem::create_directories(cards);
    std::ofstream(cards / "Dee Lane.vcf") << "\xEF\xBB\xBF" "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Dee Lane\r\nN:Lane;Dee;;;\r\n"
                                             "TEL;TYPE=CELL:+1 (415) 000-0001\r\nEND:VCARD\r\n";
    std::ofstream(cards / "Whole book.vcf") << "BEGIN:VCARD\r\nFN:Nobody\r\nTEL:+1 415 000 0009\r\nEND:VCARD\r\n";
    std::filesystem::resize_file(cards / "Whole book.vcf", 70ull * 1024 * 1024);

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    // Qt's own folder dialog, not a desktop's: the test types into it.
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), home,
                                   testing::importingLaunch(QStringLiteral("xvfb-names-road"), folders,
                                                            QStringLiteral("general")),
                                   testing::withNamesProbe(folders, testing::FolderDialog::qtsOwn));
    ASSERT_TRUE(program.started());

    using testing::value;
    testing::ProbedScreen screen(program, display, folders);
    testing::ProgramReport& names = screen.names;

    // The import has ended, the archive is open, Settings is up over the main window, which lists
    // the three conversations.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "importing") == "0" &&
               value(report, "messages").toInt() > 0 && value(report, "windows") == "2" &&
               report.rect(QStringLiteral("pane-names"));
    })) << screen.why();
    ASSERT_TRUE(screen.holds([](const auto& report) {
        return value(report, "archive") == "open" && rowsOf(report, "conversation").size() == 3;
    })) << screen.why();
    const QString mainWindow = value(names, "windowID");
    const QString settingsWindow = value(program.now, "settingsWindowID");
    ASSERT_FALSE(mainWindow.isEmpty() || settingsWindow.isEmpty()) << screen.why();

    // The conversation of the number without a name, opened from the list: no banner yet.
    const auto unnamed = rowsOf(names, "conversation").front();
    const testing::Place firstRow = [](const testing::ProgramReport& report) -> std::optional<QRect> {
        const auto rows = rowsOf(report, "conversation");
        if (rows.empty()) return std::nullopt;
        return rows.front().area;
    };
    ASSERT_TRUE(testing::press(display, screen, firstRow, mainWindow, [](const auto& report) {
        return !value(report, "shownConversation").isEmpty() && !value(report, "headerTitle").isEmpty();
    })) << screen.why();
    const QString shownTitle = value(names, "headerTitle");
    EXPECT_EQ(shownTitle, unnamed.texts.value(0));
    EXPECT_FALSE(shownTitle.contains(QString::fromUtf8(kName)));
    EXPECT_EQ(value(names, "banner"), "hidden");
    ASSERT_NO_FATAL_FAILURE(screen.shoot("01-conversation-without-a-name.png"));

    // Settings › Names: Choose Folder… through the folder dialog.
    ASSERT_TRUE(testing::press(display, program, testing::control("pane-names"), settingsWindow, [](const auto& report) {
        return value(report, "pane") == "names" && report.rect(QStringLiteral("chooseFolder"));
    })) << screen.why();
    EXPECT_EQ(value(program.now, "contactsStatus"), "Choose the folder that holds your vCard files.");
    ASSERT_NO_FATAL_FAILURE(screen.shoot("02-names-pane.png"));
    ASSERT_TRUE(testing::press(display, program, testing::control("chooseFolder"), settingsWindow,
                               [](const auto& report) { return !value(report, "dialogWindowID").isEmpty(); }))
        << screen.why();
    // No folder chosen yet: the dialog opens at home.
    EXPECT_EQ(value(program.now, "dialogFolder").toStdString(), home.string()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(program.now, "dialogWindowID")));
    ASSERT_TRUE(display.type(testing::pathText(cards)));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("03-folder-dialog.png"));
    // The first Return may only close the completion list under the field.
    for (int press = 0; press < 3 && !value(program.now, "dialogWindowID").isEmpty(); ++press) {
        ASSERT_TRUE(display.key(QStringLiteral("Return")));
        program.holds([](const auto& report) { return value(report, "dialogWindowID").isEmpty(); });
    }
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "dialogWindowID").isEmpty() && value(report, "contactsStatus").startsWith("Ready.") &&
               report.rect(QStringLiteral("findNow"));
    })) << screen.why();
    EXPECT_TRUE(value(program.now, "contactsStatus").contains(QStringLiteral("Contacts"))) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("04-folder-chosen.png"));

    // Find Names Now…: the sheet with its panel over the main window; Start.
    ASSERT_TRUE(testing::press(display, program, testing::control("findNow"), settingsWindow, screen, [](const auto& report) {
        return value(report, "sheet") == "shown" && value(report, "panel") == "start" &&
               report.rect(QStringLiteral("start"));
    })) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "sheetWindowID")));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("05-find-names-panel.png"));
    ASSERT_TRUE(testing::press(display, screen, testing::control("start"), value(names, "sheetWindowID"), [](const auto& report) {
        return value(report, "panel") == "result" || value(report, "panel") == "failure";
    })) << screen.why();
    EXPECT_EQ(value(names, "panelHeadline"), "2 new suggestions.") << screen.why();
    // The file left out is named, with the reason, in one sentence.
    EXPECT_EQ(value(names, "panelProblems"),
              "In the contacts folder, 1 file was larger than 64 MiB and was skipped (Whole book.vcf).")
        << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("06-find-names-result.png"));

    // Done; the banner above the conversation now offers the name, and Review Suggestions… in
    // Settings lists the number.
    ASSERT_TRUE(testing::press(display, screen, testing::control("done"), value(names, "sheetWindowID"), [](const auto& report) {
        return value(report, "sheet") == "hidden" && value(report, "banner") == "shown";
    })) << screen.why();
    EXPECT_TRUE(value(names, "bannerHeadline").contains(QString::fromUtf8(kName))) << screen.why();
    // The conversation was open at its newest message, the introduction; the banner took its
    // height from the transcript without pushing that message below the window's edge.
    ASSERT_TRUE(screen.holds([](const auto& report) { return report.rect(QStringLiteral("transcriptNewest")).has_value(); }))
        << screen.why();
    const QRect transcript = *names.rect(QStringLiteral("transcriptViewport"));
    const QRect newest = *names.rect(QStringLiteral("transcriptNewest"));
    EXPECT_GE(newest.top(), transcript.top()) << screen.why();
    EXPECT_EQ(newest.bottom() + TranscriptMessageList::bottomPadding, transcript.bottom()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("07-banner.png"));
    ASSERT_NO_FATAL_FAILURE(screen.raise(settingsWindow));
    ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("review")).has_value(); }))
        << screen.why();
    // Review Suggestions… lies below the window's edge: the wheel over the pane scrolls to it.
    const QRect settingsArea = *program.now.rect(QStringLiteral("settingsWindow"));
    const QPoint overPane(settingsArea.x() + settingsArea.width() * 2 / 3, settingsArea.center().y());
    ASSERT_TRUE(display.xdotool({QStringLiteral("mousemove"), QString::number(overPane.x()), QString::number(overPane.y())})
                    .succeeded);
    // Each turn of the wheel moves the pane until the button shows; a turn the busy program has
    // not taken in within a while is given again, until the test's patience has run out.
    const auto wheelDeadline = std::chrono::steady_clock::now() + testing::patience;
    while (value(program.now, "reviewShown") != "1") {
        ASSERT_LT(std::chrono::steady_clock::now(), wheelDeadline) << "the pane never scrolled to Review Suggestions…\n"
                                                                   << screen.why();
        ASSERT_TRUE(program.running()) << screen.why();
        const QString before = value(program.now, "review");
        ASSERT_TRUE(display.xdotool({QStringLiteral("click"), QStringLiteral("5")}).succeeded);
        program.holds([&](const auto& report) {
            return value(report, "reviewShown") == "1" || value(report, "review") != before;
        }, std::chrono::seconds(10));
    }
    ASSERT_TRUE(testing::press(display, program, testing::control("review"), settingsWindow, screen, [](const auto& report) {
        return value(report, "sheet") == "shown" && rowWith(report, "row", QString::fromUtf8(kNumber));
    })) << screen.why();
    const ReportRow row = *rowWith(names, "row", QString::fromUtf8(kNumber));
    EXPECT_EQ(rowsOf(names, "row").size(), 1u) << screen.why();
    EXPECT_EQ(row.texts.value(1), QString::fromUtf8(kName)) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "sheetWindowID")));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("08-suggestions.png"));

    // Accept on the card's name.
    const testing::Place accept = [](const testing::ProgramReport& report) -> std::optional<QRect> {
        const auto shown = rowWith(report, "row", QString::fromUtf8(kNumber));
        if (!shown) return std::nullopt;
        return shown->area;
    };
    ASSERT_TRUE(testing::press(display, screen, accept, value(names, "sheetWindowID"),
                               [](const auto& report) { return value(report, "footer").startsWith("Named "); }))
        << screen.why();
    EXPECT_EQ(value(names, "footer"), QStringLiteral("Named \u2066") + QString::fromUtf8(kName) + QChar(0x2069))
        << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("09-named.png"));

    // Done: the list and the transcript's header name the number, and the banner has gone.
    ASSERT_TRUE(testing::press(display, screen, testing::control("done"), value(names, "sheetWindowID"), [](const auto& report) {
        return value(report, "sheet") == "hidden" && value(report, "headerTitle") == QString::fromUtf8(kName) &&
               rowWith(report, "conversation", QString::fromUtf8(kName)) && value(report, "banner") == "hidden";
    })) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("10-named-everywhere.png"));

    ASSERT_TRUE(program.finish()) << screen.why();
}

// What one Find Names run from Settings › Names offered.
struct FoundNames {
    std::string headline;
    // What the run stored for each number, every suggestion, not only each group's lead.
    std::map<std::string, std::vector<std::string>> suggested;
};

// Drives Find Names as the owner does over a generated backup whose three people close with the
// given messages: Settings › Names › Find Names Now…, Start, Done. Screenshots go under `run`.
void findNamesOver(const char* run, const std::vector<LastMessage>& last, FoundNames& found) {
    const testing::ProbeFolders folders(run);
    writeBackup(folders.backup, folders.work, last);
    const auto& archive = folders.archive;

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   testing::importingLaunch(QStringLiteral("xvfb-") + QString::fromUtf8(run), folders,
                                                            QStringLiteral("names")),
                                   testing::withNamesProbe(folders, testing::FolderDialog::desktops));
    ASSERT_TRUE(program.started());

    using testing::value;
    testing::ProbedScreen screen(program, display, folders);
    testing::ProgramReport& names = screen.names;

    // The import has ended, the main window lists the three conversations, and Settings › Names
    // is up over it.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "importing") == "0" &&
               value(report, "messages").toInt() > 0 && value(report, "pane") == "names" &&
               report.rect(QStringLiteral("findNow"));
    })) << screen.why();
    ASSERT_TRUE(screen.holds([](const auto& report) {
        return value(report, "archive") == "open" && rowsOf(report, "conversation").size() == 3;
    })) << screen.why();
    const QString settingsWindow = value(program.now, "settingsWindowID");
    ASSERT_FALSE(settingsWindow.isEmpty()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("01-names-pane.png"));

    // Find Names Now…: the sheet with its panel over the main window; Start.
    ASSERT_TRUE(testing::press(display, program, testing::control("findNow"), settingsWindow, screen, [](const auto& report) {
        return value(report, "sheet") == "shown" && value(report, "panel") == "start" &&
               report.rect(QStringLiteral("start"));
    })) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "sheetWindowID")));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("02-find-names-panel.png"));
    ASSERT_TRUE(testing::press(display, screen, testing::control("start"), value(names, "sheetWindowID"), [](const auto& report) {
        return value(report, "panel") == "result" || value(report, "panel") == "failure";
    })) << screen.why();
    found.headline = value(names, "panelHeadline").toStdString();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("03-find-names-result.png"));

    // Done: the sheet lists what it suggests.
    ASSERT_TRUE(testing::press(display, screen, testing::control("done"), value(names, "sheetWindowID"),
                               [](const auto& report) { return value(report, "sheet") == "hidden"; }))
        << screen.why();
    ASSERT_TRUE(program.finish()) << screen.why();

    sqlitekit::Connection database((archive / "archive.sqlite").string(),
                                   sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readOnly, false, false, 5000));
    for (const auto& row : database.query("SELECT normalized_value, display_name FROM contact_suggestion ORDER BY id")) {
        found.suggested[row.string("normalized_value").value_or("")].push_back(row.string("display_name").value_or(""));
    }
}

// The names stored for the generated person numbered `person`.
std::vector<std::string> suggestedFor(const FoundNames& found, int person) {
    const std::string number = "415000000" + std::to_string(person);
    for (const auto& [key, list] : found.suggested) {
        if (key.find(number) != std::string::npos) return list;
    }
    return {};
}

// Everyday messages name nobody: over a backup whose first person writes "It's Christmas!" and
// whose second writes "Hi, this is Dee Lane's phone", Find Names offers no "Christmas" and never
// "Dee Lane's"; the third person's introduction is still found.
TEST(RealProgramUnderXvfb, FindNamesOffersNoNameForEverydayMessages) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << "missing " << missing.join(QStringLiteral(", ")).toStdString()
                     << " (Debian packages xvfb and xdotool); Find Names is not driven";
    }
    FoundNames found;
    ASSERT_NO_FATAL_FAILURE(findNamesOver(
        "names-everyday-xvfb",
        {{1, "It's Christmas!"}, {2, "Hi, this is Dee Lane's phone"}, {3, "Hi, this is Anna Berg from the school."}},
        found));
    // Only the third person's introduction is a name.
    EXPECT_EQ(found.headline, "1 new suggestion.");
    for (const auto& [number, list] : found.suggested) {
        for (const std::string& name : list) {
            EXPECT_EQ(name.find("Christmas"), std::string::npos) << number;
            EXPECT_EQ(name.find("Lane's"), std::string::npos) << number;
            EXPECT_EQ(name.find("Lane\u2019s"), std::string::npos) << number;
        }
    }
    EXPECT_EQ(found.suggested.size(), 1u);
    EXPECT_EQ(suggestedFor(found, 3), std::vector<std::string>{"Anna Berg"});
}

// Introductions in the shapes people write: a full name and "here", and "My name is" before a
// given name that is a word of the language, are offered; a carrier's notice after "this is"
// names nobody.
TEST(RealProgramUnderXvfb, FindNamesOffersNamesIntroducedWithHereAndWithWordsOfTheLanguage) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << "missing " << missing.join(QStringLiteral(", ")).toStdString()
                     << " (Debian packages xvfb and xdotool); Find Names is not driven";
    }
    FoundNames found;
    ASSERT_NO_FATAL_FAILURE(findNamesOver("names-shapes-xvfb",
                                          {{1, "Dmitri Volkov here, see you at 6"},
                                           {2, "Hi, this is Spectrum Mobile, your bill is ready"},
                                           {3, "My name is Willow Grant"}},
                                          found));
    EXPECT_EQ(found.headline, "2 new suggestions.");
    EXPECT_EQ(suggestedFor(found, 1), std::vector<std::string>{"Dmitri Volkov"});
    EXPECT_EQ(suggestedFor(found, 2), std::vector<std::string>{});
    EXPECT_EQ(suggestedFor(found, 3), std::vector<std::string>{"Willow Grant"});
    EXPECT_EQ(found.suggested.size(), 2u);
}

}  // namespace
}  // namespace cobaltmere::app
