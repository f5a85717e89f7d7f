/*
 * Builds the cleanup screen: a sortable table of conversations with a summary bar, a banner, and a
 * checklist for the chosen conversation at the side. CleanupModel holds the rows and signals
 * changes; follow brings the whole screen up to date, while followRow does the smaller work for
 * one row. The chosen chat lives in NavigationModel: the table writes it there, and
 * followSelection brings table and checklist into line with it. CleanupTableModel keeps only the
 * row ids and reads everything else from the screen model, so its refresh has to come first after
 * the rows change.
 */
#include "Views/Cleanup/CleanupView.h"

#include "App/ArchiveHost.h"
#include "App/AppCommand.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Compaction.h"
#include "Cleanup/BackupFreshness.h"
#include "Help/HelpTopicButton.h"
#include "Support/ActivitySpinner.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Cleanup/ChecklistDetailView.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupRow.h"
#include "Views/Cleanup/CleanupText.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Counted.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QToolTip>
#include <QHelpEvent>
#include <QVBoxLayout>

#include <utility>

namespace cobaltmere::app {

namespace {

// One line that, short of room, gives up its beginning: the dates at its end stay readable.
class LeadingElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // A plain label asks for the width of its text; with a minimum of 1 the layout may squeeze
    // this one, and paintEvent shortens the text to fit.
    QSize minimumSizeHint() const override { return QSize(1, QLabel::minimumSizeHint().height()); }

protected:
    // Draws the text itself and leaves out QLabel's painting, which would cut the text off instead
    // of eliding it.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        // ElideLeft drops the start of the text, and the right alignment keeps its end at the same
        // edge at any width.
        painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideLeft, width()));
    }
};

// Gives the tint for a status symbol that is not selected; the delegate uses white on a selected
// row. A conversation not on the phone has no token colour and takes the palette's placeholder
// grey.
QColor statusColor(const CleanupRowStatus& status, const QPalette& palette) {
    const bool dark = isDarkAppearance(palette);
    switch (status.kind) {
    case CleanupRowStatus::Kind::safe: return tokenColor(ColorToken::verifiedTint, dark);
    case CleanupRowStatus::Kind::checking:
    case CleanupRowStatus::Kind::importNeeded: return tokenColor(ColorToken::pendingTint, palette);
    case CleanupRowStatus::Kind::notArchived: return tokenColor(ColorToken::warningTint, dark);
    case CleanupRowStatus::Kind::notSafe: return tokenColor(ColorToken::errorTint, dark);
    case CleanupRowStatus::Kind::notOnPhone: break;
    }
    return palette.color(QPalette::PlaceholderText);
}

// Has to cover the same kinds as statusColor, as the delegate combines the two results into one
// picture.
QString statusSymbol(const CleanupRowStatus& status) {
    switch (status.kind) {
    case CleanupRowStatus::Kind::safe: return QStringLiteral("checkmark.seal.fill");
    case CleanupRowStatus::Kind::checking: return QStringLiteral("clock");
    case CleanupRowStatus::Kind::notArchived: return QStringLiteral("exclamationmark.triangle.fill");
    case CleanupRowStatus::Kind::importNeeded: return QStringLiteral("iphone.and.arrow.forward");
    case CleanupRowStatus::Kind::notSafe: return QStringLiteral("xmark.octagon.fill");
    case CleanupRowStatus::Kind::notOnPhone: break;
    }
    return QStringLiteral("iphone.slash");
}

// The reasons a status cell lists, in a small popup under its button.
class ReasonPopup final : public QFrame {
public:
    ReasonPopup(const QString& title, const std::vector<QString>& reasons, QWidget* parent)
        : QFrame(parent, Qt::Popup) {
        // Nobody keeps a pointer to the popup: it deletes itself when it closes, which Qt::Popup
        // makes happen on a click outside it.
        setAttribute(Qt::WA_DeleteOnClose);
        setFrameShape(QFrame::StyledPanel);
        // The lines wrap at this fixed width, so adjustSize in showReasons has only the height
        // left to find.
        setFixedWidth(340);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(8);
        auto* heading = new QLabel(title, this);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        layout->addWidget(heading);
        for (const auto& reason : reasons) {
            auto* line = new QLabel(QStringLiteral("•  ") + reason, this);
            // Reasons can carry text from outside the program, such as error messages; as plain
            // text, a "<" in them is shown and not read as markup.
            line->setTextFormat(Qt::PlainText);
            line->setWordWrap(true);
            layout->addWidget(line);
        }
    }
};

}  // namespace

// ---- The table ------------------------------------------------------------------------------

CleanupTableModel::CleanupTableModel(const CleanupModel& model, QObject* parent) : QAbstractTableModel(parent), model_(model) {}

