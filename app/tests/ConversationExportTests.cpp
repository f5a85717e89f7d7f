// The export command and the PDF printer, with the real programs people open exports with:
// headless Chromium renders the page (screenshots light and dark, and its DOM), and poppler's
// tools read the PDF. Tests that need a program that is missing skip with a note.
#include "AppTestEnvironment.h"
#include "MediaFixtures.h"

#include "Archive/Export/ExportDocument.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/UnsentLaterImports.h"
#include "Views/Transcript/ConversationExport.h"
#include "Views/Transcript/PDFPrinter.h"
#include "Views/Transcript/PDFStamp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <regex>
#include <map>
#include <algorithm>
#include <thread>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using archive::ConversationSummary;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::waitFor;

// An exit code of -1 stands for a program that did not start, ran out of time or crashed, so a
// caller that expects 0 needs no separate check for those cases.
struct Ran {
    int exitCode = -1;
    std::string output;
};

// Runs a program to its end (at most two minutes) and gives its exit code and standard output.
Ran run(const QString& program, const QStringList& arguments) {
    QProcess process;
    // Standard error stays out of `output`. The callers search it for markup and text, and log
    // lines mixed into it would disturb those searches.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    const int patience = static_cast<int>(testing::patience.count());
    // A program that cannot start gives the default result without failing the test here. Running
    // out of time, below, does record a failure.
    if (!process.waitForStarted(patience)) return {};
    if (!process.waitForFinished(patience)) {
        // The killed process is waited for as well, so it is gone before its QProcess object is
        // destroyed.
        process.kill();
        process.waitForFinished(patience);
        ADD_FAILURE() << program.toStdString() << " did not end";
        return {};
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into -1
    // here.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString()};
}

// Looks the name up on the PATH. A test asks this before it runs a tool, so that a machine without
// the tool gives a skip and not a failure.
bool hasProgram(const char* name) { return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty(); }

// Headless Chromium as CI runs it: no sandbox (root), no GPU, nothing from the network, and a
// profile of its own that the test removes.
Ran chromium(const QStringList& extra, const fs::path& page) {
    // The profile folder lives until this function returns, and `run` returns after the browser
    // has ended or been killed, so the folder is not removed under a running browser.
    testsupport::TempDirectory profile("cobaltmere-chromium");
    QStringList arguments = {QStringLiteral("--headless"),
                             QStringLiteral("--no-sandbox"),
                             QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-first-run"),
                             QStringLiteral("--disable-background-networking"),
                             QStringLiteral("--disable-component-update"),
                             QStringLiteral("--disable-sync"),
                             QStringLiteral("--hide-scrollbars"),
                             QStringLiteral("--user-data-dir=") + QString::fromStdString(profile.path().string())};
    arguments += extra;
    // The page goes last, after the switches, and as a file URL made from its path.
    arguments << QUrl::fromLocalFile(QString::fromStdString(page.string())).toString();
    return run(QStringLiteral("chromium"), arguments);
}

// Every toast posted while it lives, in order.
struct ToastLog {
    explicit ToastLog(ToastCenter& center) {
        // `context` is the receiver of the connection, so the connection ends with the log. The
        // lambda holds `this`, so a log has to stay where it was made; its QObject member already
        // rules out copying and moving.
        QObject::connect(&center, &ToastCenter::currentChanged, &context, [this, &center] {
            // The centre may also report a change to no toast at all, as when one goes away. That
            // is skipped, and the log keeps copies of the real ones.
            if (center.current()) toasts.push_back(*center.current());
        });
    }
    // An info toast is progress, as in "Exporting ...". The first toast of another kind, success
    // or failure, ends the wait of the tests that poll this.
    bool hasOutcome() const { return !toasts.empty() && toasts.back().kind != Toast::Kind::info; }
    QObject context;
    std::vector<Toast> toasts;
};

// A summary with just the fields the naming tests need. The id and chat id of 1 are placeholders
// that refer to no archive.
ConversationSummary named(std::string name) {
    ConversationSummary summary;
    summary.id = 1;
    summary.chatIDs = {1};
    summary.name = std::move(name);
    return summary;
}

TEST(ConversationExport, SuggestsANameWithoutSlashesOrColonsAndOfAtMost120Characters) {
    // A slash or colon becomes a hyphen. The direction override U+202E and the control characters
    // BEL and ESC are dropped, while the printable rest of the escape sequence, "[31m", stays. A
    // name with nothing visible left falls back to "Conversation". The limit counts characters as
    // a reader sees them: 120 flags are 480 UTF-16 units, and all of them are kept.
    const struct {
        std::string name;
        QString expected;
    } cases[] = {
        {"Trip 2024/25: Rome", QStringLiteral("Trip 2024-25- Rome")},
        {"a/b", QStringLiteral("a-b")},
        {"Ann \u202Egpj.exe", QStringLiteral("Ann gpj.exe")},
        {"\a\x1B[31mBo", QStringLiteral("[31mBo")},
        {" \n\t ", QStringLiteral("Conversation")},
        {"", QStringLiteral("Conversation")},
        {std::string(130, 'x'), QString(120, QLatin1Char('x'))},
        // 121 flags of two code points each: 120 whole flags are kept, never half of one.
        {[] { std::string flags; for (int i = 0; i < 121; ++i) flags += "🇫🇷"; return flags; }(),
         [] { QString flags; for (int i = 0; i < 120; ++i) flags += QStringLiteral("🇫🇷"); return flags; }()},
    };
    for (const auto& c : cases) EXPECT_EQ(ConversationExport::exportName(named(c.name)), c.expected) << c.name;
}

TEST(ConversationExport, SummarisesCountsOfMessagesAttachmentsAndFailures) {
    using archive::AttachmentExport::Exported;
    using archive::AttachmentExport::Failure;
    archive::ConversationExporter::HTMLResult result;
    result.messageCount = 1204;
    // These 37 entries have no value in their last field, and the two of the next loop have one,
    // "IMG.MOV". The expected sentence says 37 attachments and not 39, so an entry that names
    // another file there is copied but not counted.
    for (int index = 0; index < 37; ++index) result.copied.exported.push_back(Exported{index, "a", "", 1, std::nullopt});
    for (int index = 0; index < 2; ++index) result.copied.exported.push_back(Exported{index, "m", "", 1, "IMG.MOV"});
    result.copied.failures.push_back(Failure::hashMismatch("x.jpg"));
    EXPECT_EQ(ConversationExport::summary(result, QStringLiteral("a web page")),
              QStringLiteral("Exported 1,204 messages as a web page with 37 attachments. 1 attachment was not copied"));

    // With nothing exported the "with ... attachments" part is left out, while failures are still
    // reported, here in the plural for two.
    archive::ConversationExporter::HTMLResult small;
    small.messageCount = 5;
    small.copied.failures = {Failure::notInArchive("a"), Failure::notInArchive("b")};
    EXPECT_EQ(ConversationExport::summary(small, QStringLiteral("a web page")),
              QStringLiteral("Exported 5 messages as a web page. 2 attachments were not copied"));
    // One message takes the singular, and without failures the second sentence disappears.
    small.messageCount = 1;
    small.copied.failures.clear();
    EXPECT_EQ(ConversationExport::summary(small, QStringLiteral("a web page")),
              QStringLiteral("Exported 1 message as a web page"));

    // In UTC the two moments are 22:13 on November 14, 2023 and 00:40 on December 12, 2025. Both
    // lie near a midnight, so a shift of the time zone by a few hours can change the expected
    // days.
    EXPECT_EQ(ConversationExport::header(QStringLiteral("Ann"), archive::archiveDate(1'700'000'000),
                                         archive::archiveDate(1'765'500'000)),
              QStringLiteral("Ann · Nov 14, 2023 to Dec 12, 2025"));
    // Without dates the header is the bare name, with no separator left hanging after it.
    EXPECT_EQ(ConversationExport::header(QStringLiteral("Ann"), std::nullopt, std::nullopt), QStringLiteral("Ann"));
}

TEST(ConversationExport, TheDialogOffersTheFormatsWithTheRememberedOneChosen) {
    SettingsStore settings{fs::path()};
    // Nothing has been stored yet, so this checks the default.
    EXPECT_EQ(ConversationExport::storedFormat(settings), ConversationExport::Format::html);
    // The stored numbers are part of the settings format: 1 is PDF and 2 is JSON, and the web page
    // test below finds 0 for HTML. A number that names no format, here 7, falls back to HTML.
    // Renumbering the formats would change what a stored setting means.
    for (const auto& [stored, format] : {std::pair{7, ConversationExport::Format::html},
                                         std::pair{1, ConversationExport::Format::pdf},
                                         std::pair{2, ConversationExport::Format::json}}) {
        settings.set(ConversationExport::formatKey, stored);
        EXPECT_EQ(ConversationExport::storedFormat(settings), format) << stored;
    }

    // The dialog is made without a parent, so the unique_ptr is its one owner.
    std::unique_ptr<QFileDialog> dialog(
        ConversationExport::makeDialog(named("Trip: Rome"), ConversationExport::Format::pdf, nullptr));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Export Conversation"));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Export"));
    EXPECT_EQ(dialog->labelText(QFileDialog::FileType), QStringLiteral("Format:"));
    EXPECT_EQ(dialog->nameFilters(), (QStringList{QStringLiteral("Web page (HTML) (*.html)"), QStringLiteral("PDF (*.pdf)"),
                                                  QStringLiteral("JSON (*.json)")}));
    EXPECT_EQ(ConversationExport::formatOf(*dialog), ConversationExport::Format::pdf);
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("pdf"));
    // Choosing a filter from code does not send `filterSelected`, which Qt keeps for a user's
    // pick. The signal is therefore sent by hand, and with it the default suffix has to follow the
    // filter from "pdf" to "json".
    dialog->selectNameFilter(QStringLiteral("JSON (*.json)"));
    emit dialog->filterSelected(QStringLiteral("JSON (*.json)"));
    EXPECT_EQ(ConversationExport::formatOf(*dialog), ConversationExport::Format::json);
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("json"));
}

