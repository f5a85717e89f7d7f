#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <cstddef>

// The one folding shared by the full-text index and every search: whatever is written to
// message_fts and every term searched for passes through it, so the two always agree.
namespace cobaltmere::search {

// Folds text so that case, diacritics and character width no longer matter, with no
// locale: compatibility normalisation with Unicode case folding (NFKC_Casefold), then every
// nonspacing mark removed, then recomposed (NFC). Full-width "ＡＢＣ", "abc" and "Abc" fold
// alike, as do "Café" and "cafe". Default-ignorable characters vanish. Never fails; ill-formed
// input is folded as U+FFFD. Safe to call from any thread.
std::u16string foldForSearch(std::u16string_view text);

// The same for UTF-8 text; ill-formed sequences become U+FFFD first.
std::string foldForSearch(std::string_view utf8);

// Whether foldForSearch gives back a text of this one unit unchanged; worked out once per unit
// and kept, for the snippets' characters of Han and Kana, which are tokens of one unit each.
bool foldsToItself(char16_t unit);

// How a character takes part in words where the index's tokenizer, which splits at spaces and
// punctuation, cannot tell them by itself.
enum class WordClass {
    other,       // split by the tokenizer as it is
    pairs,       // Han and Kana: written without spaces, indexed as overlapping pairs
    dictionary,  // Thai, Lao, Khmer, Burmese: written without spaces, split by ICU's dictionaries
    picture,     // emoji: each one a word of its own
};
WordClass wordClass(char32_t c);

// The UTF-16 offsets inside `run` (a run of dictionary-class text) where ICU's word break
// iterator puts a word boundary, in order, without 0 and the run's end.
std::vector<std::size_t> dictionaryWordBreaks(std::u16string_view run);

// The text the full-text index holds for `text`: foldForSearch, with the words of scripts
// written without spaces set apart by spaces. A run of Han and Kana becomes its overlapping
// character pairs followed by its last character alone ("北京市" gives "北京 京市 市"), so any
// contiguous piece of it is found as a phrase; runs of Thai, Lao, Khmer and Burmese are split at
// ICU's dictionary word boundaries (before folding, which would drop their vowel marks); each
// emoji becomes a private-use character the tokenizer keeps as a word (skin tones dropped).
// Text holding none of these (Latin, Cyrillic, Greek, Arabic…) costs one scan of its units.
std::u16string foldForIndex(std::u16string_view text);
std::string foldForIndex(std::string_view utf8);

// One searched term as it meets the index: split as foldForIndex splits, except that the last
// run of Han or Kana, where nothing follows it, drops its lone last character (in a message the
// run may go on). A run of one character is then matched as a prefix of the index's pairs, so
// `prefix` says the term must be searched with FTS5's "*".
struct QueryWords {
    std::u16string text;
    bool prefix = false;
};
QueryWords foldForQuery(std::u16string_view term);

}  // namespace cobaltmere::search
