#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <QStyledItemDelegate>

#include <functional>

namespace cobaltmere::app {

class ConversationListModel;

// Paints the rows of the conversation list: avatar, name, date, a two-line snippet and the
// attachment badge, on a rounded hover or selection background. Every row has the same height,
// so the list lays out 10,000 rows without measuring them. Text from the archive is drawn as
// plain text. GUI thread only; the model must outlive the delegate.
class ConversationRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 66;
    static constexpr int kAvatarSize = 36;

    // `now` gives the moment dates are worded against; `emphasised` whether the selected row is
    // drawn as the focused selection (the list has focus in the active window); `hover` how
    // strongly a row shows its hover tint, 0 to 1 (none: the model's hovered row, fully).
    ConversationRowDelegate(const ConversationListModel& model, std::function<archive::ArchiveDate()> now,
                            std::function<bool()> emphasised, std::function<double(std::int64_t)> hover = {},
                            QObject* parent = nullptr);

    // Dates in full ("Mar 3, 2024 at 9:41 AM") rather than relative to today.
    void setAbsoluteDates(bool absolute) { absoluteDates_ = absolute; }
    bool absoluteDates() const { return absoluteDates_; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The row's accessible text, as assistive technology reads it.
    QString accessibleText(const archive::ConversationSummary& conversation) const;

private:
    const ConversationListModel& model_;
    const std::function<archive::ArchiveDate()> now_;
    const std::function<bool()> emphasised_;
    const std::function<double(std::int64_t)> hover_;
    bool absoluteDates_ = false;
};

}  // namespace cobaltmere::app
