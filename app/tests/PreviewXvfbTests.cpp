// The preview window in the real program on a virtual X display, with texts anyone could send:
// a quarter of a million bytes of mixed emoji (hundreds of different sequences), 131,072 lines of
// one character, one emoji 65,536 times on one line, and one letter under 131,071 combining
// accents, after a short ordinary note. The owner picks them in Attachments, presses Space, pages
// down ten times through the first two long ones, selects all and copies, and steps on with
// Right, as they would; meanwhile the program's GUI thread is watched from outside, through what
// the kernel counts of it. Each text, or its note, is shown, the copy read back from the
// display's clipboard is the text, and opening a long text holds the thread no more than a tenth
// of a second longer than opening the note did (whose opening also shows the window for the
// first time), and paging and copying no more than a tenth of a second at a stretch. Once in the
// light appearance and once in the dark. Needs Xvfb, xdotool and xclip.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QCryptographicHash>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The main thread of process `pid` (its GUI thread), sampled from outside every millisecond: its
// time on a processor (schedstat) and how often it has waited of its own accord (a turn of its
// event loop that runs out of events waits for the next). The longest stretch of processor time
// it spent between two waits is how long the window could neither paint nor answer; counted in
// its own processor time, a busy machine that keeps it waiting does not lengthen it.
class GuiThreadWatch {
public:
    explicit GuiThreadWatch(qint64 pid)
        : task_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid)), sampler_([this] { sample(); }) {}
    ~GuiThreadWatch() { stop(); }
    // The longest stretch so far, and starts counting afresh.
    std::chrono::milliseconds takeLongest() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest_.exchange(0)));
    }
    void stop() {
        stopping_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    bool sampled() const { return samples_ > 0; }

private:
    void sample() {
        long long busySince = -1;
        long long lastWaits = -1;
        while (!stopping_) {
            long long onProcessor = 0;
            long long waits = -1;
            std::ifstream(task_ + "/schedstat") >> onProcessor;
            std::ifstream status(task_ + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("voluntary_ctxt_switches:")) waits = std::stoll(line.substr(24));
            }
            if (waits < 0) break;
            if (waits != lastWaits) {
                busySince = onProcessor;
                lastWaits = waits;
            }
            long long longest = longest_.load();
            while (onProcessor - busySince > longest && !longest_.compare_exchange_weak(longest, onProcessor - busySince)) {
            }
            ++samples_;
            std::this_thread::sleep_for(1ms);
        }
    }

    const std::string task_;
    std::atomic<long long> longest_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<long long> samples_{0};
    std::thread sampler_;
};

QString digestOf(const std::string& utf8) {
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(utf8), QCryptographicHash::Sha256).toHex());
}

// Over 200 different emoji sequences in a fixed shuffled order: people and hands in five skin
// tones, and professions of a man and a woman joined by ZWJ, with and without a tone.
std::string mixedEmoji(std::size_t bytes) {
    std::vector<std::u32string> sequences;
    const char32_t people[] = {0x1F466, 0x1F467, 0x1F468, 0x1F469, 0x1F474, 0x1F475, 0x1F476, 0x1F44B, 0x1F44D,
                               0x1F44E, 0x1F44F, 0x1F64C, 0x1F64F, 0x1F4AA, 0x270C,  0x1F91E, 0x1F918, 0x1F44C,
                               0x1F448, 0x1F449, 0x1F446, 0x1F447, 0x261D,  0x270B,  0x1F91A, 0x1F596, 0x1F919};
    for (const char32_t person : people) {
        for (char32_t tone = 0x1F3FB; tone <= 0x1F3FF; ++tone) sequences.push_back({person, tone});
    }
    const char32_t objects[] = {0x1F33E, 0x1F373, 0x1F393, 0x1F3A4, 0x1F3A8, 0x1F3EB, 0x1F3ED,
                                0x1F4BB, 0x1F4BC, 0x1F527, 0x1F52C, 0x1F680, 0x1F692};
    for (const char32_t adult : {char32_t{0x1F468}, char32_t{0x1F469}}) {
        for (const char32_t object : objects) {
            sequences.push_back({adult, 0x200D, object});
            sequences.push_back({adult, 0x1F3FD, 0x200D, object});
        }
    }
    std::string text;
    std::uint32_t state = 7;
    for (;;) {
        state = state * 1'103'515'245u + 12'345u;
        const std::u32string& next = sequences[(state >> 8) % sequences.size()];
        const QByteArray encoded = QString::fromUcs4(next.data(), static_cast<qsizetype>(next.size())).toUtf8();
        if (text.size() + static_cast<std::size_t>(encoded.size()) > bytes) return text;
        text.append(encoded.constData(), static_cast<std::size_t>(encoded.size()));
    }
}

