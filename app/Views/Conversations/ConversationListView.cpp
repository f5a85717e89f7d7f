/*
 * Shows the filterable, sortable conversation list and keeps it in step with the navigation model,
 * which holds the filter, sort and selection. User input is written to navigation, and its change
 * signals come back to the follow functions, which update the widgets. A change of generation,
 * sort or settled filter meets in followKey, which starts a load only for a new key; the list
 * model's signals then choose between rows and placeholder and restore the selection. The flag
 * followingSelection_ separates selections made by code from those made by the user. Menu actions
 * run later, so they carry copies of what they need.
 */
#include "Views/Conversations/ConversationListView.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "Support/Appearance.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Conversations/ConversationExporter.h"
#include "Views/Conversations/ConversationRowDelegate.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Conversations/RenameContactSheet.h"
#include "Views/Counted.h"
#include "Views/Names/SuggestedNameBanner.h"

#include <QActionGroup>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <chrono>

namespace cobaltmere::app {

namespace {

constexpr int kListSymbolSize = 16;

// The rounded field the filter sits in, with the brand's ring while it has focus.
class FilterFrame final : public QWidget {
public:
    // Takes a reference to the pointer, not the pointer: the field is a child of this frame and so
    // is created after it. The variable referred to must outlive the frame.
    FilterFrame(QLineEdit*& field, QWidget* parent) : QWidget(parent), field_(field) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const bool dark = isDarkAppearance(palette());
        QPainterPath shape;
        // A one-pixel pen is centred on its path. The half-pixel inset puts the ring squarely on
        // the outermost pixels instead of half outside the widget.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(shape, dark ? QColor(255, 255, 255, 20) : QColor(0, 0, 0, 13));
        if (field_ && field_->hasFocus()) {
            QColor ring = tokenColor(ColorToken::mereViolet, palette());
            ring.setAlphaF(0.6f);
            painter.setPen(QPen(ring, 1));
            painter.drawPath(shape);
        }
    }

private:
    QLineEdit*& field_;
};

// The divider under the header, in the separator colour of the appearance.
class Hairline final : public QWidget {
public:
    explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), systemColors(isDarkAppearance(palette())).separator);
    }
};

// The contact's name is preferred; without one, the formatted address is shown.
QString participantDisplayName(const archive::Participant& participant) {
    if (participant.contactName) return BidiText::name(*participant.contactName);
    return QString::fromStdString(messagesource::PhoneNumberFormatter::format(participant.address));
}

archive::ArchiveDate systemNow() {
    return std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now());
}

}  // namespace

