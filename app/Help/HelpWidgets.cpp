/*
 * Draws the pictures, text and boxed callouts that make up help content. The image functions turn
 * a link into a framed or inline QImage, and the provider hands them to the Markdown renderer. The
 * text view renders its Markdown once, in its constructor, then answers layout questions by
 * measuring that document and passes clicked links on as a signal. The callout box holds such a
 * text view beside a symbol and below a title, and paints the tinted background behind them. The
 * light or dark choice is fixed when an object is built, so another appearance needs new widgets.
 */
#include "Help/HelpWidgets.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QAbstractTextDocumentLayout>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Replaces the alpha instead of multiplying it: a colour already at 0.5 given 0.14 ends at 0.14,
// not 0.07.
QColor widgetWithOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

}  // namespace

QImage HelpImages::placeholder(const QString& fileName, bool dark) {
    const SystemColors& colors = systemColors(dark);
    const QSize size(440, 92);
    // The buffer is 880 by 184 pixels with a ratio of 2, so everything below is drawn in 440 by 92
    // coordinates.
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-unit inset keeps the whole 1-wide outline inside the image; on the edge itself,
    // half of it would be cut off.
    const QRectF box = QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(widgetWithOpacity(colors.label, 0.03));
    QPen dashed(widgetWithOpacity(colors.label, 0.14), 1);
    dashed.setDashPattern({5, 4});
    painter.setPen(dashed);
    painter.drawRoundedRect(box, 10, 10);

    const QPixmap symbol = symbolPixmap(QStringLiteral("photo"), 22, colors.tertiaryLabel, 2);
    QFont caption;
    caption.setPixelSize(12);
    caption.setWeight(QFont::Medium);
    QFont name = QFont(QStringLiteral("monospace"));
    name.setStyleHint(QFont::Monospace);
    name.setPixelSize(10);
    const int captionHeight = QFontMetrics(caption).height();
    // Includes the gap of 6 above the name, which is taken off again when the name is drawn.
    const int nameHeight = fileName.isEmpty() ? 0 : QFontMetrics(name).height() + 6;
    // Centres the stack of symbol, caption and optional name. With a caption 15 high and a name of
    // 12 + 6, y is (92 - 61) / 2 = 15, the caption starts at 43 and the name at 64.
    int y = (size.height() - (22 + 6 + captionHeight + nameHeight)) / 2;
    painter.drawPixmap(QPointF((size.width() - 22) / 2.0, y), symbol);
    y += 22 + 6;
    painter.setFont(caption);
    painter.setPen(colors.secondaryLabel);
    painter.drawText(QRect(0, y, size.width(), captionHeight), Qt::AlignCenter, QStringLiteral("Screenshot to come"));
    if (!fileName.isEmpty()) {
        y += captionHeight + 6;
        painter.setFont(name);
        painter.setPen(colors.tertiaryLabel);
        painter.drawText(QRect(8, y, size.width() - 16, nameHeight - 6), Qt::AlignCenter,
                         QFontMetrics(name).elidedText(fileName, Qt::ElideMiddle, size.width() - 16));
    }
    return image;
}

QImage HelpImages::blockImage(const QUrl& link, bool dark) {
    const std::optional<QString> path = HelpContent::bundledImagePath(link);
    QImage source;
    if (path) source.load(*path);
    // Catches both a link with no bundled path and a file that fails to load. It also keeps the
    // division by the width below from meeting zero.
    if (source.isNull()) return placeholder(QFileInfo(link.path()).fileName(), dark);
    // Screenshots are made at twice their size in points.
    const qreal ratio = 2;
    const QSizeF points = QSizeF(source.size()) / ratio;
    // Only ever shrinks. A 1000 by 600 pixel file is 500 by 300 points; were the column 400 wide,
    // it would be shown at 400 by 240 in a buffer of 800 by 480.
    const qreal width = std::min<qreal>(points.width(), HelpMarkdown::kColumnWidth);
    const QSizeF shown(width, points.height() * width / points.width());
    QImage framed((shown * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    framed.setDevicePixelRatio(ratio);
    framed.fill(Qt::transparent);
    QPainter painter(&framed);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), shown), 10, 10);
    painter.setClipPath(shape);
    painter.drawImage(QRectF(QPointF(0, 0), shown), source);
    painter.setClipping(false);
    painter.setPen(QPen(widgetWithOpacity(systemColors(dark).label, 0.12), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(QPointF(0, 0), shown).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    return framed;
}

QImage HelpImages::inlineImage(const QUrl& link) {
    const std::optional<QString> path = HelpContent::bundledImagePath(link);
    QImage image;
    if (path) image.load(*path);
    return image;
}

HelpMarkdown::ImageProvider HelpImages::provider(bool dark) {
    // Only an image standing alone gets the frame or placeholder; one within a line of text comes
    // back null when it can't be loaded.
    return [dark](const QUrl& link, const QString&, bool alone) { return alone ? blockImage(link, dark) : inlineImage(link); };
}

HelpTextView::HelpTextView(const QString& markdown, const HelpMarkdownTheme& theme, bool dark, QWidget* parent)
    : QTextBrowser(parent) {
    setObjectName(QStringLiteral("helpText"));
    setFrameShape(QFrame::NoFrame);
    // Without this the browser would navigate to a clicked link and replace the rendered text. The
    // anchorClicked signal still arrives, and is passed on below.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                            Qt::LinksAccessibleByKeyboard);
    // The viewport and the style sheet both leave the background clear, so a callout's tinted box
    // shows through the text.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    HelpMarkdown::render(markdown, *document(), theme, HelpImages::provider(dark));
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        emit linkFollowed(url.toString(QUrl::None));
    });
}

