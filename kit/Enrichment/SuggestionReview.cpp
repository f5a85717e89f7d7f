#include "Enrichment/SuggestionReview.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CanonicalKey.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/NameText.h"
#include "Enrichment/SuggestionResolver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace cobaltmere::enrichment {

namespace {

using archive::ContactSuggestionRecord;
using archive::PendingContactSuggestion;

// The record a group accepts: the first supporting exact address-book record carrying the
// group's name, else the lead's. The second says whether it is such a record.
std::pair<const ContactSuggestionRecord*, bool> acceptedRecord(std::span<const ContactSuggestionRecord> supporting,
                                                               const std::string& name) {
    for (const ContactSuggestionRecord& record : supporting) {
        const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
        if (record.exactMatch && source && isAddressBook(*source) &&
            NameText::cleanedName(record.displayName) == name) {
            return {&record, true};
        }
    }
    return {supporting.empty() ? nullptr : &supporting.front(), false};
}

bool isVisibleASCII(char byte) {
    const auto unit = static_cast<unsigned char>(byte);
    return unit > 0x20 && unit < 0x7F;
}

// Most names need no cleaning: visible ASCII, with single spaces between the words.
bool needsCleaning(std::string_view name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return true;
    char previous = 0;
    for (const char byte : name) {
        if (byte == ' ' ? previous == ' ' : !isVisibleASCII(byte)) return true;
        previous = byte;
    }
    return false;
}

bool holdsOnlyASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// A stored row as the candidate NameCandidate's constructor would make of it, without copying
// what the resolver does not read.
struct RowCandidate {
    const ContactSuggestionRecord* record = nullptr;
    std::uint32_t row = 0;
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

// A hash of a key's bytes, eight at a time, each word folded through a 128-bit product. Keys
// are short (phone numbers, mail addresses) and the table below only needs them spread.
std::uint64_t mixed(std::uint64_t word) {
    const unsigned __int128 product = static_cast<unsigned __int128>(word) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t keyHash(std::string_view key) {
    std::uint64_t hash = mixed(key.size() ^ 0x2545F4914F6CDD1DULL);
    std::size_t at = 0;
    for (; at + 8 <= key.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data() + at, 8);
        hash = mixed(hash ^ word);
    }
    if (at < key.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data() + at, key.size() - at);
        hash = mixed(hash ^ word);
    }
    return hash;
}

// Distinct texts numbered in the order first met, found through one flat table instead of a
// node per text. The texts are copied side by side into one block.
class TextNumbers {
public:
    explicit TextNumbers(std::size_t expected = 0) { rehash(capacityFor(expected)); }

    // The number of `text`, and whether it was new.
    std::pair<std::uint32_t, bool> numberOf(std::string_view text) {
        if (2 * (spans_.size() + 1) > slots_.size()) rehash(2 * slots_.size());
        const std::size_t mask = slots_.size() - 1;
        const auto hash = static_cast<std::uint32_t>(keyHash(text));
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.numberPlusOne == 0) {
                spans_.push_back({texts_.size(), text.size()});
                texts_ += text;
                slot = {static_cast<std::uint32_t>(spans_.size()), hash};
                return {slot.numberPlusOne - 1, true};
            }
            if (slot.hash == hash && this->text(slot.numberPlusOne - 1) == text) {
                return {slot.numberPlusOne - 1, false};
            }
        }
    }
    // Valid until the next numberOf.
    std::string_view text(std::uint32_t number) const {
        return std::string_view(texts_).substr(spans_[number].offset, spans_[number].length);
    }
    std::size_t size() const { return spans_.size(); }

