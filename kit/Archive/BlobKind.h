#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The coarse kind of a stored attachment file, decided once per stored file from its declared
// type, else its MIME type, else its first bytes, and stored as a word in attachment_blob.kind.
// Pure functions; safe from any thread.
namespace cobaltmere::archive {

enum class BlobKind { image, video, audio, pdf, contact, other };

// Every kind, in declaration order.
inline constexpr std::array<BlobKind, 6> kAllBlobKinds = {
    BlobKind::image, BlobKind::video, BlobKind::audio, BlobKind::pdf, BlobKind::contact, BlobKind::other,
};

// The stored word: "image", "video", "audio", "pdf", "contact", "other".
std::string_view toText(BlobKind kind);
// Exactly one of the six words (case-sensitive), else nothing.
std::optional<BlobKind> blobKindFromText(std::string_view word);

// The UTI's kind when it is known, else the MIME type's, else the header's; never nothing.
// A UTI or MIME type that is present but not recognised falls through to the next rule.
BlobKind detectBlobKind(std::optional<std::string_view> uti, std::optional<std::string_view> mime,
                        std::span<const std::uint8_t> header);
// The whole UTI, compared without case against a fixed table; no conformance or prefix test.
std::optional<BlobKind> blobKindFromUTI(std::string_view uti);
// "image/", "video/", "audio/" prefixes, "application/pdf", "text/vcard", "text/x-vcard"
// (without case; no parameters allowed after the exact types).
std::optional<BlobKind> blobKindFromMIME(std::string_view mime);
// Signatures within the first 32 bytes; other when nothing matches.
BlobKind blobKindFromMagic(std::span<const std::uint8_t> header);

}  // namespace cobaltmere::archive
