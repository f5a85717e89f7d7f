#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Enrichment/ContactSourceID.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// The stored suggestions on one side of a review group, in the resolver's order: a read-only
// list of records. The groups of one SuggestionReview::groups call share one table of records,
// so a group is copied (into a model, a map, a screen) without copying any record; the table
// lives as long as any list that refers to it. Immutable, so safe to read from any thread.
class SuggestionRecords {
public:
    using value_type = archive::ContactSuggestionRecord;
    using const_iterator = const archive::ContactSuggestionRecord*;
    using iterator = const_iterator;
    using size_type = std::size_t;

    SuggestionRecords() = default;
    // A list with a table of its own, for groups made by hand.
    SuggestionRecords(std::initializer_list<archive::ContactSuggestionRecord> records);
    SuggestionRecords(std::vector<archive::ContactSuggestionRecord> records);
    // The `count` records of `table` from position `first`; the table must not change after.
    SuggestionRecords(std::shared_ptr<const std::vector<archive::ContactSuggestionRecord>> table, std::size_t first,
                      std::size_t count);

    const_iterator begin() const { return records_; }
    const_iterator end() const { return records_ + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const archive::ContactSuggestionRecord& operator[](std::size_t at) const { return records_[at]; }
    const archive::ContactSuggestionRecord& front() const { return records_[0]; }
    const archive::ContactSuggestionRecord& back() const { return records_[count_ - 1]; }

    operator std::span<const archive::ContactSuggestionRecord>() const { return {records_, count_}; }
    // A copy of the records, for code that wants a vector of its own.
    operator std::vector<archive::ContactSuggestionRecord>() const { return {begin(), end()}; }

    // Equal when the records are, one by one.
    friend bool operator==(const SuggestionRecords& left, const SuggestionRecords& right);

private:
    std::shared_ptr<const std::vector<archive::ContactSuggestionRecord>> table_;
    const archive::ContactSuggestionRecord* records_ = nullptr;
    std::size_t count_ = 0;
};

// The review unit of one address, rebuilt from the archive's pending suggestions each time.
struct NameSuggestionGroup {
    // The address's matching form; also the group's identity.
    std::string handleKey{};
    // The first stored address among the address's pending suggestions, else the handle key.
    std::string address{};
    // The suggested name (the resolved lead's), cleaned as NameText::cleanedName cleans a name
    // from outside: names stored before names were cleaned are shown clean, never rewritten.
    std::string name{};
    double confidence = 0;
    // The stored suggestions behind the agreeing candidates, lead's first.
    SuggestionRecords supporting{};
    // The stored suggestions behind the dissenting candidates, in the resolver's order.
    SuggestionRecords dissenting{};
    // No dissent, and the agreeing candidates include an exact match from an address book.
    bool isExactAddressBookMatch = false;
    // The suggestion that accepting the group accepts: the first supporting exact
    // address-book record that carries `name` itself, else the lead's own record. So an
    // acceptance always writes the name the owner was shown.
    std::int64_t acceptID = 0;

    bool isConflicted() const { return !dissenting.empty(); }
    // The distinct places of the supporting records, in run order (an unknown word left out).
    std::vector<ContactSourceID> sources() const;
    // The dissenting names in order, cleaned (NameText::cleanedName), keeping the first of names
    // equal after lower-casing; a name of which nothing is left is none.
    std::vector<std::string> otherNames() const;
    // Some supporting place reaches the network; dissenting places do not count.
    bool usedNetwork() const;

    friend bool operator==(const NameSuggestionGroup&, const NameSuggestionGroup&) = default;
};

std::ostream& operator<<(std::ostream& out, const NameSuggestionGroup& group);

// Turns the stored pending suggestions into review groups and carries out the owner's
// decisions on them. Holds nothing: the groups are rebuilt from what is stored each time. The
// decisions run on the caller's read-write archive and throw its errors unchanged
// (ContactSuggestionError, SQLiteError).
namespace SuggestionReview {

// One group per address with a resolvable suggestion, highest confidence first, equal
// confidences by handle key. Rows whose place word names no place, or whose name has no
// letter or digit, are left out. The records in the groups are copies of the given rows.
// Never throws except std::bad_alloc.
std::vector<NameSuggestionGroup> groups(std::span<const archive::PendingContactSuggestion> pending);

// The same groups from rows handed over whole (as a fresh read of the pending suggestions is):
// the records and addresses are moved into the groups instead of copied.
template <typename Rows>
    requires std::same_as<Rows, std::vector<archive::PendingContactSuggestion>>
std::vector<NameSuggestionGroup> groups(Rows&& pending);

// The groups that may be accepted all at once, order kept: exact address-book matches
// without dissent whose accepted record carries the suggested name itself.
std::vector<NameSuggestionGroup> bulkAcceptable(std::span<const NameSuggestionGroup> groups);

// Accepts the group's acceptID; returns the new override row's id.
std::int64_t accept(const NameSuggestionGroup& group, archive::Archive& archive, archive::ArchiveDate at);

// Accepts under a name the owner edited, cleaned as a name from outside is (NameText::
// cleanedName); a name of which nothing shows writes nothing; exactly the group's name accepts
// the suggestion; any other name is a plain override of the address.
void accept(const NameSuggestionGroup& group, std::string_view editedName, archive::Archive& archive,
            archive::ArchiveDate at);

// Rejects the names of all supporting records in one transaction; dissenting ones stay
// pending.
void reject(const NameSuggestionGroup& group, archive::Archive& archive, archive::ArchiveDate at);

// Accepts every bulk-acceptable group whose address still has no name; returns their handle
// keys in order. Stops at the first error and throws it; acceptances before it stay.
std::vector<std::string> acceptAllExact(std::span<const NameSuggestionGroup> groups, archive::Archive& archive,
                                        archive::ArchiveDate at);

namespace internal {
// Empties the records and addresses of `pending` into the groups.
std::vector<NameSuggestionGroup> groupsMovingRows(std::vector<archive::PendingContactSuggestion>& pending);
}  // namespace internal

template <typename Rows>
    requires std::same_as<Rows, std::vector<archive::PendingContactSuggestion>>
std::vector<NameSuggestionGroup> groups(Rows&& pending) {
    return internal::groupsMovingRows(pending);
}

}  // namespace SuggestionReview

}  // namespace cobaltmere::enrichment
