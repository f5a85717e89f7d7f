/*
 * Checks how blob kinds are turned into words and back, and how a kind is worked out from a UTI, a
 * MIME type or the first bytes of a file. The tables of cases cover each lookup on its own, near
 * misses included; the last test covers detectBlobKind, which tries the three in turn. The UTI and
 * MIME lookups answer nullopt when they do not recognise their input, whereas the look at the
 * bytes answers "other".
 */
#include "Archive/BlobKind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::archive {
namespace {

// Copies the characters as bytes. A plain literal passed here ends at its first NUL, so content
// with zero bytes must come as a std::string built with an explicit length.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(BlobKind, WordsRoundTripCaseSensitively) {
    const char* words[] = {"image", "video", "audio", "pdf", "contact", "other"};
    // Every kind, each once, in this order: a kind missing from the list fails here.
    ASSERT_EQ(kAllBlobKinds.size(), std::size(words));
    for (std::size_t index = 0; index < std::size(words); ++index) {
        EXPECT_EQ(toText(kAllBlobKinds[index]), words[index]);
        EXPECT_EQ(blobKindFromText(words[index]), kAllBlobKinds[index]);
    }
    // An unknown word gives nullopt, not BlobKind::other, which has a word of its own.
    EXPECT_EQ(blobKindFromText("Image"), std::nullopt);
    EXPECT_EQ(blobKindFromText(""), std::nullopt);
}

TEST(BlobKind, FromUTIMatchesTheWholeIdentifierWithoutCase) {
    struct Case {
        std::string_view uti;
        std::optional<BlobKind> expected;
    };
    // "public.jpeg2" and "public.jpe" show that neither a longer nor a shorter identifier matches.
    // "public.data" gives nullopt, which lets detectBlobKind go on to the MIME type.
    const Case cases[] = {
        {"public.jpeg", BlobKind::image},
        {"PUBLIC.JPEG", BlobKind::image},
        {"public.jpeg2", std::nullopt},
        {"public.jpe", std::nullopt},
        {"com.apple.private.auto-loop-gif", BlobKind::image},
        {"public.camera-raw-image", BlobKind::image},
        {"com.apple.quicktime-movie", BlobKind::video},
        {"public.3gpp", BlobKind::video},
        {"org.3gpp.adaptive-multi-rate-audio", BlobKind::audio},
        {"com.microsoft.waveform-audio", BlobKind::audio},
        {"com.adobe.pdf", BlobKind::pdf},
        {"public.vcard", BlobKind::contact},
        {"public.data", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blobKindFromUTI(c.uti), c.expected) << c.uti;
    }
}

TEST(BlobKind, FromMIMEUsesPrefixesAndExactTypes) {
    struct Case {
        std::string_view mime;
        std::optional<BlobKind> expected;
    };
    // For image, video and audio the part up to the slash is enough, so "image" without a slash
    // fails. PDF and vCard types must match whole, so an added "; charset=..." makes them unknown.
    const Case cases[] = {
        {"image/heic", BlobKind::image},
        {"IMAGE/PNG", BlobKind::image},
        {"video/quicktime", BlobKind::video},
        {"audio/x-m4a", BlobKind::audio},
        {"application/pdf", BlobKind::pdf},
        {"Application/PDF", BlobKind::pdf},
        {"application/pdf; charset=binary", std::nullopt},
        {"text/vcard", BlobKind::contact},
        {"text/x-vcard", BlobKind::contact},
        {"text/vcard; charset=utf-8", std::nullopt},
        {"image", std::nullopt},
        {"application/octet-stream", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blobKindFromMIME(c.mime), c.expected) << c.mime;
    }
}

