/*
 * Shows the help window: a sidebar with search field and topic list, and a detail pane holding one
 * page at a time. State lives in HelpWindowModel: typing and clicking call the model, and its
 * signals make this view rebuild the list or the page, so nothing here changes the display
 * straight from user input. rebuildList() and followSelection() change the list by code and raise
 * updatingList_ meanwhile, so those changes are not taken for clicks. Colours are baked into
 * icons, labels and rows, so a palette change builds all of them again.
 */
#include "Help/HelpView.h"

#include "Help/HelpContent.h"
#include "Help/HelpTheme.h"
#include "Help/HelpWidgets.h"
#include "Help/HelpWindowModel.h"
#include "Help/ReleaseNote.h"
#include "Help/WhatsNewViews.h"
#include "Support/CobaltmereMark.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPainter>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Holds what a row selects: a topic id or the key of the release notes. Headings and the no-match
// line leave it unset.
constexpr int kSelectionRole = Qt::UserRole + 1;
// A result row's second line: the parent title or the text it comes from.
constexpr int kCaptionRole = Qt::UserRole + 2;

// Draws a result row's caption under its title in the small caption font.
class ResultRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The list's stylesheet hides the appearance from the palette items are painted with.
    void setDark(bool dark) { dark_ = dark; }

    // Rows without a caption, as in browsing mode, take the standard path. For the others the
    // style draws background, selection and icon, and the two lines of text are drawn here by
    // hand.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QString caption = index.data(kCaptionRole).toString();
        if (caption.isEmpty()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem title = option;
        initStyleOption(&title, index);
        // Emptied after initStyleOption() has filled it in, so the style does not draw the title a
        // second time beneath the one painted below.
        title.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &title, painter, widget);
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &title, widget);
        const bool selected = option.state & QStyle::State_Selected;
        const bool dark = dark_;
        // The view shares this painter between rows, so the font and pen set here must not carry
        // over to the next one.
        painter->save();
        const QFontMetrics titleMetrics(option.font);
        painter->setFont(option.font);
        painter->setPen(selected ? systemColors(dark).selectedText : systemColors(dark).label);
        painter->drawText(QRect(text.left(), text.top(), text.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        QFont small = HelpTokens::Fonts::tiny();
        painter->setFont(small);
        painter->setPen(selected ? systemColors(dark).selectedText : systemColors(dark).secondaryLabel);
        // A rectangle's bottom() is its last row of pixels, so starting 13 above it makes a
        // 14-pixel strip that ends on the edge: with a bottom of 39 it covers 26 to 39.
        painter->drawText(QRect(text.left(), text.bottom() - 13, text.width(), 14), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(small).elidedText(caption, Qt::ElideRight, text.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Makes room for the 14-pixel caption strip that paint() puts at the bottom, plus one
        // pixel. The two numbers have to change together.
        if (!index.data(kCaptionRole).toString().isEmpty()) size.setHeight(size.height() + 15);
        return size;
    }

private:
    // rebuildList() sets this before it adds rows, so they are painted in the current appearance.
    bool dark_ = false;
};

QColor helpWithOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// Plain text keeps a title that contains angle brackets from being read as rich text. The colour
// goes into the label's own palette and is fixed at creation, so a label has to be made again
// after an appearance change.
QLabel* helpLabel(const QString& text, int pixels, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    QFont font = result->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    result->setFont(font);
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    return result;
}

// A topic below another is named after its parent; one at the top level is named after its guide.
QString guideName(const HelpTopic& topic) {
    if (topic.parentTitle) return *topic.parentTitle;
    return topic.guide == HelpGuideKind::faq ? QStringLiteral("Questions") : QStringLiteral("Help guide");
}

// A symbol name that is not known falls back to the document symbol, so a topic is not left
// without an icon.
QIcon topicIcon(const QString& symbol, bool dark) {
    const QString name = hasSymbol(symbol) ? symbol : QStringLiteral("doc.text");
    QIcon icon(symbolPixmap(name, 16, tokenColor(ColorToken::mereViolet, dark), 2));
    // On the selected row the violet symbol would vanish into the selection.
    icon.addPixmap(symbolPixmap(name, 16, systemColors(dark).selectedText, 2), QIcon::Selected);
    return icon;
}

}  // namespace

// Builds the widgets first, then colours them, then connects the signals and fills both panes
// last. The order matters: applyColors() uses the sidebar, the search icon and the detail pane,
// and the fill needs the model and the list.
HelpView::HelpView(std::vector<HelpTopic> topics, SettingsStore& settings, QWidget* parent)
    : QWidget(parent), model_(new HelpWindowModel(std::move(topics), settings, this)) {
    setObjectName(QStringLiteral("helpView"));
    setMinimumSize(780, 480);
    // The default sends links to the system's handler; setExternalOpener() can put another
    // function in its place.
    openExternally_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new QWidget(this);
    sidebar_ = sidebar;
    sidebar->setObjectName(QStringLiteral("helpSidebar"));
    sidebar->setFixedWidth(280);
    sidebar->setAutoFillBackground(true);
    auto* sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(0, 0, 0, 0);
    sidebarColumn->setSpacing(0);
    search_ = new QLineEdit(sidebar);
    search_->setObjectName(QStringLiteral("helpSearch"));
    search_->setPlaceholderText(QStringLiteral("Search Help"));
    search_->setClearButtonEnabled(true);
    searchIcon_ = search_->addAction(QIcon(), QLineEdit::LeadingPosition);
    auto* searchHolder = new QHBoxLayout;
    searchHolder->setContentsMargins(12, 12, 12, 6);
    searchHolder->addWidget(search_);
    sidebarColumn->addLayout(searchHolder);
    list_ = new QTreeWidget(sidebar);
    list_->setObjectName(QStringLiteral("helpList"));
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    // Headings and topics are all top-level items, so the tree's own indentation and expand arrows
    // would just waste width.
    list_->setIndentation(0);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(true);
    list_->setIconSize(QSize(16, 16));
    list_->setTextElideMode(Qt::ElideRight);
    list_->viewport()->setAutoFillBackground(false);
    list_->setStyleSheet(QStringLiteral("QTreeWidget { background: transparent; padding: 0 6px; } QTreeWidget::item { padding: 3px 4px; }"));
    // Kept in a member of a more general type, so rebuildList() casts it back before setting the
    // appearance. The list is its parent and deletes it.
    resultRows_ = new ResultRowDelegate(list_);
    list_->setItemDelegate(static_cast<ResultRowDelegate*>(resultRows_));
    sidebarColumn->addWidget(list_, 1);
    row->addWidget(sidebar);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    row->addWidget(divider);

    detail_ = new QStackedWidget(this);
    detail_->setObjectName(QStringLiteral("helpDetail"));
    detail_->setAutoFillBackground(true);
    row->addWidget(detail_, 1);
    applyColors();

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { model_->setQuery(text); });
    connect(search_, &QLineEdit::returnPressed, model_, &HelpWindowModel::submitSearch);
    connect(model_, &HelpWindowModel::queryChanged, this, [this] {
        // The query can also change from the model's side, so the field has to follow. The
        // comparison stops the echo while typing: setText() would move the text cursor to the end
        // and emit textChanged again.
        if (search_->text() != model_->query()) search_->setText(model_->query());
        rebuildList();
    });
    connect(model_, &HelpWindowModel::selectionChanged, this, [this] {
        // Needed as well as the new page, since a link or the next-topic button changes the
        // selection without touching the list.
        followSelection();
        showDetail();
    });
    connect(model_, &HelpWindowModel::openExternally, this, [this](const QString& address) {
        if (openExternally_) openExternally_(QUrl(address));
    });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Clearing or refilling the list also emits this signal; passing that on would wipe the
        // model's selection.
        if (updatingList_) return;
        const QList<QTreeWidgetItem*> selected = list_->selectedItems();
        if (selected.isEmpty()) {
            model_->setSelection(std::nullopt);
            return;
        }
        const QVariant value = selected.front()->data(0, kSelectionRole);
        // A row without a value stands for no page, so the model keeps the selection it has.
        if (value.isValid()) model_->setSelection(value.toString());
    });

    // The connections above report later changes, so the first contents have to be built by hand.
    rebuildList();
    showDetail();
}

