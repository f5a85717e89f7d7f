/*
 * Shows ready-made search filters as chips in a popover that opens from a tool button. The
 * navigation model holds the filters in force: a chip click goes through the popover's callback to
 * the button's toggle, which edits the model's tokens. The model's change signal then makes the
 * popover rebuild its chips and the button redraw its icon, so neither keeps its own copy of the
 * tokens. Opening the popover also starts a read of recent conversations, whose names become the
 * sender chips when the result arrives. A wrapping layout places the chips, and its size
 * arithmetic also gives the popover its height.
 */
#include "Views/Search/SearchFilterButton.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <limits>
#include <set>

namespace cobaltmere::app {

namespace {

using Key = search::SearchQuery::Key;
// The icon's side in pixels, shared by the chip's size hint and its painting so that the text
// starts where the measured width expects it.
constexpr int kFilterChipIcon = 12;

// Both measuring and painting go through this font; if only one of them changed, chip text would
// be cut off or sit in too much space.
QFont filterCalloutFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(13);
    return font;
}

// Only the first character changes, so "last week" becomes "Last week". Empty text is returned as
// it is, since text[0] needs a character to exist.
QString capitalised(const std::string& value) {
    QString text = QString::fromStdString(value);
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

}  // namespace

// Flow -----------------------------------------------------------------------------------------

SearchFilterFlow::SearchFilterFlow(int spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
    // Neither the measuring nor the placing code accounts for margins, so they have to be zero.
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt returns null once the list is empty, which ends the loop.
// The widgets inside the items belong to their parent widget and are not deleted here.
SearchFilterFlow::~SearchFilterFlow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

// Wraps the sizes into rows and returns the space they take; a negative width means one endless
// row. Three 50x20 items with width 110 and spacing 6: the second ends at 106 and fits, the third
// would end at 162 and starts a row at y 26, giving 106x46.
QSize SearchFilterFlow::sizeThatFits(const std::vector<QSize>& sizes, int availableWidth, int spacing) {
    const long long available = availableWidth < 0 ? std::numeric_limits<long long>::max() : availableWidth;
    long long x = 0;
    long long y = 0;
    long long rowHeight = 0;
    long long widest = 0;
    for (const QSize& size : sizes) {
        // The x > 0 test keeps an item wider than the whole row from leaving an empty row above
        // itself.
        if (x > 0 && x + size.width() > available) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        x += size.width() + spacing;
        // x already includes the gap after this item, which does not count towards the row's
        // width.
        widest = std::max(widest, x - spacing);
        rowHeight = std::max<long long>(rowHeight, size.height());
    }
    // An item wider than the row is reported at the available width, and an empty list gives 0x0.
    return QSize(static_cast<int>(std::min(available, widest)), static_cast<int>(y + rowHeight));
}

// Follows the same wrapping rule as sizeThatFits, shifted to the corner of the bounds. The two
// must change together, or the height reserved for the rows no longer matches where the items
// land. Items keep their own size, even when wider than the bounds.
std::vector<QRect> SearchFilterFlow::place(const std::vector<QSize>& sizes, const QRect& bounds, int spacing) {
    std::vector<QRect> placed;
    int x = bounds.left();
    int y = bounds.top();
    int rowHeight = 0;
    // QRect::right() is one less than left plus width for historical reasons, so the edge is
    // worked out here.
    const int right = bounds.left() + bounds.width();
    for (const QSize& size : sizes) {
        if (x > bounds.left() && x + size.width() > right) {
            x = bounds.left();
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        placed.emplace_back(QPoint(x, y), size);
        x += size.width() + spacing;
        rowHeight = std::max(rowHeight, size.height());
    }
    return placed;
}

// Sizes come out in item order, which lets setGeometry match rectangles to items by index.
std::vector<QSize> SearchFilterFlow::itemSizes() const {
    std::vector<QSize> sizes;
    for (QLayoutItem* item : items_) sizes.push_back(item->sizeHint());
    return sizes;
}

void SearchFilterFlow::addItem(QLayoutItem* item) {
    items_.append(item);
}
int SearchFilterFlow::count() const {
    return static_cast<int>(items_.size());
}
// Qt walks a layout by raising the index until it gets null, so an index out of range is a normal
// call here.
QLayoutItem* SearchFilterFlow::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}
// Ownership of the item passes to the caller.
QLayoutItem* SearchFilterFlow::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
QSize SearchFilterFlow::sizeHint() const {
    return sizeThatFits(itemSizes(), -1, spacing_);
}
// Wrapping cannot split an item, so the widest one sets the narrowest usable width.
QSize SearchFilterFlow::minimumSize() const {
    int widest = 0;
    for (const QSize& size : itemSizes()) widest = std::max(widest, size.width());
    return QSize(widest, 0);
}
int SearchFilterFlow::heightForWidth(int width) const {
    return sizeThatFits(itemSizes(), width, spacing_).height();
}
void SearchFilterFlow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const std::vector<QRect> placed = place(itemSizes(), rect, spacing_);
    for (std::size_t i = 0; i < placed.size(); ++i) items_.at(static_cast<qsizetype>(i))->setGeometry(placed[i]);
}

// Chip -----------------------------------------------------------------------------------------

FilterChip::FilterChip(SearchToken token, bool isOn, QWidget* parent)
    : QAbstractButton(parent), token_(std::move(token)), isOn_(isOn) {
    // The chip's on state is passed in at construction and a click does not flip it; the popover
    // shows a change by building new chips. It is therefore not checkable, and Tab-only focus
    // means that a click does not take the keyboard focus.
    setText(title(token_));
    setAccessibleName(token_.label());
    setCheckable(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setProperty("selected", isOn_);
}

// The size and missing titles are fixed wording and ignore the token's value, so a different value
// under either key would still show the same text.
QString FilterChip::title(const SearchToken& token) {
    const std::string lower = lowercasedText(token.value);
    switch (token.key) {
    case Key::from: return lower == "me" ? QStringLiteral("Me") : QString::fromStdString(token.value);
    case Key::has: return lower == "pdf" ? QStringLiteral("PDF") : capitalised(token.value);
    case Key::service: return SearchToken::serviceName(token.value);
    case Key::size: return QStringLiteral("Larger than 10 MB");
    case Key::missing: return QStringLiteral("Missing from backup");
    default: return capitalised(token.value);
    }
}

// From left to right: 10 padding, the 12 pixel icon, a 5 pixel gap, the text and 10 padding. Text
// 40 pixels wide gives a chip of 77. The offsets in paintEvent repeat these numbers.
QSize FilterChip::sizeHint() const {
    const QFontMetrics metrics(filterCalloutFont(font()));
    return QSize(10 + kFilterChipIcon + 5 + metrics.horizontalAdvance(text()) + 10, metrics.height() + 8);
}

void FilterChip::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FilterChip::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    QColor fill;
    // Being on takes precedence over hovering, so a selected chip looks the same under the
    // pointer.
    if (isOn_) {
        fill = tokenColor(ColorToken::mereVioletFill, dark);
    } else if (hovering_) {
        fill = colors.label;
        fill.setAlphaF(0.12f);
    } else {
        fill = tokenColor(ColorToken::badgeIdleTint, dark);
    }
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    const QColor ink = isOn_ ? QColor(Qt::white) : colors.label;
    const QString symbol = isOn_ ? QStringLiteral("checkmark") : token_.symbol();
    painter.drawPixmap(QPoint(10, (height() - kFilterChipIcon) / 2), symbolPixmap(symbol, kFilterChipIcon, ink, devicePixelRatioF()));
    painter.setPen(ink);
    painter.setFont(filterCalloutFont(font()));
    painter.drawText(rect().adjusted(10 + kFilterChipIcon + 5, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    // The 2 pixel pen is centred on its path, so moving the path in by 1 keeps the ring inside the
    // capsule; the radius shrinks by 1 to follow the same curve.
    if (hasFocus()) {
        painter.setPen(QPen(tokenColor(ColorToken::mereViolet, dark), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(capsule.adjusted(1, 1, -1, -1), capsule.height() / 2 - 1, capsule.height() / 2 - 1);
    }
}

// Popover --------------------------------------------------------------------------------------

SearchFilterPopover::SearchFilterPopover(NavigationModel& navigation, std::function<void(const SearchToken&)> toggle,
                                         QWidget* parent, Qt::WindowFlags flags)
    : QFrame(parent, flags), navigation_(navigation), toggle_(std::move(toggle)) {
    // The fixed width and the outer layout must be in place before the first rebuild, which adds
    // its content to that layout and derives the height from the width.
    setObjectName(QStringLiteral("searchFilterPopover"));
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&navigation_, &NavigationModel::searchTokensChanged, this, &SearchFilterPopover::rebuild);
    rebuild();
}

// These values are compared with the model's tokens to decide which chips are on, so they matter
// beyond their titles. People follow "me" in the order given.
std::vector<SearchFilterPopover::Group> SearchFilterPopover::groups(const std::vector<std::string>& people) {
    std::vector<Group> result;
    Group from{QStringLiteral("From"), {{Key::from, "me"}}};
    for (const std::string& person : people) from.tokens.push_back({Key::from, person});
    result.push_back(std::move(from));
    result.push_back({QStringLiteral("Contains"),
                      {{Key::has, "photo"}, {Key::has, "video"}, {Key::has, "audio"}, {Key::has, "pdf"}, {Key::has, "link"},
                       {Key::has, "sticker"}}});
    result.push_back({QStringLiteral("Message"),
                      {{Key::is, "sent"}, {Key::is, "received"}, {Key::is, "reply"}, {Key::is, "edited"}, {Key::is, "unsent"}}});
    result.push_back({QStringLiteral("Date"),
                      {{Key::on, "today"}, {Key::on, "yesterday"}, {Key::on, "last week"}, {Key::on, "last month"},
                       {Key::on, "this year"}, {Key::on, "last year"}}});
    result.push_back({QStringLiteral("Service"), {{Key::service, "iMessage"}, {Key::service, "SMS"}, {Key::service, "RCS"}}});
    result.push_back({QStringLiteral("Attachments"), {{Key::missing, "yes"}, {Key::size, ">10MB"}}});
    return result;
}

void SearchFilterPopover::changeEvent(QEvent* event) {
    // The headings' colours follow the appearance.
    if (event->type() == QEvent::PaletteChange) paintLabels();
    QFrame::changeEvent(event);
}

// Names are read again at each opening, so an unchanged list is common; returning early then keeps
// the existing chips and their focus.
void SearchFilterPopover::setPeople(std::vector<std::string> people) {
    if (people == people_) return;
    people_ = std::move(people);
    rebuild();
}

// Replaces the whole content. This can run inside a chip's own clicked signal, by way of toggle
// and the model's change signal, so the old content is hidden now and deleted later instead of
// destroying the sender in mid-call.
void SearchFilterPopover::rebuild() {
    // Read before the old content is hidden, because hiding a focused widget moves the focus away.
    const bool chipHadFocus = content_ && content_->isAncestorOf(QApplication::focusWidget());
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    // These lists point at children of the old content and must not outlive it.
    chips_.clear();
    headings_.clear();
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(kInset, kInset, kInset, kInset);
    column->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Filter Search"), content_);
    QFont headline = title->font();
    headline.setPixelSize(13);
    headline.setWeight(QFont::Bold);
    title->setFont(headline);
    column->addWidget(title);
    const std::vector<SearchToken>& held = navigation_.searchTokens();
    for (const Group& group : groups(people_)) {
        auto* block = new QWidget(content_);
        auto* blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 0, 0, 0);
        blockColumn->setSpacing(6);
        auto* heading = new QLabel(group.title, block);
        QFont caption = heading->font();
        caption.setPixelSize(11);
        caption.setWeight(QFont::DemiBold);
        heading->setFont(caption);
        headings_.push_back(heading);
        blockColumn->addWidget(heading);
        auto* flowHolder = new QWidget(block);
        auto* flow = new SearchFilterFlow(6, flowHolder);
        for (const SearchToken& token : group.tokens) {
            const bool isOn = std::find(held.begin(), held.end(), token) != held.end();
            auto* chip = new FilterChip(token, isOn, flowHolder);
            // The token is captured by value because the group list it comes from is gone by the
            // time of a click.
            connect(chip, &FilterChip::clicked, this, [this, token] {
                if (toggle_) toggle_(token);
            });
            flow->addWidget(chip);
            chips_.push_back(chip);
        }
        // The popover's width is fixed, so the rows the chips need are known now.
        std::vector<QSize> sizes;
        // chips_ also holds the chips of earlier groups, so the parent picks out the ones in this
        // row block.
        for (FilterChip* chip : chips_) {
            if (chip->parentWidget() == flowHolder) sizes.push_back(chip->sizeHint());
        }
        // The spacing of 6 has to equal the one given to the flow above, or the rows counted here
        // differ from the rows laid out.
        flowHolder->setFixedHeight(SearchFilterFlow::sizeThatFits(sizes, kWidth - 2 * kInset, 6).height());
        blockColumn->addWidget(flowHolder);
        column->addWidget(block);
    }
    auto* footnote = new QLabel(QStringLiteral("You can also type these in the search field, like from:Sam or before:2024."),
                                content_);
    footnote->setWordWrap(true);
    QFont caption = footnote->font();
    caption.setPixelSize(11);
    footnote->setFont(caption);
    footnote_ = footnote;
    // Runs after footnote_ points at the new label, so that this label gets its colour and not the
    // one about to be deleted.
    paintLabels();
    column->addWidget(footnote);
    layout()->addWidget(content_);
    // A child added to a parent that is already visible stays hidden until shown, which is the
    // case when a token changes while the popover is open.
    content_->show();
    // The width is fixed, so the height is what the content needs at that width.
    setFixedHeight(column->totalHeightForWidth(kWidth) + 2 * frameWidth());
    // The chip that had the focus is gone, so the first chip takes it and keyboard use can go on.
    if (chipHadFocus && !chips_.empty()) chips_.front()->setFocus();
}

// Each label gets a copy of the popover's palette with only the text colour replaced. Chips need
// no such step, as they look up their colours on each paint.
void SearchFilterPopover::paintLabels() {
    const SystemColors& colors = systemColors(isDarkAppearance(palette()));
    for (QLabel* heading : headings_) {
        QPalette headingPalette = palette();
        headingPalette.setColor(QPalette::WindowText, colors.secondaryLabel);
        heading->setPalette(headingPalette);
    }
    if (footnote_) {
        QPalette footnotePalette = palette();
        footnotePalette.setColor(QPalette::WindowText, colors.tertiaryLabel);
        footnote_->setPalette(footnotePalette);
    }
}

// Button ---------------------------------------------------------------------------------------

SearchFilterButton::SearchFilterButton(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                                       ReadExecutor& executor, QWidget* parent)
    : QToolButton(parent), host_(host), navigation_(navigation), router_(router), peopleGate_(this, executor) {
    setObjectName(QStringLiteral("searchFilterButton"));
    setText(QStringLiteral("Filter"));
    setToolTip(QStringLiteral("Add a search filter (Ctrl+Shift+F)"));
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    connect(this, &QToolButton::clicked, this, [this] { setPresented(!isPresented()); });
    connect(&navigation_, &NavigationModel::searchTokensChanged, this, &SearchFilterButton::followTokens);
    const auto isOpen = [this] { return host_.state().kind() == ArchiveHost::State::Kind::open; };
    // The command starts in the host's present state and follows stateChanged from then on; it
    // does the same as a click on the button.
    handler_ = new CommandHandler(router_, AppCommand::filter, this, isOpen(), [this] { setPresented(!isPresented()); });
    connect(&host_, &ArchiveHost::stateChanged, this, [this, isOpen] { handler_->setEnabled(isOpen()); });
    followTokens();
}

// Removing a held token leaves the search text alone and returns early. Adding one also drops an
// unfinished filter from the text and performs the find command. Keys other than the dates can be
// held several times, such as is:sent with is:reply.
void SearchFilterButton::toggle(NavigationModel& navigation, CommandRouter& router, const SearchToken& token) {
    std::vector<SearchToken> tokens = navigation.searchTokens();
    if (const auto found = std::find(tokens.begin(), tokens.end(), token); found != tokens.end()) {
        tokens.erase(found);
        navigation.setSearchTokens(std::move(tokens));
        return;
    }
    // One date filter per key: on:yesterday replaces on:today, a before: stays.
    if (token.key == Key::before || token.key == Key::after || token.key == Key::on) {
        std::erase_if(tokens, [&](const SearchToken& held) { return held.key == token.key; });
    }
    tokens.push_back(token);
    const std::string remaining = SearchTokenizer::droppingUnfinishedFilter(navigation.searchText());
    navigation.setSearchTokens(std::move(tokens));
    navigation.setSearchText(remaining);
    router.perform(AppCommand::find);
}

// Built on first use and kept afterwards. Names that were loaded earlier are handed over here,
// since loadPeople can only update a popover that exists.
SearchFilterPopover* SearchFilterButton::popover() {
    if (popover_) return popover_;
    popover_ = new SearchFilterPopover(navigation_, [this](const SearchToken& token) { toggle(navigation_, router_, token); }, this);
    popover_->hide();
    // A click on the button that closes the open popover must not open it again.
    popover_->setAttribute(Qt::WA_NoMouseReplay);
    popover_->setPeople(people_);
    return popover_;
}

bool SearchFilterButton::isPresented() const {
    return popover_ && popover_->isVisible();
}

void SearchFilterButton::setPresented(bool presented) {
    // Also guards the hide below: getting past this with presented false means that the popover
    // exists and is visible.
    if (presented == isPresented()) return;
    if (!presented) {
        popover_->hide();
        return;
    }
    // The popover opens with the names known so far and rebuilds if the read brings different
    // ones.
    loadPeople();
    SearchFilterPopover& shown = *popover();
    // The size is settled first because the position depends on the width. A 30 pixel button with
    // a 300 pixel popover gives x = 15 - 150 = -135, which centres the popover under the button.
    shown.adjustSize();
    const QPoint below = mapToGlobal(QPoint(width() / 2 - shown.width() / 2, height() + 4));
    shown.move(below);
    shown.show();
}

// The icon's colour is drawn into its pixmap, so a palette change needs a new icon just as a token
// change does.
void SearchFilterButton::followTokens() {
    const bool active = !navigation_.searchTokens().empty();
    const bool dark = isDarkAppearance(palette());
    const QColor ink = active ? tokenColor(ColorToken::mereViolet, dark) : systemColors(dark).label;
    setIcon(QIcon(symbolPixmap(active ? QStringLiteral("line.3.horizontal.decrease.circle.fill")
                                      : QStringLiteral("line.3.horizontal.decrease.circle"),
                               18, ink, devicePixelRatioF())));
    setAccessibleName(active ? QStringLiteral("Filter, %1 active").arg(navigation_.searchTokens().size())
                             : QStringLiteral("Filter"));
}

void SearchFilterButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) followTokens();
    QToolButton::changeEvent(event);
}

// Without a reader nothing starts and the names already held stay; a failed read keeps them too.
void SearchFilterButton::loadPeople() {
    ArchiveHost::ReaderPointer reader = host_.reader();
    if (!reader) return;
    peopleGate_.start<std::vector<archive::ConversationSummary>>(
        [reader] { return reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, false); },
        [this](ReadResult<std::vector<archive::ConversationSummary>> result) {
            if (!result.succeeded()) return;
            std::vector<std::string> people;
            std::set<std::string> seen;
            for (const archive::ConversationSummary& conversation : *result.value) {
                // A group has no single sender to offer, and front() needs at least one
                // participant.
                if (conversation.isGroup || conversation.participants.empty()) continue;
                std::string name = conversation.participants.front().displayName();
                // Two conversations with the same display name give one chip, placed where the
                // name first came up.
                if (!seen.insert(name).second) continue;
                people.push_back(std::move(name));
                // Counted after groups and repeats are skipped, so these are six distinct names,
                // not the first six conversations.
                if (people.size() == 6) break;
            }
            // The button keeps a copy for a popover built later; the one already there, if any,
            // takes the list itself.
            people_ = people;
            if (popover_) popover_->setPeople(std::move(people));
        });
}

}  // namespace cobaltmere::app
