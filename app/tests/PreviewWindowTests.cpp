// The preview window: strangers' files are shown by the program itself through the media
// helper, stepped through with the arrow keys, and never handed to the program their names
// select; others go to a program only when the owner agrees to the one named.
#include "AppTestEnvironment.h"
#include "Media/MediaHelperPool.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/PreviewTextView.h"
#include "Views/Attachments/PreviewWindow.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>
#include <QScrollBar>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
namespace fixtures = cobaltmere::app::testing;
using fixtures::waitFor;

// Answers with the same program whatever the file is, and records an opening without starting
// anything. An empty `program` plays a desktop where nothing opens the file. Since open reports
// success, a test reads from `opened` what the window would have launched.
class RecordingLauncher final : public ProgramLauncher {
public:
    std::optional<QString> programFor(const fs::path&) override { return program; }
    bool open(const fs::path& file) override {
        opened.push_back(file);
        return true;
    }
    std::optional<QString> program;
    std::vector<fs::path> opened;
};

// Appends at each call, so the list holds the files of several clicks in the order they were made,
// repeats included.
class RecordingPreviewRevealer final : public FileRevealer {
public:
    void reveal(const std::vector<fs::path>& files) override { revealed.insert(revealed.end(), files.begin(), files.end()); }
    std::vector<fs::path> revealed;
};

