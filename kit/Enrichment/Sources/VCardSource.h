#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <string>
#include <vector>

namespace cobaltmere::enrichment {

// The place "vcard": names from contact cards people sent in conversations. A card value that
// normalizes to an address of the run proposes the card's name for it; a card sent by the very
// address it names counts more. No network, no permission, no log line; never stops early, it
// is one short pass.
class VCardSource final : public ContactSource {
public:
    static constexpr double confidence = 0.75;
    static constexpr double ownCardConfidence = 0.85;

    VCardSource(std::vector<SentContactCard> cards, messagesource::PhoneNumberNormalizer normalizer)
        : cards_(std::move(cards)), normalizer_(std::move(normalizer)) {}

    ContactSourceID id() const override { return ContactSourceID::vCard; }
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

    // "Contact card", the file name cleaned as a name is (NameText::cleanedName) in double quotes
    // when anything is left of it, " sent by ", the sender and " on " with the date as
    // YYYY-MM-DD in UTC.
    static std::string evidence(const std::optional<std::string>& fileName, std::string_view sender,
                                archive::ArchiveDate date);

private:
    std::vector<SentContactCard> cards_;
    messagesource::PhoneNumberNormalizer normalizer_;
};

}  // namespace cobaltmere::enrichment
