/*
 * Builds the widgets that show release notes: a card for one release, a scrolling panel of cards
 * and a dialog for a release being announced. Each of the three fills itself in a build() called
 * by its constructor and again on a palette change, because the colours are fixed into labels,
 * pixmaps and style sheets when they are made. A rebuild throws the old children away, so pointers
 * to them don't outlive it. WhatsNewAnnouncement::run asks WhatsNewAnnouncer whether to show the
 * dialog, whose See All Changes button leads to the help window through the settings store.
 */
#include "Help/WhatsNewViews.h"

#include "Help/HelpTheme.h"
#include "Help/WhatsNewAnnouncer.h"
#include "Help/HelpWindowModel.h"
#include "Support/CobaltmereMark.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

QColor whatsNewWithOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

bool whatsNewIsDark(const QWidget& widget) {
    return isDarkAppearance(widget.palette());
}

QLabel* whatsNewLabel(const QString& text, int pixels, QFont::Weight weight, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    // Without this QLabel guesses the format, and a text with tags in it could be drawn as rich
    // text.
    result->setTextFormat(Qt::PlainText);
    QFont font = result->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    result->setFont(font);
    return result;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// A small filled circle that sits on the first line of a change.
class Dot final : public QWidget {
public:
    Dot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(whatsNewWithOpacity(color_, 0.7));
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

// Removes a widget's content so that it can be built again in new colours.
void clear(QWidget& widget) {
    // Only direct children are listed, because deleting one also deletes what is inside it; a
    // deeper list would hold pointers already gone. The list is a copy, so the deletions don't
    // upset the loop.
    for (QWidget* child : widget.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    // A widget that has a layout takes no second one, so the old one must go before build() adds
    // its own. On the first build this is null and the delete does nothing.
    delete widget.layout();
}

// Children made after their parent is on screen stay hidden until shown.
void showRebuilt(QWidget& widget) {
    if (!widget.isVisible()) return;
    for (QWidget* child : widget.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->show();
}

}  // namespace

QColor ReleaseNoteCard::kindColor(ReleaseNote::Kind kind, bool dark) {
    switch (kind) {
    case ReleaseNote::Kind::added: return tokenColor(ColorToken::mereViolet, dark);
    case ReleaseNote::Kind::improved: return dark ? rgbColor(0x409CFF) : rgbColor(0x0A63D6);
    case ReleaseNote::Kind::fixed: return tokenColor(ColorToken::verifiedTint, dark);
    }
    return {};
}

// The background against which badge and heading colours are chosen. Its 0.03 must match the fill
// in paintEvent, or the text is tuned to a colour that isn't on screen.
QColor ReleaseNoteCard::cardBackground(bool dark) {
    return HelpTheme::over(whatsNewWithOpacity(systemColors(dark).label, 0.03), systemColors(dark).controlBackground);
}

// The 0.18 repeats the tint of the badge's style sheet in build(); change both together.
QColor ReleaseNoteCard::badgeTextColor(bool dark) {
    const QColor violet = tokenColor(ColorToken::mereViolet, dark);
    return HelpTheme::readableTint(violet, HelpTheme::over(whatsNewWithOpacity(violet, 0.18), cardBackground(dark)));
}

QColor ReleaseNoteCard::headingColor(ReleaseNote::Kind kind, bool dark) {
    return HelpTheme::readableTint(kindColor(kind, dark), cardBackground(dark));
}

ReleaseNoteCard::ReleaseNoteCard(ReleaseNote release, bool isLatest, QWidget* parent)
    : QWidget(parent), release_(std::move(release)), isLatest_(isLatest) {
    setObjectName(QStringLiteral("releaseNoteCard"));
    build();
}

// build() sets palettes on child labels but not on the card, so a rebuild doesn't trigger itself.
void ReleaseNoteCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) build();
}

void ReleaseNoteCard::build() {
    clear(*this);
    const bool dark = whatsNewIsDark(*this);
    const SystemColors& colors = systemColors(dark);
    const QColor violet = tokenColor(ColorToken::mereViolet, dark);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    QLabel* version = whatsNewLabel(QStringLiteral("Version ") + release_.version, 17, QFont::DemiBold, this);
    version->setObjectName(QStringLiteral("cardVersion"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titleRow->addWidget(version, 0, Qt::AlignBaseline);
    if (isLatest_) {
        QLabel* badge = whatsNewLabel(QStringLiteral("LATEST"), 10, QFont::Bold, this);
        badge->setObjectName(QStringLiteral("latestBadge"));
        QFont font = badge->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
        badge->setFont(font);
        badge->setContentsMargins(6, 2, 6, 2);
        // name() alone drops the alpha, which suits the text; HexArgb puts it first, as Qt style
        // sheets read it. An opacity of 0.18 is 46 of 255, so the background starts with #2e.
        badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; }")
                                 .arg(badgeTextColor(dark).name(), whatsNewWithOpacity(violet, 0.18).name(QColor::HexArgb)));
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    titleRow->addSpacing(8);
    QLabel* date = whatsNewLabel(release_.date, 12, QFont::Normal, this);
    date->setObjectName(QStringLiteral("cardDate"));
    setTextColor(date, colors.secondaryLabel);
    titleRow->addWidget(date, 0, Qt::AlignBaseline);
    column->addLayout(titleRow);

    QLabel* highlight = whatsNewLabel(release_.highlight, 14, QFont::Normal, this);
    highlight->setObjectName(QStringLiteral("cardHighlight"));
    highlight->setWordWrap(true);
    highlight->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(highlight);

    for (const ReleaseNote::Group& group : release_.groupedChanges()) {
        const QColor color = kindColor(group.kind, dark);
        auto* groupColumn = new QVBoxLayout;
        groupColumn->setSpacing(6);
        auto* heading = new QHBoxLayout;
        heading->setSpacing(5);
        auto* symbol = new QLabel(this);
        symbol->setPixmap(symbolPixmap(symbolName(group.kind), 12, color, devicePixelRatioF()));
        heading->addWidget(symbol);
        // The qualified name is needed: the label declared here is also called title and hides the
        // function from its own initialiser on.
        QLabel* title = whatsNewLabel(cobaltmere::app::title(group.kind), 12, QFont::DemiBold, this);
        title->setObjectName(QStringLiteral("groupHeading"));
        setTextColor(title, headingColor(group.kind, dark));
        heading->addWidget(title);
        heading->addStretch(1);
        groupColumn->addLayout(heading);
        for (const ReleaseNote::Change& change : group.changes) {
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            QLabel* text = whatsNewLabel(change.text, 13, QFont::Normal, this);
            text->setObjectName(QStringLiteral("changeText"));
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            auto* dotColumn = new QVBoxLayout;
            // Lowers the dot to the first text line. With an ascent of 12 the margin is 8, so the
            // 5 pixel dot spans 8 to 13, around the baseline at 12; a larger font moves it down by
            // itself.
            dotColumn->setContentsMargins(0, QFontMetrics(text->font()).ascent() - 4, 0, 0);
            dotColumn->addWidget(new Dot(color, this));
            dotColumn->addStretch(1);
            row->addLayout(dotColumn);
            row->addWidget(text, 1);
            groupColumn->addLayout(row);
        }
        column->addLayout(groupColumn);
    }
    showRebuilt(*this);
}

void ReleaseNoteCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = systemColors(whatsNewIsDark(*this)).label;
    painter.setBrush(whatsNewWithOpacity(primary, 0.03));
    painter.setPen(QPen(whatsNewWithOpacity(primary, 0.09), 1));
    // A 1 pixel line is centred on its path, so moving the path in by half a pixel keeps the
    // border inside the widget and on whole pixels: a width of 100 gives a path from 0.5 to 99.5.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

WhatsNewPanel::WhatsNewPanel(std::vector<ReleaseNote> releases, QWidget* parent)
    : QScrollArea(parent), releases_(std::move(releases)) {
    setObjectName(QStringLiteral("whatsNewPanel"));
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    build();
}

void WhatsNewPanel::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // widget() is null while build() swaps the page, so a palette change arriving then doesn't
    // start a second build inside the first.
    if (event->type() == QEvent::PaletteChange && widget() != nullptr) build();
}

void WhatsNewPanel::build() {
    // takeWidget hands the page over to the caller, who must delete it; the cards go with it. The
    // first time it gives null.
    delete takeWidget();
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    const bool dark = whatsNewIsDark(*this);
    const SystemColors& colors = systemColors(dark);
    const QColor violet = tokenColor(ColorToken::mereViolet, dark);
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(32, 30, 32, 24);
    auto* column = new QVBoxLayout;
    column->setSpacing(16);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* tile = new QLabel(page);
    tile->setFixedSize(38, 38);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(symbolPixmap(QStringLiteral("megaphone"), 18, violet, devicePixelRatioF()));
    tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; }")
                            .arg(whatsNewWithOpacity(violet, 0.18).name(QColor::HexArgb)));
    header->addWidget(tile);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    QLabel* caption = whatsNewLabel(QStringLiteral("RELEASE NOTES"), 10, QFont::DemiBold, page);
    QFont captionFont = caption->font();
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    caption->setFont(captionFont);
    setTextColor(caption, colors.secondaryLabel);
    titles->addWidget(caption);
    QLabel* title = whatsNewLabel(QStringLiteral("What\u2019s New"), 22, QFont::DemiBold, page);
    title->setObjectName(QStringLiteral("whatsNewTitle"));
    titles->addWidget(title);
    header->addLayout(titles, 1);
    column->addLayout(header);
    column->addSpacing(4);
    QLabel* subtitle = whatsNewLabel(QStringLiteral("Every version of Cobaltmere, newest first."), 14, QFont::Normal, page);
    setTextColor(subtitle, colors.secondaryLabel);
    column->addWidget(subtitle);
    // Position alone decides the badge, so the releases must come newest first.
    for (std::size_t i = 0; i < releases_.size(); ++i) column->addWidget(new ReleaseNoteCard(releases_[i], i == 0, page));
    column->addStretch(1);
    auto* limit = new QWidget(page);
    // Labels and cards were made with page as parent; setLayout moves them under limit. This extra
    // widget caps the width, as a layout has no maximum width of its own: with margins of 32 the
    // cap of 680 is reached at a page width of 744.
    limit->setLayout(column);
    limit->setMaximumWidth(680);
    outer->addWidget(limit, 1);
    outer->addStretch(0);
    setWidget(page);
    viewport()->setAutoFillBackground(false);
}

