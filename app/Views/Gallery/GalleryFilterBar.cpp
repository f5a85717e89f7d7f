/*
 * Builds the gallery's filter strip and keeps it in step with the gallery model. A click or menu
 * choice calls setKind, setMissingOnly or setSort on the model, and the model's filtersChanged
 * signal runs syncFromModel, which writes the model's state back into the controls. Width follows
 * a separate path: resizeEvent asks layoutFor for an arrangement and applyLayout shows, hides or
 * restyles the controls without touching the filters. The segments and the pop-up menu both exist
 * for the life of the bar and hold the same kind, so either can take over on a resize.
 */
#include "Views/Gallery/GalleryFilterBar.h"

#include "Support/ColorTokens.h"
#include "Support/Symbols.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Gallery/GalleryModel.h"

#include <QActionGroup>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QResizeEvent>
#include <QToolButton>

#include <cmath>

namespace cobaltmere::app {

namespace {

using KindFilter = GalleryModel::KindFilter;
using Sort = GalleryModel::Sort;

// A position in this array is also the button id and the combo box row, so a click is turned back
// into a kind by indexing it. syncFromModel walks this array with a literal 5 and kSorts with a
// literal 3, so a new entry needs those raised as well.
constexpr KindFilter kKinds[] = {KindFilter::all, KindFilter::photos, KindFilter::videos, KindFilter::audio, KindFilter::documents};
constexpr Sort kSorts[] = {Sort::newest, Sort::largest, Sort::conversation};

QString kindTitle(KindFilter kind) {
    switch (kind) {
    case KindFilter::all: return QStringLiteral("All");
    case KindFilter::photos: return QStringLiteral("Photos");
    case KindFilter::videos: return QStringLiteral("Videos");
    case KindFilter::audio: return QStringLiteral("Audio");
    case KindFilter::documents: return QStringLiteral("Documents");
    }
    return {};
}

QString sortTitleOf(Sort sort) {
    switch (sort) {
    case Sort::newest: return QStringLiteral("Newest");
    case Sort::largest: return QStringLiteral("Largest");
    case Sort::conversation: return QStringLiteral("Conversation");
    }
    return {};
}

// The palette's colour is baked into the pixmap, so an icon made here does not follow a later
// palette change; refreshIcons has to make it again.
QIcon filterSymbolIcon(const QString& name, const QPalette& palette) {
    return QIcon(symbolPixmap(name, 16, AttachmentPainting::primary(palette), 2));
}

}  // namespace

// Limits are tested from the widest down and the first match wins: 720 fails 780, passes 700 and
// gives iconToggle. NaN, for which every >= test is false, gets the narrowest arrangement
// explicitly.
GalleryFilterBar::Layout GalleryFilterBar::layoutFor(std::optional<double> width) {
    if (!width) return Layout::full;
    if (std::isnan(*width)) return Layout::compact;
    if (*width >= 780) return Layout::full;
    if (*width >= 700) return Layout::iconToggle;
    if (*width >= 640) return Layout::iconControls;
    if (*width >= 460) return Layout::kindMenu;
    return Layout::compact;
}

// The model is kept by reference and must outlive the bar.
GalleryFilterBar::GalleryFilterBar(GalleryModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    // The bar chooses an arrangement for whatever width it gets; it never asks for more.
    row->setSizeConstraint(QLayout::SetNoConstraint);
    row->setSpacing(12);

    segments_ = new QWidget(this);
    segments_->setAccessibleName(QStringLiteral("Show"));
    auto* segmentRow = new QHBoxLayout(segments_);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    segmentGroup_ = new QButtonGroup(this);
    segmentGroup_->setExclusive(true);
    kindMenu_ = new QComboBox(this);
    kindMenu_->setAccessibleName(QStringLiteral("Show"));
    int index = 0;
    for (const auto kind : kKinds) {
        auto* button = new QToolButton(segments_);
        button->setText(kindTitle(kind));
        button->setCheckable(true);
        button->setAutoRaise(false);
        segmentRow->addWidget(button);
        segmentGroup_->addButton(button, index);
        kindMenu_->addItem(kindTitle(kind));
        ++index;
    }
    // idClicked and activated fire for the user's action but not for setChecked or
    // setCurrentIndex, so syncFromModel can set both pickers without calling setKind again.
    connect(segmentGroup_, &QButtonGroup::idClicked, this, [this](int id) { model_.setKind(kKinds[id]); });
    connect(kindMenu_, &QComboBox::activated, this, [this](int id) { model_.setKind(kKinds[id]); });

    missing_ = new QToolButton(this);
    missing_->setText(QStringLiteral("Missing only"));
    missing_->setCheckable(true);
    missing_->setToolTip(QStringLiteral("Show only attachments that were not in the last backup"));
    missing_->setAccessibleName(QStringLiteral("Missing only"));
    connect(missing_, &QToolButton::toggled, this, [this](bool on) { model_.setMissingOnly(on); });

    sort_ = new QToolButton(this);
    sort_->setPopupMode(QToolButton::InstantPopup);
    sort_->setToolTip(QStringLiteral("Sort attachments"));
    sortMenu_ = new QMenu(sort_);
    auto* sortGroup = new QActionGroup(sortMenu_);
    for (const auto sort : kSorts) {
        QAction* action = sortMenu_->addAction(sortTitleOf(sort));
        action->setCheckable(true);
        sortGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, sort] { model_.setSort(sort); });
    }
    sort_->setMenu(sortMenu_);

    row->addWidget(segments_);
    row->addWidget(kindMenu_);
    row->addWidget(missing_);
    row->addWidget(sort_);
    row->addStretch(1);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    // The first state is set by hand, since filtersChanged reports only later changes. applyLayout
    // is needed too: resizeEvent skips an arrangement equal to layout_, which starts as full, so a
    // wide bar would otherwise show both kind pickers.
    connect(&model_, &GalleryModel::filtersChanged, this, &GalleryFilterBar::syncFromModel);
    refreshIcons();
    syncFromModel();
    applyLayout();
}

