/*
 * Makes the random verifier and derives the challenge from it; both end in base64URL, so they can
 * go into a URL unescaped.
 */
#include "Enrichment/Graph/PKCE.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cobaltmere::enrichment::PKCE {

std::vector<std::uint8_t> systemRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // RAND_bytes reports success only with 1.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random bytes are not available");
    }
    return bytes;
}

std::string makeVerifier(const RandomBytes& randomBytes) {
    const std::vector<std::uint8_t> bytes = randomBytes(32);
    // A short answer would quietly weaken the verifier, so it is refused.
    if (bytes.size() != 32) throw std::runtime_error("secure random bytes are not available");
    return base64URL(bytes);
}

std::string base64URL(std::span<const std::uint8_t> data) {
    // Four characters for each three bytes begun: 32 bytes give 44, and dropping one "=" leaves
    // 43. The encoder's closing null falls on the string's own terminator.
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return base64URL(std::span<const std::uint8_t>(digest, length));
}

}  // namespace cobaltmere::enrichment::PKCE
