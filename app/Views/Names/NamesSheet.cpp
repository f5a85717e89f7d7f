/*
 * Shows the suggested names for numbers in a dialog that is modal over its parent: a header, a
 * panel for finding names that fades in, a content page, and a footer. What is shown comes from a
 * NamesSheetModel: most controls change that model, and its signals lead back to follow(),
 * followFooter() or followRowWidgets(), which bring the widgets into line. Row widgets are tracked
 * by handle key, not by row number, because the list resets and its rows move. The model key is
 * read off this thread, and each finished read gives the panel a new plan. After construction,
 * cameOnScreen() tells the model that the sheet is up and starts the wait before the list scrolls
 * to the focused key.
 */
#include "Views/Names/NamesSheet.h"

#include "App/ArchiveHost.h"
#include "Help/HelpTopicButton.h"
#include "Support/Appearance.h"
#include "Support/BackgroundRead.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Palettes.h"
#include "Views/Names/FindNamesPanel.h"
#include "Views/Names/NameSuggestionList.h"
#include "Views/Names/NamesLook.h"
#include "Views/Names/NamesSheetModel.h"
#include "Views/Names/NamesText.h"
#include "Views/Settings/SettingsForm.h"

#include <QApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <unicode/locid.h>

namespace cobaltmere::app {

namespace {

using NamesLook::Tone;
using SettingsForm::SymbolLabel;

// A plain line is drawn in the colour of its foreground role, so Mid makes it follow the palette,
// dark or light.
QFrame* sheetDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// A strip tinted with the brand colour over the window: the bulk bar's ground.
class TintedStrip final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is looked up at each paint from the current palette, so a change of theme
        // needs nothing stored or refreshed here.
        QColor tint = tokenColor(ColorToken::mereViolet, palette());
        tint.setAlphaF(0.06);
        painter.fillRect(rect(), tint);
    }
};

}  // namespace