HelpView::~HelpView() = default;

// An empty function is allowed: the check where links are opened then leaves them unopened.
void HelpView::setExternalOpener(std::function<void(const QUrl&)> opener) {
    openExternally_ = std::move(opener);
}

QWidget* HelpView::currentDetail() const {
    return detail_->currentWidget();
}

// Asked on each show and not once at construction, so a window that was hidden and is opened again
// also goes to the topic requested last.
void HelpView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->applyRequestedTopic();
}

void HelpView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The null check covers a palette change that arrives before the panes exist. detail_ is the
    // last of the widgets applyColors() uses to be created, so testing it covers the others.
    if (event->type() == QEvent::PaletteChange && detail_ != nullptr) {
        applyColors();
        rebuildList();
        showDetail();
    }
}

// Sets palettes on the two panes, not on this widget, so it does not set off another PaletteChange
// here and changeEvent() does not run in a circle.
void HelpView::applyColors() {
    const bool dark = isDarkAppearance(palette());
    QPalette sidebarPalette = sidebar_->palette();
    sidebarPalette.setColor(QPalette::Window, systemColors(dark).sidebarBackground);
    sidebar_->setPalette(sidebarPalette);
    QPalette detailPalette = detail_->palette();
    detailPalette.setColor(QPalette::Window, systemColors(dark).controlBackground);
    detail_->setPalette(detailPalette);
    searchIcon_->setIcon(QIcon(symbolPixmap(QStringLiteral("magnifyingglass"), 14, systemColors(dark).secondaryLabel, 2)));
}

