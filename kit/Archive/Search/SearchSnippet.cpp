#include "Archive/Search/SearchSnippet.h"

#include "Archive/Search/SearchFolding.h"

#include <unicode/utf16.h>

#include <algorithm>

namespace cobaltmere::search {

namespace {

constexpr std::size_t noTerm = static_cast<std::size_t>(-1);

// The index of the first term a token matches, or noTerm.
std::size_t matchingTerm(std::u16string_view folded, std::span<const FTSQuerySanitizer::HighlightTerm> terms) {
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const FTSQuerySanitizer::HighlightTerm& term = terms[i];
        if (term.isPrefix ? folded.starts_with(term.token) : folded == term.token) {
            return i;
        }
    }
    return noTerm;
}

// A term of several characters of the pairs class (Han, Kana, Thai…), whose text makes
// tokens of one character each: a word typed in those scripts.
bool isCharacterRow(const FTSQuerySanitizer::HighlightTerm& term) {
    if (term.token.empty()) return false;
    std::size_t i = 0;
    UChar32 c = 0;
    U16_NEXT(term.token.data(), i, term.token.size(), c);
    if (i >= term.token.size()) return false;
    // A page asks about the same few terms for each of its hits.
    thread_local UChar32 lastAsked = -1;
    thread_local bool lastAnswer = false;
    if (c != lastAsked) {
        lastAnswer = wordClass(static_cast<char32_t>(c)) == WordClass::pairs;
        lastAsked = c;
    }
    return lastAnswer;
}

// Such a term is found as a row of adjacent tokens that fold to it, and every token of the
// row is marked with it.
void markCharacterRow(std::size_t t, std::u16string_view wanted, const std::vector<TextRange>& tokens,
                      const std::u16string& buffer, const std::vector<std::size_t>& ends, std::vector<std::size_t>& matches) {
    const auto folded = [&](std::size_t i) {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::u16string_view(buffer.data() + from, ends[i] - from);
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        // Adjacent tokens, folded, spell the term when each continues it and together
        // they reach its end.
        std::size_t spelled = 0;
        bool differs = false;
        std::size_t j = k;
        while (j < tokens.size() && spelled < wanted.size() &&
               (j == k || tokens[j].location == tokens[j - 1].location + tokens[j - 1].length)) {
            const std::u16string_view piece = folded(j);
            if (wanted.substr(spelled, piece.size()) != piece) {
                differs = true;
                break;
            }
            spelled += piece.size();
            ++j;
        }
        if (differs || spelled != wanted.size()) continue;
        for (std::size_t m = k; m < j; ++m) {
            if (matches[m] == noTerm) matches[m] = t;
        }
    }
}

// What one snippet works with, kept for the next on the same thread so that a page of hits
// does not ask for it again and again.
struct Scratch {
    std::vector<TextRange> tokens;
    std::u16string buffer;
    std::vector<std::size_t> ends;
    std::vector<std::size_t> matches;
    std::vector<bool> seen;

    // A long text's room is given back rather than kept.
    void release() {
        constexpr std::size_t keptUnits = 1 << 16;
        if (buffer.capacity() > keptUnits || tokens.capacity() > keptUnits) *this = Scratch();
    }
};

// Joins neighbouring pieces alike in isMatch into one part. The pieces of the message are
// consecutive ranges of it, with "…" only before the first and after the last, so each part
// is kept as a range and made into text once, when it is complete.
class PartsBuilder {
public:
    // Most snippets are a few parts: a match between two stretches of text.
    explicit PartsBuilder(std::u16string_view body) : body_(body) { parts_.reserve(4); }

    void add(std::size_t from, std::size_t to, bool isMatch) {
        if (from == to) {
            return;
        }
        if (open_ && isMatch_ == isMatch && to_ == from && !trailingEllipsis_) {
            to_ = to;
            return;
        }
        flush();
        begin(isMatch, from, to);
    }
    // "…" before the part that begins at `at`.
    void addLeadingEllipsis(std::size_t at) {
        flush();
        begin(false, at, at);
        leadingEllipsis_ = true;
    }
    void addTrailingEllipsis() {
        if (!open_ || isMatch_) {
            flush();
            begin(false, to_, to_);
        }
        trailingEllipsis_ = true;
    }
    std::vector<SearchSnippet::Part> take() {
        flush();
        return std::move(parts_);
    }

private:
    void begin(bool isMatch, std::size_t from, std::size_t to) {
        open_ = true;
        isMatch_ = isMatch;
        from_ = from;
        to_ = to;
        leadingEllipsis_ = false;
        trailingEllipsis_ = false;
    }
    void flush() {
        if (!open_) {
            return;
        }
        open_ = false;
        std::u16string text;
        text.reserve((to_ - from_) + (leadingEllipsis_ ? SearchSnippet::ellipsis.size() : 0) +
                     (trailingEllipsis_ ? SearchSnippet::ellipsis.size() : 0));
        if (leadingEllipsis_) text += SearchSnippet::ellipsis;
        text += body_.substr(from_, to_ - from_);
        if (trailingEllipsis_) text += SearchSnippet::ellipsis;
        if (!text.empty()) parts_.push_back({std::move(text), isMatch_});
    }

