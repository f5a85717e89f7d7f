/*
 * Lists the import runs of an archive in a Qt model, paints each as a card of fixed height, and
 * keeps the current row and the navigation's selected run in step. Runs are read through a gate on
 * the executor and replace the old ones in a model reset; only then is a selection that is no
 * longer listed replaced. The view hands the model's display state to its overlay and passes the
 * selection both ways. Whether a "running" row is live depends on the coordinator's progress, so a
 * change there refreshes such rows.
 */
#include "Views/Imports/ImportsList.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Imports/ImportWording.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

namespace cobaltmere::app {

ImportsListModel::ImportsListModel(ArchiveHost& host, NavigationModel& navigation, ReadExecutor& executor,
                                   QObject* parent)
    : QAbstractListModel(parent), host_(host), navigation_(navigation), gate_(this, executor) {
    connect(&host_, &ArchiveHost::generationChanged, this, &ImportsListModel::load);
    // Taken before the progress signal is connected, so an import already under way is not
    // mistaken for one that begins now; importSeenSince_ stays empty for it.
    importRunning_ = host_.imports().progress().has_value();
    connect(&host_.imports(), &ImportCoordinator::progressChanged, this, [this] {
        const bool running = host_.imports().progress().has_value();
        // The time is noted only on the step from no progress to some. If later progress signals
        // moved it, it would pass the run's own start and the row would stop counting as live.
        if (running && !importRunning_) {
            importSeenSince_ = now();
        }
        // Forgotten with the import, so that the next one is measured from its own beginning.
        if (!running) importSeenSince_.reset();
        importRunning_ = running;
        // Only "running" rows read differently while an import goes on.
        for (int row = 0; row < rowCount(); ++row) {
            if (runs_[static_cast<std::size_t>(row)].status == "running") emit dataChanged(index(row), index(row));
        }
    });
    load();
}

int ImportsListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(runs_.size());
}

// Tries three signs in turn: the run id the coordinator gives, the start time against
// importSeenSince_, and last the first "running" row. With an import seen to begin at 10:00:05 and
// a slack of 2 s, a run started at 10:00:03 counts and one started at 10:00:02 does not.
bool ImportsListModel::isRunningNow(const archive::ImportRunSummary& run) const {
    const std::optional<ImportProgress>& progress = host_.imports().progress();
    if (!progress || run.status != "running") return false;
    if (progress->runID) return run.id == *progress->runID;
    // A run left "running" by a crash is not the import going on now: only a run that started
    // after the import was seen to begin is. Made while an import runs, the model takes the
    // newest run for it.
    if (importSeenSince_) return run.startedAt >= *importSeenSince_ - kStartSlack;
    // Runs are listed newest first, so the first "running" one is the newest; older ones that were
    // cut off are answered with false.
    for (const auto& listed : runs_) {
        if (listed.status == "running") return listed.id == run.id;
    }
    return false;
}

QVariant ImportsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& run = runs_[static_cast<std::size_t>(index.row())];
    // The texts are made anew at each call, whichever role is asked for, so a row reads right
    // after dataChanged without any stored text to update.
    const ImportRunTexts texts = importRunTexts(run, isRunningNow(run));
    switch (role) {
    case Qt::DisplayRole:
    case startedRole: return texts.started;
    case Qt::AccessibleTextRole: return texts.accessibleText;
    case statusRole: return QString::fromStdString(run.status);
    case deviceLineRole: return texts.deviceLine;
    case resultLineRole: return texts.resultLine;
    case failureRole: return texts.resultIsFailure;
    case runIDRole: return static_cast<qlonglong>(run.id);
    default: return {};
    }
}

int ImportsListModel::rowOf(std::int64_t runID) const {
    for (std::size_t row = 0; row < runs_.size(); ++row) {
        if (runs_[row].id == runID) return static_cast<int>(row);
    }
    return -1;
}

// The order decides. Loading shows only while there are no rows, so a repeated read keeps the old
// ones in view. An error comes before rows: after a failed repeat the failed face shows while
// runs_ still holds the earlier runs. A blank error counts as none.
ContentDisplayState ImportsListModel::displayState() const {
    if (isLoading_ && runs_.empty()) return ContentDisplayState::loading();
    if (error_ && !error_->trimmed().isEmpty()) return ContentDisplayState::failed(*error_);
    if (runs_.empty()) return ContentDisplayState::empty();
    return ContentDisplayState::content();
}