// Catches any file handed to the desktop's default program through Qt.
class DesktopOpenings : public QObject {
    Q_OBJECT
public:
    // Qt calls the handler by the name "record", so that method must stay a slot taking a QUrl,
    // and the class needs Q_OBJECT and the moc include at the end of the file. The handlers hold
    // for the whole process, not for one window.
    DesktopOpenings() {
        for (const char* scheme : {"file", "http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "record");
    }
    // Gives the schemes back to the desktop, so that an opening in a later test does not go to an
    // object that is gone.
    ~DesktopOpenings() override {
        for (const char* scheme : {"file", "http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    std::vector<QUrl> urls;

public slots:
    void record(const QUrl& url) { urls.push_back(url); }
};

// The order of the members matters: the window keeps pointers to the pool, the launcher and the
// revealer, and its confirm function uses `asked` and `agree`. Declared last, it is built after
// them and destroyed before them.
struct PreviewFixture {
    // With the helper's test switches in `helperArguments`.
    explicit PreviewFixture(std::vector<std::string> helperArguments = {},
                            const char* helper = COBALTMERE_MEDIA_HELPER_HOOKED)
        : pool{helper, 1, fixtures::patience, 1, std::move(helperArguments)} {}

    testsupport::TempDirectory folder{"cobaltmere-preview"};
    media::MediaHelperPool pool;
    RecordingLauncher launcher;
    RecordingPreviewRevealer revealer;
    std::vector<std::pair<QString, QString>> asked;
    // Read at the moment the window asks, so a test can change the owner's answer between two
    // clicks. Unless a test says otherwise, the owner refuses.
    bool agree = false;
    PreviewWindow window{PreviewWindow::Services{
        .pool = &pool, .launcher = &launcher, .revealer = &revealer, .executor = nullptr,
        .confirm = [this](const QString& program, const QString& name, QWidget*) {
            // Recorded before the answer is given, so a refused question is seen as well as an
            // accepted one.
            asked.emplace_back(program, name);
            return agree;
        }}};

    // The mode is set after the bytes are written, as an ordinary user cannot open a file of mode
    // 0400 for writing. The default also leaves out the execute bit, which alone would make a text
    // neverOpened.
    fs::path write(const std::string& name, const std::string& bytes, mode_t mode = 0400) {
        const fs::path path = folder / name;
        testsupport::writeFile(path, bytes);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Both conditions are needed: a window that has not been given a file is not loading either,
    // but has no kind yet. After a step, the wait holds only if the window is already loading or
    // has dropped the last kind; otherwise the previous file would end it at once.
    void waitUntilShown() {
        waitFor([&] { return !window.isLoading() && window.shownKind().has_value(); });
    }
};

// The ending of the name chooses the kind, in capitals too, and a name with an unknown ending or
// none is `other`. The last three cases show what overrides it: a script's first line, an ELF
// header or an execute bit makes a picture or a text neverOpened.
TEST(PreviewWindow, KindsComeFromTheNameAndFromBytesThatMakeAProgram) {
    testsupport::TempDirectory folder("cobaltmere-preview-kinds");
    const struct {
        std::string name;
        // The ELF header is written as two literals, because the E would otherwise be read as one
        // more hex digit of \x7F.
        std::string bytes;
        mode_t mode;
        PreviewKind kind;
    } cases[] = {
        {"IMG_1.HEIC", "x", 0400, PreviewKind::picture},   {"clip.mov", "x", 0400, PreviewKind::video},
        {"Menu.pdf", "x", 0400, PreviewKind::pdf},         {"notes.txt", "x", 0400, PreviewKind::text},
        {"x.html", "<script>", 0400, PreviewKind::text},   {"x.desktop", "[Desktop Entry]", 0400, PreviewKind::neverOpened},
        {"x.sh", "echo", 0400, PreviewKind::neverOpened},  {"x.jar", "PK", 0400, PreviewKind::neverOpened},
        {"x.zip", "PK", 0400, PreviewKind::other},         {"README", "text", 0400, PreviewKind::other},
        {"photo.jpg", "#!/bin/sh\n", 0400, PreviewKind::neverOpened},
        {"notes.txt", std::string("\x7F" "ELF"), 0400, PreviewKind::neverOpened},
        {"notes.txt", "plain", 0500, PreviewKind::neverOpened},
    };
    int index = 0;
    for (const auto& c : cases) {
        // The name has to stay as it is, since the kind comes from it, and notes.txt occurs three
        // times; a numbered folder for each case keeps the files apart.
        const fs::path file = folder / std::to_string(index++) / c.name;
        fs::create_directories(file.parent_path());
        testsupport::writeFile(file, c.bytes);
        ::chmod(file.c_str(), c.mode);
        EXPECT_EQ(previewKindOf(file), c.kind) << c.name << " " << c.bytes;
    }
}

TEST(PreviewWindow, AStrangersPageDesktopEntryAndScriptStartNoProgram) {
    PreviewFixture preview;
    preview.launcher.program = QStringLiteral("Web Browser");
    // With a program to name and an owner who would agree, nothing in the fixture holds an opening
    // back. The empty lists at the end therefore come from the window's own choice.
    preview.agree = true;
    const DesktopOpenings desktop;
    const fs::path page = preview.write("x.html", "<html><script>alert(1)</script><b>hi</b></html>");
    const fs::path entry = preview.write("x.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'touch pwned'\n");
    const fs::path script = preview.write("x.sh", "#!/bin/sh\ntouch pwned\n");

    preview.window.showFiles({page, entry, script});
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::text);
    EXPECT_EQ(preview.window.shownText(), QStringLiteral("<html><script>alert(1)</script><b>hi</b></html>"))
        << "the page is its source";
    // The launcher has a program for these files as well, yet the button must lead to the folder.
    // The click is made so that `revealed` shows what the button does, not only what it says.
    for (const fs::path& file : {entry, script}) {
        QTest::keyClick(&preview.window, Qt::Key_Right);
        preview.waitUntilShown();
        EXPECT_EQ(preview.window.shownKind(), PreviewKind::neverOpened) << file;
        EXPECT_EQ(preview.window.actionButton()->text(), QStringLiteral("Show in Folder"));
        preview.window.actionButton()->click();
    }

    EXPECT_TRUE(preview.launcher.opened.empty());
    EXPECT_TRUE(preview.asked.empty()) << "nothing offered to open them";
    // Covers the way around the launcher: an address or a file given to Qt's desktop services, for
    // instance by a page that was rendered instead of shown as source.
    EXPECT_TRUE(desktop.urls.empty());
    EXPECT_EQ(preview.revealer.revealed, (std::vector<fs::path>{entry, script})) << "shown in their folder";
    EXPECT_FALSE(fs::exists(preview.folder / "pwned"));
}

TEST(PreviewWindow, PicturesVideoPDFAndTextShowInTheWindowSteppingWithTheArrowKeys) {
    PreviewFixture preview;
    const DesktopOpenings desktop;
    const fs::path picture = preview.write("IMG_0001.PNG", fixtures::png(64, 48, false));
    const fs::path video = preview.folder / "clip.mp4";
    fixtures::writeRotatedMP4(video, 320, 176, 0);
    const fs::path pdf = preview.write("Menu.pdf", fixtures::pdfDocument());
    const fs::path text = preview.write("notes.txt", "Bring the tent.\nAnd the map.");

    // One call gives the window the whole list; from here the arrow keys alone move through it,
    // and index() counts from 0. Each step is followed by a wait, as the file is loaded after the
    // key press.
    preview.window.showFiles({picture, video, pdf, text});
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::picture);
    EXPECT_EQ(preview.window.shownImage().size(), QSize(64, 48));
    QTest::keyClick(&preview.window, Qt::Key_Right);
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.index(), 1u);
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::video);
    EXPECT_EQ(preview.window.shownImage().size(), QSize(320, 176)) << "a frame of the video";
    QTest::keyClick(&preview.window, Qt::Key_Right);
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::pdf);
    EXPECT_FALSE(preview.window.shownImage().isNull());
    EXPECT_EQ(preview.window.pageCount(), 1);
    QTest::keyClick(&preview.window, Qt::Key_Right);
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::text);
    EXPECT_EQ(preview.window.shownText(), QStringLiteral("Bring the tent.\nAnd the map."));
    // There is nothing to wait for: at the last file the key neither moves on nor wraps round to
    // the first. The Left key after it then goes from 3 to 2, which also shows that the extra
    // press was not counted.
    QTest::keyClick(&preview.window, Qt::Key_Right);
    EXPECT_EQ(preview.window.index(), 3u) << "the last file stays";
    QTest::keyClick(&preview.window, Qt::Key_Left);
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.index(), 2u);
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::pdf);
    EXPECT_TRUE(desktop.urls.empty());
}

