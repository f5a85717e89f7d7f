#include "Enrichment/SuggestionReview.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CanonicalKey.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/SuggestionResolver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <unordered_set>

namespace cobaltmere::enrichment {

namespace {

using archive::ContactSuggestionRecord;
using archive::PendingContactSuggestion;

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

// Most names need no trimming: their first and last bytes are visible ASCII.
bool needsTrimming(std::string_view name) {
    return name.empty() || !isWhitespaceFreeASCIIEdge(name.front()) || !isWhitespaceFreeASCIIEdge(name.back());
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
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

// The rows of each address (keys compared in their canonical composition), in input order,
// found through one flat table instead of a node and a list per address. The keys are copied
// side by side, where ordering the groups by key finds them close together.
class Handles {
public:
    explicit Handles(std::span<const PendingContactSuggestion> pending) {
        std::size_t capacity = 16;
        while (capacity < 2 * pending.size()) capacity *= 2;
        slots_.assign(capacity, Slot{});
        std::vector<std::uint32_t> handleOfRow(pending.size());
        std::string composed;
        for (std::size_t row = 0; row < pending.size(); ++row) {
            std::string_view key = pending[row].record.normalizedValue;
            if (!isASCII(key)) {
                composed = canonicalKey(key);
                key = composed;
            }
            handleOfRow[row] = handleOf(key);
            ++handles_[handleOfRow[row]].count;
        }
        std::size_t start = 0;
        for (Handle& handle : handles_) {
            handle.start = start;
            start += handle.count;
            handle.count = 0;
        }
        rows_.resize(pending.size());
        for (std::size_t row = 0; row < pending.size(); ++row) {
            Handle& handle = handles_[handleOfRow[row]];
            rows_[handle.start + handle.count++] = row;
        }
    }

    std::size_t size() const { return handles_.size(); }
    // The key in its canonical composition; valid as long as this object.
    std::string_view composedKey(std::size_t handle) const {
        return std::string_view(keys_).substr(handles_[handle].keyOffset, handles_[handle].keyLength);
    }
    // The positions in the pending rows of the handle's rows, in input order.
    std::span<const std::size_t> rows(std::size_t handle) const {
        return std::span(rows_).subspan(handles_[handle].start, handles_[handle].count);
    }

private:
    struct Handle {
        std::size_t keyOffset = 0;
        std::size_t keyLength = 0;
        std::size_t start = 0;
        std::size_t count = 0;
    };
    // A slot holds its handle's number plus one (0 is free) and its key's hash, which spares
    // most comparisons of keys that only share a slot.
    struct Slot {
        std::uint32_t handlePlusOne = 0;
        std::uint32_t hash = 0;
    };

    std::uint32_t handleOf(std::string_view key) {
        const std::size_t mask = slots_.size() - 1;
        const std::size_t hash = std::hash<std::string_view>{}(key);
        const auto shortHash = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.handlePlusOne == 0) {
                handles_.push_back({.keyOffset = keys_.size(), .keyLength = key.size()});
                keys_ += key;
                slot = {static_cast<std::uint32_t>(handles_.size()), shortHash};
                return slot.handlePlusOne - 1;
            }
            if (slot.hash == shortHash && composedKey(slot.handlePlusOne - 1) == key) return slot.handlePlusOne - 1;
        }
    }

    std::string keys_;
    std::vector<Slot> slots_;
    std::vector<Handle> handles_;
    std::vector<std::size_t> rows_;
};

// The first 16 bytes of a key as two big-endian numbers, padded with zero bytes: where they
// differ, they order as the keys do; where they are equal, the keys decide.
std::array<std::uint64_t, 2> leadingBytes(std::string_view key) {
    std::array<std::uint64_t, 2> words{};
    for (std::size_t at = 0; at < 16; ++at) {
        const std::uint64_t byte = at < key.size() ? static_cast<unsigned char>(key[at]) : 0;
        words[at / 8] = (words[at / 8] << 8) | byte;
    }
    return words;
}

// Makes each address's group, one address after another, reusing its working storage.
class GroupMaker {
public:
    explicit GroupMaker(std::span<const PendingContactSuggestion> pending) : pending_(pending) {}

