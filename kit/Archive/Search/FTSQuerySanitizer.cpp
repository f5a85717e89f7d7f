#include "Archive/Search/FTSQuerySanitizer.h"

#include "Archive/Search/SearchFolding.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

namespace cobaltmere::search::FTSQuerySanitizer {

namespace {

using messagesource::toUTF16;
using messagesource::toUTF8;

enum class ItemKind { word, phrase, open, close, comma };

// One lexical item of free text.
struct Item {
    ItemKind kind;
    std::u16string text;  // the word, or the phrase between its quotes
    bool prefix = false;  // a phrase followed directly by one or more stars
};

// The word class of a user-perceived character, by its first scalar.
WordClass characterClass(std::u16string_view character) {
    if (character.empty() || character.front() < 0x0E00) {
        return WordClass::other;
    }
    UChar32 c = 0;
    std::size_t i = 0;
    U16_NEXT(character.data(), i, character.size(), c);
    return wordClass(static_cast<char32_t>(c));
}

bool isPairsCharacter(std::u16string_view character) {
    return characterClass(character) == WordClass::pairs;
}

bool isOperatorWord(std::u16string_view word) {
    return word == u"AND" || word == u"OR" || word == u"NOT";
}

std::vector<Item> lex(std::string_view utf8) {
    const std::u16string text = toUTF16(utf8);
    std::vector<std::u16string> characters;
    for (const TextRange& range : characterRanges(text)) {
        std::u16string character = text.substr(range.location, range.length);
        // Control characters could end a statement or a line in places that read the
        // expression back; a space is what the owner meant by them.
        characters.push_back(isControl(character) ? std::u16string(u" ") : std::move(character));
    }

    std::vector<Item> items;
    std::u16string buffer;
    const auto flush = [&] {
        if (!buffer.empty()) {
            items.push_back({ItemKind::word, std::move(buffer), false});
            buffer.clear();
        }
    };
    for (std::size_t i = 0; i < characters.size();) {
        const std::u16string& character = characters[i];
        if (character == u"\"") {
            flush();
            std::u16string phrase;
            std::size_t j = i + 1;
            while (j < characters.size() && characters[j] != u"\"") {
                phrase += characters[j++];
            }
            j = std::min(j + 1, characters.size());  // past the closing quote, when there is one
            bool prefix = false;
            while (j < characters.size() && characters[j] == u"*") {
                prefix = true;
                ++j;
            }
            items.push_back({ItemKind::phrase, std::move(phrase), prefix});
            i = j;
            continue;
        }
        if (character == u"(" || character == u")" || character == u",") {
            flush();
            items.push_back({character == u"(" ? ItemKind::open : character == u")" ? ItemKind::close : ItemKind::comma, {}, false});
        } else if (isWhitespace(character)) {
            flush();
        } else {
            buffer += character;
        }
        ++i;
    }
    flush();
    return items;
}

bool holdsToken(std::u16string_view text) {
    return !tokenRanges(text).empty();
}

// The operand an item stands for: nothing for punctuation items and for words or phrases
// without a token. A term that folds away to nothing (it held only ignorable letters) would
// search for an empty phrase, so it is no operand either.
std::optional<Term> term(const Item& item) {
    std::u16string text;
    bool prefix = false;
    switch (item.kind) {
    case ItemKind::phrase:
        text = item.text;
        prefix = item.prefix;
        break;
    case ItemKind::word: {
        text = item.text;
        std::vector<TextRange> characters = characterRanges(text);
        while (!characters.empty() && std::u16string_view(text).substr(characters.back().location, characters.back().length) == u"*") {
            prefix = true;
            text.resize(characters.back().location);
            characters.pop_back();
        }
        break;
    }
    case ItemKind::open:
    case ItemKind::close:
    case ItemKind::comma:
        return std::nullopt;
    }
    if (!holdsToken(text) || !holdsToken(foldForSearch(text))) {
        return std::nullopt;
    }
    return Term{toUTF8(text), prefix};
}

// A NEAR distance: ASCII digits with an optional "+", no overflow. A minus sign never makes
// a distance, not even for zero.
std::optional<int> nearDistance(const Item& item) {
    if (item.kind != ItemKind::word) {
        return std::nullopt;
    }
    std::string digits;
    for (const char16_t unit : item.text) {
        if (unit > 0x7F) {
            return std::nullopt;
        }
        digits += static_cast<char>(unit);
    }
    std::string_view view = digits;
    if (!view.empty() && view.front() == '+') {
        view.remove_prefix(1);
    }
    if (view.empty() || !std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return static_cast<int>(std::min<std::int64_t>(value, maximumNearDistance));
}

// Reads the group whose "(" is at items[open]; appends what it yields to `out` and returns
// the index at which the main walk continues.
std::size_t readNearGroup(const std::vector<Item>& items, std::size_t open, std::vector<Node>& out) {
    std::size_t i = open + 1;
    if (i >= items.size()) {
        return items.size();
    }
    std::vector<Term> terms;
    std::optional<int> distance;
    bool wellFormed = true;
    const auto malformed = [&](std::size_t continueAt) {
        for (Term& t : terms) {
            out.emplace_back(std::move(t));
        }
        return continueAt;
    };
    while (i < items.size()) {
        const Item& item = items[i];
        switch (item.kind) {
        case ItemKind::word:
        case ItemKind::phrase:
            if (std::optional<Term> t = term(item)) {
                terms.push_back(std::move(*t));
            }
            ++i;
            break;
        case ItemKind::comma:
            if (i + 1 >= items.size()) {
                return malformed(i + 1);
            }
            if (std::optional<int> d = nearDistance(items[i + 1])) {
                distance = d;
                i += 2;
            } else {
                wellFormed = false;
                ++i;
            }
            break;
        case ItemKind::open:
            wellFormed = false;
            if (i + 1 >= items.size()) {
                return malformed(i + 1);
            }
            ++i;
            break;
        case ItemKind::close:
            if (wellFormed && terms.size() >= 2) {
                out.emplace_back(Near{std::move(terms), distance});
                return i + 1;
            }
            return malformed(i + 1);
        }
    }
    return malformed(items.size());
}

std::vector<Node> mergeInfixNear(std::vector<Node> input) {
    std::vector<Node> output;
    output.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Operator* op = std::get_if<Operator>(&input[i]);
        if (op == nullptr || op->word != "NEAR") {
            output.push_back(std::move(input[i]));
            continue;
        }
        if (!output.empty() && std::holds_alternative<Term>(output.back()) && i + 1 < input.size() &&
            std::holds_alternative<Term>(input[i + 1])) {
            Term left = std::get<Term>(std::move(output.back()));
            Term right = std::get<Term>(std::move(input[i + 1]));
            output.back() = Near{{std::move(left), std::move(right)}, std::nullopt};
            ++i;
        }
    }
    return output;
}

std::string writeTerm(const Term& t) {
    const QueryWords words = foldForQuery(toUTF16(t.text));
    std::string written = "\"";
    for (const char c : toUTF8(words.text)) {
        written += c;
        if (c == '"') {
            written += '"';
        }
    }
    written += '"';
    if (t.prefix || words.prefix) {
        written += '*';
    }
    return written;
}

std::string writeOperand(const Node& node) {
    if (const Term* t = std::get_if<Term>(&node)) {
        return writeTerm(*t);
    }
    const Near& near = std::get<Near>(node);
    std::string written = "NEAR(";
    for (std::size_t i = 0; i < near.terms.size(); ++i) {
        if (i > 0) {
            written += ' ';
        }
        written += writeTerm(near.terms[i]);
    }
    if (near.distance) {
        written += ", " + std::to_string(*near.distance);
    }
    written += ')';
    return written;
}

void addHighlightTerm(const Term& t, std::vector<HighlightTerm>& terms) {
    const std::u16string text = toUTF16(t.text);
    std::vector<TextRange> tokens = tokenRanges(text);
    // Han, Kana, Thai, Lao, Khmer and Burmese stand one character to a token; a row of them
    // typed together is one word to mark, as it is one phrase to find.
    std::vector<TextRange> words;
    for (const TextRange& token : tokens) {
        const bool joins = !words.empty() && words.back().location + words.back().length == token.location &&
                           isPairsCharacter(std::u16string_view(text).substr(words.back().location, words.back().length)) &&
                           isPairsCharacter(std::u16string_view(text).substr(token.location, token.length));
        if (joins) {
            words.back().length += token.length;
        } else {
            words.push_back(token);
        }
    }
    tokens = std::move(words);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::u16string_view token = std::u16string_view(text).substr(tokens[i].location, tokens[i].length);
        // A Korean word is found as a prefix (its particles follow it), so it is marked as one.
        HighlightTerm candidate{foldForSearch(token), i + 1 == tokens.size() && (t.prefix || endsWithHangul(token))};
        // An empty folded token (ignorable letters only) would mark every token as a prefix.
        if (candidate.token.empty() || std::find(terms.begin(), terms.end(), candidate) != terms.end()) {
            continue;
        }
        terms.push_back(std::move(candidate));
    }
}

}  // namespace