// Throws all rows away and builds them for the model's current mode. The selection is not read
// from the old rows; it is taken from the model again at the end.
void HelpView::rebuildList() {
    const bool dark = isDarkAppearance(palette());
    static_cast<ResultRowDelegate*>(resultRows_)->setDark(dark);
    const SystemColors& colors = systemColors(dark);
    // Raised before clear(), which drops the selected row and would otherwise report an empty
    // selection to the model.
    updatingList_ = true;
    list_->clear();
    const auto section = [&](const QString& title) {
        auto* item = new QTreeWidgetItem(list_, {title});
        // Enabled but not selectable, so a click on a heading does not change the page.
        item->setFlags(Qt::ItemIsEnabled);
        QFont font = item->font(0);
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        item->setFont(0, font);
        item->setForeground(0, colors.secondaryLabel);
        return item;
    };
    // Shared by browsing and search results, so the entry looks the same and selects the same key
    // in both.
    const auto whatsNewRow = [&] {
        auto* item = new QTreeWidgetItem(list_, {QStringLiteral("What\u2019s New")});
        item->setForeground(0, colors.label);
        item->setIcon(0, topicIcon(QStringLiteral("megaphone"), dark));
        item->setToolTip(0, QStringLiteral("Every version of Cobaltmere, newest first"));
        item->setData(0, kSelectionRole, QString::fromLatin1(HelpWindowModel::kWhatsNew));
    };
    switch (model_->listMode()) {
    case HelpWindowModel::ListMode::browsing:
        whatsNewRow();
        for (const HelpGuideKind kind : kAllHelpGuideKinds) {
            section(kind == HelpGuideKind::help ? QStringLiteral("Help guide") : QStringLiteral("Questions"));
            for (const HelpTopic& topic : model_->topics()) {
                // The topics are walked once per guide and filtered, which groups them under their
                // headings and keeps the model's order within a group.
                if (topic.guide != kind) continue;
                // Leading spaces set a topic below its parent, as the tree's own indentation is
                // off.
                const QString indent = topic.parentTitle ? QStringLiteral("    ") : QString();
                auto* item = new QTreeWidgetItem(list_, {indent + topic.title});
                item->setForeground(0, colors.label);
                item->setIcon(0, topicIcon(HelpContent::symbolFor(topic), dark));
                item->setToolTip(0, topic.qualifiedTitle().toHtmlEscaped());
                item->setData(0, kSelectionRole, topic.id());
            }
        }
        break;
    case HelpWindowModel::ListMode::noMatch: {
        auto* item = new QTreeWidgetItem(
            list_, {QStringLiteral("No topics match \u201C") + model_->trimmedQuery() + QStringLiteral("\u201D")});
        // A message and not a choice, so it gets no selectable flag and no value.
        item->setFlags(Qt::ItemIsEnabled);
        item->setFont(0, HelpTokens::Fonts::small());
        item->setForeground(0, colors.secondaryLabel);
        break;
    }
    case HelpWindowModel::ListMode::results: {
        const std::vector<HelpTopic> results = model_->results();
        section(results.size() == 1 ? QStringLiteral("1 topic") : QStringLiteral("%1 topics").arg(results.size()));
        for (const HelpTopic& topic : results) {
            auto* item = new QTreeWidgetItem(list_, {topic.title});
            // The caption makes the delegate draw a second line, which tells apart results with
            // the same title from different places.
            item->setData(0, kCaptionRole, guideName(topic));
            item->setForeground(0, colors.label);
            item->setIcon(0, topicIcon(HelpContent::symbolFor(topic), dark));
            item->setData(0, kSelectionRole, topic.id());
        }
        if (model_->offersReleaseNotes()) {
            section(QStringLiteral("Release notes"));
            whatsNewRow();
        }
        break;
    }
    }
    updatingList_ = false;
    // The guard may drop before this call, as followSelection() raises it again for its own
    // changes.
    followSelection();
}

