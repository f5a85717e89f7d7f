// The preview window showing a text a stranger sent, through the media helper: the GUI thread's
// longest gap (a 10 ms timer's) while the window opens the text, scrolls ten pages, is resized
// twice and copies all of it, each step waited out until the text in sight is drawn. For texts
// of the helper's 256 KiB of
//   - mixed emoji: over 200 different sequences (skin tones, ZWJ professions and families);
//   - flags;
//   - 131,072 lines of one character;
//   - words whose every letter carries combining marks;
//   - Chinese and Japanese;
//   - 65,536 of one emoji on one line, and one letter under 131,071 accents;
// against the baseline of an ordinary text in lines of 80 characters, in the same run. Target:
// each longest gap within 100 ms of the ordinary text's.
#include "Media/MediaHelperPool.h"
#include "Support/BackgroundRead.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Attachments/PreviewTextView.h"
#include "Views/Attachments/PreviewWindow.h"
#include "../../bench/Measuring.h"
#include "GuiTicker.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
namespace fs = std::filesystem;

constexpr std::size_t kBytes = 256 * 1024;

// Goes through QString, where a point above U+FFFF becomes a surrogate pair, and comes out as
// UTF-8, where it takes four bytes.
std::string utf8(std::u32string_view points) { return QString::fromUcs4(points.data(), points.size()).toStdString(); }

// Over 200 different emoji sequences: people and hands in five skin tones, professions of a man
// and a woman joined by ZWJ (with and without a tone), and families.
std::vector<std::string> emojiSequences() {
    std::vector<std::string> sequences;
    const char32_t people[] = {0x1F466, 0x1F467, 0x1F468, 0x1F469, 0x1F474, 0x1F475, 0x1F476, 0x1F44B, 0x1F44D,
                               0x1F44E, 0x1F44F, 0x1F64C, 0x1F64F, 0x1F4AA, 0x270C,  0x1F91E, 0x1F918, 0x1F44C,
                               0x1F448, 0x1F449, 0x1F446, 0x1F447, 0x261D,  0x270B,  0x1F91A, 0x1F596, 0x1F919};
    for (const char32_t person : people) {
        // Skin tone modifiers directly follow the character they colour. The 27 people and hands
        // in five tones make 135 sequences.
        for (char32_t tone = 0x1F3FB; tone <= 0x1F3FF; ++tone) sequences.push_back(utf8(std::u32string{person, tone}));
    }
    const char32_t objects[] = {0x1F33E, 0x1F373, 0x1F393, 0x1F3A4, 0x1F3A8, 0x1F3EB, 0x1F3ED,
                                0x1F4BB, 0x1F4BC, 0x1F527, 0x1F52C, 0x1F680, 0x1F692};
    for (const char32_t adult : {char32_t{0x1F468}, char32_t{0x1F469}}) {
        for (const char32_t object : objects) {
            sequences.push_back(utf8(std::u32string{adult, 0x200D, object}));
            // The tone belongs to the adult, so it goes before the joiner; placed after it, the
            // sequence would no longer be a single emoji. Two adults, 13 objects and both forms
            // make 52 sequences.
            sequences.push_back(utf8(std::u32string{adult, 0x1F3FD, 0x200D, object}));
        }
    }
    const std::u32string families[] = {{0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467},
                                       {0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F466},
                                       {0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467, 0x200D, 0x1F466},
                                       {0x1F469, 0x200D, 0x1F469, 0x200D, 0x1F466},
                                       {0x1F468, 0x200D, 0x1F468, 0x200D, 0x1F467},
                                       {0x1F469, 0x200D, 0x2764, 0xFE0F, 0x200D, 0x1F468},
                                       {0x1F3F3, 0xFE0F, 0x200D, 0x1F308}};
    for (const std::u32string& family : families) sequences.push_back(utf8(family));
    return sequences;
}

