/*
 * Converts deletion routes to and from their serialised text; reading compares the input with
 * toText of each listed route, so both directions share one spelling.
 */
#include "Cleanup/DeletionRouteID.h"

namespace cobaltmere::cleanup {

std::string_view toText(DeletionRouteID id) {
    return id == DeletionRouteID::manual ? "manual" : "messages-ui";
}

std::optional<DeletionRouteID> deletionRouteIDFromText(std::string_view text) {
    // A route left out of allDeletionRouteIDs could be written but not read back.
    for (const DeletionRouteID id : allDeletionRouteIDs) {
        if (toText(id) == text) return id;
    }
    return std::nullopt;
}

bool isShipped(DeletionRouteID id) { return id == DeletionRouteID::manual; }

std::ostream& operator<<(std::ostream& out, DeletionRouteID id) { return out << toText(id); }

}  // namespace cobaltmere::cleanup