ConversationListView::ConversationListView(ConversationListModel& model, ConversationScreenServices services,
                                           QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)) {
    // A caller may supply its own clock; otherwise the system clock is put in, so the delegate can
    // call now() without checking it.
    if (!services_.now) services_.now = systemNow;
    setObjectName(QStringLiteral("conversationList"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("conversationListHeader"));
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(12, 8, 12, 8);
    headerLayout->setSpacing(8);
    // Must be null before the frame is made: the frame watches this very member and tests it when
    // painting.
    filterField_ = nullptr;
    filterFrame_ = new FilterFrame(filterField_, header_);
    auto* frameLayout = new QHBoxLayout(filterFrame_);
    frameLayout->setContentsMargins(8, 5, 8, 5);
    frameLayout->setSpacing(6);
    auto* filterGlyph = new QLabel(filterFrame_);
    filterGlyph->setObjectName(QStringLiteral("filterGlyph"));
    filterGlyph->setAccessibleName(QString());
    filterField_ = new QLineEdit(filterFrame_);
    filterField_->setObjectName(QStringLiteral("conversationFilter"));
    filterField_->setPlaceholderText(QStringLiteral("Filter conversations"));
    filterField_->setAccessibleName(QStringLiteral("Filter conversations"));
    filterField_->setFrame(false);
    // The frame draws the focus ring itself, so the native one is switched off.
    filterField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette clear = filterField_->palette();
    // The field's own background would cover the rounded fill that the frame paints behind it.
    clear.setColor(QPalette::Base, Qt::transparent);
    filterField_->setPalette(clear);
    filterField_->installEventFilter(this);
    clearButton_ = new QToolButton(filterFrame_);
    clearButton_->setObjectName(QStringLiteral("clearFilter"));
    clearButton_->setAutoRaise(true);
    clearButton_->setToolTip(QStringLiteral("Clear the filter"));
    clearButton_->setAccessibleName(QStringLiteral("Clear the filter"));
    // Clicking the button leaves keyboard focus in the field, so typing can go on after a clear.
    clearButton_->setFocusPolicy(Qt::NoFocus);
    frameLayout->addWidget(filterGlyph);
    frameLayout->addWidget(filterField_, 1);
    frameLayout->addWidget(clearButton_);
    headerLayout->addWidget(filterFrame_, 1);

    sortButton_ = new QToolButton(header_);
    sortButton_->setObjectName(QStringLiteral("sortButton"));
    sortButton_->setAutoRaise(true);
    sortButton_->setPopupMode(QToolButton::InstantPopup);
    sortButton_->setToolTip(QStringLiteral("Sort conversations"));
    sortButton_->setAccessibleName(QStringLiteral("Sort conversations"));
    sortButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    sortMenu_ = new QMenu(sortButton_);
    sortMenu_->addSection(QStringLiteral("Sort by"));
    // The group makes the sort actions exclusive. Which one is checked is set by followKey from
    // navigation, not here.
    auto* sorts = new QActionGroup(sortMenu_);
    const std::pair<archive::ConversationSort, QString> sortTitles[] = {
        {archive::ConversationSort::lastMessage, QStringLiteral("Last Message")},
        {archive::ConversationSort::name, QStringLiteral("Name")},
        {archive::ConversationSort::size, QStringLiteral("Size on Phone")},
    };
    for (const auto& [sort, title] : sortTitles) {
        QAction* action = sortMenu_->addAction(title);
        action->setCheckable(true);
        action->setData(static_cast<int>(sort));
        sorts->addAction(action);
        // triggered fires for the user's choice and not for setChecked, so the check marks set by
        // followKey do not come back as new sort requests.
        connect(action, &QAction::triggered, this,
                [this, sort = sort] { services_.navigation.setConversationSort(sort); });
    }
    sortButton_->setMenu(sortMenu_);
    headerLayout->addWidget(sortButton_);

    namesButton_ = new QToolButton(header_);
    namesButton_->setObjectName(QStringLiteral("namesButton"));
    namesButton_->setAutoRaise(true);
    namesButton_->setAccessibleName(QStringLiteral("Names for numbers"));
    headerLayout->addWidget(namesButton_);
    column->addWidget(header_);

    column->addWidget(new Hairline(this));

    stack_ = new QStackedWidget(this);
    list_ = new QListView(stack_);
    list_->setObjectName(QStringLiteral("conversationRows"));
    list_->setAccessibleName(QStringLiteral("Conversations"));
    list_->setFrameShape(QFrame::NoFrame);
    // Lets the view take one row's size for all of them, which keeps long lists quick to lay out.
    // It holds only while the delegate gives every row the same size.
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, Qt sends mouse moves only while a button is held, and the hover in
    // eventFilter would not follow the pointer.
    list_->setMouseTracking(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    QPalette listPalette = list_->palette();
    listPalette.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(listPalette);
    // The model is set before the connections below for two reasons. It creates the selection
    // model they attach to, and the view connects to the model's reset first, so it has finished
    // its own reset when followSelection runs.
    list_->setModel(&model_);
    hoverIn_ = new QVariantAnimation(this);
    hoverOut_ = new QVariantAnimation(this);
    for (QVariantAnimation* fade : {hoverIn_, hoverOut_}) {
        fade->setDuration(140);
        fade->setEasingCurve(QEasingCurve::OutCubic);
        // Each animation step repaints the viewport; the delegate then asks hoverStrength for the
        // value of each row it draws.
        connect(fade, &QVariantAnimation::valueChanged, this, [this] { list_->viewport()->update(); });
    }
    // The delegate gets callbacks rather than values, so the clock, the focus and the fade are
    // read at the moment a row is painted.
    delegate_ = new ConversationRowDelegate(
        model_, [this] { return services_.now(); },
        [this] { return list_->hasFocus() && list_->window()->isActiveWindow(); },
        [this](std::int64_t id) { return hoverStrength(id); }, list_);
    list_->setItemDelegate(delegate_);
    // Two filters are needed: mouse events arrive at the viewport, focus events at the list
    // itself.
    list_->viewport()->installEventFilter(this);
    list_->installEventFilter(this);
    stack_->addWidget(list_);
    column->addWidget(stack_, 1);

    filterTimer_ = new QTimer(this);
    // Single shot, and started anew by every edit, so only a pause in typing lets the filter
    // through to a load.
    filterTimer_->setSingleShot(true);
    filterTimer_->setInterval(kFilterDelayMilliseconds);
    connect(filterTimer_, &QTimer::timeout, this, [this] {
        debouncedFilter_ = services_.navigation.conversationFilter();
        followKey();
    });

    // textEdited reports typing only, not setText, so the text that followFilterText writes into
    // the field does not loop back.
    connect(filterField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { services_.navigation.setConversationFilter(text.toStdString()); });
    connect(clearButton_, &QToolButton::clicked, this, [this] { services_.navigation.setConversationFilter({}); });
    connect(namesButton_, &QToolButton::clicked, this, [this] {
        // The focus key is cleared before the sheet is shown, so a key left from an earlier
        // opening does not steer this one.
        services_.navigation.setNamesSheetFocusKey(std::nullopt);
        services_.navigation.setNamesSheetShown(true);
    });
    connect(&services_.navigation, &NavigationModel::conversationFilterChanged, this,
            &ConversationListView::followFilterText);
    connect(&services_.navigation, &NavigationModel::conversationSortChanged, this, &ConversationListView::followKey);
    connect(&services_.navigation, &NavigationModel::selectedChatIDChanged, this,
            &ConversationListView::followSelection);
    connect(&services_.navigation, &NavigationModel::renameRequestChatIDChanged, this,
            &ConversationListView::tryRenameRequest);
    connect(&services_.host, &ArchiveHost::generationChanged, this, &ConversationListView::followKey);
    connect(&services_.settings, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kDateFormatKey)) followDateFormat();
    });
    // During a reset the view drops its selection. The flag keeps that from being taken for the
    // user's choice and clearing the selection in navigation; it is lowered before
    // followSelection, which would otherwise return at once.
    connect(&model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { followingSelection_ = true; });
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
        followingSelection_ = false;
        followSelection();
    });
    connect(&model_, &ConversationListModel::conversationsChanged, this, &ConversationListView::tryRenameRequest);
    connect(&model_, &ConversationListModel::loadEnded, this, &ConversationListView::loadEnded);
    connect(&model_, &ConversationListModel::hoveredIDChanged, this, &ConversationListView::followHover);
    // One handler serves all four signals, as the display state depends on each of them. It may
    // run several times for one load, and followState reuses a matching placeholder for that
    // reason.
    for (auto signal : {&ConversationListModel::isLoadingChanged, &ConversationListModel::errorChanged,
                        &ConversationListModel::appliedFilterChanged, &ConversationListModel::conversationsChanged})
        connect(&model_, signal, this, &ConversationListView::followState);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (followingSelection_) return;
        const QModelIndexList chosen = list_->selectionModel()->selectedIndexes();
        choose(chosen.isEmpty() ? QModelIndex() : chosen.front());
    });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& position) {
        // Blank space below the rows gives row -1, for which at() returns null, so no menu opens
        // there.
        const archive::ConversationSummary* conversation = model_.at(list_->indexAt(position).row());
        if (!conversation) return;
        QMenu* menu = contextMenu(*conversation);
        // popup returns at once, so the menu cannot be deleted here; it deletes itself when
        // closed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(position));
    });

    filterField_->setText(QString::fromStdString(services_.navigation.conversationFilter()));
    followDateFormat();
    paintSymbols();
    setSuggestionCount(0);
    followState();
    // The settled filter is still empty here, so the first load reads the whole list. If
    // navigation already holds a filter, followFilterText below starts the timer and the filtered
    // load follows; if not, its own followKey meets an equal key and does nothing.
    followKey();
    followFilterText();
    tryRenameRequest();
    list_->setFocus(Qt::OtherFocusReason);
}