// A table has no children, so a valid parent gets 0, as Qt expects of a flat model.
int CleanupTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(ids_.size()); }

int CleanupTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Column::columns; }

const CleanupRow* CleanupTableModel::rowAt(int row) const {
    // The ids follow the screen model's rows position by position (refresh keeps them so).
    if (row < 0 || row >= static_cast<int>(ids_.size()) || ids_.size() != model_.rows().size()) return nullptr;
    // The pointer leads into the screen model's own vector and holds only until the rows are
    // replaced; use it at once and do not store it.
    return &model_.rows()[static_cast<std::size_t>(row)];
}

// Chooses the smallest announcement that is still true: a reset when the ids or their order
// changed, dataChanged when only the contents did, nothing otherwise. A reset costs the view its
// current index, which CleanupView::followSelection restores.
void CleanupTableModel::refresh() {
    std::vector<std::int64_t> ids;
    for (const auto& row : model_.rows()) ids.push_back(row.id);
    // The version is stored on every call, also when a reset follows, so one change is not
    // announced twice: 4 against 5 is new, and the next call compares 5 with 5.
    const bool newRows = std::exchange(rowsVersion_, model_.rowsVersion()) != model_.rowsVersion();
    if (ids != ids_) {
        // The ids have to change between begin and end, so that the view and the proxy drop their
        // old indexes first.
        beginResetModel();
        ids_ = std::move(ids);
        positions_.clear();
        for (int position = 0; position < static_cast<int>(ids_.size()); ++position) {
            // try_emplace keeps the first position should an id occur twice.
            positions_.try_emplace(ids_[static_cast<std::size_t>(position)], position);
        }
        endResetModel();
        return;
    }
    // Without the test for empty, the lower corner would be row -1, which is no valid index.
    if (newRows && !ids_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, Column::columns - 1));
}

// Spares the table a full refresh when one row changes. It relies on positions_ from the last
// reset and ignores an id that is not in it.
void CleanupTableModel::refreshRow(std::int64_t id) {
    const auto found = positions_.find(id);
    if (found == positions_.end()) return;
    emit dataChanged(index(found->second, 0), index(found->second, Column::columns - 1));
}

QVariant CleanupTableModel::data(const QModelIndex& index, int role) const {
    const CleanupRow* row = rowAt(index.row());
    // Also covers the moment when the rows have changed but refresh has not run yet: the cell
    // stays blank instead of showing another row's figures.
    if (row == nullptr) return {};
    const bool empty = row->parts.empty();  // kept for its checklist: no figures
    // Answered for every column, so a click, the selection or the context menu can find the row
    // from whichever cell it has.
    if (role == kRowIDRole) return QVariant::fromValue<qlonglong>(row->id);
    // Sorting needs the raw numbers: compared as text, "900 KB" would come after "4.1 MB". The
    // status sorts by its order() and not by its label.
    if (role == kSortRole) {
        switch (index.column()) {
        case Column::name: return QString::fromStdString(row->name);
        case Column::onPhone: return QVariant::fromValue<qlonglong>(row->onPhoneBytes());
        case Column::messages: return QVariant::fromValue<qlonglong>(row->messagesOnPhone());
        case Column::archived: return row->archivedFraction();
        case Column::status: return row->status().order();
        default: return {};
        }
    }
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case Column::name: return QString::fromStdString(row->name);
        // A row without parts shows blanks instead of zeros, although kSortRole above still gives
        // its numbers for sorting.
        case Column::onPhone: return empty ? QString() : CleanupText::phoneSize(*row);
        case Column::messages: return empty ? QString() : QLocale().toString(static_cast<qlonglong>(row->messagesOnPhone()));
        case Column::archived: return empty ? QString() : CleanupText::percent(row->archivedFraction());
        case Column::status: return row->status().label();
        default: return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() != Column::name && index.column() != Column::status) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role == Qt::ToolTipRole && index.column() == Column::name) return QString::fromStdString(row->name).toHtmlEscaped();
    // The reasons are built only for the status column, and only for roles that nothing above has
    // answered.
    if (index.column() == Column::status && !CleanupText::reasons(*row).empty()) {
        // The reasons button is painted, not a widget: the cell carries its tooltip and spoken label.
        if (role == Qt::ToolTipRole) return QStringLiteral("Why this is not safe to delete");
        if (role == Qt::AccessibleDescriptionRole) {
            return QStringLiteral("Why ") + QString::fromStdString(row->name) + QStringLiteral(" is not safe to delete");
        }
    }
    return {};
}

