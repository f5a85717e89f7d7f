#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Enrichment/ContactSourceID.h"

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// The review unit of one address, rebuilt from the archive's pending suggestions each time.
struct NameSuggestionGroup {
    // The address's matching form; also the group's identity.
    std::string handleKey{};
    // The first stored address among the address's pending suggestions, else the handle key.
    std::string address{};
    // The suggested name (the resolved lead's).
    std::string name{};
    double confidence = 0;
    // The stored suggestions behind the agreeing candidates, lead's first.
    std::vector<archive::ContactSuggestionRecord> supporting{};
    // The stored suggestions behind the dissenting candidates, in the resolver's order.
    std::vector<archive::ContactSuggestionRecord> dissenting{};
    // No dissent, and the agreeing candidates include an exact match from an address book.
    bool isExactAddressBookMatch = false;
    // The suggestion that accepting the group accepts: the first supporting exact
    // address-book record that carries `name` itself, else the lead's own record. So an
    // acceptance always writes the name the owner was shown.
    std::int64_t acceptID = 0;

    bool isConflicted() const { return !dissenting.empty(); }
    // The distinct places of the supporting records, in run order (an unknown word left out).
    std::vector<ContactSourceID> sources() const;
    // The dissenting names in order, keeping the first of names equal after lower-casing.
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
// letter or digit, are left out. Never throws except std::bad_alloc.
std::vector<NameSuggestionGroup> groups(std::span<const archive::PendingContactSuggestion> pending);

// The groups that may be accepted all at once, order kept: exact address-book matches
// without dissent whose accepted record carries the suggested name itself.
std::vector<NameSuggestionGroup> bulkAcceptable(std::span<const NameSuggestionGroup> groups);

// Accepts the group's acceptID; returns the new override row's id.
std::int64_t accept(const NameSuggestionGroup& group, archive::Archive& archive, archive::ArchiveDate at);

// Accepts under a name the owner edited: trimmed of white space and line breaks; nothing left
// writes nothing; exactly the group's name accepts the suggestion; any other name is a plain
// override of the address.
void accept(const NameSuggestionGroup& group, std::string_view editedName, archive::Archive& archive,
            archive::ArchiveDate at);

// Rejects the names of all supporting records in one transaction; dissenting ones stay
// pending.
void reject(const NameSuggestionGroup& group, archive::Archive& archive, archive::ArchiveDate at);

// Accepts every bulk-acceptable group whose address still has no name; returns their handle
// keys in order. Stops at the first error and throws it; acceptances before it stay.
std::vector<std::string> acceptAllExact(std::span<const NameSuggestionGroup> groups, archive::Archive& archive,
                                        archive::ArchiveDate at);

}  // namespace SuggestionReview

}  // namespace cobaltmere::enrichment