ConversationListView::~ConversationListView() = default;

void ConversationListView::reload() {
    // With no archive open there is nothing to read, and the list stays as it is.
    const auto& reader = services_.host.reader();
    if (!reader) return;
    model_.load(reader, debouncedFilter_, services_.navigation.conversationSort(), services_.host.generation());
}

void ConversationListView::followFilterText() {
    const std::string& filter = services_.navigation.conversationFilter();
    const QString text = QString::fromStdString(filter);
    // Setting equal text would still move the cursor to the end, which would disturb someone
    // typing in the middle of the filter.
    if (filterField_->text() != text) filterField_->setText(text);
    clearButton_->setVisible(!filter.empty());
    // Clearing takes effect at once. The timer is stopped as well, so a pending edit does not fire
    // after it; any other text waits for the pause.
    if (filter.empty()) {
        filterTimer_->stop();
        debouncedFilter_.clear();
        followKey();
    } else {
        filterTimer_->start();
    }
}

void ConversationListView::followKey() {
    ConversationListModel::LoadKey key{services_.host.generation(), debouncedFilter_,
                                       services_.navigation.conversationSort()};
    // The marks are set before the early return below, so they are right even when no load is
    // needed. The section title is not checkable and is skipped.
    for (QAction* action : sortMenu_->actions())
        if (action->isCheckable()) action->setChecked(action->data().toInt() == static_cast<int>(key.sort));
    // The separate flag is needed because the first real key may equal a default one: generation
    // 0, no filter, sorted by last message. Comparing keys alone would then skip the first load.
    if (loadedOnce_ && key == loadKey_) return;
    loadedOnce_ = true;
    loadKey_ = std::move(key);
    reload();
}

