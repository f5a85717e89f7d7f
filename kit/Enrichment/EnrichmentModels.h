#pragma once

#include "Enrichment/ContactSourceID.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// The values every piece of name finding exchanges: an address without a name, one proposed
// name, and how one place's look-up ended. Plain values, copied and sent between threads
// freely; none refers to shared state.
namespace cobaltmere::enrichment {

// One address of the archive that has no name.
struct EnrichmentHandle {
    // The archive's matching form of the address, shared by every handle row of it; the key by
    // which candidates, stored suggestions and the resolver refer to the address.
    std::string key{};
    // One address as the archive stores it for that form (the corpus takes the smallest).
    std::string address{};
    // The address as a phone number, an e-mail address, or skipped with its reason.
    messagesource::HandleIdentity identity = messagesource::HandleIdentity::skipped(
        messagesource::HandleIdentity::SkipReason::unparseable);
    // The archive's handle rows that share the form.
    std::vector<std::int64_t> handleIDs{};

    friend bool operator==(const EnrichmentHandle&, const EnrichmentHandle&) = default;
};

// One proposed name for one address from one place. The fields stay open to change; the
// constructor is what makes a candidate sound.
struct NameCandidate {
    std::string handleKey{};
    std::string name{};
    ContactSourceID source = ContactSourceID::messageText;
    // One sentence saying where the name was found; stored with the suggestion and shown.
    std::string evidence{};
    // How sure the place is, 0 to 1.
    double confidence = 0;
    // The address itself was found in an address-book entry carrying this name.
    bool exactMatch = false;

    NameCandidate() = default;
    // Cleans the name as NameText::cleanedName does (no control or direction characters, white
    // space made single spaces, trimmed), whatever the place did; clamps the confidence into 0
    // to 1, a value that is not a finite number counting as 0 (as the suggestion store keeps
    // it); keeps exactMatch only for an address-book place.
    NameCandidate(std::string handleKey, std::string name, ContactSourceID source, std::string evidence,
                  double confidence, bool exactMatch);

    // Equal when all six fields are (the confidence compared as a number).
    friend bool operator==(const NameCandidate&, const NameCandidate&) = default;
};

// The confidence rule of a candidate: 0 for anything not above 0 or not a finite number, 1 for
// anything above 1.
double clampedConfidence(double confidence);

// How a place's look-up ended.
class SourceStatus {
public:
    enum class Kind { permissionNotGranted, unavailable, failed, ran };

    static SourceStatus permissionNotGranted(std::string reason) {
        return SourceStatus(Kind::permissionNotGranted, std::move(reason));
    }
    static SourceStatus unavailable(std::string reason) { return SourceStatus(Kind::unavailable, std::move(reason)); }
    static SourceStatus failed(std::string reason) { return SourceStatus(Kind::failed, std::move(reason)); }
    static SourceStatus ran() { return SourceStatus(Kind::ran, {}); }
    // Ran, but left something out (files it skipped): each note one sentence by the rules of a
    // reason.
    static SourceStatus ran(std::vector<std::string> notes) {
        SourceStatus status(Kind::ran, {});
        status.notes_ = std::move(notes);
        return status;
    }

    Kind kind() const { return kind_; }
    // One sentence shown to the owner as it stands: it starts with a capital, names the place
    // unless the place is plain from it, says what to do and ends with a full stop. Only a place
    // that asked for a permission gives permissionNotGranted. Empty for ran.
    const std::string& reason() const { return reason_; }
    // What a place that ran left out; empty for the other kinds.
    const std::vector<std::string>& notes() const { return notes_; }
    // "permission not granted: ", "unavailable: " or "failed: " followed by the reason without
    // its full stop, or "ran" (notes left out: they may name the owner's files).
    std::string description() const;

    friend bool operator==(const SourceStatus&, const SourceStatus&) = default;

private:
    SourceStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
    std::vector<std::string> notes_{};
};

// What one place returned.
struct SourceOutcome {
    ContactSourceID source = ContactSourceID::messageText;
    SourceStatus status = SourceStatus::ran();
    // In the order the place found them.
    std::vector<NameCandidate> candidates{};
    // How many of the given addresses the place looked up.
    std::int64_t handlesLookedUp = 0;
    // Network requests made; 0 for the places that use no network.
    std::int64_t requests = 0;

    friend bool operator==(const SourceOutcome&, const SourceOutcome&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const EnrichmentHandle& handle);
std::ostream& operator<<(std::ostream& out, const NameCandidate& candidate);
std::ostream& operator<<(std::ostream& out, const SourceStatus& status);
std::ostream& operator<<(std::ostream& out, const SourceOutcome& outcome);

}  // namespace cobaltmere::enrichment

// The four fields in order; the handle ids as their count, then each id.
template <>
struct std::hash<cobaltmere::enrichment::EnrichmentHandle> {
    std::size_t operator()(const cobaltmere::enrichment::EnrichmentHandle& handle) const noexcept;
};

// The six fields in order, the source by its raw value; 0 and -0 hash alike, as they are equal.
template <>
struct std::hash<cobaltmere::enrichment::NameCandidate> {
    std::size_t operator()(const cobaltmere::enrichment::NameCandidate& candidate) const noexcept;
};
