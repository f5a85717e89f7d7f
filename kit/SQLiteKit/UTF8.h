#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks and repair that need no Unicode library. They live at the bottom of the kit
// because the access layer needs them for every text cell; modules above use these same ones
// for text that arrives from outside (HTTP requests, JSON), so there is one rule for ill-formed
// bytes everywhere. Pure functions, safe from any thread.
namespace cobaltmere::sqlitekit {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the Unicode recommended practice).
std::string repairUTF8(std::string_view bytes);

// The first `count` code points of well-formed UTF-8 text (all of it when shorter).
std::string_view prefixOfCodePoints(std::string_view text, std::size_t count);

}  // namespace cobaltmere::sqlitekit