QList<ReleaseNoteCard*> WhatsNewPanel::cards() const {
    // Searches at every depth, since the cards sit under limit and not right under the page. The
    // pointers hold until the next build().
    return widget()->findChildren<ReleaseNoteCard*>();
}

WhatsNewSheet::WhatsNewSheet(ReleaseNote release, std::function<void()> seeAll, QWidget* parent)
    : QDialog(parent), release_(std::move(release)), seeAll_(std::move(seeAll)) {
    setObjectName(QStringLiteral("whatsNewSheet"));
    setWindowTitle(QStringLiteral("What\u2019s New in Cobaltmere"));
    setWindowModality(Qt::WindowModal);
    build();
}

void WhatsNewSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && seeAllButton_ != nullptr) build();
}

void WhatsNewSheet::build() {
    clear(*this);
    const ReleaseNote& release = release_;
    const bool dark = whatsNewIsDark(*this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(0, 24, 0, 16);
    header->setSpacing(8);
    auto* mark = new CobaltmereMark(tokenColor(ColorToken::mereViolet, dark), this);
    mark->setFixedSize(56, 48);
    header->addWidget(mark, 0, Qt::AlignHCenter);
    QLabel* title = whatsNewLabel(QStringLiteral("What\u2019s New in Cobaltmere"), 20, QFont::DemiBold, this);
    title->setObjectName(QStringLiteral("sheetTitle"));
    header->addWidget(title, 0, Qt::AlignHCenter);
    QLabel* updated =
        whatsNewLabel(QStringLiteral("Cobaltmere was updated to version ") + release.version + QLatin1Char('.'), 13, QFont::Normal, this);
    updated->setObjectName(QStringLiteral("sheetSubtitle"));
    setTextColor(updated, systemColors(dark).secondaryLabel);
    header->addWidget(updated, 0, Qt::AlignHCenter);
    column->addLayout(header);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget;
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(24, 0, 24, 6);
    auto* card = new ReleaseNoteCard(release, false, holder);
    holderLayout->addWidget(card);
    scroll->setWidget(holder);
    scroll->viewport()->setAutoFillBackground(false);
    // As tall as the card at the sheet's width, up to 360; a longer card scrolls.
    card->layout()->activate();
    // 520 is the sheet's fixed width, 48 the holder's left and right margins of 24 and 6 its
    // bottom margin, so these numbers must change together. A card 300 high gives 306; one 400
    // high gives 406, which is cut to 360.
    const int wanted = card->layout()->totalHeightForWidth(520 - 48) + 6;
    scroll->setFixedHeight(std::min(360, wanted));
    column->addWidget(scroll);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 16, 16, 16);
    seeAllButton_ = new QPushButton(QStringLiteral("See All Changes"), this);
    continueButton_ = new QPushButton(QStringLiteral("Continue"), this);
    continueButton_->setDefault(true);
    // Otherwise this button would become the default one on getting focus, and Return would press
    // it instead of Continue.
    seeAllButton_->setAutoDefault(false);
    buttons->addWidget(seeAllButton_);
    buttons->addStretch(1);
    buttons->addWidget(continueButton_);
    column->addLayout(buttons);
    setFixedWidth(520);

    connect(continueButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(seeAllButton_, &QPushButton::clicked, this, [this] {
        // Closes the sheet before the callback opens another window. With WA_DeleteOnClose the
        // deletion waits for the event loop, so seeAll_ can still be read on the next line.
        accept();
        if (seeAll_) seeAll_();
    });
    showRebuilt(*this);
}

// Shows the sheet if this launch has something to announce and returns at once, without waiting
// for it to close. The check stores the running version, so a second call for the same version
// finds nothing new. The returned sheet deletes itself on closing; a caller who keeps the pointer
// must allow for that.
WhatsNewSheet* WhatsNewAnnouncement::run(QWidget& window, SettingsStore& settings, bool isTesting, bool isProbeLaunch,
                                         const std::optional<QString>& currentVersion, std::function<void()> openHelp) {
    const std::optional<ReleaseNote> release =
        WhatsNewAnnouncer::check(isTesting, isProbeLaunch, currentVersion, settings, ReleaseNote::all());
    if (!release) return nullptr;
    // The callback holds settings by reference, so the store must outlive the sheet.
    auto* sheet = new WhatsNewSheet(*release, [&settings, openHelp = std::move(openHelp)] {
        // Written before openHelp() runs: an open help model reacts to the change, and a new one
        // can pick it up with applyRequestedTopic().
        settings.set(HelpWindowModel::kRequestedTopicKey, HelpWindowModel::kWhatsNew);
        if (openHelp) openHelp();
    }, &window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

}  // namespace cobaltmere::app