QVariant CleanupTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::TextAlignmentRole) {
        // Follows the alignment of the cells: text columns to the left, figures to the right above
        // their numbers.
        return QVariant::fromValue(section == Column::name || section == Column::status ? Qt::AlignLeft | Qt::AlignVCenter
                                                                                       : Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) return {};
    switch (section) {
    case Column::name: return QStringLiteral("Conversation");
    case Column::onPhone: return QStringLiteral("On phone");
    case Column::messages: return QStringLiteral("Messages");
    case Column::archived: return QStringLiteral("Archived");
    case Column::status: return QStringLiteral("Status");
    default: return {};
    }
}

QSize CleanupRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // A minimum only: a larger font may make the row higher, and 30 leaves room for the 24 pixel
    // avatar with its margin.
    size.setHeight(std::max(size.height(), 30));
    return size;
}

bool CleanupRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    // A status cell's tooltip belongs to its reasons button alone.
    if (event->type() == QEvent::ToolTip && index.column() == CleanupTableModel::status &&
        !reasonsButtonRect(option.rect).adjusted(-4, -4, 4, 4).contains(event->pos())) {
        // The tooltip may still be up from the button when the mouse moves on inside the same
        // cell, so it is taken down here. Returning true stops the base class from showing it
        // again.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// The one place that knows where the button is: paint, helpEvent and CleanupView::showReasons must
// all pass the full cell rectangle, or clicks would miss the picture. A cell from 0 to 149 across
// puts the button at 127 to 142.
QRect CleanupRowDelegate::reasonsButtonRect(const QRect& cell) {
    return QRect(cell.right() - 22, cell.center().y() - 8, 16, 16);
}

// Draws the name and status cells by hand and leaves the figures to the base class. The style
// paints the background first, so selection and alternating colours look alike in every column.
void CleanupRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int column = index.column();
    if (column != CleanupTableModel::name && column != CleanupTableModel::status) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Without this the style would draw the cell's text as well, underneath the text drawn below.
    background.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const auto* table = qobject_cast<const CleanupTableModel*>(
        qobject_cast<const QSortFilterProxyModel*>(index.model())
            ? qobject_cast<const QSortFilterProxyModel*>(index.model())->sourceModel()
            : index.model());
    // The view hands over indexes of the sorted proxy, while rowAt counts in the table model's
    // order. Without the mapping a sorted table would paint the wrong conversation's data.
    const QModelIndex source = qobject_cast<const QSortFilterProxyModel*>(index.model())
                                   ? qobject_cast<const QSortFilterProxyModel*>(index.model())->mapToSource(index)
                                   : index;
    const CleanupRow* row = table != nullptr ? table->rowAt(source.row()) : nullptr;
    // Returns before the painter is saved, so save and restore stay paired.
    if (row == nullptr) return;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect cell = option.rect.adjusted(6, 3, -6, -3);
    if (column == CleanupTableModel::name) {
        const QRectF avatar(cell.left(), cell.center().y() - 12, 24, 24);
        paintConversationAvatar(*painter, avatar, QString::fromStdString(row->name),
                                QString::fromStdString(row->chatIdentifier), row->isGroup, isDarkAppearance(palette));
        // 24 pixels of avatar and a gap of 8 make the 32.
        const QRect textRect = cell.adjusted(32, 0, 0, 0);
        painter->setPen(text);
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                          option.fontMetrics.elidedText(QString::fromStdString(row->name), Qt::ElideRight, textRect.width()));
    } else {
        const CleanupRowStatus status = row->status();
        const QColor tint = selected ? QColor(Qt::white) : statusColor(status, palette);
        // The pixmap is made for the pixel ratio of the device painted on, which keeps it sharp on
        // a scaled display.
        const QPixmap symbol = symbolPixmap(statusSymbol(status), 16, tint, painter->device()->devicePixelRatioF());
        painter->drawPixmap(QPointF(cell.left(), cell.center().y() - 8), symbol);
        const bool hasReasons = !CleanupText::reasons(*row).empty();
        // The room at the right is held back only when there is a button: in a cell from 0 to 149
        // the text then ends at 117, before the button at 127.
        const QRect textRect = cell.adjusted(22, 0, hasReasons ? -26 : 0, 0);
        painter->setPen(text);
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                          option.fontMetrics.elidedText(status.label(), Qt::ElideRight, textRect.width()));
        if (hasReasons) {
            const QColor chevron = selected ? QColor(Qt::white) : palette.color(QPalette::PlaceholderText);
            // Uses option.rect and not the inset cell, to agree with the rectangle that the hit
            // tests pass.
            painter->drawPixmap(reasonsButtonRect(option.rect).topLeft(),
                                symbolPixmap(QStringLiteral("chevron.down.circle"), 16, chevron,
                                             painter->device()->devicePixelRatioF()));
        }
    }
    painter->restore();
}

// ---- The banner -----------------------------------------------------------------------------

