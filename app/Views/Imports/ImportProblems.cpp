/*
 * Shows an import's problems as a two-level tree that grows with its content. The model maps the
 * shared, read-only groups to rows: a group with several problems opens to its members, a group of
 * one is a plain row, and a closing line may stand in for what exceeds a limit. The delegate reads
 * those rows through the model's roles, and its measuring and painting share the same width and
 * height helpers, which must agree or text is cut off. The section puts a header above the tree
 * and a footer below it, and refits the tree's height when a row opens or closes or the width
 * changes.
 */
#include "Views/Imports/ImportProblems.h"

#include "Import/ImportProgress.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Imports/ImportWording.h"
#include "Views/Imports/SecondaryText.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace cobaltmere::app {

namespace {

// internalId: 0 for top-level rows, else the parent group's position plus one.
constexpr quintptr kTopLevel = 0;

// Rows from this number on are not groups: rowCount() puts the limit line there and kindOf()
// recognises it by the same bound, so both have to go through this function.
std::size_t shownGroups(const ProblemGroups& groups) { return std::min(groups.size(), kProblemGroupLimit); }

std::size_t shownMembers(const archive::ImportReport::ProblemGroup& group) {
    return std::min(group.count(), kProblemsPerGroupLimit);
}

// The reason's rectangle in a row of `width`, wrapped, and the fonts a row draws with.
struct ProblemRowFonts {
    // Pixel sizes are fixed below, so the row heights and the fonts stay in proportion whatever
    // size the view's own font has.
    QFont callout;
    QFont caption;
    QFont mono;
    explicit ProblemRowFonts(const QFont& base) : callout(base), caption(base), mono(base) {
        callout.setPixelSize(12);
        caption.setPixelSize(11);
        mono.setPixelSize(11);
        mono.setFamily(QStringLiteral("monospace"));
        // The hint steers Qt to a fixed-pitch font when no family of that name is installed.
        mono.setStyleHint(QFont::Monospace);
    }
};

// The height of a row whose reason takes one line; sizeHint() adds to it for each further line.
// Members and limit lines have the second height, which fitTree() also counts on.
constexpr int kProblemRowHeight = 40;
constexpr int kLineRowHeight = 22;
// A reason wraps to at most this many lines; a longer one is elided, and its tooltip has it all.
constexpr int kReasonLines = 3;

int reasonHeight(const QFont& callout, const QString& reason, int width) {
    const QFontMetrics metrics(callout);
    // The rectangle is made far taller than any row so that only the width limits the text. The
    // floor of 40 keeps the wrapping sensible when a narrow or not yet laid out tree gives a tiny
    // or negative width.
    const int wrapped = metrics.boundingRect(QRect(0, 0, std::max(width, 40), 10'000), Qt::TextWordWrap, reason).height();
    return std::min(wrapped, kReasonLines * metrics.lineSpacing());
}

// The width a top-level row's reason has beside its mark and badge.
int reasonWidth(const QStyleOptionViewItem& option, const QModelIndex& index, const ProblemRowFonts& fonts) {
    // When the tree asks for a size, the option's rectangle may have no width yet. The viewport's
    // width less one indentation then stands in, since top-level rows sit one step in under a
    // decorated root.
    int width = option.rect.width();
    if (const auto* tree = qobject_cast<const QTreeView*>(option.widget); tree != nullptr && width <= 0) {
        width = tree->viewport()->width() - tree->indentation();
    }
    // Mirrors paint(): margins of 4 and 8, the 14-pixel mark, a gap of 8, and 1 because
    // QRect::right() lies one pixel inside the edge. A row 400 wide leaves 365 for the reason,
    // which is what paint() gets from right - left.
    width -= 4 + 8 + 14 + 8 + 1;
    const QString badge = index.data(ProblemGroupsModel::badgeRole).toString();
    // The badge has 12 pixels of padding in all and a gap of 8 before it: a text 30 wide takes 50,
    // so 365 becomes 315. A change to these numbers has to be made in paint() as well.
    if (!badge.isEmpty()) width -= QFontMetrics(fonts.caption).horizontalAdvance(badge) + 12 + 8;
    return width;
}

}  // namespace

ProblemGroupsModel::ProblemGroupsModel(std::shared_ptr<const ProblemGroups> groups, QObject* parent)
    : QAbstractItemModel(parent), groups_(std::move(groups)) {}

// A child index carries its parent's row plus one as its id: children of the group in row 2 carry
// 3, and parent() turns 3 back into row 2. The added one keeps children of row 0 apart from
// top-level rows, whose id is 0. Rows outside rowCount() give an invalid index.
QModelIndex ProblemGroupsModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0 || row >= rowCount(parent)) return {};
    if (!parent.isValid()) return createIndex(row, 0, kTopLevel);
    return createIndex(row, 0, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex ProblemGroupsModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kTopLevel) return {};
    // Has to carry the same row, column and id as the index that index() makes for the group, or
    // the view would treat them as different items.
    return createIndex(static_cast<int>(child.internalId() - 1), 0, kTopLevel);
}

int ProblemGroupsModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        const std::size_t shown = shownGroups(*groups_);
        // The limit line is a row of its own after the last shown group, present only when there
        // is a text for it.
        return static_cast<int>(shown + (groupsLimitLine(groups_->size()) ? 1 : 0));
    }
    // Only a group with several problems has children. Members, single problems and limit lines
    // stop here, before the row number is used to look up a group.
    if (parent.internalId() != kTopLevel || kindOf(parent) != Kind::group) return 0;
    const auto& group = (*groups_)[static_cast<std::size_t>(parent.row())];
    return static_cast<int>(shownMembers(group) + (groupRowsLimitLine(group.count()) ? 1 : 0));
}

int ProblemGroupsModel::columnCount(const QModelIndex&) const { return 1; }

bool ProblemGroupsModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

// Expects a valid index; data() checks that first. The bound is tested before the lookup because a
// limit line's row does not stand for a shown group.
ProblemGroupsModel::Kind ProblemGroupsModel::kindOf(const QModelIndex& index) const {
    if (index.internalId() == kTopLevel) {
        if (static_cast<std::size_t>(index.row()) >= shownGroups(*groups_)) return Kind::limitLine;
        // A group of one is shown as the problem itself, so the owner need not open a row to find
        // a single entry.
        return (*groups_)[static_cast<std::size_t>(index.row())].count() == 1 ? Kind::problem : Kind::group;
    }
    const auto& group = (*groups_)[index.internalId() - 1];
    return static_cast<std::size_t>(index.row()) >= shownMembers(group) ? Kind::limitLine : Kind::member;
}

QVariant ProblemGroupsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Kind kind = kindOf(index);
    // Answered before the branches below, since the delegate asks each row for its kind to choose
    // a height and a way of drawing.
    if (role == kindRole) return static_cast<int>(kind);
    if (kind == Kind::limitLine) {
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
        if (index.internalId() == kTopLevel) return groupsLimitLine(groups_->size()).value_or(QString());
        return groupRowsLimitLine((*groups_)[index.internalId() - 1].count()).value_or(QString());
    }
    if (kind == Kind::member) {
        const auto& problem = (*groups_)[index.internalId() - 1].problems[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole || role == locationRole || role == Qt::AccessibleTextRole) {
            return problemLocation(problem);
        }
        return {};
    }
    const auto& group = (*groups_)[static_cast<std::size_t>(index.row())];
    switch (role) {
    case severityRole: return QString::fromStdString(group.severity);
    case Qt::DisplayRole:
    case reasonRole: return problemReason(group.reason);
    case Qt::ToolTipRole:
        return (problemReason(group.reason) + QStringLiteral("\n") +
                (kind == Kind::problem ? problemLocation(group.problems.front()) : QString::fromStdString(group.stage)))
            .toHtmlEscaped();
    case locationRole:
        // A single problem has one place in the backup to show; a group's members lie in different
        // places, so its second line names the stage they share.
        return kind == Kind::problem ? problemLocation(group.problems.front()) : QString::fromStdString(group.stage);
    // An empty text means no badge, and both reasonWidth() and paint() then leave the badge's room
    // to the reason.
    case badgeRole: return kind == Kind::group ? groupBadge(group.count()) : QString();
    case Qt::AccessibleTextRole: {
        // The row shows severity just as a coloured symbol, so the spoken text has to put it into
        // words.
        QString text = severityMark(group.severity).label + QStringLiteral(", ") + problemReason(group.reason) +
                       QStringLiteral(", ");
        text += kind == Kind::problem ? problemLocation(group.problems.front())
                                      : QString::fromStdString(group.stage) + QStringLiteral(", ") +
                                            groupBadge(group.count());
        return text;
    }
    default: return {};
    }
}