// Measures a clone because layouts try out widths, and setting them on the live document would
// re-wrap the text on screen. Only the last width is remembered, and nothing resets it, so the
// text must not change after construction. Widths below 1 are measured as 1, since a negative text
// width turns wrapping off. The height is rounded up, 83.2 to 84, so the last line isn't clipped.
int HelpTextView::heightForWidth(int width) const {
    if (width != measuredWidth_) {
        std::unique_ptr<QTextDocument> measure(document()->clone());
        measure->setTextWidth(std::max(1, width));
        measuredWidth_ = width;
        measuredHeight_ = static_cast<int>(std::ceil(measure->size().height()));
    }
    return measuredHeight_;
}

// Asks for the text's ideal width, but at least 200 and at most the page column, with the height
// measured at that same width.
QSize HelpTextView::sizeHint() const {
    const int width = std::max(200, static_cast<int>(std::ceil(document()->idealWidth())));
    return QSize(std::min(width, HelpMarkdown::kColumnWidth), heightForWidth(std::min(width, HelpMarkdown::kColumnWidth)));
}

// Replaces the scroll area's own minimum, which could hold a one-line text taller than its
// content; the real height comes from heightForWidth.
QSize HelpTextView::minimumSizeHint() const {
    return QSize(100, 0);
}

void HelpTextView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    document()->setTextWidth(viewport()->width());
    // The scroll bars are hidden, so any leftover offset would cut off the first lines with
    // nothing to show for it.
    verticalScrollBar()->setValue(0);
}

QColor HelpCalloutBox::titleColor(HelpCalloutKind kind, bool dark) {
    // The 0.09 must stay equal to the fill opacity in paintEvent, or the title is matched to a box
    // that isn't the one painted.
    const QColor box = HelpTheme::over(widgetWithOpacity(tint(kind, dark), 0.09), systemColors(dark).controlBackground);
    return HelpTheme::readableTint(tint(kind, dark), box);
}

QColor HelpCalloutBox::tint(HelpCalloutKind kind, bool dark) {
    switch (kind) {
    case HelpCalloutKind::note: return dark ? rgbColor(0x409CFF) : rgbColor(0x0A63D6);
    case HelpCalloutKind::tip: return tokenColor(ColorToken::verifiedTint, dark);
    case HelpCalloutKind::important: return tokenColor(ColorToken::mereViolet, dark);
    case HelpCalloutKind::warning: return tokenColor(ColorToken::warningTint, dark);
    }
    // Reached only by a value outside the four kinds, and gives an invalid colour.
    return {};
}

HelpCalloutBox::HelpCalloutBox(HelpCalloutKind kind, const QString& markdown, bool dark, QWidget* parent)
    : QWidget(parent), kind_(kind), dark_(dark) {
    setObjectName(QStringLiteral("helpCallout"));
    const QColor color = tint(kind, dark);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(symbolPixmap(HelpContent::symbolName(kind), 14, color, devicePixelRatioF()));
    symbol->setContentsMargins(0, 1, 0, 0);
    symbol->setAlignment(Qt::AlignTop);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* title = new QLabel(HelpContent::title(kind).toUpper(), this);
    title->setObjectName(QStringLiteral("calloutTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(10);
    titleFont.setWeight(QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, titleColor(kind, dark));
    title->setPalette(titlePalette);
    column->addWidget(title);
    // The spacing is set on a local copy before the text view is made, because the view renders in
    // its constructor and later changes to the theme would not reach it.
    HelpMarkdownTheme theme = HelpTheme::markdownTheme(dark);
    theme.paragraphLineSpacing = 3;
    theme.paragraph = {0, 6};
    text_ = new HelpTextView(markdown, theme, dark, this);
    column->addWidget(text_);
    row->addLayout(column, 1);
    // The fill is translucent and the corners stay unpainted, so Qt has to draw what lies behind
    // the box first.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void HelpCalloutBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = tint(kind_, dark_);
    painter.setBrush(widgetWithOpacity(color, 0.09));
    painter.setPen(QPen(widgetWithOpacity(color, 0.28), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

}  // namespace cobaltmere::app