// Builds every widget first and connects the signals after, then calls follow(), which touches
// nearly all of them. Only the page for an empty list is left out: rebuildEmpty() makes it when it
// is first needed.
NamesSheet::NamesSheet(Services services, std::optional<std::string> focusKey, QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("namesSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Names for numbers"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(720, 640);
    // Made before the widgets, because the list's model and delegate further down are built from
    // it.
    model_ = new NamesSheetModel(services_.host, std::move(focusKey), this);
    const QFont callout = NamesLook::callout(font());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    header_ = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(24, 24, 24, 24);
    headerRow->setSpacing(12);
    headerRow->addWidget(new SymbolLabel(QStringLiteral("person.crop.circle.badge.questionmark"), ColorToken::mereViolet,
                                         28, header_),
                         0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(NamesLook::label(QStringLiteral("Names for numbers"), NamesLook::title(font()), Tone::primary,
                                       false, header_));
    subtitle_ = NamesLook::label({}, callout, Tone::secondary, true, header_);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    titles->addWidget(subtitle_);
    headerRow->addLayout(titles, 1);
    headerRow->addSpacing(12);
    findButton_ = new QPushButton(QStringLiteral("Find Names\u2026"), header_);
    findButton_->setObjectName(QStringLiteral("findNamesButton"));
    // Buttons in a dialog are auto-default unless told otherwise, and Return would then press this
    // one whenever it had the focus. followPanel() decides what Return does.
    findButton_->setAutoDefault(false);
    findButton_->setToolTip(QStringLiteral("Look again, in the places switched on in Settings, Names"));
    headerRow->addWidget(findButton_, 0, Qt::AlignVCenter);
    column->addWidget(header_);

    // The panel, inset 24 left and right and 12 below.
    panelFrame_ = new QWidget(this);
    panelFrame_->setObjectName(QStringLiteral("panelFrame"));
    auto* panelInset = new QVBoxLayout(panelFrame_);
    panelInset->setContentsMargins(24, 0, 24, 12);
    FindNamesPanel::Actions actions;
    actions.hideStart = [this] { model_->setShowStartPanel(false); };
    actions.openSettings = services_.openSettings;
    // A key saved while the sheet is open is the one a pass uses.
    actions.freshPlan = [this](std::function<void(EnrichmentPlan)> then) { readKey(std::move(then)); };
    // This first plan is made before the key has been read; readKey() at the end of the
    // constructor replaces it.
    panel_ = new FindNamesPanel(services_.host, currentPlan(), std::move(actions), panelFrame_);
    panelInset->addWidget(panel_);
    panelOpacity_ = new QGraphicsOpacityEffect(panelFrame_);
    panelOpacity_->setOpacity(1.0);
    // The effect is switched on only while a fade runs. An enabled effect makes Qt draw the panel
    // through an offscreen picture at each repaint, which is of no use at full opacity.
    panelOpacity_->setEnabled(false);
    panelFrame_->setGraphicsEffect(panelOpacity_);
    panelFrame_->hide();
    reveal_ = new QVariantAnimation(this);
    reveal_->setDuration(kRevealMilliseconds);
    reveal_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(reveal_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { panelOpacity_->setOpacity(value.toDouble()); });
    // Runs only when a fade reaches its end, not when stop() cuts it short. It looks at
    // panelShown_ as it is then, so the frame is hidden after a fade out and stays after a fade
    // in.
    connect(reveal_, &QVariantAnimation::finished, this, [this] {
        panelOpacity_->setEnabled(false);
        if (!panelShown_) panelFrame_->hide();
    });
    column->addWidget(panelFrame_);
    column->addWidget(sheetDivider(this));

    // Content.
    content_ = new QStackedWidget(this);
    PlaceholderOptions failedOptions;
    failedOptions.onRetry = [this] { model_->load(true); };
    failed_ = new ContentStatePlaceholder(ContentDisplayState::failed({}), std::move(failedOptions), content_);
    failed_->setObjectName(QStringLiteral("failedPlaceholder"));
    loading_ = new ContentStatePlaceholder(ContentDisplayState::loading(), {}, content_);
    loading_->setObjectName(QStringLiteral("loadingPlaceholder"));
    loading_->setAccessibleName(QStringLiteral("Reading suggested names"));
    listPage_ = new QWidget(content_);
    auto* listColumn = new QVBoxLayout(listPage_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    bulkBar_ = new TintedStrip(listPage_);
    bulkBar_->setObjectName(QStringLiteral("bulkBar"));
    auto* bulkRow = new QHBoxLayout(bulkBar_);
    bulkRow->setContentsMargins(24, 10, 24, 10);
    bulkRow->setSpacing(12);
    bulkRow->addWidget(new SymbolLabel(QStringLiteral("person.crop.circle.badge.checkmark"), std::nullopt, 18, bulkBar_),
                       0, Qt::AlignVCenter);
    bulkText_ = NamesLook::label({}, callout, Tone::primary, true, bulkBar_);
    bulkText_->setObjectName(QStringLiteral("bulkText"));
    bulkRow->addWidget(bulkText_, 1);
    bulkRow->addSpacing(8);
    acceptAllButton_ = new QPushButton(QStringLiteral("Accept All Exact Matches"), bulkBar_);
    acceptAllButton_->setObjectName(QStringLiteral("acceptAllButton"));
    acceptAllButton_->setAutoDefault(false);
    acceptAllButton_->setToolTip(QStringLiteral(
        "Names only these numbers. A suggestion that another place disagrees with always waits for your decision."));
    bulkRow->addWidget(acceptAllButton_, 0, Qt::AlignVCenter);
    listColumn->addWidget(bulkBar_);
    list_ = new QListView(listPage_);
    list_->setObjectName(QStringLiteral("suggestionList"));
    list_->setFrameShape(QFrame::NoFrame);
    // Rows cannot be selected, but the list still has a current index that the arrow keys and
    // clicks move. That index decides which row gets the buttons in followRowWidgets().
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setMouseTracking(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    // Rows differ in height; laying them out in batches lets the first ones show before the rest
    // are measured.
    list_->setLayoutMode(QListView::Batched);
    // With 200 suggestions, for example, the rows are laid out in passes of 64, 64, 64 and 8.
    list_->setBatchSize(64);
    // The list's own ground is hidden: the rows lie on the sheet.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAccessibleName(QStringLiteral("Suggested names"));
    listModel_ = new NameSuggestionListModel(model_->names(), this);
    list_->setModel(listModel_);
    delegate_ = new NameSuggestionDelegate(*listModel_, *model_, list_);
    list_->setItemDelegate(delegate_);
    auto* listInset = new QHBoxLayout;
    listInset->setContentsMargins(18, 0, 18, 0);
    listInset->addWidget(list_);
    listColumn->addLayout(listInset, 1);
    content_->addWidget(failed_);
    content_->addWidget(loading_);
    content_->addWidget(listPage_);
    column->addWidget(content_, 1);
    column->addWidget(sheetDivider(this));

    // Footer.
    auto* footerBar = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footerBar);
    footerRow->setContentsMargins(24, 12, 24, 12);
    footerRow->setSpacing(8);
    footerSymbol_ = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), std::nullopt, 14, footerBar);
    footerRow->addWidget(footerSymbol_, 0, Qt::AlignVCenter);
    footer_ = NamesLook::label({}, callout, Tone::secondary, true, footerBar);
    footer_->setObjectName(QStringLiteral("footerMessage"));
    footerRow->addWidget(footer_, 1);
    footerRow->addSpacing(12);
    footerRow->addWidget(new HelpTopicButton(QStringLiteral("finding-names-for-numbers"),
                                             QStringLiteral("Help with finding names"), services_.settings, footerBar),
                         0, Qt::AlignVCenter);
    doneButton_ = new QPushButton(QStringLiteral("Done"), footerBar);
    doneButton_->setObjectName(QStringLiteral("doneButton"));
    footerRow->addWidget(doneButton_, 0, Qt::AlignVCenter);
    column->addWidget(footerBar);

    // The click only sets the model's flag. The panel appears when showStartPanelChanged brings
    // control to follow().
    connect(findButton_, &QPushButton::clicked, this, [this] { model_->setShowStartPanel(true); });
    connect(acceptAllButton_, &QPushButton::clicked, this, [this] { model_->acceptAllExact(); });
    connect(doneButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(model_, &NamesSheetModel::namesChanged, this, &NamesSheet::follow);
    connect(model_, &NamesSheetModel::showStartPanelChanged, this, &NamesSheet::follow);
    connect(model_, &NamesSheetModel::statusChanged, this, &NamesSheet::followFooter);
    connect(model_, &NamesSheetModel::editingChanged, this, &NamesSheet::followRowWidgets);
    // Typing changes no row widget and no page, so a repaint of the visible rows is enough.
    connect(model_, &NamesSheetModel::editTextChanged, list_->viewport(), [this] { list_->viewport()->update(); });
    connect(model_, &NamesSheetModel::pendingChanged, list_->viewport(), [this] { list_->viewport()->update(); });
    // Signing in or out changes what a plan is made from, so the panel gets a new one at once.
    connect(&services_.host.m365(), &M365Account::isSignedInChanged, this, [this] { panel_->setPlan(currentPlan()); });
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, &NamesSheet::followRowWidgets);
    connect(listModel_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // The index becomes invalid with the reset, so only its row number is kept for the slot
        // below.
        currentRow_ = list_->currentIndex().isValid() ? std::optional<int>(list_->currentIndex().row()) : std::nullopt;
        // The rows' widgets go with the old rows; a focus in them waits on the list.
        if (list_->isAncestorOf(QApplication::focusWidget())) list_->setFocus(Qt::OtherFocusReason);
    });
    // The view connected itself to this signal in setModel(), before this slot was connected, so
    // it has already dropped its current index and row widgets when this code runs.
    connect(listModel_, &QAbstractItemModel::modelReset, this, [this] {
        // The widgets went with the old rows: the editor goes back on the row with its key, and
        // the current row stays where it was, so the keyboard goes on with the row that moved up.
        editedKey_.reset();
        // Both keys are cleared because followRowWidgets() compares against them. Left as they
        // were, they would match the wanted state, and it would return without opening anything.
        actionsKey_.reset();
        // With five rows and the last one current, the saved row is 4. If that row goes, four
        // remain and min(4, 3) makes the new last row current. An empty list gets no current row.
        if (currentRow_ && listModel_->rowCount() > 0)
            list_->selectionModel()->setCurrentIndex(listModel_->index(std::min(*currentRow_, listModel_->rowCount() - 1)),
                                                     QItemSelectionModel::NoUpdate);
        // Setting the current index above may already have run this through currentChanged, and
        // then it finds nothing to do. It is needed when no index was set, to reopen the editor.
        followRowWidgets();
        // Groups that came after the wait for the focus still bring the focused row into view.
        if (focusWaited_ && !scrolledToFocus_) QTimer::singleShot(0, this, &NamesSheet::scrollToFocus);
    });
    // The sheet shows its first state before the key is asked for, so a slow keyring does not hold
    // it back.
    follow();
    readKey();
}

