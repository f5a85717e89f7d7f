/*
 * Paints a clickable status block that turns the archive's state and counts into a few short
 * lines, some with a tinted symbol. New facts, a new clock and the timer all go through one
 * refresh, which renews the accessible name, asks for layout and repaint, and sets the timer
 * again. Sizing and painting each rebuild the lines from the stored facts and the clock, and share
 * one wrapping routine so that the height asked for fits the rows drawn. A click opens the imports
 * section.
 */
#include "Views/Sidebar/SidebarStatusFooter.h"

#include "App/NavigationModel.h"
#include "Archive/Compaction.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/LinuxWording.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Counted.h"

#include <QLocale>
#include <QPainter>
#include <QStringList>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace cobaltmere::app {

namespace {

// Height calculation, wrapping and painting all use these, so a change here keeps the three in
// step.
constexpr int kHorizontalPadding = 16;
constexpr int kVerticalPadding = 12;
constexpr int kFooterLineSpacing = 2;
constexpr int kGlyphGap = 4;

// A fixed pixel size replaces the widget font's own size; measuring and painting must both go
// through this to agree.
QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(11);
    return font;
}

// Where a line's text begins: after the padding and, when it has one, its symbol.
int textLeft(const SidebarStatusFooter::Line& line, const QFontMetrics& metrics) {
    // The symbol's width, the font height less 2, must match the glyph size used in painting. With
    // a 14-pixel font height, text begins at 16 + 12 + 4 = 32 beside a symbol and at 16 without
    // one.
    return kHorizontalPadding + (line.glyph ? metrics.height() - 2 + kGlyphGap : 0);
}

// `text` broken into rows of at most `width` pixels, at word boundaries where it can be.
QStringList rowsOf(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList rows;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        // The width has to be set before the next line is created, since it decides where this row
        // ends. A footer narrower than its paddings would give zero or less, hence the floor of 1.
        row.setLineWidth(std::max(1, width));
        // Trimming drops the space left at the end of a row where the text was broken.
        rows << text.mid(row.textStart(), row.textLength()).trimmed();
    }
    layout.endLayout();
    // At least one row is returned, so a line with no text still takes up height.
    if (rows.isEmpty()) rows << QString();
    return rows;
}

}  // namespace

QString SidebarStatusFooter::relativeDate(archive::ArchiveDate date, archive::ArchiveDate now) {
    return DateText::relative(date, now);
}

std::vector<SidebarStatusFooter::Line> SidebarStatusFooter::lines(const ArchiveHost::State& state,
                                                                  const std::optional<archive::ArchiveStats>& stats,
                                                                  archive::ArchiveDate now) {
    using Kind = ArchiveHost::State::Kind;
    // Every state except open ends here with a single line; the counts are looked at only for an
    // open archive.
    switch (state.kind()) {
    case Kind::unconfigured:
    case Kind::opening:
        return {Line{QStringLiteral("Opening the archive\u2026"), std::nullopt}};
    case Kind::needsSetup:
        return {Line{QStringLiteral("No archive yet"), std::nullopt}};
    case Kind::failed:
        return {Line{QStringLiteral("The archive could not be opened"),
                     Line::Glyph{QStringLiteral("xmark.octagon.fill"), Tint::error}}};
    case Kind::open:
        break;
    }
    // Changes that wait because the archive cannot be written now come first.
    std::vector<Line> result;
    if (!state.message().empty()) {
        result.push_back(Line{QString::fromStdString(state.message()),
                              Line::Glyph{QStringLiteral("exclamationmark.triangle.fill"), Tint::warning}});
    }
    // An open archive can lack counts for a while; a waiting message stays above this placeholder.
    if (!stats) {
        result.push_back(Line{QStringLiteral("Reading the archive\u2026"), std::nullopt});
        return result;
    }

    const std::int64_t bytes = stats->bytesVerified + stats->databaseBytes;
    result.push_back(Line{counted(stats->messages, QStringLiteral("message"), QStringLiteral("messages")) +
                              QStringLiteral(" \u00B7 ") + QString::fromStdString(archive::formatByteCount(bytes)),
                          std::nullopt});
    // Returning here keeps the attachment lines, including the claim that everything is verified,
    // from appearing before an import has completed. Whether any import was recorded at all picks
    // the wording.
    if (!stats->lastCompletedImport) {
        result.push_back(Line{stats->imports != 0 ? QStringLiteral("No completed import")
                                                  : QStringLiteral("Not imported yet"),
                              std::nullopt});
        return result;
    }
    result.push_back(
        Line{QStringLiteral("Last import ") + relativeDate(*stats->lastCompletedImport, now), std::nullopt});

    // What is left once the verified, missing and not-downloaded attachments are taken away: 100 -
    // 90 - 4 - 1 leaves 5 not verified. If the counts overlap, as in 10 - 9 - 2 - 0, the result is
    // held at 0 rather than going negative.
    const std::int64_t unverified = std::max<std::int64_t>(
        0, stats->attachments - stats->attachmentsVerified - stats->attachmentsMissing - stats->attachmentsNotOnThisMac);
    const std::int64_t missing = stats->attachmentsMissing;
    const std::int64_t notHere = stats->attachmentsNotOnThisMac;
    const std::int64_t offPhone = stats->attachmentsArchivedNotOnPhone;
    const QLocale locale;
    if (unverified > 0) {
        result.push_back(Line{counted(unverified, QStringLiteral("attachment not verified"),
                                      QStringLiteral("attachments not verified")),
                              Line::Glyph{QStringLiteral("xmark.octagon.fill"), Tint::error}});
    }
    if (missing > 0) {
        result.push_back(Line{counted(missing, QStringLiteral("attachment"), QStringLiteral("attachments")) +
                                  QStringLiteral(" not in the backup"),
                              Line::Glyph{QStringLiteral("icloud.slash"), Tint::warning}});
    }
    if (notHere > 0) {
        result.push_back(Line{locale.toString(static_cast<qlonglong>(notHere)) +
                                  linuxWording(QStringLiteral(" not downloaded on this Mac yet")),
                              Line::Glyph{QStringLiteral("icloud.and.arrow.down"), Tint::pending}});
    }
    // Attachments still to be downloaded do not prevent this line, they only change it to
    // "Everything else verified". An archive with no attachments at all reads "Everything
    // verified".
    if (unverified == 0 && missing == 0) {
        result.push_back(Line{notHere > 0 ? QStringLiteral("Everything else verified")
                                          : QStringLiteral("Everything verified"),
                              Line::Glyph{QStringLiteral("checkmark.seal.fill"), Tint::verified}});
    }
    // This count is not part of the subtraction above, so its line can follow any of the others.
    if (offPhone > 0) {
        result.push_back(Line{locale.toString(static_cast<qlonglong>(offPhone)) +
                                  QStringLiteral(" archived, not on the iPhone"),
                              Line::Glyph{QStringLiteral("iphone.slash"), Tint::secondary}});
    }
    return result;
}