// Text files longer than the helper reads, in scripts of two-, three- and four-byte characters,
// each cut by the bound at every byte of a character: the window shows the text up to the
// character the bound falls in, and nothing in place of that character.
TEST(PreviewWindow, ALongTextShowsTheWholeCharactersThatFitInItsFirst256KiB) {
    PreviewFixture preview;
    constexpr std::size_t bound = 256 * 1024;
    struct Script {
        const char* name;
        std::string_view character;
    };
    // Characters of two, three and four bytes, each cut at every offset from 0 up to its width
    // less one, make 2 + 3 + 4 = 9 files.
    const Script scripts[] = {{"Cyrillic", "\u0416"}, {"Han", "\u8A9E"}, {"Gothic", "\U00010330"}};
    std::vector<fs::path> files;
    // The length of each file's text up to the character the bound falls in.
    std::vector<std::size_t> whole;
    std::vector<std::string> names;
    for (const Script& script : scripts) {
        const std::size_t width = script.character.size();
        // Forty characters and a line end are 81, 121 or 161 bytes, by script. These lengths
        // decide where in a line the bound falls.
        std::string line;
        for (int index = 0; index < 40; ++index) line += script.character;
        line += '\n';
        for (std::size_t into = 0; into < width; ++into) {
            // Lines of the script after a few ASCII letters, as many as put the bound `into`
            // bytes into one of its characters.
            std::size_t letters = 0;
            // How far into a line the bound falls once `letters` single bytes stand in front. The
            // loop goes on while that is the line end itself or the wrong byte of a character. For
            // Cyrillic, 262,144 % 81 is 28, an even offset, so `into` 0 needs no letter; for
            // `into` 1, one letter makes it 27, the second byte of a character.
            const auto intoLine = [&] { return (bound - letters) % line.size(); };
            while (intoLine() >= line.size() - 1 || intoLine() % width != into) ++letters;
            // The text runs to at least 300 KiB, so the bound falls inside it and not at its end.
            std::string text(letters, 'a');
            while (text.size() < 300 * 1024) text += line;
            // Serves as file name and as trace; script and offset together make it different for
            // each file.
            names.push_back(std::string(script.name) + " cut " + std::to_string(into) + " bytes into a character");
            files.push_back(preview.write(names.back() + ".txt", text));
            // With `into` at 0 the bound falls between two characters and the full 262,144 bytes
            // are shown; with 1 the text stops at 262,143, before the character that was begun.
            whole.push_back(bound - into);
        }
    }

    preview.window.showFiles(files);
    for (std::size_t index = 0; index < files.size(); ++index) {
        if (index > 0) QTest::keyClick(&preview.window, Qt::Key_Right);
        preview.waitUntilShown();
        SCOPED_TRACE(names[index]);
        // Stops the test if a step was missed, because what follows compares the window with the
        // file of this index.
        ASSERT_EQ(preview.window.index(), index);
        EXPECT_EQ(preview.window.shownKind(), PreviewKind::text);
        // Taken from the bytes on disk and cut at a whole character, so decoding it cannot itself
        // bring in a replacement character.
        const QString expected = QString::fromStdString(testsupport::readFile(files[index]).substr(0, whole[index]));
        const QString shown = preview.window.shownText();
        EXPECT_EQ(shown.size(), expected.size());
        EXPECT_TRUE(shown == expected) << "ends " << shown.right(3).toStdString() << ", not "
                                       << expected.right(3).toStdString();
    }
    // One start for nine files: a text whose last character is cut by the bound must not count as
    // a bad reply, which would cost the helper its place.
    EXPECT_EQ(preview.pool.starts(), 1) << "every text was an honest reply";
}