    // The group of the address with these rows; nothing when they resolve to no suggestion.
    std::optional<NameSuggestionGroup> group(std::span<const std::size_t> rows) {
        candidates_.clear();
        trimmedNames_.clear();
        // Trimmed names are kept here while the address is worked on; reserved so that none moves.
        trimmedNames_.reserve(rows.size());
        for (std::size_t row : rows) {
            const ContactSuggestionRecord& record = pending_[row].record;
            const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
            if (!source) continue;
            std::string_view name = record.displayName;
            if (needsTrimming(name)) name = trimmedNames_.emplace_back(archive::ReaderText::trimmedWhitespace(name));
            const RowCandidate candidate{&record, *source, name, clampedConfidence(record.confidence),
                                         record.exactMatch && isAddressBook(*source)};
            // A later row equal to an earlier one as a candidate is represented by the earlier.
            if (std::any_of(candidates_.begin(), candidates_.end(),
                            [&](const RowCandidate& earlier) { return earlier.sameCandidate(candidate); })) {
                continue;
            }
            candidates_.push_back(candidate);
        }
        entries_.clear();
        for (const RowCandidate& candidate : candidates_) {
            entries_.push_back({candidate.name, candidate.source, candidate.confidence, candidate.exactMatch});
        }
        const SuggestionResolver::Arrangement* arrangement = arranger_.arrange(entries_);
        if (!arrangement) return std::nullopt;

        NameSuggestionGroup group;
        const RowCandidate& lead = candidates_[arrangement->agreeing.front()];
        group.handleKey = pending_[rows.front()].record.normalizedValue;
        const auto withAddress = std::find_if(rows.begin(), rows.end(),
                                              [&](std::size_t row) { return pending_[row].address.has_value(); });
        group.address = withAddress == rows.end() ? group.handleKey : *pending_[*withAddress].address;
        group.name = lead.name;
        group.confidence = arrangement->confidence;
        group.supporting.reserve(arrangement->agreeing.size());
        for (std::size_t index : arrangement->agreeing) group.supporting.push_back(*candidates_[index].record);
        group.dissenting.reserve(arrangement->dissenting.size());
        for (std::size_t index : arrangement->dissenting) group.dissenting.push_back(*candidates_[index].record);
        group.isExactAddressBookMatch = arrangement->autoApplicable;
        // The first supporting exact address-book record carrying the lead's name, else the
        // lead's own.
        group.acceptID = lead.record->id;
        for (std::size_t index : arrangement->agreeing) {
            const RowCandidate& candidate = candidates_[index];
            if (candidate.exactMatch && candidate.name == lead.name) {
                group.acceptID = candidate.record->id;
                break;
            }
        }
        return group;
    }

private:
    const std::span<const PendingContactSuggestion> pending_;
    std::vector<RowCandidate> candidates_;
    std::vector<std::string> trimmedNames_;
    std::vector<SuggestionResolver::Entry> entries_;
    SuggestionResolver::Arranger arranger_;
};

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
    const Handles handles(pending);
    std::vector<NameSuggestionGroup> built;
    built.reserve(handles.size());
    // Keys are unique, so this order is total. The keys' first bytes are compared as numbers
    // and settle most comparisons without reading the keys.
    struct Place {
        double confidence;
        std::array<std::uint64_t, 2> keyStart;
        std::string_view composedKey;
        std::size_t built;
    };
    std::vector<Place> order;
    order.reserve(handles.size());
    GroupMaker maker(pending);
    for (std::size_t handle = 0; handle < handles.size(); ++handle) {
        if (std::optional<NameSuggestionGroup> group = maker.group(handles.rows(handle))) {
            const std::string_view key = handles.composedKey(handle);
            order.push_back({group->confidence, leadingBytes(key), key, built.size()});
            built.push_back(std::move(*group));
        }
    }
    std::sort(order.begin(), order.end(), [](const Place& left, const Place& right) {
        if (left.confidence != right.confidence) return left.confidence > right.confidence;
        if (left.keyStart != right.keyStart) return left.keyStart < right.keyStart;
        return left.composedKey < right.composedKey;
    });

    std::vector<NameSuggestionGroup> result;
    result.reserve(built.size());
    for (const Place& place : order) result.push_back(std::move(built[place.built]));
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
