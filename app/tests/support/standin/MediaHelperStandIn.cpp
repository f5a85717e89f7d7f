// A stand-in for the media helper, for tests of what the application does with a helper that a
// file has taken over. It reads frames as the helper does and answers every request as its
// arguments say:
//   --header-bytes=N   with a reply header N bytes long (the length, then N bytes of it)
//   --missing-layers   with a good reply whose missing walls differ every time, and from every
//                      other stand-in's
//   --stderr-bytes=N   first makes its stderr non-blocking and writes N bytes of lines to it
//   --image-side=N     with a good reply holding an N × N picture, whatever side was asked for
//   --nested-header-bytes=N
//                      with a reply header N bytes long of objects and arrays nested in each
//                      other as deep as it goes
//   --long-string=M    with a good thumbnail's reply header of the longest length a header may
//                      have, whose member M ("text", or "image.width" inside the picture) holds
//                      a text that fills it
//   --long-number      with the same, whose duration is a number that fills it and reads as 0
//   --long-space       with the same, whose duration is 0 after spaces that fill it
#include "Media/MediaProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace cobaltmere::app::media;

// Writes all of `bytes`, waiting whenever a non-blocking descriptor is full.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EAGAIN) {
            pollfd waiting{fd, POLLOUT, 0};
            ::poll(&waiting, 1, -1);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool writeHugeHeader(std::uint32_t size) {
    const char length[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    if (!writeAll(STDOUT_FILENO, std::string_view(length, sizeof length))) return false;
    // A header that would parse, but for its text's length.
    std::string piece = R"({"ok":true,"width":1,"height":1,"seconds":0,"text":")";
    std::uint32_t left = size;
    while (left > 0) {
        piece.resize(std::min<std::size_t>(left, 1 << 20), 'a');
        if (!writeAll(STDOUT_FILENO, piece)) return false;
        left -= static_cast<std::uint32_t>(piece.size());
        piece.clear();
    }
    return true;
}

// A header that opens the picture's object and then nests an object and an array in each
// other, closing them all at the end.
bool writeNestedHeader(std::uint32_t size) {
    const std::string_view start = R"({"image":)";
    const std::string_view open = R"({"width":[)";
    const std::string_view close = "]}";
    std::string header(start);
    const std::size_t levels = (size - start.size() - 1) / (open.size() + close.size());
    header.reserve(size);
    for (std::size_t level = 0; level < levels; ++level) header += open;
    for (std::size_t level = 0; level < levels; ++level) header += close;
    header.resize(size - 1, ' ');
    header += '}';
    const char length[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    return writeAll(STDOUT_FILENO, std::string_view(length, sizeof length)) && writeAll(STDOUT_FILENO, header);
}

bool writeFrameLength(std::uint32_t size) {
    const char length[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    return writeAll(STDOUT_FILENO, std::string_view(length, sizeof length));
}

// A thumbnail's reply as a helper writes it, its picture of one pixel and that pixel, but for
// `member`, which holds what `value` writes to fill the header to the longest length a header
// may have.
bool writeHeaderFilledBy(std::string_view member, const auto& value) {
    const bool inPicture = member.starts_with("image.");
    const std::string_view name = inPicture ? member.substr(6) : member;
    const auto joined = [](std::vector<std::string> members) {
        std::string text;
        for (const std::string& written : members) text += (text.empty() ? "" : ",") + written;
        return text;
    };
    const std::string quoted = '"' + std::string(name) + '"';
    // Where the filling goes.
    const std::string filled = quoted + ":@";
    std::vector<std::string> picture;
    for (const char* written : {R"("width":1)", R"("height":1)", R"("alpha":false)", R"("bytesPerLine":4)"}) {
        if (!inPicture || !std::string_view(written).starts_with(quoted)) picture.push_back(written);
    }
    if (inPicture) picture.push_back(filled);
    std::vector<std::string> top;
    for (const char* written : {R"("ok":true)", R"("width":1)", R"("height":1)", R"("seconds":0)"}) {
        if (inPicture || !std::string_view(written).starts_with(quoted)) top.push_back(written);
    }
    if (inPicture || name != "image") top.push_back(R"("image":{)" + joined(picture) + "}");
    if (!inPicture) top.push_back(filled);
    std::string header = "{" + joined(top) + "}";
    const std::size_t at = header.find('@');
    header.replace(at, 1, value(kMaximumHeaderBytes - (header.size() - 1)));
    return writeFrameLength(static_cast<std::uint32_t>(header.size())) && writeAll(STDOUT_FILENO, header) &&
           writeFrameLength(4) && writeAll(STDOUT_FILENO, std::string(4, '\xFF'));
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::uint32_t headerBytes = 0;
    bool missingLayers = false;
    std::size_t stderrBytes = 0;
    int imageSide = 0;
    std::uint32_t nestedHeaderBytes = 0;
    std::string longString;
    bool longNumber = false;
    bool longSpace = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument(argv[index]);
        if (argument.starts_with("--header-bytes=")) headerBytes = static_cast<std::uint32_t>(std::strtoul(argv[index] + 15, nullptr, 10));
        if (argument == "--missing-layers") missingLayers = true;
        if (argument.starts_with("--stderr-bytes=")) stderrBytes = std::strtoull(argv[index] + 15, nullptr, 10);
        if (argument.starts_with("--image-side=")) imageSide = std::atoi(argv[index] + 13);
        if (argument.starts_with("--nested-header-bytes=")) {
            nestedHeaderBytes = static_cast<std::uint32_t>(std::strtoul(argv[index] + 22, nullptr, 10));
        }
        if (argument.starts_with("--long-string=")) longString = argument.substr(14);
        if (argument == "--long-number") longNumber = true;
        if (argument == "--long-space") longSpace = true;
    }
    if (stderrBytes > 0) {
        ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
        std::string lines;
        for (int line = 0; lines.size() < stderrBytes; ++line) {
            lines += "stand-in line " + std::to_string(line) + " " + std::string(60, 'x') + "\n";
        }
        lines.resize(stderrBytes);
        if (!writeAll(STDERR_FILENO, lines)) return 1;
    }
    std::string frame;
    for (int replies = 0; readFrame(STDIN_FILENO, frame);) {
        if (decodeReach(frame)) continue;
        if (headerBytes > 0) return writeHugeHeader(headerBytes) ? 0 : 1;
        if (nestedHeaderBytes > 0) return writeNestedHeader(nestedHeaderBytes) ? 0 : 1;
        if (!longString.empty()) {
            const auto text = [](std::size_t room) { return '"' + std::string(room - 2, 'a') + '"'; };
            return writeHeaderFilledBy(longString, text) ? 0 : 1;
        }
        if (longNumber) {
            const auto underflowing = [](std::size_t room) { return "0." + std::string(room - 3, '0') + "1"; };
            return writeHeaderFilledBy("seconds", underflowing) ? 0 : 1;
        }
        if (longSpace) {
            const auto spaced = [](std::size_t room) { return std::string(room - 1, ' ') + "0"; };
            return writeHeaderFilledBy("seconds", spaced) ? 0 : 1;
        }
        MediaReply reply;
        reply.ok = true;
        reply.size = QSize(1, 1);
        if (imageSide > 0) {
            // Its pixels are never drawn: the pages of a large allocation read as zeros.
            reply.image = QImage(imageSide, imageSide, QImage::Format_RGB32);
            reply.size = reply.image.size();
        }
        if (missingLayers) {
            reply.missingLayers = "wall " + std::to_string(++replies) + " of helper " + std::to_string(::getpid());
        }
        if (!writeReply(STDOUT_FILENO, reply)) return 1;
    }
    return 0;
}