NamesSheet::~NamesSheet() = default;

// Puts a plan together from the settings, the account's state and the last key read. Nothing but
// the key is kept between calls, so call it again after a change instead of holding on to an old
// plan.
EnrichmentPlan NamesSheet::currentPlan() const {
    M365Account& account = services_.host.m365();
    return EnrichmentPlan::make(services_.settings, account.isConfigured(), account.isSignedIn(), llmKey_, true,
                                icu::Locale::getDefault());
}

// Reads the key again, then hands a new plan to the panel and to `then`, which may be empty.
// Without a key store `then` runs before this method returns; otherwise it runs later, so callers
// must not count on either order.
void NamesSheet::readKey(std::function<void(EnrichmentPlan)> then) {
    const std::shared_ptr<ModelKeyStore> keys = services_.host.modelKeys();
    if (!keys) {
        if (then) then(currentPlan());
        return;
    }
    // The keyring may prompt and wait for its owner: never on this thread, and one read at a time.
    static SerialExecutor* keyring = new SerialExecutor;
    // The executor is made once, shared by all sheets and never deleted, so reads asked for by two
    // sheets also wait for each other. The read captures its own shared pointer to the store,
    // which keeps the store alive until it is done.
    runRead<std::optional<enrichment::Secret>>(
        this, [keys] { return keys->load(); },
        [this, then = std::move(then)](ReadResult<std::optional<enrichment::Secret>> result) {
            // A failed read keeps the key from before. A successful one replaces it even with an
            // empty value, so a key that was removed does not live on in the plan.
            if (result.succeeded()) llmKey_ = std::move(*result.value);
            EnrichmentPlan plan = currentPlan();
            panel_->setPlan(plan);
            if (then) then(std::move(plan));
        },
        *keyring);
}

