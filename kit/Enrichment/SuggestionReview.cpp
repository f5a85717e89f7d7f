#include "Enrichment/SuggestionReview.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CanonicalKey.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/SuggestionResolver.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <array>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

namespace cobaltmere::enrichment {

namespace {

using archive::ContactSuggestionRecord;
using archive::PendingContactSuggestion;

struct Handle {
    std::string_view composedKey;
    std::vector<const PendingContactSuggestion*> rows;
};

// The record a group accepts: the first supporting exact address-book record carrying the
// group's name, else the lead's. The second says whether it is such a record.
std::pair<const ContactSuggestionRecord*, bool> acceptedRecord(const std::vector<ContactSuggestionRecord>& supporting,
                                                               const std::string& name) {
    for (const ContactSuggestionRecord& record : supporting) {
        const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
        if (record.exactMatch && source && isAddressBook(*source) &&
            archive::ReaderText::trimmedWhitespace(record.displayName) == name) {
            return {&record, true};
        }
    }
    return {supporting.empty() ? nullptr : &supporting.front(), false};
}

bool isWhitespaceFreeASCIIEdge(char byte) {
    const auto unit = static_cast<unsigned char>(byte);
    return unit > 0x20 && unit < 0x7F;
}

// A stored row as the candidate NameCandidate's constructor would make of it, without copying
// what the resolver does not read.
struct RowCandidate {
    const ContactSuggestionRecord* record = nullptr;
    ContactSourceID source{};
    std::string_view name;
    double confidence = 0;
    bool exactMatch = false;

    // Equal as the candidates would be: every field after the constructor's rules.
    bool sameCandidate(const RowCandidate& other) const {
        return source == other.source && exactMatch == other.exactMatch && confidence == other.confidence &&
               name == other.name && record->normalizedValue == other.record->normalizedValue &&
               record->evidence == other.record->evidence;
    }
};

std::optional<NameSuggestionGroup> groupOf(const Handle& handle, std::vector<std::string>& trimmedNames) {
    std::vector<RowCandidate> candidates;
    candidates.reserve(handle.rows.size());
    trimmedNames.clear();
    trimmedNames.reserve(handle.rows.size());
    for (const PendingContactSuggestion* row : handle.rows) {
        const ContactSuggestionRecord& record = row->record;
        const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
        if (!source) continue;
        std::string_view name = record.displayName;
        // Most names need no trimming; the rest are trimmed into storage that lives as long as
        // this group's work.
        if (name.empty() || !isWhitespaceFreeASCIIEdge(name.front()) || !isWhitespaceFreeASCIIEdge(name.back())) {
            name = trimmedNames.emplace_back(archive::ReaderText::trimmedWhitespace(name));
        }
        const RowCandidate candidate{&record, *source, name, clampedConfidence(record.confidence),
                                     record.exactMatch && isAddressBook(*source)};
        // A later row equal to an earlier one as a candidate is represented by the earlier.
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const RowCandidate& earlier) { return earlier.sameCandidate(candidate); })) {
            continue;
        }
        candidates.push_back(candidate);
    }
    std::vector<SuggestionResolver::Entry> entries;
    entries.reserve(candidates.size());
    for (const RowCandidate& candidate : candidates) {
        entries.push_back({candidate.name, candidate.source, candidate.confidence, candidate.exactMatch});
    }
    const std::optional<SuggestionResolver::Arrangement> arrangement = SuggestionResolver::arrange(entries);
    if (!arrangement) return std::nullopt;

    NameSuggestionGroup group;
    group.handleKey = handle.rows.front()->record.normalizedValue;
    const auto withAddress = std::find_if(handle.rows.begin(), handle.rows.end(),
                                          [](const PendingContactSuggestion* row) { return row->address.has_value(); });
    group.address = withAddress == handle.rows.end() ? group.handleKey : *(*withAddress)->address;
    group.name = std::string(candidates[arrangement->agreeing.front()].name);
    group.confidence = arrangement->confidence;
    group.supporting.reserve(arrangement->agreeing.size());
    for (std::size_t index : arrangement->agreeing) group.supporting.push_back(*candidates[index].record);
    for (std::size_t index : arrangement->dissenting) group.dissenting.push_back(*candidates[index].record);
    group.isExactAddressBookMatch = arrangement->autoApplicable;
    group.acceptID = acceptedRecord(group.supporting, group.name).first->id;
    return group;
}

}  // namespace

std::vector<ContactSourceID> NameSuggestionGroup::sources() const {
    std::array<bool, 7> present{};
    for (const ContactSuggestionRecord& record : supporting) {
        if (const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source)) {
            present[static_cast<std::size_t>(rank(*source))] = true;
        }
    }
    std::vector<ContactSourceID> result;
    for (ContactSourceID id : allContactSourceIDs()) {
        if (present[static_cast<std::size_t>(rank(id))]) result.push_back(id);
    }
    return result;
}

