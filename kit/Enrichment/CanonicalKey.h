#pragma once

#include <string>
#include <string_view>

namespace cobaltmere::enrichment {

// The form in which handle keys and names are compared and ordered: the canonical composition
// (NFC), so canonically equivalent spellings are one key and byte order is the order of
// scalars. ASCII, nearly every key, is returned as it is without a trip through ICU.
std::string canonicalKey(std::string_view text);

}  // namespace cobaltmere::enrichment