QSize ProblemRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<ProblemGroupsModel::Kind>(index.data(ProblemGroupsModel::kindRole).toInt());
    if (kind != ProblemGroupsModel::Kind::group && kind != ProblemGroupsModel::Kind::problem) return {200, kLineRowHeight};
    const ProblemRowFonts fonts(option.font);
    const QFontMetrics callout(fonts.callout);
    const int reason = reasonHeight(fonts.callout, index.data(ProblemGroupsModel::reasonRole).toString(),
                                    reasonWidth(option, index, fonts));
    return {200, kProblemRowHeight + reason - callout.height()};
}

void ProblemRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The painter is shared by the rows of the view, so each way out of this function has to
    // restore it, the early return for plain lines included.
    painter->save();
    const bool dark = isDarkAppearance(option.palette);
    const SystemColors& colors = systemColors(dark);
    const auto kind = static_cast<ProblemGroupsModel::Kind>(index.data(ProblemGroupsModel::kindRole).toInt());
    // These margins are part of the sum in reasonWidth().
    const QRect area = option.rect.adjusted(4, 0, -8, 0);
    const ProblemRowFonts fonts(option.font);
    const QFont& callout = fonts.callout;
    const QFont& caption = fonts.caption;
    const QFont& mono = fonts.mono;
    if (kind == ProblemGroupsModel::Kind::limitLine || kind == ProblemGroupsModel::Kind::member) {
        const bool limit = kind == ProblemGroupsModel::Kind::limitLine;
        const QFont& font = limit ? caption : mono;
        painter->setFont(font);
        painter->setPen(colors.secondaryLabel);
        const QFontMetrics metrics(font);
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width()));
        painter->restore();
        return;
    }
    const SeverityMark mark = severityMark(index.data(ProblemGroupsModel::severityRole).toString().toStdString());
    const QColor markColor = mark.tint ? tokenColor(*mark.tint, dark) : colors.secondaryLabel;
    // The symbol is rendered at the device's pixel ratio, so it stays sharp on a scaled display.
    const qreal ratio = painter->device()->devicePixelRatioF();
    const QFontMetrics monoMetrics(mono);
    const QString reason = index.data(ProblemGroupsModel::reasonRole).toString();
    const int reasonLines = reasonHeight(callout, reason, reasonWidth(option, index, fonts));
    // Centres the reason and the location line as one block with 2 pixels between them. In a row
    // 40 high with a reason of 15 and a location line of 13, the block starts (40 - 15 - 2 - 13) /
    // 2 = 5 pixels down.
    const int top = area.top() + (area.height() - reasonLines - 2 - monoMetrics.height()) / 2;
    painter->drawPixmap(QRect(area.left(), top + 1, 14, 14), symbolPixmap(mark.symbol, 14, markColor, ratio));
    int right = area.right();
    const QString badge = index.data(ProblemGroupsModel::badgeRole).toString();
    if (!badge.isEmpty()) {
        const QFontMetrics captionMetrics(caption);
        const int badgeWidth = captionMetrics.horizontalAdvance(badge) + 12;
        // Placed against the right margin and centred on the whole row, so it stays in the middle
        // when the reason wraps to several lines.
        const QRectF pill(right - badgeWidth, area.center().y() - captionMetrics.height() / 2.0 - 1, badgeWidth,
                          captionMetrics.height() + 2);
        QPainterPath capsule;
        capsule.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->fillPath(capsule, tokenColor(ColorToken::badgeIdleTint, dark));
        painter->setFont(caption);
        painter->setPen(colors.secondaryLabel);
        painter->drawText(pill, Qt::AlignCenter, badge);
        // The text now ends 8 pixels before the badge, the same gap that reasonWidth() takes off.
        right = static_cast<int>(pill.left()) - 8;
    }
    const int left = area.left() + 14 + 8;
    // Has to equal reasonWidth() for this row, because the height in reasonLines was measured at
    // that width; a narrower one would wrap into more lines than there is room for.
    const int width = right - left;
    painter->setFont(callout);
    painter->setPen(colors.label);
    // Wrapped in full; only past the line limit is the end left to the tooltip.
    painter->drawText(QRect(left, top, width, reasonLines), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, reason);
    painter->setFont(mono);
    painter->setPen(colors.secondaryLabel);
    painter->drawText(QRect(left, top + reasonLines + 2, width, monoMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      monoMetrics.elidedText(index.data(ProblemGroupsModel::locationRole).toString(), Qt::ElideRight,
                                             width));
    painter->restore();
}