private:
    struct Span {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    // A slot holds its text's number plus one (0 is free) and its hash, which spares most
    // comparisons of texts that only share a slot, and rehashing.
    struct Slot {
        std::uint32_t numberPlusOne = 0;
        std::uint32_t hash = 0;
    };

    static std::size_t capacityFor(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        return capacity;
    }
    void rehash(std::size_t capacity) {
        const std::size_t mask = capacity - 1;
        const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
        for (const Slot& slot : old) {
            if (slot.numberPlusOne == 0) continue;
            std::size_t at = slot.hash & mask;
            while (slots_[at].numberPlusOne != 0) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::string texts_;
    std::vector<Span> spans_;
    std::vector<Slot> slots_;
};

// The rows of each address (keys compared in their canonical composition), in input order,
// without a list per address. The keys lie side by side, where ordering the groups by key
// finds them close together.
class Handles {
public:
    explicit Handles(std::span<const PendingContactSuggestion> pending) : keys_(pending.size() / 4) {
        std::vector<std::uint32_t> handleOfRow(pending.size());
        std::string composed;
        for (std::size_t row = 0; row < pending.size(); ++row) {
            const std::string& key = pending[row].record.normalizedValue;
            // The rows of one address often come one after another; the same spelling is the
            // same key.
            if (row > 0 && key == pending[row - 1].record.normalizedValue) {
                handleOfRow[row] = handleOfRow[row - 1];
            } else if (holdsOnlyASCII(key)) {
                handleOfRow[row] = handleOf(key);
            } else {
                composed = canonicalKey(key);
                handleOfRow[row] = handleOf(composed);
            }
            ++handles_[handleOfRow[row]].count;
        }
        std::uint32_t start = 0;
        for (Handle& handle : handles_) {
            handle.start = start;
            start += handle.count;
            handle.count = 0;
        }
        rows_.resize(pending.size());
        for (std::size_t row = 0; row < pending.size(); ++row) {
            Handle& handle = handles_[handleOfRow[row]];
            rows_[handle.start + handle.count++] = static_cast<std::uint32_t>(row);
        }
    }

    std::size_t size() const { return handles_.size(); }
    // The key in its canonical composition; valid as long as this object.
    std::string_view composedKey(std::size_t handle) const { return keys_.text(static_cast<std::uint32_t>(handle)); }
    // The positions in the pending rows of the handle's rows, in input order.
    std::span<const std::uint32_t> rows(std::size_t handle) const {
        return std::span(rows_).subspan(handles_[handle].start, handles_[handle].count);
    }

private:
    struct Handle {
        std::uint32_t start = 0;
        std::uint32_t count = 0;
    };

    std::uint32_t handleOf(std::string_view key) {
        const auto [handle, added] = keys_.numberOf(key);
        if (added) handles_.emplace_back();
        return handle;
    }

    TextNumbers keys_;
    std::vector<Handle> handles_;
    std::vector<std::uint32_t> rows_;
};

// The first 16 bytes of a key as two big-endian numbers, padded with zero bytes: where they
// differ, they order as the keys do; where they are equal, the keys decide.
std::array<std::uint64_t, 2> leadingBytes(std::string_view key) {
    unsigned char bytes[16]{};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 16));
    std::array<std::uint64_t, 2> words{};
    std::memcpy(words.data(), bytes, 16);
    if constexpr (std::endian::native == std::endian::little) {
        words = {__builtin_bswap64(words[0]), __builtin_bswap64(words[1])};
    }
    return words;
}

// What a group will be: everything read from the rows while the address's rows are at hand,
// so that building the groups in their order reads no row again.
struct Resolution {
    double confidence = 0;
    std::uint32_t handle = 0;
    // The group's records in the shared table: its supporting records, then its dissenting ones.
    std::uint32_t firstRecord = 0;
    std::uint32_t supporting = 0;
    std::uint32_t dissenting = 0;
    bool isExactAddressBookMatch = false;
    std::int64_t acceptID = 0;
    // The first row's key as stored, taken before any record is moved out of the rows.
    std::string handleKey;
    std::string address;
    std::string name;
};

// Resolves each address's rows, one address after another, reusing its working storage.
class Resolver {
public:
    explicit Resolver(std::span<const PendingContactSuggestion> pending)
        : pending_(pending), names_(pending.size() / 2) {}