CleanupBanner::CleanupBanner(QWidget* parent) : QFrame(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(12);
    symbol_ = new QLabel(this);
    symbol_->setFixedSize(20, 20);
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    // Lets the wrapped text become narrow, so a long reason does not force a minimum width on the
    // window.
    text_->setMinimumWidth(1);
    layout->addWidget(text_, 1);
    layout->addSpacing(8);
    button_ = new QPushButton(this);
    // Connected once; show only replaces action_. Connecting in show instead would add another
    // call on every update and run the action several times for one click.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (action_) action_();
    });
    layout->addWidget(button_, 0, Qt::AlignVCenter);
}

// Fills the banner but does not make it visible, and it hides QWidget's own show(); the view turns
// the banner on and off with setVisible.
void CleanupBanner::show(const QString& text, const QString& symbol, const QColor& tint, const QString& actionTitle,
                         std::function<void()> action) {
    tint_ = tint;
    action_ = std::move(action);
    symbol_->setPixmap(symbolPixmap(symbol, 20, tint, devicePixelRatioF()));
    text_->setText(text);
    button_->setText(actionTitle);
    // An empty title means that there is nothing to do, so the button goes, even though an action
    // may still be set.
    button_->setVisible(!actionTitle.isEmpty());
    setAccessibleName(text);
    // tint_ is used only in paintEvent, so a new colour alone would not be seen without asking for
    // a repaint.
    update();
}

void CleanupBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor fill = tint_;
    fill.setAlphaF(0.10);
    painter.fillRect(rect(), fill);
}

// ---- The screen -----------------------------------------------------------------------------

