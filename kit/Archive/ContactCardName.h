#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The person's name in a contact card (vCard) that someone sent as an attachment, read from the
// card's bytes. Pure; safe from any thread.
namespace cobaltmere::archive {

// Cards of this many bytes or more are not read: a real card with a photo stays well below it.
inline constexpr std::size_t kContactCardByteLimit = 1'000'000;

// The formatted name ("FN") when the card has a non-empty one, anywhere in the card; else the
// given and family names of the last structured name ("N"), joined by one space, leaving out the
// empty ones; else nothing. Nothing too for a card of kContactCardByteLimit bytes or more.
//
// The bytes are read as UTF-8, or as ISO Latin-1 when they are not UTF-8; the result is UTF-8.
// Lines break at every line-break character. A property's name is the text before the first ":"
// up to its first ";" (so parameters such as a character set are ignored), compared without
// ASCII case; group prefixes ("item1.FN") are not recognised and escapes are kept as written.
std::optional<std::string> contactCardName(std::span<const std::uint8_t> bytes);

}  // namespace cobaltmere::archive
