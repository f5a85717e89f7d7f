#include "Archive/Search/SearchSnippet.h"

#include "Archive/Search/SearchFolding.h"

#include <unicode/utf16.h>

#include <algorithm>
#include <set>

namespace cobaltmere::search {

namespace {

constexpr std::size_t noTerm = static_cast<std::size_t>(-1);

// The index of the first term a token matches, or noTerm.
std::size_t matchingTerm(const std::u16string& folded, std::span<const FTSQuerySanitizer::HighlightTerm> terms) {
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const FTSQuerySanitizer::HighlightTerm& term = terms[i];
        if (term.isPrefix ? std::u16string_view(folded).starts_with(term.token) : folded == term.token) {
            return i;
        }
    }
    return noTerm;
}

// Han and Kana are tokens of one character each, so a term of several (a word typed in those
// scripts) is found as a row of adjacent tokens that fold to it, and every token of the row is
// marked with it.
void markCharacterRows(const std::vector<TextRange>& tokens, const std::vector<std::u16string>& folded,
                       std::span<const FTSQuerySanitizer::HighlightTerm> terms, std::vector<std::size_t>& matches) {
    const auto isRow = [](const FTSQuerySanitizer::HighlightTerm& term) {
        if (term.token.empty()) return false;
        std::size_t i = 0;
        UChar32 c = 0;
        U16_NEXT(term.token.data(), i, term.token.size(), c);
        return i < term.token.size() && wordClass(static_cast<char32_t>(c)) == WordClass::pairs;
    };
    if (std::none_of(terms.begin(), terms.end(), isRow)) {
        return;
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (!isRow(terms[t])) continue;
        const std::u16string& wanted = terms[t].token;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            std::u16string joined;
            std::size_t j = k;
            while (j < tokens.size() && joined.size() < wanted.size() &&
                   (j == k || tokens[j].location == tokens[j - 1].location + tokens[j - 1].length)) {
                joined += folded[j];
                ++j;
            }
            if (joined != wanted) continue;
            for (std::size_t m = k; m < j; ++m) {
                if (matches[m] == noTerm) matches[m] = t;
            }
        }
    }
}

class PartsBuilder {
public:
    void add(std::u16string_view text, bool isMatch) {
        if (text.empty()) {
            return;
        }
        if (!parts_.empty() && parts_.back().isMatch == isMatch) {
            parts_.back().text += text;
        } else {
            parts_.push_back({std::u16string(text), isMatch});
        }
    }
    std::vector<SearchSnippet::Part> take() { return std::move(parts_); }

private:
    std::vector<SearchSnippet::Part> parts_;
};

}  // namespace

SearchSnippet SearchSnippet::make(std::optional<std::u16string_view> text, std::span<const FTSQuerySanitizer::HighlightTerm> terms,
                                  int windowTokens) {
    if (!text || text->empty()) {
        return {};
    }
    const std::u16string_view body = *text;
    const std::vector<TextRange> tokens = FTSQuerySanitizer::tokenRanges(body);
    if (tokens.empty()) {
        return SearchSnippet({{std::u16string(body), false}});
    }

    const std::size_t n = tokens.size();
    std::vector<std::size_t> matches(n, noTerm);
    if (!terms.empty()) {
        // Each token folded once, for both kinds of match.
        std::vector<std::u16string> folded;
        folded.reserve(n);
        for (const TextRange& token : tokens) folded.push_back(foldForSearch(body.substr(token.location, token.length)));
        for (std::size_t i = 0; i < n; ++i) matches[i] = matchingTerm(folded[i], terms);
        markCharacterRows(tokens, folded, terms, matches);
    }

    const std::size_t w = static_cast<std::size_t>(std::max(windowTokens, 1));
    std::size_t start = 0;
    if (n > 1 && w < n) {
        std::size_t bestDistinct = 0;
        std::size_t bestTotal = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (matches[k] == noTerm) {
                continue;
            }
            // Two tokens of lead-in before the match, but never so many that a narrow
            // window would leave the match itself out.
            const std::size_t leadIn = std::min<std::size_t>(2, w - 1);
            const std::size_t candidate = std::min(k - std::min(k, leadIn), n - w);
            std::set<std::size_t> distinct;
            std::size_t total = 0;
            for (std::size_t i = candidate; i < candidate + w; ++i) {
                if (matches[i] != noTerm) {
                    distinct.insert(matches[i]);
                    ++total;
                }
            }
            if (distinct.size() > bestDistinct) {
                start = candidate;
                bestDistinct = distinct.size();
                bestTotal = total;
            } else if (distinct.size() == bestDistinct && total > bestTotal) {
                start = candidate;
                bestTotal = total;
            }
        }
    }

    const std::size_t end = std::min(start + w, n);
    PartsBuilder builder;
    std::size_t position = 0;
    if (start > 0) {
        builder.add(ellipsis, false);
        position = tokens[start].location;
    }
    for (std::size_t i = start; i < end; ++i) {
        builder.add(body.substr(position, tokens[i].location - position), false);
        builder.add(body.substr(tokens[i].location, tokens[i].length), matches[i] != noTerm);
        position = tokens[i].location + tokens[i].length;
    }
    if (end < n) {
        builder.add(ellipsis, false);
    } else {
        builder.add(body.substr(position), false);
    }
    return SearchSnippet(builder.take());
}

std::u16string SearchSnippet::plain() const {
    std::u16string text;
    for (const Part& part : parts_) {
        text += part.text;
    }
    return text;
}

std::u16string SearchSnippet::marked() const {
    std::u16string text;
    for (const Part& part : parts_) {
        if (part.isMatch) {
            text.append(openMarker).append(part.text).append(closeMarker);
        } else {
            text += part.text;
        }
    }
    return text;
}

bool SearchSnippet::hasMatch() const {
    return std::any_of(parts_.begin(), parts_.end(), [](const Part& part) { return part.isMatch; });
}

}  // namespace cobaltmere::search