// To be called when the sheet is visible. The scroll waits kFocusScrollMilliseconds, and
// scrollToFocus() copes with rows that have not arrived by then.
void NamesSheet::cameOnScreen(bool opensFinding) {
    model_->shown(opensFinding);
    QTimer::singleShot(kFocusScrollMilliseconds, this, &NamesSheet::scrollToFocus);
}

void NamesSheet::scrollToFocus() {
    // Set before the early returns on purpose: if the key has no row yet, this tells the
    // modelReset slot to try again after each reset.
    focusWaited_ = true;
    const auto& key = model_->focusKey();
    if (!key || scrolledToFocus_) return;
    const auto row = listModel_->row(*key);
    if (!row) return;
    // The jump happens once. Later resets, such as after a name is accepted, must not pull the
    // list back from where the user has scrolled.
    scrolledToFocus_ = true;
    list_->scrollTo(listModel_->index(*row), QAbstractItemView::PositionAtTop);
}

// Null while the list page is up, since that page is a plain widget.
ContentStatePlaceholder* NamesSheet::placeholder() const {
    return qobject_cast<ContentStatePlaceholder*>(content_->currentWidget());
}

QWidget* NamesSheet::currentContent() const { return content_->currentWidget(); }

// Null when no row is being edited or when the edited key has left the list. The row is looked up
// from the key at each call, so the answer holds after rows have moved.
QWidget* NamesSheet::editor() const {
    if (!editedKey_) return nullptr;
    const auto row = listModel_->row(*editedKey_);
    return row ? list_->indexWidget(listModel_->index(*row)) : nullptr;
}

// A function given in the services takes precedence over the desktop's preference. It is asked at
// each call, so a change counts from the next time the panel moves.
bool NamesSheet::reducesMotion() const {
    return services_.reduceMotion ? services_.reduceMotion() : currentDesktopPreferences().reduceMotion;
}