TEST(PreviewWindow, TextsInUTF16AfterTheirByteOrderMarkAreShownAsWritten) {
    PreviewFixture preview;
    const QString latin = QStringLiteral("Bring the tent, and the map.\nÇa ira.\n");
    const QString cjk = QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u3002\n\u6E2C\u8A66\u3002\n");
    const struct Case {
        const char* name;
        QString text;
        QStringConverter::Encoding encoding;
    } cases[] = {{"Latin UTF-16 LE", latin, QStringConverter::Utf16LE},
                 {"Latin UTF-16 BE", latin, QStringConverter::Utf16BE},
                 {"CJK UTF-16 LE", cjk, QStringConverter::Utf16LE},
                 {"CJK UTF-16 BE", cjk, QStringConverter::Utf16BE}};
    std::vector<fs::path> files;
    for (const Case& c : cases) {
        // The encoder writes the byte-order mark only because of this flag. The mark tells the two
        // byte orders apart, and it must not come back as a character of the shown text.
        QStringEncoder encoder(c.encoding, QStringConverter::Flag::WriteBom);
        // The bytes pass through QByteArray with their length, as the Latin text has a zero byte
        // in each character and would end at the first one if taken as a C string.
        files.push_back(preview.write(std::string(c.name) + ".txt", QByteArray(encoder.encode(c.text)).toStdString()));
    }
    preview.window.showFiles(files);
    for (std::size_t index = 0; index < files.size(); ++index) {
        if (index > 0) QTest::keyClick(&preview.window, Qt::Key_Right);
        preview.waitUntilShown();
        SCOPED_TRACE(cases[index].name);
        ASSERT_EQ(preview.window.index(), index);
        EXPECT_EQ(preview.window.shownKind(), PreviewKind::text);
        EXPECT_EQ(preview.window.shownText(), cases[index].text);
    }
}

