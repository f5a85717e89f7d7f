#pragma once

// moc reads only the signals; the kit's headers use language features it cannot parse.
#ifndef Q_MOC_RUN
#include "Archive/Reader/ArchiveReader.h"
#endif

#include <QDate>
#include <QFrame>

#include <functional>
#include <optional>

class QCalendarWidget;
class QLabel;
class QPushButton;

namespace cobaltmere::app {

// The popover that jumps the transcript to a day: a calendar limited to the conversation's
// days and a "Jump" button (Return presses it). A Qt::Popup frame: a click elsewhere closes it.
// Each showing opens on the day of the last message; without a range there is no calendar and
// "Jump" jumps to the start of today. GUI thread only.
class JumpToDatePopover final : public QFrame {
    Q_OBJECT
public:
    using Range = archive::ArchiveReader::DateRange;
    static constexpr int width = 280;

    explicit JumpToDatePopover(QWidget* parent = nullptr);

    // The conversation's first and last message dates, as the loader knows them now.
    void setRange(std::optional<Range> range);
    // Shows the popover with its top edge under `anchor`'s bottom edge, right edges aligned
    // where the screen allows.
    void popUp(QWidget* anchor);
    // The day picked; today until a range is set.
    QDate date() const { return date_; }
    void setDate(QDate date);
    QCalendarWidget* calendar() const { return calendar_; }
    QPushButton* jumpButton() const { return jumpButton_; }
    // Closes the popover, then asks for the jump to the start of the picked day.
    void jump();

    // The start, in local time, of the day of `date`.
    static archive::ArchiveDate startOfDay(QDate date);
    static QDate dayOf(archive::ArchiveDate date);

signals:
    void jumpRequested(archive::ArchiveDate startOfDay);
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::optional<Range> range_;
    QDate date_;
    QLabel* title_;
    QCalendarWidget* calendar_;
    QPushButton* jumpButton_;
};

}  // namespace cobaltmere::app