void ConversationListView::loadEnded() {
    // Drops a selection whose conversation has gone from the archive. Both filters must be empty,
    // the settled one here and the applied one in dropsSelection; otherwise a conversation that is
    // only filtered out would be deselected.
    if (debouncedFilter_.empty() && model_.dropsSelection(services_.navigation.selectedChatID()))
        services_.navigation.setSelectedChatID(std::nullopt);
}

void ConversationListView::followState() {
    const ContentDisplayState state = model_.displayState();
    // Filter, sort and names make no sense for an archive without conversations. A filter that
    // matches nothing keeps the header enabled, so it can still be cleared.
    header_->setEnabled(!model_.isArchiveEmpty());
    if (state.kind() == ContentDisplayState::Kind::content) {
        stack_->setCurrentWidget(list_);
        if (placeholder_) {
            // deleteLater, because this may run while an event of the placeholder itself is still
            // being handled.
            placeholder_->deleteLater();
            placeholder_ = nullptr;
        }
        return;
    }
    PlaceholderOptions options;
    // An empty archive and a filter without matches both count as empty; the options give them
    // different texts, and only the first offers an import.
    if (model_.isArchiveEmpty()) {
        options.emptyTitle = QStringLiteral("No conversations yet");
        options.emptyMessage = QStringLiteral("Import a backup of your iPhone to start the archive.");
        options.emptySymbol = QStringLiteral("bubble.left.and.bubble.right");
        options.emptyBrandMark = true;
        options.emptyActionLabel = QStringLiteral("Import Backup\u2026");
        options.emptyAction = [router = &services_.router] { router->perform(AppCommand::importBackup); };
    } else {
        options.emptyTitle = QStringLiteral("No matches");
        options.emptyMessage = QStringLiteral("No conversation matches \u201C%1\u201D.")
                                   .arg(QString::fromStdString(model_.appliedFilter()));
        options.emptySymbol = QStringLiteral("magnifyingglass");
    }
    // The retry runs from the event loop, possibly after this view is gone; the guarded pointer
    // turns it into a no-op then.
    QPointer<ConversationListView> self(this);
    options.onRetry = [self] {
        // After the click has been handled: the retry may replace the placeholder it came from.
        QTimer::singleShot(0, [self] {
            if (self) self->reload();
        });
    };
    // Keeps a placeholder that already says the same, so repeated signals do not rebuild it. The
    // message is compared only in the empty state, where it changes with the filter while the
    // title stays "No matches".
    if (placeholder_ && placeholder_->state() == state && placeholder_->shownTitle() == options.emptyTitle &&
        (state.kind() != ContentDisplayState::Kind::empty || placeholder_->shownMessage() == options.emptyMessage)) {
        stack_->setCurrentWidget(placeholder_);
        return;
    }
    auto* placeholder = new ContentStatePlaceholder(state, std::move(options), stack_);
    placeholder->setObjectName(QStringLiteral("conversationPlaceholder"));
    stack_->addWidget(placeholder);
    // The new page is shown before the old one is given up, so the stack does not fall back to the
    // list in between.
    stack_->setCurrentWidget(placeholder);
    if (placeholder_) placeholder_->deleteLater();
    placeholder_ = placeholder;
}