// A group conversation with everything a page shows: pictures, a missing file, a link, a reply,
// reactions, an edited message, a group event, a second day, and names and texts that try to
// inject markup.
struct ExportArchive {
    // The fixture is declared first and so destroyed last: the reader works on the files below its
    // root and must go before them.
    testsupport::FixtureArchive fixture;
    std::int64_t chat = 0;
    std::shared_ptr<archive::ArchiveReader> reader;
    ConversationSummary conversation;

    ExportArchive() {
        // Ann's normalized number is the key under which her contact is added below. Bob has no
        // contact.
        const auto ann = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"});
        const auto bob = fixture.addHandle({.address = "bob@example.com"});
        // The contact's name carries a tag, which a page has to show as text. The web page test
        // looks for a live `<b>Archer</b>` and expects none.
        fixture.addContact("14155550100", "Ann <b>Archer</b>");
        // The bytes CC 81 are U+0301, a combining accent. After a quote they form one visible
        // character with it, which escaping that compares whole visible characters would not
        // recognise as a quote. The quote could then end an attribute and let the `onload` after
        // it in.
        chat = fixture.addChat({.guid = "iMessage;+;chat7", .chatIdentifier = "chat7", .style = 43,
                                .displayName = "Trip \"\xCC\x81 onload=alert(1) <i>", .handleIDs = {ann, bob}});
        const double day = 1'765'532'000;  // 2025-12-12 09:33 UTC
        const auto first = fixture.addMessage({.guid = "g1", .chatID = chat, .senderHandleID = ann, .date = day,
                                               .text = u"Morning! The plan is on https://example.com/trip?day=1&x=2"});
        fixture.addMessage({.guid = "g2", .chatID = chat, .isFromMe = true, .date = day + 40,
                            .text = u"Looks great"});
        // U+FFFC is the object replacement character, which marks the place in the text where an
        // attachment stands.
        const auto photo = fixture.addMessage({.guid = "g3", .chatID = chat, .isFromMe = true, .date = day + 90,
                                               .text = u"\uFFFC"});
        attach(photo, "IMG_0001.JPG", testing::jpegWithOrientation(480, 360, 1), "image");
        // The two tapbacks are rows of their own that point at g3. They are not counted as
        // messages: eleven rows are added here, and the exports report nine.
        fixture.addMessage({.guid = "t1", .chatID = chat, .senderHandleID = bob, .date = day + 100, .kind = "tapback",
                            .associatedGUID = "g3", .associatedType = 2000, .text = u""});
        fixture.addMessage({.guid = "t2", .chatID = chat, .senderHandleID = ann, .date = day + 101, .kind = "tapback",
                            .associatedGUID = "g3", .associatedType = 2000, .text = u""});
        const auto lost = fixture.addMessage({.guid = "g4", .chatID = chat, .senderHandleID = ann, .date = day + 200,
                                              .text = u"\uFFFC"});
        // This attachment has a row and a size but no stored blob, and its state is "missing". The
        // page then has to show its name with a note in place of a picture.
        const auto missing = fixture.addAttachment({.guid = "lost-1", .messageID = lost,
                                                    .transferName = "IMG_0002.HEIC", .totalBytes = 2'400'000});
        fixture.addAttachmentState(missing, "missing");
        // The reply refers to g1 by GUID, so the first message has to keep that GUID.
        fixture.addMessage({.guid = "g5", .chatID = chat, .isFromMe = true, .date = day + 260, .replyToGUID = "g1",
                            .text = u"Replying with a thought"});
        const auto edited = fixture.addMessage({.guid = "g6", .chatID = chat, .senderHandleID = bob, .date = day + 320,
                                                .dateEdited = day + 400, .text = u"See you at 9"});
        fixture.addVersion(edited, u"See you at 10");
        fixture.addMessage({.guid = "g7", .chatID = chat, .senderHandleID = ann, .date = day + 500, .kind = "system",
                            .itemType = 1, .groupActionType = 0, .otherHandleID = bob, .text = std::nullopt});
        // The next day: markup in text and in a file name, and Windows line ends.
        const auto tricky = fixture.addMessage(
            {.guid = "g8", .chatID = chat, .senderHandleID = bob, .date = day + 86'400,
             .text = u"<img src=x onerror=alert(1)> & \"\u0301 onload=alert(2)\r\nsecond line\rthird line"});
        // The file name starts with the same quote and accent as the chat's name, because a file
        // name ends up inside attributes of the page.
        attach(tricky, "\"\xCC\x81 onload=alert(3).png", testing::png(200, 150, false), "image");
        fixture.addMessage({.guid = "g9", .chatID = chat, .isFromMe = true, .service = "SMS", .date = day + 86'460,
                            .text = u"Sent as a text message"});
        (void)first;
        // The reader is opened after the rows are written. A test that adds messages later makes a
        // new reader before it exports.
        reader = std::make_shared<archive::ArchiveReader>(fixture.root());
        // The fixture holds a single conversation. `at` throws if the reader finds none, so a
        // broken fixture ends the test here.
        conversation = reader->conversations(archive::ConversationSort::name).at(0);
    }

