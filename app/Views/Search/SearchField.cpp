/*
 * Shows the search box with its filter chips and suggestion list, and turns typed filters into
 * chips. The navigation model holds the text and the tokens: edits are written there, and its
 * signals come back through followText() and followTokens() to the line edit and the chips.
 * refreshSuggestions() works out the rows from that text and the names loadNames() read from the
 * archive, then opens or closes the list. The line edit keeps the focus throughout, so
 * eventFilter() handles the list's keys, and it watches the whole application while the list is
 * open.
 */
#include "Views/Search/SearchField.h"

#include "App/AppCommand.h"
#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <set>

namespace cobaltmere::app {

namespace {

constexpr int kSidePadding = 6;
constexpr int kGlyphSize = 14;
constexpr int kChipIcon = 11;
// The least height of a row; rowHeight() raises it for a taller font.
constexpr int kSuggestionHeight = 26;
constexpr int kSuggestionTextPixels = 13;
constexpr int kMinimumInputWidth = 60;

// Used for measuring in chipWidth() and for drawing in paintEvent(), so a label takes the room
// that was reserved for it.
QFont chipFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(11);
    return font;
}

int chipWidth(const SearchToken& token, const QFont& base) {
    // Left margin, icon, gap, label and right margin: a label 50 pixels wide gives 6 + 11 + 4 + 50
    // + 8 = 79. paintEvent() uses the same 6, icon and 4 to place its parts, so change them
    // together.
    return 6 + kChipIcon + 4 + QFontMetrics(chipFont(base)).horizontalAdvance(token.label()) + 8;
}

}  // namespace

void SearchSuggestionListModel::setSuggestions(std::vector<SearchSuggestion> suggestions) {
    // An equal list causes no reset, so the view keeps its state and does no work while typing
    // leaves the suggestions as they were.
    if (suggestions == suggestions_) return;
    beginResetModel();
    suggestions_ = std::move(suggestions);
    endResetModel();
}

int SearchSuggestionListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(suggestions_.size());
}

// Gives the text for display and for accessibility; the delegate draws from suggestions() and does
// not call this. Other roles get an empty value.
QVariant SearchSuggestionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const SearchSuggestion& suggestion = suggestions_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        if (suggestion.kind == SearchSuggestion::Kind::token) return suggestion.token.label();
        // Only a pointer is passed on, so the key's text must end in a zero byte.
        return QString::fromUtf8(search::rawValue(suggestion.key).data()) + QStringLiteral(":  ") +
               SearchSuggestions::hint(suggestion.key);
    }
    return {};
}

// Measured in bold, the weight the key is drawn in. A font 15 pixels high gives 25, so the row
// stays at 26; one of 20 gives 30. sizeHint() and placePopup() both use this, which keeps the
// popup as tall as its rows.
int SearchSuggestionDelegate::rowHeight(const QFont& base) {
    QFont font = base;
    font.setPixelSize(kSuggestionTextPixels);
    font.setWeight(QFont::Bold);
    // A desktop font taller than the design's keeps its lines whole, with the same air.
    return std::max(kSuggestionHeight, QFontMetrics(font).height() + 10);
}

QSize SearchSuggestionDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width(), rowHeight(option.font));
}

void SearchSuggestionDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cast is unchecked, so this delegate works only on a view whose model is a
    // SearchSuggestionListModel itself, with no proxy between.
    const auto* model = static_cast<const SearchSuggestionListModel*>(index.model());
    const SearchSuggestion& suggestion = model->suggestions()[static_cast<std::size_t>(index.row())];
    const bool dark = isDarkAppearance(option.palette);
    const SystemColors& colors = systemColors(dark);
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(colors.selection);
        painter->drawRoundedRect(QRectF(option.rect.adjusted(4, 1, -4, -1)), 5, 5);
    }
    const QColor text = selected ? colors.selectedText : colors.label;
    // On the selection's fill the icon and the hint take the selected text colour too, not the
    // dimmer secondary one.
    const QColor secondary = selected ? colors.selectedText : colors.secondaryLabel;
    const QString symbol =
        suggestion.kind == SearchSuggestion::Kind::token ? suggestion.token.symbol() : SearchSuggestions::keySymbol(suggestion.key);
    const QRect rect = option.rect.adjusted(12, 0, -12, 0);
    // Drawn at the device's pixel ratio so that the glyph stays sharp on a scaled screen.
    painter->drawPixmap(QPoint(rect.left(), rect.center().y() - kGlyphSize / 2),
                        symbolPixmap(symbol, kGlyphSize, secondary, painter->device()->devicePixelRatioF()));
    // The text starts after the glyph and a gap of 8: 12 + 14 + 8 = 34 pixels from the row's left
    // edge.
    int x = rect.left() + kGlyphSize + 8;
    QFont font = option.font;
    font.setPixelSize(kSuggestionTextPixels);
    if (suggestion.kind == SearchSuggestion::Kind::token) {
        painter->setFont(font);
        painter->setPen(text);
        painter->drawText(QRect(x, rect.top(), rect.right() - x, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(suggestion.token.label(), Qt::ElideRight, rect.right() - x));
    } else {
        QFont bold = font;
        bold.setWeight(QFont::Bold);
        const QString keyText = QString::fromUtf8(search::rawValue(suggestion.key).data()) + QLatin1Char(':');
        painter->setFont(bold);
        painter->setPen(text);
        painter->drawText(QRect(x, rect.top(), rect.right() - x, rect.height()), Qt::AlignLeft | Qt::AlignVCenter, keyText);
        // Moves past the bold key and two spaces of the plain font. In a narrow row x can pass the
        // right edge, hence the widths held at 0 or more below.
        x += QFontMetrics(bold).horizontalAdvance(keyText) + QFontMetrics(font).horizontalAdvance(QStringLiteral("  "));
        painter->setFont(font);
        painter->setPen(secondary);
        painter->drawText(QRect(x, rect.top(), std::max(0, rect.right() - x), rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(SearchSuggestions::hint(suggestion.key), Qt::ElideRight,
                                                        std::max(0, rect.right() - x)));
    }
    painter->restore();
}

SearchField::SearchField(ArchiveHost& host, NavigationModel& navigation, ReadExecutor& executor, QWidget* parent)
    : QFrame(parent), host_(host), navigation_(navigation), namesGate_(this, executor) {
    setObjectName(QStringLiteral("searchBox"));
    // The box itself takes no focus; a press on it is handed to the line edit by
    // mousePressEvent(), and the text cursor is shown over all of it.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::IBeamCursor);
    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("searchField"));
    input_->setFrame(false);
    input_->setPlaceholderText(QStringLiteral("Search messages"));
    input_->setAccessibleName(QStringLiteral("Search messages"));
    input_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // For the input's whole life, unlike the filter on the application, which is there only while
    // the list is open.
    input_->installEventFilter(this);
    QPalette inputPalette = input_->palette();
    // Lets the background that paintEvent() draws show through the line edit.
    inputPalette.setColor(QPalette::Base, Qt::transparent);
    input_->setPalette(inputPalette);

    // A window that takes no focus: the line edit goes on receiving the keys, and opening the list
    // does not cause the FocusOut that would close it.
    popup_ = new QFrame(this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    popup_->setObjectName(QStringLiteral("searchSuggestions"));
    popup_->setAttribute(Qt::WA_ShowWithoutActivating);
    popup_->setFrameShape(QFrame::StyledPanel);
    auto* popupLayout = new QVBoxLayout(popup_);
    popupLayout->setContentsMargins(0, 4, 0, 4);
    suggestionList_ = new QListView(popup_);
    suggestionList_->setObjectName(QStringLiteral("searchSuggestionList"));
    suggestionList_->setFrameShape(QFrame::NoFrame);
    suggestionList_->setFocusPolicy(Qt::NoFocus);
    // The view may measure one row and use it for the rest; that holds because sizeHint() does not
    // look at the index.
    suggestionList_->setUniformItemSizes(true);
    // Neither bar is needed, as placePopup() makes the popup tall enough for all rows.
    suggestionList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    suggestionList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    suggestionRows_ = new SearchSuggestionListModel(this);
    suggestionList_->setModel(suggestionRows_);
    suggestionList_->setItemDelegate(new SearchSuggestionDelegate(suggestionList_));
    popupLayout->addWidget(suggestionList_);
    connect(suggestionList_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) choose(suggestionRows_->suggestions()[static_cast<std::size_t>(index.row())]);
    });

    // textEdited comes from the owner's edits only, so the setText() in followText() does not lead
    // back here. The model is written first because the suggestions are worked out from its text.
    connect(input_, &QLineEdit::textEdited, this, [this](const QString& text) {
        navigation_.setSearchText(text.toStdString());
        refreshSuggestions();
    });
    // A highlighted suggestion wins. Otherwise the text is tokenized with includeTrailing true,
    // which followText() leaves false while the owner is still typing.
    connect(input_, &QLineEdit::returnPressed, this, [this] {
        const QModelIndex current = suggestionList_->currentIndex();
        if (popup_->isVisible() && current.isValid()) {
            choose(suggestionRows_->suggestions()[static_cast<std::size_t>(current.row())]);
            return;
        }
        tokenize(navigation_.searchText(), true);
        hidePopup();
    });
    connect(&navigation_, &NavigationModel::searchTextChanged, this, &SearchField::followText);
    connect(&navigation_, &NavigationModel::searchTokensChanged, this, &SearchField::followTokens);
    connect(&host_, &ArchiveHost::generationChanged, this, &SearchField::loadNames);

    // The signals report only later changes, so text and chips the model already holds are taken
    // over here.
    input_->setText(QString::fromStdString(navigation_.searchText()));
    placeInput();
    loadNames();
}

