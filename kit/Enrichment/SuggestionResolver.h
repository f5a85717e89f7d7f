#pragma once

#include "Enrichment/ContactSourceID.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/NameText.h"

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// The resolver's suggestion for one address.
struct ResolvedSuggestion {
    std::string handleKey{};
    // Always the lead's name.
    std::string name{};
    // The lead cluster's combined confidence, times the conflict penalty when another cluster
    // exists; 0 to 0.99, never rounded.
    double confidence = 0;
    // The first candidate of the lead cluster.
    NameCandidate lead{};
    // The lead cluster, lead first, in the resolver's order.
    std::vector<NameCandidate> agreeing{};
    // Every other cluster's candidates, cluster after cluster in the order formed.
    std::vector<NameCandidate> dissenting{};
    // Nothing dissents and the lead cluster holds an exact match from an address book: the
    // suggestion may be applied without review when the owner allowed that.
    bool autoApplicable = false;

    // The distinct places of `agreeing`, in run order.
    std::vector<ContactSourceID> sources() const;
    bool isConflicted() const { return !dissenting.empty(); }

    friend bool operator==(const ResolvedSuggestion&, const ResolvedSuggestion&) = default;
};

std::ostream& operator<<(std::ostream& out, const ResolvedSuggestion& suggestion);

// Merges the candidates of an address into one suggestion: names that agree (NameText's token
// sets, one containing the other) form clusters; the lead cluster is chosen by address book,
// then combined confidence, then place; places that agree raise the confidence, a dissenting
// cluster lowers it. Pure: the same candidates always give the same suggestion. Never throws
// except std::bad_alloc; safe from any thread.
namespace SuggestionResolver {

// The factor applied to the confidence when another cluster exists.
inline constexpr double conflictPenalty = 0.6;
// The ceiling of a combined confidence: no agreement of places reaches certainty.
inline constexpr double agreementCap = 0.99;

// One suggestion per handle key that has a candidate with a name token, in ascending order of
// the key (text order of its canonical composition; canonically equivalent keys are one key,
// carried as the first candidate's spelling). Candidates of different keys never meet.
std::vector<ResolvedSuggestion> resolve(std::span<const NameCandidate> candidates);

// The suggestion for one address from its candidates, carrying `handleKey` whatever the
// candidates' own keys; nothing when no candidate's name has a token.
std::optional<ResolvedSuggestion> resolve(std::string_view handleKey, std::span<const NameCandidate> candidates);

// The same resolution as positions into `candidates`, for callers that keep something beside
// each candidate (the review keeps the stored row).
struct Arrangement {
    std::vector<std::size_t> agreeing;
    std::vector<std::size_t> dissenting;
    double confidence = 0;
    bool autoApplicable = false;
};
std::optional<Arrangement> arrange(std::span<const NameCandidate> candidates);

// What the resolver reads of a candidate; the name is already trimmed and must outlive the call.
struct Entry {
    std::string_view name;
    ContactSourceID source{};
    double confidence = 0;
    bool exactMatch = false;
};
std::optional<Arrangement> arrange(std::span<const Entry> entries);

// Arranges the candidates of many addresses one address after another, keeping its working
// storage from call to call, for callers that resolve thousands of addresses at once (the
// review). Not safe to share between threads.
class Arranger {
public:
    // What arrange() gives for candidates with these entries' fields; the arrangement is valid
    // until the next call.
    const Arrangement* arrange(std::span<const Entry> entries);
    // The same, for entries whose names the caller has already put in `sets`: entry i's token
    // set is `sets`' set numbered tokenSetOfEntry[i]. Spares a caller that meets the same names
    // again and again (first names across thousands of addresses) tokenising them each time.
    const Arrangement* arrange(std::span<const Entry> entries, const NameText::TokenSets& sets,
                               std::span<const std::size_t> tokenSetOfEntry);

private:
    struct Usable {
        std::size_t entry = 0;
        ContactSourceID source{};
        double confidence = 0;
        std::size_t tokenSet = 0;
        // The canonical composition of a name outside ASCII, made when an ordering needs it.
        std::optional<std::string> composed;
    };
    struct Cluster {
        std::array<double, 7> best{};
        std::array<bool, 7> present{};
        bool hasAddressBook = false;
        // The position in order_ of its first member.
        std::size_t first = 0;
        double combined = 0;
    };
    std::string_view orderedName(std::span<const Entry> entries, Usable& usable);

    NameText::TokenSets tokenSets_;
    std::vector<std::size_t> tokenSetOfEntry_;
    std::vector<Usable> usable_;
    // Positions in usable_, in the resolver's order.
    std::vector<std::size_t> order_;
    // The cluster of each position of order_.
    std::vector<std::size_t> clusterOf_;
    std::vector<Cluster> clusters_;
    std::vector<char> agrees_;
    Arrangement arrangement_;
};

}  // namespace SuggestionResolver

}  // namespace cobaltmere::enrichment
