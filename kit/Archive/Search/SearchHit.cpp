/*
 * Turns rows of a search statement into hits. Columns finds the positions by name, the second read
 * fetches cells by those positions and fills defaults for nulls, and makeSnippet works on the text
 * that read has already stripped of placeholders. The one-step read runs all three for a single
 * row. For many rows of one statement, Columns is built once and the snippet step can wait, but it
 * has to come after read, since it uses the hit's text.
 */
#include "Archive/Search/SearchHit.h"

#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/UnicodeText.h"

#include <cmath>
#include <limits>

namespace cobaltmere::search {

namespace {

SearchHit::Instant instantFromSeconds(std::optional<double> seconds) {
    // NaN has to be caught here: fmin and fmax ignore a NaN operand, so the clamp below would turn
    // it into the upper limit instead of no date.
    if (!seconds || std::isnan(*seconds)) return SearchHit::Instant{};
    using Micro = std::chrono::microseconds;
    // Beyond about 292,000 years either way the microsecond count would overflow.
    constexpr double limit = static_cast<double>(std::numeric_limits<Micro::rep>::max() / 1'000'000 - 1);
    // Clamping comes before the conversion because llround has no defined result beyond its range;
    // infinities end at the limit too. 1.5 seconds becomes 1,500,000 microseconds.
    const double clamped = std::fmax(-limit, std::fmin(limit, *seconds));
    return SearchHit::Instant(Micro(static_cast<Micro::rep>(std::llround(clamped * 1e6))));
}

}  // namespace

SearchHit::Columns::Columns(const sqlitekit::Row& row)
    : messageID(row.position("message_id")),
      guid(row.position("guid")),
      chatID(row.position("chat_id")),
      date(row.position("date")),
      isFromMe(row.position("is_from_me")),
      senderHandleID(row.position("sender_handle_id")),
      service(row.position("service")),
      kind(row.position("kind")),
      versionID(row.position("version_id")),
      bodyState(row.position("body_state")),
      unsent(row.position("unsent")),
      text(row.position("text")),
      rank(row.position("rank")) {}

SearchHit SearchHit::read(const sqlitekit::Row& row, std::span<const FTSQuerySanitizer::HighlightTerm> terms) {
    SearchHit hit = read(row, Columns(row));
    hit.makeSnippet(terms);
    return hit;
}

void SearchHit::makeSnippet(std::span<const FTSQuerySanitizer::HighlightTerm> terms) {
    // A hit without text gets the empty snippet, while an empty text still goes through make.
    snippet = text ? SearchSnippet::make(std::u16string_view(*text), terms, SearchSnippet::windowTokens) : SearchSnippet::empty();
}

SearchHit SearchHit::read(const sqlitekit::Row& row, const Columns& columns) {
    SearchHit hit;
    hit.messageID = row.int64At(columns.messageID).value_or(0);
    hit.guid = messagesource::MessageGUID(row.stringAt(columns.guid).value_or(std::string()));
    hit.chatID = row.int64At(columns.chatID);
    hit.date = instantFromSeconds(row.realAt(columns.date));
    hit.isFromMe = row.booleanAt(columns.isFromMe).value_or(false);
    hit.senderHandleID = row.int64At(columns.senderHandleID);
    hit.service = row.stringAt(columns.service).value_or(std::string());
    hit.kind = row.stringAt(columns.kind).value_or(std::string());
    hit.versionID = row.int64At(columns.versionID);
    hit.bodyState = row.stringAt(columns.bodyState);
    hit.isUnsent = row.booleanAt(columns.unsent).value_or(false);
    const sqlitekit::SQLiteValue& textCell = row.cellAt(columns.text);
    const std::string* storedText = textCell.asText();
    // Kept in the function's scope because storedText may point into it until the conversion below
    // is done.
    const std::optional<std::string> convertedText = storedText != nullptr ? std::nullopt : row.stringAt(columns.text);
    if (storedText == nullptr && convertedText) storedText = &*convertedText;
    if (storedText != nullptr) {
        std::u16string units = messagesource::toUTF16(*storedText);
        // Most texts hold no placeholder, and need no second copy.
        if (units.find(messagesource::BodyResolver::placeholder) != std::u16string::npos) {
            units = messagesource::BodyResolver::removingPlaceholders(units);
        }
        hit.text = std::move(units);
    }
    hit.rank = row.realAt(columns.rank);
    return hit;
}

}  // namespace cobaltmere::search