// Brings the highlighted row in line with navigation. The flag is held throughout, so the
// selectionChanged this causes is not written back by choose.
void ConversationListView::followSelection() {
    if (followingSelection_) return;
    const auto conversation = model_.conversationContaining(services_.navigation.selectedChatID());
    const int row = conversation ? model_.rowOf(conversation->id) : -1;
    followingSelection_ = true;
    if (row >= 0) {
        const QModelIndex index = model_.index(row);
        // An already selected row is left alone, so the scroll position moves only when the
        // selection really changes.
        if (list_->currentIndex() != index || !list_->selectionModel()->isSelected(index)) {
            list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
            list_->scrollTo(index);
        }
    } else {
        // Only the highlight goes; navigation keeps its id. A row hidden by a filter is therefore
        // selected again when clearing the filter resets the model.
        list_->selectionModel()->clearSelection();
    }
    followingSelection_ = false;
}

void ConversationListView::choose(const QModelIndex& index) {
    const archive::ConversationSummary* conversation = model_.at(index.row());
    // Reached with an invalid index when the user deselects the row, which clears the selection in
    // navigation too.
    if (!index.isValid() || !conversation) {
        services_.navigation.setSelectedChatID(std::nullopt);
        return;
    }
    // A selection that names a merged chat of this conversation already chooses it.
    const auto current = model_.conversationContaining(services_.navigation.selectedChatID());
    // Example: navigation names chat 7, which the conversation with id 3 merges. Clicking that row
    // leaves 7 in place, so nothing that follows the selection reacts to a change that is none.
    if (current && current->id == conversation->id) return;
    services_.navigation.setSelectedChatID(conversation->id);
}

// A request may arrive before its conversation is listed. It then stays in navigation, and
// conversationsChanged calls here again after a later load.
void ConversationListView::tryRenameRequest() {
    const auto requested = services_.navigation.renameRequestChatID();
    if (!requested) return;
    const auto conversation = model_.conversationContaining(requested);
    if (!conversation || conversation->participants.empty()) return;
    // Cleared before the sheet opens. The change signal calls this function again, and it must
    // find no request then, or a second sheet would open.
    services_.navigation.setRenameRequestChatID(std::nullopt);
    openRenameSheet(conversation->participants.front());
}

void ConversationListView::openRenameSheet(const archive::Participant& participant) {
    // At most one sheet is open: asking for another rejects the first.
    if (renameSheet_) renameSheet_->reject();
    renameSheet_ =
        new RenameContactSheet(new RenameContactModel(participant), services_.host, services_.toasts, window());
    renameSheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(renameSheet_, &QDialog::finished, this, [this, sheet = renameSheet_] {
        // The handler compares against the sheet it was connected for, so a late finish of an
        // older sheet cannot clear the pointer to a newer one.
        if (renameSheet_ == sheet) renameSheet_ = nullptr;
    });
    renameSheet_->open();
}

void ConversationListView::setSuggestionCount(int count) {
    // The count is stored before paintSymbols, which reads it to decide on the dot.
    suggestionCount_ = count;
    namesButton_->setToolTip(count > 0 ? QStringLiteral("Review ") + counted(count, QStringLiteral("suggested name"),
                                                                             QStringLiteral("suggested names"))
                                       : QStringLiteral("Find names for numbers"));
    namesButton_->setAccessibleDescription(
        count > 0 ? counted(count, QStringLiteral("suggestion"), QStringLiteral("suggestions")) : QString());
    paintSymbols();
}

