#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string_view>

namespace cobaltmere::cleanup {

// A way of getting approved items off the phone, serialised as its text. Only the manual route
// exists; "messages-ui" is reserved for a route that would work the Messages application.
enum class DeletionRouteID { manual, messagesUIScripting };

inline constexpr std::array<DeletionRouteID, 2> allDeletionRouteIDs = {DeletionRouteID::manual,
                                                                      DeletionRouteID::messagesUIScripting};
inline constexpr std::array<DeletionRouteID, 1> shippedDeletionRouteIDs = {DeletionRouteID::manual};

// "manual" or "messages-ui".
std::string_view toText(DeletionRouteID id);
// Exactly one of the two texts; nothing otherwise ("Manual" included).
std::optional<DeletionRouteID> deletionRouteIDFromText(std::string_view text);
bool isShipped(DeletionRouteID id);
std::ostream& operator<<(std::ostream& out, DeletionRouteID id);

}  // namespace cobaltmere::cleanup
