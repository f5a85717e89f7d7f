/*
 * Shows one file of a list at a time, as a picture, as text, or as a note with a button.
 * showFiles(), step() and stepPage() set index_ and page_ and call load(), which gives gate_ two
 * functions: one finds the file's kind and calls the media helper, the other passes the result to
 * apply(). apply() sets shownKind_, image_, pages_ and program_, by which the keys, the button,
 * the title and resizing then go. Between load() and apply() these still describe the read before,
 * and loading_ marks that time.
 */
#include "Views/Attachments/PreviewWindow.h"

#include "Media/MediaHelperPool.h"
#include "Support/BackgroundRead.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/PreviewTextView.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <string_view>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

// The longest side of a picture the window asks the helper for.
constexpr int kPreviewPixels = 2048;

// One kind and the extensions that lead to it, in lower case and without the dot. Places not
// filled are empty views.
struct Extensions {
    PreviewKind kind;
    std::array<std::string_view, 24> names;
};

// Searched from the top, and the first row with the name decides. A row holds 24 names at most, so
// neverOpened is spread over two; a further name for a full row needs another row of the same
// kind.
constexpr Extensions kExtensions[] = {
    {PreviewKind::picture, {"jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "tif", "tiff", "bmp"}},
    {PreviewKind::video, {"mov", "mp4", "m4v", "3gp", "avi", "mkv", "webm"}},
    {PreviewKind::pdf, {"pdf"}},
    {PreviewKind::text, {"txt", "text", "md", "markdown", "csv", "tsv", "log", "json", "xml", "html", "htm", "xhtml",
                         "vcf", "ics", "yaml", "yml", "ini", "conf", "srt", "vtt", "css", "rtf", "eml", "svg"}},
    // What a desktop would run, install or interpret as soon as it is opened.
    {PreviewKind::neverOpened, {"desktop", "sh", "bash", "zsh", "csh", "ksh", "fish", "command", "py", "pl", "rb",
                                "php", "js", "mjs", "jar", "exe", "msi", "bat", "cmd", "com", "run", "bin",
                                "appimage", "ps1"}},
    {PreviewKind::neverOpened, {"vbs", "wsf", "scr", "lnk", "deb", "rpm", "apk", "flatpakref", "flatpakrepo", "app",
                                "dmg", "pkg", "elf", "so", "ko", "x86_64", "service", "url", "webloc", "reg"}},
};

// Gives "jpg" for "A.JPG", "gz" for "a.tar.gz", and an empty string for a name without an
// extension or one like ".profile", whose only dot comes first.
std::string lowerExtension(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // std::tolower() is undefined for most negative values, which a plain char can hold, hence the
    // unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return extension;
}

// Goes by the first bytes, whatever the name says. A file that is empty or cannot be opened gives
// no bytes and so false.
bool beginsLikeAProgram(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    char head[4] = {};
    stream.read(head, sizeof head);
    // Only the bytes really read: a file of one byte gives a view of length 1, which matches none
    // of the marks.
    const std::string_view bytes(head, static_cast<std::size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
    // The ELF literal is in two parts because the E would otherwise be read as a further digit of
    // the hex escape.
    return bytes.starts_with("#!") || bytes.starts_with("\x7F" "ELF") || bytes.starts_with("MZ");
}

// Blocks in its own event loop until answered. Closing the dialog or pressing Escape counts as
// Cancel, which is also the default button, so Enter alone does not open the file.
bool confirmInADialog(const QString& program, const QString& fileName, QWidget* parent) {
    // Both values go into one arg() call, so a "%2" inside the file's name is left as it is
    // instead of being filled in with the program.
    QMessageBox question(QMessageBox::Question, QStringLiteral("Open With…"),
                         QStringLiteral("Open “%1” with %2?").arg(fileName, program), QMessageBox::NoButton, parent);
    question.setTextFormat(Qt::PlainText);
    question.setInformativeText(
        QStringLiteral("This file came from someone else. %1 will read it as it is.").arg(program));
    question.addButton(QStringLiteral("Open"), QMessageBox::AcceptRole);
    QPushButton* cancel = question.addButton(QMessageBox::Cancel);
    question.setDefaultButton(cancel);
    question.exec();
    return question.clickedButton() != cancel;
}

}  // namespace

// The marks of a program are tested before the name: photo.jpg with any execute bit set, or
// notes.txt beginning with "MZ", gives neverOpened. When stat() fails, the later tests still run.
PreviewKind previewKindOf(const fs::path& file) {
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) == 0 && (attributes.st_mode & 0111) != 0) return PreviewKind::neverOpened;
    if (beginsLikeAProgram(file)) return PreviewKind::neverOpened;
    const std::string extension = lowerExtension(file);
    // Must come before the search: the unfilled places of the table would match an empty extension
    // and make the file a picture.
    if (extension.empty()) return PreviewKind::other;
    for (const Extensions& row : kExtensions) {
        if (std::find(row.names.begin(), row.names.end(), extension) != row.names.end()) return row.kind;
    }
    return PreviewKind::other;
}