CleanupView::CleanupView(CleanupScreenServices services, ReadExecutor& executor, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    // The default must be in place before the model below is made, since the model is handed this
    // pointer.
    if (!services_.freshness) services_.freshness = std::make_shared<cleanup::SourceFolderFreshnessProbe>();
    model_ = std::make_unique<CleanupModel>(
        services_.freshness,
        CleanupModel::Desktop{&services_.links, [](const QString& text) { QGuiApplication::clipboard()->setText(text); }, {}},
        executor);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    PlaceholderOptions options;
    options.emptyTitle = QStringLiteral("Nothing on the phone");
    options.emptyMessage = QStringLiteral("The latest backup has no conversations to clean up.");
    options.emptySymbol = QStringLiteral("iphone");
    // A retry takes the same way as a new archive generation, through reload.
    options.onRetry = [this] { reload(); };
    placeholder_ = new ContentStatePlaceholder(ContentDisplayState::loading(), options, pages_);
    pages_->addWidget(placeholder_);

    PlaceholderOptions noImport;
    noImport.emptyTitle = QStringLiteral("Nothing to clean up yet");
    noImport.emptyMessage = QStringLiteral("Import a backup of your iPhone. Cleanup then shows which conversations are "
                                           "archived and verified, and so safe to delete from the phone.");
    noImport.emptySymbol = QStringLiteral("arrow.down.right.and.arrow.up.left.circle");
    noImport.emptyActionLabel = QStringLiteral("Import Backup…");
    noImport.emptyAction = [this] { services_.router.perform(AppCommand::importBackup); };
    noImport_ = new ContentStatePlaceholder(ContentDisplayState::empty(), noImport, pages_);
    pages_->addWidget(noImport_);

    working_ = new QWidget(pages_);
    auto* working = new QVBoxLayout(working_);
    working->setContentsMargins(0, 0, 0, 0);
    working->setSpacing(0);
    banner_ = new CleanupBanner(working_);
    working->addWidget(banner_);
    bannerLine_ = new QFrame(working_);
    static_cast<QFrame*>(bannerLine_)->setFrameShape(QFrame::HLine);
    working->addWidget(bannerLine_);

    // Made without a parent, as is detailPages_ below; the splitter takes over both when they are
    // added to it.
    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    summary_ = new QWidget(list);
    summary_->setFixedHeight(36);
    auto* bar = new QHBoxLayout(summary_);
    bar->setContentsMargins(16, 0, 16, 0);
    bar->setSpacing(8);
    seal_ = new QLabel(summary_);
    seal_->setFixedSize(16, 16);
    bar->addWidget(seal_);
    headline_ = new QLabel(summary_);
    headline_->setTextFormat(Qt::PlainText);
    bar->addWidget(headline_);
    bar->addStretch(1);
    spinner_ = new ActivitySpinner(14, summary_);
    spinner_->setAccessibleName(QStringLiteral("Checking"));
    bar->addWidget(spinner_);
    // The only label in the bar that can shrink below its text, so in a narrow window the backup
    // note gives way and the headline stays whole.
    backupDate_ = new LeadingElidedLabel(summary_);
    backupDate_->setForegroundRole(QPalette::PlaceholderText);
    bar->addWidget(backupDate_);
    helpButton_ = new HelpTopicButton(QStringLiteral("cleanup-deleting-safely"), QStringLiteral("Help with Cleanup"),
                                      services_.settings, summary_);
    bar->addWidget(helpButton_);
    listLayout->addWidget(summary_);
    auto* line = new QFrame(list);
    line->setFrameShape(QFrame::HLine);
    listLayout->addWidget(line);

    tableModel_ = new CleanupTableModel(*model_, this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(tableModel_);
    // Makes the proxy compare the raw values from data instead of the formatted texts; the two
    // settings below then matter only for the names.
    proxy_->setSortRole(CleanupTableModel::kSortRole);
    proxy_->setSortLocaleAware(true);
    proxy_->setSortCaseSensitivity(Qt::CaseInsensitive);
    table_ = new QTableView(list);
    table_->setModel(proxy_);
    table_->setItemDelegate(new CleanupRowDelegate(table_));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSortingEnabled(true);
    // The largest conversations come first. The proxy does the sorting, so the table model keeps
    // the order of the screen model, which rowAt depends on.
    table_->sortByColumn(CleanupTableModel::onPhone, Qt::DescendingOrder);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    // Fixed rows of the default height spare the view from measuring each row; the 30 matches the
    // minimum in CleanupRowDelegate::sizeHint.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(30);
    table_->horizontalHeader()->setSectionResizeMode(CleanupTableModel::name, QHeaderView::Stretch);
    table_->horizontalHeader()->setHighlightSections(false);
    table_->setColumnWidth(CleanupTableModel::onPhone, 88);
    table_->setColumnWidth(CleanupTableModel::messages, 80);
    table_->setColumnWidth(CleanupTableModel::archived, 70);
    table_->setColumnWidth(CleanupTableModel::status, 150);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setAccessibleName(QStringLiteral("Conversations by size on the phone"));
    table_->setMinimumWidth(340);
    listLayout->addWidget(table_, 1);

    detailPages_ = new QStackedWidget;
    PlaceholderOptions none;
    none.emptyTitle = QStringLiteral("No conversation selected");
    none.emptyMessage = QStringLiteral("Choose a conversation to see what is archived and how to delete it from the iPhone.");
    none.emptySymbol = QStringLiteral("checklist");
    noSelection_ = new ContentStatePlaceholder(ContentDisplayState::empty(), none, detailPages_);
    detailPages_->addWidget(noSelection_);
    detail_ = new ChecklistDetailView(detailPages_);
    detailPages_->addWidget(detail_);
    detail_->onAction = [this](ChecklistDetailView::Action action) {
        // The row is looked up at the time of the click, because the rows may have been replaced
        // since the checklist was filled.
        if (const CleanupRow* row = model_->rowContaining(services_.navigation.selectedCleanupChatID())) {
            perform(static_cast<int>(action), *row);
        }
    };
    detail_->onShowConversation = [this] {
        if (const CleanupRow* row = model_->rowContaining(services_.navigation.selectedCleanupChatID())) {
            services_.navigation.openConversation(row->id, std::nullopt);
        }
    };
    detailPages_->setMinimumWidth(280);
    detailPages_->setMaximumWidth(400);
    // The list is the screen; the checklist keeps a column of its own at the side.
    auto* split = new QSplitter(Qt::Horizontal, working_);
    // Otherwise the splitter could be dragged until the list or the checklist is gone.
    split->setChildrenCollapsible(false);
    split->addWidget(list);
    split->addWidget(detailPages_);
    // Extra width goes to the list alone; the checklist also stays between its minimum of 280 and
    // maximum of 400.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    split->setSizes({700, 360});
    working->addWidget(split, 1);
    pages_->addWidget(working_);

    // The command works on the chosen chat like the button in the checklist; followSelection
    // switches it on and off.
    openInMessages_ = new CommandHandler(services_.router, AppCommand::openInMessages, this, false, [this] {
        if (const CleanupRow* row = model_->rowContaining(services_.navigation.selectedCleanupChatID())) {
            perform(static_cast<int>(ChecklistDetailView::Action::openInMessages), *row);
        }
    });

    // The signals are connected before the first reload below, so nothing the model announces
    // during that load is missed.
    connect(model_.get(), &CleanupModel::changed, this, &CleanupView::follow);
    connect(model_.get(), &CleanupModel::rowChanged, this, &CleanupView::followRow);
    connect(model_.get(), &CleanupModel::actionProgressChanged, this,
            [this] { detail_->setActionProgress(model_->actionProgress()); });
    connect(&services_.host, &ArchiveHost::generationChanged, this, &CleanupView::reload);
    connect(&services_.navigation, &NavigationModel::selectedCleanupChatIDChanged, this, &CleanupView::followSelection);
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
        // A reset of the rows clears the current index too; the chosen chat stays chosen.
        if (!current.isValid()) return;
        const auto id = current.data(CleanupTableModel::kRowIDRole).toLongLong();
        // The test keeps the selection from being sent back to the navigation model when it
        // already holds this chat.
        if (services_.navigation.selectedCleanupChatID() != id) services_.navigation.setSelectedCleanupChatID(id);
    });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        services_.navigation.openConversation(index.data(CleanupTableModel::kRowIDRole).toLongLong(), std::nullopt);
    });
    // Each click in the table arrives here; showReasons itself sorts out those that did not hit a
    // button.
    connect(table_, &QTableView::clicked, this, [this](const QModelIndex& index) { showReasons(index, false); });
    // Enter on a status cell opens its reasons, as a click on its button does.
    connect(table_, &QTableView::activated, this, [this](const QModelIndex& index) {
        // A double click can also send activated, with its button still down; that one belongs to
        // the handler above, which opens the conversation.
        if (QGuiApplication::mouseButtons() == Qt::NoButton) showReasons(index, true);
    });
    connect(table_, &QTableView::customContextMenuRequested, this, &CleanupView::showContextMenu);
    // From here on the widgets that follow uses exist, so changeEvent may call it.
    built_ = true;
    // reload does nothing without an open archive, so the pages are first set from the model as it
    // stands.
    follow();
    reload();
}