// The caller shows the menu and sees to its deletion. The conversation may be a reference into the
// model's list, which a load can replace while the menu is open, so the actions below capture
// copies and do not refer to it.
QMenu* ConversationListView::contextMenu(const archive::ConversationSummary& conversation) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("conversationMenu"));
    // Messages links exist only where some program on this desktop handles them.
    if (services_.links.hasHandler(QStringLiteral("imessage")) || services_.links.hasHandler(QStringLiteral("sms"))) {
        QAction* open = menu->addAction(QStringLiteral("Open in Messages"));
        const auto url = MessagesLink::url(conversation);
        // The menu item exists if either scheme has a handler, yet this conversation's link may
        // use the other one or there may be no link at all; the item is then disabled.
        open->setEnabled(url && services_.links.hasHandler(url->scheme()));
        connect(open, &QAction::triggered, this, [links = &services_.links, toasts = &services_.toasts, url] {
            if (url && links->open(*url)) toasts->post(QStringLiteral("Opened in Messages"), Toast::Kind::info, 3);
        });
    }
    const QString name = BidiText::name(conversation.name);
    connect(menu->addAction(QStringLiteral("Copy Name")), &QAction::triggered, this,
            [toasts = &services_.toasts, name] {
                QGuiApplication::clipboard()->setText(name);
                toasts->post(QStringLiteral("Copied"), Toast::Kind::success, 3);
            });
    if (conversation.isGroup) {
        // A group has several people to rename, so each gets an entry of its own; a one-to-one
        // conversation offers a single item for its first participant.
        QMenu* people = menu->addMenu(QStringLiteral("Rename Person"));
        people->setEnabled(!conversation.participants.empty());
        for (const archive::Participant& participant : conversation.participants)
            connect(people->addAction(participantDisplayName(participant) + QStringLiteral("\u2026")),
                    &QAction::triggered, this, [this, participant] { openRenameSheet(participant); });
    } else if (!conversation.participants.empty()) {
        connect(menu->addAction(QStringLiteral("Rename\u2026")), &QAction::triggered, this,
                [this, participant = conversation.participants.front()] { openRenameSheet(participant); });
    }
    addSuggestedNameItems(
        *menu, conversation, services_.host.names(),
        [host = &services_.host, toasts = &services_.toasts](const enrichment::NameSuggestionGroup& group) {
            const QString name = BidiText::isolatedName(group.name);
            // The outcome comes back through a callback, so it captures the host, the toasts and a
            // copy of the name, but not this view or the menu.
            host->names().accept(group, *host, [host, toasts, name](bool stored) {
                // A name that waits has been said by the application already.
                if (stored && !host->names().lastWriteKept()) {
                    toasts->post(QStringLiteral("Named ") + name, Toast::Kind::success, 3);
                }
            });
        },
        [navigation = &services_.navigation](const enrichment::NameSuggestionGroup& group) {
            SuggestedNameBanner::review(*navigation, group);
        });
    menu->addSeparator();
    // A hiding accepted and not in the archive yet is shown as it will be.
    const bool hidden = services_.host.pendingHiddenFromAssistants(conversation.chatIDs).value_or(model_.isHidden(conversation));
    connect(menu->addAction(hidden ? QStringLiteral("Show to Assistants") : QStringLiteral("Hide from Assistants")),
            &QAction::triggered, this, [this, conversation, hidden] { toggleHidden(conversation, hidden); });
    // The unfiled pseudo-conversation gets neither the export nor the cleanup item.
    if (!conversation.isUnfiled()) {
        menu->addSeparator();
        QAction* exportItem = menu->addAction(QStringLiteral("Export\u2026"));
        ConversationExporter* exporter = services_.exporter;
        exportItem->setEnabled(exporter && exporter->canExport());
        connect(exportItem, &QAction::triggered, this, [this, exporter, conversation] {
            // Selecting first brings the exported conversation on screen. The export itself uses
            // the captured copy and does not depend on that selection.
            services_.navigation.setSelectedChatID(conversation.id);
            // The row's own conversation, whatever transcript is on screen.
            if (exporter) exporter->exportConversation(conversation);
        });
        connect(menu->addAction(QStringLiteral("Show in Cleanup")), &QAction::triggered, this,
                [navigation = &services_.navigation, id = conversation.id] {
                    // The chat is set before the section changes, so it is in place when the
                    // cleanup section comes up. The remaining calls empty the search text, its
                    // tokens and the selected hit.
                    navigation->setSelectedCleanupChatID(id);
                    navigation->setSection(SidebarSection::cleanup);
                    navigation->setSearchText({});
                    navigation->setSearchTokens({});
                    navigation->setSelectedSearchHitID(std::nullopt);
                });
    }
    return menu;
}