// What one read found for the shown file.
struct PreviewWindow::Loaded {
    // Not always the kind its name suggests: a picture the helper could not read ends as other.
    PreviewKind kind = PreviewKind::other;
    QImage image;
    PreviewText text;
    // The encoding the helper chose for a text that is not UTF-8; empty for UTF-8 and UTF-16 or
    // UTF-32 after a byte-order mark.
    QString encoding;
    // Another encoding whose reading is as likely; empty when the choice is clear.
    QString otherEncoding;
    // As the helper reports them; stepPage() and the title go by this number.
    int pages = 0;
    // Looked up only for the kind other, and not when the helper refused the file. Without it the
    // button shows the folder.
    std::optional<QString> program;
    // A file of a kind the helper reads (by its name) that it could not read: damaged or cut
    // short, as far as the window can tell.
    bool unreadable = false;
    // The helper would not decode the file: it could not wall a stranger's file off here.
    bool refused = false;
    // A file named as text that holds none.
    bool notText = false;
};

// Each service not given is replaced by the application's own. This has to happen before gate_ is
// made, as that dereferences the executor.
PreviewWindow::PreviewWindow(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window), services_(std::move(services)) {
    if (!services_.pool) services_.pool = &media::MediaHelperPool::pictures();
    if (!services_.launcher) services_.launcher = &ProgramLauncher::desktop();
    if (!services_.revealer) services_.revealer = &FileRevealer::desktop();
    if (!services_.executor) services_.executor = &ReadExecutor::pool();
    if (!services_.confirm) services_.confirm = confirmInADialog;
    gate_ = std::make_unique<LatestReadGate>(this, *services_.executor);
    setObjectName(QStringLiteral("previewWindow"));
    setWindowTitle(QStringLiteral("Preview"));
    resize(900, 700);

    auto* layout = new QVBoxLayout(this);
    title_ = new QLabel;
    title_->setObjectName(QStringLiteral("previewTitle"));
    // Plain text, so that markup in a file's name is shown as written.
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);
    stack_ = new QStackedWidget;
    picture_ = new QLabel;
    picture_->setAlignment(Qt::AlignCenter);
    // A QLabel otherwise asks for at least its pixmap's size, and the window could not be made
    // smaller than the picture shown.
    picture_->setMinimumSize(1, 1);
    textPage_ = new QWidget;
    auto* textLayout = new QVBoxLayout(textPage_);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textNote_ = new QLabel;
    textNote_->setObjectName(QStringLiteral("previewTextNote"));
    textNote_->setTextFormat(Qt::PlainText);
    textNote_->setWordWrap(true);
    textNote_->hide();
    text_ = new PreviewTextView;
    text_->setObjectName(QStringLiteral("previewText"));
    textLayout->addWidget(textNote_);
    textLayout->addWidget(text_, 1);
    auto* other = new QWidget;
    auto* otherLayout = new QVBoxLayout(other);
    otherLayout->addStretch();
    otherName_ = new QLabel;
    otherName_->setTextFormat(Qt::PlainText);
    otherName_->setAlignment(Qt::AlignCenter);
    otherNote_ = new QLabel;
    otherNote_->setObjectName(QStringLiteral("previewNote"));
    otherNote_->setTextFormat(Qt::PlainText);
    otherNote_->setAlignment(Qt::AlignCenter);
    otherNote_->setWordWrap(true);
    action_ = new QPushButton;
    action_->setObjectName(QStringLiteral("previewAction"));
    otherLayout->addWidget(otherName_);
    otherLayout->addWidget(otherNote_);
    otherLayout->addWidget(action_, 0, Qt::AlignCenter);
    otherLayout->addStretch();
    stack_->addWidget(picture_);
    stack_->addWidget(textPage_);
    // apply() chooses this page by its index, 2, so the order of these three calls matters.
    stack_->addWidget(other);
    layout->addWidget(stack_, 1);
    connect(action_, &QPushButton::clicked, this, &PreviewWindow::act);
    // The arrow keys step files, not the text's cursor.
    text_->setFocusPolicy(Qt::NoFocus);
    action_->setFocusPolicy(Qt::NoFocus);
    // The window takes the keys itself, so keyPressEvent() gets them whichever page is shown.
    setFocusPolicy(Qt::StrongFocus);
}

