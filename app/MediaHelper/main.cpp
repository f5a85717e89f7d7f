// cobaltmere-media: the application's decoder of attachment media. It reads requests from its
// standard input and writes replies to the pipe that was its standard output, one at a time,
// until its input ends. Before it reads any file it walls itself in (Confinement.h): a root of
// its own that holds only the system's files and the folders it serves, no network, no new
// programs, no capabilities, nothing that reaches another process. Where no file wall could be
// raised, or it was not one thread when it raised them, it decodes nothing it is sent. Its address space is bounded by the application, which
// knows how many helpers share the machine's memory, and never above 2 GiB: a file that would
// need more fails instead of taking the machine with it.
#include "Media/MediaHelperPool.h"
#include "Media/MediaProtocol.h"
#include "MediaHelper/Confinement.h"
#include "MediaHelper/MediaDecoders.h"

#include <QCoreApplication>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef COBALTMERE_MEDIA_TEST_HOOKS
#include "MediaHelper/ProbeForTesting.h"
#endif

// Under AddressSanitizer (a test build only): the leak check at exit would stop the helper's
// threads with ptrace, and each new thread would get a signal stack of the sanitizer's, both of
// which the helper's filter refuses.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0:use_sigaltstack=0"; }
#endif

namespace {

constexpr rlim_t kAddressSpaceLimit = rlim_t{2} * 1024 * 1024 * 1024;

// Lowers the limit the application set, never raises it.
bool limitAddressSpace() {
    if (!cobaltmere::app::media::kLimitsAddressSpace) return true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    const rlim_t bound = limit.rlim_max == RLIM_INFINITY ? kAddressSpaceLimit : std::min(limit.rlim_max, kAddressSpaceLimit);
    limit.rlim_cur = std::min(limit.rlim_cur, bound);
    limit.rlim_max = bound;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

#ifdef COBALTMERE_MEDIA_TEST_HOOKS
// Lowers the limit to the address space in use now and `headroom` bytes more.
void limitAddressSpaceHeadroom(rlim_t headroom) {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return;
    char line[256];
    unsigned long long kibibytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %llu kB", &kibibytes) == 1) break;
    }
    std::fclose(status);
    rlimit limit{};
    if (kibibytes == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, kibibytes * 1024 + headroom);
    ::setrlimit(RLIMIT_AS, &limit);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace cobaltmere::app::media;
    // The benchmark's baseline: the same helper without its walls, in builds for tests only.
    // And one whose kernel refuses it a network or mount namespace or Landlock, or offers an
    // older Landlock.
    bool confined = true;
    ConfinementChoices choices;
#ifdef COBALTMERE_MEDIA_TEST_HOOKS
    ProbeTargets probeTargets;
    bool secondThread = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument(argv[index]);
        if (argument == "--with-a-second-thread") secondThread = true;
        if (argument == "--unconfined") confined = false;
        if (argument == "--without-network-namespace") choices.networkNamespace = false;
        if (argument == "--without-mount-namespace") choices.mountNamespace = false;
        if (argument == "--without-landlock") choices.fileRules = false;
        constexpr std::string_view ceiling = "--landlock-version=";
        if (argument.starts_with(ceiling)) choices.landlockCeiling = std::atoi(argv[index] + ceiling.size());
        probeTargets.take(argument);
    }
#endif
    // While the process is still one thread: a namespace of its own needs that. The rest waits
    // for the first frame, which names the folders its root must hold; building that root needs
    // the capabilities its namespace gives it, and until then it reads only the system's files.
    // Its mount namespace is made then too, not now (see confine).
    Walls walls = confined ? enterNamespaces(choices) : Walls{};
    if (!limitAddressSpace()) return 3;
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

    // A root helper's real user is not root on purpose (Confinement.h), not as a program run setuid.
    QCoreApplication::setSetuidAllowed(true);
    QCoreApplication application(argc, argv);
    // The pool starts helpers before anyone asks, so loading plugins now is time nobody waits for.
    prepareDecoders();
#ifdef COBALTMERE_MEDIA_TEST_HOOKS
    // A library that starts a thread of its own before the walls go up, played for a test.
    if (secondThread) {
        std::thread([] {
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
    }
    // A file that meets the memory limit meets it whatever the machine's speed: tests give the
    // helper this much room above what it holds once ready.
    for (int index = 1; index < argc; ++index) {
        constexpr std::string_view option = "--address-space-headroom-mib=";
        if (std::string_view(argv[index]).starts_with(option)) {
            limitAddressSpaceHeadroom(std::strtoull(argv[index] + option.size(), nullptr, 10) * 1024 * 1024);
        }
    }
#endif
    // The walls go up before the first request is read, with the folders the first frame names;
    // a helper sent a request first reads nothing but the system's files.
    bool walledIn = !confined;
    bool decodes = true;
    std::string missingLayers;
    std::string frame;
    while (readFrame(STDIN_FILENO, frame)) {
        std::optional<MediaReach> reach = decodeReach(frame);
        if (!walledIn) {
            confine(walls, reach.value_or(MediaReach{}), choices);
            // The application logs, once, which walls this helper had to go without, and why.
            missingLayers = describe(walls.missing);
            decodes = walls.files && walls.oneThread;
            if (!walls.files) {
                missingLayers += "; with no file wall it decodes no file it is sent";
            } else if (!walls.oneThread) {
                missingLayers += "; with a thread outside its walls it decodes no file it is sent";
            }
            walledIn = true;
        }
        if (reach) continue;
        const std::optional<MediaRequest> request = decodeRequest(frame);
        MediaReply reply;
        if (request) {
#ifdef COBALTMERE_MEDIA_TEST_HOOKS
            if (request->operation == Operation::crashForTesting) std::abort();
            if (request->operation == Operation::hangForTesting) {
                while (true) std::this_thread::sleep_for(std::chrono::hours(1));
            }
            if (request->operation == Operation::probeForTesting) {
                reply.ok = true;
                reply.text = probeConfinement(probeTargets);
            } else
#endif
            if (!decodes) {
                // Nothing would keep a decoder that a stranger's file took over from the owner's files.
                reply.text = kNotDecodedWithoutWalls;
            } else {
                reply = answer(*request);
            }
        }
        reply.missingLayers = std::move(missingLayers);
        missingLayers.clear();
        unsigned char* slot = nullptr;
        if (request && request->pixelSlot >= 0 && pixelBuffer != nullptr) {
            slot = pixelBuffer + static_cast<std::size_t>(request->pixelSlot) * kPixelSlotBytes;
        }
        if (!writeReply(replies, reply, slot)) return 0;
    }
    return 0;
}
