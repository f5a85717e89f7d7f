#include "Enrichment/SuggestionReview.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CanonicalKey.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/SuggestionResolver.h"

#include <algorithm>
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
    std::string composedKey;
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

std::optional<NameSuggestionGroup> groupOf(const Handle& handle) {
    // Each row as a candidate; a later row equal in every field to an earlier one is
    // represented by the earlier.
    std::vector<NameCandidate> candidates;
    std::vector<const ContactSuggestionRecord*> records;
    std::unordered_set<NameCandidate> seen;
    candidates.reserve(handle.rows.size());
    for (const PendingContactSuggestion* row : handle.rows) {
        const ContactSuggestionRecord& record = row->record;
        const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
        if (!source) continue;
        NameCandidate candidate(record.normalizedValue, record.displayName, *source, record.evidence,
                                record.confidence, record.exactMatch);
        if (handle.rows.size() > 1 && !seen.insert(candidate).second) continue;
        candidates.push_back(std::move(candidate));
        records.push_back(&record);
    }
    const std::optional<SuggestionResolver::Arrangement> arrangement = SuggestionResolver::arrange(candidates);
    if (!arrangement) return std::nullopt;

    NameSuggestionGroup group;
    group.handleKey = handle.rows.front()->record.normalizedValue;
    group.address = group.handleKey;
    for (const PendingContactSuggestion* row : handle.rows) {
        if (row->address) {
            group.address = *row->address;
            break;
        }
    }
    group.name = candidates[arrangement->agreeing.front()].name;
    group.confidence = arrangement->confidence;
    for (std::size_t index : arrangement->agreeing) group.supporting.push_back(*records[index]);
    for (std::size_t index : arrangement->dissenting) group.dissenting.push_back(*records[index]);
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
    std::vector<Handle> handles;
    std::unordered_map<std::string, std::size_t> handleOfKey;
    handleOfKey.reserve(pending.size());
    for (const PendingContactSuggestion& row : pending) {
        std::string key = canonicalKey(row.record.normalizedValue);
        const auto [found, added] = handleOfKey.try_emplace(key, handles.size());
        if (added) handles.push_back({std::move(key), {}});
        handles[found->second].rows.push_back(&row);
    }

    struct Built {
        NameSuggestionGroup group;
        const std::string* composedKey;
    };
    std::vector<Built> built;
    built.reserve(handles.size());
    for (const Handle& handle : handles) {
        if (std::optional<NameSuggestionGroup> group = groupOf(handle)) {
            built.push_back({std::move(*group), &handle.composedKey});
        }
    }
    std::sort(built.begin(), built.end(), [](const Built& left, const Built& right) {
        if (left.group.confidence != right.group.confidence) return left.group.confidence > right.group.confidence;
        return *left.composedKey < *right.composedKey;
    });

    std::vector<NameSuggestionGroup> result;
    result.reserve(built.size());
    for (Built& entry : built) result.push_back(std::move(entry.group));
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
