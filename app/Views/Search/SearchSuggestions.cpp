/*
 * Works out the rows the search field offers from its text and the name lists the caller passes
 * in. suggestions() looks at the last word alone: when it splits into a key and a value, values()
 * collects the matching candidates and they become tokens; otherwise the word is compared with the
 * key names. Matching runs on lower-cased copies, while the rows carry the candidates as written.
 * Nothing is kept between calls, so the current time and the calendar come in as arguments too.
 */
#include "Views/Search/SearchSuggestions.h"

#include <unicode/calendar.h>

#include <QString>

#include <algorithm>
#include <unordered_set>

namespace cobaltmere::app {

namespace {

using Key = search::SearchQuery::Key;

// Every keystroke scans all the names, so plain ASCII names skip Unicode's case mapping.
std::string lowerOf(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower = text;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower;
    }
    return lowercasedText(text);
}

// The whole candidate, or any of its words, begins with the typed text (both in lower case).
bool candidateMatches(std::string_view lowerCandidate, std::string_view typed) {
    // An empty beginning matches every candidate. Typed text with a space inside, like "ann m",
    // can match only here, since the words tested below hold no spaces.
    if (typed.empty() || lowerCandidate.starts_with(typed)) return true;
    std::size_t start = 0;
    // For "ann marie" and "ma", the first pass tests "ann" (0 to 3) and the second "marie" (4 to
    // 9), which matches. Doubled spaces give empty words, which the end > start test skips.
    while (start <= lowerCandidate.size()) {
        std::size_t end = lowerCandidate.find(' ', start);
        if (end == std::string_view::npos) end = lowerCandidate.size();
        if (end > start && lowerCandidate.substr(start, end - start).starts_with(typed)) return true;
        start = end + 1;
    }
    return false;
}

// ICU takes time as milliseconds since the epoch, and its calls do nothing once status holds an
// error, so the one check at the end covers both calls. The answer is 1970 when either fails.
int currentYear(search::SearchInstant now, const search::SearchCalendar& calendar) {
    std::unique_ptr<icu::Calendar> icuCalendar = calendar.makeCalendar();
    UErrorCode status = U_ZERO_ERROR;
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    icuCalendar->setTime(static_cast<UDate>(milliseconds), status);
    const int year = icuCalendar->get(UCAL_YEAR, status);
    return U_SUCCESS(status) ? year : 1970;
}

}  // namespace

std::string SearchSuggestion::id() const {
    if (kind == Kind::key) return "key-" + std::string(search::rawValue(key));
    return "token-" + token.id();
}