void ImportsListModel::load() {
    const ArchiveHost::ReaderPointer reader = host_.reader();
    // Without a reader isLoading_ is left as it was. It begins true, so a new model shows the
    // loading face until a generation brings a reader.
    if (!reader) return;
    isLoading_ = true;
    emit displayStateChanged();
    gate_.start<std::vector<archive::ImportRunSummary>>(
        [reader] { return reader->importRuns(); },
        [this](ReadResult<std::vector<archive::ImportRunSummary>> result) { apply(std::move(result)); });
}

// On success the rows are replaced and the old error goes; on failure the rows stay and only the
// error is set. Either way isLoading_ is cleared before the signal, since displayState() reads it.
void ImportsListModel::apply(ReadResult<std::vector<archive::ImportRunSummary>> result) {
    if (result.value) {
        beginResetModel();
        runs_ = std::move(*result.value);
        endResetModel();
        error_.reset();
        const auto selected = navigation_.selectedImportRunID();
        // Comes after endResetModel(), because a change of selection makes the view look the id up
        // in the new runs. With runs 7, 6, 5 and run 4 selected, run 7 is taken; with no runs the
        // selection becomes none.
        if (!selected || rowOf(*selected) < 0) {
            navigation_.setSelectedImportRunID(runs_.empty() ? std::nullopt : std::optional(runs_.front().id));
        }
    } else {
        error_ = QStringLiteral("The import history could not be read from the archive (") +
                 QString::fromStdString(readErrorText(result.error)) + QStringLiteral(").");
    }
    isLoading_ = false;
    emit displayStateChanged();
}

// The same size for each row, which the view's uniform item sizes rest on.
QSize ImportRunDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {280, kRowHeight}; }

