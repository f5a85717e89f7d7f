/*
 * Brings name candidates into a sound form as they are built, and gives the enrichment values
 * their text and hash forms. The constructor passes the confidence through the same clamp that
 * other code can call directly. Printing nests: an outcome prints its status and each candidate
 * through their own operators, and a status starts from its description. Both hashes fold their
 * fields one after another into a running seed, and must stay in step with the defaulted equality
 * in the header.
 */
#include "Enrichment/EnrichmentModels.h"

#include "Enrichment/NameText.h"

#include <cmath>
#include <ostream>

namespace cobaltmere::enrichment {

namespace {

// The old seed feeds into each step through the shifts and the xor, so the order of calls matters.
// Overflow in the sum simply wraps, as the arithmetic is unsigned.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// The finite test is needed because NaN compares false with everything and would pass both range
// checks. Infinity gives 0, not 1, while 1.7 gives 1 and -0.0 gives plain 0.
double clampedConfidence(double confidence) {
    if (!std::isfinite(confidence) || confidence <= 0) return 0;
    return confidence > 1 ? 1 : confidence;
}

NameCandidate::NameCandidate(std::string handleKey, std::string name, ContactSourceID source, std::string evidence,
                             double confidence, bool exactMatch)
    : handleKey(std::move(handleKey)),
      name(NameText::cleanedName(name)),
      source(source),
      evidence(std::move(evidence)),
      confidence(clampedConfidence(confidence)),
      exactMatch(exactMatch && isAddressBook(source)) {}

// Drops one full stop at most, and an empty reason passes through unchanged.
std::string SourceStatus::description() const {
    // The reason's full stop would sit inside a longer line.
    const std::string reason = reason_.ends_with('.') ? reason_.substr(0, reason_.size() - 1) : reason_;
    switch (kind_) {
        case Kind::permissionNotGranted: return "permission not granted: " + reason;
        case Kind::unavailable: return "unavailable: " + reason;
        case Kind::failed: return "failed: " + reason;
        case Kind::ran: break;
    }
    return "ran";
}

std::ostream& operator<<(std::ostream& out, const EnrichmentHandle& handle) {
    out << "{key " << handle.key << ", address " << handle.address << ", " << handle.identity << ", ids";
    for (std::int64_t id : handle.handleIDs) out << ' ' << id;
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const NameCandidate& candidate) {
    return out << "{" << candidate.handleKey << ", \"" << candidate.name << "\", " << candidate.source << ", \""
               << candidate.evidence << "\", " << candidate.confidence << (candidate.exactMatch ? ", exact}" : "}");
}

// Unlike description(), this prints the notes too.
std::ostream& operator<<(std::ostream& out, const SourceStatus& status) {
    out << status.description();
    for (const std::string& note : status.notes()) out << " (note \"" << note << "\")";
    return out;
}

std::ostream& operator<<(std::ostream& out, const SourceOutcome& outcome) {
    out << "{" << outcome.source << ", " << outcome.status << ", " << outcome.handlesLookedUp << " looked up, "
        << outcome.requests << " requests, candidates";
    for (const NameCandidate& candidate : outcome.candidates) out << ' ' << candidate;
    return out << '}';
}

}  // namespace cobaltmere::enrichment

// The ids are hashed in their stored order, matching vector equality: {1, 2} and {2, 1} are
// different handles.
std::size_t std::hash<cobaltmere::enrichment::EnrichmentHandle>::operator()(
    const cobaltmere::enrichment::EnrichmentHandle& handle) const noexcept {
    std::size_t seed = std::hash<std::string>{}(handle.key);
    cobaltmere::enrichment::combine(seed, std::hash<std::string>{}(handle.address));
    cobaltmere::enrichment::combine(seed, std::hash<cobaltmere::messagesource::HandleIdentity>{}(handle.identity));
    cobaltmere::enrichment::combine(seed, handle.handleIDs.size());
    for (std::int64_t id : handle.handleIDs) cobaltmere::enrichment::combine(seed, std::hash<std::int64_t>{}(id));
    return seed;
}

// The constructor never stores -0, but the fields can be assigned afterwards, so the hash has to
// handle it itself.
std::size_t std::hash<cobaltmere::enrichment::NameCandidate>::operator()(
    const cobaltmere::enrichment::NameCandidate& candidate) const noexcept {
    std::size_t seed = std::hash<std::string>{}(candidate.handleKey);
    cobaltmere::enrichment::combine(seed, std::hash<std::string>{}(candidate.name));
    cobaltmere::enrichment::combine(seed, std::hash<cobaltmere::enrichment::ContactSourceID>{}(candidate.source));
    cobaltmere::enrichment::combine(seed, std::hash<std::string>{}(candidate.evidence));
    // -0 equals 0, so it must hash alike; adding 0.0 turns -0 into +0 and leaves the rest.
    cobaltmere::enrichment::combine(seed, std::hash<double>{}(candidate.confidence + 0.0));
    cobaltmere::enrichment::combine(seed, std::hash<bool>{}(candidate.exactMatch));
    return seed;
}
