#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the application and its media helper (cobaltmere-media) say to each other over a pipe.
// Every message is a frame: a 32-bit little-endian length, then that many bytes. A request is
// one frame of JSON; a reply is a frame of JSON followed by a frame of pixels (empty unless the
// reply carries an image). The helper answers one request at a time, in order.
namespace cobaltmere::app::media {

// AddressSanitizer reserves terabytes of address space for its shadow as a program starts, so in
// a build under it (never one that ships) the helpers run without their address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLimitsAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kLimitsAddressSpace = false;
#else
inline constexpr bool kLimitsAddressSpace = true;
#endif
#else
inline constexpr bool kLimitsAddressSpace = true;
#endif

enum class Operation {
    // The upright pixel size, read from the file's header and its orientation or display matrix.
    size,
    // An upright sRGB picture whose longest side is at most `maxPixel`: the whole picture of a
    // photo, the embedded thumbnail of a HEIC when it is large enough, a frame of a video, the
    // first page of a PDF.
    thumbnail,
    // An upright sRGB picture of a photo downsampled to `maxPixel` on its longest side.
    decode,
    // The playing time of audio or video, in seconds.
    duration,
    // A page of a PDF (`page`, from 0) whose longest side is at most `maxPixel`, on white, and
    // the document's page count.
    page,
    // The start of a plain text file as text: UTF-8, or UTF-16 or UTF-32 from a byte-order mark;
    // the whole characters of at most its first kMaximumTextBytes once made UTF-8, what does not
    // decode replaced. A file that is not text gives a reply that is not ok, carrying kNotText.
    text,
    // Test builds of the helper only: it crashes, or stops answering, or reports in `text`
    // what its confinement lets it do (JSON: "socket" and "execve" the errno of each attempt,
    // 0 when it succeeded; "environment" the names of its variables).
    crashForTesting,
    hangForTesting,
    probeForTesting,
};

std::string_view toText(Operation operation);
std::optional<Operation> operationFromText(std::string_view text);

struct MediaRequest {
    Operation operation = Operation::size;
    std::string path{};
    // The attachment's kind word ("image", "video", "audio", "pdf", …) and its UTI or MIME type:
    // hints for a stored file that has no extension. The file's own first bytes come first.
    std::string kind{};
    std::string typeHint{};
    int maxPixel = 0;
    // The slot of the shared pixel buffer the reply's pixels may be put in, or -1 for the pipe.
    int pixelSlot = -1;
    // The page of Operation::page, from 0.
    int page = 0;
    // The stored file's SHA-256 in hex, when the caller knows it: a request for a file whose
    // same request once failed or met a limit is answered at once from that memory. Never sent.
    std::string digest{};
};

struct MediaReply {
    // False when the helper could not make what was asked (an unreadable or unknown file).
    bool ok = false;
    QSize size{};
    double seconds = 0;
    // Format_RGB32 for opaque pictures, Format_ARGB32_Premultiplied for those with alpha.
    QImage image{};
    // The page count of a PDF (Operation::page).
    int pages = 0;
    // The text of Operation::text and Operation::probeForTesting.
    std::string text{};
    // The encoding a text was read in when it was chosen by detection, not UTF-8 or a byte-order
    // mark: ICU's name for it ("Shift_JIS", "ISO-8859-1"); empty otherwise.
    std::string encoding{};
    // Another encoding whose reading of the text is as likely as `encoding`'s; empty when the
    // choice is clear.
    std::string otherEncoding{};
    // A child's first reply only: the confinement layers it could not put in place, ", "
    // between them; empty when all are in place.
    std::string missingLayers{};
};

// The longest text a reply carries.
inline constexpr std::size_t kMaximumTextBytes = 256 * 1024;
// The reason a text reply that is not ok gives for a file that holds no text (NUL characters).
inline constexpr std::string_view kNotText = "not text";
// The longest name of an encoding a reply carries: letters, digits, '-' and '_' only.
inline constexpr std::size_t kMaximumEncodingBytes = 32;
// The longest list of missing confinement layers a reply carries.
inline constexpr std::size_t kMaximumMissingLayersBytes = 1024;

// A frame of pixels is refused beyond this length: no reply the helper sends legitimately comes
// near it.
inline constexpr std::uint32_t kMaximumFrameBytes = 512u * 1024 * 1024;
// A frame of JSON (a reply's header, a request, a reach) is refused beyond this length, from its
// length alone, before any of it is read: a reply's texts at their longest with every byte
// written as an escape ("\u0001", six bytes), and room for the small fields. A request's path
// and a reach's folders are far shorter than a text.
inline constexpr std::uint32_t kMaximumHeaderBytes =
    6 * (kMaximumTextBytes + kMaximumMissingLayersBytes) + 64 * 1024;
// Requests ask for at most this many pixels on the longest side.
inline constexpr int kMaximumPixelSide = 8192;
// A child may be given a buffer shared with the application, as descriptor 3, of
// kPixelSlots slots of kPixelSlotBytes each: a picture that fits its request's slot is put
// there instead of being copied through the pipe, and the reply's pixel frame is empty.
inline constexpr int kPixelBufferDescriptor = 3;
inline constexpr int kPixelSlots = 4;
inline constexpr std::size_t kPixelSlotBytes = std::size_t{1} << 20;

// What a helper may reach of the file system: the folders whose files it reads (the attachment
// store, the preview copies) and the one folder it writes (its own cache folder). The first frame
// a helper is sent says it, before any request; the helper walls itself in to it for good.
struct MediaReach {
    std::vector<std::string> readable{};
    std::string writable{};
};

std::string encodeReach(const MediaReach& reach);
// Nothing for text that is not a reach frame.
std::optional<MediaReach> decodeReach(std::string_view text);

std::string encodeRequest(const MediaRequest& request);
// Nothing for text that is not a request.
std::optional<MediaRequest> decodeRequest(std::string_view text);

// The JSON header of a reply and its pixel frame.
std::string encodeReplyHeader(const MediaReply& reply, bool inSlot = false);
std::string replyPixels(const MediaReply& reply);
// The longest playing time a reply gives: what FFmpeg's count of microseconds can hold.
inline constexpr double kLongestSeconds = 9.2e12;

// The longest side of the picture a reply to `request` may hold: its `maxPixel`, or
// kMaximumPixelSide when it asks for no side; 0 for an operation whose reply holds no picture.
int largestReplySide(const MediaRequest& request);

// A reply read from its header: the image, when the header announces one, is allocated (not
// filled) and `pixelBytes` is the length its pixel frame must have. Nothing when the header is
// not one, or when it is not held to `asked`, the request it answers; both are seen before
// anything of the header is built or any picture allocated. A header is an object of the
// protocol's members only, with one object inside (the image) and no arrays, a text only in a
// member that holds one and no longer than it holds, no number longer than any a helper
// writes, no whitespace outside its texts (a helper writes none). What a reply may hold,
// operation by operation (a reply that is not ok may carry a text, the helper's reason):
//   size       a size; no picture, no pages, no duration, no text.
//   thumbnail  when ok, its picture, no larger than largestReplySide() on either side (a photo's
//              thumbnail, a video's poster frame, a PDF's first page); no pages, no duration.
//   decode     the same: a photo downsampled to the side asked for.
//   duration   a duration from 0 to kLongestSeconds; no picture, no pages. No waveform or
//              other data of a sound comes from the helper.
//   page       when ok, its picture as a thumbnail's and a page count beyond the page asked for;
//              no duration.
//   text       a text of at most kMaximumTextBytes and, when ok, the name of the encoding it was
//              read in and of another it may be in; nothing else.
//   the test operations: a probe's text; nothing else.
struct ReplyShell {
    MediaReply reply;
    std::size_t pixelBytes = 0;
    // The pixels are in the request's slot of the shared buffer, not in the pixel frame.
    bool inSlot = false;
};
std::optional<ReplyShell> decodeReplyHeader(std::string_view header, const MediaRequest& asked);
// Nothing when the header is not one held to `asked` or the pixels do not match it.
std::optional<MediaReply> decodeReply(std::string_view header, std::string_view pixels, const MediaRequest& asked);

// Writes both frames of a reply, the pixels straight from the image, or into `slot` (the
// request's slot of the shared buffer, or null) when they fit it; false on error.
bool writeReply(int fd, const MediaReply& reply, unsigned char* slot = nullptr);

// Blocking I/O of JSON frames on a file descriptor; false on end of file or error, and for a
// frame longer than kMaximumHeaderBytes, which is neither written nor read.
bool writeFrame(int fd, std::string_view bytes);
bool readFrame(int fd, std::string& bytes);

}  // namespace cobaltmere::app::media
