/*
 * Lays out the attachments screen and keeps its parts in step: filter bar, grid or placeholder,
 * status bar and inspector. A change in the host starts a load in the model; the model's signals
 * then lead to refresh(), which recomputes the face, status text, export button and inspector from
 * the model and selection_. The grid edits selection_ itself, and the view copies it to the
 * navigation model, which can also push a selection back. Disk work for previews, motion files,
 * reveals and exports goes to the executor with copied inputs, and its results come back to the
 * GUI thread.
 */
#include "Views/Gallery/GalleryView.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Archive/ArchiveLayout.h"
#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/PreviewWindow.h"
#include "Support/LinuxWording.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Counted.h"
#include "Views/Gallery/GalleryActions.h"
#include "Views/Gallery/GalleryFilterBar.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Gallery/GalleryInspector.h"
#include "Views/Gallery/GalleryModel.h"
#include "Support/LocalPaths.h"

#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// `orientation` is the direction of the line itself, so a horizontal one parts widgets stacked in
// a column.
QFrame* divider(QWidget* parent, Qt::Orientation orientation) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Drops the message context and copies what is left, in the same order, so that a worker can own
// its input while the model replaces its lists.
std::vector<archive::AttachmentInfo> attachmentsOf(const std::vector<archive::GalleryItem>& items) {
    std::vector<archive::AttachmentInfo> attachments;
    attachments.reserve(items.size());
    for (const auto& item : items) attachments.push_back(item.attachment);
    return attachments;
}

// What a preview read made on a worker thread: the files, and the toast it would have posted.
struct Previews {
    std::vector<std::filesystem::path> files;
    // Independent of `files`: a read may bring back files and a toast together, or just one of
    // them.
    std::optional<Toast> toast;
};

}  // namespace

std::function<void(const std::vector<std::filesystem::path>&)> GalleryServices::desktopOpener() {
    // Our own preview window, stepping through the selection: never the program a name selects.
    return [](const std::vector<std::filesystem::path>& files) { PreviewWindow::shared().showFiles(files, 0); };
}

// The returned function blocks in the dialog until the user answers and gives nothing on cancel.
// It holds `parent` as a plain pointer, so the widget must outlive the function.
std::function<std::optional<std::filesystem::path>(const QString&)> GalleryServices::desktopFolderChooser(QWidget* parent) {
    return [parent](const QString& message) -> std::optional<std::filesystem::path> {
        QFileDialog dialog(parent, message);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
        dialog.setWindowModality(Qt::WindowModal);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return localPath(dialog.selectedFiles().front());
    };
}