PreviewWindow::PreviewWindow() : PreviewWindow(Services{}) {}

PreviewWindow::~PreviewWindow() = default;

// Made on the first call, which must come after the QApplication exists. It is never deleted, so
// no widget is destroyed after the application object at exit.
PreviewWindow& PreviewWindow::shared() {
    static PreviewWindow* window = new PreviewWindow();
    return *window;
}

// Replaces the list and shows the file at index, or the last one when index is past the end.
void PreviewWindow::showFiles(std::vector<fs::path> files, std::size_t index) {
    files_ = std::move(files);
    if (files_.empty()) {
        // apply() reads files_[index_], so no result may reach it once the list is empty.
        gate_->cancel();
        hide();
        return;
    }
    index_ = std::min(index, files_.size() - 1);
    page_ = 0;
    load();
    show();
    raise();
    activateWindow();
    setFocus();
}

bool PreviewWindow::step(int by) {
    // Signed, so that a step of -1 from index 0 gives -1 and is refused instead of wrapping to a
    // huge index.
    const auto target = static_cast<long long>(index_) + by;
    if (files_.empty() || target < 0 || target >= static_cast<long long>(files_.size())) return false;
    index_ = static_cast<std::size_t>(target);
    page_ = 0;
    load();
    // Emitted once load() returns, when the file itself may still be being read.
    emit stepped(index_);
    return true;
}

// page_ counts from 0: with 3 pages it runs from 0 to 2, and a step beyond either end changes
// nothing. Each page is a new read, since only one page's picture is kept.
bool PreviewWindow::stepPage(int by) {
    if (shownKind_ != PreviewKind::pdf) return false;
    const int target = page_ + by;
    if (target < 0 || target >= pages_) return false;
    page_ = target;
    load();
    return true;
}

QString PreviewWindow::shownText() const { return shownKind_ == PreviewKind::text ? shownText_ : QString(); }

QString PreviewWindow::shownTextNote() const {
    // Asks isHidden() rather than isVisible(), which is also false while the window itself is not
    // shown.
    return shownKind_ == PreviewKind::text && !textNote_->isHidden() ? textNote_->text() : QString();
}

void PreviewWindow::load() {
    // Set before the title, which leaves out the page count while this is true.
    loading_ = true;
    setTitle();
    // Copies, so that the first function below does not touch the window, which can step to
    // another file meanwhile.
    const fs::path file = files_[index_];
    const int page = page_;
    media::MediaHelperPool* pool = services_.pool;
    ProgramLauncher* launcher = services_.launcher;
    // The slow work is in the first function. The second changes widgets, so it has to run on the
    // GUI thread.
    gate_->start<Loaded>(
        [file, page, pool, launcher] {
            Loaded loaded;
            loaded.kind = previewKindOf(file);
            media::MediaRequest request{.path = file.string(), .maxPixel = kPreviewPixels};
            switch (loaded.kind) {
            case PreviewKind::picture:
            case PreviewKind::video:
                request.operation = media::Operation::thumbnail;
                request.kind = loaded.kind == PreviewKind::picture ? "image" : "video";
                break;
            case PreviewKind::pdf:
                request.operation = media::Operation::page;
                request.kind = "pdf";
                request.page = page;
                break;
            case PreviewKind::text:
                request.operation = media::Operation::text;
                break;
            case PreviewKind::other:
            case PreviewKind::neverOpened:
                break;
            }
            // Files of these two kinds are not handed to the helper.
            if (loaded.kind != PreviewKind::other && loaded.kind != PreviewKind::neverOpened) {
                // No reply at all and a reply that is not ok are both treated as failures below.
                const std::optional<media::MediaReply> reply = pool->call(request);
                if (reply && reply->ok) {
                    loaded.image = reply->image;
                    if (loaded.kind == PreviewKind::text) {
                        loaded.text = previewTextOf(QString::fromStdString(reply->text));
                        loaded.encoding = QString::fromStdString(reply->encoding);
                        loaded.otherEncoding = QString::fromStdString(reply->otherEncoding);
                    }
                    loaded.pages = reply->pages;
                    return loaded;
                }
                // What the helper cannot show is offered as any other file, saying why.
                loaded.notText = loaded.kind == PreviewKind::text && reply && reply->text == media::kNotText;
                // Changed only now, because the line above still needs to know that the kind was
                // text.
                loaded.kind = PreviewKind::other;
                loaded.refused = reply && reply->text == media::kNotDecodedWithoutWalls;
                // What is left when the helper gave neither of the two reasons above, or did not
                // reply.
                loaded.unreadable = !loaded.refused && !loaded.notText;
            }
            // A refused file gets no program, so its button offers only the folder.
            if (loaded.kind == PreviewKind::other && !loaded.refused) loaded.program = launcher->programFor(file);
            return loaded;
        },
        [this](ReadResult<Loaded> result) {
            // A read that brought no value becomes a default Loaded: kind other, without a program
            // or a reason.
            Loaded loaded = result.value.value_or(Loaded{});
            apply(loaded);
        });
}

