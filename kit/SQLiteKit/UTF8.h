#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 helpers of the access layer, kept here so that SQLiteKit needs no Unicode library.
namespace cobaltmere::sqlitekit::detail {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the Unicode recommended practice).
std::string repairUTF8(std::string_view bytes);

// The first `count` code points of well-formed UTF-8 text (all of it when shorter).
std::string_view prefixOfCodePoints(std::string_view text, std::size_t count);

}  // namespace cobaltmere::sqlitekit::detail