QColor SidebarStatusFooter::color(Tint tint, const QPalette& palette) {
    switch (tint) {
    case Tint::error: return tokenColor(ColorToken::errorTint, palette);
    case Tint::warning: return tokenColor(ColorToken::warningTint, palette);
    case Tint::pending: return tokenColor(ColorToken::pendingTint, palette);
    case Tint::verified: return tokenColor(ColorToken::verifiedTint, palette);
    case Tint::secondary: break;
    }
    // The secondary tint has no token of its own and takes the system's label colour for the
    // current appearance.
    return systemColors(isDarkAppearance(palette)).secondaryLabel;
}

SidebarStatusFooter::SidebarStatusFooter(NavigationModel& navigation, QWidget* parent)
    : QAbstractButton(parent),
      navigation_(navigation),
      now_([] { return std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now()); }),
      tick_(new QTimer(this)) {
    // Single-shot because refresh picks the next interval each time, according to the import's
    // age.
    tick_->setSingleShot(true);
    connect(tick_, &QTimer::timeout, this, [this] { refresh(); });
    setObjectName(QStringLiteral("sidebarStatusFooter"));
    setToolTip(QStringLiteral("Show imports"));
    setAccessibleDescription(QStringLiteral("Shows the import history"));
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint when the pointer enters or leaves, which the hover fill in painting depends
    // on.
    setAttribute(Qt::WA_Hover);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Lets the layout ask for a height at the width it actually gives, as narrower footers wrap
    // into more rows.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(this, &QAbstractButton::clicked, this, [this] { navigation_.showSection(SidebarSection::imports); });
    // Must come after the clock and timer exist, since refresh uses both.
    refresh();
}

// Both facts are replaced before the refresh, so the lines never combine a new state with old
// counts.
void SidebarStatusFooter::setFacts(const ArchiveHost::State& state, const std::optional<archive::ArchiveStats>& stats) {
    state_ = state;
    stats_ = stats;
    refresh();
}

// The function is called at once and again at each sizing, painting and tick, so it must not be
// empty.
void SidebarStatusFooter::setClock(std::function<archive::ArchiveDate()> now) {
    now_ = std::move(now);
    refresh();
}

std::vector<SidebarStatusFooter::Line> SidebarStatusFooter::shownLines() const {
    return lines(state_, stats_, now_());
}

