/*
 * Gives filter tokens their labels, symbols and ids, and converts between the search field's text
 * and tokens. extract() lexes the text, splits each word into key and value, and makes a token
 * only if the parser accepts the token's own query text; the other words go back into the
 * remainder. queryText() goes the other way, joining tokens and text into one search. Comparisons
 * use lower-cased copies, so values keep the case they were typed in.
 */
#include "Views/Search/SearchToken.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace cobaltmere::app {

namespace {

using Key = search::SearchQuery::Key;

// Qt replaces malformed UTF-8 with the replacement character, so text that passes through here and
// back is not byte for byte the same if it was malformed.
QString fromUTF8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Compares exactly, so callers lower-case the word first.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string trimmedToken(std::string_view text) {
    return fromUTF8(text).trimmed().toStdString();
}

}  // namespace

// QString::toLower ignores the system locale, so ids and comparisons come out the same on every
// machine. The result can differ from the input in byte length, so offsets into one do not fit the
// other.
std::string lowercasedText(std::string_view text) {
    return fromUTF8(text).toLower().toStdString();
}

std::string SearchToken::id() const {
    return std::string(search::rawValue(key)) + ":" + lowercasedText(value);
}

QString SearchToken::label() const {
    const QString shown = fromUTF8(value);
    // Used only for the comparisons: "ME" is labelled "From me", while "Sam" is shown as typed.
    const std::string lower = lowercasedText(value);
    switch (key) {
    case Key::from: return lower == "me" ? QStringLiteral("From me") : QStringLiteral("From ") + shown;
    case Key::in: return QStringLiteral("In ") + shown;
    case Key::is: return QStringLiteral("Is ") + shown;
    case Key::has: return QStringLiteral("Has ") + shown;
    case Key::service: return QStringLiteral("Via ") + serviceName(value);
    case Key::before: return QStringLiteral("Before ") + shown;
    case Key::after: return QStringLiteral("After ") + shown;
    case Key::on: return QStringLiteral("On ") + shown;
    case Key::size: return QStringLiteral("Size ") + shown;
    case Key::missing: return lower == "yes" ? QStringLiteral("Missing attachments") : QStringLiteral("Missing ") + shown;
    }
    return shown;
}

QString SearchToken::symbol() const {
    const std::string lower = lowercasedText(value);
    switch (key) {
    case Key::from: return lower == "me" ? QStringLiteral("arrow.up.right") : QStringLiteral("person");
    case Key::in: return QStringLiteral("bubble.left.and.bubble.right");
    case Key::is:
        if (lower == "sent") return QStringLiteral("arrow.up.right");
        if (lower == "received") return QStringLiteral("arrow.down.left");
        if (lower == "reply") return QStringLiteral("arrowshape.turn.up.left");
        if (lower == "edited") return QStringLiteral("pencil");
        if (lower == "unsent") return QStringLiteral("trash.slash");
        return QStringLiteral("tag");
    case Key::has:
        // "image" shares the symbol of "photo"; a value not named here, such as "attachment", gets
        // the paperclip.
        if (lower == "photo" || lower == "image") return QStringLiteral("photo");
        if (lower == "video") return QStringLiteral("video");
        if (lower == "audio") return QStringLiteral("waveform");
        if (lower == "pdf") return QStringLiteral("doc.richtext");
        if (lower == "link") return QStringLiteral("link");
        if (lower == "sticker") return QStringLiteral("face.smiling");
        return QStringLiteral("paperclip");
    case Key::service:
        if (lower == "imessage") return QStringLiteral("message.fill");
        if (lower == "rcs") return QStringLiteral("message.badge.waveform");
        return QStringLiteral("message");
    case Key::before:
    case Key::after:
    case Key::on: return QStringLiteral("calendar");
    case Key::size: return QStringLiteral("internaldrive");
    case Key::missing: return QStringLiteral("icloud.slash");
    }
    return QStringLiteral("tag");
}

// extract() checks this same text with the parser before it accepts a token, so what was checked
// is what the joined search contains.
std::string SearchToken::queryText() const {
    return search::SearchQuery::filterText(key, value);
}

QString SearchToken::serviceName(std::string_view value) {
    const std::string lower = lowercasedText(value);
    if (lower == "imessage") return QStringLiteral("iMessage");
    if (lower == "sms") return QStringLiteral("SMS");
    if (lower == "rcs") return QStringLiteral("RCS");
    return fromUTF8(value);
}