// Brings the whole sheet into line with the model, whatever changed. It can be called at any time
// and repeatedly: followPanel() and rebuildEmpty() return early when their part already matches.
void NamesSheet::follow() {
    subtitle_->setText(model_->subtitle());
    findButton_->setVisible(model_->showsFindButton());
    switch (model_->content()) {
    case NamesSheetModel::Content::failed:
        // The error is dereferenced without a check, so content() may report failed only while
        // loadError() holds a value.
        failed_->setState(ContentDisplayState::failed(QString::fromStdString(*model_->names().loadError())));
        content_->setCurrentWidget(failed_);
        break;
    case NamesSheetModel::Content::loading: content_->setCurrentWidget(loading_); break;
    case NamesSheetModel::Content::list: {
        const std::int64_t exact = model_->exactMatchCount();
        bulkBar_->setVisible(exact > 0);
        if (exact > 0) bulkText_->setText(NamesText::bulkText(exact));
        acceptAllButton_->setEnabled(!model_->names().isWriting());
        content_->setCurrentWidget(listPage_);
        break;
    }
    case NamesSheetModel::Content::empty:
        // Must come before the page is set: empty_ does not exist until the first call, and a
        // later call may replace it.
        rebuildEmpty();
        content_->setCurrentWidget(empty_);
        break;
    }
    // Busy rows draw their buttons disabled.
    list_->viewport()->update();
    followPanel();
    followFooter();
}

void NamesSheet::rebuildEmpty() {
    const QString description = model_->emptyDescription();
    const bool action = model_->showsEmptyFindButton();
    // Joins what the page depends on into one string to compare. The same description with and
    // without the button gives two shapes, differing by the final "+", so either change leads to a
    // new page.
    const QString shape = description + (action ? QStringLiteral("+") : QString());
    if (empty_ && shape == emptyShape_) return;
    emptyShape_ = shape;
    PlaceholderOptions options;
    options.emptyTitle = QStringLiteral("No suggested names");
    options.emptySymbol = QStringLiteral("person.crop.circle.badge.questionmark");
    options.emptyMessage = description;
    if (action) {
        options.emptyActionLabel = QStringLiteral("Find Names\u2026");
        options.emptyAction = [this] { model_->setShowStartPanel(true); };
    }
    auto* made = new ContentStatePlaceholder(ContentDisplayState::empty(), std::move(options), content_);
    made->setObjectName(QStringLiteral("emptyPlaceholder"));
    content_->addWidget(made);
    if (empty_) {
        content_->removeWidget(empty_);
        // The click that led here may come from the button on this very page, so it is deleted
        // later from the event loop, not while its own handler is running.
        empty_->deleteLater();
    }
    empty_ = made;
}

void NamesSheet::followPanel() {
    const bool shown = model_->showsPanel();
    // With the panel up, Return belongs to Start, never to Done.
    doneButton_->setDefault(!model_->showStartPanel());
    // Auto-default goes off as well, because a dialog can make an auto-default button its default
    // when that button takes the focus.
    doneButton_->setAutoDefault(!model_->showStartPanel());
    if (shown) panel_->setPlan(currentPlan());
    if (shown == panelShown_) return;
    // Holds the state the panel is heading for, not whether the frame is visible: during a fade
    // out it is already false while the frame still shows. A repeated call therefore does not
    // restart the fade.
    panelShown_ = shown;
    reveal_->stop();
    if (reducesMotion()) {
        panelOpacity_->setEnabled(false);
        panelFrame_->setVisible(shown);
        return;
    }
    panelOpacity_->setEnabled(true);
    // Needed in both directions, as a panel that fades out has to stay visible until the finished
    // slot hides it.
    panelFrame_->show();
    // The easing starts slowly: after a quarter of the time it has gone 2 × 0.25² = 0.125 of the
    // way, so opacity is 0.125 when fading in and 0.875 when fading out.
    reveal_->setStartValue(shown ? 0.0 : 1.0);
    reveal_->setEndValue(shown ? 1.0 : 0.0);
    reveal_->start();
}

