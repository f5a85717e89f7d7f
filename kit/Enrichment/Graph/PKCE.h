#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Proof Key for Code Exchange (method S256): the verifier the sign-in keeps and the challenge
// it sends. Stateless; safe from any thread.
namespace cobaltmere::enrichment::PKCE {

// Gives exactly `count` random bytes.
using RandomBytes = std::function<std::vector<std::uint8_t>(std::size_t count)>;

// Bytes from OpenSSL's cryptographically secure generator. Throws std::runtime_error ("secure
// random bytes are not available") rather than fall back to anything weaker.
std::vector<std::uint8_t> systemRandomBytes(std::size_t count);

// 32 bytes from the source in base64URL form: 43 characters of A-Z a-z 0-9 "-" "_". Throws
// std::runtime_error when the source gives another number of bytes.
std::string makeVerifier(const RandomBytes& randomBytes);

// URL-safe Base64 without padding.
std::string base64URL(std::span<const std::uint8_t> data);

// base64URL of the SHA-256 of the verifier's text: 43 characters.
std::string challenge(std::string_view verifier);

}  // namespace cobaltmere::enrichment::PKCE
