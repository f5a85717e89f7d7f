#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace cobaltmere::mcp {

// Where the assistant server may move when the owner's port is taken by another program: the
// ports just above it, never those of sibling programs. Holds no state and touches no socket;
// whether a port is free is asked through a callback (MCPListener::portIsFree in the app).
namespace MCPPortScan {

// How far above the requested port a fallback may lie.
inline constexpr std::uint16_t span = 32;

// Never chosen as a fallback: 8765 and 8787 to 8802.
const std::set<std::uint16_t>& siblingPorts();

// The fallback ports in ascending order: every port above `requested` up to requested + span
// (at most 65535), leaving out `reserved`. Empty for a requested port below 1024 or above 65534.
std::vector<std::uint16_t> candidates(std::uint16_t requested, std::uint16_t span, const std::set<std::uint16_t>& reserved);

// The first candidate above `after` (when given and not below `requested`; else above
// `requested`) for which `isFree` answers true; nothing when none. `isFree` is asked only
// about candidates above that floor, in order, and about none after the first free one.
std::optional<std::uint16_t> nextFree(std::uint16_t requested, std::optional<std::uint16_t> after, std::uint16_t span,
                                      const std::set<std::uint16_t>& reserved,
                                      const std::function<bool(std::uint16_t)>& isFree);

}  // namespace MCPPortScan

}  // namespace cobaltmere::mcp
