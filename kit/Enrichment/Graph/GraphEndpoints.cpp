/*
 * Supplies the shared default endpoints, built once on first use, and takes the bare host names
 * from the two origins through WebAddress.
 */
#include "Enrichment/Graph/GraphEndpoints.h"

#include "Enrichment/Network/WebAddress.h"

namespace cobaltmere::enrichment {

const GraphEndpoints& GraphEndpoints::publicCloud() {
    static const GraphEndpoints endpoints;
    return endpoints;
}

std::string GraphEndpoints::authorityHost() const { return WebAddress::host(authority); }

std::string GraphEndpoints::graphHost() const { return WebAddress::host(graph); }

}  // namespace cobaltmere::enrichment
