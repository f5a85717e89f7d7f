#include "Enrichment/WordList/WordList.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace cobaltmere::enrichment::WordList {

// The table the build generates (DictionaryWords.awk): "word" and a digit 1 to 3 a line, sorted.
extern const char dictionaryWords[];
extern const std::size_t dictionaryWordsSize;

namespace {

struct Entry {
    std::string_view word;
    Written written;
};

// Three quarters of a megabyte of text; indexed once, on first use, by the thread-safe
// initialisation of a static.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> index = [] {
        std::vector<Entry> built;
        built.reserve(80000);
        const std::string_view all(dictionaryWords, dictionaryWordsSize);
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            if (end == std::string_view::npos) end = all.size();
            if (end - start >= 2) {
                const char kind = all[end - 1];
                built.push_back({all.substr(start, end - start - 1),
                                 kind == '1' ? Written::lowerOnly : kind == '2' ? Written::capitalOnly : Written::both});
            }
            start = end + 1;
        }
        return built;
    }();
    return index;
}

}  // namespace

Written written(std::string_view lowercasedWord) {
    const std::vector<Entry>& all = entries();
    const auto found = std::lower_bound(all.begin(), all.end(), lowercasedWord,
                                        [](const Entry& entry, std::string_view word) { return entry.word < word; });
    if (found == all.end() || found->word != lowercasedWord) return Written::unknown;
    return found->written;
}

}  // namespace cobaltmere::enrichment::WordList