// A line of 65,536 emoji is shown whole and copied exactly; a letter under 131,071 accents is
// shown with its first few and a note.
TEST(PreviewWindow, ALongLineIsShownAndCopiedWholeAndAnOverlongCharacterIsCutWithANote) {
    PreviewFixture preview;
    std::string emoji;
    // Four bytes each, 262,144 in all, which is exactly the 256 KiB the helper reads; the accents
    // below come to 1 + 2 × 131,071 = 262,143. Both files thus arrive whole, and what is missing
    // from the second was cut as a character, not by the bound.
    for (int index = 0; index < 65'536; ++index) emoji += "\U0001F600";
    std::string marks = "a";
    for (int index = 0; index < 131'071; ++index) marks += "\u0301";
    const fs::path emojiFile = preview.write("emoji.txt", emoji);
    const fs::path marksFile = preview.write("marks.txt", marks);
    // Found by its object name, which has to stay the same in the window. The waits below use the
    // pointer, so the test stops if there is none.
    auto* view = preview.window.findChild<PreviewTextView*>(QStringLiteral("previewText"));
    ASSERT_NE(view, nullptr);
    preview.window.resize(600, 400);
    preview.window.show();

    preview.window.showFiles({emojiFile, marksFile});
    preview.waitUntilShown();
    ASSERT_EQ(preview.window.shownKind(), PreviewKind::text);
    EXPECT_TRUE(preview.window.shownText() == QString::fromStdString(emoji)) << preview.window.shownText().size();
    EXPECT_EQ(preview.window.shownTextNote(), QString());
    // The text is there before its layout is finished; the keys are sent only once the view has
    // settled.
    waitFor([&] { return view->isSettled(); });
    // Select All and Copy take the whole of it, as written.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&preview.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&preview.window, Qt::Key_C, Qt::ControlModifier);
    // The clipboard was emptied before the keys, so an earlier copy cannot pass for this one. A
    // failure prints the length, not 65,536 emoji.
    EXPECT_TRUE(QGuiApplication::clipboard()->text() == QString::fromStdString(emoji))
        << QGuiApplication::clipboard()->text().size();

    QTest::keyClick(&preview.window, Qt::Key_Right);
    preview.waitUntilShown();
    ASSERT_EQ(preview.window.index(), 1u);
    ASSERT_EQ(preview.window.shownKind(), PreviewKind::text);
    // The letter and 31 accents are the 32 parts that the note speaks of.
    EXPECT_EQ(preview.window.shownText(), QStringLiteral("a") + QString(31, QChar(0x0301)));
    EXPECT_EQ(preview.window.shownTextNote(),
              QStringLiteral("A character in this text is made of 131,072 parts, more than any writing uses; it is shown "
                             "with its first 32 only."));
    waitFor([&] { return view->isSettled(); });
}

// The text is selected as in any viewer: a drag across a line takes that line, a double-click a
// word, a Shift-click extends the selection, and Page Down moves on through 131,000 lines,
// whose copy is again the whole text, every line end in its place.
TEST(PreviewWindow, TextIsSelectedWithTheMouseScrolledWithTheKeysAndCopiedExactly) {
    PreviewFixture preview;
    // 30 bytes, with two kinds of line end, so the copy shows whether each was kept. The loop then
    // adds 131,057 lines of two bytes, which fills the 262,144 bytes exactly.
    std::string lines = "Bring the tent.\r\nAnd the map.\n";
    // As many lines as the helper's 256 KiB hold.
    while (lines.size() + 2 <= 256 * 1024) lines += "x\n";
    const fs::path file = preview.write("notes.txt", lines);
    auto* view = preview.window.findChild<PreviewTextView*>(QStringLiteral("previewText"));
    ASSERT_NE(view, nullptr);
    preview.window.resize(600, 400);
    preview.window.show();
    preview.window.showFiles({file});
    preview.waitUntilShown();
    waitFor([&] { return view->isSettled(); });
    QWidget* viewport = view->viewport();
    const int lineHeight = view->fontMetrics().lineSpacing();
    // The middle of a line, counted from 0, in the coordinates of a viewport that has not been
    // scrolled. It takes a margin of 4 pixels above the first line and lines one lineSpacing
    // apart, so a change to either in the view must be made here too.
    const auto onLine = [&](int line, int x) { return QPoint(x, 4 + line * lineHeight + lineHeight / 2); };

    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, onLine(0, 1));
    QTest::mouseMove(viewport, onLine(0, viewport->width() - 2));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, onLine(0, viewport->width() - 2));
    // The drag runs to the right edge, far past the words, and still takes no part of the CR LF.
    EXPECT_EQ(view->selectedText(), QStringLiteral("Bring the tent."));
    // The click keeps the start of the drag and moves only the end of the selection, so the line
    // end between the two lines is now inside it, as CR LF.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, onLine(1, viewport->width() - 2));
    EXPECT_EQ(view->selectedText(), QStringLiteral("Bring the tent.\r\nAnd the map."));
    // The point lies just after the m of "map", measured in the view's own font, so it is inside
    // the word whatever font the machine has. The full stop after the word must stay out.
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, onLine(1, 1 + view->fontMetrics().horizontalAdvance(QStringLiteral("And the m"))));
    EXPECT_EQ(view->selectedText(), QStringLiteral("map"));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&preview.window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("map"));

    const int top = view->verticalScrollBar()->value();
    QTest::keyClick(&preview.window, Qt::Key_PageDown);
    EXPECT_GT(view->verticalScrollBar()->value(), top + 5) << "a page is many lines";
    waitFor([&] { return view->isSettled(); });
    // From here the view is at the far end of the text. Select All has to reach back over lines
    // that are no longer in sight.
    QTest::keyClick(&preview.window, Qt::Key_End);
    waitFor([&] { return view->isSettled(); });
    QTest::keyClick(&preview.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&preview.window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().toStdString() == lines) << QGuiApplication::clipboard()->text().size();
}

