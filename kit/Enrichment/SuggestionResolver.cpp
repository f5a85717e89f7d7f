/*
 * Turns the name candidates of an address into one suggestion by sorting them, clustering the
 * names that agree and choosing a lead cluster. The work is done in Arranger::arrange() on
 * positions into the caller's list; the free arrange() functions wrap it for single use, and
 * resolve() turns the positions back into candidates. The resolve() without a key first groups a
 * mixed list by handle key and then resolves group by group. An Arranger reuses its vectors from
 * call to call, so its result is overwritten by the next one.
 */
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

bool isASCII(std::string_view text) {
    // The cast matters where char is signed: a byte above 0x7F would be negative there and pass as
    // ASCII.
    return std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// The names of an address repeat among its few rows; an earlier equal name this near is found
// and its tokens reused.
constexpr std::size_t sameNameLookBack = 16;

}  // namespace

std::vector<ContactSourceID> ResolvedSuggestion::sources() const {
    // Marking by rank removes repeats, and reading the marks back in the order of
    // allContactSourceIDs() gives the order of the result. Ranks have to stay within 0 to 6 here,
    // as in Cluster's arrays.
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
        // One entry per candidate and none left out, so a position in the arrangement is also a
        // position in `candidates`. The entries only view the names, which the caller's list keeps
        // alive.
        entries.push_back({candidate.name, candidate.source, candidate.confidence, candidate.exactMatch});
    }
    return arrange(entries);
}

std::optional<Arrangement> arrange(std::span<const Entry> entries) {
    Arranger arranger;
    const Arrangement* arrangement = arranger.arrange(entries);
    if (!arrangement) return std::nullopt;
    // Returns a copy because the pointer leads into the local arranger, which ends with this
    // function.
    return *arrangement;
}

std::string_view Arranger::orderedName(std::span<const Entry> entries, Usable& usable) {
    const std::string_view name = entries[usable.entry].name;
    // ASCII text is its own canonical composition, so the common case allocates nothing. Other
    // names are composed on first use and kept, as a sort may ask for the same name many times.
    if (isASCII(name)) return name;
    if (!usable.composed) usable.composed = canonicalKey(name);
    return *usable.composed;
}

const Arrangement* Arranger::arrange(std::span<const Entry> entries) {
    tokenSets_.clear();
    tokenSetOfEntry_.clear();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
        std::optional<std::size_t> tokenSet;
        // Looks at up to 16 earlier entries, nearest first: entry 20 is compared with 19 down to
        // 4, and entry 0 with none. A repeat further back is just tokenised again, which costs
        // time but does not change the result.
        for (std::size_t back = 1; back <= std::min(index, sameNameLookBack) && !tokenSet; ++back) {
            if (entries[index - back].name == entry.name) tokenSet = tokenSetOfEntry_[index - back];
        }
        if (!tokenSet) tokenSet = tokenSets_.add(entry.name);
        tokenSetOfEntry_.push_back(*tokenSet);
    }
    return arrange(entries, tokenSets_, tokenSetOfEntry_);
}

