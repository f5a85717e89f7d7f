#include "Media/MediaHelperPool.h"

#include "Logging/Log.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <new>
#include <sys/stat.h>

namespace cobaltmere::app::media {

namespace {

constexpr std::uint64_t kMebibyte = 1024 * 1024;
constexpr std::uint64_t kLargestAddressSpace = 2048 * kMebibyte;
constexpr std::uint64_t kLeastAddressSpace = 768 * kMebibyte;
// The children of the process-wide pools: four for thumbnails, four for pictures, two for sizes.
constexpr std::uint64_t kSharedChildren = 10;

const logging::Logger& mediaLog() {
    static const logging::Logger log("media");
    return log;
}

// The environment variables a child keeps: what its libraries need to find their parts and to
// read text, nothing that leads to the owner's session, network or files.
constexpr std::string_view kKeptVariables[] = {"LANG", "LC_ALL", "LC_CTYPE", "TZ", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH"};

// The folder "Cobaltmere" in the cache home, private; empty when there is no cache home.
std::filesystem::path privateCacheFolder() {
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        cache = std::filesystem::path(home) / ".cache";
    } else {
        return {};
    }
    std::error_code ignored;
    std::filesystem::create_directories(cache, ignored);
    const std::filesystem::path ours = cache / "Cobaltmere";
    if (::mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) return {};
    ::chmod(ours.c_str(), 0700);
    return ours;
}

// A private folder of that name in "Cobaltmere", made when missing; "/nonexistent" when none can be.
std::filesystem::path privateFolder(const char* name) {
    const std::filesystem::path ours = privateCacheFolder();
    if (ours.empty()) return "/nonexistent";
    const std::filesystem::path folder = ours / name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "/nonexistent";
    ::chmod(folder.c_str(), 0700);
    return folder;
}

const std::filesystem::path& privateHelperHome() {
    static const std::filesystem::path home = privateFolder("Media Helper");
    return home;
}

bool isLowerHex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `file` lies in `folder`, by their names.
bool isWithin(const std::filesystem::path& file, const std::filesystem::path& folder) {
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    return end == folder.end();
}

std::uint64_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                                     : kSharedChildren * kLargestAddressSpace;
    // A container's own bound, where one is set, is the memory there is.
    if (FILE* bound = std::fopen("/sys/fs/cgroup/memory.max", "re")) {
        unsigned long long value = 0;
        if (std::fscanf(bound, "%llu", &value) == 1 && value > 0 && value < memory) memory = value;
        std::fclose(bound);
    }
    return memory;
}

// The time limit of the process-wide pools, in milliseconds.
std::atomic<std::chrono::milliseconds::rep> sharedTimeLimit{MediaHelperPool::defaultTimeLimit.count()};

using Clock = std::chrono::steady_clock;

// What every helper together may put in the log from its stderr over the life of this process.
constexpr std::size_t kAllHelpersErrorBytes = 64 * 1024;
std::atomic<std::size_t> allHelpersErrorBytes{0};

// Writing to a child that has died must fail with EPIPE, not end this process by SIGPIPE: the
// signal is held back on this thread for the write and a pending one is taken away.
bool writeFrameWithoutSignal(int fd, std::string_view bytes) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const bool written = writeFrame(fd, bytes);
    if (!written) {
        const timespec immediately{};
        while (::sigtimedwait(&pipeSignal, nullptr, &immediately) > 0) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

}  // namespace

MediaHelperProcess::MediaHelperProcess(std::filesystem::path executable, std::chrono::milliseconds timeLimit)
    : MediaHelperProcess(std::move(executable), [timeLimit](const MediaRequest&) { return timeLimit; }) {}

MediaHelperProcess::MediaHelperProcess(std::filesystem::path executable, TimeLimit timeLimit)
    : MediaHelperProcess(std::move(executable), std::move(timeLimit), {}) {}

MediaHelperProcess::MediaHelperProcess(std::filesystem::path executable, TimeLimit timeLimit,
                                       std::vector<std::string> arguments)
    : executable_(std::move(executable)), timeLimit_(std::move(timeLimit)), arguments_(std::move(arguments)) {
    // The preview copies are made by the application in its own private folder, one for every
    // archive: shown from there, they must not restart a helper.
    static const std::filesystem::path previews = privateFolder("Preview");
    readable_.push_back(previews);
}

std::filesystem::path MediaHelperProcess::folderToRead(const std::filesystem::path& file) {
    if (!file.is_absolute() || !file.has_relative_path()) return {};
    const std::filesystem::path normal = file.lexically_normal();
    // A stored file, attachments/sha256/ab/cd/<digest>: the whole store, so that the next one
    // does not restart the helper.
    const std::filesystem::path first = normal.parent_path().parent_path();
    const std::filesystem::path store = first.parent_path();
    if (isLowerHex(normal.filename().string(), 64) && isLowerHex(normal.parent_path().filename().string(), 2) &&
        isLowerHex(first.filename().string(), 2) && store.filename() == "sha256" &&
        store.parent_path().filename() == "attachments") {
        return store;
    }
    const std::filesystem::path folder = normal.parent_path();
    // Never the whole file system.
    return folder.has_relative_path() ? folder : std::filesystem::path();
}

void MediaHelperProcess::readFrom(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    for (const std::filesystem::path& known : readable_) {
        if (isWithin(folder, known)) return;
    }
    readable_.push_back(folder);
}

bool MediaHelperProcess::reaches(const std::filesystem::path& file) const {
    // A child not yet given its reach is given all that is known by then.
    if (pid_ < 0 || !reachSent_) return true;
    const std::filesystem::path normal = file.lexically_normal();
    for (const std::filesystem::path& folder : reach_) {
        if (isWithin(normal, folder)) return true;
    }
    return false;
}

std::vector<std::string> MediaHelperProcess::childEnvironment() {
    std::vector<std::string> environment;
    for (const std::string_view name : kKeptVariables) {
        if (const char* value = std::getenv(std::string(name).c_str())) environment.push_back(std::string(name) + "=" + value);
    }
    const std::string home = privateHelperHome().string();
    environment.push_back("HOME=" + home);
    environment.push_back("XDG_CACHE_HOME=" + home);
    return environment;
}

std::uint64_t MediaHelperProcess::addressSpaceLimit(std::uint64_t memory) {
    return std::clamp(memory / kSharedChildren, kLeastAddressSpace, kLargestAddressSpace);
}

std::uint64_t MediaHelperProcess::addressSpaceLimit() {
    static const std::uint64_t limit = addressSpaceLimit(machineMemory());
    return limit;
}

MediaHelperProcess::~MediaHelperProcess() {
    // Nothing more is logged: as the process ends, the log may be gone before the pools.
    if (errorsFromChild_ >= 0) ::close(errorsFromChild_);
    errorsFromChild_ = -1;
    stop();
    if (pixels_ != nullptr) ::munmap(const_cast<unsigned char*>(pixels_), kPixelSlots * kPixelSlotBytes);
    if (pixelBuffer_ >= 0) ::close(pixelBuffer_);
}

bool MediaHelperProcess::sharePixels() {
    if (pixels_ != nullptr) return true;
    const int buffer = ::memfd_create("cobaltmere-media-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (buffer < 0) return false;
    constexpr std::size_t bytes = kPixelSlots * kPixelSlotBytes;
    // Read only here: the application copies pictures out and never writes into the buffer.
    // Sealed at its size: a helper that writes or truncates past its end would make this
    // process hold memory that no limit of the helper's counts, for as long as it runs.
    void* mapped = MAP_FAILED;
    if (::ftruncate(buffer, static_cast<off_t>(bytes)) == 0 &&
        ::fcntl(buffer, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
        mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, buffer, 0);
    }
    if (mapped == MAP_FAILED) {
        ::close(buffer);
        return false;
    }
    pixelBuffer_ = buffer;
    pixels_ = static_cast<const unsigned char*>(mapped);
    return true;
}

bool MediaHelperProcess::start() {
    int requests[2];
    int replies[2];
    int errors[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return false;
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return false;
    }
    // Its stderr is a pipe of its own that this process reads, never this process's stderr: a
    // helper could fill that with anything, or make it non-blocking under this process's writes.
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        for (const int end : {requests[0], requests[1], replies[0], replies[1]}) ::close(end);
        return false;
    }
    ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
    // A thumbnail's pixels fit the reply pipe whole, so the helper hands them over in one go.
    ::fcntl(replies[0], F_SETPIPE_SZ, 1 << 20);
    const std::string program = executable_.string();
    // Everything exec needs is made before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments_) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const std::vector<std::string> environmentText = childEnvironment();
    std::vector<char*> environment;
    for (const std::string& variable : environmentText) environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    const rlim_t addressSpace = static_cast<rlim_t>(addressSpaceLimit());
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: the parent has other threads. The child
        // ends when its input does, which is when this process goes.
        const rlimit limit{addressSpace, addressSpace};
        if (kLimitsAddressSpace) ::setrlimit(RLIMIT_AS, &limit);
        if (::dup2(requests[0], STDIN_FILENO) < 0 || ::dup2(replies[1], STDOUT_FILENO) < 0 ||
            ::dup2(errors[1], STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        if (pixelBuffer_ >= 0) {
            if (pixelBuffer_ == kPixelBufferDescriptor) {
                ::fcntl(kPixelBufferDescriptor, F_SETFD, 0);
            } else if (::dup2(pixelBuffer_, kPixelBufferDescriptor) < 0) {
                ::_exit(127);
            }
        }
        // The helper reads strangers' files: it holds nothing of ours but its three pipes and
        // the pixel buffer it writes into.
        ::close_range(pixelBuffer_ >= 0 ? kPixelBufferDescriptor + 1 : kPixelBufferDescriptor, ~0U, 0);
        ::execve(program.c_str(), arguments.data(), environment.data());
        ::_exit(127);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    ::close(errors[1]);
    if (child < 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        ::close(errors[0]);
        return false;
    }
    pid_ = child;
    reachSent_ = false;
    firstReplyTaken_ = false;
    toChild_ = requests[1];
    fromChild_ = replies[0];
    errorsFromChild_ = errors[0];
    errorLine_.clear();
    errorBytesLogged_ = 0;
    ++starts_;
    return true;
}

void MediaHelperProcess::stop() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    toChild_ = fromChild_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    // A helper's last words, a crash's for one, are what it said before it went.
    if (errorsFromChild_ >= 0) {
        readErrors();
        logErrorLine();
        if (errorsFromChild_ >= 0) ::close(errorsFromChild_);
        errorsFromChild_ = -1;
    }
}

void MediaHelperProcess::readErrors() {
    char chunk[16 * 1024];
    while (errorsFromChild_ >= 0) {
        const ssize_t got = ::read(errorsFromChild_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            ::close(errorsFromChild_);
            errorsFromChild_ = -1;
            return;
        }
        // Read whole, so that the helper never waits on its stderr; what is over its share is dropped.
        for (const char byte : std::string_view(chunk, static_cast<std::size_t>(got))) {
            if (byte == '\n') {
                logErrorLine();
            } else if (errorLine_.size() < kHelperErrorBytes - errorBytesLogged_) {
                errorLine_.push_back(byte);
            } else if (!errorLine_.empty()) {
                logErrorLine();
            }
        }
    }
}

void MediaHelperProcess::logErrorLine() {
    if (errorLine_.empty()) return;
    const std::size_t bytes = errorLine_.size();
    const std::size_t before = allHelpersErrorBytes.fetch_add(bytes);
    // A helper's text is a stranger's file's as much as ours: it stays out of diagnostics exports.
    if (before + bytes <= kAllHelpersErrorBytes) {
        mediaLog().info("the media helper wrote {}", {logging::privateArgument(errorLine_)});
    }
    errorBytesLogged_ += bytes;
    errorLine_.clear();
}

bool MediaHelperProcess::warm() { return pid_ >= 0 || start(); }

bool MediaHelperProcess::send(std::string_view encodedRequest) {
    if (toChild_ < 0) return false;
    if (!reachSent_) {
        // Before its first request, the child learns the folders it may read and write, and
        // walls itself in to them.
        MediaReach reach{.writable = privateHelperHome().string()};
        for (const std::filesystem::path& folder : readable_) reach.readable.push_back(folder.string());
        if (!writeFrameWithoutSignal(toChild_, encodeReach(reach))) return false;
        reach_ = readable_;
        reachSent_ = true;
    }
    return writeFrameWithoutSignal(toChild_, encodedRequest);
}

namespace {

// How many different reports of missing walls this process logs in its life.
constexpr std::size_t kMissingLayersReports = 8;

// Which walls a helper went without, and why, is the same for every child of a process: said once
// (a child started with other walls, as tests start them, says its own once). A helper taken over
// could say anything here: it is heard once per child, and only a few times in all.
void reportMissingLayers(const std::string& missingLayers) {
    static std::mutex lock;
    static std::set<std::string> reported;
    const std::lock_guard guard(lock);
    if (missingLayers.empty() || reported.size() >= kMissingLayersReports) return;
    if (reported.insert(missingLayers).second) {
        mediaLog().error("the media helper runs without its {}", {logging::publicArgument(missingLayers)});
    }
}

}  // namespace

std::optional<MediaReply> MediaHelperProcess::receive(Clock::time_point deadline, const MediaRequest& asked) {
    std::optional<MediaReply> reply = receiveReply(deadline, asked);
    if (reply) {
        // A child says which walls it went without in its first reply; anything later is not its
        // report but a helper out of its way.
        if (!firstReplyTaken_) {
            reportMissingLayers(reply->missingLayers);
        } else {
            reply->missingLayers.clear();
        }
        firstReplyTaken_ = true;
    }
    return reply;
}

// Reads exactly `size` bytes from the child's replies unless the deadline passes or the child
// goes away, and what it writes to its stderr meanwhile.
bool MediaHelperProcess::readBefore(char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // Rounded up, so that a wait that gives up has reached the deadline: the caller tells a
        // time-out from other failures by the clock.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting[] = {{fromChild_, POLLIN, 0}, {errorsFromChild_, POLLIN, 0}};
        const int ready = ::poll(waiting, errorsFromChild_ >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        if (waiting[1].revents != 0) readErrors();
        if (waiting[0].revents == 0) continue;
        const ssize_t got = ::read(fromChild_, data, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A frame longer than any header is refused from its length alone: a helper that announces one
// is out of step, and what it would have this process read and hold is never read.
bool MediaHelperProcess::readFrameBefore(std::string& bytes, Clock::time_point deadline) {
    unsigned char length[4];
    if (!readBefore(reinterpret_cast<char*>(length), sizeof length, deadline)) return false;
    const std::uint32_t size = std::uint32_t{length[0]} | (std::uint32_t{length[1]} << 8) |
                               (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
    if (size > kMaximumHeaderBytes) return false;
    bytes.resize(size);
    return readBefore(bytes.data(), size, deadline);
}

std::optional<MediaReply> MediaHelperProcess::receiveReply(Clock::time_point deadline, const MediaRequest& asked) {
    if (fromChild_ < 0) return std::nullopt;
    const int pixelSlot = asked.pixelSlot;
    std::string header;
    try {
        if (readFrameBefore(header, deadline)) {
            // A picture larger than asked for is refused from the header, before any of it is
            // allocated or read.
            if (std::optional<ReplyShell> shell = decodeReplyHeader(header, asked)) {
                // The pixels go from the pipe straight into the picture the header announced.
                unsigned char length[4];
                if (readBefore(reinterpret_cast<char*>(length), sizeof length, deadline)) {
                    const std::uint32_t size = std::uint32_t{length[0]} | (std::uint32_t{length[1]} << 8) |
                                               (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
                    if (shell->inSlot) {
                        // Only into the slot this request was given, and with nothing in the pipe.
                        if (size == 0 && pixels_ != nullptr && pixelSlot >= 0 && pixelSlot < kPixelSlots) {
                            std::atomic_thread_fence(std::memory_order_acquire);
                            std::memcpy(shell->reply.image.bits(),
                                        pixels_ + static_cast<std::size_t>(pixelSlot) * kPixelSlotBytes,
                                        shell->pixelBytes);
                            return std::move(shell->reply);
                        }
                    } else if (size == shell->pixelBytes &&
                               (size == 0 || readBefore(reinterpret_cast<char*>(shell->reply.image.bits()), size,
                                                        deadline))) {
                        return std::move(shell->reply);
                    }
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // A reply too large for this process's memory: the child is out of step and must go.
    }
    return std::nullopt;
}

std::optional<MediaReply> MediaHelperProcess::call(const MediaRequest& request) {
    readFrom(folderToRead(request.path));
    if (!reaches(request.path)) stop();
    if (pid_ < 0 && !start()) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + timeLimit_(request);
    // A request is small enough for the pipe's buffer, so writing it never waits on the child.
    std::optional<MediaReply> reply;
    if (send(encodeRequest(request))) reply = receive(deadline, request);
    if (!reply) stop();
    return reply;
}

// One caller's request on its way through the pool, guarded by the pool's lock.
struct MediaHelperPool::Pending {
    MediaRequest asked;
    // Encoded once the request has its child, with its pixel slot there.
    std::string request;
    std::condition_variable changed;
    Child* child = nullptr;
    // The start count of the child it was written to, or 0 while it has not been written.
    int sentTo = 0;
};

MediaHelperPool::MediaHelperPool(std::filesystem::path executable, int processes, std::chrono::milliseconds timeLimit,
                                 int depth, std::vector<std::string> arguments)
    : MediaHelperPool(std::move(executable), processes, [timeLimit](const MediaRequest&) { return timeLimit; }, depth,
                      std::move(arguments)) {}

MediaHelperPool::MediaHelperPool(std::filesystem::path executable, int processes, TimeLimit timeLimit, int depth,
                                 std::vector<std::string> arguments)
    : depth_(std::max(depth, 1)) {
    for (int index = 0; index < std::max(processes, 1); ++index) {
        auto child = std::make_unique<Child>();
        child->process = std::make_unique<MediaHelperProcess>(executable, timeLimit, arguments);
        // Pipelined children hand their pictures over in shared memory: the copy through the
        // pipe is time a child spends between one request and the next.
        if (depth_ > 1) child->process->sharePixels();
        children_.push_back(std::move(child));
    }
}

MediaHelperPool::~MediaHelperPool() = default;

MediaHelperPool::Child* MediaHelperPool::leastBusy() {
    Child* chosen = nullptr;
    for (const auto& child : children_) {
        if (child->queue.size() >= static_cast<std::size_t>(depth_)) continue;
        if (chosen == nullptr || child->queue.size() < chosen->queue.size()) chosen = child.get();
    }
    return chosen;
}

void MediaHelperPool::assign(Child& child, Pending& pending) {
    pending.child = &child;
    if (child.process->sharesPixels()) {
        for (int slot = 0; slot < kPixelSlots; ++slot) {
            if (child.slotTaken[static_cast<std::size_t>(slot)]) continue;
            child.slotTaken[static_cast<std::size_t>(slot)] = true;
            pending.asked.pixelSlot = slot;
            break;
        }
    }
    pending.request = encodeRequest(pending.asked);
    child.queue.push_back(&pending);
    // An idle child walled in before this request's folder was known is replaced before it is
    // sent a file it cannot read.
    if (child.queue.size() == 1 && !child.process->reaches(pending.asked.path)) child.process->stop();
    sendQueued(child);
}

// Writes, in the order they were given, the child's requests that its running process has not
// been sent: its pipe then holds them in the order their replies are read. A child that is not
// running is started; one whose input fails is left for the caller reading from it to replace.
void MediaHelperPool::sendQueued(Child& child) {
    MediaHelperProcess& process = *child.process;
    if (process.pid() < 0 && !process.start()) return;
    for (Pending* pending : child.queue) {
        if (pending->sentTo == process.starts()) continue;
        if (!process.send(pending->request)) return;
        pending->sentTo = process.starts();
    }
}

std::optional<MediaReply> MediaHelperPool::call(const MediaRequest& request) {
    bool timedOut = false;
    return call(request, timedOut);
}

std::optional<MediaReply> MediaHelperPool::call(const MediaRequest& request, bool& timedOut) {
    const std::pair<std::string, Operation> memoryKey{request.digest, request.operation};
    timedOut = false;
    std::optional<MediaReply> reply = callHelper(request, memoryKey, timedOut);
    if (!request.digest.empty() && !timedOut && (!reply || !reply->ok)) {
        const std::lock_guard lock(lock_);
        failed_.insert(memoryKey);
    }
    return reply;
}

int MediaHelperPool::remembered() const {
    const std::lock_guard lock(lock_);
    return remembered_;
}

std::optional<MediaReply> MediaHelperPool::callHelper(const MediaRequest& request,
                                                      const std::pair<std::string, Operation>& memoryKey,
                                                      bool& timedOut) {
    Pending me;
    me.asked = request;
    me.asked.pixelSlot = -1;
    std::unique_lock lock(lock_);
    if (!request.digest.empty() && failed_.contains(memoryKey)) {
        ++remembered_;
        return std::nullopt;
    }
    ++requestsTaken_;
    // Every child may read the request's folder from its next start on.
    const std::filesystem::path folder = MediaHelperProcess::folderToRead(request.path);
    for (const auto& child : children_) child->process->readFrom(folder);
    if (waiting_.empty()) {
        if (Child* child = leastBusy()) assign(*child, me);
    }
    if (me.child == nullptr) {
        // Every child is full: whoever frees room first gives it to the longest waiting caller
        // and sends that caller's request on its behalf.
        waiting_.push_back(&me);
        me.changed.wait(lock, [&] { return me.child != nullptr; });
    }
    Child& child = *me.child;
    MediaHelperProcess& process = *child.process;
    me.changed.wait(lock, [&] { return child.queue.front() == &me; });

    // The child works on this request now. It was written to a child that has since been
    // replaced, or not at all: it goes to a running one, which may need starting. Only the
    // caller at the front reads from the child, so only it may stop one whose input has failed.
    const auto isWithTheChild = [&] { return process.pid() >= 0 && me.sentTo == process.starts(); };
    // A child walled in before this request's folder was known cannot read its file: it is
    // replaced, and the requests behind this one go to the new child with it.
    if (process.pid() >= 0 && !process.reaches(me.asked.path)) process.stop();
    std::optional<MediaReply> reply;
    for (int attempt = 0; attempt < 2 && !isWithTheChild(); ++attempt) {
        sendQueued(child);
        if (!isWithTheChild() && process.pid() >= 0) process.stop();
    }
    if (isWithTheChild()) {
        const auto deadline = std::chrono::steady_clock::now() + process.timeLimit(me.asked);
        lock.unlock();
        reply = process.receive(deadline, me.asked);
        timedOut = !reply && std::chrono::steady_clock::now() >= deadline;
        lock.lock();
        // A crash, a hang or a reply out of step: the requests behind this one go to a new child.
        if (!reply) process.stop();
    }
    child.queue.pop_front();
    if (me.asked.pixelSlot >= 0) child.slotTaken[static_cast<std::size_t>(me.asked.pixelSlot)] = false;
    if (!waiting_.empty()) {
        Pending* next = waiting_.front();
        waiting_.pop_front();
        assign(child, *next);
        next->changed.notify_one();
    }
    if (!child.queue.empty()) child.queue.front()->changed.notify_one();
    return reply;
}

void MediaHelperPool::warm() {
    const std::lock_guard lock(lock_);
    for (const auto& child : children_) child->process->warm();
}

int MediaHelperPool::requestsTaken() const {
    const std::lock_guard lock(lock_);
    return requestsTaken_;
}

int MediaHelperPool::starts() const {
    const std::lock_guard lock(lock_);
    int total = 0;
    for (const auto& child : children_) total += child->process->starts();
    return total;
}

std::filesystem::path MediaHelperPool::defaultExecutable() {
    if (const char* chosen = std::getenv("COBALTMERE_MEDIA_HELPER"); chosen != nullptr && chosen[0] != '\0') {
        return chosen;
    }
    std::filesystem::path folder = QCoreApplication::applicationDirPath().toStdString();
    if (folder.empty()) {
        std::error_code error;
        folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    }
    const std::filesystem::path beside = folder / "cobaltmere-media";
    std::error_code error;
    if (std::filesystem::exists(beside, error)) return beside;
    return (folder / ".." / "libexec" / "cobaltmere" / "cobaltmere-media").lexically_normal();
}

void MediaHelperPool::setSharedTimeLimit(std::chrono::milliseconds limit) { sharedTimeLimit = limit.count(); }

MediaHelperPool& MediaHelperPool::thumbnails() {
    // Thumbnails are small and quick: the time between two of them would otherwise be a good
    // part of each, so every child gets its next request ahead.
    static MediaHelperPool pool(defaultExecutable(), 4, std::chrono::milliseconds(sharedTimeLimit), 2);
    return pool;
}

MediaHelperPool& MediaHelperPool::pictures() {
    static MediaHelperPool pool(defaultExecutable(), 4, std::chrono::milliseconds(sharedTimeLimit));
    return pool;
}

MediaHelperPool& MediaHelperPool::measurements() {
    static MediaHelperPool pool(defaultExecutable(), 2, std::chrono::milliseconds(sharedTimeLimit));
    return pool;
}

}  // namespace cobaltmere::app::media
