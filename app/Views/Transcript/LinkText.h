#pragma once

#include "Archive/Search/FTSQuerySanitizer.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QTextLayout>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The web links of a message's text and the styled text a bubble draws: links coloured,
// underlined and carrying their address, matched search words on the search-hit background.
// Links are found by the kit's LinkDetector, the same detector the importer and the export use,
// so a link is the same span of text everywhere.
namespace cobaltmere::app::LinkText {

// One web link in a text: its range in UTF-16 code units and its address.
struct URLRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::string url;
    friend bool operator==(const URLRange&, const URLRange&) = default;
};

// Only these schemes (compared in lower case) count as web links.
inline constexpr std::string_view allowedSchemes[] = {"http", "https"};

// The most texts whose links are remembered; the memory is emptied whole when a new text
// arrives while it holds more.
inline constexpr std::size_t cachedTexts = 4000;

// The web links of `text` in text order. The detector runs once per distinct text while the
// text stays remembered; a text asked for again is answered from memory. Any thread.
std::vector<URLRange> links(std::u16string_view text);

// The address of the first web link, or nothing for no text or a text without web links.
std::optional<std::string> firstLink(std::optional<std::u16string_view> text);

// How many texts are remembered now; for tests and benchmarks.
std::size_t cachedCount();
// Forgets every remembered text; for tests and benchmarks.
void clearCache();

// A text with the formats a bubble lays it out with.
struct StyledText {
    QString text;
    // Ranges in UTF-16 code units of `text`; later ranges merge over earlier ones, so a link
    // inside a matched word keeps the match's background.
    QList<QTextLayout::FormatRange> formats;
};

// The text with every token that matches a highlight term on `hitColor` (only when there are
// terms), then every web link coloured `linkColor`, underlined and carrying its address as the
// anchor. Nothing else is set: the font and the colour of the rest come from the view.
StyledText attributed(std::u16string_view text, const QColor& linkColor,
                      std::span<const search::FTSQuerySanitizer::HighlightTerm> highlight, const QColor& hitColor);

}  // namespace cobaltmere::app::LinkText