// Texts that are not UTF-8 and carry no byte-order mark are read in the encoding that makes the
// likeliest text of them, and the window says which, and which other it may be where two make a
// text of the same bytes; a UTF-8 text with one stray byte stays UTF-8.
TEST(PreviewWindow, TextsInOtherEncodingsAreReadInTheLikeliestOneAndSaySo) {
    PreviewFixture preview;
    // A long sample gives the choice of encoding more to go on; the three characters of either.txt
    // show how few bytes fit two encodings.
    const auto repeated = [](const QString& line) {
        QString text;
        for (int index = 0; index < 30; ++index) text += line;
        return text;
    };
    const struct Case {
        // Does three jobs: it names the encoder, the file and the encoding in the expected note,
        // so it must be spelled as the window spells it.
        const char* encoding;
        QString text;
    } cases[] = {
        {"ISO-8859-1", repeated(QStringLiteral("Ça ira, déjà vu. Le garçon a mangé une crème brûlée à la fenêtre.\n"))},
        {"Shift_JIS", repeated(QStringLiteral("日本語の文章です。今日は良い天気ですね。明日は雨が降るでしょう。\n"))},
        {"EUC-JP", repeated(QStringLiteral("日本語の文章です。今日は良い天気ですね。明日は雨が降るでしょう。\n"))},
        {"GB18030", repeated(QStringLiteral("我们明天在北京见面。这是一个简单的中文句子，今天天气很好。\n"))},
        {"EUC-KR", repeated(QStringLiteral("안녕하세요. 오늘 날씨가 좋네요. 내일 학교에서 만나요.\n"))},
        {"UTF-16LE", repeated(QStringLiteral("Bring the tent, and the map.\n"))},
        {"UTF-16BE", repeated(QStringLiteral("Bring the tent, and the map.\n"))},
    };
    std::vector<fs::path> files;
    for (const Case& c : cases) {
        QStringEncoder encoder(c.encoding);
        // Whether Qt knows encodings such as Shift_JIS depends on how it was built. Without one
        // the test stops here, instead of blaming the window for an empty file.
        ASSERT_TRUE(encoder.isValid()) << c.encoding;
        files.push_back(preview.write(std::string(c.encoding) + ".txt", QByteArray(encoder.encode(c.text)).toStdString()));
    }
    // The three bytes E2 9B BA are a valid character, U+26FA, while FF occurs nowhere in UTF-8.
    // One replacement character is expected for it, and no note, as the encoding was not changed.
    const fs::path stray = preview.write("stray.txt", "Bring the tent \xE2\x9B\xBA and the map \xFF.\n");
    files.push_back(stray);
    // 好都安 in GB18030 is 疑飲假 in Big5.
    const QByteArray either = QStringEncoder("GB18030").encode(QStringLiteral("好都安"));
    files.push_back(preview.write("either.txt", either.toStdString()));

    preview.window.showFiles(files);
    // Only the files of the cases; stray.txt and either.txt come after them in the same list and
    // are stepped to one by one below.
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        if (index > 0) QTest::keyClick(&preview.window, Qt::Key_Right);
        preview.waitUntilShown();
        SCOPED_TRACE(cases[index].encoding);
        ASSERT_EQ(preview.window.index(), index);
        ASSERT_EQ(preview.window.shownKind(), PreviewKind::text);
        EXPECT_TRUE(preview.window.shownText() == cases[index].text) << preview.window.shownText().left(40).toStdString();
        EXPECT_EQ(preview.window.shownTextNote(),
                  QStringLiteral("This text is not in UTF-8; it is shown as read in the %1 encoding.")
                      .arg(QLatin1String(cases[index].encoding)));
    }
    QTest::keyClick(&preview.window, Qt::Key_Right);
    preview.waitUntilShown();
    ASSERT_EQ(preview.window.shownKind(), PreviewKind::text);
    EXPECT_EQ(preview.window.shownText(), QStringLiteral("Bring the tent \u26FA and the map \uFFFD.\n"));
    EXPECT_EQ(preview.window.shownTextNote(), QString());
    QTest::keyClick(&preview.window, Qt::Key_Right);
    preview.waitUntilShown();
    ASSERT_EQ(preview.window.shownKind(), PreviewKind::text);
    const auto noteOf = [](const char* shown, const char* other) {
        return QStringLiteral("This text is not in UTF-8; it is shown as read in the %1 encoding. It may instead be in "
                              "the %2 encoding, which makes another text of the same bytes.")
            .arg(QLatin1String(shown), QLatin1String(other));
    };
    // Either reading is accepted, as the bytes do not settle it. What is fixed is that the note
    // agrees with the text: the encoding that was used comes first and the other one second.
    const bool chinese = preview.window.shownText() == QStringLiteral("好都安");
    EXPECT_TRUE(chinese || preview.window.shownText() == QString(QStringDecoder("Big5").decode(either)))
        << preview.window.shownText().toStdString();
    EXPECT_EQ(preview.window.shownTextNote(), chinese ? noteOf("GB18030", "Big5") : noteOf("Big5", "GB18030"));
}