// The left column holds the filter bar, the content stack and the status bar; the right one holds
// the inspector. The widgets come first, then the starting selection, then the connections, and
// the first load last, because the slots use the grid, status label, export button and inspector
// without testing for them.
GalleryView::GalleryView(GalleryServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), model_(new GalleryModel(services_.executor, this)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bar_ = new GalleryFilterBar(*model_, this);
    column->addWidget(bar_);
    column->addWidget(divider(this, Qt::Horizontal));

    content_ = new QStackedWidget(this);
    // The grid works on this same selection_ object, so a change made here needs no copying to it,
    // just a repaint.
    grid_ = new GalleryGrid(*model_, selection_, content_);
    content_->addWidget(grid_);
    column->addWidget(content_, 1);
    column->addWidget(divider(this, Qt::Horizontal));

    auto* statusBar = new QWidget(this);
    statusBar->setFixedHeight(30);
    auto* statusRow = new QHBoxLayout(statusBar);
    statusRow->setContentsMargins(16, 0, 16, 0);
    statusRow->setSpacing(8);
    status_ = new QLabel(statusBar);
    status_->setTextFormat(Qt::PlainText);
    status_->setFont(AttachmentPainting::font(AttachmentPainting::captionPixels));
    status_->setForegroundRole(QPalette::PlaceholderText);
    statusRow->addWidget(status_, 1);
    exportButton_ = new QPushButton(QStringLiteral("Export\u2026"), statusBar);
    exportButton_->setIcon(QIcon(symbolPixmap(QStringLiteral("square.and.arrow.up"), 14, AttachmentPainting::primary(palette()), 2)));
    exportButton_->setToolTip(QStringLiteral("Copy the selected attachments to a folder, under their original names"));
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportItems(selection()); });
    statusRow->addWidget(exportButton_);
    column->addWidget(statusBar);
    row->addLayout(column, 1);

    inspectorColumn_ = new QWidget(this);
    auto* inspectorRow = new QHBoxLayout(inspectorColumn_);
    inspectorRow->setContentsMargins(0, 0, 0, 0);
    inspectorRow->setSpacing(0);
    inspectorRow->addWidget(divider(inspectorColumn_, Qt::Vertical));
    GalleryInspector::Actions actions;
    // These lambdas ask for the selection when they run, so they act on what is selected at that
    // moment and not on what was selected when the inspector was built.
    actions.quickLook = [this] { quickLook(selection()); };
    actions.reveal = [this] { reveal(selection()); };
    actions.exportSelection = [this] { exportItems(selection()); };
    actions.showInConversation = [this](const archive::GalleryItem& item) { showInConversation(item); };
    actions.playLive = [this](const archive::AttachmentInfo& attachment) { playLive(attachment); };
    inspector_ = new GalleryInspector(*model_, std::move(actions), services_.executor, inspectorColumn_);
    inspector_->setFixedWidth(280);
    inspectorRow->addWidget(inspector_);
    row->addWidget(inspectorColumn_);
    inspectorColumn_->setVisible(services_.navigation.isInspectorShown());

    // Taken over before the first refresh, so a selection made elsewhere survives until the load
    // ends. Until then its ids match no row; afterwards the prune drops those that the archive
    // does not have.
    selection_.ids = services_.navigation.selectedAttachmentIDs();

    connect(model_, &GalleryModel::itemsChanged, this, &GalleryView::refresh);
    connect(model_, &GalleryModel::loadingChanged, this, &GalleryView::refresh);
    connect(model_, &GalleryModel::errorChanged, this, &GalleryView::refresh);
    connect(model_, &GalleryModel::filtersChanged, this, &GalleryView::refresh);
    connect(model_, &GalleryModel::loadEnded, this, [this] {
        // A failed load leaves the lists as they were, so there is nothing new to prune against,
        // and the launch selection waits for a load that succeeds.
        if (model_->error()) return;
        // Nothing selected, nothing to prune: no list of every id on the GUI thread.
        if (!selection_.ids.empty()) {
            std::vector<std::int64_t> present;
            present.reserve(model_->all().size());
            // Goes through all() and not the shown rows: an id that a filter hides must stay
            // selected.
            for (const auto& item : model_->all()) present.push_back(item.attachment.id);
            selection_.prune(present);
        }
        // The launch position is asked for once, after the first successful load, since it counts
        // rows of the shown list and there are none before. With 3 items shown, position 2 selects
        // the last one and position 3 changes nothing.
        if (!firstLoadDone_) {
            firstLoadDone_ = true;
            if (const auto position = services_.launchSelection();
                position && *position >= 0 && static_cast<std::size_t>(*position) < model_->itemCount())
                selection_.ids = {model_->item(static_cast<std::size_t>(*position)).attachment.id};
        }
        applySelectionToNavigation();
        refresh();
    });
    connect(grid_, &GalleryGrid::selectionEdited, this, &GalleryView::applySelectionToNavigation);
    connect(grid_, &GalleryGrid::quickLookAsked, this, [this] { quickLook(selection()); });
    // Activation opens the one item, whatever else is selected. The row is looked up by id, and an
    // id that is no longer shown does nothing.
    connect(grid_, &GalleryGrid::activated, this, [this](std::int64_t id) {
        if (const auto row = model_->rowOf(id)) quickLook({model_->item(*row)});
    });
    connect(grid_, &GalleryGrid::contextMenuAsked, this, &GalleryView::showContextMenu);
    connect(&services_.navigation, &NavigationModel::selectedAttachmentIDsChanged, this, [this] {
        // Ends the round trip: when the view itself has just written its ids to the navigation
        // model, the sets are equal and there is nothing to do.
        if (services_.navigation.selectedAttachmentIDs() == selection_.ids) return;
        selection_.ids = services_.navigation.selectedAttachmentIDs();
        grid_->viewport()->update();
        refresh();
    });
    connect(&services_.navigation, &NavigationModel::isInspectorShownChanged, this,
            [this] { inspectorColumn_->setVisible(services_.navigation.isInspectorShown()); });
    connect(&services_.host, &ArchiveHost::generationChanged, this, &GalleryView::reload);
    connect(&services_.host, &ArchiveHost::readerChanged, this, &GalleryView::reload);
    reload();
    // face_ has to get its first value even when there is no reader, in which case reload() starts
    // no load that could signal a change.
    refresh();
}

GalleryView::~GalleryView() = default;

// The icon is a pixmap painted in the palette's text colour, so it does not follow a theme change
// by itself and is drawn again. The pointer test covers a palette change that arrives before the
// button is made.
void GalleryView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && exportButton_)
        exportButton_->setIcon(QIcon(symbolPixmap(QStringLiteral("square.and.arrow.up"), 14, AttachmentPainting::primary(palette()), 2)));
}