std::vector<Node> nodes(std::string_view text) {
    const std::vector<Item> items = lex(text);
    std::vector<Node> built;
    std::size_t i = 0;
    while (i < items.size()) {
        const Item& item = items[i];
        if (item.kind == ItemKind::word && isOperatorWord(item.text)) {
            built.emplace_back(Operator{toUTF8(item.text)});
            ++i;
        } else if (item.kind == ItemKind::word && item.text == u"NEAR") {
            if (i + 1 < items.size() && items[i + 1].kind == ItemKind::open) {
                i = readNearGroup(items, i + 1, built);
            } else {
                built.emplace_back(Operator{"NEAR"});
                ++i;
            }
        } else {
            if (std::optional<Term> t = term(item)) {
                built.emplace_back(std::move(*t));
            }
            ++i;
        }
    }
    return mergeInfixNear(std::move(built));
}

std::optional<std::string> render(const std::vector<Node>& nodes) {
    // FTS5 binds operands written side by side (implicit AND) tighter than any operator, so
    // the expression is a list of such runs joined by explicit operators. Each run is kept
    // with the operator that stands before it (none for the first). A NOT excludes only the
    // operand right after it, so what follows that operand starts a run of its own after an
    // explicit AND: "dinner NOT pizza tonight" must not read as dinner NOT (pizza tonight).
    struct Run {
        std::optional<std::string> before;
        std::string written;
    };
    std::vector<Run> runs;
    std::optional<std::string> pending;
    for (const Node& node : nodes) {
        if (const Operator* op = std::get_if<Operator>(&node)) {
            if (!runs.empty()) {
                pending = op->word;
            }
            continue;
        }
        if (runs.empty() || pending) {
            runs.push_back({pending, writeOperand(node)});
        } else if (runs.back().before == "NOT") {
            runs.push_back({"AND", writeOperand(node)});
        } else {
            runs.back().written += ' ' + writeOperand(node);
        }
        pending.reset();
    }
    if (runs.empty()) {
        return std::nullopt;
    }

    // FTS5 nests "a NOT b NOT c" one level per NOT, and a long enough chain overflows its
    // recursive parser; "a NOT (b OR c)" selects the same rows and stays flat.
    std::string expression = runs.front().written;
    for (std::size_t i = 1; i < runs.size();) {
        std::size_t chainEnd = i;
        while (chainEnd < runs.size() && runs[chainEnd].before == "NOT") {
            ++chainEnd;
        }
        if (chainEnd - i >= 2) {
            expression += " NOT (";
            for (std::size_t j = i; j < chainEnd; ++j) {
                expression += (j == i ? "" : " OR ") + runs[j].written;
            }
            expression += ')';
            i = chainEnd;
            continue;
        }
        expression += ' ' + *runs[i].before + ' ' + runs[i].written;
        ++i;
    }
    return expression;
}

