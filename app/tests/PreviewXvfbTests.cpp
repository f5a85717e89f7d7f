// The preview window in the real program on a virtual X display, with texts anyone could send:
// a quarter of a million bytes of emoji on one line, and one letter under 131,071 combining
// accents. The owner picks both in Attachments, presses Space and then Right, as they would;
// meanwhile the program's GUI thread is watched from outside, through what the kernel counts of
// it. Each text, or its note, is shown, and the thread never works for more than a tenth of a
// second at a stretch. Once in the light appearance and once in the dark. Needs Xvfb and xdotool.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QCryptographicHash>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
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

TEST(RealProgramUnderXvfb, ATextSomeoneSentIsShownWhileTheWindowKeepsAnswering) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    std::string emoji;
    while (emoji.size() < 256 * 1024) emoji += "\U0001F600";
    std::string marks = "a";
    for (int index = 0; index < 131'071; ++index) marks += "\u0301";
    const std::string shownMarks = "a" + std::string(marks.substr(1, 31 * 2));

    testsupport::FixtureArchive fixture;
    const auto ana = fixture.addHandle({.address = "+15550007", .normalized = "15550007"});
    fixture.addContact("15550007", "Ana Lima");
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550007", .chatIdentifier = "+15550007", .handleIDs = {ana}});
    // Newest first in the grid: the emoji, then the marks.
    const auto attach = [&](const std::string& guid, double date, const std::string& name, const std::string& content) {
        const auto message = fixture.addMessage({.guid = guid, .chatID = chat, .senderHandleID = ana, .date = date, .text = u""});
        const auto id = fixture.addAttachment({.guid = guid + "-file", .messageID = message, .transferName = name,
                                               .uti = "public.plain-text", .mimeType = "text/plain",
                                               .totalBytes = static_cast<std::int64_t>(content.size())});
        fixture.linkBlob(id, fixture.storeBlob(content));
        fixture.addAttachmentState(id, "verified");
    };
    attach("t1", 1'700'000'200, "Smiles.txt", emoji);
    attach("t2", 1'700'000'100, "Accents.txt", marks);
    fixture.rebuildStats();

    for (const std::string appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        const testing::ProbeFolders folders("preview-xvfb-" + appearance);
        // Drawn in the appearance asked for.
        const fs::path settingsFile = folders.home / ".config" / "Cobaltmere" / "xvfb-preview-text.json";
        fs::create_directories(settingsFile.parent_path());
        std::ofstream(settingsFile) << R"({"cobaltmere.appearance": ")" << appearance << R"("})";
        testing::XDisplayDriver display;
        ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
        testing::ProbedProgram program(
            display, testing::pathText(folders.settingsProbe), folders.home,
            {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-preview-text"),
             QStringLiteral("-cobaltmere.archive"), testing::pathText(fixture.root()), QStringLiteral("-navigation.section"),
             QStringLiteral("attachments")},
            {{QStringLiteral("GTEST_SHARD_INDEX"), std::nullopt},
             {QStringLiteral("GTEST_TOTAL_SHARDS"), std::nullopt},
             {QStringLiteral("GTEST_SHARD_STATUS_FILE"), std::nullopt}});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "state") == "open" && !value(report, "mainWindowID").isEmpty() &&
                   report.rect(QStringLiteral("galleryTile1"));
        })) << program.output();
        const QString mainWindow = value(program.now, "mainWindowID");
        // A report written after now: the program has turned its event loop since.
        const auto freshReport = [&] {
            fs::remove(folders.settingsProbe / "report.txt");
            return program.holds([](const auto&) { return true; });
        };

        GuiThreadWatch watch(program.processId());
        // The program at rest first, while both texts are picked: what it does on its own is no part
        // of what is measured. Nothing reported shows a tile picked: each is clicked once, where it
        // has settled.
        ASSERT_TRUE(testing::press(display, program, testing::control("galleryTile0"), mainWindow, testing::Condition()))
            << program.output();
        ASSERT_TRUE(display.xdotool({QStringLiteral("keydown"), QStringLiteral("shift")}).succeeded);
        const bool both = testing::press(display, program, testing::control("galleryTile1"), mainWindow, testing::Condition());
        ASSERT_TRUE(display.xdotool({QStringLiteral("keyup"), QStringLiteral("shift")}).succeeded);
        ASSERT_TRUE(both) << display.lastRun().toStdString();
        ASSERT_TRUE(freshReport());
        const std::chrono::milliseconds atRest = watch.takeLongest();

        ASSERT_TRUE(display.key(QStringLiteral("space"))) << display.lastRun().toStdString();
        const QString emojiDigest = digestOf(emoji);
        // The probe draws the window for the test only when asked, after what is measured.
        const auto draw = [&](bool asked) {
            if (asked) {
                std::ofstream(folders.settingsProbe / "draw-preview") << "";
            } else {
                fs::remove(folders.settingsProbe / "draw-preview");
            }
        };
        const auto drawn = [&](int index) {
            return fs::exists(folders.settingsProbe / ("preview-" + std::to_string(index) + ".png"));
        };
        EXPECT_TRUE(program.holds([&](const auto& report) {
            return value(report, "previewIndex") == "0" && value(report, "previewTextDigest") == emojiDigest;
        })) << "the emoji were not shown: " << value(program.now, "previewTextLength").toStdString() << " code units\n"
            << program.output();
        // A report after it: the window has drawn the text and turned its loop since.
        ASSERT_TRUE(freshReport());
        const std::chrono::milliseconds emojiStretch = watch.takeLongest();
        draw(true);
        EXPECT_TRUE(program.holds([&](const auto&) { return drawn(0); })) << program.output();
        draw(false);
        ASSERT_TRUE(freshReport());
        (void)watch.takeLongest();
        EXPECT_EQ(value(program.now, "previewTextNote"), "");

        const QString previewWindow = value(program.now, "previewWindowID");
        ASSERT_FALSE(previewWindow.isEmpty());
        ASSERT_TRUE(display.focus(previewWindow)) << display.lastRun().toStdString();
        ASSERT_TRUE(display.key(QStringLiteral("Right"))) << display.lastRun().toStdString();
        EXPECT_TRUE(program.holds([&](const auto& report) {
            return value(report, "previewIndex") == "1" && value(report, "previewTextDigest") == digestOf(shownMarks);
        })) << "the letter was not shown with its first marks: " << value(program.now, "previewTextLength").toStdString()
            << " code units\n" << program.output();
        ASSERT_TRUE(freshReport());
        const std::chrono::milliseconds marksStretch = watch.takeLongest();
        draw(true);
        EXPECT_TRUE(program.holds([&](const auto&) { return drawn(1); })) << program.output();
        EXPECT_EQ(value(program.now, "previewTextNote"),
                  "A character in this text is made of 131,072 parts, more than any writing uses; it is shown with its "
                  "first 32 only.");
        watch.stop();
        ASSERT_TRUE(watch.sampled());

        std::printf("%s: GUI thread's longest work between waits: %lld ms at rest, %lld ms for the emoji, %lld ms "
                    "for the accents\n",
                    appearance.c_str(), static_cast<long long>(atRest.count()),
                    static_cast<long long>(emojiStretch.count()), static_cast<long long>(marksStretch.count()));
        EXPECT_LT(emojiStretch, 100ms) << "the emoji held the GUI thread";
        EXPECT_LT(marksStretch, 100ms) << "the accents held the GUI thread";

        for (const int index : {0, 1}) {
            const fs::path picture = folders.settingsProbe / ("preview-" + std::to_string(index) + ".png");
            const QImage drawnPicture(testing::pathText(picture));
            EXPECT_FALSE(drawnPicture.isNull()) << picture;
            std::error_code ignored;
            fs::copy_file(picture, folders.pictures / picture.filename(), fs::copy_options::overwrite_existing, ignored);
        }
        EXPECT_TRUE(program.finish()) << program.output();
    }
}

}  // namespace
}  // namespace cobaltmere::app