// A text attachment from Ana Lima for each of `texts` (its name and its bytes), newest first in
// the Attachments grid in the order given.
void addTexts(testsupport::FixtureArchive& fixture, const std::vector<std::pair<std::string, std::string>>& texts) {
    const auto ana = fixture.addHandle({.address = "+15550007", .normalized = "15550007"});
    fixture.addContact("15550007", "Ana Lima");
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550007", .chatIdentifier = "+15550007", .handleIDs = {ana}});
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const auto& [name, content] = texts[index];
        const std::string guid = "t" + std::to_string(index);
        const auto message = fixture.addMessage({.guid = guid, .chatID = chat, .senderHandleID = ana,
                                                 .date = 1'700'000'900 - 100.0 * static_cast<double>(index), .text = u""});
        const auto id = fixture.addAttachment({.guid = guid + "-file", .messageID = message, .transferName = name,
                                               .uti = "public.plain-text", .mimeType = "text/plain",
                                               .totalBytes = static_cast<std::int64_t>(content.size())});
        fixture.linkBlob(id, fixture.storeBlob(content));
        fixture.addAttachmentState(id, "verified");
    }
    fixture.rebuildStats();
}

// The real program on a display of its own, drawn in `appearance`, showing `archive`'s
// Attachments, its settings and probe under `name`.
struct PreviewProgram {
    PreviewProgram(const std::string& name, const std::string& appearance, const fs::path& archive)
        : folders(name),
          program(display, probeFolderIn(folders, name, appearance), folders.home,
                  {QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(name),
                   QStringLiteral("-cobaltmere.archive"), testing::pathText(archive), QStringLiteral("-navigation.section"),
                   QStringLiteral("attachments")},
                  {{QStringLiteral("GTEST_SHARD_INDEX"), std::nullopt},
                   {QStringLiteral("GTEST_TOTAL_SHARDS"), std::nullopt},
                   {QStringLiteral("GTEST_SHARD_STATUS_FILE"), std::nullopt}}) {}

    // Writes the settings that draw the program in `appearance`; the probe's folder.
    static QString probeFolderIn(const testing::ProbeFolders& folders, const std::string& name,
                                 const std::string& appearance) {
        const fs::path settingsFile = folders.home / ".config" / "Cobaltmere" / (name + ".json");
        fs::create_directories(settingsFile.parent_path());
        std::ofstream(settingsFile) << R"({"cobaltmere.appearance": ")" << appearance << R"("})";
        return testing::pathText(folders.settingsProbe);
    }

    // Waits for the main window with the grid's `tiles` first tiles; its window's ID.
    QString openWithTiles(int tiles) {
        const QString tile = QStringLiteral("galleryTile%1").arg(tiles - 1);
        if (!program.holds([&](const auto& report) {
                return value(report, "state") == "open" && !value(report, "mainWindowID").isEmpty() && report.rect(tile);
            })) {
            return {};
        }
        return value(program.now, "mainWindowID");
    }

    // Picks the grid's first `tiles` tiles, a click and a Shift-click, as the owner would.
    bool pickTiles(int tiles, const QString& mainWindow) {
        if (!testing::press(display, program, testing::control("galleryTile0"), mainWindow, testing::Condition())) return false;
        if (!display.xdotool({QStringLiteral("keydown"), QStringLiteral("shift")}).succeeded) return false;
        const std::string last = "galleryTile" + std::to_string(tiles - 1);
        const bool all = testing::press(display, program, testing::control(last.c_str()), mainWindow, testing::Condition());
        return display.xdotool({QStringLiteral("keyup"), QStringLiteral("shift")}).succeeded && all;
    }

    // A report written after now: the program has turned its event loop since.
    bool freshReport() {
        fs::remove(folders.settingsProbe / "report.txt");
        return program.holds([](const auto&) { return true; });
    }

    testing::ProbeFolders folders;
    testing::XDisplayDriver display;
    testing::ProbedProgram program;
};

TEST(RealProgramUnderXvfb, ATextSomeoneSentIsShownScrolledAndCopiedWhileTheWindowKeepsAnswering) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const QString xclip = QStandardPaths::findExecutable(QStringLiteral("xclip"));
    if (xclip.isEmpty()) GTEST_SKIP() << "xclip is not installed (Debian package xclip)";
    const std::string mixed = mixedEmoji(256 * 1024);
    std::string lines;
    for (int index = 0; index < 131'072; ++index) lines += "x\n";
    std::string emoji;
    while (emoji.size() < 256 * 1024) emoji += "\U0001F600";
    std::string marks = "a";
    for (int index = 0; index < 131'071; ++index) marks += "\u0301";
    const std::string shownMarks = "a" + std::string(marks.substr(1, 31 * 2));

    // Newest first in the grid, in the order of this table.
    struct Shown {
        const char* name;
        const std::string& content;
        std::string shown;
        // Paged through and copied.
        bool paged;
    };
    const std::string note = "Running ten minutes late, see you at the station.\n";
    const Shown texts[] = {{"Note.txt", note, note, false},
                           {"Mixed.txt", mixed, mixed, true},
                           {"Lines.txt", lines, lines, true},
                           {"Smiles.txt", emoji, emoji, false},
                           {"Accents.txt", marks, shownMarks, false}};
    testsupport::FixtureArchive fixture;
    std::vector<std::pair<std::string, std::string>> files;
    for (const Shown& text : texts) files.emplace_back(text.name, text.content);
    addTexts(fixture, files);

    for (const std::string appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        PreviewProgram launched("preview-xvfb-" + appearance, appearance, fixture.root());
        testing::ProbeFolders& folders = launched.folders;
        testing::XDisplayDriver& display = launched.display;
        testing::ProbedProgram& program = launched.program;
        ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
        ASSERT_TRUE(program.started());
        const QString mainWindow = launched.openWithTiles(5);
        ASSERT_FALSE(mainWindow.isEmpty()) << program.output();
        const auto freshReport = [&] { return launched.freshReport(); };
        GuiThreadWatch watch(program.processId());
        // The program at rest first, while the texts are picked: what it does on its own is no
        // part of what is measured. Nothing reported shows a tile picked: each is clicked once,
        // where it has settled.
        ASSERT_TRUE(launched.pickTiles(5, mainWindow)) << display.lastRun().toStdString();
        ASSERT_TRUE(freshReport());
        const std::chrono::milliseconds atRest = watch.takeLongest();

        ASSERT_TRUE(display.key(QStringLiteral("space"))) << display.lastRun().toStdString();
        // The probe draws the window for the test only when asked, after what is measured.
        const auto draw = [&](bool asked) {
            if (asked) {
                std::ofstream(folders.settingsProbe / "draw-preview") << "";
            } else {
                fs::remove(folders.settingsProbe / "draw-preview");
            }
        };
        const auto drawn = [&](std::size_t index) {
            return fs::exists(folders.settingsProbe / ("preview-" + std::to_string(index) + ".png"));
        };
        const auto clipboard = [&] {
            QProcess reader;
            reader.setProcessEnvironment(display.environment());
            reader.start(xclip, {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
            reader.waitForFinished(60'000);
            return reader.readAllStandardOutput().toStdString();
        };
        std::string stretches;
        // The ordinary note's opening, the first show of the window with it.
        std::chrono::milliseconds ordinary{0};
        for (std::size_t index = 0; index < std::size(texts); ++index) {
            const Shown& text = texts[index];
            SCOPED_TRACE(text.name);
            if (index > 0) {
                ASSERT_TRUE(display.key(QStringLiteral("Right"))) << display.lastRun().toStdString();
            }
            const QString digest = digestOf(text.shown);
            EXPECT_TRUE(program.holds([&](const auto& report) {
                return value(report, "previewIndex") == QString::number(index) &&
                       value(report, "previewTextDigest") == digest && value(report, "previewTextSettled") == "1";
            })) << "not shown: " << value(program.now, "previewTextLength").toStdString() << " code units\n"
                << program.output();
            // A report after it: the window has drawn the text and turned its loop since.
            ASSERT_TRUE(freshReport());
            const std::chrono::milliseconds opening = watch.takeLongest();
            stretches += std::string(text.name) + ": opening " + std::to_string(opening.count()) + " ms";
            if (index > 0) {
                EXPECT_LT(opening, ordinary + 100ms) << "opening the text held the GUI thread";
            } else {
                ordinary = opening;
                const QString previewWindow = value(program.now, "previewWindowID");
                ASSERT_FALSE(previewWindow.isEmpty());
                ASSERT_TRUE(display.focus(previewWindow)) << display.lastRun().toStdString();
            }
            if (text.paged) {
                for (int page = 1; page <= 10; ++page) {
                    const QString before = value(program.now, "previewTextTop");
                    ASSERT_TRUE(display.key(QStringLiteral("Next"))) << display.lastRun().toStdString();
                    EXPECT_TRUE(program.holds([&](const auto& report) {
                        return value(report, "previewTextTop") != before && value(report, "previewTextSettled") == "1";
                    })) << "page " << page << " was not drawn\n" << program.output();
                }
                ASSERT_TRUE(freshReport());
                const std::chrono::milliseconds paging = watch.takeLongest();
                stretches += ", ten pages " + std::to_string(paging.count()) + " ms";
                EXPECT_LT(paging, 100ms) << "paging through the text held the GUI thread";
                ASSERT_TRUE(display.key(QStringLiteral("ctrl+a"))) << display.lastRun().toStdString();
                ASSERT_TRUE(display.key(QStringLiteral("ctrl+c"))) << display.lastRun().toStdString();
                std::string copied;
                EXPECT_TRUE(testing::XDisplayDriver::waitUntil(
                    [&] {
                        // The text before may have been as long: only this text ends the wait.
                        copied = clipboard();
                        return copied == text.shown;
                    },
                    60'000, 200));
                EXPECT_TRUE(copied == text.shown) << "copied " << copied.size() << " bytes of " << text.shown.size();
                ASSERT_TRUE(freshReport());
                const std::chrono::milliseconds copying = watch.takeLongest();
                stretches += ", copying " + std::to_string(copying.count()) + " ms";
                EXPECT_LT(copying, 100ms) << "copying the text held the GUI thread";
            }
            stretches += "; ";
            draw(true);
            EXPECT_TRUE(program.holds([&](const auto&) { return drawn(index); })) << program.output();
            draw(false);
            ASSERT_TRUE(freshReport());
            (void)watch.takeLongest();
            EXPECT_EQ(value(program.now, "previewTextNote"),
                      index == 4 ? "A character in this text is made of 131,072 parts, more than any writing uses; it is "
                                   "shown with its first 32 only."
                                 : "");
        }
        watch.stop();
        ASSERT_TRUE(watch.sampled());
        std::printf("%s: GUI thread's longest work between waits: %lld ms at rest; %s\n", appearance.c_str(),
                    static_cast<long long>(atRest.count()), stretches.c_str());

        for (std::size_t index = 0; index < std::size(texts); ++index) {
            const fs::path picture = folders.settingsProbe / ("preview-" + std::to_string(index) + ".png");
            const QImage drawnPicture(testing::pathText(picture));
            EXPECT_FALSE(drawnPicture.isNull()) << picture;
            std::error_code ignored;
            fs::copy_file(picture, folders.pictures / picture.filename(), fs::copy_options::overwrite_existing, ignored);
        }
        EXPECT_TRUE(program.finish()) << program.output();
    }
}

// Notes in scripts no font on the machine draws (a plain Debian desktop, like the test machine,
// has none for Devanagari, Tamil or Khmer), notes written in older Japanese and Chinese encodings,
// and 60 KiB of random bytes named as text: each is previewed in turn, and the program and its
// window stay, showing each note as written (drawn in the boxes of missing glyphs, or read in the
// encoding it names) and the bytes either drawn or said to be no text.
TEST(RealProgramUnderXvfb, ANoteInAScriptNoFontDrawsOrRandomBytesLeaveTheProgramAndItsPreviewStanding) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    std::string random(60 * 1024, '\0');
    std::uint32_t state = 130;
    for (char& byte : random) {
        state = state * 1'103'515'245u + 12'345u;
        byte = static_cast<char>(state >> 24);
    }
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"Hindi.txt", "नमस्ते, कल स्टेशन पर मिलते हैं।\n"},
        {"Tamil.txt", "வணக்கம், நாளை நிலையத்தில் சந்திப்போம்.\n"},
        {"Khmer.txt", "សួស្តី ជួបគ្នានៅស្ថានីយ៍ថ្ងៃស្អែក។\n"},
        // 了解です in Shift-JIS, and 好的，明天见 in GB18030.
        {"Japanese.txt", "\x97\xb9\x89\xf0\x82\xc5\x82\xb7\n"},
        {"Chinese.txt", "\xba\xc3\xb5\xc4\xa3\xac\xc3\xf7\xcc\xec\xbc\xfb\n"},
        {"Bytes.txt", random}};
    // What each is shown as, and the encoding its note names, where it is not UTF-8.
    const std::map<std::string, std::pair<std::string, QString>> readAs = {
        {"Japanese.txt", {"了解です\n", QStringLiteral("Shift_JIS")}},
        {"Chinese.txt", {"好的，明天见\n", QStringLiteral("GB18030")}}};
    testsupport::FixtureArchive fixture;
    addTexts(fixture, texts);
    for (const std::string appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        PreviewProgram launched("preview-xvfb-scripts-" + appearance, appearance, fixture.root());
        testing::ProbedProgram& program = launched.program;
        ASSERT_TRUE(launched.display.isRunning()) << launched.display.error().toStdString();
        ASSERT_TRUE(program.started());
        const QString mainWindow = launched.openWithTiles(static_cast<int>(texts.size()));
        ASSERT_FALSE(mainWindow.isEmpty()) << program.output();
        ASSERT_TRUE(launched.pickTiles(static_cast<int>(texts.size()), mainWindow))
            << launched.display.lastRun().toStdString();
        ASSERT_TRUE(launched.display.key(QStringLiteral("space"))) << launched.display.lastRun().toStdString();
        for (std::size_t index = 0; index < texts.size(); ++index) {
            const auto& [name, content] = texts[index];
            SCOPED_TRACE(name);
            if (index > 0) {
                ASSERT_TRUE(launched.display.key(QStringLiteral("Right"))) << launched.display.lastRun().toStdString();
            }
            const bool bytes = index + 1 == texts.size();
            const auto legacy = readAs.find(name);
            const QString digest = digestOf(legacy == readAs.end() ? content : legacy->second.first);
            const QString note =
                legacy == readAs.end()
                    ? QString()
                    : QStringLiteral("This text is not in UTF-8; it is shown as read in the %1 encoding.")
                          .arg(legacy->second.second);
            EXPECT_TRUE(program.holds([&](const auto& report) {
                if (value(report, "previewIndex") != QString::number(index)) return false;
                if (bytes && value(report, "previewOtherNote").contains(QStringLiteral("holds something else"))) return true;
                return (bytes || (value(report, "previewTextDigest") == digest && value(report, "previewTextNote") == note)) &&
                       value(report, "previewTextSettled") == "1";
            })) << "not shown: " << value(program.now, "previewTextLength").toStdString() << " code units, with the note \""
                << value(program.now, "previewTextNote").toStdString() << "\"; running " << program.running() << "\n"
                << program.output();
            if (index == 0) {
                const QString previewWindow = value(program.now, "previewWindowID");
                ASSERT_FALSE(previewWindow.isEmpty());
                ASSERT_TRUE(launched.display.focus(previewWindow)) << launched.display.lastRun().toStdString();
            }
            // The window as the owner sees it, kept for a person to look at.
            const fs::path picture =
                launched.folders.settingsProbe / ("preview-" + std::to_string(index) + ".png");
            std::ofstream(launched.folders.settingsProbe / "draw-preview") << "";
            EXPECT_TRUE(program.holds([&](const auto&) { return fs::exists(picture); })) << program.output();
            fs::remove(launched.folders.settingsProbe / "draw-preview");
            std::error_code ignored;
            fs::copy_file(picture, launched.folders.pictures / picture.filename(), fs::copy_options::overwrite_existing,
                          ignored);
        }
        // The drawing of the last has had time to go wrong: the program answers, its window open.
        ASSERT_TRUE(launched.freshReport()) << program.output();
        EXPECT_TRUE(program.running());
        EXPECT_FALSE(value(program.now, "previewWindowID").isEmpty());
        EXPECT_TRUE(program.finish()) << program.output();
    }
}

}  // namespace
}  // namespace cobaltmere::app
