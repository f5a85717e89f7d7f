/*
 * Derives keys from passwords, wraps class and file keys, writes keybag records and encrypts file
 * contents, so that tests can build backup material whose secrets they know. A KeybagFixture feeds
 * both derivePasscodeKey and buildKeybag, so the key a test derives is the one that wraps the
 * class keys in the bytes. One-shot and piecewise encryption share the same three helpers:
 * newEncryptor, encryptInto and finishInto, called in that order on one context. Failures are
 * reported by exceptions.
 */
#include "TestSupport/BackupCrypto.h"

#include "BackupKit/AESKeyWrap.h"
#include "BackupKit/SecureBytes.h"

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>

namespace cobaltmere::testsupport {

namespace {

// The caller owns the returned context and must release it with EVP_CIPHER_CTX_free; on failure it
// is released here before the throw.
EVP_CIPHER_CTX* newEncryptor(std::span<const std::uint8_t> key, bool padding) {
    if (key.size() != 32) throw std::invalid_argument("AES-256 needs a 32-byte key");
    static constexpr unsigned char kZeroVector[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr || EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), kZeroVector) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) != 1) {
        // EVP_CIPHER_CTX_free accepts null, so this also covers a failed allocation.
        EVP_CIPHER_CTX_free(context);
        throw std::runtime_error("AES-256-CBC is not available");
    }
    return context;
}

// Appends only whole blocks; OpenSSL keeps a partial block in the context for the next call.
// Pieces of 20 and 12 bytes append 16 bytes each: the first leaves 4 behind, and 4 + 12 fill the
// second block.
void encryptInto(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> plaintext, Bytes& out) {
    const std::size_t start = out.size();
    // Bytes held from an earlier call can make the output longer than this plaintext, by less than
    // one block, so 16 spare bytes are enough. The resize after the call trims what was not
    // written.
    out.resize(start + plaintext.size() + 16);
    int written = 0;
    if (EVP_EncryptUpdate(context, out.data() + start, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        throw std::runtime_error("AES-256-CBC encryption failed");
    }
    out.resize(start + static_cast<std::size_t>(written));
}

// With padding on, this appends one 16-byte block. With padding off it appends nothing, and throws
// if the context still holds a partial block.
void finishInto(EVP_CIPHER_CTX* context, Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + 16);
    int written = 0;
    if (EVP_EncryptFinal_ex(context, out.data() + start, &written) != 1) {
        throw std::runtime_error("AES-256-CBC encryption could not finish (blocks not whole?)");
    }
    out.resize(start + static_cast<std::size_t>(written));
}

Bytes encrypt(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key, bool padding) {
    EVP_CIPHER_CTX* context = newEncryptor(key, padding);
    Bytes out;
    try {
        encryptInto(context, plaintext, out);
        finishInto(context, out);
    } catch (...) {
        // The context is a raw pointer, so it has to be freed by hand on this path before the
        // exception goes on.
        EVP_CIPHER_CTX_free(context);
        throw;
    }
    EVP_CIPHER_CTX_free(context);
    return out;
}

Bytes pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
             const EVP_MD* digest) {
    // 32 bytes whichever digest is used, the length that newEncryptor requires of a key.
    Bytes key(32);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), digest,
                          static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return key;
}

}  // namespace

