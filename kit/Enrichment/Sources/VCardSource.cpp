/*
 * Proposes names for handles from the contact cards people have sent. The handles are first
 * indexed by the match key of their identity; then each sent file is parsed and its phone numbers
 * and e-mail addresses are normalized to the same kind of key and looked up. A hit becomes a
 * candidate with the card's name, a sentence of evidence and a confidence that depends on whether
 * the card came from the very handle it names.
 */
#include "Enrichment/Sources/VCardSource.h"

#include "Enrichment/NameText.h"
#include "Enrichment/Sources/VCardParser.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace cobaltmere::enrichment {

// Builds a sentence such as: Contact card "ann.vcf" sent by you on 2024-03-05. The quoted part is
// left out when there is no file name or cleaning leaves it empty.
std::string VCardSource::evidence(const std::optional<std::string>& fileName, std::string_view sender,
                                  archive::ArchiveDate date) {
    using namespace std::chrono;
    const double seconds = archive::secondsSince1970(date);
    // A date that is not finite becomes 1970-01-01, and clamping keeps the cast within 64 bits.
    // Rounding down, here and to days, puts half a second before 1970 on 1969-12-31.
    const auto whole = std::isfinite(seconds) ? sys_seconds(std::chrono::seconds(
                                                    static_cast<std::int64_t>(std::floor(std::clamp(seconds, -1e15, 1e15)))))
                                              : sys_seconds();
    const year_month_day day(floor<days>(whole));
    char dayText[32];
    std::snprintf(dayText, sizeof dayText, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    std::string text = "Contact card";
    // The file name is the sender's text as much as the card's name is.
    if (const std::string name = fileName ? NameText::cleanedName(*fileName) : std::string(); !name.empty()) {
        text += " \"" + name + "\"";
    }
    text += " sent by ";
    text += sender;
    text += " on ";
    text += dayText;
    return text;
}

SourceOutcome VCardSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token) {
    // Several handles can share one key, and each of them gets the candidate. Handles without a
    // key are left out, though they still count in handlesLookedUp. The pointers refer to
    // `handles`, which must not change during the call.
    std::unordered_map<std::string, std::vector<const EnrichmentHandle*>> byIdentity;
    for (const EnrichmentHandle& handle : handles) {
        if (const auto key = handle.identity.matchKey()) byIdentity[*key].push_back(&handle);
    }

    SourceOutcome outcome;
    outcome.source = id();
    outcome.status = SourceStatus::ran();
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    for (const SentContactCard& sent : cards_) {
        for (const VCardParser::Card& card : VCardParser::parse(sent.data)) {
            // Pointers into `card`, valid for this round only; phones come first, which also sets
            // the order of candidates.
            std::vector<const std::string*> values;
            for (const std::string& phone : card.phones) values.push_back(&phone);
            for (const std::string& email : card.emails) values.push_back(&email);
            for (const std::string* value : values) {
                const auto key = normalizer_.identity(*value).matchKey();
                if (!key) continue;
                const auto filed = byIdentity.find(*key);
                if (filed == byIdentity.end()) continue;
                for (const EnrichmentHandle* handle : filed->second) {
                    // Decided for each handle by its own key, so of two handles with the same
                    // identity only the one that sent the card counts as its owner.
                    const bool own = sent.senderKey && *sent.senderKey == handle->key;
                    const std::string sender = own ? std::string("this number itself")
                                               : sent.senderAddress
                                                   ? messagesource::PhoneNumberFormatter::format(*sent.senderAddress)
                                                   : std::string("you");
                    NameCandidate candidate(handle->key, card.name, id(), evidence(sent.fileName, sender, sent.date),
                                            own ? ownCardConfidence : confidence, false);
                    // A handle gets a given name once, even if the card lists its number twice or
                    // several files repeat it. The first find stays, with its evidence; different
                    // names for one handle are all kept.
                    const bool seen = std::any_of(
                        outcome.candidates.begin(), outcome.candidates.end(), [&](const NameCandidate& earlier) {
                            return earlier.handleKey == candidate.handleKey && earlier.name == candidate.name;
                        });
                    if (!seen) outcome.candidates.push_back(std::move(candidate));
                }
            }
        }
    }
    return outcome;
}

}  // namespace cobaltmere::enrichment