const Arrangement* Arranger::arrange(std::span<const Entry> entries, const NameText::TokenSets& sets,
                                     std::span<const std::size_t> tokenSetOfEntry) {
    usable_.clear();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
        // A name without tokens is skipped here and so appears in neither list of the arrangement.
        if (sets.empty(tokenSetOfEntry[index])) continue;
        // A confidence that is not a finite number would make the order below undefined; it
        // counts as 0, as the suggestion store keeps it.
        usable_.push_back(
            {index, entry.source, clampedConfidence(entry.confidence), tokenSetOfEntry[index], std::nullopt});
    }
    if (usable_.empty()) return nullptr;

    // Equal candidates keep their input order.
    order_.resize(usable_.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // Sorts positions and leaves usable_ in place, so the views that orderedName() gives into
    // composed names stay valid during the sort.
    std::sort(order_.begin(), order_.end(), [&](std::size_t leftAt, std::size_t rightAt) {
        Usable& left = usable_[leftAt];
        Usable& right = usable_[rightAt];
        if (left.source != right.source) return left.source < right.source;
        if (left.confidence != right.confidence) return left.confidence > right.confidence;
        const std::string_view leftName = orderedName(entries, left);
        const std::string_view rightName = orderedName(entries, right);
        if (leftName != rightName) return leftName < rightName;
        // std::sort is not stable; this last comparison keeps equal candidates in input order and
        // makes the result repeatable.
        return leftAt < rightAt;
    });

    // A candidate joins the first cluster with every member of which it agrees, so it never
    // stands beside a name it disagrees with.
    clusters_.clear();
    clusterOf_.clear();
    for (std::size_t position = 0; position < order_.size(); ++position) {
        const Usable& candidate = usable_[order_[position]];
        // A cluster starts as fitting and is struck out by the first member that disagrees. All
        // members are checked because agreement does not carry over: "Anna" fits both "Anna Berg"
        // and "Anna Lind", which do not fit each other. Sorted in that order with "Anna" last, it
        // joins "Anna Berg", the cluster formed first.
        agrees_.assign(clusters_.size(), 1);
        for (std::size_t earlier = 0; earlier < position; ++earlier) {
            char& agrees = agrees_[clusterOf_[earlier]];
            if (agrees && !sets.compatible(usable_[order_[earlier]].tokenSet, candidate.tokenSet)) agrees = 0;
        }
        const std::size_t home =
            static_cast<std::size_t>(std::find(agrees_.begin(), agrees_.end(), 1) - agrees_.begin());
        // When nothing fits, find() gives the end, so `home` equals the number of clusters and is
        // the index of the one added here. The very first candidate takes this way too.
        if (home == clusters_.size()) clusters_.push_back({.first = position});
        clusterOf_.push_back(home);
        Cluster& cluster = clusters_[home];
        const auto at = static_cast<std::size_t>(rank(candidate.source));
        // A place counts once per cluster, with its highest confidence, so repeating a name within
        // one place does not raise the result.
        cluster.best[at] = cluster.present[at] ? std::max(cluster.best[at], candidate.confidence) : candidate.confidence;
        cluster.present[at] = true;
        cluster.hasAddressBook = cluster.hasAddressBook || isAddressBook(candidate.source);
    }
    for (Cluster& cluster : clusters_) {
        // Multiplies what each place leaves in doubt. Places at 0.85 and 0.75 give 1 - 0.15 * 0.25
        // = 0.9625; two candidates at 0.75 from one place stay at 0.75. Places at 0.95 and 0.9
        // would give 0.995 and are held at 0.99.
        double doubt = 1;
        for (std::size_t at = 0; at < cluster.best.size(); ++at) {
            if (cluster.present[at]) doubt *= 1 - cluster.best[at];
        }
        cluster.combined = std::min(1 - doubt, agreementCap);
    }

    std::size_t lead = 0;
    const auto firstSource = [&](const Cluster& cluster) { return usable_[order_[cluster.first]].source; };
    for (std::size_t later = 1; later < clusters_.size(); ++later) {
        const Cluster& challenger = clusters_[later];
        const Cluster& holder = clusters_[lead];
        // An address book outranks any confidence, so the confidences are compared only between
        // clusters that are alike in this. On a full tie the cluster formed earlier keeps the
        // lead.
        if (challenger.hasAddressBook != holder.hasAddressBook) {
            if (challenger.hasAddressBook) lead = later;
            continue;
        }
        if (challenger.combined > holder.combined ||
            (challenger.combined == holder.combined && firstSource(challenger) < firstSource(holder))) {
            lead = later;
        }
    }

    Arrangement& arrangement = arrangement_;
    arrangement.agreeing.clear();
    arrangement.dissenting.clear();
    arrangement.autoApplicable = false;
    for (std::size_t position = 0; position < order_.size(); ++position) {
        if (clusterOf_[position] != lead) continue;
        const Usable& member = usable_[order_[position]];
        arrangement.agreeing.push_back(member.entry);
        // Both conditions must hold for the same member: an exact match from elsewhere beside an
        // inexact one from an address book is not enough.
        arrangement.autoApplicable =
            arrangement.autoApplicable || (entries[member.entry].exactMatch && isAddressBook(member.source));
    }
    for (std::size_t other = 0; other < clusters_.size(); ++other) {
        if (other == lead) continue;
        // Starts at the cluster's first member, since none of its members stands earlier in the
        // order.
        for (std::size_t position = clusters_[other].first; position < order_.size(); ++position) {
            if (clusterOf_[position] == other) arrangement.dissenting.push_back(usable_[order_[position]].entry);
        }
    }
    const bool conflicted = !arrangement.dissenting.empty();
    // The penalty applies once, however many clusters dissent: 0.9625 becomes 0.5775.
    arrangement.confidence = clusters_[lead].combined * (conflicted ? conflictPenalty : 1.0);
    arrangement.autoApplicable = arrangement.autoApplicable && !conflicted;
    return &arrangement;
}

std::optional<ResolvedSuggestion> resolve(std::string_view handleKey, std::span<const NameCandidate> candidates) {
    std::optional<Arrangement> arrangement = arrange(candidates);
    if (!arrangement) return std::nullopt;
    ResolvedSuggestion suggestion;
    suggestion.handleKey = std::string(handleKey);
    for (std::size_t index : arrangement->agreeing) suggestion.agreeing.push_back(candidates[index]);
    for (std::size_t index : arrangement->dissenting) suggestion.dissenting.push_back(candidates[index]);
    // A cluster is created together with its first member, so `agreeing` is not empty here.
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
        // The map takes a copy of the key, so the move into the new group below leaves the map
        // intact. The size before the insertion is the index the new group will get.
        const auto [found, added] = groupOfKey.try_emplace(key, groups.size());
        if (added) groups.push_back({std::move(key), {}});
        groups[found->second].members.push_back(candidate);
    }
    // Sorting moves the groups, so the indices in groupOfKey no longer hold after this point.
    std::sort(groups.begin(), groups.end(),
              [](const Group& left, const Group& right) { return left.composedKey < right.composedKey; });

    std::vector<ResolvedSuggestion> resolved;
    for (const Group& group : groups) {
        // A group in which no name has a token gives nothing and is left out of the result.
        if (std::optional<ResolvedSuggestion> suggestion = resolve(group.members.front().handleKey, group.members)) {
            resolved.push_back(std::move(*suggestion));
        }
    }
    return resolved;
}

}  // namespace SuggestionResolver

}  // namespace cobaltmere::enrichment
