#include "Views/Search/SearchResultsList.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Counted.h"
#include "Views/Search/SearchHitRow.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace cobaltmere::app {

namespace {

constexpr int kResultsHeaderHeight = 32;
constexpr int kAvatarSize = 24;
constexpr int kShowMoreHeight = 36;
constexpr int kSideInset = 12;

QFont withPixelSize(QFont font, int size, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

QString headerName(const std::optional<archive::ConversationSummary>& conversation) {
    return conversation ? QString::fromStdString(conversation->name) : QStringLiteral("No conversation");
}

// The shared avatar, seeded by the chat identifier as in the conversation list.
void paintAvatar(QPainter& painter, const QRect& rect, const archive::ConversationSummary& conversation, bool dark) {
    paintConversationAvatar(painter, QRectF(rect), QString::fromStdString(conversation.name),
                            QString::fromStdString(conversation.chatIdentifier), conversation.isGroup, dark);
}

}  // namespace

SearchResultsListModel::SearchResultsListModel(QObject* parent) : QAbstractListModel(parent) {}

QString SearchResultsListModel::senderName(const search::SearchHit& hit,
                                           const std::optional<archive::ConversationSummary>& conversation) {
    if (hit.isFromMe) return QStringLiteral("You");
    if (hit.senderHandleID && conversation) {
        for (const archive::Participant& participant : conversation->participants) {
            if (participant.handleID == *hit.senderHandleID) return QString::fromStdString(participant.displayName());
        }
    }
    if (!conversation || conversation->isGroup) return QStringLiteral("Unknown sender");
    return QString::fromStdString(conversation->name);
}

void SearchResultsListModel::rebuild(const SearchModel& model, const std::vector<archive::ConversationSummary>& conversations) {
    beginResetModel();
    rows_.clear();
    if (const std::optional<QString> issue = model.issueText()) {
        rows_.push_back(Row{RowKind::issue, std::nullopt, 0, nullptr, *issue});
    }
    // Group rows point into the model's own hits, in the same order.
    std::map<std::int64_t, const search::SearchHit*> held;
    for (const search::SearchHit& hit : model.hits()) held.emplace(hit.messageID, &hit);
    for (const SearchResultGroup& group : model.groups(conversations)) {
        rows_.push_back(Row{RowKind::header, group.conversation, static_cast<int>(group.hits.size()), nullptr,
                            headerName(group.conversation)});
        for (const search::SearchHit& hit : group.hits) {
            rows_.push_back(Row{RowKind::hit, std::nullopt, 0, held[hit.messageID], senderName(hit, group.conversation)});
        }
    }
    if (model.hasMore()) rows_.push_back(Row{RowKind::showMore, std::nullopt, 0, nullptr, QStringLiteral("Show More")});
    showMoreEnabled_ = !model.isSearching();
    endResetModel();
}

int SearchResultsListModel::rowOfMessage(std::int64_t messageID) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].kind == RowKind::hit && rows_[i].hit->messageID == messageID) return static_cast<int>(i);
    }
    return -1;
}

int SearchResultsListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SearchResultsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case kindRole: return static_cast<int>(row.kind);
    case messageIDRole: return row.hit ? QVariant(static_cast<qlonglong>(row.hit->messageID)) : QVariant();
    case Qt::DisplayRole: return row.text;
    case Qt::AccessibleTextRole:
        if (row.kind == RowKind::hit) return SearchHitRow::accessibleLabel(*row.hit, row.text);
        if (row.kind == RowKind::header) {
            return row.text + QStringLiteral(", ") + counted(row.count, QStringLiteral("result"), QStringLiteral("results"));
        }
        return row.text;
    default: return {};
    }
}

Qt::ItemFlags SearchResultsListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (row.kind == RowKind::hit) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (row.kind == RowKind::showMore) return showMoreEnabled_ ? Qt::ItemIsEnabled : Qt::NoItemFlags;
    return Qt::ItemIsEnabled;
}

