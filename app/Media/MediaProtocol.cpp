/*
 * Encodes and decodes the JSON messages that pass between the application and a helper child, and
 * frames them for a pipe. A frame is a four-byte length, lowest byte first, then that many bytes.
 * A reply is two frames, header then pixels, and the second is empty when there is no picture or
 * its pixels went into a shared slot. A reply header is read in three stages: ReplyShape walks the
 * raw bytes, the JSON library parses them, and decodeReplyHeader holds the values to the request.
 * The functions keep no state between calls, so a caller has to pair each reply with the request
 * it answers.
 */
#include "Media/MediaProtocol.h"

#include "MessageSource/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <span>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace cobaltmere::app::media {

namespace {

using messagesource::memberIn;
using messagesource::requiredMemberIn;

// Upper bound for numbers that have no tighter limit in the protocol but must still fit an int.
constexpr int kLargestInt = std::numeric_limits<int>::max();

struct OperationName {
    Operation operation;
    std::string_view text;
};

// Read in both directions, by toText and operationFromText, so a new operation needs a row here
// before it can cross the pipe.
constexpr OperationName kOperations[] = {
    {Operation::size, "size"},
    {Operation::thumbnail, "thumbnail"},
    {Operation::decode, "decode"},
    {Operation::duration, "duration"},
    {Operation::page, "page"},
    {Operation::text, "text"},
    {Operation::crashForTesting, "crashForTesting"},
    {Operation::hangForTesting, "hangForTesting"},
    {Operation::probeForTesting, "probeForTesting"},
};

// A pipe may take part of the data, so this goes on from where the last write stopped and retries
// after a signal. A result of 0 counts as failure, which keeps the loop from spinning. After false
// some bytes may already be out, and the stream can no longer be read as frames.
bool writeAllBytes(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Returns true once all the bytes are there; the other end closing halfway (a read of 0) is a
// failure like an error. A size of 0 succeeds without touching the descriptor, which is how an
// empty frame is read.
bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::string_view toText(Operation operation) {
    for (const OperationName& name : kOperations) {
        if (name.operation == operation) return name.text;
    }
    // Reached for an operation that has no row in kOperations: it would travel as a size request.
    return "size";
}

// The match is exact, case included. An unknown name gives nothing, and decodeRequest then refuses
// the request.
std::optional<Operation> operationFromText(std::string_view text) {
    for (const OperationName& name : kOperations) {
        if (name.text == text) return name.operation;
    }
    return std::nullopt;
}

// The outer "reach" member tells this message from a request: decodeReach wants it, and
// decodeRequest fails on it for lack of an "operation".
std::string encodeReach(const MediaReach& reach) {
    return nlohmann::json{{"reach", {{"readable", reach.readable}, {"writable", reach.writable}}}}.dump();
}

std::optional<MediaReach> decodeReach(std::string_view text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object and so ends here too.
    if (!json.is_object() || !json.contains("reach")) return std::nullopt;
    try {
        const nlohmann::json& reach = json.at("reach");
        // at() and get() throw on a missing member or a wrong type. The catch turns that into
        // nothing, so a half-read reach is never returned.
        return MediaReach{.readable = reach.at("readable").get<std::vector<std::string>>(),
                          .writable = reach.at("writable").get<std::string>()};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string encodeRequest(const MediaRequest& request) {
    nlohmann::json json{{"operation", toText(request.operation)},
                        {"path", request.path},
                        {"kind", request.kind},
                        {"typeHint", request.typeHint},
                        {"maxPixel", request.maxPixel}};
    // Left out when negative, and likewise the page when 0; decodeRequest fills in the same
    // values, -1 and 0, for absent members.
    if (request.pixelSlot >= 0) json["pixelSlot"] = request.pixelSlot;
    if (request.page != 0) json["page"] = request.page;
    return json.dump();
}

std::optional<MediaRequest> decodeRequest(std::string_view text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    try {
        const std::optional<Operation> operation = operationFromText(json.at("operation").get<std::string>());
        if (!operation) return std::nullopt;
        MediaRequest request;
        request.operation = *operation;
        request.path = json.at("path").get<std::string>();
        // The kind and the type hint may be absent and are then empty, but one that is present and
        // not a string throws and refuses the request. The operation and the path must be there.
        request.kind = json.value("kind", std::string());
        request.typeHint = json.value("typeHint", std::string());
        const std::optional<int> maxPixel = memberIn(json, "maxPixel", 0, 0, kMaximumPixelSide);
        // A slot number is an index, so the largest is kPixelSlots - 1; -1 stands for no slot.
        const std::optional<int> pixelSlot = memberIn(json, "pixelSlot", -1, -1, kPixelSlots - 1);
        const std::optional<int> page = memberIn(json, "page", 0, 0, kLargestInt);
        if (!maxPixel || !pixelSlot || !page) return std::nullopt;
        request.maxPixel = *maxPixel;
        request.pixelSlot = *pixelSlot;
        request.page = *page;
        return request;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The outer width and height are reply.size; the picture's own dimensions are inside "image".
// Members left out when empty are read back as empty or 0. The header must stay without
// whitespace, because ReplyShape refuses it otherwise.
std::string encodeReplyHeader(const MediaReply& reply, bool inSlot) {
    nlohmann::json json{{"ok", reply.ok},
                        {"width", reply.size.width()},
                        {"height", reply.size.height()},
                        {"seconds", reply.seconds}};
    if (reply.pages != 0) json["pages"] = reply.pages;
    if (!reply.text.empty()) json["text"] = reply.text;
    if (!reply.encoding.empty()) json["encoding"] = reply.encoding;
    if (!reply.otherEncoding.empty()) json["otherEncoding"] = reply.otherEncoding;
    if (!reply.missingLayers.empty()) json["missingLayers"] = reply.missingLayers;
    // "alpha" is true for premultiplied ARGB32 alone, and the reader takes anything else as RGB32.
    // The image therefore has to be in one of these two formats for its bytes to mean the same on
    // both sides.
    if (!reply.image.isNull()) {
        json["image"] = {{"width", reply.image.width()},
                         {"height", reply.image.height()},
                         {"alpha", reply.image.format() == QImage::Format_ARGB32_Premultiplied},
                         {"bytesPerLine", reply.image.bytesPerLine()}};
        if (inSlot) json["image"]["inSlot"] = true;
    }
    // Text the helper read from a file is made UTF-8 before this; never let a stray byte fail a reply.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Copies whole rows, padding included, so the length is bytesPerLine times height, the size
// decodeReply expects.
std::string replyPixels(const MediaReply& reply) {
    if (reply.image.isNull()) return {};
    return std::string(reinterpret_cast<const char*>(reply.image.constBits()),
                       static_cast<std::size_t>(reply.image.sizeInBytes()));
}

namespace {

// Decides two things: an ok reply to these operations must have a picture, and a reply to another
// operation may have none. A new operation that returns a picture has to be added here or its
// replies are refused.
bool carriesPicture(Operation operation) {
    return operation == Operation::thumbnail || operation == Operation::decode || operation == Operation::page;
}

// A member of a reply header and the longest text it holds, in bytes once read: 0 for a member
// that holds no text.
struct ReplyMember {
    std::string_view name;
    std::size_t longestText;
};

constexpr ReplyMember kReplyMembers[] = {{"ok", 0},
                                         {"width", 0},
                                         {"height", 0},
                                         {"seconds", 0},
                                         {"pages", 0},
                                         {"text", kMaximumTextBytes},
                                         {"encoding", kMaximumEncodingBytes},
                                         {"otherEncoding", kMaximumEncodingBytes},
                                         {"missingLayers", kMaximumMissingLayersBytes},
                                         {"image", 0}};
constexpr ReplyMember kImageMembers[] = {{"width", 0}, {"height", 0}, {"alpha", 0}, {"bytesPerLine", 0}, {"inSlot", 0}};
// Longer than any number a helper writes (a double's seventeen digits with a sign, a point and
// an exponent): a longer one is refused before it is read, however little it would be worth.
constexpr std::size_t kLongestNumber = 32;

// Reads a header's shape without building anything of it, and stops at the first thing out of
// it: an array, an object other than the header and its image, a member the protocol does not
// have, a text longer than its member holds (any text under a member that holds none), a
// number longer than any a helper writes, whitespace outside a text (a helper writes its header
// compact: whitespace would only pad a header out to its bound, which the full parse would keep
// in a buffer of its own), a picture's reply that is ok without its picture.
// What the full parse builds afterwards is then no more than an honest reply holds, whatever a
// helper sends. The bytes are read here, not through the JSON library's events: its reader has
// built each text and number before an event says what it is. What is not JSON is left for the
// full parse to refuse.
class ReplyShape {
public:
    // Keeps a view and a reference, so the header and the request must outlive the object. It
    // serves for one walk, as holds() moves at_ and nothing sets it back.
    ReplyShape(std::string_view header, const MediaRequest& asked) : header_(header), asked_(asked) {}

    bool holds() {
        if (!object(kReplyMembers, true)) return false;
        // The closing brace must be the header's last byte; anything after it refuses the header.
        if (at_ != header_.size()) return false;
        // Asks for a picture only when the reply is ok, since a failed thumbnail has none to send.
        // A picture where none belongs passes here and is refused in decodeReplyHeader.
        return !(carriesPicture(asked_.operation) && ok_ && !hasImage_);
    }

private:
    // The header itself (`top`) or its picture.
    bool object(std::span<const ReplyMember> members, bool top) {
        if (!take('{')) return false;
        // An empty object has a valid shape; the members it lacks are missed by the full parse's
        // at() calls.
        if (take('}')) return true;
        while (true) {
            std::string_view name;
            if (!key(name)) return false;
            std::size_t index = 0;
            while (index < members.size() && members[index].name != name) ++index;
            if (index == members.size()) return false;
            if (!take(':')) return false;
            // The inner call passes top as false, so an object inside the picture reaches scalar()
            // and is refused. This keeps the recursion to two levels.
            if (top && name == "image" && peek() == '{') {
                hasImage_ = true;
                if (!object(kImageMembers, false)) return false;
            } else if (top && name == "ok" && header_.substr(at_).starts_with("true")) {
                ok_ = true;
                // The length of "true". With "truex" the walk stops at the x, which is neither a
                // closing brace nor a comma, and the header is refused.
                at_ += 4;
            } else if (!scalar(members[index].longestText)) {
                return false;
            }
            if (take('}')) return true;
            // After a comma the loop wants another name, so a trailing comma before the brace
            // fails in key().
            if (!take(',')) return false;
        }
    }

    // A member's name: one of the protocol's, none of which is written with an escape.
    bool key(std::string_view& name) {
        if (!take('"')) return false;
        const std::size_t start = at_;
        // Gives up soon after the longest known name, so a huge name is not walked to its end. A
        // backslash also ends the loop, and the missing quote then refuses the name.
        while (at_ < header_.size() && at_ - start <= longestName() && header_[at_] != '"' && header_[at_] != '\\') {
            ++at_;
        }
        if (!take('"')) return false;
        // at_ is already past the closing quote, hence the - 1. In {"ok":true} start is 2 and at_
        // is 5, which gives a length of 2.
        name = header_.substr(start, at_ - 1 - start);
        return true;
    }

    // Checks the size of a value and not whether its type suits the member: "width":true passes
    // here and is refused after the parse. An opening bracket, a brace or a space matches none of
    // the cases and returns false.
    bool scalar(std::size_t longestText) {
        const char first = peek();
        if (first == '"') return text(longestText);
        if (first == '-' || (first >= '0' && first <= '9')) {
            const std::size_t start = at_;
            const auto inNumber = [](char c) {
                return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
            };
            while (at_ < header_.size() && at_ - start <= kLongestNumber && inNumber(header_[at_])) ++at_;
            return at_ - start <= kLongestNumber;
        }
        for (const std::string_view literal : {"true", "false", "null"}) {
            if (header_.substr(at_).starts_with(literal)) {
                at_ += literal.size();
                return true;
            }
        }
        return false;
    }

    // A text no longer than `longest` bytes once its escapes are read.
    bool text(std::size_t longest) {
        // Steps over the opening quote that scalar() saw. Plain bytes count one each, so a
        // two-byte UTF-8 character counts two, as it will in the parsed string. The limit is
        // tested after each step, which ends the walk at the first excess instead of at the
        // closing quote.
        ++at_;
        std::size_t length = 0;
        while (at_ < header_.size() && header_[at_] != '"') {
            if (header_[at_] != '\\') {
                ++at_;
                ++length;
            } else if (at_ + 6 <= header_.size() && header_[at_ + 1] == 'u') {
                const std::string_view digits = header_.substr(at_ + 2, 4);
                // The code unit decides how many UTF-8 bytes the escape becomes: 0x41 counts 1,
                // 0xE9 counts 2, 0x20AC counts 3, and the pair 0xD83D 0xDE00 counts 2 + 2.
                unsigned codeUnit = 0;
                for (const char digit : digits) {
                    const int value = digit >= '0' && digit <= '9'   ? digit - '0'
                                      : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                                      : digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                                     : -1;
                    if (value < 0) return false;
                    codeUnit = codeUnit * 16 + static_cast<unsigned>(value);
                }
                // Each half of a surrogate pair counts two of the character's four bytes.
                length += codeUnit < 0x80 ? 1 : codeUnit < 0x800 || (codeUnit >= 0xD800 && codeUnit < 0xE000) ? 2 : 3;
                at_ += 6;
            } else {
                // A short escape such as \n is two bytes here and one once read. If the backslash
                // is the last byte, at_ lands one past the end; the loop then stops and take()
                // returns false.
                at_ += 2;
                ++length;
            }
            if (length > longest) return false;
        }
        return take('"');
    }

    // Gives a zero character at the end of the header, which starts no value, so callers need no
    // end check of their own.
    char peek() const { return at_ < header_.size() ? header_[at_] : '\0'; }
    // Moves on only when the character matches. object() depends on this when it tries a closing
    // brace first and then a comma at the same place.
    bool take(char wanted) {
        if (at_ >= header_.size() || header_[at_] != wanted) return false;
        ++at_;
        return true;
    }

    // Worked out from both tables at compile time, so a longer member name added to either one
    // widens the bound in key() with it.
    static constexpr std::size_t longestName() {
        std::size_t longest = 0;
        for (const ReplyMember& member : kReplyMembers) longest = std::max(longest, member.name.size());
        for (const ReplyMember& member : kImageMembers) longest = std::max(longest, member.name.size());
        return longest;
    }
    const std::string_view header_;
    const MediaRequest& asked_;
    std::size_t at_ = 0;
    bool ok_ = false;
    bool hasImage_ = false;
};

bool hasReplyShape(std::string_view header, const MediaRequest& asked) { return ReplyShape(header, asked).holds(); }

}  // namespace

int largestReplySide(const MediaRequest& request) {
    // 0 means that no picture is allowed at all. A maxPixel of 0 sets no bound of the request's
    // own, so the protocol's largest side holds; a maxPixel of 256 allows sides up to 256.
    if (!carriesPicture(request.operation)) return 0;
    return request.maxPixel > 0 ? std::min(request.maxPixel, kMaximumPixelSide) : kMaximumPixelSide;
}

// Gives nothing as soon as one value does not fit; values are refused, not cut down. The shape
// check has to come before the parse, which would otherwise build whatever the header holds. The
// returned picture has its size and format but no pixels yet: the caller must copy pixelBytes
// bytes into it, from the pipe or from the slot.
std::optional<ReplyShell> decodeReplyHeader(std::string_view header, const MediaRequest& asked) {
    if (!hasReplyShape(header, asked)) return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(header, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    try {
        ReplyShell shell;
        MediaReply& reply = shell.reply;
        reply.ok = json.at("ok").get<bool>();
        // A size the helper could not read is QSize's own (-1, -1).
        const std::optional<int> width = requiredMemberIn(json, "width", -1, kLargestInt);
        const std::optional<int> height = requiredMemberIn(json, "height", -1, kLargestInt);
        const std::optional<int> pages = memberIn(json, "pages", 0, 0, kLargestInt);
        if (!width || !height || !pages) return std::nullopt;
        reply.size = QSize(*width, *height);
        reply.pages = *pages;
        const nlohmann::json& seconds = json.at("seconds");
        if (!seconds.is_number()) return std::nullopt;
        reply.seconds = seconds.get<double>();
        if (!std::isfinite(reply.seconds) || reply.seconds < 0) return std::nullopt;
        reply.text = json.value("text", std::string());
        reply.missingLayers = json.value("missingLayers", std::string());
        if (reply.text.size() > kMaximumTextBytes || reply.missingLayers.size() > kMaximumMissingLayersBytes) return std::nullopt;

        // Held to the request: nothing beyond what was asked for.
        const Operation operation = asked.operation;
        const bool durationAsked = operation == Operation::duration;
        // The member is in every header, so for operations other than duration it is held to
        // exactly 0, not to being absent.
        if (durationAsked ? reply.seconds > kLongestSeconds : reply.seconds != 0) return std::nullopt;
        const bool pagesAsked = operation == Operation::page;
        // Pages count from 0, so an ok reply for page 3 must report at least 4 pages; a count of 3
        // is refused. A failed page reply may give any count, and other operations must give 0.
        if (pagesAsked ? reply.ok && reply.pages <= asked.page : reply.pages != 0) return std::nullopt;
        const bool textAsked = operation == Operation::text || operation == Operation::probeForTesting;
        // A reply that is not ok may carry text whatever was asked, because the reason for the
        // failure travels there.
        if (reply.ok && !textAsked && !reply.text.empty()) return std::nullopt;
        reply.encoding = json.value("encoding", std::string());
        reply.otherEncoding = json.value("otherEncoding", std::string());
        // Letters, digits, hyphen and underscore: ISO-8859-1 passes, a name with a space does not.
        // The cast is needed because isalnum is undefined for negative char values.
        const auto isEncodingName = [](const std::string& name) {
            return name.size() <= kMaximumEncodingBytes && std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                   });
        };
        if (!reply.encoding.empty() && (!reply.ok || operation != Operation::text || !isEncodingName(reply.encoding))) {
            return std::nullopt;
        }
        // Another encoding only beside the one the text was read in.
        if (!reply.otherEncoding.empty() && (reply.encoding.empty() || !isEncodingName(reply.otherEncoding))) {
            return std::nullopt;
        }

        if (const auto described = json.find("image"); described != json.end()) {
            if (!described->is_object()) return std::nullopt;
            // A failed reply and an operation without pictures both give 0, so an image member in
            // either refuses the reply.
            const int largest = reply.ok ? largestReplySide(asked) : 0;
            if (largest == 0) return std::nullopt;
            const std::optional<int> imageWidth = requiredMemberIn(*described, "width", 1, largest);
            const std::optional<int> imageHeight = requiredMemberIn(*described, "height", 1, largest);
            const std::optional<std::int64_t> bytesPerLine =
                requiredMemberIn(*described, "bytesPerLine", std::int64_t{1}, std::int64_t{kMaximumFrameBytes});
            const bool alpha = described->at("alpha").get<bool>();
            // Both formats take 4 bytes a pixel, so a picture 200 wide and 100 high needs rows of
            // at least 800 bytes, 80000 in all. The product is taken in 64 bits, where it cannot
            // wrap. This comes before the QImage is made, so no memory is taken for a picture
            // larger than a frame.
            if (!imageWidth || !imageHeight || !bytesPerLine || *bytesPerLine < std::int64_t{*imageWidth} * 4 ||
                *bytesPerLine * *imageHeight > std::int64_t{kMaximumFrameBytes}) {
                return std::nullopt;
            }
            QImage image(*imageWidth, *imageHeight, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
            // The pixels are later copied as one block, which puts each row in place only if both
            // sides have the same row length. The image is null when Qt could not allocate it.
            if (image.isNull() || image.bytesPerLine() != *bytesPerLine) {
                // Qt's rows are 4-byte aligned, as the helper's were: a mismatch is a bad reply.
                return std::nullopt;
            }
            // Taken from the image just allocated and not from the header, so a copy of this many
            // bytes fits it exactly.
            shell.pixelBytes = static_cast<std::size_t>(image.sizeInBytes());
            shell.inSlot = described->value("inSlot", false);
            // That many bytes will be read from the slot, so they must not reach past its end.
            if (shell.inSlot && shell.pixelBytes > kPixelSlotBytes) return std::nullopt;
            reply.image = std::move(image);
        }
        return shell;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// For replies whose pixels came through the pipe. A header that says its pixels are in a slot is
// refused, as there is no slot to read here, and so is a pixel block of any other length than the
// picture needs.
std::optional<MediaReply> decodeReply(std::string_view header, std::string_view pixels, const MediaRequest& asked) {
    std::optional<ReplyShell> shell = decodeReplyHeader(header, asked);
    if (!shell || shell->inSlot || pixels.size() != shell->pixelBytes) return std::nullopt;
    // Without a picture the image is null and bits() gives a null pointer, which memcpy must not
    // be handed even for 0 bytes.
    if (!pixels.empty()) std::memcpy(shell->reply.image.bits(), pixels.data(), pixels.size());
    return std::move(shell->reply);
}

// Puts the pixels in `slot` when there is one and they fit, else sends them through the pipe, so a
// picture too large for a slot still arrives. After a failed write part of the reply may be out,
// and the pipe can no longer be read as frames.
bool writeReply(int fd, const MediaReply& reply, unsigned char* slot) {
    std::size_t pixelBytes = reply.image.isNull() ? 0 : static_cast<std::size_t>(reply.image.sizeInBytes());
    const bool inSlot = slot != nullptr && pixelBytes > 0 && pixelBytes <= kPixelSlotBytes;
    if (inSlot) {
        std::memcpy(slot, reply.image.constBits(), pixelBytes);
        // Makes the second frame empty, since the pixels are already delivered.
        pixelBytes = 0;
        // The pixels are in place before the header that announces them is written.
        std::atomic_thread_fence(std::memory_order_release);
    }
    const std::string header = encodeReplyHeader(reply, inSlot);
    // Tested before the first byte goes out, so a reply that is too large leaves the pipe between
    // frames.
    if (header.size() > kMaximumHeaderBytes || pixelBytes > kMaximumFrameBytes) return false;
    // Lowest byte first, as readFrame reads it: 300 becomes 0x2C, 0x01, 0, 0.
    const auto lengthOf = [](std::size_t size) {
        const auto value = static_cast<std::uint32_t>(size);
        return std::array<char, 4>{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                                   static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    };
    auto headerLength = lengthOf(header.size());
    auto pixelLength = lengthOf(pixelBytes);
    // One gathered write: the pixels go from the image to the pipe without a copy of their own.
    iovec pieces[] = {{headerLength.data(), headerLength.size()},
                      {const_cast<char*>(header.data()), header.size()},
                      {pixelLength.data(), pixelLength.size()},
                      {const_cast<uchar*>(reply.image.constBits()), pixelBytes}};
    iovec* next = pieces;
    int left = static_cast<int>(std::size(pieces));
    while (left > 0) {
        const ssize_t written = ::writev(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        auto consumed = static_cast<std::size_t>(written);
        // Skips the pieces that went out whole. With lengths 4, 120, 4 and 0, a write of 126
        // passes two pieces and leaves 2 bytes of the third; the next write of 2 finishes it. The
        // comparison must include equality so that the empty last piece is passed as well: writing
        // it alone would return 0 and look like a failure.
        while (left > 0 && consumed >= next->iov_len) {
            consumed -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + consumed;
            next->iov_len -= consumed;
        }
    }
    return true;
}

bool writeFrame(int fd, std::string_view bytes) {
    // Refused before anything is written, with the same bound that readFrame applies on the other
    // side.
    if (bytes.size() > kMaximumHeaderBytes) return false;
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const char length[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    return writeAllBytes(fd, length, sizeof length) && writeAllBytes(fd, bytes.data(), bytes.size());
}

// False covers a closed pipe, a read error and a length over the bound. After the last of these
// the payload is still unread, so the next call would take its bytes for a length. The contents of
// `bytes` count only when this returns true.
bool readFrame(int fd, std::string& bytes) {
    unsigned char length[4];
    if (!readAll(fd, reinterpret_cast<char*>(length), sizeof length)) return false;
    // The bytes are unsigned, so one of 0x80 or more does not spread its sign into the higher
    // bits. 0x2C, 0x01, 0, 0 gives 44 + 256 = 300.
    const std::uint32_t size = std::uint32_t{length[0]} | (std::uint32_t{length[1]} << 8) |
                               (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
    // Must stay ahead of the resize, which would otherwise allocate whatever size the other side
    // named, up to 4 GiB.
    if (size > kMaximumHeaderBytes) return false;
    bytes.resize(size);
    return readAll(fd, bytes.data(), size);
}

}  // namespace cobaltmere::app::media
