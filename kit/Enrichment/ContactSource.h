#pragma once

#include "Enrichment/ContactSourceID.h"
#include "Enrichment/EnrichmentModels.h"

#include <stop_token>
#include <vector>

namespace cobaltmere::enrichment {

// One place name finding asks. The runner holds each place through a shared_ptr and calls
// lookUp once per run on a thread of its own; after a stop it waits only its stop grace, so a
// place that overruns it may still be running after the run has ended. Everything a place
// touches (transport, Graph client, log) must therefore be owned by the place, through
// shared_ptr where it is shared, never borrowed from the caller's stack or the archive.
class ContactSource {
public:
    virtual ~ContactSource() = default;

    // Constant for the life of the place.
    virtual ContactSourceID id() const = 0;

    // Looks up names for the given addresses (possibly none) and returns the outcome, whose
    // source is id(). Never throws: a missing permission, a missing configuration, an
    // unreachable service or a failed request is the outcome's status, with the candidates
    // found before it. When `stop` is requested the place should return promptly with what it
    // has found so far.
    virtual SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) = 0;
};

}  // namespace cobaltmere::enrichment
