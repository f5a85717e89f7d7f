#include "Archive/Search/SearchHit.h"

#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/UnicodeText.h"

#include <cmath>
#include <limits>

namespace cobaltmere::search {

namespace {

SearchHit::Instant instantFromSeconds(std::optional<double> seconds) {
    if (!seconds || std::isnan(*seconds)) return SearchHit::Instant{};
    using Micro = std::chrono::microseconds;
    // Beyond about 292,000 years either way the microsecond count would overflow.
    constexpr double limit = static_cast<double>(std::numeric_limits<Micro::rep>::max() / 1'000'000 - 1);
    const double clamped = std::fmax(-limit, std::fmin(limit, *seconds));
    return SearchHit::Instant(Micro(static_cast<Micro::rep>(std::llround(clamped * 1e6))));
}

}  // namespace

SearchHit SearchHit::read(const sqlitekit::Row& row, std::span<const FTSQuerySanitizer::HighlightTerm> terms) {
    SearchHit hit;
    hit.messageID = row.int64("message_id").value_or(0);
    hit.guid = messagesource::MessageGUID(row.string("guid").value_or(std::string()));
    hit.chatID = row.int64("chat_id");
    hit.date = instantFromSeconds(row.real("date"));
    hit.isFromMe = row.boolean("is_from_me").value_or(false);
    hit.senderHandleID = row.int64("sender_handle_id");
    hit.service = row.string("service").value_or(std::string());
    hit.kind = row.string("kind").value_or(std::string());
    hit.versionID = row.int64("version_id");
    hit.bodyState = row.string("body_state");
    hit.isUnsent = row.boolean("unsent").value_or(false);
    const sqlitekit::SQLiteValue& textCell = row["text"];
    const std::string* storedText = textCell.asText();
    const std::optional<std::string> convertedText = storedText != nullptr ? std::nullopt : row.string("text");
    if (storedText == nullptr && convertedText) storedText = &*convertedText;
    if (storedText != nullptr) {
        std::u16string units = messagesource::toUTF16(*storedText);
        // Most texts hold no placeholder, and need no second copy.
        if (units.find(messagesource::BodyResolver::placeholder) != std::u16string::npos) {
            units = messagesource::BodyResolver::removingPlaceholders(units);
        }
        hit.text = std::move(units);
    }
    hit.snippet = hit.text ? SearchSnippet::make(std::u16string_view(*hit.text), terms, SearchSnippet::windowTokens)
                           : SearchSnippet::empty();
    hit.rank = row.real("rank");
    return hit;
}

}  // namespace cobaltmere::search
