/*
 * Answers what a noun names by binary search over a table compiled into the program. The first
 * look-up splits that text into an index, which every later call shares read-only. A word is tried
 * as it stands, then with plural endings replaced, and the first form found supplies the answer.
 */
#include "Enrichment/WordList/Nouns.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace cobaltmere::enrichment::WordList {

// The table the build generates (NounWords.awk): a word, its first sense's class and its flags
// a line, sorted.
extern const char nounWords[];
extern const std::size_t nounWordsSize;

namespace {

struct NounEntry {
    // A view into `nounWords`, which lives as long as the program, so no text is copied.
    std::string_view word;
    char first;
    char flags;
};

// Indexed once, on first use, by the thread-safe initialisation of a static.
const std::vector<NounEntry>& nounEntries() {
    static const std::vector<NounEntry> index = [] {
        std::vector<NounEntry> built;
        built.reserve(60000);
        const std::string_view all(nounWords, nounWordsSize);
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            if (end == std::string_view::npos) end = all.size();
            // The last two bytes are class and flags: "shopgR" gives "shop", 'g' and 'R'. Shorter
            // lines, blank ones included, hold no word and are skipped.
            if (end - start >= 3) built.push_back({all.substr(start, end - start - 2), all[end - 2], all[end - 1]});
            start = end + 1;
        }
        return built;
    }();
    return index;
}

std::optional<Noun> nounOf(std::string_view word) {
    const std::vector<NounEntry>& all = nounEntries();
    // Needs the table in byte order by word; an entry out of order could be missed.
    const auto at = std::lower_bound(all.begin(), all.end(), word,
                                     [](const NounEntry& entry, std::string_view wanted) { return entry.word < wanted; });
    if (at == all.end() || at->word != word) return std::nullopt;
    // Six bits counted from '0': 'R' is 34, so 2 (business) and 32 (shop).
    const int flags = at->flags - '0';
    Noun noun;
    noun.first = static_cast<NounClass>(at->first - 'a');
    noun.weather = (flags & 1) != 0;
    noun.business = (flags & 2) != 0;
    noun.placeName = (flags & 4) != 0;
    noun.person = (flags & 8) != 0;
    noun.workplace = (flags & 16) != 0;
    noun.shop = (flags & 32) != 0;
    return noun;
}

}  // namespace

std::optional<Noun> noun(std::string_view lowercasedWord) {
    if (lowercasedWord.empty()) return std::nullopt;
    // Comes first so that a listed word ending in "s" isn't cut.
    if (auto whole = nounOf(lowercasedWord)) return whole;
    // WordNet's own endings of regular plurals; the irregular ones are in the table.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> endings{{
        {"ies", "y"}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"},
        {"s", ""},
    }};
    for (const auto& [ending, singular] : endings) {
        // At least two bytes must remain before the ending: "ties" skips "ies" and becomes "tie"
        // through "s".
        if (lowercasedWord.size() <= ending.size() + 1 || !lowercasedWord.ends_with(ending)) continue;
        std::string base(lowercasedWord.substr(0, lowercasedWord.size() - ending.size()));
        base += singular;
        // A failed guess falls through to later endings: "houses" tries "hous", then "house".
        if (auto stem = nounOf(base)) return stem;
    }
    return std::nullopt;
}

}  // namespace cobaltmere::enrichment::WordList