QSize SearchResultsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultsListModel*>(index.model());
    const auto& row = model->rows()[static_cast<std::size_t>(index.row())];
    const int width = option.rect.width() > 0 ? option.rect.width()
                      : option.widget      ? static_cast<const QAbstractItemView*>(option.widget)->viewport()->width()
                                           : 320;
    switch (row.kind) {
    case SearchResultsListModel::RowKind::issue: {
        const QFontMetrics metrics(withPixelSize(option.font, 13));
        const QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(40, width - 2 * kSideInset - 22), 10000),
                                                  Qt::TextWordWrap, row.text);
        return QSize(width, bounds.height() + 12);
    }
    case SearchResultsListModel::RowKind::header: return QSize(width, kResultsHeaderHeight);
    case SearchResultsListModel::RowKind::hit: return QSize(width, SearchHitRow::height(*row.hit, width, option.font));
    case SearchResultsListModel::RowKind::showMore: return QSize(width, kShowMoreHeight);
    }
    return QSize(width, kResultsHeaderHeight);
}

void SearchResultsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultsListModel*>(index.model());
    const auto& row = model->rows()[static_cast<std::size_t>(index.row())];
    const bool dark = isDarkAppearance(option.palette);
    const SystemColors& colors = systemColors(dark);
    const QRect rect = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    switch (row.kind) {
    case SearchResultsListModel::RowKind::issue: {
        const QColor tint = tintedTextColor(ColorToken::warningTint, dark);
        const QRect inner = rect.adjusted(kSideInset, 6, -kSideInset, -6);
        painter->drawPixmap(QPoint(inner.left(), inner.top() + 1),
                            symbolPixmap(QStringLiteral("exclamationmark.triangle"), 14, tint, painter->device()->devicePixelRatioF()));
        painter->setPen(tint);
        painter->setFont(withPixelSize(option.font, 13));
        painter->drawText(inner.adjusted(22, 0, 0, 0), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, row.text);
        break;
    }
    case SearchResultsListModel::RowKind::header: {
        QRect inner = rect.adjusted(kSideInset, 2, -kSideInset, -2);
        int x = inner.left();
        if (row.conversation) {
            paintAvatar(*painter, QRect(x, inner.center().y() - kAvatarSize / 2, kAvatarSize, kAvatarSize), *row.conversation,
                        isDarkAppearance(option.palette));
            x += kAvatarSize + 8;
        }
        const QFont badgeFont = withPixelSize(option.font, 10);
        const QString count = QLocale().toString(row.count);
        const QFontMetrics badgeMetrics(badgeFont);
        const int badgeWidth = badgeMetrics.horizontalAdvance(count) + 12;
        const int badgeHeight = badgeMetrics.height() + 2;
        const QRectF badge(inner.right() - badgeWidth, inner.center().y() - badgeHeight / 2.0, badgeWidth, badgeHeight);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tokenColor(ColorToken::badgeIdleTint, dark));
        painter->drawRoundedRect(badge, badgeHeight / 2.0, badgeHeight / 2.0);
        painter->setPen(colors.secondaryLabel);
        painter->setFont(badgeFont);
        painter->drawText(badge, Qt::AlignCenter, count);
        const QFont nameFont = withPixelSize(option.font, 13, QFont::DemiBold);
        const int nameWidth = std::max(0, static_cast<int>(badge.left()) - 8 - x);
        painter->setFont(nameFont);
        painter->setPen(colors.label);
        painter->drawText(QRect(x, inner.top(), nameWidth, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(nameFont).elidedText(row.text, Qt::ElideRight, nameWidth));
        break;
    }
    case SearchResultsListModel::RowKind::hit: {
        const bool selected = option.state & QStyle::State_Selected;
        if (selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(colors.selection);
            painter->drawRoundedRect(QRectF(rect.adjusted(6, 1, -6, -1)), 6, 6);
        } else if (option.state & QStyle::State_MouseOver) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(tokenColor(ColorToken::hoverTint, dark));
            painter->drawRoundedRect(QRectF(rect.adjusted(6, 1, -6, -1)), 6, 6);
        }
        SearchHitRow::paint(*painter, rect, *row.hit, row.text, option.palette, option.font, selected);
        break;
    }
    case SearchResultsListModel::RowKind::showMore: {
        const bool enabled = model->flags(index) & Qt::ItemIsEnabled;
        painter->setPen(enabled ? colors.link : colors.disabledLabel);
        painter->setFont(withPixelSize(option.font, 13));
        painter->drawText(rect, Qt::AlignCenter, row.text);
        break;
    }
    }
    painter->restore();
}

}  // namespace cobaltmere::app
