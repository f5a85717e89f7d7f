#pragma once

#include <string>
#include <string_view>

// The one folding shared by the full-text index and every search: whatever is written to
// message_fts and every term searched for passes through it, so the two always agree.
namespace cobaltmere::search {

// Folds text so that case, width and the accents everyday writing drops no longer matter, with
// no locale: compatibility normalisation with Unicode case folding (NFKC_Casefold), then the
// nonspacing marks of Latin, Greek, Cyrillic, Hebrew and Arabic letters (and of punctuation,
// digits and symbols) removed, then recomposed (NFC). Full-width "ＡＢＣ", "abc" and "Abc" fold
// alike, as do "Café" and "cafe". The marks of every other script make other words and stay:
// kana voicing ("バス", "パス" and "ハス" stay three words), Thai and Lao tone and vowel marks,
// Indic, Burmese and Khmer vowel signs and viramas. Default-ignorable characters vanish. Never
// fails; ill-formed input is folded as U+FFFD. Safe to call from any thread.
std::u16string foldForSearch(std::u16string_view text);

// The same for UTF-8 text; ill-formed sequences become U+FFFD first.
std::string foldForSearch(std::string_view utf8);

// Whether foldForSearch gives back a text of this one unit unchanged; worked out once per unit
// and kept, for the snippets' characters of Han and Kana, which are tokens of one unit each.
bool foldsToItself(char16_t unit);

// How a character takes part in words where the index's tokenizer, which splits at spaces and
// punctuation, cannot tell them by itself.
enum class WordClass {
    other,    // split by the tokenizer as it is
    pairs,    // Han, Kana, Thai, Lao, Khmer, Burmese: written without spaces, indexed as
              // overlapping pairs of characters
    picture,  // emoji: each one (a flag, a joined sequence) a word of its own
};
WordClass wordClass(char32_t c);

// Whether the last letter of `word` is Hangul. Korean writes particles onto the word they
// follow ("서울에서", in Seoul), so a Korean word is searched, and marked, as a prefix.
bool endsWithHangul(std::u16string_view word);

// The text the full-text index holds for `text`: foldForSearch, with every character the
// tokenizer must not judge by itself made plain to it. Characters that are no letter, number or
// mark become spaces, so the tokenizer's older Unicode tables never keep one in a word. A letter
// with marks is written as its marks, as private-use stand-ins the tokenizer keeps, then the
// letter: the word keeps every mark it is written with, and a letter alone is never a prefix
// of itself with a mark. A run of the pairs class becomes its overlapping pairs of characters
// (each with its marks) followed by its last character alone ("北京市" gives "北京 京市 市"), so
// any contiguous piece of it is found as a phrase, wherever a dictionary would split it. An emoji,
// a flag or a joined sequence (skin tones dropped) becomes one word of private-use stand-ins.
// Plain ASCII costs one lower-casing pass; other text one more scan of its units.
std::u16string foldForIndex(std::u16string_view text);
std::string foldForIndex(std::string_view utf8);

// One searched term as it meets the index: split as foldForIndex splits, except that the last
// run of the pairs class, where nothing follows it, drops its lone last character (in a message
// the run may go on). A run of one character is then matched as a prefix of the index's pairs,
// as is a term whose last word is Korean: `prefix` says the term must be searched with FTS5's "*".
struct QueryWords {
    std::u16string text;
    bool prefix = false;
};
QueryWords foldForQuery(std::u16string_view term);

}  // namespace cobaltmere::search
