/*
 * Sorts an attachment into a coarse kind from three sources of evidence, tried in turn: declared
 * type, MIME type, leading bytes. The first two lookups return nothing when they don't recognise
 * their input, which passes control to the next. The byte check comes last and always answers,
 * with other as its fallback. The same words used for storage are read back through toText, so
 * both directions share one list.
 */
#include "Archive/BlobKind.h"

#include <algorithm>
#include <string>

namespace cobaltmere::archive {

namespace {

// Signatures must end within this window or they can never match. The furthest one tested here
// ends at byte 12.
constexpr std::size_t kMagicWindow = 32;

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return lowered;
}

struct UTIRow {
    std::string_view uti;
    BlobKind kind;
};

// Entries must be written in lower case, because the lookup lowercases its input but not the
// table.
constexpr UTIRow kUTIs[] = {
    {"public.png", BlobKind::image},
    {"public.jpeg", BlobKind::image},
    {"public.heic", BlobKind::image},
    {"public.heif", BlobKind::image},
    {"com.compuserve.gif", BlobKind::image},
    {"public.tiff", BlobKind::image},
    {"org.webmproject.webp", BlobKind::image},
    {"public.image", BlobKind::image},
    {"com.apple.private.auto-loop-gif", BlobKind::image},
    {"public.camera-raw-image", BlobKind::image},
    {"com.apple.quicktime-movie", BlobKind::video},
    {"public.mpeg-4", BlobKind::video},
    {"public.movie", BlobKind::video},
    {"public.video", BlobKind::video},
    {"public.avi", BlobKind::video},
    {"public.3gpp", BlobKind::video},
    {"com.apple.coreaudio-format", BlobKind::audio},
    {"com.apple.m4a-audio", BlobKind::audio},
    {"public.mp3", BlobKind::audio},
    {"public.audio", BlobKind::audio},
    {"public.aiff-audio", BlobKind::audio},
    {"com.microsoft.waveform-audio", BlobKind::audio},
    {"org.3gpp.adaptive-multi-rate-audio", BlobKind::audio},
    {"com.adobe.pdf", BlobKind::pdf},
    {"public.vcard", BlobKind::contact},
};

// Text signatures are compared as their ASCII bytes.
class Header {
public:
    // Clamping with min lets a caller pass a header of any length, including an empty one.
    explicit Header(std::span<const std::uint8_t> bytes) : bytes_(bytes.first(std::min(bytes.size(), kMagicWindow))) {}

    bool has(std::size_t offset, std::string_view pattern) const {
        // A header too short for the pattern is a plain non-match: "WEBP" at offset 8 needs at
        // least 12 bytes.
        if (bytes_.size() < offset + pattern.size()) {
            return false;
        }
        // The cast matters for bytes above 0x7F: where char is signed, '\xFF' is -1 and would not
        // equal the stored 255.
        return std::equal(pattern.begin(), pattern.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                          [](char expected, std::uint8_t actual) { return static_cast<std::uint8_t>(expected) == actual; });
    }
    std::size_t size() const { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::string_view toText(BlobKind kind) {
    switch (kind) {
        case BlobKind::image: return "image";
        case BlobKind::video: return "video";
        case BlobKind::audio: return "audio";
        case BlobKind::pdf: return "pdf";
        case BlobKind::contact: return "contact";
        case BlobKind::other: return "other";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new kind is left out.
    return "other";
}

// Searches kAllBlobKinds through toText, so a new kind must be added to both or its stored word
// will not read back.
std::optional<BlobKind> blobKindFromText(std::string_view word) {
    for (const BlobKind kind : kAllBlobKinds) {
        if (toText(kind) == word) {
            return kind;
        }
    }
    return std::nullopt;
}

BlobKind detectBlobKind(std::optional<std::string_view> uti, std::optional<std::string_view> mime,
                        std::span<const std::uint8_t> header) {
    // An absent type and an unrecognised one act alike. A recognised type wins even if the bytes
    // disagree: "public.png" gives image whatever the header holds.
    if (uti) {
        if (const auto kind = blobKindFromUTI(*uti)) {
            return *kind;
        }
    }
    if (mime) {
        if (const auto kind = blobKindFromMIME(*mime)) {
            return *kind;
        }
    }
    return blobKindFromMagic(header);
}

std::optional<BlobKind> blobKindFromUTI(std::string_view uti) {
    const std::string lowered = asciiLowercased(uti);
    for (const UTIRow& row : kUTIs) {
        if (row.uti == lowered) {
            return row.kind;
        }
    }
    return std::nullopt;
}

std::optional<BlobKind> blobKindFromMIME(std::string_view mime) {
    const std::string lowered = asciiLowercased(mime);
    if (lowered.starts_with("image/")) return BlobKind::image;
    if (lowered.starts_with("video/")) return BlobKind::video;
    if (lowered.starts_with("audio/")) return BlobKind::audio;
    // Whole-string comparison, so "application/pdf; name=x" gives nothing and detection moves on
    // to the bytes.
    if (lowered == "application/pdf") return BlobKind::pdf;
    if (lowered == "text/vcard" || lowered == "text/x-vcard") return BlobKind::contact;
    return std::nullopt;
}

BlobKind blobKindFromMagic(std::span<const std::uint8_t> bytes) {
    const Header header(bytes);
    // RIFF is a container shared by several formats, so the tag at offset 8 decides: WEBP is an
    // image here, WAVE is audio further down, and another tag ends as other.
    if (header.has(0, "\x89PNG") || header.has(0, "\xFF\xD8\xFF") || header.has(0, "GIF8") ||
        (header.has(0, "RIFF") && header.has(8, "WEBP"))) {
        return BlobKind::image;
    }
    // In this container family a four-byte size comes before "ftyp" and the main brand follows at
    // offset 8. Images and audio share the layout with video, so their brands are tested first and
    // the rest count as video.
    if (header.has(4, "ftyp")) {
        for (const std::string_view brand : {"heic", "heix", "mif1", "msf1", "avif"}) {
            if (header.has(8, brand)) return BlobKind::image;
        }
        // The trailing space belongs to the four-character brand.
        if (header.has(8, "M4A ") || header.has(8, "M4B ")) return BlobKind::audio;
        return BlobKind::video;
    }
    // QuickTime files may lack "ftyp" and open directly with one of these atoms.
    if (header.has(4, "moov") || header.has(4, "mdat") || header.has(4, "wide")) return BlobKind::video;
    if (header.has(0, "%PDF")) return BlobKind::pdf;
    if (header.has(0, "caff") || header.has(0, "ID3") || header.has(0, "#!AMR") ||
        (header.has(0, "RIFF") && header.has(8, "WAVE"))) {
        return BlobKind::audio;
    }
    if (header.has(0, "BEGIN:VCARD")) return BlobKind::contact;
    return BlobKind::other;
}

}  // namespace cobaltmere::archive