    void attach(std::int64_t message, const std::string& name, const std::string& bytes, const std::string& kind) {
        // The row comes first, because its id is needed to link the blob and to set the state. The
        // GUID is made from the name, so two attachments of one fixture need different names.
        const auto id = fixture.addAttachment({.guid = "att-" + name, .messageID = message, .transferName = name,
                                               .totalBytes = static_cast<std::int64_t>(bytes.size())});
        fixture.linkBlob(id, fixture.storeBlob(bytes, kind));
        fixture.addAttachmentState(id, "verified");
    }
};

// One export command with everything around it replaced or private to the test. The exporter holds
// references to the members above it, so it is declared last and destroyed first; keep that order
// when adding members.
struct ExportRun {
    ExportArchive archive;
    SettingsStore settings{fs::path()};
    ToastCenter toasts;
    ToastLog log{toasts};
    std::optional<ConversationExport::Choice> choice;
    // The first lambda reads `archive.reader` when the exporter asks for it, so a test may put a
    // new reader there after it has added messages. The second takes the place of the dialog and
    // ignores the format it is offered.
    ConversationExport exporter{[this] { return archive.reader; }, settings, toasts, nullptr,
                                [this](const ConversationSummary&, ConversationExport::Format) { return choice; },
                                ReadExecutor::pool()};

    // Exports to `file` in `format` and waits for the outcome toast.
    const Toast& exportTo(const fs::path& file, ConversationExport::Format format) {
        // An outcome left from an earlier export would end the wait below at once, so the log is
        // emptied first. The choice has to be set before the call too, since the exporter asks for
        // it.
        log.toasts.clear();
        choice = ConversationExport::Choice{file, format};
        exporter.exportConversation(archive.conversation);
        waitFor([&] { return log.hasOutcome(); });
        // The reference points into the log. It holds until the log changes, so a test reads one
        // outcome before it starts the next export.
        return log.toasts.back();
    }
};

// The attribute names of every start tag of a serialized DOM. The serializer escapes "<" in
// text and '"' in attribute values, so every "<" starts a tag and every quote ends a value.
std::vector<std::string> attributeNames(const std::string& dom) {
    std::vector<std::string> names;
    // The group takes in all attributes of one tag: for `<a href="x" title="y">` it is ` href="x"
    // title="y"`. A quoted value may contain ">" without ending the tag. End tags do not match, as
    // a letter has to follow the "<".
    static const std::regex tag(R"(<[a-zA-Z][^\s>/]*((?:\s+[^\s=>]+(?:="[^"]*")?)*)\s*/?>)");
    // Applied to that group, this yields `href` and then `title`. A value is consumed together
    // with its name, so words inside a value are not taken for attributes.
    static const std::regex attribute(R"(\s+([^\s=>]+)(?:="[^"]*")?)");
    for (std::sregex_iterator it(dom.begin(), dom.end(), tag), end; it != end; ++it) {
        const std::string attributes = (*it)[1];
        for (std::sregex_iterator at(attributes.begin(), attributes.end(), attribute); at != end; ++at)
            names.push_back((*at)[1]);
    }
    return names;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

TEST(ConversationExport, AWebPageOpensInChromiumAsATranscriptWithoutInjectedMarkup) {
    ExportRun exportRun;
    testsupport::TempDirectory out("cobaltmere-export");
    const fs::path page = out / "Trip.html";

    const Toast& outcome = exportRun.exportTo(page, ConversationExport::Format::html);

    EXPECT_EQ(outcome.kind, Toast::Kind::success);
    EXPECT_EQ(outcome.text, QStringLiteral("Exported 9 messages as a web page with 2 attachments"));
    // The run posts one progress toast and one outcome, and nothing else.
    EXPECT_EQ(exportRun.log.toasts.size(), 2u);
    EXPECT_EQ(exportRun.log.toasts.front().text.left(10), QStringLiteral("Exporting "));
    // The chosen format is remembered under 0, the number for HTML.
    EXPECT_EQ(exportRun.settings.integer(ConversationExport::formatKey), 0);
    // The attachments lie beside the page in a folder named after it: "Trip.html" gives "Trip
    // attachments".
    EXPECT_TRUE(fs::exists(out / "Trip attachments" / "IMG_0001.JPG"));

    // The skip comes after the checks of the toast and the files, so those still run on a machine
    // without Chromium.
    if (!hasProgram("chromium")) GTEST_SKIP() << "chromium is not installed: the page was not opened";

    // The dump is the document as the browser's parser understood it, so markup that slipped
    // through the escaping shows up as real tags and attributes.
    const Ran dom = chromium({QStringLiteral("--dump-dom")}, page);
    ASSERT_EQ(dom.exitCode, 0);
    const std::vector<std::string> attributes = attributeNames(dom.output);
    // With no attributes at all the loop below would pass without having checked anything.
    ASSERT_FALSE(attributes.empty()) << dom.output;
    for (const std::string& name : attributes) {
        EXPECT_FALSE(name.starts_with("on")) << name << ": an event attribute was injected";
    }
    // The fixture has two pictures, the JPEG and the PNG. The `<img src=x ...>` written in a
    // message would make a third if it became a tag.
    EXPECT_EQ(count(dom.output, "<img "), 2u) << "only the two exported pictures are images";
    EXPECT_EQ(count(dom.output, "<i>"), 0u);
    EXPECT_EQ(count(dom.output, "<b>Archer</b>"), 0u);
    // The message held a CR LF pair and a lone CR, and each became one `<br>`. The quote appears
    // unescaped because a serializer leaves quotes alone in text; in an attribute it would be
    // `&quot;`.
    EXPECT_THAT(dom.output, HasSubstr("&lt;img src=x onerror=alert(1)&gt; &amp; \"\xCC\x81 onload=alert(2)<br>second "
                                      "line<br>third line"));
    // The link's address is whole, and its "&" reads `&amp;` because the serializer escapes it
    // inside an attribute value.
    EXPECT_THAT(dom.output, HasSubstr("<a href=\"https://example.com/trip?day=1&amp;x=2\">"));
    EXPECT_THAT(dom.output, HasSubstr("<b>IMG_0002.HEIC</b><br><small>Not in the last backup</small>"));

    fs::create_directories(testing::artifactsFolder());
    for (const bool dark : {false, true}) {
        const fs::path picture = testing::artifactsFolder() / (dark ? "export-page-dark.png" : "export-page-light.png");
        // A picture from an earlier run is removed first, so that a browser that writes nothing
        // cannot pass with the old one.
        fs::remove(picture);
        QStringList arguments = {QStringLiteral("--window-size=820,1500"),
                                 QStringLiteral("--screenshot=") + QString::fromStdString(picture.string())};
        if (dark) arguments << QStringLiteral("--force-dark-mode") << QStringLiteral("--blink-settings=preferredColorScheme=0");
        ASSERT_EQ(chromium(arguments, page).exitCode, 0);
        const QImage shot(QString::fromStdString(picture.string()));
        ASSERT_FALSE(shot.isNull()) << picture;
        // The page's background follows the scheme: white, or the dark page colour #1e1e1e.
        EXPECT_EQ(shot.pixelColor(5, 5), dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(Qt::white)) << picture;
        // The owner's bubbles stand at the right, others' at the left: the blue of the owner's
        // iMessage bubbles appears only in the right half, the picture's red only there too.
        int blueLeft = 0;
        int blueRight = 0;
        // Each scheme has its own blue. The comparison below is exact, so blended pixels at the
        // edges of letters and bubbles are not counted.
        const QColor blue = dark ? QColor(0x0a, 0x6c, 0xe0) : QColor(0x0a, 0x70, 0xdc);
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixelColor(x, y) == blue) (x < shot.width() / 2 ? blueLeft : blueRight) += 1;
        // The right half needs a solid area of the blue, more than 500 pixels, while a single such
        // pixel in the left half is already a failure.
        EXPECT_GT(blueRight, 500) << picture;
        EXPECT_EQ(blueLeft, 0) << picture;
    }
}