TEST(PreviewWindow, APictureTheHelperMayNotDecodeWithoutItsFileWallsIsSaidSoInOneSentence) {
    // The arguments reach the helper through the pool, so this fixture has a helper of its own
    // that runs under other conditions than those of the tests above.
    PreviewFixture preview({"--without-network-namespace", "--without-mount-namespace", "--without-landlock"});
    // There is a program to name, so the folder button at the end is the answer to this failure
    // and not to the want of a program. The cut HEIC further down differs here: with a program, it
    // is offered.
    preview.launcher.program = QStringLiteral("Image Viewer");
    const fs::path picture = preview.write("IMG_0001.PNG", fixtures::png(64, 48, false));

    preview.window.showFiles({picture});
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::other);
    const auto* note = preview.window.findChild<QLabel*>(QStringLiteral("previewNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QString::fromUtf8(media::kNotDecodedWithoutWalls));
    EXPECT_EQ(preview.window.actionButton()->text(), QStringLiteral("Show in Folder")) << "no other program is offered";
}

TEST(PreviewWindow, OpenWithNamesTheProgramAndOpensOnlyWhenTheOwnerAgrees) {
    PreviewFixture preview;
    preview.launcher.program = QStringLiteral("Archive Manager");
    const fs::path archive = preview.write("Trip photos.zip", "PK\x03\x04");

    preview.window.showFiles({archive});
    preview.waitUntilShown();
    ASSERT_EQ(preview.window.shownKind(), PreviewKind::other);
    EXPECT_EQ(preview.window.actionButton()->text(), QStringLiteral("Open With Archive Manager…"));
    // The first click meets `agree` at false. The question must have been put, with the program
    // and the bare file name without its folder, and nothing opened.
    preview.window.actionButton()->click();
    EXPECT_EQ(preview.asked, (std::vector<std::pair<QString, QString>>{
                                 {QStringLiteral("Archive Manager"), QStringLiteral("Trip photos.zip")}}));
    EXPECT_TRUE(preview.launcher.opened.empty()) << "the owner said no";

    preview.agree = true;
    preview.window.actionButton()->click();
    EXPECT_EQ(preview.launcher.opened, std::vector<fs::path>{archive});

    // A file no program opens is only shown in its folder.
    preview.launcher.program.reset();
    // The same file is given again, so that the window makes up its button anew now that the
    // launcher has no program for it.
    preview.window.showFiles({archive});
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.actionButton()->text(), QStringLiteral("Show in Folder"));
    preview.window.actionButton()->click();
    // Still the one opening from before: the button that shows the folder does not open the file
    // as well.
    EXPECT_EQ(preview.launcher.opened.size(), 1u);
    EXPECT_EQ(preview.revealer.revealed, std::vector<fs::path>{archive});
}