CleanupView::~CleanupView() = default;

void CleanupView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Symbols are drawn in the appearance's colours.
    if (event->type() == QEvent::PaletteChange && built_) {
        // followSummary redraws the seal only when its remembered look differs; a new palette can
        // change the colours while that pair stays the same, so it is forgotten here.
        summaryLook_.reset();
        follow();
    }
}

QString CleanupView::conversations(std::int64_t count) {
    return counted(count, QStringLiteral("conversation"), QStringLiteral("conversations"));
}

QString CleanupView::subtitle() const { return subtitle_; }

QString CleanupView::headlineText() const { return headline_->text(); }

// isHidden asks about the label's own setting, so the text is also given while the window is not
// on screen, when isVisible would be false.
QString CleanupView::backupText() const { return backupDate_->isHidden() ? QString() : backupDate_->text(); }

void CleanupView::reload() {
    // Both the root and the reader have to be there; without them the screen keeps what it last
    // showed.
    if (services_.host.root() && services_.host.reader()) model_->load(*services_.host.root(), services_.host.reader());
}

// Brings every part of the screen up to date from the model and may be called at any time after
// construction. The table is refreshed first, because followSelection at the end searches its
// rows.
void CleanupView::follow() {
    const CleanupModel& model = *model_;
    tableModel_->refresh();
    const ContentDisplayState state = model.displayState();
    // Tested before the state, so a missing import gets the page with the import button and not
    // the general placeholder.
    if (model.hasNoImport()) {
        pages_->setCurrentWidget(noImport_);
    } else if (state.kind() == ContentDisplayState::Kind::content) {
        pages_->setCurrentWidget(working_);
    } else {
        placeholder_->setState(state);
        pages_->setCurrentWidget(placeholder_);
    }

    // Without a ranking nothing is known about blockers, and the banner stays away.
    const auto banner = model.ranking() ? CleanupText::banner(model.ranking()->globalBlockers) : std::nullopt;
    banner_->setVisible(banner.has_value());
    bannerLine_->setVisible(banner.has_value());
    if (banner) {
        const QColor tint = banner->tint == CleanupText::Banner::Tint::pending
                                ? tokenColor(ColorToken::pendingTint, palette())
                                : tokenColor(ColorToken::warningTint, isDarkAppearance(palette()));
        // The action is passed in any case; for a banner without an action title the button that
        // would run it is hidden.
        banner_->show(banner->text, banner->symbol, tint, banner->actionTitle,
                      [this] { services_.router.perform(AppCommand::importBackup); });
    }

    followSummary();
    // Passed to both the line and its tooltip, so the two decide about showing a year from the
    // same moment.
    const auto now = std::chrono::time_point_cast<cleanup::Date::duration>(std::chrono::system_clock::now());
    const QString backups = model.backupLine(now);
    backupDate_->setVisible(!backups.isEmpty());
    backupDate_->setText(backups);
    if (model.ranking()) backupDate_->setToolTip(CleanupText::backupLineTooltip(model.ranking()->phones, now));

    const QString subtitle = model.rows().empty() ? QString() : conversations(static_cast<std::int64_t>(model.rows().size()));
    // The signal goes out only for a new text, though follow runs on every change of the model.
    if (subtitle != subtitle_) {
        subtitle_ = subtitle;
        emit subtitleChanged();
    }
    // Last, because a reset in refresh has cleared the table's current row, and the checklist
    // needs the new row data as well.
    followSelection();
}

