#pragma once

#include "Views/Search/SearchModel.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <vector>

namespace cobaltmere::app {

// The rows of the results list, flat: the line about ignored filters, then per conversation its
// header and its hits, then "Show More". GUI thread only.
class SearchResultsListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum class RowKind { issue, header, hit, showMore };
    enum Role { kindRole = Qt::UserRole + 1, messageIDRole };

    struct Row {
        RowKind kind = RowKind::hit;
        // For headers: the group's conversation and its hit count.
        std::optional<archive::ConversationSummary> conversation;
        int count = 0;
        const search::SearchHit* hit = nullptr;
        QString text;  // the issue line, the sender, or the header's name
    };

    explicit SearchResultsListModel(QObject* parent = nullptr);

    // Rebuilds the rows from the model's hits ("Show More" is disabled while the model searches).
    // The rows point into the model's hits, which must stay unchanged until the next rebuild.
    void rebuild(const SearchModel& model, const std::vector<archive::ConversationSummary>& conversations);

    const std::vector<Row>& rows() const { return rows_; }
    // The row of a hit's message, or -1.
    int rowOfMessage(std::int64_t messageID) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The sender text of a hit: "You", the participant's name or address, "Unknown sender", or
    // the conversation's name for a one-to-one conversation.
    static QString senderName(const search::SearchHit& hit, const std::optional<archive::ConversationSummary>& conversation);

private:
    std::vector<Row> rows_;
    bool showMoreEnabled_ = true;
};

// Paints every kind of row of the results list.
class SearchResultsDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace cobaltmere::app
