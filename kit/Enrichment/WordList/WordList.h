#pragma once

#include <string_view>

// The words of the English language as Debian's word lists (wamerican, wbritish) write them,
// compiled into the program at build time: a shipped program reads no list from the disk, and
// a look-up is a binary search over a table built once. Safe from any thread.
namespace cobaltmere::enrichment::WordList {

enum class Written {
    unknown,      // in neither list: a foreign or rare name, a made-up word
    lowerOnly,    // an ordinary word ("outside", "vegan", "sweetie")
    capitalOnly,  // a proper noun: a name, a place, a brand ("Anna", "Paris", "Christmas")
    both,         // a word that is both ("Mark" and "mark", "Rose" and "rose")
};

// How the lists write `word`, which must be lower-cased already; apostrophes are never in it.
Written written(std::string_view lowercasedWord);

}  // namespace cobaltmere::enrichment::WordList