// isHidden reflects the explicit setVisible call, so this answers correctly even before the window
// is on screen, when isVisible would still be false.
bool GalleryFilterBar::kindIsSegmented() const { return !segments_->isHidden(); }
bool GalleryFilterBar::missingShowsText() const { return missing_->toolButtonStyle() != Qt::ToolButtonIconOnly; }
bool GalleryFilterBar::sortShowsText() const { return sort_->toolButtonStyle() != Qt::ToolButtonIconOnly; }
QString GalleryFilterBar::sortTitle() const { return sort_->text(); }

void GalleryFilterBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const auto next = layoutFor(event->size().width());
    // Most steps of a drag stay within one arrangement (790 to 785 is still full), and then no
    // control is touched.
    if (next != layout_) {
        layout_ = next;
        applyLayout();
    }
}

void GalleryFilterBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) refreshIcons();
    QWidget::changeEvent(event);
}

// Narrowing does not simply remove text step by step. At 650 the segments stay and both buttons
// show icons only; at 500 the segments give way to the menu, which frees enough room for both
// texts to return; below 460 the menu stays and the texts go again.
void GalleryFilterBar::applyLayout() {
    const bool segmented = layout_ == Layout::full || layout_ == Layout::iconToggle || layout_ == Layout::iconControls;
    const bool missingIconOnly = layout_ == Layout::iconToggle || layout_ == Layout::iconControls || layout_ == Layout::compact;
    const bool sortIconOnly = layout_ == Layout::iconControls || layout_ == Layout::compact;
    segments_->setVisible(segmented);
    kindMenu_->setVisible(!segmented);
    missing_->setToolButtonStyle(missingIconOnly ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    sort_->setToolButtonStyle(sortIconOnly ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
}

// A kind not found in kKinds falls back to index 0, which is All.
void GalleryFilterBar::syncFromModel() {
    int kindIndex = 0;
    for (int index = 0; index < 5; ++index)
        if (kKinds[index] == model_.kind()) kindIndex = index;
    if (auto* button = segmentGroup_->button(kindIndex)) button->setChecked(true);
    kindMenu_->setCurrentIndex(kindIndex);
    {
        // Unlike idClicked, toggled also fires when code changes the state, so without the blocker
        // this line would call setMissingOnly from inside the model's own change signal.
        const QSignalBlocker block(missing_);
        missing_->setChecked(model_.missingOnly());
    }
    const auto actions = sortMenu_->actions();
    for (int index = 0; index < 3 && index < actions.size(); ++index) actions[index]->setChecked(kSorts[index] == model_.sort());
    // The text is set even when the button shows only its icon, so it is ready when the bar
    // widens, and the accessible name still tells which sort is active.
    sort_->setText(sortTitleOf(model_.sort()));
    sort_->setAccessibleName(sortTitleOf(model_.sort()));
}

void GalleryFilterBar::refreshIcons() {
    missing_->setIcon(filterSymbolIcon(QStringLiteral("icloud.slash"), palette()));
    sort_->setIcon(filterSymbolIcon(QStringLiteral("arrow.up.arrow.down"), palette()));
    // The switch stays visibly pressed while on; the sort button's arrows already say it opens a menu.
    const QColor violet = tokenColor(ColorToken::mereViolet, palette());
    // HexArgb keeps the alpha of the fill in the colour string; the plain name() used for the
    // border leaves alpha out.
    missing_->setStyleSheet(QStringLiteral("QToolButton:checked { background: %1; border: 1px solid %2; border-radius: 4px; }")
                                .arg(AttachmentPainting::withAlpha(violet, 0.22).name(QColor::HexArgb), violet.name()));
    sort_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
}

}  // namespace cobaltmere::app
