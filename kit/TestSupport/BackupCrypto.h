#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Builders of encrypted-backup material from known keys and passwords: keybags, wrapped keys and
// files encrypted as a backup stores them. Key derivation and file encryption here call OpenSSL
// directly, apart from the code under test; key wrapping uses BackupKit's AESKeyWrap::wrap, which
// is checked against RFC 3394's published vectors.
namespace cobaltmere::testsupport {

using Bytes = std::vector<std::uint8_t>;

// Deterministic filler bytes: the same count and seed always give the same bytes.
Bytes patternBytes(std::size_t count, std::uint32_t seed);
// Bytes spelled in hexadecimal (whitespace ignored); throws std::invalid_argument otherwise.
Bytes hexBytes(std::string_view hex);
Bytes textBytes(std::string_view text);

// Writes keybag records: a 4-character tag, a 4-byte big-endian length, the value.
class KeybagWriter {
public:
    KeybagWriter& bytes(std::string_view tag, std::span<const std::uint8_t> value);
    // A 4-byte big-endian number.
    KeybagWriter& number(std::string_view tag, std::uint32_t value);
    // Any bytes at all (a damaged record, stray bytes at the end).
    KeybagWriter& raw(std::span<const std::uint8_t> bytes);
    const Bytes& data() const { return data_; }

private:
    Bytes data_;
};

struct ClassKeyFixture {
    std::uint32_t protectionClass = 0;
    // 2 (passcode) or 3 (device and passcode): wrapped under the password's key. 1 (device only):
    // WPKY holds filler that no password opens, as on a real phone.
    std::uint32_t wrap = 2;
    // The class key in the clear (32 bytes).
    Bytes key;
};

struct KeybagFixture {
    std::string password;
    Bytes salt;
    std::uint32_t iterations = 1;
    // Both or neither: the two-stage derivation.
    std::optional<Bytes> dataProtectionSalt;
    std::optional<std::uint32_t> dataProtectionIterations;
    std::vector<ClassKeyFixture> classes;
};

// A fixture with small iteration counts, both derivation stages and passcode-wrapped classes 1 to 4
// plus device-only class 5, each key from patternBytes(32, class).
KeybagFixture sampleKeybagFixture(std::string password);

// The 32-byte key the password derives under the fixture's parameters.
Bytes derivePasscodeKey(const KeybagFixture& fixture);
// The keybag bytes: header (VERS, TYPE, UUID, HMCK, WRAP, SALT, ITER, then DPWT, DPIC, DPSL when
// two-stage), then per class UUID, CLAS, WRAP, KTYP, WPKY.
Bytes buildKeybag(const KeybagFixture& fixture);

// RFC 3394 wrap with the default initial value.
Bytes aesKeyWrap(std::span<const std::uint8_t> key, std::span<const std::uint8_t> kek);
// The 44-byte stored form of a file key wrapped under its class key: the class little-endian,
// then the 40 wrapped bytes.
Bytes wrappedKeyRecord(std::uint32_t protectionClass, std::span<const std::uint8_t> fileKey,
                       std::span<const std::uint8_t> classKey);

// A file as an encrypted backup stores it: AES-256-CBC, all-zero initialisation vector, PKCS#7.
Bytes encryptBackupFile(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key);
// AES-256-CBC with a zero vector and no padding: `plaintext` must be whole blocks. For building
// files whose last block ends in chosen (also invalid) padding.
Bytes encryptBlocks(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key);

// The same encryption in pieces, for files too large to hold in memory.
class BackupFileEncryptor {
public:
    explicit BackupFileEncryptor(std::span<const std::uint8_t> key);
    ~BackupFileEncryptor();
    BackupFileEncryptor(const BackupFileEncryptor&) = delete;
    BackupFileEncryptor& operator=(const BackupFileEncryptor&) = delete;

    // Appends to `out` the ciphertext that `plaintext` completes.
    void update(std::span<const std::uint8_t> plaintext, Bytes& out);
    // Appends the last block with its padding.
    void finish(Bytes& out);

private:
    void* context_;
};

}  // namespace cobaltmere::testsupport