    // Fills `resolution` with the resolution of the address with these rows (all but its key,
    // address and records); false when they resolve to no suggestion.
    bool resolve(std::uint32_t handle, std::span<const std::uint32_t> rows, Resolution& resolution) {
        candidates_.clear();
        trimmedNames_.clear();
        // Cleaned names are kept here while the address is worked on; reserved so that none moves.
        trimmedNames_.reserve(rows.size());
        for (std::uint32_t row : rows) {
            const ContactSuggestionRecord& record = pending_[row].record;
            const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
            if (!source) continue;
            std::string_view name = record.displayName;
            // A name stored by an earlier version may hold what names are now cleaned of.
            if (needsCleaning(name)) name = trimmedNames_.emplace_back(NameText::cleanedName(name));
            const RowCandidate candidate{&record, row, *source, name, clampedConfidence(record.confidence),
                                         record.exactMatch && isAddressBook(*source)};
            // A later row equal to an earlier one as a candidate is represented by the earlier.
            if (std::any_of(candidates_.begin(), candidates_.end(),
                            [&](const RowCandidate& earlier) { return earlier.sameCandidate(candidate); })) {
                continue;
            }
            candidates_.push_back(candidate);
        }
        entries_.clear();
        tokenSetOfEntry_.clear();
        for (const RowCandidate& candidate : candidates_) {
            entries_.push_back({candidate.name, candidate.source, candidate.confidence, candidate.exactMatch});
            // The rows of an address mostly repeat one or two names.
            const std::size_t entry = entries_.size() - 1;
            if (entry > 0 && candidate.name == entries_[entry - 1].name) {
                tokenSetOfEntry_.push_back(tokenSetOfEntry_.back());
                continue;
            }
            const auto [name, added] = names_.numberOf(candidate.name);
            if (added) tokenSetOfName_.push_back(tokenSets_.add(candidate.name));
            tokenSetOfEntry_.push_back(tokenSetOfName_[name]);
        }
        const SuggestionResolver::Arrangement* arrangement = arranger_.arrange(entries_, tokenSets_, tokenSetOfEntry_);
        if (!arrangement) return false;

        const RowCandidate& lead = candidates_[arrangement->agreeing.front()];
        resolution.confidence = arrangement->confidence;
        resolution.handle = handle;
        resolution.supporting = static_cast<std::uint32_t>(arrangement->agreeing.size());
        resolution.dissenting = static_cast<std::uint32_t>(arrangement->dissenting.size());
        resolution.isExactAddressBookMatch = arrangement->autoApplicable;
        resolution.acceptID = lead.record->id;
        resolution.name = lead.name;
        memberRows.clear();
        for (std::size_t index : arrangement->agreeing) memberRows.push_back(candidates_[index].row);
        for (std::size_t index : arrangement->dissenting) memberRows.push_back(candidates_[index].row);
        // The first supporting exact address-book record carrying the lead's name, else the
        // lead's own.
        for (std::size_t index : arrangement->agreeing) {
            const RowCandidate& candidate = candidates_[index];
            if (candidate.exactMatch && candidate.name == lead.name) {
                resolution.acceptID = candidate.record->id;
                break;
            }
        }
        return true;
    }

    // The rows of the latest resolution: its supporting rows, then its dissenting ones.
    std::vector<std::uint32_t> memberRows;

private:
    const std::span<const PendingContactSuggestion> pending_;
    std::vector<RowCandidate> candidates_;
    std::vector<std::string> trimmedNames_;
    std::vector<SuggestionResolver::Entry> entries_;
    // Names repeat across addresses (first names above all); each distinct name is tokenised
    // once per call.
    TextNumbers names_;
    NameText::TokenSets tokenSets_;
    std::vector<std::size_t> tokenSetOfName_;
    std::vector<std::size_t> tokenSetOfEntry_;
    SuggestionResolver::Arranger arranger_;
};