TEST(ConversationExport, ExportsJsonAndRemembersTheFormatButNotACancelledChoice) {
    ExportRun exportRun;
    testsupport::TempDirectory out("cobaltmere-export");

    const Toast& outcome = exportRun.exportTo(out / "Trip.json", ConversationExport::Format::json);
    // The same archive has two exported pictures, but the JSON sentence says nothing of
    // attachments.
    EXPECT_EQ(outcome.text, QStringLiteral("Exported 9 messages as JSON"));
    // A success is shown for 5 seconds and a failure, further down, for 8.
    EXPECT_EQ(outcome.seconds, 5);
    EXPECT_EQ(exportRun.settings.integer(ConversationExport::formatKey), 2);
    // The file is read back with the exporter's own decoder, so this checks that it can be parsed
    // and holds the nine messages, not how it is laid out.
    const auto document = archive::ConversationExporter::decode(testsupport::readFile(out / "Trip.json"));
    EXPECT_EQ(document.messages.size(), 9u);

    exportRun.log.toasts.clear();
    // An empty choice is a cancelled dialog. There is no outcome to wait for, so the events
    // already queued are run once before the log is checked.
    exportRun.choice.reset();
    exportRun.exporter.exportConversation(exportRun.archive.conversation);
    QCoreApplication::processEvents();
    EXPECT_TRUE(exportRun.log.toasts.empty());
    // Cancelling leaves the remembered format at JSON.
    EXPECT_EQ(exportRun.settings.integer(ConversationExport::formatKey), 2);

    // A folder that is gone: one failure toast with the writer's sentence.
    const Toast& failed = exportRun.exportTo(out / "gone" / "Trip.json", ConversationExport::Format::json);
    EXPECT_EQ(failed.kind, Toast::Kind::failure);
    EXPECT_EQ(failed.seconds, 8);
    EXPECT_TRUE(failed.text.startsWith(QStringLiteral("The export did not finish: "))) << failed.text.toStdString();
}

TEST(ConversationExport, TheFileIsNamedAfterTheChosenFormat) {
    using Format = ConversationExport::Format;
    // An ending that belongs to another format is replaced, ".htm" included, and a matching one is
    // kept as typed, even in capitals. Any other ending counts as part of the name: "Trip 2024.v2"
    // becomes "Trip 2024.v2.html" and not "Trip 2024.html".
    const struct {
        const char* typed;
        Format format;
        const char* written;
    } cases[] = {
        {"/out/Trip.json", Format::json, "/out/Trip.json"},
        {"/out/Trip.JSON", Format::json, "/out/Trip.JSON"},
        {"/out/Trip.pdf", Format::json, "/out/Trip.json"},
        {"/out/Trip.json", Format::pdf, "/out/Trip.pdf"},
        {"/out/Trip.htm", Format::pdf, "/out/Trip.pdf"},
        {"/out/Trip.pdf", Format::html, "/out/Trip.html"},
        {"/out/Trip 2024.v2", Format::html, "/out/Trip 2024.v2.html"},
        {"/out/Trip", Format::pdf, "/out/Trip.pdf"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ConversationExport::fileFor(test.typed, test.format), fs::path(test.written)) << test.typed;
    }

    // The export itself writes JSON into a JSON file, never into the PDF name typed.
    ExportRun exportRun;
    testsupport::TempDirectory out("cobaltmere-export");
    // The name typed says PDF and the format says JSON. The format wins, so the content goes to
    // "Trip.json" and no "Trip.pdf" appears.
    const Toast& outcome = exportRun.exportTo(out / "Trip.pdf", Format::json);
    EXPECT_EQ(outcome.kind, Toast::Kind::success);
    EXPECT_FALSE(fs::exists(out / "Trip.pdf"));
    EXPECT_EQ(archive::ConversationExporter::decode(testsupport::readFile(out / "Trip.json")).messages.size(), 9u);
}

// Points the temporary folder at a private one for one test, so that what another test running
// beside it leaves there for a moment is never counted as this test's leftovers.
class PrivateTemporaryFolder {
public:
    // The folder itself is created before the variable changes, since members are initialised
    // ahead of the constructor's body. Create this object before the first call of `leftovers`, so
    // that both looks are at the same folder.
    PrivateTemporaryFolder() : previous_(std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt) {
        ::setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    // The old value returns before `folder_` is removed, because a destructor's body runs before
    // its members go. The variable therefore does not name a folder that is gone.
    ~PrivateTemporaryFolder() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    testsupport::TempDirectory folder_{"export-test-tmp"};
    // Empty when the variable was not set at all, which differs from set to an empty text: the
    // destructor then unsets it.
    std::optional<std::string> previous_;
};

// Finds the working folders and files of an export by the start of their names, at the top level
// of the temporary folder. A new kind of temporary name has to be added here, or the tests would
// not notice it being left behind.
std::vector<fs::path> leftovers() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(QDir::tempPath().toStdString())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("Cobaltmere Export ") || name.starts_with("cobaltmere-print-") ||
            name.starts_with("cobaltmere-stamp-"))
            found.push_back(entry.path());
    }
    return found;
}