namespace SearchTokenizer {

// Decodes the text first because white space such as a no-break space takes several bytes in
// UTF-8. The empty check must come before back().
bool endsWithWhitespace(std::string_view text) {
    const QString shown = fromUTF8(text);
    return !shown.isEmpty() && shown.back().isSpace();
}

Extraction extract(std::string_view text, bool includeTrailing) {
    return extract(text, includeTrailing, std::chrono::system_clock::now(), search::SearchCalendar::current());
}

Extraction extract(std::string_view text, bool includeTrailing, search::SearchInstant now,
                   const search::SearchCalendar& calendar) {
    const std::vector<std::string> words = search::SearchQuery::lex(text);
    // Text without words, such as blanks alone, comes back unchanged as the remainder.
    if (words.empty()) return Extraction{{}, std::string(text)};
    const bool endsWithSpace = endsWithWhitespace(text);
    Extraction result;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        const auto split = search::SearchQuery::splitToken(word);
        if (!split || split->second.empty()) {
            kept.push_back(std::move(word));
            continue;
        }
        // An odd count of bare quotes is a quoted value still being typed.
        std::size_t quotes = 0;
        // A backslash before a quote or another backslash is skipped together with that character.
        // In in:"a\"b only the opening quote counts, which makes one, so the value is still open.
        for (std::size_t at = 0; at < word.size(); ++at) {
            if (word[at] == '\\' && at + 1 < word.size() && (word[at + 1] == '"' || word[at + 1] == '\\')) {
                ++at;
            } else if (word[at] == '"') {
                ++quotes;
            }
        }
        // This comes before the test of includeTrailing, so an open quote stays text even when
        // that is set.
        if (quotes % 2 == 1) {
            kept.push_back(std::move(word));
            continue;
        }
        auto [key, value] = *split;
        std::size_t last = i;
        if ((key == Key::before || key == Key::after || key == Key::on) && isOneOf(lowercasedText(value), {"last", "this"})) {
            // "last" alone names nothing; it waits for its period word.
            if (i + 1 >= words.size()) {
                kept.push_back(std::move(word));
                continue;
            }
            // Both value and word grow, so if the parser refuses the pair, "before:last week"
            // returns to the remainder whole. Any other next word leaves the value as "last" or
            // "this" for the parser to judge.
            if (isOneOf(lowercasedText(words[i + 1]), {"week", "month", "year"})) {
                value += " " + words[i + 1];
                word += " " + words[i + 1];
                last = i + 1;
            }
        }
        // In "from:sam lunch" the filter is finished because 0 + 1 < 2. "before:last week" ends at
        // index 1 of 2 words, so it still needs trailing white space or includeTrailing.
        const bool finished = last + 1 < words.size() || endsWithSpace || includeTrailing;
        // Must be set before the branches below, or the period word already joined would be read
        // again as a word of its own.
        i = last;
        if (!finished) {
            kept.push_back(std::move(word));
            continue;
        }
        SearchToken candidate{key, value};
        if (search::SearchQuery::parse(candidate.queryText(), now, calendar).issues.empty()) {
            result.tokens.push_back(std::move(candidate));
        } else {
            kept.push_back(std::move(word));
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        result.remainder += (i == 0 ? "" : " ") + kept[i];
    }
    // Puts back the space lost in lexing, so the next typed word does not run into the last one:
    // "lunch from:sam " leaves "lunch ".
    if (endsWithSpace && !result.remainder.empty()) result.remainder += ' ';
    return result;
}

std::string queryText(const std::vector<SearchToken>& tokens, std::string_view text) {
    std::vector<std::string> parts;
    for (const SearchToken& token : tokens) parts.push_back(token.queryText());
    parts.push_back(trimmedToken(text));
    std::string joined;
    for (const std::string& part : parts) {
        // Skipping empty parts avoids a stray space when the text is blank; with no tokens either,
        // the result is empty.
        if (part.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    return joined;
}

std::string droppingUnfinishedFilter(std::string_view text) {
    const std::vector<std::string> words = search::SearchQuery::lex(text);
    // Otherwise the words before the filter are rejoined with single spaces and no trailing one:
    // "lunch  from:sa" gives "lunch", and "from:sa" alone gives an empty string.
    if (words.empty() || endsWithWhitespace(text) || !search::SearchQuery::splitToken(words.back())) return std::string(text);
    std::string joined;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) joined += (i == 0 ? "" : " ") + words[i];
    return joined;
}

}  // namespace SearchTokenizer

}  // namespace cobaltmere::app
