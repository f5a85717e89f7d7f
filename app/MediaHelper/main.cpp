// cobaltmere-media: the application's decoder of attachment media. It reads requests from its
// standard input and writes replies to the pipe that was its standard output, one at a time,
// until its input ends. It runs in an address space of 2 GiB at most: a file that would need
// more fails instead of taking the machine with it.
#include "Media/MediaProtocol.h"
#include "MediaHelper/MediaDecoders.h"

#include <QCoreApplication>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>

namespace {

constexpr rlim_t kAddressSpaceLimit = rlim_t{2} * 1024 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    using namespace cobaltmere::app::media;
    const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    std::signal(SIGPIPE, SIG_IGN);
    // Replies go through a descriptor of their own; anything a library prints goes to stderr.
    const int replies = ::dup(STDOUT_FILENO);
    if (replies < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 3;
    av_log_set_level(AV_LOG_QUIET);

    // The pixel buffer shared with the application, when it gave one.
    unsigned char* pixelBuffer = nullptr;
    struct stat buffer {};
    constexpr std::size_t kBufferBytes = kPixelSlots * kPixelSlotBytes;
    if (::fstat(kPixelBufferDescriptor, &buffer) == 0 && S_ISREG(buffer.st_mode) &&
        static_cast<std::size_t>(buffer.st_size) >= kBufferBytes) {
        void* mapped = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kPixelBufferDescriptor, 0);
        if (mapped != MAP_FAILED) pixelBuffer = static_cast<unsigned char*>(mapped);
    }

    QCoreApplication application(argc, argv);
    // The pool starts helpers before anyone asks, so loading plugins now is time nobody waits for.
    prepareDecoders();
    std::string frame;
    while (readFrame(STDIN_FILENO, frame)) {
        const std::optional<MediaRequest> request = decodeRequest(frame);
        MediaReply reply;
        if (request) {
#ifdef COBALTMERE_MEDIA_TEST_HOOKS
            if (request->operation == Operation::crashForTesting) std::abort();
            if (request->operation == Operation::hangForTesting) {
                while (true) std::this_thread::sleep_for(std::chrono::hours(1));
            }
#endif
            reply = answer(*request);
        }
        unsigned char* slot = nullptr;
        if (request && request->pixelSlot >= 0 && pixelBuffer != nullptr) {
            slot = pixelBuffer + static_cast<std::size_t>(request->pixelSlot) * kPixelSlotBytes;
        }
        if (!writeReply(replies, reply, slot)) return 0;
    }
    return 0;
}
