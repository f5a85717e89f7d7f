// A text file a stranger sent, as the preview shows it: its start read as the media helper reads
// it, made into the preview's pieces, and each piece laid out and drawn as the preview's workers
// do, in the fonts this machine has (where no font has a script, the boxes of missing glyphs). No
// input ends the program; every piece is drawn with its rows and cursor places inside it, and the
// colour glyphs kept stay within their budget.
#include "MediaHelper/PlainText.h"
#include "Views/Attachments/PreviewText.h"
#include "Views/Attachments/PreviewTextDrawing.h"

#include <QFont>
#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>
#include <string_view>

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// What one input may draw: a few pieces, so that each input takes milliseconds.
constexpr std::size_t kBytesRead = 4096;
constexpr qsizetype kUnitsDrawn = 2048;
// Kept across inputs, as a preview's worker keeps them across pieces; small, so it is often full.
constexpr qsizetype kGlyphBudget = 512 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt says for every face that it cannot shape a script the face lacks: thousands of lines that
    // would bury what the fuzzer reports.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    static QGuiApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::app;
    static ColourGlyphs colourGlyphs(kGlyphBudget);
    if (size == 0) return 0;
    // The first byte chooses the width and the ratio, as a window's size and screen would.
    const int width = 20 + (data[0] & 0x3F) * 8;
    const qreal ratio = (data[0] & 0x40) != 0 ? 2 : 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), std::min(size - 1, kBytesRead));
    const media::MediaReply reply =
        media::textOfStart(bytes.substr(0, media::textBytesToRead(bytes.substr(0, 4))), false);
    if (!reply.ok) return 0;
    const PreviewText text = previewTextOf(QString::fromStdString(reply.text));
    QFont font;
    font.setPixelSize((data[0] & 0x80) != 0 ? 13 : 22);
    qsizetype drawnUnits = 0;
    for (const TextPiece& piece : text.pieces) {
        if (drawnUnits >= kUnitsDrawn) break;
        drawnUnits += piece.length + 1;
        const std::shared_ptr<DrawnPiece> drawn = drawPiece(QStringView(text.shown).sliced(piece.start, piece.length),
                                                            width, font, Qt::black, ratio, colourGlyphs);
        if (drawn->height < 1 || drawn->picture.isNull()) std::abort();
        for (const DrawnPiece::Row& row : drawn->rows) {
            for (const auto& [place, x] : row.stops) {
                if (place < 0 || place > piece.length) std::abort();
            }
        }
        if (colourGlyphs.bytes() > kGlyphBudget) std::abort();
    }
    return 0;
}