// The groups of the pending rows; the records and addresses are moved out of the rows when
// they are not const.
template <typename Row>
std::vector<NameSuggestionGroup> groupsOf(std::span<Row> pending) {
    const Handles handles(pending);
    // One table holds every group's records, each group's side by side. They are copied (or
    // moved) as each address is resolved, so that rows are read near their neighbours.
    auto table = std::make_shared<std::vector<ContactSuggestionRecord>>();
    table->reserve(pending.size());
    const std::shared_ptr<const std::vector<ContactSuggestionRecord>> shared = table;
    Resolver resolver(pending);
    std::vector<Resolution> resolutions;
    resolutions.reserve(handles.size());
    for (std::size_t handle = 0; handle < handles.size(); ++handle) {
        const std::span<const std::uint32_t> rows = handles.rows(handle);
        Resolution& resolution = resolutions.emplace_back();
        if (!resolver.resolve(static_cast<std::uint32_t>(handle), rows, resolution)) {
            resolutions.pop_back();
            continue;
        }
        resolution.handleKey = pending[rows.front()].record.normalizedValue;
        const auto withAddress =
            std::find_if(rows.begin(), rows.end(), [&](std::uint32_t row) { return pending[row].address.has_value(); });
        if (withAddress == rows.end()) {
            resolution.address = resolution.handleKey;
        } else if constexpr (std::is_const_v<Row>) {
            resolution.address = *pending[*withAddress].address;
        } else {
            resolution.address = std::move(*pending[*withAddress].address);
        }
        resolution.firstRecord = static_cast<std::uint32_t>(table->size());
        for (std::uint32_t row : resolver.memberRows) {
            if constexpr (std::is_const_v<Row>) {
                table->push_back(pending[row].record);
            } else {
                table->push_back(std::move(pending[row].record));
            }
        }
    }

    // Keys are unique, so this order is total. Each group's place is three numbers: the
    // confidence's bits, inverted so that higher comes first (confidences are never negative,
    // and such doubles order as their bits do), then the key's first 16 bytes, which settle
    // the order of nearly all keys without reading them.
    struct Place {
        std::uint64_t confidenceRank;
        std::uint64_t keyStart[2];
        std::uint32_t resolution;
    };
    std::vector<Place> order;
    order.reserve(resolutions.size());
    for (std::size_t at = 0; at < resolutions.size(); ++at) {
        const auto [first, second] = leadingBytes(handles.composedKey(resolutions[at].handle));
        order.push_back({~std::bit_cast<std::uint64_t>(resolutions[at].confidence + 0.0), {first, second},
                         static_cast<std::uint32_t>(at)});
    }
    std::sort(order.begin(), order.end(), [&](const Place& left, const Place& right) {
        if (left.confidenceRank != right.confidenceRank) return left.confidenceRank < right.confidenceRank;
        if (left.keyStart[0] != right.keyStart[0]) return left.keyStart[0] < right.keyStart[0];
        if (left.keyStart[1] != right.keyStart[1]) return left.keyStart[1] < right.keyStart[1];
        return handles.composedKey(resolutions[left.resolution].handle) <
               handles.composedKey(resolutions[right.resolution].handle);
    });

    std::vector<NameSuggestionGroup> result;
    result.reserve(order.size());
    for (const Place& place : order) {
        Resolution& resolution = resolutions[place.resolution];
        NameSuggestionGroup& group = result.emplace_back();
        group.handleKey = std::move(resolution.handleKey);
        group.address = std::move(resolution.address);
        group.name = std::move(resolution.name);
        group.confidence = resolution.confidence;
        group.supporting = SuggestionRecords(shared, resolution.firstRecord, resolution.supporting);
        if (resolution.dissenting > 0) {
            group.dissenting =
                SuggestionRecords(shared, resolution.firstRecord + resolution.supporting, resolution.dissenting);
        }
        group.isExactAddressBookMatch = resolution.isExactAddressBookMatch;
        group.acceptID = resolution.acceptID;
    }
    return result;
}

}  // namespace

SuggestionRecords::SuggestionRecords(std::initializer_list<ContactSuggestionRecord> records)
    : SuggestionRecords(std::vector<ContactSuggestionRecord>(records)) {}

SuggestionRecords::SuggestionRecords(std::vector<ContactSuggestionRecord> records) {
    const std::size_t count = records.size();
    *this = SuggestionRecords(std::make_shared<const std::vector<ContactSuggestionRecord>>(std::move(records)), 0,
                              count);
}

SuggestionRecords::SuggestionRecords(std::shared_ptr<const std::vector<ContactSuggestionRecord>> table,
                                     std::size_t first, std::size_t count)
    : table_(std::move(table)), records_(table_ ? table_->data() + first : nullptr), count_(count) {}

bool operator==(const SuggestionRecords& left, const SuggestionRecords& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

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
        std::string name = NameText::cleanedName(record.displayName);
        if (!name.empty() && lowered.insert(search::lowercased(name)).second) names.push_back(std::move(name));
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
    return groupsOf(pending);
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
    const std::string cleaned = NameText::cleanedName(editedName);
    if (cleaned.empty()) return;
    if (cleaned == group.name) {
        accept(group, archive, at);
        return;
    }
    archive::setContactOverrideForValue(archive, group.handleKey, cleaned, at);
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

namespace internal {

std::vector<NameSuggestionGroup> groupsMovingRows(std::vector<PendingContactSuggestion>& pending) {
    return groupsOf(std::span(pending));
}

}  // namespace internal

}  // namespace SuggestionReview

}  // namespace cobaltmere::enrichment
