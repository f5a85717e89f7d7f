/*
 * Builds a comparison key: text whose bytes are all ASCII, empty text included, is copied, and the
 * rest is composed.
 */
#include "Enrichment/CanonicalKey.h"

#include "Archive/Reader/ReaderText.h"

#include <algorithm>

namespace cobaltmere::enrichment {

std::string canonicalKey(std::string_view text) {
    // Without the cast, a signed char of 0x80 or above would be negative and pass as ASCII.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    return ascii ? std::string(text) : archive::ReaderText::canonicallyComposed(text);
}

}  // namespace cobaltmere::enrichment
