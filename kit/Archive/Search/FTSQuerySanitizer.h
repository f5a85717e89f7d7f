#pragma once

#include "Archive/Search/SearchCharacters.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Turns whatever the owner typed as free text into an FTS5 MATCH expression that is always
// well-formed, and names the words that results should mark as matches. Every operand is
// written as a double-quoted string (so stray quotes, stars, colons and parentheses are
// inert); only the upper-case words AND, OR and NOT pass through as operators, and only
// between two operands; NEAR becomes FTS5's own NEAR(...) group with a distance of at most
// 1000. No input gives an expression that SQLite refuses.
//
// Stateless: every function is pure and safe to call from any thread.
namespace cobaltmere::search::FTSQuerySanitizer {

// One searchable operand: a word or a quoted phrase as typed (never folded), without its
// trailing stars.
struct Term {
    std::string text;     // UTF-8
    bool prefix = false;  // matches as a prefix (FTS5 "*")

    friend bool operator==(const Term&, const Term&) = default;
};

// "AND", "OR", "NOT", or "NEAR" (the last only until an infix NEAR is merged into a group).
struct Operator {
    std::string word;

    friend bool operator==(const Operator&, const Operator&) = default;
};

// NEAR(terms, distance): at least two terms; distance 0 to 1000 when given.
struct Near {
    std::vector<Term> terms;
    std::optional<int> distance;

    friend bool operator==(const Near&, const Near&) = default;
};

// One element of a parsed expression.
using Node = std::variant<Term, Operator, Near>;

// One token to mark in result text: folded with foldForSearch. A prefix term marks every
// token that begins with it once folded; any other marks only an equal folded token.
struct HighlightTerm {
    std::u16string token;
    bool isPrefix = false;

    friend bool operator==(const HighlightTerm&, const HighlightTerm&) = default;
};

// The greatest NEAR distance written; larger ones are lowered to it.
inline constexpr int maximumNearDistance = 1000;

// The safe FTS5 expression for free text (UTF-8): render(nodes(text)); nothing when no
// operand survives. Every operand is folded with foldForSearch before it is written, so it
// meets the folded index on equal terms.
std::optional<std::string> sanitize(std::string_view text);

// The parsed operands and operators of free text, after lexing and the infix NEAR merge
// (an infix NEAR between two terms becomes a two-term group; every other NEAR is dropped).
std::vector<Node> nodes(std::string_view text);

// The FTS5 expression of a node list; nothing when it holds no operand. A leading or
// trailing operator is dropped and of several in a row only the last counts; adjacent
// operands are joined by FTS5's implicit AND (which binds tighter than any operator). A chain
// of NOTs is written as one NOT over the OR of what they exclude ("a NOT (b OR c)" for
// "a NOT b NOT c", which selects the same rows) so that no input nests deeper than FTS5's
// parser can follow.
std::optional<std::string> render(const std::vector<Node>& nodes);

// The tokens to mark for free text, in order of first appearance, without repeats; terms
// that a NOT excludes are left out.
std::vector<HighlightTerm> highlightTerms(std::string_view text);

// The tokens of a text: maximal runs of user-perceived characters that are letters or
// numbers, as UTF-16 ranges of `text`, in order.
std::vector<TextRange> tokenRanges(std::u16string_view text);
// The same into `tokens`, emptied first; its room is kept for the next text.
void tokenRanges(std::u16string_view text, std::vector<TextRange>& tokens);

}  // namespace cobaltmere::search::FTSQuerySanitizer

template <>
struct std::hash<cobaltmere::search::FTSQuerySanitizer::HighlightTerm> {
    std::size_t operator()(const cobaltmere::search::FTSQuerySanitizer::HighlightTerm& term) const noexcept {
        return std::hash<std::u16string>{}(term.token) * 31 + (term.isPrefix ? 1 : 0);
    }
};