// Stores the result and fills the page for its kind. The name comes from files_[index_], so the
// result must be that of the current file.
void PreviewWindow::apply(const Loaded& loaded) {
    loading_ = false;
    shownKind_ = loaded.kind;
    image_ = loaded.image;
    pages_ = loaded.pages;
    program_ = loaded.program;
    // Emptied for every kind, so that a long text is not kept once another file is shown.
    shownText_.clear();
    const QString name = QString::fromStdString(files_[index_].filename().string());
    switch (loaded.kind) {
    case PreviewKind::picture:
    case PreviewKind::video:
    case PreviewKind::pdf:
        stack_->setCurrentWidget(picture_);
        drawImage();
        break;
    case PreviewKind::text: {
        shownText_ = loaded.text.shown;
        // Only the pieces in sight are laid out, on a worker.
        text_->setText(loaded.text);
        // Up to two notes, each on its own line: the encoding and the cut characters. With
        // neither, the label is hidden and the text gets its room.
        QStringList notes;
        if (!loaded.encoding.isEmpty()) {
            QString note = QStringLiteral("This text is not in UTF-8; it is shown as read in the %1 encoding.").arg(loaded.encoding);
            if (!loaded.otherEncoding.isEmpty()) {
                note += QStringLiteral(" It may instead be in the %1 encoding, which makes another text of the same bytes.")
                            .arg(loaded.otherEncoding);
            }
            notes << note;
        }
        if (const QString cut = cutCharactersNote(loaded.text); !cut.isEmpty()) notes << cut;
        const QString note = notes.join(QLatin1Char('\n'));
        textNote_->setText(note);
        textNote_->setVisible(!note.isEmpty());
        stack_->setCurrentWidget(textPage_);
        break;
    }
    case PreviewKind::other:
        otherName_->setText(name);
        // The particular reasons are tried before the two general sentences, which would otherwise
        // hide them.
        if (loaded.refused) {
            otherNote_->setText(QString::fromUtf8(media::kNotDecodedWithoutWalls));
        } else if (loaded.notText) {
            otherNote_->setText(program_ ? QStringLiteral("This file is named as text, but it holds something else. You can "
                                                          "try to open it with %1.")
                                               .arg(*program_)
                                         : QStringLiteral("This file is named as text, but it holds something else, and no "
                                                          "program here opens it."));
        } else if (loaded.unreadable) {
            otherNote_->setText(program_ ? QStringLiteral("Cobaltmere could not read this file; it may be damaged or cut "
                                                          "short. You can try to open it with %1.")
                                               .arg(*program_)
                                         : QStringLiteral("Cobaltmere could not read this file; it may be damaged or cut "
                                                          "short, and no program here opens it."));
        } else if (program_) {
            otherNote_->setText(QStringLiteral("Cobaltmere cannot show this kind of file. %1 can open it.").arg(*program_));
        } else {
            otherNote_->setText(QStringLiteral("Cobaltmere cannot show this kind of file, and no program here opens it."));
        }
        // act() goes by program_ as well, so this label and the test there must change together.
        action_->setText(program_ ? QStringLiteral("Open With %1…").arg(*program_) : QStringLiteral("Show in Folder"));
        stack_->setCurrentIndex(2);
        break;
    case PreviewKind::neverOpened:
        otherName_->setText(name);
        otherNote_->setText(QStringLiteral("This file is a program or a script. It is never opened from Cobaltmere; "
                                           "you can find it in its folder."));
        // load() looks up no program for this kind, so only the folder is offered.
        action_->setText(QStringLiteral("Show in Folder"));
        stack_->setCurrentIndex(2);
        break;
    }
    // Set again, now that the page count is known.
    setTitle();
}