std::string flags() {
    const char* codes[] = {"US", "GB", "FR", "DE", "IT", "ES", "PT", "NL", "BE", "CH", "AT", "SE", "NO", "DK", "FI",
                           "IS", "IE", "PL", "CZ", "SK", "HU", "RO", "BG", "GR", "TR", "UA", "RU", "JP", "CN", "KR",
                           "IN", "PK", "BD", "ID", "MY", "SG", "TH", "VN", "PH", "AU", "NZ", "CA", "MX", "BR", "AR",
                           "CL", "PE", "CO", "VE", "ZA", "NG", "EG", "KE", "ET", "MA", "DZ", "TN", "SA", "AE", "IL",
                           "IR", "IQ", "JO", "LB", "SY", "QA", "KW", "OM", "YE", "AF"};
    std::string text;
    for (std::size_t index = 0; text.size() < kBytes; ++index) {
        const char* code = codes[(index * 7) % std::size(codes)];
        // A flag is a pair of regional indicators, the letters A to Z counted from U+1F1E6: "US"
        // becomes U+1F1FA U+1F1F8. Each flag takes 8 bytes, so the bound holds exactly 32,768 of
        // them, all on one line.
        text += utf8(std::u32string{char32_t(0x1F1E6 + code[0] - 'A'), char32_t(0x1F1E6 + code[1] - 'A')});
    }
    return text;
}

// `text` cut to the bound, at a character.
std::string cut(std::string text) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). If a
    // four-byte emoji starts at 262,142, the cut moves from 262,144 to there and the whole code
    // point goes. A sequence of several points can still lose its tail. Text within the bound is
    // left as it is.
    std::size_t length = std::min(text.size(), kBytes);
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    text.resize(length);
    return text;
}

// Writes each text to a file once, before the measuring, and remembers its path under the name of
// its case.
struct Texts {
    Texts() {
        std::string ordinary;
        for (int line = 0; ordinary.size() < kBytes; ++line) {
            std::string words = "Line " + std::to_string(line) + " of a plain letter, about the tent and the map ";
            while (words.size() < 79) words += "and more ";
            // 79 ASCII characters and the newline make lines of exactly 80 bytes. The loop ends
            // after 3,277 lines, 262,160 bytes, and cut() removes the last 16.
            words.resize(79);
            ordinary += words + '\n';
        }
        files["ordinary"] = write("ordinary.txt", cut(ordinary));

        const std::vector<std::string> sequences = emojiSequences();
        // A fixed seed, so each run shows the same mixture.
        std::mt19937 random(7);
        std::string mixed;
        while (mixed.size() < kBytes) mixed += sequences[random() % sequences.size()];
        files["mixed emoji"] = write("mixed-emoji.txt", cut(mixed));
        files["flags"] = write("flags.txt", cut(flags()));

        // Two bytes a line divide the bound evenly, giving exactly 131,072 lines, so no cut is
        // needed.
        std::string lines;
        while (lines.size() < kBytes) lines += "x\n";
        files["131,072 lines"] = write("lines.txt", lines);

        std::string marked;
        const char32_t marks[] = {0x0301, 0x0300, 0x0308, 0x0323, 0x0327, 0x0331, 0x0302, 0x030C};
        // Each word has six letters with a mark apiece, and two of the six get a second mark. With
        // marks of two bytes that is 6 + 16 = 22 bytes and a separator, and a line ends after
        // every twelfth word.
        for (std::size_t index = 0; marked.size() < kBytes; ++index) {
            std::u32string word;
            for (int letter = 0; letter < 6; ++letter) {
                word += char32_t(U'a' + (index * 3 + letter) % 26);
                word += marks[(index + letter) % std::size(marks)];
                // Taking the mark three places further on in a table of eight makes the second one
                // always differ from the first.
                if ((index + letter) % 3 == 0) word += marks[(index + letter + 3) % std::size(marks)];
            }
            marked += utf8(word) + (index % 12 == 11 ? "\n" : " ");
        }
        files["combining marks"] = write("marks.txt", cut(marked));

        // These characters take three bytes each in UTF-8, so the bound can fall inside one, which
        // cut() handles.
        const std::string cjkLine = utf8(U"日本語の文章と中文的句子，东京和北京。漢字とかなを混ぜた文。我们明天见！こんにちは、世界。");
        std::string cjk;
        while (cjk.size() < kBytes) cjk += cjkLine + '\n';
        files["CJK"] = write("cjk.txt", cut(cjk));

        // At four bytes each, 65,536 emoji fill the bound exactly, with no newline among them.
        std::string oneEmoji;
        while (oneEmoji.size() < kBytes) oneEmoji += "\U0001F600";
        files["one emoji on one line"] = write("emoji.txt", oneEmoji);
        // One byte for the letter and two per accent: 131,071 accents come to 262,143 bytes, and
        // the loop condition stops before another would pass the bound.
        std::string accents = "a";
        while (accents.size() + 2 <= kBytes) accents += "\u0301";
        files["a letter under accents"] = write("accents.txt", accents);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        testsupport::writeFile(folder.path() / name, bytes);
        return folder.path() / name;
    }
    testsupport::TempDirectory folder{"cobaltmere-bench-preview-text"};
    // The keys must match the names in kCases, because preview() looks them up with at(), which
    // throws for an unknown name.
    std::map<std::string, fs::path> files;
};

