#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How the search language sees characters: user-perceived characters (extended grapheme
// clusters) judged by their first scalar, with ICU's Unicode tables. The query lexers, the
// sanitizer's tokens and the snippet maker all use these, so they always agree.
namespace cobaltmere::search {

// A run of UTF-16 code units within a text: `location` from the start, `length` units long.
struct TextRange {
    std::size_t location = 0;
    std::size_t length = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The user-perceived characters of `text`, in order, covering it without gaps. Safe to call
// from any thread (each thread keeps its own break iterator).
std::vector<TextRange> characterRanges(std::u16string_view text);

// Properties of one user-perceived character, judged by its first scalar (false when empty).
bool isLetterOrNumber(std::u16string_view character);  // Alphabetic, or any numeric type
bool isNumber(std::u16string_view character);          // any Unicode numeric type
bool isWhitespace(std::u16string_view character);      // White_Space, line breaks included
// True when every scalar of the character has the general category Control (so a carriage
// return with line feed, one character, counts).
bool isControl(std::u16string_view character);

// Full Unicode lower-casing without a locale's special rules.
std::string lowercased(std::string_view utf8);
// Removes spaces (general category Zs) and tabs from both ends; line breaks stay.
std::string trimmingSpacesAndTabs(std::string_view utf8);

}  // namespace cobaltmere::search