// Makes the list show the model's selection, never the other way round. If the selected topic is
// not among the rows, as after a narrower search, nothing is highlighted and the page stays as it
// is.
void HelpView::followSelection() {
    updatingList_ = true;
    list_->clearSelection();
    if (const auto& selection = model_->selection()) {
        for (int i = 0; i < list_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = list_->topLevelItem(i);
            if (item->data(0, kSelectionRole).toString() == *selection) {
                item->setSelected(true);
                // Selecting alone does not move the current row; this makes the arrow keys
                // continue from here.
                list_->setCurrentItem(item);
                break;
            }
        }
    }
    updatingList_ = false;
}

// Builds the page anew each time, so it always fits the current topic and appearance. Release
// notes are checked first, then a selected topic; without either the empty state is shown.
void HelpView::showDetail() {
    const bool dark = isDarkAppearance(palette());
    while (detail_->count() > 0) {
        QWidget* old = detail_->widget(0);
        detail_->removeWidget(old);
        // Deleted later and not at once, because the call may come from a widget on this very
        // page: a click on the next-topic button or a followed link leads here while its handler
        // is still running.
        old->deleteLater();
    }
    QWidget* shown = nullptr;
    if (model_->isShowingReleaseNotes()) {
        shown = new WhatsNewPanel(ReleaseNote::all(), detail_);
    } else if (const HelpTopic* topic = model_->selectedTopic()) {
        shown = makeTopicPage(*topic, dark);
    } else {
        shown = makeEmptyState(dark);
    }
    detail_->addWidget(shown);
    detail_->setCurrentWidget(shown);
}

