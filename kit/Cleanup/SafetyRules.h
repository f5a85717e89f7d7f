#pragma once

#include <ostream>
#include <string>

namespace cobaltmere::cleanup {

// The seven facts that decide whether one chat may be deleted from the phone, as the ranking
// fills them from the latest completed iPhone-backup import. A plain value.
struct SafetyFacts {
    // Every message the phone held is archived (its newest version has a body other than
    // "no_body").
    bool allArchived = false;
    // Every counted attachment of those messages is verified (true when there is none).
    bool allVerified = false;
    // At least one counted attachment is missing from the backup.
    bool hasMissing = false;
    // At least one message the phone held has the body state "no_body".
    bool hasNoBody = false;
    // The import is not known to be the newest backup (a newer one exists, or nobody can tell).
    bool stale = false;
    // The newest iPhone-backup import is that completed one, and it accounted for everything
    // its backup held.
    bool latestImportCompleted = false;
    // At least one message of the chat was on the phone.
    bool hasMessagesOnPhone = false;

    // "archived=true verified=true missing=false noBody=false stale=false
    // latestCompleted=true onPhone=true" on one line, each value "true" or "false".
    std::string description() const;

    friend bool operator==(const SafetyFacts&, const SafetyFacts&) = default;
};

std::ostream& operator<<(std::ostream& out, const SafetyFacts& facts);

// The one place where safety is decided, so that every reader of a ranking agrees.
struct SafetyRules {
    SafetyRules() = delete;

    // True only when all seven facts point the right way: archived, verified, nothing missing,
    // no unreadable body, not stale, the latest import completed, something on the phone.
    // Of the 128 combinations exactly one is safe. Pure.
    static bool isSafe(const SafetyFacts& facts);
};

}  // namespace cobaltmere::cleanup
