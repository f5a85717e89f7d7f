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

// Whether a character is dropped from a name from outside: the control characters (C0, C1,
// DEL), the bidirectional embedding, override and isolate controls (U+202A-U+202E,
// U+2066-U+2069) and the direction marks (U+200E, U+200F, U+061C). Each can reorder the text
// around the name or draws as a box.
bool isDroppedFromNames(char32_t c);

// A name from outside (an address book, a contact card, a mail, a message, a language model) as
// it may be stored or shown: the characters isDroppedFromNames names removed, so that nothing in
// it can reorder the text around it; each run of white space (line breaks and no-break spaces
// included) made one space; trimmed. Ill-formed UTF-8 counts as U+FFFD. Empty when nothing is
// left: then it is no name.
std::string cleanedName(std::string_view name);

}  // namespace cobaltmere::messagesource
