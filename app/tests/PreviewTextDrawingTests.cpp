// The preview's drawing of a text someone sent: a script no installed font draws (the machine's
// fonts are DejaVu and Noto Color Emoji, without Devanagari, Tamil, Bengali, Sinhala or Khmer) and
// random bytes are drawn as the toolkit draws missing glyphs and never end the program; the
// colour glyphs kept stay within their budget, are the glyphs of the face and size asked for,
// and are let go when the window closes. The other painters of a stranger's text (a bubble, a
// line with emoji, avatars' initials, a search hit, a gallery tile's name) draw them too.
#include "AppTestEnvironment.h"
#include "Views/Attachments/PreviewText.h"
#include "Views/Attachments/PreviewTextDrawing.h"
#include "Views/Attachments/PreviewTextView.h"
#include "Support/EmojiText.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Gallery/GalleryCell.h"
#include "Views/Search/SearchHitRow.h"
#include "Views/Transcript/BubbleText.h"

#include "Archive/Reader/GalleryModels.h"
#include "Archive/Search/SearchHit.h"

#include <QFontDatabase>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <functional>
#include <random>

namespace cobaltmere::app {
namespace {

using testing::waitFor;

struct StrangerText {
    const char* name;
    QString text;
};

// 60 KiB of bytes no one chose, read as UTF-8: replacement characters among letters of every
// script the two-byte and three-byte sequences reach.
QString randomBytesAsText() {
    std::mt19937 random(130);
    QByteArray bytes(60 * 1024, Qt::Uninitialized);
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return QString::fromUtf8(bytes);
}

std::vector<StrangerText> strangerTexts() {
    return {{"Hindi", QStringLiteral("नमस्ते, कल स्टेशन पर मिलते हैं।")},
            {"Tamil", QStringLiteral("வணக்கம், நாளை நிலையத்தில் சந்திப்போம்.")},
            {"Bengali", QStringLiteral("নমস্কার, কাল স্টেশনে দেখা হবে।")},
            {"Sinhala", QStringLiteral("ආයුබෝවන්, හෙට දුම්රිය ස්ථානයේදී හමුවෙමු.")},
            {"Khmer", QStringLiteral("សួស្តី ជួបគ្នានៅស្ថានីយ៍ថ្ងៃស្អែក។")},
            {"Hindi among Latin and an emoji", QStringLiteral("See you at नई दिल्ली station \U0001F686 at six")},
            {"random bytes", randomBytesAsText()}};
}

// The pixels of `picture` that are not transparent.
int inkOf(const QImage& picture) {
    int ink = 0;
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) ink += qAlpha(argb.pixel(x, y)) > 0 ? 1 : 0;
    }
    return ink;
}