// A file of a kind the window shows that cannot be read (a HEIC cut in half) is said to be
// unreadable, not of a kind the program cannot show; a kind it never shows still says that, and
// a file named as text that holds something else says that.
TEST(PreviewWindow, ADamagedFileSaysItCouldNotBeReadNotThatItsKindIsUnknown) {
    PreviewFixture preview;
    const std::string whole = fixtures::heic(64, 48, 1, 0);
    // The first half keeps the beginning of the file and its name, so it still counts as a picture
    // and fails only when it is decoded.
    const fs::path cut = preview.write("IMG_0002.HEIC", whole.substr(0, whole.size() / 2));
    const fs::path archive = preview.write("Trip photos.zip", "PK\x03\x04");
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the fifth byte.
    const fs::path notText = preview.write("Notes.txt", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "contents");
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(130);
    std::string noise(60 * 1024, '\0');
    // 1 + random() % 255 lies between 1 and 255. The noise therefore has no zero byte, and a check
    // for zero bytes alone would take it for text.
    for (char& byte : noise) byte = static_cast<char>(1 + random() % 255);
    const fs::path noiseText = preview.write("Noise.txt", noise);
    const struct {
        fs::path file;
        std::optional<QString> program;
        QString note;
    } cases[] = {
        {cut, QStringLiteral("Image Viewer"),
         QStringLiteral("Cobaltmere could not read this file; it may be damaged or cut short. You can try to open it "
                        "with Image Viewer.")},
        {cut, std::nullopt,
         QStringLiteral("Cobaltmere could not read this file; it may be damaged or cut short, and no program here "
                        "opens it.")},
        {archive, QStringLiteral("Archive Manager"),
         QStringLiteral("Cobaltmere cannot show this kind of file. Archive Manager can open it.")},
        {notText, QStringLiteral("Archive Manager"),
         QStringLiteral("This file is named as text, but it holds something else. You can try to open it with "
                        "Archive Manager.")},
        {notText, std::nullopt,
         QStringLiteral("This file is named as text, but it holds something else, and no program here opens it.")},
        {noiseText, std::nullopt,
         QStringLiteral("This file is named as text, but it holds something else, and no program here opens it.")},
    };
    for (const auto& c : cases) {
        // Set before the files are shown, since the note and the button name the program. One
        // window serves all the cases, so a note left over from the case before would be noticed
        // as well.
        preview.launcher.program = c.program;
        preview.window.showFiles({c.file});
        preview.waitUntilShown();
        // The cut picture and the two false texts have names of a kind the window shows, yet end
        // as `other`, the kind that has a note and a button.
        EXPECT_EQ(preview.window.shownKind(), PreviewKind::other);
        const auto* note = preview.window.findChild<QLabel*>(QStringLiteral("previewNote"));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text(), c.note);
        EXPECT_EQ(preview.window.actionButton()->text(),
                  c.program ? QStringLiteral("Open With %1…").arg(*c.program) : QStringLiteral("Show in Folder"));
    }
}

// A helper taken over by the file it decoded, played by a stand-in that answers every request
// with a picture of 8192 pixels a side, more than the window asks for.
TEST(PreviewWindow, APictureLargerThanTheWindowAskedForIsRefusedAndTheHelperReplaced) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    // The second argument puts another program in the place of the helper. The files are ordinary
    // small pictures, so the size that is refused comes from the reply alone.
    PreviewFixture preview({"--image-side=8192"}, COBALTMERE_MEDIA_STAND_IN);
    const fs::path first = preview.write("IMG_0001.PNG", fixtures::png(64, 48, false));
    const fs::path second = preview.write("IMG_0002.PNG", fixtures::png(48, 64, false));
    preview.window.showFiles({first, second});
    preview.waitUntilShown();
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::other);
    EXPECT_TRUE(preview.window.shownImage().isNull());
    // The window is drawn by now: what the next picture costs is the reply's alone.
    const fixtures::PeakMemory peak;
    // Steps by a direct call, not a key press, and checks that there was a next file; otherwise
    // the memory would be measured over nothing.
    ASSERT_TRUE(preview.window.step(1));
    preview.waitUntilShown();
    // At four bytes a pixel, 8192 × 8192 would take 256 MiB. A growth under 4 MiB shows that the
    // reply was refused before its pixels were taken into memory, not after.
    EXPECT_LT(peak.growth(), 4 * mebibyte) << "the reply cost " << peak.growth() / mebibyte << " MiB";
    EXPECT_EQ(preview.window.shownKind(), PreviewKind::other);
    EXPECT_TRUE(preview.window.shownImage().isNull());
    // One start for each picture: the helper whose first reply was refused did not get to answer
    // for the second file.
    EXPECT_EQ(preview.pool.starts(), 2) << "the helper was replaced";
}

}  // namespace
}  // namespace cobaltmere::app

#include "PreviewWindowTests.moc"