// Runs at construction and whenever the host's generation or reader changes. Two signals in a row
// may start two loads; the model applies the newer one. Without a root the grid gets no thumbnail
// cache, and without a reader no load starts and the model keeps what it has.
void GalleryView::reload() {
    const auto& root = services_.host.root();
    grid_->setThumbnailCache(root ? &ThumbnailCache::shared(*root) : nullptr);
    grid_->setArchiveRoot(root, &services_.executor);
    installAttachmentEnvironment();
    if (const auto& reader = services_.host.reader()) model_->load(reader);
}

void GalleryView::installAttachmentEnvironment() {
    // A reload of the same archive keeps the environment already installed; a new one is built
    // when the root differs.
    if (environmentRoot_ && *environmentRoot_ == services_.host.root()) return;
    environmentRoot_ = services_.host.root();
    AttachmentEnvironment environment;
    environment.root = services_.host.root();
    environment.executor = &services_.executor;
    // The views inside the screen act on the selection, except Reveal, which shows the one file.
    environment.actions.quickLook = [this](const archive::AttachmentInfo& attachment) {
        std::vector<archive::GalleryItem> items;
        // Keeps the attachment only if it is among the shown selected items. Otherwise the list
        // stays empty and quickLook() does nothing.
        for (const auto& item : selection())
            if (item.attachment.id == attachment.id) items.push_back(item);
        quickLook(items);
    };
    environment.actions.reveal = [this](const archive::AttachmentInfo& attachment) {
        AttachmentOpener::revealFromWorker(this, {attachment}, services_.host.root(), services_.toasts, services_.revealer,
                                           services_.executor);
    };
    environment.actions.playLive = [this](const archive::AttachmentInfo& attachment) { playLive(attachment); };
    inspector_->setAttachmentEnvironment(std::make_shared<const AttachmentEnvironment>(std::move(environment)));
}

// Pending thumbnails count while the grid is the visible face; requests left in a grid that a
// placeholder covers do not make the screen busy.
bool GalleryView::isBusy() const {
    return model_->isLoading() || (face_ == QStringLiteral("grid") && grid_->pendingRequests() > 0) ||
           inspector_->isPreviewLoading();
}

// Walks the shown rows, so the result is in grid order and leaves out selected ids that the
// filters hide. With ids 3 and 9 selected and 9, 5 shown, it returns the item 9 alone. An empty
// set returns early and spares the walk.
std::vector<archive::GalleryItem> GalleryView::selection() const {
    std::vector<archive::GalleryItem> result;
    if (selection_.ids.empty()) return result;
    for (std::size_t row = 0; row < model_->itemCount(); ++row)
        if (selection_.ids.contains(model_->item(row).attachment.id)) result.push_back(model_->item(row));
    return result;
}

QString GalleryView::statusText() const { return status_->text(); }
bool GalleryView::isExportEnabled() const { return exportButton_->isEnabled(); }
QString GalleryView::contentFace() const { return face_; }

// Called after selection_ has been edited. The ids are already in place when the navigation model
// announces the change, so the handler for that signal finds equal sets and stops.
void GalleryView::applySelectionToNavigation() {
    services_.navigation.setSelectedAttachmentIDs(selection_.ids);
    refresh();
}

// Safe to repeat, as it derives everything from current state and keeps no record of what changed.
void GalleryView::refresh() {
    refreshContent();
    const auto selected = selection();
    if (selected.empty()) {
        status_->setText(model_->summary());
    } else {
        // The total is the number of shown items, not of the whole archive: 2 selected among 40
        // that pass the filters ends in "selected of 40".
        status_->setText(counted(static_cast<std::int64_t>(selected.size()), QStringLiteral("attachment"), QStringLiteral("attachments")) +
                         QStringLiteral(" selected of ") + QLocale().toString(static_cast<qulonglong>(model_->itemCount())));
    }
    // isExporting_ keeps the button off during a copy even if the selection changes meanwhile.
    exportButton_->setEnabled(!selected.empty() && !isExporting_);
    inspector_->setSelection(selected, services_.host.reader());
}

