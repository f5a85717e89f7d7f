/*
 * Finds the stretches of a UTF-16 text that should be drawn as colour pictures and builds a font
 * that prefers an installed colour emoji family for them. pictureRuns decides from a code point
 * and its follower whether a picture starts, then extends it over its whole sequence. Starts and
 * lengths count UTF-16 units, the same units QString uses. pictureFont relies on colorFamily,
 * whose answer is settled once per process.
 */
#include "Support/EmojiText.h"

#include <QFontDatabase>
#include <QStringList>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <array>

namespace cobaltmere::app::EmojiText {
namespace {

constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kPictureSelector = 0xFE0F;
constexpr char32_t kJoiner = 0x200D;
constexpr char32_t kKeycap = 0x20E3;

// Colour emoji families as Linux distributions ship them, most common first.
constexpr std::array kColorFamilies = {"Noto Color Emoji", "Twemoji", "JoyPixels", "EmojiOne Color"};

// The code point at `index` (a lone surrogate as itself), and where the next one starts.
char32_t codePointAt(std::u16string_view text, std::size_t index, std::size_t* next) {
    UChar32 point = 0;
    std::size_t at = index;
    // Advances by one unit, or by two for a surrogate pair: U+1F600 at index 0 leaves the next
    // index at 2. The size bound stops a lead surrogate at the end from reading past the text.
    U16_NEXT(text.data(), at, text.size(), point);
    *next = at;
    return static_cast<char32_t>(point);
}

bool has(char32_t point, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(point), property); }

// What may follow a picture and belongs to it: selectors, keycap, skin tones, tag characters
// (subdivision flags) and the joiner.
bool extendsPicture(char32_t point) {
    return point == kPictureSelector || point == kKeycap || point == kJoiner || has(point, UCHAR_EMOJI_MODIFIER) ||
           (point >= 0xE0020 && point <= 0xE007F);
}

}  // namespace

QString colorFamily() {
    // The first call fixes the result, so fonts installed later go unnoticed. The font database
    // needs the GUI application to exist by then.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char* candidate : kColorFamilies)
            if (installed.contains(QLatin1String(candidate), Qt::CaseInsensitive)) return QString::fromLatin1(candidate);
        return QString();
    }();
    return family;
}

std::vector<Run> pictureRuns(std::u16string_view text) {
    std::vector<Run> runs;
    std::size_t index = 0;
    while (index < text.size()) {
        std::size_t next = 0;
        const char32_t point = codePointAt(text, index, &next);
        std::size_t after = next;
        // At the end of the text this is 0, which matches no selector or keycap.
        const char32_t following = next < text.size() ? codePointAt(text, next, &after) : 0;
        // Digits have the emoji property too, so a plain "1" stays text, while "1", U+FE0F, U+20E3
        // becomes one picture of 3 units. A text selector overrules even characters that are
        // pictures by default.
        const bool picture = following != kTextSelector &&
                             (has(point, UCHAR_EMOJI_PRESENTATION) ||
                              (has(point, UCHAR_EMOJI) && (following == kPictureSelector || following == kKeycap)));
        if (!picture) {
            index = next;
            continue;
        }
        // The whole sequence: what extends it, and after a joiner the next pictograph.
        std::size_t end = next;
        char32_t previous = point;
        while (end < text.size()) {
            std::size_t beyond = 0;
            const char32_t candidate = codePointAt(text, end, &beyond);
            const bool joined = previous == kJoiner && has(candidate, UCHAR_EXTENDED_PICTOGRAPHIC);
            // The end == next test admits only the second indicator, so four in a row make two
            // flags rather than one long sequence.
            const bool flagPair = has(point, UCHAR_REGIONAL_INDICATOR) && has(candidate, UCHAR_REGIONAL_INDICATOR) &&
                                  end == next;
            if (!extendsPicture(candidate) && !joined && !flagPair) break;
            previous = candidate;
            end = beyond;
        }
        const int start = static_cast<int>(index);
        const int length = static_cast<int>(end - index);
        // Touching pictures share a run: two flags of 4 units each at index 0 give {0, 4}, which
        // then grows to {0, 8}.
        if (!runs.empty() && runs.back().start + runs.back().length == start)
            runs.back().length += length;
        else
            runs.push_back({start, length});
        index = end;
    }
    return runs;
}

QFont pictureFont(const QFont& font) {
    const QString family = colorFamily();
    if (family.isEmpty()) return font;
    QFont result = font;
    QStringList families = font.families();
    // Without a family list, the single family is kept as the second choice, so characters the
    // emoji font lacks still get the original face.
    if (families.isEmpty()) families = QStringList{font.family()};
    families.prepend(family);
    result.setFamilies(families);
    return result;
}

}  // namespace cobaltmere::app::EmojiText
