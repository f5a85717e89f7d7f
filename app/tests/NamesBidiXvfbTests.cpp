// Names written to reorder the sentence around them, in the real program on a virtual X
// display, light and dark: a card in the owner's contacts folder named with an unclosed
// right-to-left override (FN:\u200Fمحمد\u202E Smith) for +1 971 454 8864, an address-book
// contact named with an override, and a language model on this computer stood in for by a
// loopback server. The owner's hands (xdotool) find names, point at the model's place label and
// open Rename… on the contact; the program reports what it shows and how each line is drawn,
// left to right. Pictures go to the artefacts ("names-bidi-xvfb"). Needs Xvfb and xdotool;
// skipped without them.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "Support/ArchiveLocation.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/LoopbackHTTPServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

namespace cobaltmere::app {
namespace {

using testing::value;

// The report's repeated `key` split at "|".
std::vector<QStringList> partsOf(const testing::ProgramReport& report, const char* key) {
    std::vector<QStringList> rows;
    for (const QString& line : report.values(QString::fromUtf8(key))) rows.push_back(line.split(QLatin1Char('|')));
    return rows;
}
std::optional<QStringList> partWith(const testing::ProgramReport& report, const char* key, int at, const QString& text) {
    for (const QStringList& parts : partsOf(report, key))
        if (parts.value(at) == text) return parts;
    return std::nullopt;
}

std::string completion(const std::string& content) {
    return nlohmann::json{{"choices", nlohmann::json::array({{{"index", 0},
                                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                                              {"finish_reason", "stop"}}})}}
        .dump();
}

TEST(RealProgramUnderXvfb, NamesFromOutsideCannotReorderTheSentencesAroundThem) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString()
                     << " not installed (Debian packages xvfb and xdotool); the names are not shown";
    }
    // The model on this computer names the one number no card knows.
    testsupport::LoopbackHTTPServer model;
    model.answer("POST", "/v1/chat/completions",
                 testsupport::LoopbackAnswer::json(
                     200, completion(R"({"name": "Dana Ruiz", "justification": "They sign as Dana."})")));