// A xorshift generator that yields the top byte of each state. A longer run with the same seed
// starts with the same bytes as a shorter one.
Bytes patternBytes(std::size_t count, std::uint32_t seed) {
    Bytes bytes(count);
    // The multiplier is odd, so different seeds give different starting states. The added constant
    // keeps seed 0 from starting at state 0, which xorshift can never leave.
    std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

Bytes hexBytes(std::string_view hex) {
    Bytes bytes;
    // Holds the first digit of a pair, or -1 when none is waiting. For "4f", high becomes 4, then
    // 4 << 4 | 15 gives 0x4F. Whitespace is skipped without touching it, so it may even split a
    // pair.
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int value;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        else throw std::invalid_argument("not a hexadecimal digit");
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("an odd number of hexadecimal digits");
    return bytes;
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Tags carry no length of their own, so a tag of another size would shift everything after it; it
// is refused before anything is appended.
KeybagWriter& KeybagWriter::bytes(std::string_view tag, std::span<const std::uint8_t> value) {
    if (tag.size() != 4) throw std::invalid_argument("a keybag tag has 4 characters");
    data_.insert(data_.end(), tag.begin(), tag.end());
    const auto length = static_cast<std::uint32_t>(value.size());
    // Most significant byte first: a length of 20 is written as 00 00 00 14. The shift must be
    // signed, since the loop ends when it drops below zero.
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(length >> shift));
    data_.insert(data_.end(), value.begin(), value.end());
    return *this;
}

// Goes through bytes, so the value gets a length field of 4 and the whole record takes 12 bytes.
KeybagWriter& KeybagWriter::number(std::string_view tag, std::uint32_t value) {
    const Bytes bigEndian{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return bytes(tag, bigEndian);
}

// Adds neither tag nor length, so the caller is responsible for how the result reads as records.
KeybagWriter& KeybagWriter::raw(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

KeybagFixture sampleKeybagFixture(std::string password) {
    KeybagFixture fixture;
    fixture.password = std::move(password);
    fixture.salt = patternBytes(20, 101);
    fixture.iterations = 10;
    fixture.dataProtectionSalt = patternBytes(20, 102);
    fixture.dataProtectionIterations = 20;
    for (std::uint32_t protectionClass = 1; protectionClass <= 4; ++protectionClass) {
        // Class 3 gets wrap 3 and the others wrap 2; both values have the bit that makes
        // buildKeybag wrap the real key.
        fixture.classes.push_back({protectionClass, protectionClass == 3 ? 3u : 2u, patternBytes(32, protectionClass)});
    }
    // Wrap 1 lacks that bit, so this key stays in the fixture and does not reach the keybag bytes.
    fixture.classes.push_back({5, 1, patternBytes(32, 5)});
    return fixture;
}

// With both data protection fields set, the password first goes through SHA-256 rounds with their
// salt, and that result serves as the password for the SHA-1 rounds. Swapping the stages would
// give a different key. If either field is missing, only the SHA-1 stage runs.
Bytes derivePasscodeKey(const KeybagFixture& fixture) {
    const Bytes password = textBytes(fixture.password);
    if (fixture.dataProtectionSalt && fixture.dataProtectionIterations) {
        const Bytes intermediate =
            pbkdf2(password, *fixture.dataProtectionSalt, *fixture.dataProtectionIterations, EVP_sha256());
        return pbkdf2(intermediate, fixture.salt, fixture.iterations, EVP_sha1());
    }
    return pbkdf2(password, fixture.salt, fixture.iterations, EVP_sha1());
}

Bytes buildKeybag(const KeybagFixture& fixture) {
    const Bytes passcodeKey = derivePasscodeKey(fixture);
    KeybagWriter writer;
    writer.number("VERS", 3).number("TYPE", 1).bytes("UUID", patternBytes(16, 900)).bytes("HMCK", patternBytes(40, 901));
    writer.number("WRAP", 0).bytes("SALT", fixture.salt).number("ITER", fixture.iterations);
    // The same condition as in derivePasscodeKey: the records must announce two stages exactly
    // when the key was derived in two.
    if (fixture.dataProtectionSalt && fixture.dataProtectionIterations) {
        writer.number("DPWT", 1).number("DPIC", *fixture.dataProtectionIterations).bytes("DPSL", *fixture.dataProtectionSalt);
    }
    for (const ClassKeyFixture& entry : fixture.classes) {
        writer.bytes("UUID", patternBytes(16, 1000 + entry.protectionClass))
            .number("CLAS", entry.protectionClass)
            .number("WRAP", entry.wrap)
            .number("KTYP", 0);
        // Tests one bit: 2 and 3 have it, 1 does not.
        if (entry.wrap & 2) {
            writer.bytes("WPKY", aesKeyWrap(entry.key, passcodeKey));
        } else {
            // 40 bytes, the length a wrapped 32-byte key would have, so the record's size does not
            // differ from the others.
            writer.bytes("WPKY", patternBytes(40, 2000 + entry.protectionClass));
        }
    }
    return writer.data();
}

// The result is 8 bytes longer than the key, as RFC 3394 adds one 64-bit block.
Bytes aesKeyWrap(std::span<const std::uint8_t> key, std::span<const std::uint8_t> kek) {
    auto keyBuffer = backupkit::SecureBytes::copyOf(key);
    auto kekBuffer = backupkit::SecureBytes::copyOf(kek);
    return backupkit::AESKeyWrap::wrap(*keyBuffer, *kekBuffer);
}

Bytes wrappedKeyRecord(std::uint32_t protectionClass, std::span<const std::uint8_t> fileKey,
                       std::span<const std::uint8_t> classKey) {
    Bytes record;
    // Least significant byte first, unlike the keybag's numbers: class 3 becomes 03 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<std::uint8_t>(protectionClass >> shift));
    const Bytes wrapped = aesKeyWrap(fileKey, classKey);
    record.insert(record.end(), wrapped.begin(), wrapped.end());
    return record;
}

// Padding is always added: 20 bytes become 32, 16 also become 32, and an empty file becomes one
// block of 16.
Bytes encryptBackupFile(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key) {
    return encrypt(plaintext, key, true);
}

// A plaintext that is not a multiple of 16 bytes makes finishInto throw.
Bytes encryptBlocks(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key) {
    return encrypt(plaintext, key, false);
}

// The context is held as void* so that the header needs no OpenSSL types; the other members cast
// it back. If newEncryptor throws, no object exists and nothing is left to free.
BackupFileEncryptor::BackupFileEncryptor(std::span<const std::uint8_t> key) : context_(newEncryptor(key, true)) {}

BackupFileEncryptor::~BackupFileEncryptor() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

void BackupFileEncryptor::update(std::span<const std::uint8_t> plaintext, Bytes& out) {
    encryptInto(static_cast<EVP_CIPHER_CTX*>(context_), plaintext, out);
}

// Call once, after the last update: OpenSSL allows no further updates on a finished context.
void BackupFileEncryptor::finish(Bytes& out) { finishInto(static_cast<EVP_CIPHER_CTX*>(context_), out); }

}  // namespace cobaltmere::testsupport