void NamesSheet::followFooter() {
    const auto kind = model_->footerKind();
    footer_->setText(model_->footerText());
    // A status gets one line and a hint or an error two, so a long text cannot push the list up.
    // At a line spacing of 16 pixels the limits are 16 and 32.
    footer_->setMaximumHeight(QFontMetrics(footer_->font()).lineSpacing() *
                              (kind == NamesSheetModel::FooterKind::status ? 1 : 2));
    // The cast holds because the constructor puts nothing but a SymbolLabel in this member.
    auto* symbol = static_cast<SymbolLabel*>(footerSymbol_);
    symbol->setVisible(kind != NamesSheetModel::FooterKind::hint);
    if (kind == NamesSheetModel::FooterKind::writeError) {
        symbol->set(QStringLiteral("exclamationmark.triangle.fill"), ColorToken::errorTint);
        NamesLook::setTone(footer_, Tone::error);
    } else {
        symbol->set(QStringLiteral("checkmark.circle.fill"), std::nullopt);
        NamesLook::setTone(footer_, Tone::secondary);
    }
}

// The edited row holds its editor; the current row, when it is another, its buttons. Widgets
// of rows that no longer qualify close first, then the new ones open and join the tab order
// right after the list.
void NamesSheet::followRowWidgets() {
    const auto keyOf = [this](const QModelIndex& index) -> std::optional<std::string> {
        if (!index.isValid() || index.row() >= listModel_->rowCount()) return std::nullopt;
        return listModel_->group(index.row()).handleKey;
    };
    std::optional<std::string> edited = model_->editingKey();
    // An edited key whose row is not in the list counts as no editing here; the model's own
    // editing key is left alone.
    if (edited && !listModel_->row(*edited)) edited.reset();
    std::optional<std::string> current = keyOf(list_->currentIndex());
    // A row gets either the editor or the buttons. If A is current and edited, it has only the
    // editor; when the current row moves to B, A keeps the editor and B gets the buttons.
    if (current == edited) current.reset();
    if (edited == editedKey_ && current == actionsKey_) return;
    const auto indexOf = [this](const std::optional<std::string>& key) -> QModelIndex {
        if (!key) return {};
        const auto row = listModel_->row(*key);
        return row ? listModel_->index(*row) : QModelIndex();
    };
    // A closing widget that holds the focus leaves it on the list, not on the window's next control.
    bool focusHere = false;
    const auto close = [&](const std::optional<std::string>& key) {
        const QModelIndex index = indexOf(key);
        if (!index.isValid()) return;
        if (QWidget* widget = list_->indexWidget(index); widget && widget->isAncestorOf(QApplication::focusWidget()))
            focusHere = true;
        list_->closePersistentEditor(index);
        delegate_->rowChanged(index);
    };
    // Both closings come before any opening. When editing starts on the current row, its buttons
    // and the editor share one index, and the view would keep the open widget instead of making a
    // new one.
    if (editedKey_ != edited) close(editedKey_);
    if (actionsKey_ != current) close(actionsKey_);
    if (focusHere) list_->setFocus(Qt::OtherFocusReason);
    const auto open = [&](const std::optional<std::string>& key) {
        const QModelIndex index = indexOf(key);
        if (!index.isValid()) return;
        delegate_->rowChanged(index);
        list_->openPersistentEditor(index);
        // Chains the tab order from the list through the row's controls: with two buttons it runs
        // list, first, second. Controls that cannot be reached with Tab are passed over.
        QWidget* previous = list_;
        if (QWidget* widget = list_->indexWidget(index))
            for (QWidget* child : widget->findChildren<QWidget*>())
                if (child->focusPolicy() & Qt::TabFocus) {
                    QWidget::setTabOrder(previous, child);
                    previous = child;
                }
    };
    if (editedKey_ != edited) open(edited);
    if (actionsKey_ != current) open(current);
    editedKey_ = edited;
    actionsKey_ = current;
    list_->viewport()->update();
}

// Gets the keys that the focused control did not take itself. While the panel shows another face
// than start, Escape and Return go on to QDialog as usual.
void NamesSheet::keyPressEvent(QKeyEvent* event) {
    // Escape with the start face up is the panel's Cancel, not the sheet's dismissal.
    if (event->key() == Qt::Key_Escape && model_->showStartPanel() &&
        panel_->face() == FindNamesPanel::Face::start) {
        panel_->cancel();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && model_->showStartPanel() &&
        panel_->face() == FindNamesPanel::Face::start) {
        if (panel_->startButton()->isEnabled()) panel_->start();
        // Return is used up even when Start is disabled, so it cannot reach QDialog and press some
        // other button.
        return;
    }
    QDialog::keyPressEvent(event);
}


}  // namespace cobaltmere::app