// Leaves the page, the banner and the subtitle alone. The checklist is filled again only when the
// changed row is the chosen one.
void CleanupView::followRow(std::int64_t rowID) {
    tableModel_->refreshRow(rowID);
    followSummary();
    const CleanupRow* selected = model_->rowContaining(services_.navigation.selectedCleanupChatID());
    if (selected != nullptr && selected->id == rowID) followSelection();
}

void CleanupView::followSummary() {
    const CleanupModel::Tally& tally = model_->tally();
    const bool checking = tally.checking > 0;
    const bool anySafe = tally.safeCount > 0;
    // A pass turns rows safe one at a time; the seal and the font change only when the first
    // one does.
    if (!summaryLook_ || *summaryLook_ != std::make_pair(anySafe, isDarkAppearance(palette()))) {
        // The pair is stored before drawing and compared next time: going from 1 safe row to 2
        // leaves it equal, so only the headline below changes.
        summaryLook_ = std::make_pair(anySafe, isDarkAppearance(palette()));
        seal_->setPixmap(!anySafe ? symbolPixmap(QStringLiteral("checkmark.seal"), 16,
                                                 palette().color(QPalette::PlaceholderText), devicePixelRatioF())
                                  : symbolPixmap(QStringLiteral("checkmark.seal.fill"), 16,
                                                 tokenColor(ColorToken::verifiedTint, isDarkAppearance(palette())),
                                                 devicePixelRatioF()));
        QFont font = headline_->font();
        font.setWeight(!anySafe ? QFont::Normal : QFont::DemiBold);
        headline_->setFont(font);
    }
    headline_->setText(CleanupText::headline(tally.safeCount, tally.safeBytes, checking));
    // The spinner runs as long as any row is being checked, also when safe rows already fill the
    // headline.
    spinner_->setVisible(checking);
}

