#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/Network/GraphReading.h"
#include "Enrichment/CueNameTagger.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The two places that read the signed-in owner's Microsoft 365 mailbox through the run's Graph
// client: the contacts (exact matches, like an address book) and the mail (names beside a
// number in signatures, and the display names an address sends and receives mail under). Both
// share one client and never fail: a Graph failure is their outcome's status.
namespace cobaltmere::enrichment {

// The place "m365-contacts": reads every contact (at most 50 pages of 200) and proposes the
// display name of each contact that lists a handle's number or address, 0.95 and exact. A
// failure on any page drops every page read before it.
class M365ContactsSource final : public ContactSource {
public:
    static constexpr double confidence = 0.95;
    static constexpr int maxPages = 50;
    // The longest display name offered, in code points; a contact whose name is longer is passed over.
    static constexpr std::size_t maxNameLength = 256;

    M365ContactsSource(std::shared_ptr<GraphReading> client, messagesource::PhoneNumberNormalizer normalizer)
        : client_(std::move(client)), normalizer_(std::move(normalizer)) {}

    ContactSourceID id() const override { return ContactSourceID::m365Contacts; }
    // A Graph failure is the status GraphFailureText gives it (permission "Contacts.Read").
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

private:
    std::shared_ptr<GraphReading> client_;
    messagesource::PhoneNumberNormalizer normalizer_;
};

// The place "m365-mail". A number is searched in each of its written forms (a 400 moves on to
// the next form, a candidate of 0.7 stops the search; a mail several forms find counts once, by
// its Graph id); the sender's own name stands for a number only when the mail writes the number
// alone on its line, in the sender's part; an address first as the sender, then,
// when that gives nothing, as a recipient. An address holding a double quote is never put in a
// search phrase (it would end the phrase and rewrite the search): it gets only the sender
// filter, whose quoting is sound.
class M365MailSource final : public ContactSource {
public:
    // One sender or recipient of a mail.
    struct Correspondent {
        // Cleaned (NameText::cleanedName); absent when nothing is left.
        std::optional<std::string> name{};
        // As Graph sent it.
        std::string address{};

        friend bool operator==(const Correspondent&, const Correspondent&) = default;
    };

    M365MailSource(std::shared_ptr<GraphReading> client, messagesource::PhoneNumberNormalizer normalizer,
                   std::shared_ptr<const PersonalNameTagger> tagger = defaultPersonalNameTagger())
        : client_(std::move(client)), normalizer_(std::move(normalizer)), tagger_(std::move(tagger)) {}

    ContactSourceID id() const override { return ContactSourceID::m365Mail; }
    // Checks `stop` before each handle (GraphFailureText's stopped sentence). A Graph failure
    // ends the look-up with GraphFailureText's status (permission "Mail.Read"), saying how many
    // handles were done unless it was a refusal or the sign-in. Candidates of the handles
    // finished before stay.
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

    // One handle's merged candidates. Throw GraphError.
    std::vector<NameCandidate> phone(const EnrichmentHandle& handle, const std::string& e164);
    std::vector<NameCandidate> email(const EnrichmentHandle& handle, const std::string& address);

    // A Graph "from" value or recipient entry: {"emailAddress": {"name": …, "address": …}}.
    static std::optional<Correspondent> address(const nlohmann::json& value);
    // Groups compatible names, strongest first; each group's lead gains 0.05 per other member
    // (at most 0.15, never above 0.85) and " (and 1 more mail)" or " (and N more mails)" in its evidence.
    static std::vector<NameCandidate> merge(std::vector<NameCandidate> candidates);

private:
    std::vector<nlohmann::json> search(const QueryEncoding::Pairs& query, const std::map<std::string, std::string>& headers);

    std::shared_ptr<GraphReading> client_;
    messagesource::PhoneNumberNormalizer normalizer_;
    std::shared_ptr<const PersonalNameTagger> tagger_;
};

}  // namespace cobaltmere::enrichment