QSize SearchField::sizeHint() const {
    return QSize(320, 28);
}

// The one source of the chips' places, for both placeInput() and paintEvent(). The first starts at
// 6 + 14 + 6 = 26, past the glass, and each next one after the last chip's width and the spacing.
// Entry i belongs to searchTokens()[i].
std::vector<QRect> SearchField::chipRects() const {
    std::vector<QRect> rects;
    int x = kSidePadding + kGlyphSize + 6;
    const int top = (height() - kChipHeight) / 2;
    for (const SearchToken& token : navigation_.searchTokens()) {
        const int width = chipWidth(token, font());
        rects.emplace_back(x, top, width, kChipHeight);
        x += width + kChipSpacing;
    }
    return rects;
}

void SearchField::placeInput() {
    const std::vector<QRect> chips = chipRects();
    // right() is the last pixel inside a rectangle: a chip at 26 that is 79 wide has right() 104,
    // so 1 is added to get past it.
    const int left = chips.empty() ? kSidePadding + kGlyphSize + 6 : chips.back().right() + 1 + kChipSpacing;
    // In a box 320 wide without chips the input starts at 26 and gets 320 - 26 - 6 = 288. It is
    // not made narrower than the minimum, however many chips there are.
    const int width = std::max(kMinimumInputWidth, this->width() - left - kSidePadding);
    input_->setGeometry(left, 2, width, std::max(0, height() - 4));
}

void SearchField::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    placeInput();
}

void SearchField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    // The half pixel puts the one-pixel outline on pixel centres, so it is drawn sharp and inside
    // the box.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(input_->hasFocus() ? tokenColor(ColorToken::mereViolet, dark) : colors.separator);
    painter.setBrush(colors.controlBackground);
    painter.drawRoundedRect(frame, 6, 6);
    painter.drawPixmap(QPoint(kSidePadding, (height() - kGlyphSize) / 2),
                       symbolPixmap(QStringLiteral("magnifyingglass"), kGlyphSize, colors.secondaryLabel, devicePixelRatioF()));
    const std::vector<QRect> rects = chipRects();
    const QFont font = chipFont(this->font());
    painter.setFont(font);
    // Both lists come from the same tokens within one paint, so the index fits both.
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const SearchToken& token = navigation_.searchTokens()[i];
        const QRect chip = rects[i];
        painter.setPen(Qt::NoPen);
        QColor fill = tokenColor(ColorToken::mereViolet, dark);
        fill.setAlphaF(dark ? 0.35f : 0.16f);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(chip), 5, 5);
        painter.drawPixmap(QPoint(chip.left() + 6, chip.center().y() - kChipIcon / 2 + 1),
                           symbolPixmap(token.symbol(), kChipIcon, colors.label, devicePixelRatioF()));
        painter.setPen(colors.label);
        painter.drawText(chip.adjusted(6 + kChipIcon + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, token.label());
    }
}

// Reached by presses on the glass, the chips or the margins; the line edit handles its own.
void SearchField::mousePressEvent(QMouseEvent* event) {
    input_->setFocus(Qt::MouseFocusReason);
    QFrame::mousePressEvent(event);
}

namespace {

bool isMenuShortcut(const QKeyEvent& key) {
    const QKeySequence pressed(key.keyCombination());
    Qt::KeyboardModifiers withoutShift = key.modifiers();
    // Some characters need Shift to be typed. Where plus is such a key, Ctrl and plus arrive with
    // Shift as well, while the menu's sequence has Ctrl only; the second form, without Shift,
    // matches it.
    withoutShift.setFlag(Qt::ShiftModifier, false);
    const QKeySequence unshifted(QKeyCombination(withoutShift, static_cast<Qt::Key>(key.key())));
    for (const AppCommand command : allAppCommands) {
        const std::optional<MenuShortcut> menuKey = shortcut(command);
        if (!menuKey) continue;
        const QKeySequence sequence = menuKey->keySequence();
        if (sequence == pressed || sequence == unshifted) return true;
    }
    return false;
}

}  // namespace