// Chooses one face, and the order of the tests matters. An error wins even when older lists are
// still there. Loading shows its own face just while there are no attachments yet, so a reload
// keeps the grid on screen. "empty" means that the archive has none, while the last two
// placeholders mean that the filters let none through.
void GalleryView::refreshContent() {
    QString face;
    if (model_->error()) {
        face = QStringLiteral("failed");
    } else if (model_->isLoading() && model_->all().empty()) {
        face = QStringLiteral("loading");
    } else if (model_->all().empty()) {
        face = QStringLiteral("empty");
    } else if (model_->itemCount() == 0) {
        face = model_->missingOnly() ? QStringLiteral("nothingMissing") : QStringLiteral("noMatches");
    } else {
        face = QStringLiteral("grid");
    }
    const QString message = model_->error().value_or(QString());
    // An unchanged face keeps its widget, so frequent refreshes do not rebuild the placeholder. A
    // failure is the exception: a second one with a different message needs a new placeholder to
    // show it.
    if (face == face_ && (face != QStringLiteral("failed") || (placeholder_ && placeholder_->state().message() == message))) return;
    face_ = face;
    if (placeholder_) {
        content_->removeWidget(placeholder_);
        placeholder_->hide();
        // Deletion is deferred because the placeholder's own button may have led here: "Show all
        // attachments" changes a filter, which refreshes the view while that button's handler is
        // still running.
        placeholder_->deleteLater();
        placeholder_ = nullptr;
    }
    if (face == QStringLiteral("grid")) {
        content_->setCurrentWidget(grid_);
        return;
    }
    PlaceholderOptions options;
    // The empty state serves three faces, "empty", "nothingMissing" and "noMatches", which differ
    // in their options; failure and loading replace it below.
    ContentDisplayState state = ContentDisplayState::empty();
    if (face == QStringLiteral("failed")) {
        state = ContentDisplayState::failed(message);
        options.onRetry = [this] {
            if (const auto& reader = services_.host.reader()) model_->load(reader);
        };
    } else if (face == QStringLiteral("loading")) {
        state = ContentDisplayState::loading();
    } else if (face == QStringLiteral("empty")) {
        options.emptyTitle = QStringLiteral("No attachments yet");
        options.emptySymbol = QStringLiteral("photo.on.rectangle.angled");
        options.emptyMessage = QStringLiteral("Photos, videos and files from your messages appear here after an import.");
        options.emptyActionLabel = QStringLiteral("Import Backup\u2026");
        options.emptyAction = services_.importBackup;
    } else {
        // The missing-only switch decides the wording even when a kind filter is set too: photos
        // with missing-only and no rows reads "Nothing missing".
        const bool missing = face == QStringLiteral("nothingMissing");
        options.emptyTitle = missing ? QStringLiteral("Nothing missing") : QStringLiteral("No matches");
        options.emptySymbol = missing ? QStringLiteral("checkmark.seal") : QStringLiteral("line.3.horizontal.decrease.circle");
        options.emptyMessage = missing ? QStringLiteral("Every attachment of this kind was in the last backup.")
                                       : QStringLiteral("There are no attachments of this kind.");
        options.emptyActionLabel = QStringLiteral("Show all attachments");
        // Both filters are reset, since either one alone could still hide everything.
        options.emptyAction = [this] {
            model_->setKind(GalleryModel::KindFilter::all);
            model_->setMissingOnly(false);
        };
    }
    placeholder_ = new ContentStatePlaceholder(state, options, content_);
    if (face == QStringLiteral("loading")) placeholder_->setAccessibleName(QStringLiteral("Loading attachments"));
    content_->addWidget(placeholder_);
    content_->setCurrentWidget(placeholder_);
}

// Makes the preview files on a worker and opens them on the GUI thread. Attachments and root are
// captured by value, so the read does not depend on later changes to the selection or the archive.
void GalleryView::quickLook(const std::vector<archive::GalleryItem>& items) {
    if (items.empty()) return;
    const auto root = services_.host.root();
    auto attachments = attachmentsOf(items);
    // Preview copies are written to the disk, so they are made off the GUI thread.
    runRead<Previews>(
        this,
        [attachments, root] {
            // The screen's toast centre is left to the GUI thread. The worker collects its message
            // in a local one and returns it with the files.
            ToastCenter local;
            Previews previews;
            previews.files = AttachmentOpener::previewURLs(attachments, root, local);
            previews.toast = local.current();
            return previews;
        },
        [this](ReadResult<Previews> result) {
            // A failed read shows nothing. On success the toast and the files are handled
            // separately, so some files can open while the toast reports on the rest.
            if (!result.succeeded()) return;
            if (result.value->toast) services_.toasts.setCurrent(*result.value->toast);
            if (!result.value->files.empty()) services_.openFiles(result.value->files);
        },
        services_.executor);
}

void GalleryView::reveal(const std::vector<archive::GalleryItem>& items) {
    if (items.empty()) return;
    // Finding the stored files asks the disk, a slow one or one gone to sleep included: a worker
    // finds them, and the GUI thread hands them to the file manager or says why it cannot.
    AttachmentOpener::revealFromWorker(this, attachmentsOf(items), services_.host.root(), services_.toasts,
                                       services_.revealer, services_.executor);
}

