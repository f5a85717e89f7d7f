#pragma once

#include "Views/Attachments/PreviewText.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace cobaltmere::app {

class FileRevealer;
class LatestReadGate;
class PreviewTextView;
class ReadExecutor;

namespace media {
class MediaHelperPool;
}

// How the preview shows a file that a stranger may have sent.
enum class PreviewKind {
    // Drawn by the media helper: a photo, a video's frame, a PDF's pages.
    picture,
    video,
    pdf,
    // Shown as plain text, read by the media helper: never as markup, so a web page is its source.
    text,
    // Only through "Open With…", which names the program and asks first.
    other,
    // Programs, scripts and desktop entries: never opened, only shown in their folder.
    neverOpened,
};

// The kind of `file` from its name and its first bytes: a file that begins like a program ("#!",
// ELF, a Windows executable) or is executable is neverOpened whatever its name says. Reads the
// file's first bytes; any thread.
PreviewKind previewKindOf(const std::filesystem::path& file);

// Opens files in other programs: the desktop's default handler of the file's type (GIO).
class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    // The name people know the program by that would open `file`, or nothing when none would.
    // Reads the desktop's lists: any thread but the GUI thread.
    virtual std::optional<QString> programFor(const std::filesystem::path& file) = 0;
    // Hands `file` to that program; false when none took it. GUI thread.
    virtual bool open(const std::filesystem::path& file) = 0;

    static ProgramLauncher& desktop();
};

// The preview window: one window of our own that shows one file of a list at a time and steps
// through the list with the arrow keys (Left and Right; a PDF's pages with Up and Down or Page
// Up and Page Down), as the transcript's strip steps through a selection and a Live Photo's
// motion; a text scrolls with Up, Down, Page Up, Page Down, Home and End, and Select All and
// Copy take all of it. Pictures, video frames, PDF pages and text come from the media helper, never from a
// program the file's name selects. Other files offer "Open With…", which asks first, naming the
// program; programs, scripts and desktop entries offer only "Show in Folder". Escape and Space
// close the window. GUI thread only; the reads run on the executor.
class PreviewWindow final : public QWidget {
    Q_OBJECT
public:
    // Asks whether to open `fileName` with `program`; true to open it.
    using Confirm = std::function<bool(const QString& program, const QString& fileName, QWidget* parent)>;

    struct Services {
        media::MediaHelperPool* pool = nullptr;
        ProgramLauncher* launcher = nullptr;
        FileRevealer* revealer = nullptr;
        ReadExecutor* executor = nullptr;
        Confirm confirm{};
    };

    // Null services are the application's: the pictures pool, the desktop's launcher and file
    // manager, the read pool and a question in a message box.
    PreviewWindow();
    explicit PreviewWindow(Services services, QWidget* parent = nullptr);
    ~PreviewWindow() override;

    // The application's window, made on first use.
    static PreviewWindow& shared();

    // Shows `files[index]` and raises the window; an empty list hides it.
    void showFiles(std::vector<std::filesystem::path> files, std::size_t index = 0);
    // Steps `by` files; false at either end.
    bool step(int by);
    // Steps `by` pages of a PDF; false at either end or for other files.
    bool stepPage(int by);

    // What is shown, for the screens that follow it and for tests.
    const std::vector<std::filesystem::path>& files() const { return files_; }
    std::size_t index() const { return index_; }
    bool isLoading() const { return loading_; }
    std::optional<PreviewKind> shownKind() const { return shownKind_; }
    const QImage& shownImage() const { return image_; }
    // The text shown, as written: without the breaks of its layout's pieces.
    QString shownText() const;
    // The note above a text read in an encoding other than UTF-8, or whose characters were cut;
    // empty when neither.
    QString shownTextNote() const;
    int page() const { return page_; }
    int pageCount() const { return pages_; }
    // The button of other files ("Open With…" or "Show in Folder"), hidden for the rest.
    QPushButton* actionButton() const { return action_; }

signals:
    // The shown file changed to `index` by the window's own stepping.
    void stepped(std::size_t index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Loaded;
    void load();
    void apply(const Loaded& loaded);
    void act();
    void drawImage();
    void setTitle();

    Services services_;
    std::unique_ptr<LatestReadGate> gate_;
    std::vector<std::filesystem::path> files_;
    std::size_t index_ = 0;
    int page_ = 0;
    int pages_ = 0;
    bool loading_ = false;
    std::optional<PreviewKind> shownKind_;
    std::optional<QString> program_;
    QImage image_;
    QLabel* title_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* picture_ = nullptr;
    QString shownText_;
    QWidget* textPage_ = nullptr;
    QLabel* textNote_ = nullptr;
    PreviewTextView* text_ = nullptr;
    QLabel* otherName_ = nullptr;
    QLabel* otherNote_ = nullptr;
    QPushButton* action_ = nullptr;
};

}  // namespace cobaltmere::app