TEST(ConversationExport, APdfCarriesTheHeaderAndPageLabelsOnEveryPage) {
    if (!hasProgram("pdfinfo") || !hasProgram("pdftotext")) GTEST_SKIP() << "poppler-utils is not installed";
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const PrivateTemporaryFolder temporary;
    // The state before the export is kept, so the later comparison is with what was there and not
    // with an empty folder.
    const std::vector<fs::path> before = leftovers();
    ExportRun exportRun;
    // Enough messages for several pages.
    exportRun.archive.fixture.connection().run("BEGIN", std::vector<sqlitekit::SQLiteBindable>{});
    // The added messages start at 08:13 UTC on December 14, 2025 and run for just under an hour,
    // 119 steps of 30 seconds. This gives the header its last day, and the nine messages of the
    // fixture plus 120 make the 129 in the outcome.
    for (int index = 0; index < 120; ++index)
        exportRun.archive.fixture.addMessage({.guid = "more" + std::to_string(index), .chatID = exportRun.archive.chat,
                                              .isFromMe = index % 3 == 0, .date = 1'765'700'000.0 + index * 30,
                                              .text = u"A line of the long conversation, number " +
                                                      std::u16string(1, u'0' + index % 10)});
    exportRun.archive.fixture.connection().run("COMMIT", std::vector<sqlitekit::SQLiteBindable>{});
    // The exporter asks for the reader at each export, so replacing it here is enough for it to
    // see the new rows.
    exportRun.archive.reader = std::make_shared<archive::ArchiveReader>(exportRun.archive.fixture.root());
    testsupport::TempDirectory out("cobaltmere-export");
    const fs::path pdf = out / "Trip.pdf";

    const Toast& outcome = exportRun.exportTo(pdf, ConversationExport::Format::pdf);

    ASSERT_EQ(outcome.kind, Toast::Kind::success) << outcome.text.toStdString();
    const std::smatch pages = [&] {
        // A match result holds iterators into the text it was made from, not copies. The text is
        // static so that it outlives the lambda and `pages[1]` can still be read afterwards.
        static std::string text;
        text = outcome.text.toStdString();
        std::smatch match;
        std::regex_match(text, match, std::regex("Exported 129 messages as a PDF of ([0-9]+) pages"));
        return match;
    }();
    // A match has two entries, the whole sentence and the page count. A sentence of another form
    // leaves the result empty and ends the test here.
    ASSERT_EQ(pages.size(), 2u) << outcome.text.toStdString();
    const int pageCount = std::stoi(pages[1]);
    EXPECT_GT(pageCount, 1);

    const Ran info = run(QStringLiteral("pdfinfo"), {QString::fromStdString(pdf.string())});
    // The pattern ends at the line break, so an expected 12 does not match a reported 120.
    EXPECT_TRUE(std::regex_search(info.output, std::regex("\nPages: +" + std::to_string(pageCount) + "\n")))
        << info.output;
    // The document properties carry neither a title nor an author, so the conversation's name is
    // not repeated there.
    EXPECT_THAT(info.output, Not(HasSubstr("Title:")));
    EXPECT_THAT(info.output, Not(HasSubstr("Author:")));
    // The name appears as it was stored, angle brackets included, because the header is plain text
    // and not markup.
    const std::string header = "Trip \"\xCC\x81 onload=alert(1) <i> · Dec 12, 2025 to Dec 14, 2025";
    for (int page = 1; page <= pageCount; ++page) {
        // The same number as first and last page gives the text of one page. `-layout` keeps the
        // left and right parts of the header on one line, and the final "-" sends the text to
        // standard output.
        const Ran text = run(QStringLiteral("pdftotext"),
                             {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"), QString::number(page),
                              QStringLiteral("-layout"), QString::fromStdString(pdf.string()), QStringLiteral("-")});
        const std::string firstLine = text.output.substr(0, text.output.find('\n'));
        // The first thing on the line that is not a space has to be the header's first four
        // letters, "Trip".
        EXPECT_EQ(firstLine.find_first_not_of(' '), firstLine.find(header.substr(0, 4))) << firstLine;
        EXPECT_THAT(firstLine, HasSubstr(std::to_string(page) + " of " + std::to_string(pageCount))) << page;
        if (page == 1) {
            EXPECT_THAT(text.output, HasSubstr("Morning! The plan is on"));
        }
    }
    // Pictures of the first two pages are left in the artifacts folder for people to look at.
    // Their result is not checked, so a machine without this tool loses no assertion.
    if (hasProgram("pdftoppm")) {
        fs::create_directories(testing::artifactsFolder());
        run(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"),
                                         QStringLiteral("-l"), QStringLiteral("2"), QString::fromStdString(pdf.string()),
                                         QString::fromStdString((testing::artifactsFolder() / "export-pdf").string())});
    }
    EXPECT_EQ(leftovers(), before) << "no temporary folder or print file is left";

    // A destination that cannot be written: the printer's sentence, and nothing left behind.
    testsupport::writeFile(out / "file", "x");
    const Toast& failed = exportRun.exportTo(out / "file" / "Trip.pdf", ConversationExport::Format::pdf);
    EXPECT_EQ(failed.text, QStringLiteral("The export did not finish: the PDF could not be written"));
    EXPECT_EQ(failed.kind, Toast::Kind::failure);
    EXPECT_EQ(leftovers(), before);
}

// A message archived with its text and unsent before the next import is printed as unsent, with
// its captured versions, never as an edit.
TEST(ConversationExport, APdfSaysAMessageUnsentAfterItWasArchivedWasUnsent) {
    if (!hasProgram("pdftotext")) GTEST_SKIP() << "poppler-utils is not installed";
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    testsupport::FixtureArchive fixture;
    testsupport::TempDirectory scratch("cobaltmere-unsent-pdf");
    // The import fills the fixture's archive with a message that was unsent later, and the reader
    // is opened after it.
    testsupport::UnsentLaterImports::importInto(fixture.archive(), scratch.path());
    auto reader = std::make_shared<archive::ArchiveReader>(fixture.root());
    const ConversationSummary conversation = reader->conversations(archive::ConversationSort::lastMessage).at(0);
    testsupport::TempDirectory out("cobaltmere-export");
    const fs::path pdf = out / "Unsent.pdf";
    SettingsStore settings{fs::path()};
    ToastCenter toasts;
    ToastLog log{toasts};
    // This test builds its own exporter because its conversation comes from another archive than
    // that of ExportRun. The lambdas capture by reference, so the reader and the path are declared
    // before it.
    ConversationExport exporter{[&] { return reader; }, settings, toasts, nullptr,
                                [&](const ConversationSummary&, ConversationExport::Format) {
                                    return std::optional(ConversationExport::Choice{pdf, ConversationExport::Format::pdf});
                                },
                                ReadExecutor::pool()};
    exporter.exportConversation(conversation);
    waitFor([&] { return log.hasOutcome(); });
    ASSERT_EQ(log.toasts.back().kind, Toast::Kind::success) << log.toasts.back().text.toStdString();
    const Ran text = run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QString::fromStdString(pdf.string()),
                                                        QStringLiteral("-")});
    // The page has to say that the message was unsent and still show the text kept from before.
    // The word "Edited" must not appear, as an edit and a withdrawal both leave captured versions.
    EXPECT_THAT(text.output, HasSubstr("You unsent a message"));
    EXPECT_THAT(text.output, HasSubstr("Captured versions"));
    EXPECT_THAT(text.output, HasSubstr(testsupport::UnsentLaterImports::keptText));
    EXPECT_THAT(text.output, Not(HasSubstr("Edited")));
}

