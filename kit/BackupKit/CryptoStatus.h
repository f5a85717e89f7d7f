#pragma once

#include <cstdint>

namespace cobaltmere::backupkit {

// Status codes carried by BackupKitError::cryptoFailure. The error's sentence names CommonCrypto
// ("... failed with CommonCrypto status N") and people compare those numbers with what the Mac
// build reported, so the OpenSSL-backed operations here report their failures in the same
// numbering instead of OpenSSL's own queue of error codes.
namespace CryptoStatus {
inline constexpr std::int32_t success = 0;
// An argument the library refused (an iteration count beyond what OpenSSL takes, a bad length).
inline constexpr std::int32_t paramError = -4300;
// The library could not allocate its context.
inline constexpr std::int32_t memoryFailure = -4302;
// A key unwrap whose integrity check failed; never carried by an error, AESKeyWrap returns it
// as UnwrapResult::integrityCheckFailed instead.
inline constexpr std::int32_t decodeError = -4304;
// The library refused an operation for a reason it does not tell apart.
inline constexpr std::int32_t unspecifiedError = -4308;
}  // namespace CryptoStatus

}  // namespace cobaltmere::backupkit