// Serves as the line edit's own filter and, while the list is open, as the application's. An event
// for the input then comes here twice, first from the application. Returning true ends it at the
// first, so a press of Down moves the highlight by one row and not two.
bool SearchField::eventFilter(QObject* watched, QEvent* event) {
    // While the list is open: a press anywhere but the field and the list closes it (a press on
    // the transcript takes no focus, so the field would keep it and the list would stay), and it
    // leaves with its window.
    if (popup_ && popup_->isVisible() && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // isAncestorOf() stops at window borders, so the popup and its contents are tested
        // separately although the popup is a child of this box.
        const bool ours = widget == this || isAncestorOf(widget) || widget == popup_ || popup_->isAncestorOf(widget);
        // The press is not consumed: it closes the list and still reaches the widget it was meant
        // for.
        if (event->type() == QEvent::MouseButtonPress && !ours) hidePopup();
        // The popup is a window placed in screen coordinates, so it does not move along with this
        // one by itself.
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && widget == window()) placePopup();
        if ((event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Hide) && widget == window())
            hidePopup();
    }
    if (watched != input_) return QFrame::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride && isMenuShortcut(*static_cast<QKeyEvent*>(event))) {
        // The line edit claims Ctrl+E and other keys for its own editing; the menus' keys win
        // here, so Export Conversation… works while the owner is searching.
        event->ignore();
        // Keeps the event from the line edit, which would accept it as its own. Left ignored, the
        // key goes on to the shortcuts.
        return true;
    }
    if (event->type() == QEvent::FocusIn) {
        // Coming back to the field shows nothing by itself: suggestions follow typing or Down.
        update();
    } else if (event->type() == QEvent::FocusOut) {
        // The outline's colour depends on the focus, so the box is drawn again.
        update();
        hidePopup();
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int rows = suggestionRows_->rowCount();
        // Down opens the list without typing. The key is used up even when there is nothing to
        // suggest and the list stays closed.
        if (key->key() == Qt::Key_Down && !popup_->isVisible() && key->modifiers() == Qt::NoModifier) {
            refreshSuggestions();
            return true;
        }
        if ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) && popup_->isVisible() && rows > 0) {
            // With no highlight current is -1, so Down gives row 0, and Up does too. The ends
            // hold: in a list of three, Down on row 2 stays on 2.
            const int current = suggestionList_->currentIndex().isValid() ? suggestionList_->currentIndex().row() : -1;
            const int next = key->key() == Qt::Key_Down ? std::min(rows - 1, current + 1) : std::max(0, current - 1);
            suggestionList_->setCurrentIndex(suggestionRows_->index(next));
            return true;
        }
        // Works in two steps: the first press closes an open list and keeps the search, the next
        // clears text, chips and the selected hit.
        if (key->key() == Qt::Key_Escape) {
            if (popup_->isVisible()) {
                hidePopup();
            } else {
                // Escape in the field ends the search, as it does in the results.
                navigation_.setSearchText({});
                navigation_.setSearchTokens({});
                navigation_.setSelectedSearchHitID(std::nullopt);
            }
            return true;
        }
        // At the very start of the text, Backspace removes the last chip. With text selected it
        // keeps its usual meaning, even if the cursor is at 0.
        if (key->key() == Qt::Key_Backspace && input_->cursorPosition() == 0 && !input_->hasSelectedText() &&
            !navigation_.searchTokens().empty()) {
            std::vector<SearchToken> tokens = navigation_.searchTokens();
            tokens.pop_back();
            navigation_.setSearchTokens(std::move(tokens));
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void SearchField::followText() {
    const QString text = QString::fromStdString(navigation_.searchText());
    // Setting the text moves the cursor to the end, so it is left alone when equal; otherwise
    // typing in the middle of a word would throw the cursor out of place.
    if (input_->text() != text) input_->setText(text);
    tokenize(navigation_.searchText(), false);
    // An open list follows the text; a closed one stays closed until the owner types.
    if (popup_->isVisible()) refreshSuggestions();
}

// The chips decide where the input begins, so it is placed again as well as redrawn.
void SearchField::followTokens() {
    placeInput();
    update();
    if (popup_->isVisible()) refreshSuggestions();
}

// Moves the filters found in `text` into the model's tokens and leaves the rest as the text.
// Setting that text may lead back here through followText(); a text without filters ends the round
// at the early return.
void SearchField::tokenize(const std::string& text, bool includeTrailing) {
    const SearchTokenizer::Extraction found = SearchTokenizer::extract(text, includeTrailing);
    if (found.tokens.empty()) return;
    std::vector<SearchToken> tokens = navigation_.searchTokens();
    for (const SearchToken& token : found.tokens) {
        // A filter that is already a chip is not added again, though its text still goes: chips A
        // and B with B and C found give A, B, C.
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
    }
    navigation_.setSearchTokens(std::move(tokens));
    if (found.remainder != text) navigation_.setSearchText(found.remainder);
}

// `suggestion` may refer into the list model's own vector, which can be replaced when the model's
// setters lead to refreshSuggestions(). So it is not read again after the first setter.
void SearchField::choose(const SearchSuggestion& suggestion) {
    if (suggestion.kind == SearchSuggestion::Kind::key) {
        navigation_.setSearchText(suggestion.completedText);
        // Puts the cursor after the completed key, where its value is to be typed.
        input_->setCursorPosition(static_cast<int>(input_->text().size()));
        // Forced, so the values for the key are offered even if the input does not have the focus
        // at this moment.
        refreshSuggestions(true);
        return;
    }
    std::vector<SearchToken> tokens = navigation_.searchTokens();
    if (std::find(tokens.begin(), tokens.end(), suggestion.token) == tokens.end()) tokens.push_back(suggestion.token);
    // The chosen value replaces the half-typed filter it completes.
    const std::string remaining = SearchTokenizer::droppingUnfinishedFilter(navigation_.searchText());
    navigation_.setSearchTokens(std::move(tokens));
    navigation_.setSearchText(remaining);
    hidePopup();
}

// Ends with the list open and up to date, or closed when there is nothing to offer or the input
// lacks the focus and `force` is not set.
void SearchField::refreshSuggestions(bool force) {
    if (!force && !input_->hasFocus()) {
        hidePopup();
        return;
    }
    suggestionRows_->setSuggestions(SearchSuggestions::suggestions(navigation_.searchText(), people_, conversationNames_,
                                                                   std::chrono::system_clock::now(),
                                                                   search::SearchCalendar::current()));
    if (suggestionRows_->rowCount() == 0) {
        hidePopup();
        return;
    }
    // Nothing is highlighted after a refresh, so Return applies the typed text until the owner
    // picks a row with the arrows.
    suggestionList_->setCurrentIndex(QModelIndex());
    placePopup();
    // Tested before show(), so the filter goes on once as the list opens. hidePopup() takes it off
    // by the same test before hiding; keep the two in step.
    if (!popup_->isVisible()) qApp->installEventFilter(this);
    popup_->show();
}

void SearchField::placePopup() {
    const int rows = suggestionRows_->rowCount();
    const int width = std::max(this->width(), 320);
    // Every row whole: the rows, the list's margins and the frame's own width above and below.
    const QMargins margins = popup_->layout()->contentsMargins();
    const int rowHeight = SearchSuggestionDelegate::rowHeight(suggestionList_->font());
    // Five rows of 26 with margins of 4 and 4 and a frame of 1 give 130 + 8 + 2 = 140.
    popup_->resize(width, rows * rowHeight + margins.top() + margins.bottom() + 2 * popup_->frameWidth());
    popup_->move(mapToGlobal(QPoint(0, height() + 4)));
}

// May be called when the list is already closed; then there is no filter to remove.
void SearchField::hidePopup() {
    if (popup_->isVisible()) qApp->removeEventFilter(this);
    popup_->hide();
}

// Runs at construction and whenever the host's generation changes. Without a reader the names stay
// as they are.
void SearchField::loadNames() {
    ArchiveHost::ReaderPointer reader = host_.reader();
    if (!reader) return;
    namesGate_.start<std::vector<archive::ConversationSummary>>(
        [reader] { return reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, false); },
        [this](ReadResult<std::vector<archive::ConversationSummary>> result) {
            // A failed read keeps the names there were; typing works without them.
            if (!result.succeeded()) return;
            std::vector<std::string> people;
            std::set<std::string> seen;
            std::vector<std::string> names;
            for (const archive::ConversationSummary& conversation : *result.value) {
                for (const archive::Participant& participant : conversation.participants) {
                    std::string name = participant.displayName();
                    // insert() reports true only for a name not seen before, so people keeps the
                    // order of first appearance: A, B, A becomes A, B.
                    if (seen.insert(name).second) people.push_back(std::move(name));
                }
                names.push_back(conversation.name);
            }
            // Replaced only when both lists are complete. A list that is open takes the new names
            // at its next refresh.
            people_ = std::move(people);
            conversationNames_ = std::move(names);
        });
}

}  // namespace cobaltmere::app
