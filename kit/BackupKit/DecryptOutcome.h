#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::backupkit {

// How a decrypted (or copied) file came out. Integrity is reported here, never thrown: each
// caller decides what bad padding or a wrong size means.
struct DecryptOutcome {
    // The problem words, also stored by the importer and carried by BackupKitError::fileNotIntact.
    static constexpr std::string_view paddingInvalidReason = "padding_invalid";
    static constexpr std::string_view sizeMismatchReason = "size_mismatch";

    struct Padding {
        enum class Kind {
            // Valid PKCS#7 padding of `removed` bytes (1 to 16) was found and removed.
            valid,
            // The plain cipher was used.
            notEncrypted,
            // The encrypted file held no bytes at all.
            emptyCiphertext,
            // The last block does not end in valid padding; nothing was removed.
            invalid,
        };

        Kind kind = Kind::notEncrypted;
        int removed = 0;

        static Padding valid(int removed) { return Padding{Kind::valid, removed}; }
        static Padding notEncrypted() { return Padding{Kind::notEncrypted, 0}; }
        static Padding emptyCiphertext() { return Padding{Kind::emptyCiphertext, 0}; }
        static Padding invalid() { return Padding{Kind::invalid, 0}; }

        friend bool operator==(const Padding&, const Padding&) = default;
    };

    // Plaintext bytes produced, after valid padding was removed.
    std::uint64_t plaintextLength = 0;
    // The size the caller expected (usually the file record's); absent when there is none.
    std::optional<std::uint64_t> declaredSize;
    Padding padding;
    // Set when the reader stopped at a limit while the source held more (a file longer than
    // declared is not read to its end): the plaintext is longer than plaintextLength. `length`
    // is its whole length where the source's size tells it (plain files), else absent.
    struct CutShort {
        std::optional<std::uint64_t> length;
        friend bool operator==(const CutShort&, const CutShort&) = default;
    };
    std::optional<CutShort> cutShort = std::nullopt;

    // True unless the padding is invalid (plain and empty files count as valid). The padding
    // of a read cut short is not judged: its last block is not the file's.
    bool paddingIsValid() const { return cutShort || padding.kind != Padding::Kind::invalid; }
    // True without a declared size; otherwise whether it equals the whole plaintext exactly.
    bool sizeMatchesDeclared() const { return !declaredSize || (!cutShort && *declaredSize == plaintextLength); }
    bool isIntact() const { return paddingIsValid() && sizeMatchesDeclared(); }
    // "padding_invalid", else "size_mismatch", else nothing: padding is judged first.
    std::optional<std::string> problemReason() const;

    friend bool operator==(const DecryptOutcome&, const DecryptOutcome&) = default;
};

}  // namespace cobaltmere::backupkit
