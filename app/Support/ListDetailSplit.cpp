/*
 * Places a list and a detail side by side, with a grip over the divider to resize them. A drag
 * does not move the widgets itself: eventFilter writes the new width to the settings store, and
 * the store's change signal leads to relayout. Layout and painting both ask width(), which fits
 * the stored value to the room measured at the last resize.
 */
#include "Support/ListDetailSplit.h"

#include "Support/Accessibility.h"
#include "Support/Palettes.h"
#include "Support/ColorTokens.h"
#include "Support/SettingsStore.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {
namespace {

double limited(double width) {
    return std::clamp(width, ListDetailSplit::kMinimumWidth, ListDetailSplit::kMaximumWidth);
}

}  // namespace

ListDetailSplit::ListDetailSplit(SettingsStore& settings, QWidget* list, QWidget* detail, QWidget* parent)
    : QWidget(parent), settings_(settings), list_(list), detail_(detail) {
    list_->setParent(this);
    detail_->setParent(this);
    grip_ = new QWidget(this);
    grip_->setObjectName(QStringLiteral("splitGrip"));
    grip_->setCursor(Qt::SplitHCursor);  // Qt pairs the cursor with the grip: entering sets it, leaving restores it
    grip_->setAttribute(Qt::WA_NoSystemBackground, true);
    grip_->installEventFilter(this);
    hideFromAccessibility(grip_);
    connect(&settings_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kWidthKey)) relayout();
    });
    relayout();
}

double ListDetailSplit::listWidth(std::optional<double> storedWidth, std::optional<double> available) {
    const double stored = storedWidth && std::isfinite(*storedWidth) ? *storedWidth : kDefaultWidth;
    const double wanted = limited(stored);
    if (!available) return wanted;
    // In an 850-pixel split a stored 400 gives way to 850 - 1 - 480 = 369. At 700 the room is only
    // 219, so the list takes 280 and the detail shrinks to 419.
    const double room = *available - kDividerWidth - kDetailShare;
    const double width = std::min(room, wanted);
    // On a narrow window the list keeps its minimum and the detail gets what is left.
    return std::isnan(width) || width < kMinimumWidth ? kMinimumWidth : width;
}

double ListDetailSplit::storedWidth() const {
    const auto stored = settings_.number(kWidthKey);
    return stored ? *stored : kDefaultWidth;
}

double ListDetailSplit::width() const {
    return listWidth(settings_.number(kWidthKey), available_);
}

void ListDetailSplit::setStoredWidth(double width) {
    settings_.set(kWidthKey, width);
}

void ListDetailSplit::resizeEvent(QResizeEvent*) {
    // Qualified because this class's own width() is the list's width. Until the first resize
    // available_ is empty and only the fixed limits apply.
    available_ = static_cast<double>(QWidget::width());
    relayout();
}

void ListDetailSplit::relayout() {
    const int listWidth = static_cast<int>(std::lround(width()));
    const int height = QWidget::height();
    list_->setGeometry(0, 0, listWidth, height);
    const int detailLeft = listWidth + kDividerWidth;
    detail_->setGeometry(detailLeft, 0, std::max(0, QWidget::width() - detailLeft), height);
    // With a list of 320 the grip covers pixels 316 to 324, overlapping both neighbours, so it
    // must lie above them to get the mouse there.
    grip_->setGeometry(listWidth + kDividerWidth / 2 - kGripWidth / 2, 0, kGripWidth, height);
    grip_->raise();
    update();
}

void ListDetailSplit::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int listWidth = static_cast<int>(std::lround(width()));
    painter.fillRect(QRect(listWidth, 0, kDividerWidth, QWidget::height()),
                     systemColors(isDarkAppearance(palette())).separator);
}

bool ListDetailSplit::eventFilter(QObject* watched, QEvent* event) {
    if (watched != grip_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        // Global, because the grip moves during the drag and its local coordinates would shift
        // with it.
        pressX_ = mouse->globalPosition().x();
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!pressX_) return false;
        const double translation = mouse->globalPosition().x() - *pressX_;
        // A drag begins after one point of movement.
        if (!dragStartWidth_ && std::fabs(translation) < 1) return true;
        // Starts from the width in use, which a narrow window can make smaller than the stored
        // one. Movement counts from the press: from 320, +150 stores 420, and moving back to +50
        // stores 370.
        if (!dragStartWidth_) dragStartWidth_ = width();
        setStoredWidth(limited(*dragStartWidth_ + translation));
        return true;
    }
    case QEvent::MouseButtonRelease:
        pressX_.reset();
        dragStartWidth_.reset();
        return true;
    case QEvent::MouseButtonDblClick:
        setStoredWidth(kDefaultWidth);
        return true;
    default:
        return false;
    }
}

}  // namespace cobaltmere::app
