#pragma once

#include <string>

namespace cobaltmere::enrichment {

// Where sign-in and Graph requests go: the Microsoft identity platform's origin and Microsoft
// Graph's origin, each a scheme, a host and an optional port without a final "/". The public
// cloud unless a test or a probe launch aims them at a loopback fake. Paging links are followed
// only when their scheme, host and port equal those of `graph`.
struct GraphEndpoints {
    std::string authority = "https://login.microsoftonline.com";
    std::string graph = "https://graph.microsoft.com";

    static const GraphEndpoints& publicCloud();

    // "<graph>/v1.0", the address every Graph path is appended to.
    std::string graphBase() const { return graph + "/v1.0"; }
    // The host names alone, for log lines and the paging-link sentence.
    std::string authorityHost() const;
    std::string graphHost() const;

    friend bool operator==(const GraphEndpoints&, const GraphEndpoints&) = default;
};

}  // namespace cobaltmere::enrichment
