#pragma once

#include "Archive/Search/FTSQuerySanitizer.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::search {

// A short excerpt of a message with the matched words marked: the text cut to a window of
// tokens where the most different search terms occur, with "…" where text was cut. The
// search screen shows `plain()`, the assistant server sends `marked()`, and a transcript
// asks for a window larger than any message to get the whole text with its matches marked.
// An immutable value; safe to share between threads.
class SearchSnippet {
public:
    struct Part {
        std::u16string text;  // the message's own characters, not folded
        bool isMatch = false;  // a token that matched a highlight term

        friend bool operator==(const Part&, const Part&) = default;
    };

    static constexpr std::u16string_view openMarker = u"\u27E6";   // ⟦
    static constexpr std::u16string_view closeMarker = u"\u27E7";  // ⟧
    static constexpr std::u16string_view ellipsis = u"\u2026";     // …
    // The window the search engine asks for, in tokens.
    static constexpr int windowTokens = 12;

    // The snippet with no parts.
    SearchSnippet() = default;
    static SearchSnippet empty() { return {}; }

    // The excerpt of `text` for `terms` (as FTSQuerySanitizer::highlightTerms gives them) in a
    // window of `windowTokens` tokens (below 1 counts as 1). An absent or empty text gives the
    // empty snippet; a text without tokens gives itself whole, unmarked. Never fails.
    static SearchSnippet make(std::optional<std::u16string_view> text, std::span<const FTSQuerySanitizer::HighlightTerm> terms,
                              int windowTokens);

    // In reading order; never two neighbours alike in `isMatch`, never an empty part.
    const std::vector<Part>& parts() const { return parts_; }
    // The parts' texts joined.
    std::u16string plain() const;
    // The same with each match between ⟦ and ⟧.
    std::u16string marked() const;
    bool hasMatch() const;

    friend bool operator==(const SearchSnippet&, const SearchSnippet&) = default;

private:
    explicit SearchSnippet(std::vector<Part> parts) : parts_(std::move(parts)) {}

    std::vector<Part> parts_;
};

}  // namespace cobaltmere::search
