/*
 * Keeps one picked day, date_, and turns it into a jump request. The calendar's signals and
 * setDate write the day, and jump reads it. The calendar is shown only while a range is set;
 * otherwise the button works alone with the day already held. Closing is reported from hideEvent,
 * so closed is emitted whether the popover goes away by a jump or by a click elsewhere.
 */
#include "Views/Transcript/JumpToDatePopover.h"

#include "Support/ColorTokens.h"

#include <QCalendarWidget>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <chrono>

namespace cobaltmere::app {

JumpToDatePopover::JumpToDatePopover(QWidget* parent) : QFrame(parent, Qt::Popup), date_(QDate::currentDate()) {
    setObjectName(QStringLiteral("jumpToDatePopover"));
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    title_ = new QLabel(QStringLiteral("Jump to Date"));
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    layout->addWidget(title_);
    calendar_ = new QCalendarWidget;
    calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar_->setGridVisible(false);
    calendar_->setAccessibleName(QStringLiteral("Date"));
    calendar_->hide();
    layout->addWidget(calendar_);
    connect(calendar_, &QCalendarWidget::selectionChanged, this, [this] { date_ = calendar_->selectedDate(); });
    connect(calendar_, &QCalendarWidget::activated, this, [this](QDate date) {
        date_ = date;
        jump();
    });
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    jumpButton_ = new QPushButton(QStringLiteral("Jump"));
    jumpButton_->setDefault(true);
    jumpButton_->setAutoDefault(true);
    const QColor fill = tokenColor(ColorToken::mereVioletFill, false);
    jumpButton_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 5px;"
                                              " padding: 4px 14px; } QPushButton:pressed { background: %2; }")
                                   .arg(fill.name(), fill.darker(120).name()));
    row->addWidget(jumpButton_);
    layout->addLayout(row);
    connect(jumpButton_, &QPushButton::clicked, this, &JumpToDatePopover::jump);
}

archive::ArchiveDate JumpToDatePopover::startOfDay(QDate date) {
    return archive::archiveDate(static_cast<double>(date.startOfDay().toMSecsSinceEpoch()) / 1000.0);
}

// Floors rather than truncates, so times before 1970 keep their day: in UTC, -0.0004 seconds is
// -0.4 ms and becomes -1, still 31 December 1969, where truncation would give 0, already 1 January
// 1970.
QDate JumpToDatePopover::dayOf(archive::ArchiveDate date) {
    const double seconds = date.time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(seconds * 1000))).date();
}

void JumpToDatePopover::setRange(std::optional<Range> range) {
    range_ = range;
    calendar_->setVisible(range_.has_value());
    if (!range_) return;
    // The range goes in before the date, as the calendar holds its selection within its range.
    calendar_->setDateRange(dayOf(range_->first), dayOf(range_->last));
    setDate(dayOf(range_->last));
    adjustSize();
}

void JumpToDatePopover::setDate(QDate date) {
    date_ = date;
    if (range_) calendar_->setSelectedDate(date);
}

void JumpToDatePopover::popUp(QWidget* anchor) {
    adjustSize();
    QPoint at = anchor->mapToGlobal(QPoint(anchor->width() - width, anchor->height()));
    if (const QScreen* screen = anchor->screen()) {
        const QRect available = screen->availableGeometry();
        // On a screen from 0 to 1919, x stays between 0 and 1639. The inner max keeps the upper
        // bound from falling below the lower one on a very narrow screen, which std::clamp does
        // not allow.
        at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - width)));
    }
    move(at);
    show();
    if (range_) calendar_->setFocus();
    else jumpButton_->setFocus();
}

void JumpToDatePopover::jump() {
    // Worked out before hiding, since hide emits closed and a listener could change date_.
    // Listeners get closed first, then jumpRequested.
    const auto start = startOfDay(date_);
    hide();
    emit jumpRequested(start);
}

void JumpToDatePopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    emit closed();
}

void JumpToDatePopover::keyPressEvent(QKeyEvent* event) {
    // A plain frame does not press its default button on Return as a QDialog does, so the key is
    // handled here. Other keys, such as Escape, go to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        jump();
        return;
    }
    QFrame::keyPressEvent(event);
}

}  // namespace cobaltmere::app