// The flag is the state before the change, so its opposite is what gets sent, and a true value
// leads to the message that assistants can see the conversation again.
void ConversationListView::toggleHidden(const archive::ConversationSummary& conversation, bool hidden) {
    // The answer may come after this view is gone. The toasts are captured separately, so the
    // result is still announced then; only the reload needs the view.
    QPointer<ConversationListView> self(this);
    ToastCenter* toasts = &services_.toasts;
    const QString name = BidiText::isolatedName(conversation.name);
    services_.host.setHiddenFromAssistants(
        conversation.chatIDs, !hidden, [self, toasts, name, hidden](std::exception_ptr error) {
            // Waits: the application has said why.
            if (ArchiveHost::waits(error)) return;
            if (error) {
                toasts->post(QStringLiteral("The change could not be saved (%1).")
                                 .arg(QString::fromStdString(readErrorText(error))),
                             Toast::Kind::failure, 6);
                return;
            }
            toasts->post(hidden ? QStringLiteral("Assistants can see ") + name + QStringLiteral(" again")
                                : QStringLiteral("Hidden from assistants"),
                         Toast::Kind::success, 3);
            // The host does not raise the generation for this: reread the marks here.
            if (self) {
                // With the generation unchanged, load would reuse the snapshot and its old hidden
                // set, so that is dropped first. reload is called directly because followKey would
                // see an equal key and return.
                self->model_.forgetUnfilteredList();
                self->reload();
            }
        },
        {conversation.name});
}

void ConversationListView::followHover(std::optional<std::int64_t> previous, std::optional<std::int64_t> current) {
    // Only one row can fade out at a time. Moving quickly from A over B to C leaves B fading,
    // while A drops to zero at once.
    fadingOut_ = previous;
    const bool still = currentDesktopPreferences().reduceMotion;
    hoverIn_->stop();
    hoverOut_->stop();
    hoverIn_->setStartValue(0.0);
    hoverIn_->setEndValue(1.0);
    hoverOut_->setStartValue(1.0);
    hoverOut_->setEndValue(0.0);
    // With reduced motion neither animation starts; hoverStrength then gives 1 for the hovered row
    // and 0 for the others, and a single repaint shows it.
    if (still) {
        fadingOut_.reset();
        list_->viewport()->update();
        return;
    }
    // Entering from outside the rows starts only the fade in, leaving them only the fade out;
    // going from row to row runs both side by side.
    if (current) hoverIn_->start();
    if (previous) hoverOut_->start();
}

// The animations matter only while they run. Once stopped, the hovered row has full strength and
// any other row none, so a missed step leaves no half-lit row.
double ConversationListView::hoverStrength(std::int64_t id) const {
    if (model_.hoveredID() == id)
        return hoverIn_->state() == QAbstractAnimation::Running ? hoverIn_->currentValue().toDouble() : 1.0;
    if (fadingOut_ == id && hoverOut_->state() == QAbstractAnimation::Running)
        return hoverOut_->currentValue().toDouble();
    return 0.0;
}

void ConversationListView::followDateFormat() {
    const auto format = services_.settings.string(kDateFormatKey);
    // Only the exact stored value "absolute" turns absolute dates on; a missing setting or any
    // other value turns them off.
    delegate_->setAbsoluteDates(format && *format == "absolute");
    list_->viewport()->update();
}

