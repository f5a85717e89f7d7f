/*
 * Builds the sidebar from a fixed list of items and keeps it in step with the navigation model,
 * the section counts and two display settings. What a section shows is worked out in row(), copied
 * into the item's data roles by rebuildRows(), and read back from there by the delegate when it
 * paints. A choice in the list goes to the navigation model, whose sectionChanged signal brings
 * followSection() in to move the highlight. That method changes the selection itself, so it raises
 * following_ meanwhile to keep its own changes from being taken for the owner's choice.
 */
#include "Views/Sidebar/SidebarView.h"

#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"
#include "Views/Counted.h"
#include "Views/Sidebar/SidebarStatusFooter.h"

#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// The constructor and rebuildRows() write these and SidebarDelegate reads them. Starting above
// Qt::UserRole keeps them clear of the roles Qt defines itself.
enum Role {
    kSectionRole = Qt::UserRole + 1,  // the section's index; absent on headers
    kSymbolRole,
    kBadgeRole,
    kChevronRole,
};

// In device-independent pixels. The highlight is drawn 4 beyond the inset, so a row 200 wide has
// its contents in 180 and its highlight 188 wide, starting at 6.
constexpr int kRowHeight = 28;
constexpr int kHeaderHeight = 26;
constexpr int kSymbolSize = 16;
constexpr int kInset = 10;

// Draws the sidebar's headers and rows: symbol, title, chevron and badge.
class SidebarDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // A header is recognised by having no section index, the same test paint() and rebuildRows()
    // make. An item added without kSectionRole would therefore be laid out and drawn as a header.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool header = !index.data(kSectionRole).isValid();
        return {option.rect.width(), header ? kHeaderHeight : kRowHeight};
    }

    // Works from the item's roles and the option's state alone, with no access to the view. A new
    // thing to show in a row therefore needs a role that rebuildRows() fills.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        const QPalette& palette = option.palette;
        const bool dark = isDarkAppearance(palette);
        const SystemColors& colors = systemColors(dark);
        const QRect area = option.rect.adjusted(kInset, 0, -kInset, 0);
        if (!index.data(kSectionRole).isValid()) {
            QFont font = option.font;
            font.setPixelSize(11);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(colors.secondaryLabel);
            painter->drawText(area.adjusted(4, 6, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
            // The early return needs its own restore to match the save above, or the header's font
            // and pen would carry over into the items painted next.
            painter->restore();
            return;
        }
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        if (selected) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(area).adjusted(-4, 1, 4, -1), 6, 6);
            painter->fillPath(shape, colors.selection);
        } else if (option.state.testFlag(QStyle::State_MouseOver)) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(area).adjusted(-4, 1, 4, -1), 6, 6);
            painter->fillPath(shape, tokenColor(ColorToken::hoverTint, palette));
        }
        // As the style does for its own controls: the ring shows while the owner moves by keyboard.
        if (option.state.testFlag(QStyle::State_HasFocus) && option.state.testFlag(QStyle::State_KeyboardFocusChange)) {
            paintFocusRing(*painter, QRectF(area).adjusted(-4, 1, 4, -1), 6,
                           selected ? colors.selectedText : tokenColor(ColorToken::mereViolet, palette));
        }
        const QColor text = selected ? colors.selectedText : colors.label;
        const QColor tint = selected ? colors.selectedText : tokenColor(ColorToken::mereViolet, palette);
        const QPixmap symbol = symbolPixmap(index.data(kSymbolRole).toString(), kSymbolSize, tint,
                                            painter->device()->devicePixelRatioF());
        painter->drawPixmap(area.left(), area.top() + (area.height() - kSymbolSize) / 2, symbol);

        QFont font = option.font;
        font.setPixelSize(13);
        painter->setFont(font);
        const QFontMetrics metrics(font);
        // The last pixel the title may use. It starts at the row's inner edge and moves left when
        // a badge takes the space.
        int right = area.right();
        const QVariant badge = index.data(kBadgeRole);
        if (badge.isValid()) {
            QFont badgeFont = font;
            badgeFont.setPixelSize(11);
            const QFontMetrics badgeMetrics(badgeFont);
            const QString label = QLocale().toString(badge.toLongLong());
            const int width = badgeMetrics.horizontalAdvance(label) + 12;
            // QRect::right() is left + width - 1, hence the + 1 that puts the pill's last pixel on
            // `right`. With `right` at 189 and a label 14 wide, the pill is 26 wide and spans 164
            // to 189, and the title's limit becomes 158.
            const QRect pill(right - width + 1, area.center().y() - 8, width, 16);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(pill), 8, 8);
            painter->fillPath(shape, selected ? colors.selectionBadge : tokenColor(ColorToken::badgeIdleTint, palette));
            painter->setFont(badgeFont);
            painter->setPen(selected ? colors.selectedText : colors.secondaryLabel);
            painter->drawText(pill, Qt::AlignCenter, label);
            // The title below is measured with the 13 pixel font, so the painter must be back on
            // it before the title is drawn.
            painter->setFont(font);
            right = pill.left() - 6;
        }
        const int titleLeft = area.left() + kSymbolSize + 8;
        const QString title = metrics.elidedText(index.data().toString(), Qt::ElideRight, right - titleLeft);
        painter->setPen(text);
        const QRect titleRect(titleLeft, area.top(), right - titleLeft, area.height());
        painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, title);
        if (index.data(kChevronRole).toBool()) {
            const int chevronSize = 9;
            // Measured on the elided title, so the chevron stands right after the text as drawn,
            // not after the full title.
            const int x = titleLeft + metrics.horizontalAdvance(title) + 4;
            painter->drawPixmap(x, area.center().y() - chevronSize / 2,
                                symbolPixmap(QStringLiteral("chevron.right"), chevronSize, text,
                                             painter->device()->devicePixelRatioF()));
        }
        painter->restore();
    }
};

}  // namespace