void SidebarStatusFooter::refresh() {
    QStringList texts;
    for (const Line& line : shownLines()) texts << line.text;
    // The text is painted rather than held by labels, so screen readers get it from this joined
    // name.
    setAccessibleName(texts.join(QStringLiteral(", ")));
    // New text may wrap into a different number of rows, so the layout has to ask for the height
    // again as well as repaint.
    updateGeometry();
    update();
    // "Last import … ago" moves on while nothing else changes.
    tick_->stop();
    // Only a shown import date ages; in other states the timer stays stopped until new facts
    // arrive.
    if (state_.kind() == ArchiveHost::State::Kind::open && stats_ && stats_->lastCompletedImport) {
        const auto age = now_() - *stats_->lastCompletedImport;
        // An import 40 seconds old is looked at again after 1 second, one 5 minutes old after 30.
        // A date ahead of the clock gives a negative age and so also the 1-second step.
        tick_->start(age < std::chrono::minutes(1) ? std::chrono::seconds(1) : std::chrono::seconds(30));
    }
}

std::vector<QStringList> SidebarStatusFooter::wrappedLines(int width) const {
    const QFont font = captionFont(this->font());
    std::vector<Line> shown = shownLines();
    // A layout pass asks for the height several times over at one width; each answer would lay
    // every line out anew.
    if (wrapped_ && wrapped_->width == width && wrapped_->font == font && wrapped_->lines == shown) {
        return wrapped_->rows;
    }
    const QFontMetrics metrics(font);
    std::vector<QStringList> result;
    for (const Line& line : shown) {
        // This must equal the width of the rectangle painted into: at 200 pixels without a symbol,
        // 200 - 16 - 16 = 168.
        result.push_back(rowsOf(line.text, font, width - kHorizontalPadding - textLeft(line, metrics)));
    }
    wrapped_ = Wrapped{width, font, std::move(shown), result};
    return result;
}

// Spacing is counted between lines, not between the wrapped rows of one line. Three lines, one
// wrapped into two rows, at a font height of 14 give 24 + 4 × 14 + 2 × 2 = 84.
int SidebarStatusFooter::heightForWidth(int width) const {
    const QFontMetrics metrics(captionFont(font()));
    int rows = 0;
    const std::vector<QStringList> lines = wrappedLines(width);
    for (const QStringList& line : lines) rows += static_cast<int>(line.size());
    const int count = static_cast<int>(lines.size());
    return 2 * kVerticalPadding + rows * metrics.height() + std::max(0, count - 1) * kFooterLineSpacing;
}

QSize SidebarStatusFooter::sizeHint() const { return {200, heightForWidth(200)}; }

// The least height is taken at the current width, not at the least width of 120, so it matches the
// wrapping now in use.
QSize SidebarStatusFooter::minimumSizeHint() const { return {120, heightForWidth(width() > 0 ? width() : 200)}; }

void SidebarStatusFooter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    painter.setPen(colors.separator);
    painter.drawLine(0, 0, width(), 0);
    // The fill starts one pixel down to leave the separator on the top edge visible.
    if (underMouse() || isDown()) painter.fillRect(rect().adjusted(0, 1, 0, 0), tokenColor(ColorToken::hoverTint, palette()));
    // Qt sets this window attribute once focus is moved by keyboard, so clicking alone does not
    // bring up the ring.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) paintFocusRing(painter, QRectF(rect()).adjusted(4, 3, -4, -2), 6, tokenColor(ColorToken::mereViolet, palette()));

    const QFont font = captionFont(this->font());
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const int glyphSize = metrics.height() - 2;
    const std::vector<Line> shown = shownLines();
    // Rows are matched to lines by index. The clock can change a line's wording but not how many
    // lines there are, so both lists have the same length.
    const std::vector<QStringList> wrapped = wrappedLines(width());
    int y = kVerticalPadding;
    for (std::size_t index = 0; index < shown.size(); ++index) {
        const Line& line = shown[index];
        if (line.glyph) {
            // The device pixel ratio is passed so the symbol is rendered for the screen's real
            // resolution.
            const QPixmap glyph = symbolPixmap(line.glyph->symbol, glyphSize, color(line.glyph->tint, palette()),
                                               devicePixelRatioF());
            painter.drawPixmap(kHorizontalPadding, y + (metrics.height() - glyphSize) / 2, glyph);
        }
        // A line the owner needs wraps under its own first row rather than being cut.
        const int x = textLeft(line, metrics);
        // Set again for the text because the separator's colour was the last pen chosen.
        painter.setPen(colors.secondaryLabel);
        for (const QString& row : wrapped[index]) {
            painter.drawText(QRect(x, y, width() - kHorizontalPadding - x, metrics.height()),
                             Qt::AlignLeft | Qt::AlignVCenter, row);
            y += metrics.height();
        }
        // Also added after the last line, where it falls within the bottom padding and needs no
        // room in the height.
        y += kFooterLineSpacing;
    }
}

}  // namespace cobaltmere::app