// `text` as the toolkit itself draws it in a rectangle of `size`, wrapped as the preview wraps, in
// black.
QImage drawnByTheToolkit(const QString& text, const QFont& font, QSize size) {
    QImage picture(size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setFont(font);
    painter.setPen(Qt::black);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    painter.drawText(QRectF(QPointF(0, 0), size), text, option);
    return picture;
}

TEST(PreviewTextDrawing, AScriptNoInstalledFontDrawsIsDrawnAsTheToolkitDrawsMissingGlyphs) {
    for (const QFontDatabase::WritingSystem script : {QFontDatabase::Devanagari, QFontDatabase::Tamil,
                                                       QFontDatabase::Khmer}) {
        if (!QFontDatabase::families(script).isEmpty()) {
            std::printf("a font for writing system %d is installed: its script is drawn in it\n", script);
        }
    }
    const QFont font;
    ColourGlyphs colourGlyphs(kColourGlyphBytes);
    for (const StrangerText& stranger : strangerTexts()) {
        SCOPED_TRACE(stranger.name);
        const PreviewText text = previewTextOf(stranger.text);
        int ink = 0;
        for (const TextPiece& piece : text.pieces) {
            const QStringView written = QStringView(text.shown).sliced(piece.start, piece.length);
            const std::shared_ptr<DrawnPiece> drawn = drawPiece(written, 300, font, Qt::black, 1, colourGlyphs);
            ASSERT_NE(drawn, nullptr);
            EXPECT_FALSE(drawn->rows.empty());
            ink += inkOf(drawn->picture);
            // Without pictures of emoji, every pixel is the toolkit's own.
            if (stranger.text.size() < 200 && !stranger.text.contains(QStringLiteral("\U0001F686"))) {
                EXPECT_EQ(drawn->picture, drawnByTheToolkit(written.toString(), font, drawn->picture.size()));
            }
        }
        EXPECT_GT(ink, 0) << "nothing was drawn";
    }
}

TEST(PreviewTextDrawing, EveryOtherPainterOfAStrangersTextDrawsAScriptNoInstalledFontDraws) {
    const QFont font;
    const QPalette palette;
    for (const StrangerText& stranger : strangerTexts()) {
        SCOPED_TRACE(stranger.name);
        // As a name or a caption: its first line, as long as a name may be.
        const QString line = stranger.text.left(200).split(QLatin1Char('\n')).front();
        const std::u16string text(reinterpret_cast<const char16_t*>(stranger.text.utf16()),
                                  static_cast<std::size_t>(stranger.text.size()));
        const std::vector<std::pair<const char*, std::function<void(QPainter&)>>> painters = {
            {"bubble", [&](QPainter& painter) {
                 BubbleText bubble(text + u" https://example.org", {font, Qt::black, Qt::blue, Qt::yellow, false}, {});
                 bubble.layout(300);
                 bubble.paint(painter, QPointF(0, 0), Qt::yellow);
             }},
            {"line", [&](QPainter& painter) { EmojiText::drawLine(painter, QRect(0, 0, 300, 40), line, font); }},
            {"avatar", [&](QPainter& painter) {
                 paintConversationAvatar(painter, QRectF(0, 0, 40, 40), line, QStringLiteral("seed"), false, false);
             }},
            {"search hit", [&](QPainter& painter) {
                 search::SearchHit hit;
                 hit.messageID = 1;
                 hit.text = text;
                 hit.snippet = search::SearchSnippet::make(text, {}, search::SearchSnippet::windowTokens);
                 SearchHitRow::paint(painter, QRect(0, 0, 300, SearchHitRow::height(hit, 300, font)), hit, line,
                                     palette, font, false);
             }},
            {"gallery tile", [&](QPainter& painter) {
                 archive::AttachmentInfo::Fields fields;
                 fields.id = 1;
                 fields.kind = "contact";
                 fields.transferName = line.toStdString() + ".vcf";
                 GalleryCell::paint(painter, QRectF(0, 0, 180, 180), archive::GalleryItem{archive::AttachmentInfo(fields)},
                                    false, std::nullopt, palette, line);
             }},
        };
        for (const auto& [name, paint] : painters) {
            SCOPED_TRACE(name);
            QImage picture(300, 400, QImage::Format_ARGB32_Premultiplied);
            picture.fill(Qt::transparent);
            QPainter painter(&picture);
            paint(painter);
            painter.end();
            EXPECT_GT(inkOf(picture), 0);
        }
    }
}

// A view in a window of its own, shown on the offscreen display.
struct ShownView {
    explicit ShownView(QSize size = QSize(480, 360)) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(view);
        window.resize(size);
        window.show();
    }
    void show(const QString& text) {
        view->setText(previewTextOf(text));
        waitFor([this] { return view->isSettled(); });
    }
    QWidget window;
    PreviewTextView* view = new PreviewTextView;
};

