#include "Enrichment/SuggestionResolver.h"

#include "Enrichment/CanonicalKey.h"
#include "Enrichment/NameText.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <ostream>
#include <unordered_map>

namespace cobaltmere::enrichment {

namespace {

struct Usable {
    std::size_t index = 0;
    ContactSourceID source{};
    double confidence = 0;
    std::vector<std::string> tokens;
    std::string_view name;
    // The canonical composition of a name outside ASCII; ASCII is its own.
    std::optional<std::string> composed;

    std::string_view orderedName() const { return composed ? std::string_view(*composed) : name; }
};

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

struct Cluster {
    std::vector<const Usable*> members;
    double combined = 0;
    bool hasAddressBook = false;
};

double combinedConfidence(const Cluster& cluster) {
    std::array<double, 7> best{};
    std::array<bool, 7> present{};
    for (const Usable* member : cluster.members) {
        const auto at = static_cast<std::size_t>(rank(member->source));
        best[at] = present[at] ? std::max(best[at], member->confidence) : member->confidence;
        present[at] = true;
    }
    double doubt = 1;
    for (std::size_t at = 0; at < best.size(); ++at) {
        if (present[at]) doubt *= 1 - best[at];
    }
    return std::min(1 - doubt, SuggestionResolver::agreementCap);
}

}  // namespace

std::vector<ContactSourceID> ResolvedSuggestion::sources() const {
    std::array<bool, 7> present{};
    for (const NameCandidate& candidate : agreeing) present[static_cast<std::size_t>(rank(candidate.source))] = true;
    std::vector<ContactSourceID> result;
    for (ContactSourceID id : allContactSourceIDs()) {
        if (present[static_cast<std::size_t>(rank(id))]) result.push_back(id);
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const ResolvedSuggestion& suggestion) {
    out << "{" << suggestion.handleKey << ", \"" << suggestion.name << "\", " << suggestion.confidence
        << (suggestion.autoApplicable ? ", auto" : "") << ", agreeing";
    for (const NameCandidate& candidate : suggestion.agreeing) out << ' ' << candidate;
    out << ", dissenting";
    for (const NameCandidate& candidate : suggestion.dissenting) out << ' ' << candidate;
    return out << '}';
}

namespace SuggestionResolver {

std::optional<Arrangement> arrange(std::span<const NameCandidate> candidates) {
    std::vector<Entry> entries;
    entries.reserve(candidates.size());
    for (const NameCandidate& candidate : candidates) {
        entries.push_back({candidate.name, candidate.source, candidate.confidence, candidate.exactMatch});
    }
    return arrange(entries);
}

std::optional<Arrangement> arrange(std::span<const Entry> candidates) {
    std::vector<Usable> usable;
    usable.reserve(candidates.size());
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const Entry& candidate = candidates[index];
        std::vector<std::string> tokens = NameText::tokenSet(candidate.name);
        if (tokens.empty()) continue;
        // A confidence that is not a finite number would make the order below undefined; it
        // counts as 0, as the suggestion store keeps it.
        usable.push_back({index, candidate.source, clampedConfidence(candidate.confidence), std::move(tokens),
                          candidate.name,
                          isASCII(candidate.name) ? std::nullopt : std::optional(canonicalKey(candidate.name))});
    }
    if (usable.empty()) return std::nullopt;

    std::stable_sort(usable.begin(), usable.end(), [](const Usable& left, const Usable& right) {
        if (left.source != right.source) return left.source < right.source;
        if (left.confidence != right.confidence) return left.confidence > right.confidence;
        return left.orderedName() < right.orderedName();
    });

    // A candidate joins the first cluster with every member of which it agrees, so it never
    // stands beside a name it disagrees with.
    std::vector<Cluster> clusters;
    for (const Usable& candidate : usable) {
        const auto home = std::find_if(clusters.begin(), clusters.end(), [&](const Cluster& cluster) {
            return std::all_of(cluster.members.begin(), cluster.members.end(), [&](const Usable* member) {
                return NameText::compatibleTokenSets(member->tokens, candidate.tokens);
            });
        });
        if (home == clusters.end()) {
            clusters.push_back({{&candidate}, 0, false});
        } else {
            home->members.push_back(&candidate);
        }
    }
    for (Cluster& cluster : clusters) {
        cluster.combined = combinedConfidence(cluster);
        cluster.hasAddressBook = std::any_of(cluster.members.begin(), cluster.members.end(),
                                             [](const Usable* member) { return isAddressBook(member->source); });
    }

    std::size_t lead = 0;
    for (std::size_t later = 1; later < clusters.size(); ++later) {
        const Cluster& challenger = clusters[later];
        const Cluster& holder = clusters[lead];
        if (challenger.hasAddressBook != holder.hasAddressBook) {
            if (challenger.hasAddressBook) lead = later;
            continue;
        }
        if (challenger.combined > holder.combined ||
            (challenger.combined == holder.combined &&
             challenger.members.front()->source < holder.members.front()->source)) {
            lead = later;
        }
    }

    Arrangement arrangement;
    for (const Usable* member : clusters[lead].members) arrangement.agreeing.push_back(member->index);
    for (std::size_t other = 0; other < clusters.size(); ++other) {
        if (other == lead) continue;
        for (const Usable* member : clusters[other].members) arrangement.dissenting.push_back(member->index);
    }
    const bool conflicted = !arrangement.dissenting.empty();
    arrangement.confidence = clusters[lead].combined * (conflicted ? conflictPenalty : 1.0);
    arrangement.autoApplicable =
        !conflicted && std::any_of(clusters[lead].members.begin(), clusters[lead].members.end(), [&](const Usable* m) {
            return candidates[m->index].exactMatch && isAddressBook(m->source);
        });
    return arrangement;
}

std::optional<ResolvedSuggestion> resolve(std::string_view handleKey, std::span<const NameCandidate> candidates) {
    std::optional<Arrangement> arrangement = arrange(candidates);
    if (!arrangement) return std::nullopt;
    ResolvedSuggestion suggestion;
    suggestion.handleKey = std::string(handleKey);
    for (std::size_t index : arrangement->agreeing) suggestion.agreeing.push_back(candidates[index]);
    for (std::size_t index : arrangement->dissenting) suggestion.dissenting.push_back(candidates[index]);
    suggestion.lead = suggestion.agreeing.front();
    suggestion.name = suggestion.lead.name;
    suggestion.confidence = arrangement->confidence;
    suggestion.autoApplicable = arrangement->autoApplicable;
    return suggestion;
}

std::vector<ResolvedSuggestion> resolve(std::span<const NameCandidate> candidates) {
    struct Group {
        std::string composedKey;
        std::vector<NameCandidate> members;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> groupOfKey;
    for (const NameCandidate& candidate : candidates) {
        std::string key = canonicalKey(candidate.handleKey);
        const auto [found, added] = groupOfKey.try_emplace(key, groups.size());
        if (added) groups.push_back({std::move(key), {}});
        groups[found->second].members.push_back(candidate);
    }
    std::sort(groups.begin(), groups.end(),
              [](const Group& left, const Group& right) { return left.composedKey < right.composedKey; });

    std::vector<ResolvedSuggestion> resolved;
    for (const Group& group : groups) {
        if (std::optional<ResolvedSuggestion> suggestion = resolve(group.members.front().handleKey, group.members)) {
            resolved.push_back(std::move(*suggestion));
        }
    }
    return resolved;
}

}  // namespace SuggestionResolver

}  // namespace cobaltmere::enrichment
