/*
 * Makes the 40-digit name of a backup's content file, either by hashing a domain and path or by
 * checking and lower-casing a name already spelled in hex. Both routes leave hex_ in the same
 * form, so identifiers from either compare as plain text and relativeLocation can cut off two
 * characters unchecked.
 */
#include "BackupKit/BackupFileID.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace cobaltmere::backupkit {

namespace {

// Two hex digits for each of SHA-1's 20 bytes.
constexpr std::size_t kHexLength = 40;

}  // namespace

BackupFileID::BackupFileID(std::string_view domain, std::string_view relativePath) {
    std::string joined;
    joined.reserve(domain.size() + 1 + relativePath.size());
    joined.append(domain).append("-").append(relativePath);

    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest.data(), &digestLength, EVP_sha1(), nullptr) != 1 ||
        digestLength != digest.size()) {
        // SHA-1 over a memory buffer has no input that fails; only a broken library gets here.
        throw std::runtime_error("SHA-1 is not available");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    hex_.reserve(kHexLength);
    for (unsigned char byte : digest) {
        // High half first, so the byte 0x3D becomes "3d".
        hex_.push_back(kDigits[byte >> 4]);
        hex_.push_back(kDigits[byte & 0x0F]);
    }
}

std::optional<BackupFileID> BackupFileID::fromHex(std::string_view hex) {
    if (hex.size() != kHexLength) return std::nullopt;
    std::string lower;
    lower.reserve(kHexLength);
    for (char c : hex) {
        // Folding first lets the letter test cover a to f alone. Comparing by range keeps the
        // locale out, and a byte outside ASCII fails both tests.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        const bool isDigit = c >= '0' && c <= '9';
        const bool isLetter = c >= 'a' && c <= 'f';
        if (!isDigit && !isLetter) return std::nullopt;
        lower.push_back(c);
    }
    return BackupFileID(std::move(lower));
}

const BackupFileID& BackupFileID::smsDatabase() {
    // Hashed on the first call, once even when threads race for it.
    static const BackupFileID id("HomeDomain", "Library/SMS/sms.db");
    return id;
}

const BackupFileID& BackupFileID::addressBook() {
    static const BackupFileID id("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
    return id;
}

std::filesystem::path BackupFileID::relativeLocation() const {
    return std::filesystem::path(hex_.substr(0, 2)) / hex_;
}

}  // namespace cobaltmere::backupkit
