#pragma once

#include "Enrichment/ContactSourceID.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/Network/GraphReading.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The statuses the Microsoft 365 places report when Graph refuses or fails them: one sentence
// each, which says what happened and what to do. The errors' own descriptions are lower-case
// phrases that may end in a parenthesis, so the sentence is built from the error's parts and
// never wraps a description in parentheses of its own.
namespace cobaltmere::enrichment::GraphFailureText {

// The place's status for a Graph error: permissionNotGranted for a refused permission (a 403;
// `permission` names it, "Contacts.Read" or "Mail.Read"), unavailable for a sign-in that gave
// no token, failed for the rest.
SourceStatus status(ContactSourceID place, const GraphError& error, const std::string& permission);

// The same for a place that had looked up `done` of `total` addresses when the error came.
SourceStatus status(ContactSourceID place, const GraphError& error, const std::string& permission,
                    std::int64_t done, std::size_t total);

// A place stopped by the owner after `done` of `total` addresses.
SourceStatus stopped(ContactSourceID place, std::int64_t done, std::size_t total);

}  // namespace cobaltmere::enrichment::GraphFailureText