std::optional<std::string> sanitize(std::string_view text) {
    return render(nodes(text));
}

std::vector<HighlightTerm> highlightTerms(std::string_view text) {
    std::vector<HighlightTerm> terms;
    bool afterNot = false;
    for (const Node& node : nodes(text)) {
        if (const Operator* op = std::get_if<Operator>(&node)) {
            afterNot = op->word == "NOT";
        } else if (const Term* t = std::get_if<Term>(&node)) {
            if (!afterNot) {
                addHighlightTerm(*t, terms);
            }
            afterNot = false;
        } else {
            if (!afterNot) {
                for (const Term& inner : std::get<Near>(node).terms) {
                    addHighlightTerm(inner, terms);
                }
            }
            afterNot = false;
        }
    }
    return terms;
}

namespace {

// What a character of one code unit is to the tokenizer below, worked out once per unit
// (the same for every text) and kept: bit 0 set once known, bit 1 a character that joins no
// neighbour (as characterRanges' shortcut judges it), bit 2 a letter or number, bits 3-4 its
// word class.
struct UnitKind {
    bool lone = false;
    bool word = false;
    WordClass kind = WordClass::other;
};

// An ASCII unit is a word's only as A-Z, a-z or 0-9, and of no script class.
constexpr UnitKind asciiKind(char16_t unit) {
    return {true, (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'),
            WordClass::other};
}

UnitKind unitKind(char16_t unit) {
    static std::atomic<std::uint8_t> known[0x10000];
    std::uint8_t bits = known[unit].load(std::memory_order_relaxed);
    if (bits == 0) {
        UnitKind made;
        const std::u16string_view shown(&unit, 1);
        if (unit < 0x80) {
            made = asciiKind(unit);
        } else {
            const auto joining = u_getIntPropertyValue(unit, UCHAR_GRAPHEME_CLUSTER_BREAK);
            made.lone = joining == U_GCB_OTHER || joining == U_GCB_CONTROL || joining == U_GCB_CR || joining == U_GCB_LF;
            made.kind = characterClass(shown);
            made.word = made.kind == WordClass::picture || isLetterOrNumber(shown);
        }
        bits = static_cast<std::uint8_t>(1 | (made.lone ? 2 : 0) | (made.word ? 4 : 0) | (static_cast<int>(made.kind) << 3));
        known[unit].store(bits, std::memory_order_relaxed);
    }
    return {(bits & 2) != 0, (bits & 4) != 0, static_cast<WordClass>(bits >> 3)};
}

}  // namespace

std::vector<TextRange> tokenRanges(std::u16string_view text) {
    std::vector<TextRange> tokens;
    tokenRanges(text, tokens);
    return tokens;
}

void tokenRanges(std::u16string_view text, std::vector<TextRange>& tokens) {
    constexpr std::size_t none = std::u16string_view::npos;
    tokens.clear();
    tokens.reserve(text.size() / 2 + 1);
    std::size_t open = none;
    WordClass openClass = WordClass::other;
    const auto close = [&](std::size_t end) {
        if (open != none) tokens.push_back({open, end - open});
        open = none;
    };
    // Most text is of characters one code unit long, none joining a neighbour: those are
    // judged by unit, from what is kept, without the break rules. (A carriage return and its
    // line feed are one character, but neither is a letter, so splitting them changes nothing.)
    // The first unit that may join a neighbour sends the whole text to the break rules.
    bool byUnit = true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char16_t c = text[at];
        UnitKind unit;
        if (c < 0x80) {
            unit = asciiKind(c);
        } else {
            if (U16_IS_SURROGATE(c) || !(unit = unitKind(c)).lone) {
                byUnit = false;
                break;
            }
        }
        if (!unit.word) {
            close(at);
            continue;
        }
        if (open != none && (unit.kind != openClass || unit.kind == WordClass::pairs || unit.kind == WordClass::picture)) {
            close(at);
        }
        if (open == none) {
            open = at;
            openClass = unit.kind;
        }
    }
    if (byUnit) {
        close(text.size());
        return;
    }
    tokens.clear();
    open = none;
    for (const TextRange& character : characterRanges(text)) {
        const std::u16string_view shown = text.substr(character.location, character.length);
        // An ASCII character is a letter or number only as A-Z, a-z or 0-9, and of no script
        // written without spaces: the tables need not be asked.
        const bool ascii = shown.size() == 1 && shown.front() < 0x80;
        const WordClass kind = ascii ? WordClass::other : characterClass(shown);
        const bool word = ascii ? (shown.front() >= u'0' && shown.front() <= u'9') || (shown.front() >= u'A' && shown.front() <= u'Z') ||
                                      (shown.front() >= u'a' && shown.front() <= u'z')
                                : kind == WordClass::picture || isLetterOrNumber(shown);
        if (!word) {
            close(character.location);
            continue;
        }
        // Each character of the pairs class and each emoji is a token of its own; a change of class
        // ("iPhone手机", "Thaiไทย") ends a token as the index's splitting does.
        if (open != none && (kind != openClass || kind == WordClass::pairs || kind == WordClass::picture)) {
            close(character.location);
        }
        if (open == none) {
            open = character.location;
            openClass = kind;
        }
    }
    close(text.size());
}

}  // namespace cobaltmere::search::FTSQuerySanitizer
