#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one way the assistant server shortens a text: at a number of user-perceived characters
// (extended grapheme clusters), so that an emoji with its modifiers, a flag or a letter with
// its combining marks is never split, followed by "…" when anything was cut. Pure functions;
// safe from any thread (each thread keeps its own break iterator).
namespace cobaltmere::mcp::MCPText {

// U+2026 HORIZONTAL ELLIPSIS, which ends every cut text.
inline constexpr std::string_view ellipsis = "\u2026";

struct Cut {
    // UTF-8: the whole text, or its first characters and the ellipsis.
    std::string text;
    bool truncated = false;

    friend bool operator==(const Cut&, const Cut&) = default;
};

// The text whole when it holds at most `maxCharacters` characters; otherwise its first
// `maxCharacters` characters followed by the ellipsis (so maxCharacters + 1 characters).
// Unpaired surrogates become U+FFFD. Throws std::runtime_error only when ICU's data is missing.
Cut cut(std::u16string_view text, std::size_t maxCharacters);
// The same for UTF-8 text; ill-formed sequences count as one character each and are kept as
// they are (the JSON writer repairs them).
Cut cut(std::string_view utf8, std::size_t maxCharacters);

}  // namespace cobaltmere::mcp::MCPText