TEST(BlobKind, FromMagicReadsSignaturesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> header;
        BlobKind expected;
    };
    // The length is needed: without it the string would end at the first NUL and be empty. These
    // four bytes fill the place of the box size that precedes "ftyp", "moov" and the like.
    const std::string zeros4("\0\0\0\0", 4);
    // In RIFF files the form type stands at byte 8, after "RIFF" and a four-byte length, so "RIFF"
    // alone decides nothing. For "ftyp" at byte 4 the brand follows at byte 8, and the brand "M4A
    // " includes its space: "ftypM4A" is only 11 bytes with the zeros, so it falls back to video
    // like any brand not recognised as image or audio.
    const Case cases[] = {
        {"empty", {}, BlobKind::other},
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A}, BlobKind::image},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, BlobKind::image},
        {"JPEG cut short", {0xFF, 0xD8}, BlobKind::other},
        {"GIF", bytes("GIF89a"), BlobKind::image},
        {"GIF without version", bytes("GIF"), BlobKind::other},
        {"WebP", bytes(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), BlobKind::image},
        {"WAVE", bytes(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), BlobKind::audio},
        {"AVI", bytes(std::string("RIFF\x10\0\0\0AVI LIST", 16)), BlobKind::other},
        {"RIFF alone", bytes("RIFF"), BlobKind::other},
        {"HEIC", bytes(zeros4 + "ftypheic"), BlobKind::image},
        {"AVIF", bytes(zeros4 + "ftypavif"), BlobKind::image},
        {"M4A", bytes(zeros4 + "ftypM4A "), BlobKind::audio},
        {"M4B", bytes(zeros4 + "ftypM4B "), BlobKind::audio},
        {"M4A without its space", bytes(zeros4 + "ftypM4A"), BlobKind::video},
        {"QuickTime brand", bytes(zeros4 + "ftypqt  "), BlobKind::video},
        {"ftyp without brand", bytes(zeros4 + "ftyp"), BlobKind::video},
        {"moov", bytes(zeros4 + "moov"), BlobKind::video},
        {"mdat", bytes(zeros4 + "mdat"), BlobKind::video},
        {"wide", bytes(zeros4 + "wide"), BlobKind::video},
        {"PDF", bytes("%PDF-1.7"), BlobKind::pdf},
        {"CAF", bytes("caff"), BlobKind::audio},
        {"MP3", bytes("ID3\x04"), BlobKind::audio},
        {"AMR", bytes("#!AMR\n"), BlobKind::audio},
        {"vCard", bytes("BEGIN:VCARD\r\nVERSION:3.0"), BlobKind::contact},
        {"lowercase vcard", bytes("begin:vcard"), BlobKind::other},
        {"text", bytes("hello"), BlobKind::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blobKindFromMagic(c.header), c.expected) << c.name;
    }
}

TEST(BlobKind, MagicLooksOnlyAtTheFirst32Bytes) {
    std::vector<std::uint8_t> header(40, 0);
    // Puts "ftyp" at bytes 30 to 33, across the 32-byte limit, where it must not be recognised.
    header.insert(header.begin() + 30, {'f', 't', 'y', 'p'});
    EXPECT_EQ(blobKindFromMagic(header), BlobKind::other);
    std::vector<std::uint8_t> longPNG = {0x89, 'P', 'N', 'G'};
    // The signature stays at the start and filler follows up to 4096 bytes, so a long input must
    // work as well as a short header.
    longPNG.resize(4096, 0xAB);
    EXPECT_EQ(blobKindFromMagic(longPNG), BlobKind::image);
}

TEST(BlobKind, DetectFallsThroughUTIThenMIMEThenMagic) {
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
    const std::vector<std::uint8_t> pdf = bytes("%PDF");
    // The inputs contradict each other on purpose, so the result shows which one decided: the UTI
    // says video while both the MIME type and the bytes say image.
    EXPECT_EQ(detectBlobKind("public.mpeg-4", "image/png", png), BlobKind::video);
    // This UTI is not recognised, so the MIME type decides and the PDF bytes are ignored.
    EXPECT_EQ(detectBlobKind("dyn.ah62d4rv4ge80", "image/jpeg", pdf), BlobKind::image);
    EXPECT_EQ(detectBlobKind("dyn.ah62d4rv4ge80", std::nullopt, png), BlobKind::image);
    // A MIME type is present but maps to no kind, so the bytes still get their turn.
    EXPECT_EQ(detectBlobKind(std::nullopt, "application/octet-stream", pdf), BlobKind::pdf);
    EXPECT_EQ(detectBlobKind(std::nullopt, std::nullopt, {}), BlobKind::other);
}

}  // namespace
}  // namespace cobaltmere::archive
