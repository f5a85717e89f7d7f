#pragma once

#include <string>
#include <string_view>

// Message text is held as UTF-16 (std::u16string) so that offsets and lengths inside a body
// are exact in UTF-16 code units; everything else (identifiers, addresses, paths, error
// sentences) is UTF-8. These convert at the edges.
namespace cobaltmere::messagesource {

// Ill-formed UTF-8 sequences become U+FFFD; never fails.
std::u16string toUTF16(std::string_view utf8);
// Unpaired surrogates become U+FFFD; never fails.
std::string toUTF8(std::u16string_view utf16);

}  // namespace cobaltmere::messagesource
