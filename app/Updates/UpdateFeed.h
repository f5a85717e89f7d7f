#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The update feed: a small JSON document that names the newest version and where its package is,
// published with a detached Ed25519 signature over its exact bytes. Nothing in a feed is trusted
// before the signature is checked against the key the build carries.
//
//   {"version": "0.2.0", "build": "020", "notes": "What is new, as plain text.",
//    "url": "https://cobaltmere.app/download/cobaltmere_0.2.0_amd64.deb",
//    "length": 12345678, "sha256": "<64 lowercase hex digits>"}
//
// The signature is published beside the feed, at the feed's address followed by ".sig", as the
// 64 signature bytes in base64 (white space around it ignored).
namespace cobaltmere::app::UpdateFeed {

// A feed, a signature or a download that is refused. what() is a plain sentence.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaximumFeedBytes = 256 * 1024;
inline constexpr std::size_t kMaximumSignatureBytes = 1024;
inline constexpr std::uint64_t kMaximumPackageBytes = 2ull * 1024 * 1024 * 1024;

struct Item {
    std::string version;  // digits joined by dots, at most 32 characters
    std::string build;    // may be empty
    std::string notes;    // plain text, never markup
    std::string url;      // https, with a host
    std::uint64_t length = 0;
    std::string sha256;   // 64 lowercase hexadecimal digits
    bool operator==(const Item&) const = default;
};

// Whether `signatureText` (base64) is an Ed25519 signature of `feed` under `publicKey` (the 32
// key bytes in base64). Throws Refused: "The update key of this build is not a valid Ed25519 key."
// or "The update feed's signature does not match it." (also for a signature that does not decode).
void verify(std::string_view feed, std::string_view signatureText, std::string_view publicKey);

// The feed's item. Throws Refused "The update feed could not be read." for anything that is not a
// feed of the shape above.
Item parse(std::string_view feed);

// Compares versions made of decimal numbers joined by dots, numerically ("0.10" after "0.9");
// negative, zero or positive.
int compareVersions(std::string_view first, std::string_view second);

// The file name a package is saved under: the last part of its address's path, kept only when it
// is a plain name (letters, digits, ".", "_", "-", "+", "~"), else "Cobaltmere-<version>.deb".
std::string fileNameFor(const Item& item);
// The address of a feed's signature: the feed's address with ".sig" after its path, its query
// (a token, a channel) kept after that.
std::string signatureURL(const std::string& feedURL);
// The sentence a download stopped on purpose ends with; it is never shown.
inline constexpr const char* kDownloadCancelled = "The download was cancelled.";

}  // namespace cobaltmere::app::UpdateFeed