// Watches the viewport for hover, the filter field for Escape and focus, and the list for focus.
// Apart from Escape nothing is consumed, so the widgets handle their events as usual.
bool ConversationListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport()) {
        if (event->type() == QEvent::MouseMove) {
            const auto* move = static_cast<QMouseEvent*>(event);
            const archive::ConversationSummary* conversation =
                model_.at(list_->indexAt(move->position().toPoint()).row());
            if (conversation) {
                model_.setHoveredID(conversation->id);
            } else if (model_.hoveredID()) {
                // The pointer is inside the viewport but over no row, for instance below the last
                // one, so no Leave event would come to end the hover.
                model_.leaveHover(*model_.hoveredID());
            }
        } else if (event->type() == QEvent::Leave && model_.hoveredID()) {
            model_.leaveHover(*model_.hoveredID());
        }
    } else if (watched == filterField_) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            services_.navigation.setConversationFilter({});
            // Returning true stops the key here, so Escape clears the filter without also reaching
            // the field or its parents.
            return true;
        }
        // The ring is drawn by the frame, which gets no focus event of its own and must be told to
        // repaint.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) filterFrame_->update();
    } else if (watched == list_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // The delegate asks for the list's focus while painting, so the rows are redrawn whenever
        // it changes.
        list_->viewport()->update();
    }
    return QWidget::eventFilter(watched, event);
}

void ConversationListView::changeEvent(QEvent* event) {
    // The icons are pixmaps with the colours painted in and do not follow the palette; they have
    // to be made again.
    if (event->type() == QEvent::PaletteChange) paintSymbols();
    // Whether the window is active also enters the delegate's focus callback, so the rows are
    // redrawn here too.
    if (event->type() == QEvent::ActivationChange) list_->viewport()->update();
    QWidget::changeEvent(event);
}

void ConversationListView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // This fill is the background of the rows as well, since the list and its viewport are
    // transparent.
    painter.fillRect(rect(), systemColors(isDarkAppearance(palette())).controlBackground);
}

// Rebuilds the header's icons from the current palette, pixel ratio and suggestion count. Call it
// after any change to the palette or the count.
void ConversationListView::paintSymbols() {
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    const qreal ratio = devicePixelRatioF();
    if (auto* glyph = findChild<QLabel*>(QStringLiteral("filterGlyph")))
        glyph->setPixmap(symbolPixmap(QStringLiteral("line.3.horizontal.decrease"), 14, colors.secondaryLabel, ratio));
    clearButton_->setIcon(QIcon(symbolPixmap(QStringLiteral("xmark.circle.fill"), 14, colors.tertiaryLabel, ratio)));
    sortButton_->setIcon(
        QIcon(symbolPixmap(QStringLiteral("arrow.up.arrow.down"), kListSymbolSize, colors.secondaryLabel, ratio)));
    QPixmap names = symbolPixmap(QStringLiteral("person.crop.circle.badge.questionmark"), kListSymbolSize,
                                 colors.secondaryLabel, ratio);
    if (suggestionCount_ > 0) {
        // The dot: suggestions wait for the owner.
        QPixmap dotted(QSize(kListSymbolSize + 3, kListSymbolSize + 1) * ratio);
        // Set before painting, so the coordinates below are logical: the symbol sits one pixel
        // down, and the dot covers 13 to 19 across and 0 to 6 down, over the top right corner.
        dotted.setDevicePixelRatio(ratio);
        dotted.fill(Qt::transparent);
        QPainter painter(&dotted);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.drawPixmap(0, 1, names);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tokenColor(ColorToken::mereViolet, palette()));
        painter.drawEllipse(QRectF(kListSymbolSize - 3, 0, 6, 6));
        // The painter must let go of the pixmap before it is copied and handed on.
        painter.end();
        names = dotted;
    }
    namesButton_->setIcon(QIcon(names));
    // A pixmap's size is in device pixels, so dividing by the ratio gives the logical size. The
    // button would otherwise squeeze the wider dotted icon into its default icon size.
    namesButton_->setIconSize(names.size() / ratio);
    namesButton_->setProperty("showsSuggestionDot", suggestionCount_ > 0);
}

}  // namespace cobaltmere::app