Texts& texts() {
    static Texts instance;
    return instance;
}

// One window and one helper pool serve all the cases, so only the first case meets a new window.
// The pool is made first because the window is given a pointer to it, and neither is deleted.
app::PreviewWindow& window() {
    static auto* pool = new app::media::MediaHelperPool(COBALTMERE_MEDIA_HELPER_PROGRAM, 1,
                                                        app::media::MediaHelperPool::defaultTimeLimit);
    static auto* instance = [] {
        auto* made = new app::PreviewWindow(app::PreviewWindow::Services{.pool = pool});
        made->resize(900, 700);
        made->show();
        return made;
    }();
    return *instance;
}

// sendEvent() delivers straight to the target, whatever has the keyboard focus, and returns only
// after it has been handled. The work done in the handler therefore holds the GUI thread and shows
// up in the ticker's gap.
void press(QWidget& target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(&target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(&target, &up);
}

// Both maps keep the smallest value over the repetitions. Each minimum is taken separately, so a
// case's gap and its total time may come from different runs.
std::map<std::string, double> longest;
std::map<std::string, double> settledIn;

// Opens `name`'s file from another shown before it, scrolls ten pages, resizes twice and copies,
// each step until what is in sight is drawn.
void preview(benchmark::State& state, const std::string& name) {
    app::PreviewWindow& shown = window();
    auto* view = shown.findChild<app::PreviewTextView*>(QStringLiteral("previewText"));
    const fs::path other = texts().folder.path() / "other.txt";
    testsupport::writeFile(other, "x");
    // All three conditions are needed: the load is over, the window is showing text, and the text
    // view itself reports that it has settled.
    const auto settled = [&] {
        return !shown.isLoading() && shown.shownKind() == app::PreviewKind::text && view->isSettled();
    };
    const auto settle = [&] {
        if (!bench::runEventsUntil(settled)) state.SkipWithError("the text was never drawn");
    };
    for (auto _ : state) {
        // Returns to a known state outside the timing: the original size, another file on show and
        // an empty clipboard. Without the clearing, text copied by the previous case would end the
        // wait for this one's copy at once.
        state.PauseTiming();
        shown.resize(900, 700);
        shown.showFiles({other});
        settle();
        QCoreApplication::processEvents();
        QGuiApplication::clipboard()->clear();
        state.ResumeTiming();
        // The ticker starts after the preparation, so the gaps it sees belong to the steps below.
        bench::GuiTicker ticker;
        const auto start = std::chrono::steady_clock::now();
        ticker.start();
        shown.showFiles({texts().files.at(name)});
        settle();
        for (int page = 0; page < 10; ++page) {
            press(shown, Qt::Key_PageDown);
            // Waiting after each key makes every page get drawn, where ten presses in a row could
            // be answered by drawing only the last position.
            settle();
        }
        for (const QSize size : {QSize(700, 560), QSize(900, 700)}) {
            shown.resize(size);
            // The size is checked as well, since settled() alone could still be true of the text
            // as it was before the resize. The second size brings the window back to where it
            // began.
            if (!bench::runEventsUntil([&] { return shown.size() == size && settled(); })) {
                state.SkipWithError("the resized text was never drawn");
            }
        }
        press(shown, Qt::Key_A, Qt::ControlModifier);
        press(shown, Qt::Key_C, Qt::ControlModifier);
        // The copy may arrive after the key press has returned, so events run until the clipboard
        // holds something. Whether it holds the right text is checked at the end.
        bench::runEventsUntil([] { return !QGuiApplication::clipboard()->text().isEmpty(); });
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The turns after it, where anything left of the work would run.
        const auto after = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // These 200 ms come after the total was taken, so settledIn leaves them out, while a hold
        // that happens in them still counts towards the gap.
        bench::runEventsUntil([&] { return std::chrono::steady_clock::now() > after; });
        const double gap = ticker.stop();
        longest[name] = longest.contains(name) ? std::min(longest[name], gap) : gap;
        settledIn[name] = settledIn.contains(name) ? std::min(settledIn[name], milliseconds) : milliseconds;
        // Compares the copy with the window's own text, so a run that copied only part of it fails
        // instead of passing as a quick one.
        if (QGuiApplication::clipboard()->text() != shown.shownText()) state.SkipWithError("the copy is not the text");
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

// The order in which the cases run and are reported.
const char* const kCases[] = {"ordinary",        "mixed emoji", "flags",
                              "131,072 lines",   "combining marks", "CJK",
                              "one emoji on one line", "a letter under accents"};

}  // namespace

int main(int argc, char** argv) {
    // On a display where there is one (fonts fall back as on the owner's desktop), else off screen.
    if (std::getenv("DISPLAY") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // Generates and writes all the files now, so that the first benchmark does not include that
    // work.
    texts();
    for (const char* name : kCases) {
        // Registered at run time because one function serves every case. The lambda holds its own
        // copy of the name, and registration has to happen before the benchmarks are run.
        benchmark::RegisterBenchmark(name, [name = std::string(name)](benchmark::State& state) { preview(state, name); })
            ->Apply(configure);
    }
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    // Without the ordinary text, for example when a filter leaves it out, there is nothing to
    // compare with and the table is omitted.
    if (!longest.contains("ordinary")) return 0;
    const double baseline = longest["ordinary"];
    std::printf("GUI thread's longest gap while opening, scrolling ten pages, resizing twice and copying a 256 KiB text "
                "(fastest of 3 runs; target: within 100 ms of the ordinary text's)\n");
    for (const char* name : kCases) {
        if (!longest.contains(name)) continue;
        // The verdict goes by the difference and not the ratio: a gap of 120 ms against a baseline
        // of 30 ms is 4.00x, but at +90 ms it is still "within". The floor of 0.1 keeps the ratio
        // from dividing by zero. The verdict is only printed and does not change the exit code.
        std::printf("  %-24s %7.1f ms  %+7.1f ms over the ordinary text  %.2fx  (all steps drawn in %.0f ms)  %s\n", name,
                    longest[name], longest[name] - baseline, longest[name] / std::max(baseline, 0.1), settledIn[name],
                    longest[name] - baseline <= 100 ? "within" : "OVER");
    }
    bench::printLoad();
    return 0;
}