// Builds header, body and footer into one column inside a scroll area. Links and the next-topic
// button do not open pages themselves; they go to the model, whose selectionChanged signal brings
// control back to showDetail().
QWidget* HelpView::makeTopicPage(const HelpTopic& topic, bool dark) {
    const SystemColors& colors = systemColors(dark);
    const QColor violet = tokenColor(ColorToken::mereViolet, dark);
    auto* scroll = new QScrollArea(detail_);
    scroll->setObjectName(QStringLiteral("topicPage"));
    // The page's texts and buttons take the focus; the scroll area itself would show none.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The page is as wide as the viewport and its text wraps, so it scrolls in one direction.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(32, 30, 32, 24);
    auto* columnHolder = new QWidget(page);
    // The same width block images are scaled down to, so text and pictures end at the same edge.
    columnHolder->setMaximumWidth(HelpMarkdown::kColumnWidth);
    auto* column = new QVBoxLayout(columnHolder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* tile = new QLabel(columnHolder);
    tile->setFixedSize(38, 38);
    tile->setAlignment(Qt::AlignCenter);
    // HexArgb writes the alpha into the colour name; the default form would drop it and the tile
    // would be solid violet.
    tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; }")
                            .arg(helpWithOpacity(violet, 0.18).name(QColor::HexArgb)));
    if (HelpContent::usesBrandMark(topic)) {
        auto* tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(6, 6, 6, 6);
        tileLayout->addWidget(new CobaltmereMark(violet, tile));
    } else {
        const QString symbol = HelpContent::symbolFor(topic);
        tile->setPixmap(symbolPixmap(hasSymbol(symbol) ? symbol : QStringLiteral("doc.text"), 18, violet, devicePixelRatioF()));
    }
    header->addWidget(tile, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    QLabel* caption = helpLabel(guideName(topic).toUpper(), 10, QFont::DemiBold, colors.secondaryLabel, columnHolder);
    caption->setObjectName(QStringLiteral("topicCaption"));
    QFont captionFont = caption->font();
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    caption->setFont(captionFont);
    titles->addWidget(caption);
    QLabel* title = helpLabel(topic.title, 22, QFont::DemiBold, colors.label, columnHolder);
    title->setObjectName(QStringLiteral("topicTitle"));
    title->setWordWrap(true);
    titles->addWidget(title);
    header->addLayout(titles, 1);
    column->addLayout(header);
    column->addSpacing(20);

    const HelpMarkdownTheme theme = HelpTheme::markdownTheme(dark);
    bool first = true;
    // The body comes as a run of Markdown and callout blocks, each with a text view of its own.
    // The gap goes before all but the first, so three blocks have two gaps of 16.
    for (const HelpBlock& block : HelpContent::blocks(topic.body)) {
        if (!first) column->addSpacing(16);
        first = false;
        if (block.kind == HelpBlock::Kind::markdown) {
            auto* text = new HelpTextView(block.text, theme, dark, columnHolder);
            connect(text, &HelpTextView::linkFollowed, model_, &HelpWindowModel::followLink);
            column->addWidget(text);
        } else {
            auto* box = new HelpCalloutBox(block.callout, block.text, dark, columnHolder);
            // The box wraps its own text view, so its links are connected there and take the same
            // route as those in plain text.
            connect(box->textView(), &HelpTextView::linkFollowed, model_, &HelpWindowModel::followLink);
            column->addWidget(box);
        }
    }

    // A null pointer means nothing follows this topic; the page then ends without a rule or
    // button.
    if (const HelpTopic* next = model_->nextTopic(topic)) {
        column->addSpacing(32);
        auto* rule = new QFrame(columnHolder);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Plain);
        rule->setStyleSheet(QStringLiteral("QFrame { color: %1; }").arg(colors.separator.name(QColor::HexArgb)));
        column->addWidget(rule);
        column->addSpacing(12);
        auto* button = new QPushButton(columnHolder);
        button->setObjectName(QStringLiteral("nextTopic"));
        button->setFlat(true);
        // The border is there at all times and merely changes colour on focus. Adding it on focus
        // would shift the contents by 2 pixels.
        button->setStyleSheet(QStringLiteral("QPushButton { border: 2px solid transparent; border-radius: 6px; }"
                                             "QPushButton:focus { border-color: %1; }")
                                  .arg(violet.name()));
        button->setCursor(Qt::PointingHandCursor);
        // The visible words are labels inside the button, which has no text of its own, so a
        // screen reader needs this name.
        button->setAccessibleName(QStringLiteral("Next topic: ") + next->title);
        auto* buttonRow = new QHBoxLayout(button);
        buttonRow->setContentsMargins(6, 4, 6, 4);
        buttonRow->setSpacing(6);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        QLabel* nextCaption = helpLabel(QStringLiteral("NEXT"), 10, QFont::DemiBold, colors.secondaryLabel, button);
        nextCaption->setAlignment(Qt::AlignRight);
        texts->addWidget(nextCaption);
        QLabel* nextTitle = helpLabel(next->title, 13, QFont::Medium, violet, button);
        nextTitle->setObjectName(QStringLiteral("nextTopicTitle"));
        nextTitle->setAlignment(Qt::AlignRight);
        nextTitle->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(violet.name()));
        texts->addWidget(nextTitle);
        buttonRow->addLayout(texts);
        auto* chevron = new QLabel(button);
        chevron->setPixmap(symbolPixmap(QStringLiteral("chevron.right"), 11, violet, devicePixelRatioF()));
        buttonRow->addWidget(chevron);
        // A push button works out its size from its own text and icon, not from a layout placed
        // inside it. Without these minimums the labels would be cut off.
        button->setMinimumHeight(buttonRow->sizeHint().height());
        button->setMinimumWidth(buttonRow->sizeHint().width());
        // The id is copied, so the click handler does not depend on the topic pointer still being
        // valid later.
        const QString nextId = next->id();
        connect(button, &QPushButton::clicked, model_, [this, nextId] { model_->setSelection(nextId); });
        column->addWidget(button, 0, Qt::AlignRight);
    }
    // Takes up the spare height, so a short topic stays at the top of the page.
    column->addStretch(1);
    outer->addWidget(columnHolder, 1);
    outer->addStretch(0);
    scroll->setWidget(page);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which turns background filling on for the page. With both
    // off, the colour of the detail pane shows through.
    page->setAutoFillBackground(false);
    return scroll;
}

// Shown while neither a topic nor the release notes are selected. Equal stretches above and below
// keep the mark and its two lines centred in the pane.
QWidget* HelpView::makeEmptyState(bool dark) {
    auto* empty = new QWidget(detail_);
    empty->setObjectName(QStringLiteral("helpEmptyState"));
    auto* column = new QVBoxLayout(empty);
    column->addStretch(1);
    auto* mark = new CobaltmereMark(tokenColor(ColorToken::mereViolet, dark), empty);
    mark->setFixedSize(64, 56);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addWidget(helpLabel(QStringLiteral("Cobaltmere Help"), 17, QFont::DemiBold, systemColors(dark).label, empty), 0,
                      Qt::AlignHCenter);
    column->addWidget(helpLabel(QStringLiteral("Choose a topic, or search to go straight to an answer."), 13, QFont::Normal,
                            systemColors(dark).secondaryLabel, empty),
                      0, Qt::AlignHCenter);
    column->addStretch(1);
    return empty;
}

}  // namespace cobaltmere::app