TEST(PDFPrinter, APageThatNeverLoadsEndsWithTheTimeLimitAndNoFile) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    testsupport::TempDirectory folder("pdf-printer-test");
    // A picture that is a pipe nobody writes: reading it never ends, so the page never loads.
    const fs::path pipe = folder / "never.png";
    // Opening a pipe for reading waits until someone opens it for writing. The picture therefore
    // stays pending without any network or timing trick.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    testsupport::writeFile(folder / "page.html", "<!DOCTYPE html><p>Waiting</p><img src=\"never.png\">");
    const PrivateTemporaryFolder temporary;
    const std::vector<fs::path> before = leftovers();
    std::optional<PDFPrinter::Outcome> outcome;
    QObject context;

    // The first option is the time limit of 2 seconds, which comes back in the failure's sentence
    // below. The outcome arrives through the event loop, so the test has to keep waiting on it.
    PDFPrinter::print(folder / "page.html", folder.path(), folder / "out.pdf", QStringLiteral("Header"),
                      [&](PDFPrinter::Outcome result) { outcome = std::move(result); }, &context, ReadExecutor::pool(),
                      PDFPrinter::Options{std::chrono::seconds(2), std::chrono::milliseconds(300)});
    waitFor([&] { return outcome.has_value(); });

    // Let the engine's reader of the pipe go.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ASSERT_TRUE(std::holds_alternative<PDFPrinter::Failure>(*outcome));
    const auto& failure = std::get<PDFPrinter::Failure>(*outcome);
    EXPECT_EQ(failure.kind(), PDFPrinter::Failure::Kind::timedOut);
    EXPECT_STREQ(failure.what(), "the page could not be printed within 2 seconds");
    EXPECT_FALSE(fs::exists(folder / "out.pdf"));
    EXPECT_EQ(leftovers(), before);
}

// A print whose time runs out, or whose window goes, while its printed file waits for the
// stamping: the stamping, when it runs after all, never puts a file at the destination.
TEST(PDFPrinter, APrintThatEndsWhileItsStampingWaitsNeverPlacesItsFile) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    testsupport::TempDirectory folder("pdf-printer-late");
    testsupport::writeFile(folder / "page.html", "<!DOCTYPE html><p>A short page</p>");
    const fs::path destination = folder / "out.pdf";
    // The two ways a print can end early differ in what the caller hears: a timeout reports a
    // failure, and a window that goes reports nothing.
    enum class Ending { timeRunsOut, windowGoes };
    for (const Ending ending : {Ending::timeRunsOut, Ending::windowGoes}) {
        SCOPED_TRACE(ending == Ending::timeRunsOut ? "time runs out" : "window goes");
        // The limit must outlast loading and printing on a busy machine: a print whose time ran
        // out before its stamping is tried again with twice the time.
        bool stampingWaited = false;
        // The limits tried are 4, 8, 16, 32 and 64 seconds, and the loop stops at the first print
        // that reaches its stamping.
        for (std::chrono::seconds limit{4}; !stampingWaited && limit <= std::chrono::seconds(64); limit *= 2) {
            // This executor keeps its work until `runAll`, so the stamping stays pending for as
            // long as the test needs.
            ManualReadExecutor stamping;
            std::optional<PDFPrinter::Outcome> outcome;
            // The object stands for the window and is held by pointer, so that the test can
            // destroy it at a chosen moment. It is declared after `outcome` and so goes first at
            // the end of a round.
            auto context = std::make_unique<QObject>();
            PDFPrinter::print(folder / "page.html", folder.path(), destination, QStringLiteral("Header"),
                              [&](PDFPrinter::Outcome result) { outcome = std::move(result); }, context.get(), stamping,
                              PDFPrinter::Options{limit, std::chrono::milliseconds(0)});
            // Either event ends the wait: the stamping has been queued, or the print has already
            // ended without reaching it.
            waitFor([&] { return outcome.has_value() || stamping.pendingCount() > 0; }, limit + testing::patience);
            // The time ran out too early to test anything, so the next round doubles the limit.
            if (stamping.pendingCount() == 0) continue;
            stampingWaited = true;
            if (ending == Ending::timeRunsOut) {
                // Nobody runs the queued stamping here, so the time limit is what ends this print.
                waitFor([&] { return outcome.has_value(); }, limit + testing::patience);
                ASSERT_TRUE(std::holds_alternative<PDFPrinter::Failure>(*outcome));
                EXPECT_EQ(std::get<PDFPrinter::Failure>(*outcome).kind(), PDFPrinter::Failure::Kind::timedOut);
            } else {
                context.reset();
            }
            // The stamping now runs late, after its print has ended. The events it may have queued
            // are delivered before the destination is checked, so a late file or callback would be
            // seen.
            stamping.runAll();
            QCoreApplication::processEvents();
            EXPECT_FALSE(fs::exists(destination));
            if (ending == Ending::windowGoes) {
                EXPECT_FALSE(outcome.has_value()) << "nobody is told of a print whose window went";
            }
        }
        // Without this the test would pass when no round had reached the case it is about.
        ASSERT_TRUE(stampingWaited) << "no print reached its stamping within a minute";
    }
}