// Draws from the top down with a running y: the start, the device line, then up to two lines of
// result. For a row of 280 by 76 at the origin, the content spans 16 to 263 across and 7 to 68
// down.
void ImportRunDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The view uses the same painter for the next rows, so restore() at the end undoes what is set
    // here.
    painter->save();
    const bool dark = isDarkAppearance(option.palette);
    const SystemColors& colors = systemColors(dark);
    const bool selected = option.state & QStyle::State_Selected;
    const QRect card = option.rect.adjusted(6, 1, -6, -1);
    painter->setRenderHint(QPainter::Antialiasing, true);
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(colors.selection);
        painter->drawRoundedRect(card, 6, 6);
    } else if (option.state & QStyle::State_MouseOver) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(tokenColor(ColorToken::hoverTint, dark));
        painter->drawRoundedRect(card, 6, 6);
    }
    const QColor primary = selected ? colors.selectedText : colors.label;
    const QColor secondary = selected ? colors.selectedText : colors.secondaryLabel;
    const StatusStyle style = importStatusStyle(index.data(ImportsListModel::statusRole).toString().toStdString());
    const QRect content = card.adjusted(10, 6, -10, -6);
    const qreal ratio = painter->device()->devicePixelRatioF();
    painter->drawPixmap(QRect(content.left() + 1, content.top() + 1, 18, 18),
                        symbolPixmap(style.symbol, 18, selected ? colors.selectedText : tokenColor(style.tint, dark),
                                     ratio));
    // The text begins 34 pixels past the content's edge, clear of the glyph: 16 + 34 = 50 in a 280
    // pixel row, which leaves 263 - 50 = 213 for the text.
    const int left = content.left() + 22 + 12;
    const int width = content.right() - left;
    QFont body = option.font;
    body.setPixelSize(13);
    body.setWeight(QFont::Medium);
    QFont callout = option.font;
    callout.setPixelSize(12);
    const QFontMetrics bodyMetrics(body);
    const QFontMetrics calloutMetrics(callout);
    int y = content.top();
    painter->setFont(body);
    painter->setPen(primary);
    painter->drawText(QRect(left, y, width, bodyMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      bodyMetrics.elidedText(index.data(ImportsListModel::startedRole).toString(), Qt::ElideRight, width));
    y += bodyMetrics.height() + 2;
    painter->setFont(callout);
    painter->setPen(secondary);
    painter->drawText(QRect(left, y, width, calloutMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      calloutMetrics.elidedText(index.data(ImportsListModel::deviceLineRole).toString(), Qt::ElideRight,
                                                width));
    y += calloutMetrics.height() + 2;
    const bool failure = index.data(ImportsListModel::failureRole).toBool();
    painter->setPen(selected ? colors.selectedText : failure ? tokenColor(ColorToken::errorTint, dark) : secondary);
    // At most two lines; the second is cut with an ellipsis.
    QTextLayout layout(index.data(ImportsListModel::resultLineRole).toString(), callout);
    layout.beginLayout();
    for (int line = 0; line < 2; ++line) {
        QTextLine textLine = layout.createLine();
        if (!textLine.isValid()) break;
        textLine.setLineWidth(width);
        // The first line takes what the layout fitted. The second takes all the rest (-1 reads to
        // the end), so when more than two lines would be needed it is too long and elidedText()
        // puts in the ellipsis.
        const QString lineText = layout.text().mid(textLine.textStart(), line == 1 ? -1 : textLine.textLength());
        painter->drawText(QRect(left, y, width, calloutMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          calloutMetrics.elidedText(lineText.trimmed(), Qt::ElideRight, width));
        y += calloutMetrics.height();
    }
    layout.endLayout();
    painter->restore();
}

ImportsListView::ImportsListView(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                                 ReadExecutor& executor, QWidget* parent)
    : QWidget(parent), navigation_(navigation) {
    setObjectName(QStringLiteral("importsList"));
    model_ = new ImportsListModel(host, navigation, executor, this);
    list_ = new QListView;
    list_->setObjectName(QStringLiteral("importRuns"));
    list_->setModel(model_);
    list_->setItemDelegate(new ImportRunDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setAccessibleName(QStringLiteral("Imports"));
    PlaceholderOptions options;
    options.emptyTitle = QStringLiteral("No imports yet");
    options.emptyMessage = QStringLiteral("Each import of a backup is listed here with its report.");
    options.emptySymbol = QStringLiteral("tray.and.arrow.down");
    options.emptyActionLabel = title(AppCommand::importBackup);
    options.emptyAction = [router = &router] { router->perform(AppCommand::importBackup); };
    options.onRetry = [this] { model_->load(); };
    // The model began its first load in its constructor, before anything here was connected, so
    // the overlay is given the state as it stands now; followSelection() at the end makes up for a
    // missed reset in the same way.
    overlay_ = new ContentStateOverlay(list_, model_->displayState(), options, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(overlay_);

    connect(model_, &ImportsListModel::displayStateChanged, this,
            [this] { overlay_->setState(model_->displayState()); });
    connect(model_, &QAbstractItemModel::modelReset, this, &ImportsListView::followSelection);
    connect(&navigation_, &NavigationModel::selectedImportRunIDChanged, this, &ImportsListView::followSelection);
    // The way from the list to the navigation. setModel() makes the selection model, so this has
    // to come after it. An invalid index, as after a model reset, is passed over so that it does
    // not wipe the selected run.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (current.isValid()) {
            navigation_.setSelectedImportRunID(current.data(ImportsListModel::runIDRole).toLongLong());
        }
    });
    paintColors();
    followSelection();
}

// Changes the palette of the list, not of the pane, so changeEvent() is not set off again by its
// own work.
void ImportsListView::paintColors() {
    const QColor background = systemColors(isDarkAppearance(palette())).controlBackground;
    QPalette listPalette = list_->palette();
    listPalette.setColor(QPalette::Base, background);
    listPalette.setColor(QPalette::Window, background);
    list_->setPalette(listPalette);
}

void ImportsListView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), systemColors(isDarkAppearance(palette())).controlBackground);
}

void ImportsListView::changeEvent(QEvent* event) {
    // The pane's colours follow the appearance.
    if (event->type() == QEvent::PaletteChange) paintColors();
    QWidget::changeEvent(event);
}

// The way from the navigation to the list. A row that is already current is left alone, which ends
// the round trip: a click sets the navigation, whose signal comes back here and finds the same
// index. A reset drops the current index, so after one the row is set and scrolled to again.
void ImportsListView::followSelection() {
    const auto selected = navigation_.selectedImportRunID();
    const int row = selected ? model_->rowOf(*selected) : -1;
    if (row < 0) {
        list_->selectionModel()->clearSelection();
        return;
    }
    const QModelIndex index = model_->index(row);
    if (list_->currentIndex() != index) {
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        list_->scrollTo(index);
    }
}

}  // namespace cobaltmere::app