// Creates the items once; later changes only update them in place. The list and the footer must
// both exist before the calls at the end, which write to them.
SidebarView::SidebarView(NavigationModel& navigation, SettingsStore& settings, QWidget* parent)
    : QWidget(parent), navigation_(navigation), settings_(settings) {
    setObjectName(QStringLiteral("sidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("sidebarList"));
    list_->setFrameShape(QFrame::NoFrame);
    // The view does not take ownership of its delegate, so the list is also made its parent and
    // deletes it.
    list_->setItemDelegate(new SidebarDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setMouseTracking(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The sidebar's own tint shows through the list.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    QPalette clear = list_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(clear);
    list_->setAccessibleName(QStringLiteral("Sections"));
    for (const SidebarGroup group : allSidebarGroups) {
        // Passing the list to the constructor appends the item and hands it to the list, so the
        // order of these loops is the order on screen.
        auto* header = new QListWidgetItem(rawValue(group), list_);
        // Without ItemIsSelectable a header cannot become the highlighted row.
        header->setFlags(Qt::ItemIsEnabled);
        for (const SidebarSection section : sections(group)) {
            auto* item = new QListWidgetItem(title(section), list_);
            item->setData(kSectionRole, static_cast<int>(section));
            item->setData(Qt::AccessibleTextRole, title(section));
        }
    }
    // The stretch gives the list the height the footer leaves over, and all of it while the footer
    // is hidden.
    layout->addWidget(list_, 1);
    footer_ = new SidebarStatusFooter(navigation_, this);
    layout->addWidget(footer_);

    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        // followSection() selects and deselects items one by one, and each step can raise this
        // signal. Without the guard a half-finished state could be read as a choice and navigate
        // away.
        if (following_) return;
        // The row chosen is the selected one that is not the current section; an emptied
        // selection changes nothing, and the highlight goes back to the current section.
        for (QListWidgetItem* item : list_->selectedItems()) {
            const QVariant section = item->data(kSectionRole);
            if (section.isValid() && section.toInt() != static_cast<int>(navigation_.section())) {
                navigation_.showSection(static_cast<SidebarSection>(section.toInt()));
                return;
            }
        }
        followSection();
    });
    // Clicking the current row during a search ends the search too, though the selection stays.
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // A click on another row reaches showSection() twice, first through the selection and then
        // here, so a repeated call with the same section has to stay harmless. Moving by keyboard
        // goes through the selection alone.
        const QVariant section = item->data(kSectionRole);
        if (section.isValid()) navigation_.showSection(static_cast<SidebarSection>(section.toInt()));
    });
    connect(&navigation_, &NavigationModel::sectionChanged, this, &SidebarView::followSection);
    connect(&settings_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kShowArchiveStatusKey)) followSetting();
    });
    rebuildRows();
    followSection();
    followSetting();
}

void SidebarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    // A shade apart from the detail column, as sidebars are, with a hairline at its edge.
    painter.fillRect(rect(), colors.sidebarBackground);
    painter.setPen(colors.separator);
    painter.drawLine(width() - 1, 0, width() - 1, height());
}

// The counts are stored before rebuildRows(), because row() reads them from counts_. Absent counts
// replace earlier ones, which takes the badges away.
void SidebarView::setFacts(const ArchiveHost::State& state, const std::optional<archive::ArchiveStats>& stats,
                           const std::optional<archive::SectionCounts>& counts) {
    counts_ = counts;
    footer_->setFacts(state, stats);
    rebuildRows();
}

void SidebarView::setDifferentiateWithoutColor(bool on) {
    differentiateWithoutColor_ = on;
    rebuildRows();
}

// `selected` comes from the navigation model, not from the list's own selection, so the answer
// holds even before the highlight has moved. Cleanup has no count, and a count of 0 gives no
// badge: 12 links give the badge 12, 0 links leave both the badge and the accessible value empty.
SidebarView::Row SidebarView::row(SidebarSection section) const {
    Row row{section, title(section), {}, std::nullopt, {}, false, false};
    row.selected = navigation_.section() == section;
    row.symbol = symbol(section, row.selected);
    if (counts_ && section != SidebarSection::cleanup) {
        std::int64_t count = 0;
        switch (section) {
        case SidebarSection::conversations: count = counts_->conversations; break;
        case SidebarSection::attachments: count = counts_->attachments; break;
        case SidebarSection::links: count = counts_->links; break;
        case SidebarSection::imports: count = counts_->imports; break;
        case SidebarSection::cleanup: break;
        }
        if (count > 0) row.badge = count;
    }
    if (row.badge) row.accessibleValue = counted(*row.badge, QStringLiteral("item"), QStringLiteral("items"));
    row.chevron = differentiateWithoutColor_ && row.selected;
    return row;
}

QStringList SidebarView::shownTexts() const {
    QStringList texts;
    for (int index = 0; index < list_->count(); ++index) texts << list_->item(index)->text();
    return texts;
}

// isHidden() tells whether the footer itself was hidden, whereas isVisible() would also be false
// while the window is not on screen.
bool SidebarView::isFooterShown() const { return !footer_->isHidden(); }

void SidebarView::rebuildRows() {
    for (int index = 0; index < list_->count(); ++index) {
        QListWidgetItem* item = list_->item(index);
        if (!item->data(kSectionRole).isValid()) continue;
        const Row shown = row(static_cast<SidebarSection>(item->data(kSectionRole).toInt()));
        item->setData(kSymbolRole, shown.symbol);
        // An invalid QVariant clears an old badge, since the delegate draws one whenever the value
        // is valid. The cast gives QVariant an exact constructor match, whichever built-in type
        // std::int64_t stands for.
        item->setData(kBadgeRole, shown.badge ? QVariant(static_cast<qlonglong>(*shown.badge)) : QVariant());
        item->setData(kChevronRole, shown.chevron);
        item->setData(Qt::AccessibleDescriptionRole, shown.accessibleValue);
    }
}

void SidebarView::followSection() {
    following_ = true;
    for (int index = 0; index < list_->count(); ++index) {
        QListWidgetItem* item = list_->item(index);
        const QVariant section = item->data(kSectionRole);
        const bool current = section.isValid() && section.toInt() == static_cast<int>(navigation_.section());
        item->setSelected(current);
        // NoUpdate moves the current item, from which the arrow keys continue, without touching
        // the selection just set.
        if (current) list_->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    }
    following_ = false;
    // The symbol and the chevron depend on which section is current, so the old and the new row
    // both need fresh data.
    rebuildRows();
}

// The footer is shown when the setting has no value.
void SidebarView::followSetting() {
    footer_->setVisible(settings_.boolean(kShowArchiveStatusKey).value_or(true));
}

}  // namespace cobaltmere::app
