/*
 * Reads the scheme and host of an address and appends a path component to one. libcurl's parser
 * first decides whether the text is an address at all, and a refusal becomes an empty result. The
 * scheme and the rebuilt address come from that parse, while the host is cut from the original
 * text.
 */
#include "Enrichment/Network/WebAddress.h"

#include <curl/curl.h>

#include <memory>

namespace cobaltmere::enrichment::WebAddress {

namespace {

struct URLFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

URLHandle parsed(std::string_view address) {
    URLHandle url(curl_url());
    if (!url) return nullptr;
    const std::string text(address);
    // The flag admits schemes this libcurl does not support; no flag asks it to guess a missing
    // one, so "example.com/x" is refused.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    // libcurl allocated the text, so curl_free must release it, after the copy is made.
    curl_free(value);
    return text;
}

std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The host as the address writes it. libcurl's own reading rewrites some hosts ("10.0.0"
// becomes "10.0.0.0") and finds one in "http:///path"; a judgement of where an address points
// must see what the owner typed.
std::string writtenHost(std::string_view address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view authority = address.substr(scheme + 3);
    // The authority is cut off before "@" is sought, so an "@" in the path or query cannot shift
    // the host.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Brackets are handled before the port, because an IPv6 literal holds colons itself:
    // "u@[::1]:8443" becomes "[::1]:8443", then "::1".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

std::optional<Parts> parse(std::string_view address) {
    const URLHandle url = parsed(address);
    if (!url) return std::nullopt;
    Parts parts;
    parts.scheme = lowerASCII(part(url.get(), CURLUPART_SCHEME).value_or(""));
    parts.host = lowerASCII(writtenHost(address));
    return parts;
}

std::string host(std::string_view address) {
    const auto parts = parse(address);
    return parts ? parts->host : std::string();
}

std::optional<std::string> appendingPathComponent(std::string_view address, std::string_view component) {
    const URLHandle url = parsed(address);
    if (!url) return std::nullopt;
    std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    // Both "/v1" and "/v1/" with "chat" give "/v1/chat".
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    // Without an encoding flag the component goes in as given, so the caller must percent-encode
    // it where needed.
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return part(url.get(), CURLUPART_URL);
}

}  // namespace cobaltmere::enrichment::WebAddress