std::vector<std::string> NameSuggestionGroup::otherNames() const {
    std::vector<std::string> names;
    std::unordered_set<std::string> lowered;
    for (const ContactSuggestionRecord& record : dissenting) {
        if (lowered.insert(search::lowercased(record.displayName)).second) names.push_back(record.displayName);
    }
    return names;
}

bool NameSuggestionGroup::usedNetwork() const {
    const std::vector<ContactSourceID> places = sources();
    return std::any_of(places.begin(), places.end(), [](ContactSourceID id) { return usesNetwork(id); });
}

std::ostream& operator<<(std::ostream& out, const NameSuggestionGroup& group) {
    out << "{" << group.handleKey << " (" << group.address << "), \"" << group.name << "\", " << group.confidence
        << (group.isExactAddressBookMatch ? ", exact" : "") << ", accepts " << group.acceptID << ", supporting";
    for (const ContactSuggestionRecord& record : group.supporting) out << ' ' << record.id;
    out << ", dissenting";
    for (const ContactSuggestionRecord& record : group.dissenting) out << ' ' << record.id;
    return out << '}';
}

namespace SuggestionReview {

std::vector<NameSuggestionGroup> groups(std::span<const PendingContactSuggestion> pending) {
    // Keys outside ASCII are compared in their canonical composition, kept here; the rest are
    // their own and are looked at where they stand.
    std::deque<std::string> composedKeys;
    std::vector<Handle> handles;
    std::unordered_map<std::string_view, std::size_t> handleOfKey;
    handleOfKey.reserve(pending.size());
    for (const PendingContactSuggestion& row : pending) {
        std::string_view key = row.record.normalizedValue;
        if (!std::all_of(key.begin(), key.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
            key = composedKeys.emplace_back(canonicalKey(key));
        }
        const auto [found, added] = handleOfKey.try_emplace(key, handles.size());
        if (added) handles.push_back({key, {}});
        handles[found->second].rows.push_back(&row);
    }

    std::vector<NameSuggestionGroup> built;
    std::vector<std::string_view> builtKeys;
    built.reserve(handles.size());
    builtKeys.reserve(handles.size());
    std::vector<std::string> trimmedNames;
    for (const Handle& handle : handles) {
        if (std::optional<NameSuggestionGroup> group = groupOf(handle, trimmedNames)) {
            built.push_back(std::move(*group));
            builtKeys.push_back(handle.composedKey);
        }
    }
    std::vector<std::size_t> order(built.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        if (built[left].confidence != built[right].confidence) return built[left].confidence > built[right].confidence;
        return builtKeys[left] < builtKeys[right];
    });

    std::vector<NameSuggestionGroup> result;
    result.reserve(built.size());
    for (std::size_t index : order) result.push_back(std::move(built[index]));
    return result;
}

std::vector<NameSuggestionGroup> bulkAcceptable(std::span<const NameSuggestionGroup> groups) {
    std::vector<NameSuggestionGroup> acceptable;
    for (const NameSuggestionGroup& group : groups) {
        if (!group.isExactAddressBookMatch || group.isConflicted()) continue;
        // A group whose exact match carries another name than the one shown is left for the
        // owner to look at.
        const auto [record, carriesName] = acceptedRecord(group.supporting, group.name);
        if (record && carriesName && record->id == group.acceptID) acceptable.push_back(group);
    }
    return acceptable;
}

std::int64_t accept(const NameSuggestionGroup& group, archive::Archive& archive, archive::ArchiveDate at) {
    return archive::acceptContactSuggestion(archive, group.acceptID, at);
}

void accept(const NameSuggestionGroup& group, std::string_view editedName, archive::Archive& archive,
            archive::ArchiveDate at) {
    const std::string trimmed = archive::ReaderText::trimmedWhitespace(editedName);
    if (trimmed.empty()) return;
    if (trimmed == group.name) {
        accept(group, archive, at);
        return;
    }
    archive::setContactOverrideForValue(archive, group.handleKey, trimmed, at);
}

void reject(const NameSuggestionGroup& group, archive::Archive& archive, archive::ArchiveDate at) {
    std::vector<std::int64_t> ids;
    ids.reserve(group.supporting.size());
    for (const ContactSuggestionRecord& record : group.supporting) ids.push_back(record.id);
    archive::rejectContactSuggestions(archive, ids, at);
}

std::vector<std::string> acceptAllExact(std::span<const NameSuggestionGroup> groups, archive::Archive& archive,
                                        archive::ArchiveDate at) {
    std::vector<std::string> accepted;
    for (const NameSuggestionGroup& group : bulkAcceptable(groups)) {
        if (archive::currentContactName(archive, group.handleKey).displayName) continue;
        accept(group, archive, at);
        accepted.push_back(group.handleKey);
    }
    return accepted;
}

}  // namespace SuggestionReview

}  // namespace cobaltmere::enrichment