// Looks for the motion file on a worker and opens it, or posts a short note when the read fails or
// finds none.
void GalleryView::playLive(const archive::AttachmentInfo& attachment) {
    const auto root = services_.host.root();
    runRead<std::optional<std::filesystem::path>>(
        this, [attachment, root] { return AttachmentFiles::motionURL(attachment, root); },
        [this, isLive = attachment.isLivePhoto()](ReadResult<std::optional<std::filesystem::path>> result) {
            if (!result.succeeded() || !*result.value) {
                services_.toasts.post(GalleryActions::noMotionText(isLive), Toast::Kind::info, 3);
                return;
            }
            // The first star opens the read's value, the second the optional path inside it; the
            // test above has ruled out both being empty.
            services_.openFiles({**result.value});
        },
        services_.executor);
}

// Asks for a folder, then copies on a worker. Nothing happens without items or an archive root,
// and cancelling the chooser returns before any state has changed. The toast centre is passed on
// as a plain pointer and not through the view, so it must outlive the copy.
void GalleryView::exportItems(const std::vector<archive::GalleryItem>& items) {
    if (items.empty() || !services_.host.root()) return;
    const auto folder = services_.chooseFolder(GalleryActions::chooserMessage(items.size()));
    if (!folder) return;
    // Set before the refresh, which reads it to switch the Export button off.
    isExporting_ = true;
    refresh();
    const std::filesystem::path root = *services_.host.root();
    auto attachments = attachmentsOf(items);
    const auto destination = *folder;
    // The copy finishes and its toast is posted even when the screen has gone meanwhile.
    auto* toasts = &services_.toasts;
    // Turns null when the view is destroyed. The worker just carries it along; it is tested and
    // used on the GUI thread, where the view lives.
    QPointer<GalleryView> self(this);
    services_.executor.run([attachments, root, destination, toasts, self] {
        // Resolving the archive's folder asks the disk too, so it happens here.
        std::error_code unresolved;
        // Resolves symbolic links in the root. If that fails, the path is used as it was given and
        // the copy still goes ahead.
        std::filesystem::path resolved = std::filesystem::weakly_canonical(root, unresolved);
        if (unresolved) resolved = root;
        const archive::ArchiveLayout layout(resolved);
        auto result = archive::AttachmentExport::copy(attachments, layout, destination);
        postToGuiThread([result = std::move(result), destination, toasts, self] {
            if (self) {
                // Cleared before the refresh, which would otherwise leave the button off.
                self->isExporting_ = false;
                self->refresh();
            }
            toasts->setCurrent(GalleryActions::exportToast(result, destination));
            // Sent last, so a listener finds the button state updated and the toast already set.
            if (self) emit self->exportFinished();
        });
    });
}

// An item without a chat has no conversation to open. Otherwise the transcript opens at the
// message that carried the attachment.
void GalleryView::showInConversation(const archive::GalleryItem& item) {
    if (!item.chatID) return;
    services_.navigation.openConversation(*item.chatID, archive::TranscriptAnchor::message(item.attachment.messageID));
}

// Right-clicking a selected item acts on the whole shown selection, while an unselected one is
// acted on alone and the selection stays as it is. With 4 and 7 selected, a click on 7 targets
// both and a click on 9 targets 9.
void GalleryView::showContextMenu(std::int64_t attachmentID, const QPoint& position) {
    const auto row = model_->rowOf(attachmentID);
    if (!row) return;
    // Copied, not referenced: the menu runs its own event loop, and a load that ends while it is
    // open may replace the list the item came from.
    const auto item = model_->item(*row);
    const auto targets = selection_.ids.contains(attachmentID) ? selection() : std::vector<archive::GalleryItem>{item};
    QMenu menu(this);
    menu.addAction(linuxWording(QStringLiteral("Quick Look")), this, [this, targets] { quickLook(targets); });
    menu.addAction(QStringLiteral("Show in Folder"), this, [this, targets] { reveal(targets); });
    menu.addAction(QStringLiteral("Export\u2026"), this, [this, targets] { exportItems(targets); });
    // This action concerns the clicked item alone, even when the others act on several.
    if (item.chatID) {
        menu.addSeparator();
        menu.addAction(QStringLiteral("Show in Conversation"), this, [this, item] { showInConversation(item); });
    }
    // Blocks until the menu closes, which is why it can live on the stack. `position` must be in
    // global screen coordinates.
    menu.exec(position);
}

}  // namespace cobaltmere::app