// Does nothing until a first result has been applied. Opening with a program needs a yes from
// confirm; after a no, the folder is not shown either.
void PreviewWindow::act() {
    if (files_.empty() || !shownKind_) return;
    const fs::path file = files_[index_];
    if (shownKind_ == PreviewKind::other && program_) {
        const QString name = QString::fromStdString(file.filename().string());
        if (services_.confirm(*program_, name, this)) services_.launcher->open(file);
        return;
    }
    services_.revealer->reveal({file});
}

// Shrinks a picture to the label but never enlarges it: 2048 by 1024 in a room of 800 by 600
// becomes 800 by 400, and 300 by 200 stays. It scales from image_, not from the last pixmap, so
// repeated resizing does not blur the picture.
void PreviewWindow::drawImage() {
    // Without this the label would keep the former file's picture.
    if (image_.isNull()) {
        picture_->clear();
        return;
    }
    const QSize room = picture_->size();
    const QImage fitted = image_.width() > room.width() || image_.height() > room.height()
                              ? image_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                              : image_;
    picture_->setPixmap(QPixmap::fromImage(fitted));
}

// Builds, for instance, "a.pdf — 2 of 5 — page 1 of 3". The stored numbers start at 0, hence the
// added 1.
void PreviewWindow::setTitle() {
    if (files_.empty()) return;
    QString title = QString::fromStdString(files_[index_].filename().string());
    if (files_.size() > 1) title += QStringLiteral(" — %1 of %2").arg(index_ + 1).arg(files_.size());
    // While a read is under way, shownKind_ and pages_ still belong to the one before.
    if (shownKind_ == PreviewKind::pdf && pages_ > 1 && !loading_) {
        title += QStringLiteral(" — page %1 of %2").arg(page_ + 1).arg(pages_);
    }
    title_->setText(title);
}

// A shown text has the first choice of keys. Those it does not use, such as Left and Right, go on
// to the second switch.
void PreviewWindow::keyPressEvent(QKeyEvent* event) {
    if (shownKind_ == PreviewKind::text && !loading_) {
        if (event->matches(QKeySequence::SelectAll)) return text_->selectAll();
        if (event->matches(QKeySequence::Copy)) return text_->copy();
        switch (event->key()) {
        case Qt::Key_Up: return text_->scrollLines(-1);
        case Qt::Key_Down: return text_->scrollLines(1);
        case Qt::Key_PageUp: return text_->scrollPages(-1);
        case Qt::Key_PageDown: return text_->scrollPages(1);
        case Qt::Key_Home: return text_->scrollToEnd(false);
        case Qt::Key_End: return text_->scrollToEnd(true);
        default: break;
        }
    }
    switch (event->key()) {
    case Qt::Key_Left: step(-1); return;
    case Qt::Key_Right: step(1); return;
    // stepPage() returns at once unless a PDF is shown, so for a picture these keys do nothing.
    case Qt::Key_Up:
    case Qt::Key_PageUp: stepPage(-1); return;
    case Qt::Key_Down:
    case Qt::Key_PageDown: stepPage(1); return;
    case Qt::Key_Escape:
    // Closing only hides the window, as it is not set here to be deleted on close, so showFiles()
    // can show it again.
    case Qt::Key_Space: close(); return;
    default: QWidget::keyPressEvent(event);
    }
}

void PreviewWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A picture must be scaled anew for the new size; the text view handles its own resize.
    if (shownKind_ == PreviewKind::picture || shownKind_ == PreviewKind::video || shownKind_ == PreviewKind::pdf) {
        drawImage();
    }
}

}  // namespace cobaltmere::app