// Runs after a change of the chosen chat and after a change of the rows. It looks the chat up with
// rowContaining, so the choice survives when the chat ends up in a row with another id.
void CleanupView::followSelection() {
    const CleanupRow* row = model_->rowContaining(services_.navigation.selectedCleanupChatID());
    // The table shows the row that holds the chosen chat, whichever row id that is now.
    if (row != nullptr) {
        // The position has to be searched in the proxy, since sorting makes it differ from the
        // position in the model.
        for (int r = 0; r < proxy_->rowCount(); ++r) {
            const QModelIndex index = proxy_->index(r, 0);
            if (index.data(CleanupTableModel::kRowIDRole).toLongLong() == row->id) {
                // After a reset the current index is invalid and its row is -1, so the row is
                // selected again; when it is already current, nothing moves.
                if (table_->currentIndex().row() != r) {
                    // Keeps currentRowChanged from writing the choice back to the navigation
                    // model. The blocker silences the view's own connections too, hence the
                    // explicit repaint below.
                    const QSignalBlocker blocker(table_->selectionModel());
                    table_->selectionModel()->setCurrentIndex(
                        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                    table_->viewport()->update();
                }
                break;
            }
        }
        const auto progress = model_->progress().find(row->id);
        const auto error = model_->progressError().find(row->id);
        const auto url = row->messagesURL();
        // Having a link is not enough: some program on the system must also handle its scheme.
        const bool canOpen = url && services_.links.hasHandler(QUrl(QString::fromStdString(*url)).scheme());
        // Missing entries in the progress and error maps are passed as nullopt, so the checklist
        // can tell "none" from a value.
        detail_->show(*row, progress == model_->progress().end() ? std::nullopt : std::optional(progress->second),
                      error == model_->progressError().end() ? std::nullopt : std::optional(error->second),
                      model_->busyRowID() == row->id, offersOpenInMessages(*row));
        detailPages_->setCurrentWidget(detail_);
        // The command needs a safe row, a link that can be opened and no row that is busy, not
        // even another one.
        openInMessages_->setEnabled(row->status().kind == CleanupRowStatus::Kind::safe && canOpen && !model_->busyRowID());
    } else {
        detailPages_->setCurrentWidget(noSelection_);
        openInMessages_->setEnabled(false);
    }
    // Comes after the checklist is shown, and also with no row, so the remembered key follows the
    // selection.
    readSelectedProgress();
}

void CleanupView::readSelectedProgress() {
    const CleanupRow* row = model_->rowContaining(services_.navigation.selectedCleanupChatID());
    // Progress is read again when the row, the archive generation or the loading state changes.
    // The end of a load turns the last part from false to true, which starts the read that was
    // held back while loading.
    const auto key = std::make_tuple(row ? std::optional(row->id) : std::nullopt, services_.host.generation(),
                                     !model_->isLoading());
    // followSelection runs on many small changes; without this test each of them would read the
    // progress again.
    if (key == progressKey_) return;
    // Stored before the read begins, so a call that comes back here during it finds the same key
    // and stops.
    progressKey_ = key;
    if (row != nullptr && services_.host.root() && !model_->isLoading()) model_->loadProgress(*row, *services_.host.root());
}

void CleanupView::perform(int action, const CleanupRow& row) {
    if (!services_.host.root()) return;
    // The number goes unchanged from ChecklistDetailView::Action to CleanupModel::ChecklistAction,
    // so both enums must give each action the same value.
    model_->perform(static_cast<CleanupModel::ChecklistAction>(action), row, *services_.host.root(), services_.toasts);
}

void CleanupView::showReasons(const QModelIndex& activated, bool byKeyboard) {
    // By keyboard, Enter anywhere on a row asks for that row's reasons.
    const QModelIndex index = byKeyboard ? activated.siblingAtColumn(CleanupTableModel::status) : activated;
    // A click in another column ends here; by keyboard the index has already been moved to the
    // status column.
    if (index.column() != CleanupTableModel::status) return;
    const CleanupRow* row = model_->row(index.data(CleanupTableModel::kRowIDRole).toLongLong());
    if (row == nullptr) return;
    const auto reasons = CleanupText::reasons(*row);
    const QRect cell = table_->visualRect(index);
    // The clicked signal carries no position, so the pointer is asked and put into the viewport's
    // coordinates, the ones visualRect uses.
    const QPoint click = table_->viewport()->mapFromGlobal(QCursor::pos());
    if (reasons.empty()) return;
    // The 4 pixels around the 16 pixel button make it easier to hit, and they match the area in
    // helpEvent that shows the tooltip. Enter has no position and skips the test.
    if (!byKeyboard && !CleanupRowDelegate::reasonsButtonRect(cell).adjusted(-4, -4, 4, 4).contains(click)) return;
    auto* popup = new ReasonPopup(row->status().label(), reasons, this);
    popup->adjustSize();
    // Centres the popup on the button's left edge and puts it 4 pixels below; the width is known
    // only after adjustSize.
    popup->move(table_->viewport()->mapToGlobal(CleanupRowDelegate::reasonsButtonRect(cell).bottomLeft()) -
                QPoint(popup->width() / 2, -4));
    popup->show();
}

// Decides whether the action is offered, not whether it is enabled. A row with a link needs a
// program for that link's scheme; one without a link needs a program for either of the two schemes
// below.
bool CleanupView::offersOpenInMessages(const CleanupRow& row) const {
    if (const auto url = row.messagesURL()) return services_.links.hasHandler(QUrl(QString::fromStdString(*url)).scheme());
    // A group has no address; its disabled button says why only where some program could open one.
    return services_.links.hasHandler(QStringLiteral("imessage")) || services_.links.hasHandler(QStringLiteral("sms"));
}

void CleanupView::showContextMenu(const QPoint& position) {
    const QModelIndex index = table_->indexAt(position);
    // A click below the last row hits no cell and opens no menu.
    if (!index.isValid()) return;
    const CleanupRow* found = model_->row(index.data(CleanupTableModel::kRowIDRole).toLongLong());
    if (found == nullptr) return;
    // A copy, because exec below runs an event loop in which a load can replace the rows and leave
    // `found` dangling.
    const CleanupRow row = *found;
    QMenu menu(this);
    menu.addAction(QStringLiteral("Show Conversation"),
                   [this, id = row.id] { services_.navigation.openConversation(id, std::nullopt); });
    const auto url = row.messagesURL();
    if (offersOpenInMessages(row)) {
        QAction* open = menu.addAction(QStringLiteral("Open in Messages"), [this, row] {
            perform(static_cast<int>(ChecklistDetailView::Action::openInMessages), row);
        });
        // Only a safe row with a link can be opened; for others the entry stays visible but grey.
        open->setEnabled(row.status().kind == CleanupRowStatus::Kind::safe && url.has_value());
    }
    menu.addAction(QStringLiteral("Copy Name"), [this, name = QString::fromStdString(row.name)] {
        QGuiApplication::clipboard()->setText(name);
        services_.toasts.post(QStringLiteral("Copied"), Toast::Kind::success, 3);
    });
    // Returns when the menu closes, so the menu can live on the stack and its entries can use the
    // copied row.
    menu.exec(table_->viewport()->mapToGlobal(position));
}

}  // namespace cobaltmere::app
