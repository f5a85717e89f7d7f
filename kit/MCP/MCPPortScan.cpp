/*
 * Lists the ports a server may fall back to and picks the first one that a callback reports free.
 * nextFree() walks the list that candidates() builds; the caller supplies the reserved set, for
 * which siblingPorts() offers a ready one.
 */
#include "MCP/MCPPortScan.h"

#include <algorithm>

namespace cobaltmere::mcp::MCPPortScan {

const std::set<std::uint16_t>& siblingPorts() {
    static const std::set<std::uint16_t> ports = [] {
        std::set<std::uint16_t> result{8765};
        for (std::uint16_t port = 8787; port <= 8802; ++port) result.insert(port);
        return result;
    }();
    return ports;
}

std::vector<std::uint16_t> candidates(std::uint16_t requested, std::uint16_t span, const std::set<std::uint16_t>& reserved) {
    std::vector<std::uint16_t> result;
    if (requested < 1024 || requested > 65534) return result;
    // Widened to 32 bits because requested + span can pass 65535, and a 16-bit counter would wrap
    // from 65535 to 0 and never end the loop. Requested 65530 with span 32 gives 65531 to 65535.
    const std::uint32_t upper = std::min<std::uint32_t>(std::uint32_t{requested} + span, 65535);
    for (std::uint32_t port = std::uint32_t{requested} + 1; port <= upper; ++port) {
        if (!reserved.contains(static_cast<std::uint16_t>(port))) result.push_back(static_cast<std::uint16_t>(port));
    }
    return result;
}

std::optional<std::uint16_t> nextFree(std::uint16_t requested, std::optional<std::uint16_t> after, std::uint16_t span,
                                      const std::set<std::uint16_t>& reserved,
                                      const std::function<bool(std::uint16_t)>& isFree) {
    const std::uint16_t floor = after && *after >= requested ? *after : requested;
    for (const std::uint16_t port : candidates(requested, span, reserved)) {
        if (port > floor && isFree(port)) return port;
    }
    return std::nullopt;
}

}  // namespace cobaltmere::mcp::MCPPortScan