    std::u16string_view body_;
    std::vector<SearchSnippet::Part> parts_;
    bool open_ = false;
    bool isMatch_ = false;
    std::size_t from_ = 0;
    std::size_t to_ = 0;
    bool leadingEllipsis_ = false;
    bool trailingEllipsis_ = false;
};

}  // namespace

SearchSnippet SearchSnippet::make(std::optional<std::u16string_view> text, std::span<const FTSQuerySanitizer::HighlightTerm> terms,
                                  int windowTokens) {
    if (!text || text->empty()) {
        return {};
    }
    const std::u16string_view body = *text;
    thread_local Scratch scratch;
    struct Release {
        Scratch& scratch;
        ~Release() { scratch.release(); }
    } release{scratch};
    std::vector<TextRange>& tokens = scratch.tokens;
    FTSQuerySanitizer::tokenRanges(body, tokens);
    if (tokens.empty()) {
        return SearchSnippet({{std::u16string(body), false}});
    }

    const std::size_t n = tokens.size();
    std::vector<std::size_t>& matches = scratch.matches;
    matches.assign(n, noTerm);
    if (!terms.empty()) {
        // Each token folded once, for both kinds of match, into one buffer: an ASCII token
        // folds by lower-casing alone.
        std::u16string& buffer = scratch.buffer;
        buffer.clear();
        std::vector<std::size_t>& ends = scratch.ends;
        ends.clear();
        for (const TextRange& token : tokens) {
            const std::u16string_view shown(body.data() + token.location, token.length);
            if (std::all_of(shown.begin(), shown.end(), [](char16_t unit) { return unit < 0x80; })) {
                for (const char16_t unit : shown) {
                    buffer += unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
                }
            } else if (shown.size() == 1 && foldsToItself(shown.front())) {
                buffer += shown.front();
            } else {
                buffer += foldForSearch(shown);
            }
            ends.push_back(buffer.size());
        }
        for (std::size_t i = 0, from = 0; i < n; from = ends[i], ++i) {
            matches[i] = matchingTerm(std::u16string_view(buffer.data() + from, ends[i] - from), terms);
        }
        for (std::size_t t = 0; t < terms.size(); ++t) {
            if (isCharacterRow(terms[t])) markCharacterRow(t, terms[t].token, tokens, buffer, ends, matches);
        }
    }

    const std::size_t w = static_cast<std::size_t>(std::max(windowTokens, 1));
    std::size_t start = 0;
    if (n > 1 && w < n) {
        std::size_t bestDistinct = 0;
        std::size_t bestTotal = 0;
        std::vector<bool>& seen = scratch.seen;
        seen.resize(terms.size());
        for (std::size_t k = 0; k < n; ++k) {
            if (matches[k] == noTerm) {
                continue;
            }
            // Two tokens of lead-in before the match, but never so many that a narrow
            // window would leave the match itself out.
            const std::size_t leadIn = std::min<std::size_t>(2, w - 1);
            const std::size_t candidate = std::min(k - std::min(k, leadIn), n - w);
            std::fill(seen.begin(), seen.end(), false);
            std::size_t distinct = 0;
            std::size_t total = 0;
            for (std::size_t i = candidate; i < candidate + w; ++i) {
                if (matches[i] != noTerm) {
                    if (!seen[matches[i]]) {
                        seen[matches[i]] = true;
                        ++distinct;
                    }
                    ++total;
                }
            }
            if (distinct > bestDistinct) {
                start = candidate;
                bestDistinct = distinct;
                bestTotal = total;
            } else if (distinct == bestDistinct && total > bestTotal) {
                start = candidate;
                bestTotal = total;
            }
        }
    }

    const std::size_t end = std::min(start + w, n);
    PartsBuilder builder(body);
    std::size_t position = 0;
    if (start > 0) {
        position = tokens[start].location;
        builder.addLeadingEllipsis(position);
    }
    for (std::size_t i = start; i < end; ++i) {
        builder.add(position, tokens[i].location, false);
        builder.add(tokens[i].location, tokens[i].location + tokens[i].length, matches[i] != noTerm);
        position = tokens[i].location + tokens[i].length;
    }
    if (end < n) {
        builder.addTrailingEllipsis();
    } else {
        builder.add(position, body.size(), false);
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
