#pragma once

#include <optional>
#include <string>
#include <string_view>

// The few readings of web addresses that name finding needs, through libcurl's URL parser so
// that what is read is what the transport will reach.
namespace cobaltmere::enrichment::WebAddress {

// The parts of an absolute address; nothing when the text is not one (no scheme, or a malformed
// address). Schemes other than http and https are read too.
struct Parts {
    std::string scheme{};  // lower-case
    // As written, lower-cased; an IPv6 literal without its brackets; empty when the address
    // names none.
    std::string host{};
};
std::optional<Parts> parse(std::string_view address);

// The host of an address, or empty when there is none.
std::string host(std::string_view address);

// The address with one path component appended after a "/" (none added when the path already
// ends in one); the query and fragment stay. Nothing when the address cannot be read.
std::optional<std::string> appendingPathComponent(std::string_view address, std::string_view component);

}  // namespace cobaltmere::enrichment::WebAddress