    const QString card = QStringLiteral("\u200F\u0645\u062D\u0645\u062F\u202E Smith");
    for (const char* appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        const testing::ProbeFolders folders(std::string("names-bidi-xvfb/") + appearance);
        testsupport::FixtureArchive fixture;
        fixture.defaultImportID();
        const auto chatWith = [&](const std::string& number, std::int64_t handle, std::int64_t first) {
            const auto chat = fixture.addChat({.guid = "SMS;-;" + number, .chatIdentifier = number, .service = "SMS",
                                               .handleIDs = {handle}});
            fixture.addMessage({.guid = "m" + std::to_string(first), .chatID = chat, .senderHandleID = handle,
                                .date = 1'700'000'000.0 + static_cast<double>(first), .sourceRowID = first,
                                .text = u"See you at the harbour at six"});
            fixture.addMessage({.guid = "m" + std::to_string(first + 1), .chatID = chat, .isFromMe = true,
                                .date = 1'700'000'001.0 + static_cast<double>(first), .sourceRowID = first + 1,
                                .text = u"Great, see you there"});
        };
        chatWith("+19714548864", fixture.addHandle({.address = "+19714548864", .normalized = "19714548864"}), 1);
        // The iPhone's address book named this one with an override of its own.
        chatWith("+14155550102", fixture.addHandle({.address = "+14155550102", .normalized = "14155550102"}), 3);
        fixture.addContact("14155550102", "\u202EDee Lane");
        chatWith("+14155550103", fixture.addHandle({.address = "+14155550103", .normalized = "14155550103"}), 5);
        fixture.rebuildStats();

        const auto cards = folders.home / "Contacts";
        std::filesystem::create_directories(cards);
        std::ofstream(cards / "card.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" << card.toStdString()
                                          << "\r\nTEL;TYPE=CELL:+1 971 454 8864\r\nEND:VCARD\r\n";
        const QString suite = QStringLiteral("xvfb-names-bidi-") + QString::fromUtf8(appearance);
        const auto settingsFile = folders.home / ".config" / "Cobaltmere" / (suite.toStdString() + ".json");
        std::filesystem::create_directories(settingsFile.parent_path());
        std::ofstream(settingsFile) << nlohmann::json{{"cobaltmere.appearance", appearance},
                                                      {"enrichment.source.addressbook", false},
                                                      {"enrichment.source.macos", true},
                                                      {"enrichment.source.vcard", false},
                                                      {"enrichment.source.text", false},
                                                      {"enrichment.source.llm", true},
                                                      {"enrichment.contactsFolder", FolderBookmark::of(cards)->toJSON()},
                                                      {"enrichment.llm.url", model.baseURL() + "/v1"},
                                                      {"enrichment.llm.model", "llama3"}}
                                           .dump();

        testing::XDisplayDriver display;
        ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
        testing::ProbedProgram program(
            display, testing::pathText(folders.settingsProbe), folders.home,
            {QStringLiteral("-cobaltmere.defaultsSuite"), suite, QStringLiteral("-cobaltmere.archive"),
             testing::pathText(fixture.root()), QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("names")},
            testing::withNamesProbe(folders, testing::FolderDialog::desktops));
        ASSERT_TRUE(program.started());
        testing::ProbedScreen screen(program, display, folders);
        testing::ProgramReport& names = screen.names;
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "state") == "open" && value(report, "pane") == "names" &&
                   value(report, "windows") == "2" && report.rect(QStringLiteral("findNow"));
        })) << screen.why();
        const QString settingsWindow = value(program.now, "settingsWindowID");

        // Find Names Now…, Start, and the list under the closed panel.
        ASSERT_TRUE(testing::press(display, program, testing::control("findNow"), settingsWindow, screen,
                                   [](const auto& report) {
                                       return value(report, "sheet") == "shown" && value(report, "panel") == "start" &&
                                              report.rect(QStringLiteral("start"));
                                   }))
            << screen.why();
        ASSERT_TRUE(testing::press(display, screen, testing::control("start"), value(names, "sheetWindowID"),
                                   [](const auto& report) { return value(report, "panel") == "result"; }))
            << screen.why();
        EXPECT_EQ(value(names, "panelHeadline"), "2 new suggestions.") << screen.why();
        EXPECT_EQ(value(names, "panelProblems"), "") << screen.why();
        // The rows move up once the result panel has gone: where they are is read after that.
        ASSERT_TRUE(testing::press(display, screen, testing::control("panelClose"), value(names, "sheetWindowID"),
                                   [](const auto& report) {
                                       return value(report, "panel").isEmpty() && partsOf(report, "row").size() == 2 &&
                                              partWith(report, "evidence", 0, QStringLiteral("+19714548864")) &&
                                              partWith(report, "chip", 2, QStringLiteral("Language model"));
                                   }))
            << screen.why();

        // The card's sentence reads in order, the number included; the name reads right to left
        // inside it.
        const QStringList evidence = *partWith(names, "evidence", 0, QStringLiteral("+19714548864"));
        EXPECT_TRUE(evidence.value(2).startsWith(QStringLiteral("On the card \"")))
            << evidence.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(evidence.value(2).endsWith(QStringLiteral("\" in your contacts folder as +1 971 454 8864")))
            << evidence.join(QLatin1Char('|')).toStdString();
        ASSERT_NO_FATAL_FAILURE(screen.shoot("01-card-named-right-to-left.png"));

        // The model at 127.0.0.1 is on this computer, and its place label says so: in what the
        // label's tooltip says, and in the tooltip itself when the owner points at the label.
        const QString modelHere = QStringLiteral("Language model. Looked up on this computer.");
        EXPECT_EQ(partWith(names, "chip", 2, QStringLiteral("Language model"))->value(3), modelHere) << screen.why();
        // Tooltips show only in the active window, and only once the pointer has come to rest over
        // the label: on a busy machine the window may become active after the pointer came, or
        // the rows move once more, so the tip is asked for again, from where the label is now,
        // with the pointer taken away first, until it shows.
        bool tipShown = false;
        const auto tipDeadline = std::chrono::steady_clock::now() + testing::patience;
        while (!tipShown && program.running() && std::chrono::steady_clock::now() < tipDeadline) {
            ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "sheetWindowID")));
            const auto chip = partWith(names, "chip", 2, QStringLiteral("Language model"));
            ASSERT_TRUE(chip) << screen.why();
            const QPoint over = testing::ProgramReport::parseRect(chip->value(0))->center();
            for (const QPoint to : {QPoint(0, 0), over + QPoint(-6, 0), over}) {
                ASSERT_TRUE(display.xdotool({QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())})
                                .succeeded)
                    << display.lastRun().toStdString();
            }
            tipShown = screen.holds([](const auto& report) { return !value(report, "toolTip").isEmpty(); },
                                    std::chrono::seconds(10));
        }
        EXPECT_TRUE(tipShown) << screen.why();
        EXPECT_EQ(value(names, "toolTip"), modelHere) << screen.why();
        ASSERT_NO_FATAL_FAILURE(screen.shoot("02-model-on-this-computer.png"));

        // Done; the address-book contact's Rename… says its name in a sentence that reads in order.
        ASSERT_TRUE(testing::press(display, screen, testing::control("done"), value(names, "sheetWindowID"),
                                   [](const auto& report) {
                                       return value(report, "sheet") == "hidden" &&
                                              partWith(report, "conversation", 1, QStringLiteral("Dee Lane"));
                                   }))
            << screen.why();
        // Where a part's first field places it.
        const auto placeOf = [](const char* key, int at, const QString& text) -> testing::Place {
            return [=](const testing::ProgramReport& report) -> std::optional<QRect> {
                const auto part = partWith(report, key, at, text);
                if (!part) return std::nullopt;
                return testing::ProgramReport::parseRect(part->value(0));
            };
        };
        ASSERT_TRUE(testing::press(display, screen, placeOf("conversation", 1, QStringLiteral("Dee Lane")),
                                   value(names, "windowID"),
                                   [](const auto& report) {
                                       return partWith(report, "menuItem", 1, QStringLiteral("Rename\u2026")).has_value();
                                   },
                                   {.button = 3}))
            << screen.why();
        ASSERT_TRUE(testing::press(display, screen, placeOf("menuItem", 1, QStringLiteral("Rename\u2026")), QString(),
                                   [](const auto& report) { return !value(report, "renameTitleDrawn").isEmpty(); }))
            << screen.why();
        EXPECT_EQ(value(names, "renameTitleDrawn"), "Rename Dee Lane") << screen.why();
        ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "renameWindowID")));
        ASSERT_NO_FATAL_FAILURE(screen.shoot("03-rename-contact.png"));
        ASSERT_TRUE(display.key(QStringLiteral("Escape")));
        ASSERT_TRUE(program.finish()) << screen.why();
    }
}

}  // namespace
}  // namespace cobaltmere::app
