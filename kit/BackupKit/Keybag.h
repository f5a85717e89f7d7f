#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cobaltmere::backupkit {

// An encrypted backup's keybag (the "BackupKeyBag" value of its manifest property list), parsed
// and validated: the parameters that turn the backup password into a key, and one record per
// data-protection class with that class's key, wrapped. Nothing in it is secret by itself.
//
// The bytes are tag-length-value records (4 printable ASCII tag bytes, a 4-byte big-endian
// length, the value) with nothing between and after them. Numbers are 4-byte big-endian values.
// The first "UUID" is the keybag's own, every later one opens a class record; a "WRAP" before the
// first class record is the keybag's own. Unknown tags are header tags: accepted once, ignored.
class Keybag {
public:
    static constexpr std::uint32_t maximumIterations = 1'000'000;
    static constexpr std::uint32_t maximumDataProtectionIterations = 20'000'000;

    // Bit values of `wrap`.
    enum WrapFlag : std::uint32_t { device = 1, passcode = 2 };

    struct ClassKeyRecord {
        std::vector<std::uint8_t> uuid;
        std::uint32_t protectionClass = 0;
        std::uint32_t wrap = 0;
        std::optional<std::uint32_t> keyType;
        std::optional<std::vector<std::uint8_t>> wrappedKey;
        std::optional<std::vector<std::uint8_t>> publicKey;

        // Whether the class key is wrapped with the key derived from the backup password.
        bool isWrappedWithPasscode() const { return (wrap & passcode) != 0; }

        friend bool operator==(const ClassKeyRecord&, const ClassKeyRecord&) = default;
    };

    // Parses and validates the keybag. The first defect ends parsing with
    // BackupKitError::keybagMalformed (the defect in a short text, for example "no SALT" or
    // "SALT appears twice") or, for an "ITER" outside 1...1,000,000 or a "DPIC" outside
    // 1...20,000,000, BackupKitError::keybagIterationCountOutOfRange.
    explicit Keybag(std::span<const std::uint8_t> parsing);

    const std::optional<std::uint32_t>& version() const { return version_; }
    const std::optional<std::uint32_t>& type() const { return type_; }
    const std::optional<std::vector<std::uint8_t>>& uuid() const { return uuid_; }
    const std::optional<std::vector<std::uint8_t>>& hmck() const { return hmck_; }
    const std::optional<std::uint32_t>& wrap() const { return wrap_; }
    // Never empty.
    const std::vector<std::uint8_t>& salt() const { return salt_; }
    // 1...maximumIterations.
    std::uint32_t iterations() const { return iterations_; }
    const std::optional<std::uint32_t>& dataProtectionWrapType() const { return dataProtectionWrapType_; }
    // Present together with dataProtectionSalt or not at all; 1...maximumDataProtectionIterations.
    const std::optional<std::uint32_t>& dataProtectionIterations() const { return dataProtectionIterations_; }
    // Never empty when present.
    const std::optional<std::vector<std::uint8_t>>& dataProtectionSalt() const { return dataProtectionSalt_; }
    // In file order; each protection class at most once, none of them 0.
    const std::vector<ClassKeyRecord>& classKeys() const { return classKeys_; }

    // Whether the password goes through PBKDF2-HMAC-SHA256 before PBKDF2-HMAC-SHA1.
    bool usesTwoStageDerivation() const { return dataProtectionIterations_.has_value(); }

    friend bool operator==(const Keybag&, const Keybag&) = default;

private:
    std::optional<std::uint32_t> version_;
    std::optional<std::uint32_t> type_;
    std::optional<std::vector<std::uint8_t>> uuid_;
    std::optional<std::vector<std::uint8_t>> hmck_;
    std::optional<std::uint32_t> wrap_;
    std::vector<std::uint8_t> salt_;
    std::uint32_t iterations_ = 0;
    std::optional<std::uint32_t> dataProtectionWrapType_;
    std::optional<std::uint32_t> dataProtectionIterations_;
    std::optional<std::vector<std::uint8_t>> dataProtectionSalt_;
    std::vector<ClassKeyRecord> classKeys_;
};

}  // namespace cobaltmere::backupkit