TEST(PDFPrinter, ThePageMayReadOnlyFilesInsideItsFolder) {
    const fs::path folder = "/tmp/Cobaltmere Export 1";
    // The check is made on the resolved path and on whole path components. "Export
    // 1/../secret.txt" starts with the folder's name but leaves it, and "Export 10" merely shares
    // its beginning as text. The folder itself is refused, as are addresses that are not files.
    const struct {
        QString url;
        bool allowed;
    } cases[] = {
        {QStringLiteral("file:///tmp/Cobaltmere Export 1/Ann.html"), true},
        {QStringLiteral("file:///tmp/Cobaltmere Export 1/Ann attachments/IMG 1.JPG"), true},
        {QStringLiteral("file:///tmp/Cobaltmere Export 1/../secret.txt"), false},
        {QStringLiteral("file:///tmp/Cobaltmere Export 10/Ann.html"), false},
        {QStringLiteral("file:///tmp/Cobaltmere Export 1"), false},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("https://example.com/tracker.png"), false},
        {QStringLiteral("data:text/html,hello"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(PDFPrinter::mayRead(QUrl(c.url), folder), c.allowed) << c.url.toStdString();
}

TEST(PDFPrinter, APageThatCannotLoadSaysWhy) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    testsupport::TempDirectory folder("pdf-printer-test");
    std::optional<PDFPrinter::Outcome> outcome;
    QObject context;
    // The page does not exist. The executor and the options are left to their defaults, as the
    // failure comes from loading.
    PDFPrinter::print(folder / "absent.html", folder.path(), folder / "out.pdf", QStringLiteral("Header"),
                      [&](PDFPrinter::Outcome result) { outcome = std::move(result); }, &context);
    waitFor([&] { return outcome.has_value(); });
    ASSERT_TRUE(std::holds_alternative<PDFPrinter::Failure>(*outcome));
    const std::string sentence = std::get<PDFPrinter::Failure>(*outcome).what();
    // The bracket opens the reason given for the failed load. Its wording is not compared, just
    // the sentence in front of it.
    EXPECT_TRUE(sentence.starts_with("the page could not be laid out (")) << sentence;
    EXPECT_FALSE(fs::exists(folder / "out.pdf"));
}

// Points the staging places at a runtime folder and a private cache of one test's own.
class PrivateRuntimeFolder {
public:
    PrivateRuntimeFolder()
        : previous_(std::getenv("XDG_RUNTIME_DIR")),
          previousCache_(std::getenv("XDG_CACHE_HOME") ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME"))
                                                       : std::nullopt) {
        // The XDG standard asks for a runtime folder that its owner alone can enter, mode 0700.
        fs::permissions(folder_.path(), fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    }
    // The variables are restored before the two folders are removed, which happens after this
    // body.
    ~PrivateRuntimeFolder() {
        ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
        if (previousCache_) ::setenv("XDG_CACHE_HOME", previousCache_->c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
    }
    const fs::path& path() const { return folder_.path(); }
    // The two places where the staging tests look for files: pages and prints below the runtime
    // folder, and attachment copies below the cache. They have to match the folders the export
    // uses.
    fs::path staging() const { return folder_ / "Cobaltmere"; }
    fs::path cacheStaging() const { return cache_ / "Cobaltmere" / "Staging"; }

private:
    testsupport::TempDirectory folder_{"export-test-runtime"};
    testsupport::TempDirectory cache_{"export-test-cache"};
    std::string previous_;
    std::optional<std::string> previousCache_;
};

// What was noted about one staged path at the time it was seen. The path may be gone by the time
// the test checks it.
struct StagedPath {
    fs::path path;
    mode_t mode = 0;
    uid_t owner = 0;
    bool isFolder = false;
};

// Everything below `folder` now, with its mode and owner; a file that goes while it is looked
// at is left out.
void collectStaged(const fs::path& folder, std::map<fs::path, StagedPath>& seen) {
    // The error code keeps a missing or vanishing folder from throwing. Any such error ends this
    // walk, and the next call starts afresh.
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        struct stat attributes {};
        // `lstat` looks at a link itself and not at its target, so a staged link would be judged
        // as what it is.
        if (::lstat(entry->path().c_str(), &attributes) != 0) continue;
        // Entries are added or refreshed but not removed, so a file that lived briefly stays on
        // record over many calls. For a path seen several times the last mode counts.
        seen[entry->path()] = {entry->path(), static_cast<mode_t>(attributes.st_mode & 07777), attributes.st_uid,
                               S_ISDIR(attributes.st_mode)};
    }
}

TEST(ConversationExport, EverythingAPdfExportStagesIsTheOwnersAlone) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const PrivateRuntimeFolder runtime;
    ExportRun exportRun;
    testsupport::TempDirectory out("cobaltmere-export");
    std::map<fs::path, StagedPath> seen;

    // These are the steps of `exportTo`, written out because this test has to look at the folders
    // while it waits.
    exportRun.log.toasts.clear();
    exportRun.choice = ConversationExport::Choice{out / "Trip.pdf", ConversationExport::Format::pdf};
    exportRun.exporter.exportConversation(exportRun.archive.conversation);
    // Looked at on every turn of the event loop while the export and its print run.
    std::map<fs::path, StagedPath> cached;
    waitFor([&] {
        collectStaged(runtime.staging(), seen);
        collectStaged(runtime.cacheStaging(), cached);
        return exportRun.log.hasOutcome();
    });

    ASSERT_EQ(exportRun.log.toasts.back().kind, Toast::Kind::success) << exportRun.log.toasts.back().text.toStdString();
    // Searches by the end of the path, because the folders in between are made by the export and
    // their names are not known here.
    const auto sawFile = [&](const std::map<fs::path, StagedPath>& staged, const std::string& ending) {
        return std::any_of(staged.begin(), staged.end(), [&](const auto& entry) {
            return entry.first.string().ends_with(ending);
        });
    };
    EXPECT_TRUE(sawFile(seen, ".html")) << "the page was staged in the runtime folder";
    EXPECT_TRUE(sawFile(seen, "/print.pdf")) << "and the printed file";
    // The split matters: the runtime folder is often a small memory file system, so large copies
    // belong in the cache.
    EXPECT_FALSE(sawFile(seen, " attachments/IMG_0001.JPG")) << "the attachments were not";
    EXPECT_TRUE(sawFile(cached, " attachments/IMG_0001.JPG")) << "they were staged in the private cache";
    for (const auto* staged : {&seen, &cached}) {
        for (const auto& [path, entry] : *staged) {
            // Folders need 0700 and files 0600 exactly. A stricter mode would fail as well as a
            // looser one.
            EXPECT_EQ(entry.mode, entry.isFolder ? 0700u : 0600u) << path;
            EXPECT_EQ(entry.owner, ::geteuid()) << path;
        }
    }
    // The folders go once their steps are done with them.
    waitFor([&] { return fs::is_empty(runtime.staging()) && fs::is_empty(runtime.cacheStaging()); });
}

// A small memory file system mounted over a folder for one test, as the runtime folder is on
// most desktops; unmounted when the test ends. Mounting needs root.
class SmallMemoryFolder {
public:
    SmallMemoryFolder(const fs::path& folder, const char* size) : folder_(folder) {
        // The mounted file system brings its own top folder, which hides the mode of the folder
        // below it, so 0700 has to be given again as an option.
        const std::string options = std::string("size=") + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        // The error number is taken right after the mount, before another call can change it, for
        // the skip note.
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallMemoryFolder() {
        // A lazy unmount detaches the folder at once even if a file in it is still open, so the
        // temporary folder below can be removed afterwards.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    SmallMemoryFolder(const SmallMemoryFolder&) = delete;
    SmallMemoryFolder& operator=(const SmallMemoryFolder&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST(ConversationExport, APdfOfAttachmentsLargerThanTheRuntimeFolderIsExported) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const PrivateRuntimeFolder runtime;
    // Mounted after the private folder exists and before the export is built. Being declared
    // later, it is also unmounted before that folder is removed.
    const SmallMemoryFolder small(runtime.path(), "4m");
    if (!small.mounted()) GTEST_SKIP() << "a memory file system could not be mounted: " << std::strerror(small.error());
    ExportRun exportRun;
    // Twice the runtime folder's size in files the page links (a video, a document), so that the
    // printed file itself stays small.
    const std::int64_t message = exportRun.archive.fixture.addMessage(
        {.guid = "large", .chatID = exportRun.archive.chat, .isFromMe = true, .date = 1'765'700'000.0,
         .text = u"\uFFFC\uFFFC"});
    // Each file has 4 MiB, 4,194,304 bytes, so the two together come to 8 MiB against a runtime
    // folder of 4 MiB.
    std::string bytes(std::size_t{4} << 20, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 2654435761u) >> 13);
    exportRun.archive.attach(message, "Holiday.mov", bytes, "video");
    // One changed byte gives the second file a content of its own at the same size.
    bytes[0] = 'x';
    exportRun.archive.attach(message, "Slides.key", bytes, "other");
    exportRun.archive.reader = std::make_shared<archive::ArchiveReader>(exportRun.archive.fixture.root());
    testsupport::TempDirectory out("cobaltmere-export");

    exportRun.log.toasts.clear();
    exportRun.choice = ConversationExport::Choice{out / "Trip.pdf", ConversationExport::Format::pdf};
    exportRun.exporter.exportConversation(exportRun.archive.conversation);
    // The copies the page links, looked at while the print runs.
    std::map<fs::path, StagedPath> cached;
    // The copies are gone once the export has cleared up, so their names have to be collected
    // while it runs.
    waitFor([&] {
        collectStaged(runtime.cacheStaging(), cached);
        return exportRun.log.hasOutcome();
    });

    const Toast& outcome = exportRun.log.toasts.back();
    ASSERT_EQ(outcome.kind, Toast::Kind::success) << outcome.text.toStdString();
    EXPECT_THAT(outcome.text.toStdString(), HasSubstr("as a PDF of"));
    EXPECT_GT(fs::file_size(out / "Trip.pdf"), 0u);
    for (const char* name : {" attachments/Holiday.mov", " attachments/Slides.key"}) {
        // Both files have to show up in the cache. A success alone would not prove that they had
        // been copied for the page.
        EXPECT_TRUE(std::any_of(cached.begin(), cached.end(), [&](const auto& entry) {
            return entry.first.string().ends_with(name);
        })) << name << " was not copied for the page";
    }
    waitFor([&] { return fs::is_empty(runtime.staging()) && fs::is_empty(runtime.cacheStaging()); });
}

TEST(PDFStamp, AStampWhosePrintWasAbandonedNeverReplacesTheDestination) {
    testsupport::TempDirectory folder("pdf-stamp-test");
    testsupport::writeFile(folder / "printed.pdf", testing::pdfDocument());
    testsupport::writeFile(folder / "Trip.pdf", "the owner's earlier file");
    int asked = 0;

    // The last argument is asked whether the print is still wanted. The answer no makes the
    // stamping throw, and the destination keeps its earlier content.
    EXPECT_THROW(stampPDF(folder / "printed.pdf", folder / "Trip.pdf", QStringLiteral("Header"),
                          [&] { ++asked; return false; }),
                 PDFStampError);

    // The question has to be asked, and once. A stamping that failed for another reason before
    // reaching it would leave this at 0.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(testsupport::readFile(folder / "Trip.pdf"), "the owner's earlier file");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename().string());
    // The order of a directory listing is not defined, so the names are sorted. Capitals come
    // before small letters in byte order, which puts "Trip.pdf" first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Trip.pdf", "printed.pdf"})) << "no stamp or partial file is left";

    // The same call with the answer yes replaces the file, which shows that the refusal above came
    // from the answer and not from the input.
    EXPECT_EQ(stampPDF(folder / "printed.pdf", folder / "Trip.pdf", QStringLiteral("Header"), [] { return true; }), 1);
    EXPECT_NE(testsupport::readFile(folder / "Trip.pdf"), "the owner's earlier file");
}

TEST(PDFPrinter, TurnsTheEngineSandboxOffOnlyForRoot) {
    // Root needs the sandbox turned off unless the setting is already "1"; a setting of "0" counts
    // like none. User 1000 does not need it in either case.
    const struct {
        unsigned user;
        const char* setting;
        bool needed;
    } cases[] = {{0, nullptr, true}, {0, "0", true}, {0, "1", false}, {1000, nullptr, false}, {1000, "0", false}};
    for (const auto& c : cases) {
        // The setting may be null, and streaming a null text is undefined, so an empty one is
        // printed in its place.
        EXPECT_EQ(PDFPrinter::needsSandboxOff(c.user, c.setting), c.needed) << c.user << " " << (c.setting ? c.setting : "");
    }
}

// The child of the next test: this program, started as root without the engine's sandbox
// setting, prints a page as an export does. Its main made the same preparation as the real
// program's before the application object.
TEST(PDFPrinter, PrintsInAChildStartedAsRoot) {
    // The variable marks the child. In an ordinary run of the whole suite it is not set and the
    // test skips itself.
    const char* page = std::getenv("COBALTMERE_ROOT_PRINT_PAGE");
    if (page == nullptr) GTEST_SKIP() << "run by PrintsAsRootWithoutEndingTheProgram";
    const fs::path html(page);
    std::optional<PDFPrinter::Outcome> outcome;
    QObject context;
    // The PDF goes beside the page, where the parent looks for it.
    PDFPrinter::print(html, html.parent_path(), html.parent_path() / "out.pdf", QStringLiteral("Header"),
                      [&](PDFPrinter::Outcome result) { outcome = std::move(result); }, &context);
    waitFor([&] { return outcome.has_value(); });
    // A number in the outcome means success. The failure's text after it is evaluated only when
    // the assertion fails, so `std::get` does not throw on a good print.
    ASSERT_TRUE(std::holds_alternative<int>(*outcome)) << std::get<PDFPrinter::Failure>(*outcome).what();
}

TEST(PDFPrinter, PrintsAsRootWithoutEndingTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine's refusal is a root's";
    testsupport::TempDirectory folder("pdf-root-test");
    testsupport::writeFile(folder / "page.html", "<!DOCTYPE html><p>Printed as root</p>");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Other tests set this variable in the process, and the child would inherit it. It is removed
    // so that the child starts as a plain root launch does.
    environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
    environment.insert(QStringLiteral("COBALTMERE_ROOT_PRINT_PAGE"), QString::fromStdString((folder / "page.html").string()));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The test binary starts itself with a filter for the one child test.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=PDFPrinter.PrintsInAChildStartedAsRoot")});
    ASSERT_TRUE(child.waitForStarted(static_cast<int>(testing::patience.count())));
    ASSERT_TRUE(child.waitForFinished(static_cast<int>(testing::patience.count())));
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // A child that skipped its test would also exit with 0, so the file is the proof that the page
    // was printed.
    EXPECT_TRUE(fs::exists(folder / "out.pdf")) << output;
}

// The real program, started as root without the engine's sandbox setting, exports a PDF: its
// own main turned the sandbox off before the application object, or the engine would have
// ended the program at the print.
TEST(RealProgramLaunch, ExportsAPdfAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine's refusal is a root's";
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "xvfb-run is not installed";
    ExportArchive archive;
    testsupport::TempDirectory home("cobaltmere-root-export");
    const fs::path folder = home / "probe";
    std::map<QString, std::optional<QString>> variables = testing::homeIn(home.path());
    // No value stands for a variable that is to be absent, whatever this process has set for its
    // own prints.
    variables[QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")] = std::nullopt;
    // The probe folder is where the program is to leave its report and the PDF that are read
    // below.
    variables[QStringLiteral("COBALTMERE_TEST_EXPORT_PROBE")] = QString::fromStdString(folder.string());
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("root-export"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(archive.fixture.root().string())},
        variables);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // A missing report is read as an empty text, so the check below fails with the program's
    // output in its message.
    const std::string report = fs::exists(folder / "report.txt") ? testsupport::readFile(folder / "report.txt") : "";
    EXPECT_THAT(report, HasSubstr("kind=success\n")) << run.output;
    EXPECT_THAT(report, HasSubstr(" as a PDF of "));
    ASSERT_TRUE(fs::exists(folder / "export.pdf")) << run.output;
    // A PDF begins with these five characters, so an empty or wrong file is caught without any PDF
    // tool.
    EXPECT_EQ(testsupport::readFile(folder / "export.pdf").substr(0, 5), "%PDF-");
}

}  // namespace
}  // namespace cobaltmere::app
