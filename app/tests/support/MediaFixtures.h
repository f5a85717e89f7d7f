#pragma once

#include "Archive/Reader/AttachmentModels.h"

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Media files made from their formats for the tests and benchmarks of attachment display, and
// the placing of them in an archive's attachment store. Nothing here is copied from elsewhere.
namespace cobaltmere::app::testing {

// Writes `bytes` as a stored file of the archive at `root` (attachments/sha256/ab/cd/<digest>,
// folders made as needed) and returns its SHA-256 digest in lower-case hex.
std::string storeBlob(const std::filesystem::path& root, std::string_view bytes);

// A verified attachment record of a stored file.
archive::AttachmentInfo storedAttachment(std::int64_t id, const std::string& sha256, std::string kind,
                                         std::optional<std::string> transferName = std::nullopt,
                                         std::optional<std::string> uti = std::nullopt);

// A picture of `width` × `height` whose top half is red and bottom half blue, so a test can
// tell which way up it was drawn.
QImage twoToneImage(int width, int height, bool withAlpha = false);

// A JPEG of the two-tone picture carrying an EXIF orientation (1 to 8) in an APP1 segment.
std::string jpegWithOrientation(int width, int height, int orientation, int quality = 85);
// A PNG of the two-tone picture, with or without an alpha channel.
std::string png(int width, int height, bool withAlpha);

// A HEIC (HEVC still image through libheif's encoder) of the two-tone picture, stored as drawn
// with the `irot`/`imir` boxes of an EXIF-style orientation (1 to 8; 6 turns it a quarter
// clockwise for display), and an embedded thumbnail whose longest side is `thumbnailSide`
// (none when 0). With `greenThumbnail` the thumbnail is plain green instead of the picture, so a
// test can tell which of the two it was shown.
std::string heic(int width, int height, int orientation, int thumbnailSide, int quality = 50,
                 bool greenThumbnail = false);

// A PNG of 16 bits a channel, RGBA, `width` × `height` and all black, written row by row so the
// file is small however large the picture: the kind of file that costs a decoder its limits.
void writeSixteenBitPNG(const std::filesystem::path& path, int width, int height);

// An MP4 of a few frames of the two-tone picture with a display matrix whose rotation is
// `rotationDegrees` as ffprobe reports it: -90 is a phone's portrait video, shown turned a
// quarter clockwise. Written through FFmpeg's libraries into `path`.
void writeRotatedMP4(const std::filesystem::path& path, int width, int height, double rotationDegrees);
// An M4A (AAC in MP4) of a tone `seconds` long, written through FFmpeg's libraries.
void writeM4AAudio(const std::filesystem::path& path, double seconds);
// A one-page PDF drawn with QPdfWriter: a white A6 page with a black bar across its top.
std::string pdfDocument();
// A vCard 3.0 with the given formatted name and structured name lines (left out when empty).
std::string vCard(std::string_view formattedName, std::string_view structuredName);

// How far this process's peak resident memory rose above what it held when this was made: the
// peak starts again from there (Linux's clear_refs) and is read as VmHWM. Every thread counts.
class PeakMemory {
public:
    PeakMemory();
    std::uint64_t growth() const;

private:
    std::uint64_t start_ = 0;
};

}  // namespace cobaltmere::app::testing