TEST(PreviewTextDrawing, TheViewDrawsEveryScriptAndRandomBytesOnItsWorkersAndGoesOn) {
    ShownView shown;
    for (const StrangerText& stranger : strangerTexts()) {
        SCOPED_TRACE(stranger.name);
        shown.show(stranger.text);
        // Page through a long one: each page is drawn on the workers.
        for (int page = 0; page < 4 && shown.view->verticalScrollBar()->value() < shown.view->verticalScrollBar()->maximum();
             ++page) {
            shown.view->scrollPages(1);
            waitFor([&] { return shown.view->isSettled(); });
        }
        EXPECT_EQ(shown.view->text(), stranger.text);
        QImage background(shown.view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        background.fill(shown.view->viewport()->palette().color(QPalette::Base));
        EXPECT_NE(shown.view->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  background)
            << "nothing was drawn";
    }
}

// Emoji each of which is drawn from a picture of its own: every code point of the pictographs'
// blocks that is shown as a picture by itself, a few hundred.
QString differentEmoji() {
    QString text;
    for (char32_t point = 0x1F300; point <= 0x1FAFF; ++point) {
        if (u_hasBinaryProperty(static_cast<UChar32>(point), UCHAR_EMOJI_PRESENTATION) &&
            !u_hasBinaryProperty(static_cast<UChar32>(point), UCHAR_EMOJI_MODIFIER) &&
            !u_hasBinaryProperty(static_cast<UChar32>(point), UCHAR_REGIONAL_INDICATOR)) {
            text += QString::fromUcs4(&point, 1);
            text += QLatin1Char(' ');
        }
    }
    return text;
}

bool hasColourFont() {
    return QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji"), Qt::CaseInsensitive);
}

TEST(PreviewTextDrawing, ColourGlyphsKeptStayWithinTheirBudgetAndAreThoseOfTheSizeAsked) {
    if (!hasColourFont()) GTEST_SKIP() << "Noto Color Emoji is not installed (Debian package fonts-noto-color-emoji)";
    const QString emoji = differentEmoji();
    ASSERT_GT(emoji.size(), 1000);
    constexpr qsizetype budget = 256 * 1024;
    QFont small;
    small.setPixelSize(14);
    QFont large;
    large.setPixelSize(40);
    ColourGlyphs kept(budget);
    const std::vector<TextPiece> pieces = previewTextOf(emoji).pieces;
    for (const TextPiece& piece : pieces) {
        (void)drawPiece(QStringView(emoji).sliced(piece.start, piece.length), 400, small, Qt::black, 1, kept);
        EXPECT_LE(kept.bytes(), budget);
    }
    EXPECT_GT(kept.bytes(), budget / 2);
    // The same emoji at another size and ratio, with the pictures of the first size kept, are
    // the pictures a fresh start draws at that size.
    const QStringView first = QStringView(emoji).first(64);
    for (const auto& [font, ratio] : {std::pair{large, 1.0}, std::pair{small, 2.0}}) {
        (void)drawPiece(first, 400, small, Qt::black, 1, kept);
        ColourGlyphs fresh(budget);
        const std::shared_ptr<DrawnPiece> withKept = drawPiece(first, 400, font, Qt::black, ratio, kept);
        const std::shared_ptr<DrawnPiece> fromFresh = drawPiece(first, 400, font, Qt::black, ratio, fresh);
        EXPECT_GT(inkOf(fromFresh->picture), 0);
        EXPECT_EQ(withKept->picture, fromFresh->picture) << font.pixelSize() << " pixels at " << ratio;
    }
}

TEST(PreviewTextDrawing, TheGlyphsAViewKeepsAreLetGoWhenItsWindowCloses) {
    if (!hasColourFont()) GTEST_SKIP() << "Noto Color Emoji is not installed (Debian package fonts-noto-color-emoji)";
    const qsizetype before = ColourGlyphs::bytesEverywhere();
    ShownView shown(QSize(900, 700));
    QFont large;
    large.setPixelSize(48);
    shown.view->setFont(large);
    shown.show(differentEmoji());
    qsizetype most = 0;
    while (shown.view->verticalScrollBar()->value() < shown.view->verticalScrollBar()->maximum()) {
        shown.view->scrollPages(1);
        waitFor([&] { return shown.view->isSettled(); });
        most = std::max(most, ColourGlyphs::bytesEverywhere() - before);
        EXPECT_LE(ColourGlyphs::bytesEverywhere() - before, kColourGlyphBytes);
    }
    EXPECT_GT(most, 0);
    shown.window.close();
    // What views of earlier tests kept may be let go meanwhile too.
    waitFor([&] { return ColourGlyphs::bytesEverywhere() <= before; });
    // Shown again, it draws again.
    shown.window.show();
    waitFor([&] { return shown.view->isSettled(); });
    EXPECT_GT(ColourGlyphs::bytesEverywhere(), 0);
}

}  // namespace
}  // namespace cobaltmere::app
