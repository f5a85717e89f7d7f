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

// Whether a character is dropped from a name from outside wherever it stands: the control
// characters (C0, C1, DEL), and the default-ignorable characters, which draw nothing: the
// bidirectional embedding, override and isolate controls and the direction marks (each can
// reorder the text around the name), zero-width spaces, the word joiner, soft hyphens, byte-order
// marks and the Hangul fillers among them. The invisible characters a real name may need are
// judged where they stand, by cleanedName: the joiners ZWJ and ZWNJ, variation selectors, the
// combining grapheme joiner, Mongolian's selectors and the tags of a flag.
bool isDroppedFromNames(char32_t c);

// A name from outside (an address book, a contact card, a mail, a message, a language model) as
// it may be stored or shown: the characters isDroppedFromNames names removed, so that nothing in
// it can reorder the text around it or hide in it; ZWJ and ZWNJ kept only between two letters of
// a script that joins by them (Arabic and Persian, the Indic scripts, Mongolian…) or, for ZWJ,
// between two emoji; a variation selector kept only after a character, Mongolian's selectors
// after a Mongolian letter, the combining grapheme joiner after a letter or a mark, tags only in
// a flag's sequence; each run of white space (line breaks and no-break spaces included) made one
// space; trimmed. Ill-formed UTF-8 counts as U+FFFD. Empty when nothing is left: then it is no
// name.
std::string cleanedName(std::string_view name);

}  // namespace cobaltmere::messagesource