ImportProblemsSection::ImportProblemsSection(std::size_t problemCount, std::shared_ptr<const ProblemGroups> groups,
                                             QWidget* parent, std::size_t noteCount)
    : QWidget(parent) {
    setObjectName(QStringLiteral("problemsSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    header_ = new QLabel(problemsHeader(problemCount, noteCount), this);
    header_->setObjectName(QStringLiteral("problemsHeader"));
    QFont headline = header_->font();
    headline.setPixelSize(13);
    headline.setWeight(QFont::DemiBold);
    header_->setFont(headline);
    column->addWidget(header_);
    const bool dark = isDarkAppearance(palette());
    // Notes count too: with no problems and two notes the tree is still shown. With neither, the
    // constructor returns before a model or tree is made.
    if (problemCount + noteCount == 0) {
        auto* line = new QWidget(this);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(line);
        icon->setPixmap(symbolPixmap(QStringLiteral("checkmark.seal.fill"), 14, systemColors(dark).secondaryLabel,
                                     devicePixelRatioF()));
        auto* text = new QLabel(QStringLiteral("Every row in the backup was stored."), line);
        text->setObjectName(QStringLiteral("problemsConfirmation"));
        markSecondary(text, dark);
        row->addWidget(icon);
        row->addWidget(text, 1);
        column->addWidget(line);
        return;
    }
    model_ = new ProblemGroupsModel(std::move(groups), this);
    tree_ = new QTreeView(this);
    tree_->setObjectName(QStringLiteral("problemsTree"));
    tree_->setModel(model_);
    // The view does not take ownership of a delegate, so the tree is made its parent and deletes
    // it.
    tree_->setItemDelegate(new ProblemRowDelegate(tree_));
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    // Reasons wrap to different heights, so the tree has to measure each row and not reuse the
    // height of the first.
    tree_->setUniformRowHeights(false);
    tree_->setSelectionMode(QAbstractItemView::NoSelection);
    tree_->setAccessibleName(QStringLiteral("Problems"));
    tree_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    column->addWidget(tree_);
    auto* footer = new QLabel(
        QStringLiteral("Each problem the import flagged, with the reason and where it sits in the backup. Rows with the "
                       "same reason are grouped; open a group to see each one. Flagged rows are archived as they were "
                       "found unless the reason says otherwise."),
        this);
    footer->setWordWrap(true);
    QFont caption = footer->font();
    caption.setPixelSize(11);
    footer->setFont(caption);
    markSecondary(footer, dark);
    column->addWidget(footer);
    // A reason wraps to the tree's width, so a new width lays the rows out again.
    tree_->viewport()->installEventFilter(this);
    // Opening or closing a group changes how many rows are visible, and with it the height the
    // tree needs.
    connect(tree_, &QTreeView::expanded, this, &ImportProblemsSection::fitTree);
    connect(tree_, &QTreeView::collapsed, this, &ImportProblemsSection::fitTree);
    fitTree();
}

bool ImportProblemsSection::eventFilter(QObject* watched, QEvent* event) {
    if (tree_ != nullptr && watched == tree_->viewport() && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        // Only a new width changes the wrapping. fitTree() sets the height itself, which brings
        // another resize event here, and answering that one would lay the rows out again for
        // nothing.
        if (resize->size().width() != resize->oldSize().width()) {
            // The rows are laid out at the new width first, so that fitTree() then adds up heights
            // that fit it.
            tree_->doItemsLayout();
            fitTree();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ImportProblemsSection::fitTree() {
    // As tall as its rows, up to a limit past which it scrolls on its own.
    int height = 2 * tree_->frameWidth() + 4;
    // Stops once the limit is reached, so a long list is not measured to its end.
    for (int row = 0; row < model_->rowCount() && height < kMaximumTreeHeight; ++row) {
        const QModelIndex group = model_->index(row, 0);
        height += tree_->sizeHintForIndex(group).height();
        // Children are members or a limit line, each as high as kLineRowHeight, so the two numbers
        // have to change together. With a frame of 1, two one-line rows and three children of an
        // open one need 2 + 4 + 80 + 66 = 152 pixels.
        if (tree_->isExpanded(group)) height += 22 * model_->rowCount(group);
    }
    tree_->setFixedHeight(std::min(height, kMaximumTreeHeight));
}

}  // namespace cobaltmere::app