namespace SearchSuggestions {

std::vector<std::string> values(Key key, std::string_view typed, const std::vector<std::string>& people,
                                const std::vector<std::string>& conversations, search::SearchInstant now,
                                const search::SearchCalendar& calendar) {
    std::string typedLower = lowerOf(std::string(typed));
    // Quotes are dropped so that a value whose opening quote is already typed, such as "book cl,
    // still matches Book Club.
    std::erase(typedLower, '"');

    std::vector<std::string> fixed;
    const std::vector<std::string>* names = nullptr;
    // When the current year is 2024, offsets 1 to 4 add 2023, 2022, 2021 and 2020, and offset 0
    // adds 2024. This appends to fixed, so it must run after a case's assignment, which replaces
    // the whole list.
    const auto years = [&](std::initializer_list<int> offsets) {
        const int year = currentYear(now, calendar);
        for (int offset : offsets) fixed.push_back(std::to_string(year - offset));
    };
    switch (key) {
    case Key::from:
        fixed = {"me"};
        names = &people;
        break;
    case Key::in: names = &conversations; break;
    case Key::is:
        for (auto flag : search::SearchQuery::allFlags) fixed.emplace_back(search::rawValue(flag));
        break;
    case Key::has: fixed = {"photo", "video", "audio", "pdf", "link", "sticker", "attachment"}; break;
    case Key::service: fixed = {"iMessage", "SMS", "RCS"}; break;
    case Key::before:
    case Key::after:
        fixed = {"today", "yesterday", "last week", "last month", "this year", "last year"};
        years({1, 2, 3, 4});
        break;
    case Key::on:
        fixed = {"today", "yesterday", "this week", "last week", "this month", "last month"};
        years({0});
        break;
    case Key::size: fixed = {">1MB", ">10MB", ">100MB", "<100KB"}; break;
    case Key::missing: fixed = {"yes"}; break;
    }

    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    // The lower-case form serves both the match and the duplicate check, so it is moved into the
    // set only after the match has read it.
    const auto consider = [&](const std::string& candidate) {
        std::string lower = lowerOf(candidate);
        if (!candidateMatches(lower, typedLower)) return;
        if (seen.insert(std::move(lower)).second) result.push_back(candidate);
    };
    // Fixed words go ahead of the names, so a person called "Me" is dropped as a repeat of "me".
    for (const std::string& candidate : fixed) consider(candidate);
    if (names) {
        for (const std::string& candidate : *names) consider(candidate);
    }
    return result;
}

std::vector<SearchSuggestion> suggestions(std::string_view text, const std::vector<std::string>& people,
                                          const std::vector<std::string>& conversations, search::SearchInstant now,
                                          const search::SearchCalendar& calendar) {
    std::string word;
    std::string prefix(text);
    // With "lunch fr", word becomes "fr" and prefix "lunch ". Text that is empty or ends in white
    // space leaves word empty and prefix as the whole text.
    if (!text.empty() && !SearchTokenizer::endsWithWhitespace(text)) {
        const std::vector<std::string> words = search::SearchQuery::lex(text);
        if (!words.empty()) {
            word = words.back();
            // The lexer keeps every character of the last word, so it is the text's tail.
            prefix = std::string(text.substr(0, text.size() - std::min(text.size(), word.size())));
        }
    }

    std::vector<SearchSuggestion> result;
    if (const auto split = search::SearchQuery::splitToken(word)) {
        const std::vector<std::string> candidates = values(split->first, split->second, people, conversations, now, calendar);
        // The limit is applied here because values() returns every match. When nothing matches,
        // the result is empty and the key names are not tried.
        for (std::size_t i = 0; i < candidates.size() && i < kMaximumValues; ++i) {
            result.push_back(SearchSuggestion::forToken(SearchToken{split->first, candidates[i]}));
        }
        return result;
    }

    const std::string lower = lowercasedText(word);
    if (!lower.empty() && lower.find(':') != std::string::npos) return result;
    // An empty word offers the keys only when the whole text is blank: "lunch " gets no rows,
    // while empty text passes because all_of is true for an empty range.
    if (lower.empty()) {
        const QString blank = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        const bool onlySpacesAndTabs = std::all_of(blank.begin(), blank.end(), [](QChar c) {
            return c == QLatin1Char(' ') || c == QLatin1Char('\t');
        });
        if (!onlySpacesAndTabs) return result;
    }
    for (Key key : vocabulary) {
        const std::string_view raw = search::rawValue(key);
        // A key already typed in full is left out: "fro" offers from, but "from" does not.
        if (!lower.empty() && (!raw.starts_with(lower) || raw == lower)) continue;
        result.push_back(SearchSuggestion::forKey(key, prefix + std::string(raw) + ":"));
    }
    return result;
}

QString hint(Key key) {
    switch (key) {
    case Key::from: return QStringLiteral("a person, or me");
    case Key::in: return QStringLiteral("a conversation");
    case Key::is: return QStringLiteral("sent, received, edited, unsent, reply");
    case Key::has: return QStringLiteral("photo, video, audio, pdf, link, sticker");
    case Key::service: return QStringLiteral("iMessage, SMS, RCS");
    case Key::before:
    case Key::after: return QStringLiteral("a date, a year, last week");
    case Key::on: return QStringLiteral("a date or a month");
    case Key::size: return QStringLiteral("larger or smaller than, like >10MB");
    case Key::missing: return QStringLiteral("attachments not in the last backup");
    }
    return {};
}

// Depends on the key alone, whereas SearchToken::symbol also looks at the value: the from key
// shows "person" here, but a from:me token shows "arrow.up.right".
QString keySymbol(Key key) {
    switch (key) {
    case Key::from: return QStringLiteral("person");
    case Key::in: return QStringLiteral("bubble.left.and.bubble.right");
    case Key::is: return QStringLiteral("tag");
    case Key::has: return QStringLiteral("paperclip");
    case Key::service: return QStringLiteral("message");
    case Key::before:
    case Key::after:
    case Key::on: return QStringLiteral("calendar");
    case Key::size: return QStringLiteral("internaldrive");
    case Key::missing: return QStringLiteral("icloud.slash");
    }
    return {};
}

}  // namespace SearchSuggestions

}  // namespace cobaltmere::app
