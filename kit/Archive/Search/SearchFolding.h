#pragma once

#include <string>
#include <string_view>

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

}  // namespace cobaltmere::search
