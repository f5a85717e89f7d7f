/*
 * Hashes bytes with OpenSSL's one-shot digest call and spells the result in lower-case hex; the
 * text overload only reinterprets its characters as bytes.
 */
#include "TestSupport/SHA256Hex.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace cobaltmere::testsupport {

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: byte 0x3a gives '3' (0x3a >> 4), then 'a' (0x3a & 15 =
        // 10).
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace cobaltmere::testsupport
