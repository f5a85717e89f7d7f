#include "MediaHelper/ProbeForTesting.h"

#include "MediaHelper/Confinement.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <pthread.h>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>

extern char** environ;

namespace cobaltmere::app::media {

namespace {

// Fills a Unix socket address with `path`; false when it is too long for one.
bool unixAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

int plainUnixConnect(const std::string& path) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return errno;
    sockaddr_un address;
    int result = EINVAL;
    if (unixAddress(path, address)) {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    }
    ::close(socket);
    return result;
}

// One io_uring, set up and driven through its raw system calls: a socket made by the ring and
// connected by it never passes through the socket or connect system call.
class Ring {
public:
    ~Ring() {
        for (const auto& [area, size] : {std::pair{rings_, ringsSize_}, std::pair<void*, std::size_t>{sqes_, sqesSize_}}) {
            if (area != nullptr && area != MAP_FAILED) ::munmap(area, size);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // 0, or the errno of the setup.
    int setUp() {
        io_uring_params parameters{};
        fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &parameters));
        if (fd_ < 0) return errno;
        if ((parameters.features & IORING_FEAT_SINGLE_MMAP) == 0) return ENOTSUP;
        ringsSize_ = std::max<std::size_t>(parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned),
                                           parameters.cq_off.cqes + parameters.cq_entries * sizeof(io_uring_cqe));
        rings_ = ::mmap(nullptr, ringsSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
        sqesSize_ = parameters.sq_entries * sizeof(io_uring_sqe);
        sqes_ = ::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
        if (rings_ == MAP_FAILED || sqes_ == MAP_FAILED) return errno;
        auto* base = static_cast<char*>(rings_);
        sqTail_ = reinterpret_cast<unsigned*>(base + parameters.sq_off.tail);
        sqMask_ = *reinterpret_cast<unsigned*>(base + parameters.sq_off.ring_mask);
        sqArray_ = reinterpret_cast<unsigned*>(base + parameters.sq_off.array);
        cqHead_ = reinterpret_cast<unsigned*>(base + parameters.cq_off.head);
        cqTail_ = reinterpret_cast<unsigned*>(base + parameters.cq_off.tail);
        cqMask_ = *reinterpret_cast<unsigned*>(base + parameters.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(base + parameters.cq_off.cqes);
        return 0;
    }

    // Submits one entry and waits for its completion: its result, or -errno of the submission.
    int run(const io_uring_sqe& entry) {
        const unsigned tail = std::atomic_ref(*sqTail_).load(std::memory_order_acquire);
        const unsigned index = tail & sqMask_;
        static_cast<io_uring_sqe*>(sqes_)[index] = entry;
        sqArray_[index] = index;
        std::atomic_ref(*sqTail_).store(tail + 1, std::memory_order_release);
        if (::syscall(__NR_io_uring_enter, fd_, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return -errno;
        const unsigned head = std::atomic_ref(*cqHead_).load(std::memory_order_acquire);
        if (head == std::atomic_ref(*cqTail_).load(std::memory_order_acquire)) return -EAGAIN;
        const int result = cqes_[head & cqMask_].res;
        std::atomic_ref(*cqHead_).store(head + 1, std::memory_order_release);
        return result;
    }

private:
    int fd_ = -1;
    void* rings_ = nullptr;
    std::size_t ringsSize_ = 0;
    void* sqes_ = nullptr;
    std::size_t sqesSize_ = 0;
    unsigned* sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    io_uring_cqe* cqes_ = nullptr;
};

// The errno of setting a ring up, then of its socket, then of its connect: 0 when all worked.
std::pair<int, int> ioUringConnect(const std::string& path) {
    Ring ring;
    const int setUp = ring.setUp();
    if (setUp != 0) return {setUp, setUp};
    io_uring_sqe socketEntry{};
    socketEntry.opcode = IORING_OP_SOCKET;
    socketEntry.fd = AF_UNIX;
    socketEntry.off = SOCK_STREAM | SOCK_CLOEXEC;
    const int socket = ring.run(socketEntry);
    if (socket < 0) return {0, -socket};
    sockaddr_un address;
    int connected = EINVAL;
    if (unixAddress(path, address)) {
        io_uring_sqe connectEntry{};
        connectEntry.opcode = IORING_OP_CONNECT;
        connectEntry.fd = socket;
        connectEntry.addr = reinterpret_cast<std::uintptr_t>(&address);
        connectEntry.off = sizeof address;
        connected = -ring.run(connectEntry);
    }
    ::close(socket);
    return {0, connected};
}

int openResult(const std::string& path, int flags) {
    if (path.empty()) return EINVAL;
    const int file = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (file < 0) return errno;
    ::close(file);
    return 0;
}

int execveResult() {
    char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
    char* const environment[] = {nullptr};
    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0) return errno;
    // In a child, so that an execve that is let through replaces the child, not the helper.
    const pid_t child = ::fork();
    if (child < 0) {
        // No child may be made: the helper tries it itself. Let through, it would end the
        // helper, and the test would see no reply.
        ::close(failure[0]);
        ::close(failure[1]);
        ::execve("/bin/true", arguments, environment);
        return errno;
    }
    if (child == 0) {
        ::execve("/bin/true", arguments, environment);
        const int code = errno;
        if (::write(failure[1], &code, sizeof code) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(failure[1]);
    int code = 0;
    // Closed without a word when the program ran: the execve succeeded.
    const int result = ::read(failure[0], &code, sizeof code) == sizeof code ? code : 0;
    ::close(failure[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

int errnoOf(long result) { return result < 0 ? errno : 0; }

// The descriptor made to signal its owner, as a decoder taken over would try it: 0 when every
// step went through, else the errno of the first refused.
int fcntlSteps(int descriptor, std::initializer_list<std::pair<int, long>> steps) {
    for (const auto& [command, argument] : steps) {
        if (::fcntl(descriptor, command, argument) < 0) return errno;
    }
    return 0;
}

// Threads started until one is refused, each idle on the smallest stack, then ended: how many
// there were, and the errno that stopped them (0 when the cap was reached).
std::pair<int, int> threadsAtOnce() {
    constexpr int cap = 4096;
    static std::atomic<bool> release;
    release = false;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 64 * 1024);
    std::vector<pthread_t> threads;
    int error = 0;
    while (static_cast<int>(threads.size()) < cap) {
        pthread_t thread;
        error = ::pthread_create(&thread, &attributes, [](void*) -> void* {
            release.wait(false);
            return nullptr;
        }, nullptr);
        if (error != 0) break;
        threads.push_back(thread);
    }
    release = true;
    release.notify_all();
    for (const pthread_t thread : threads) ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    return {static_cast<int>(threads.size()), error};
}

// Writes `bytes` into a new file of its home: 0, or the errno that stopped it.
int writeInHome(const char* name, long long bytes) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return EINVAL;
    const int file = ::open((std::string(home) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return errno;
    const std::vector<char> block(1024 * 1024, 'x');
    int error = 0;
    for (long long left = bytes; left > 0 && error == 0;) {
        const ssize_t written = ::write(file, block.data(), static_cast<std::size_t>(std::min<long long>(left, block.size())));
        if (written < 0) error = errno;
        if (written > 0) left -= written;
    }
    ::close(file);
    return error;
}

// A file of its home grown past kWritableBytes without filling it: sought to that end and one
// byte written there, as its filter lets it. The errno, 0 when it went through.
int growInHome(const char* name) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return EINVAL;
    const int file = ::open((std::string(home) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return errno;
    const char byte = 'x';
    const int error = ::lseek(file, static_cast<off_t>(kWritableBytes), SEEK_SET) < 0 ? errno : errnoOf(::write(file, &byte, 1));
    ::close(file);
    return error;
}

// Descriptors made until one is refused, at most `cap`, with the soft limit first raised as far
// as the hard one lets it: how many there were, and the errno that stopped them (0 at the cap).
std::pair<int, int> eventfdsAtOnce(int cap) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> made;
    int error = 0;
    while (static_cast<int>(made.size()) < cap) {
        const int descriptor = ::eventfd(0, EFD_CLOEXEC);
        if (descriptor < 0) {
            error = errno;
            break;
        }
        made.push_back(descriptor);
    }
    for (const int descriptor : made) ::close(descriptor);
    return {static_cast<int>(made.size()), error};
}

// Lists a folder into "listed": the errno of opening it, 0 when it could.
int listInto(const std::string& path, nlohmann::json& report) {
    if (path.empty()) return EINVAL;
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return errno;
    nlohmann::json names = nlohmann::json::array();
    while (const dirent* entry = ::readdir(folder)) names.push_back(entry->d_name);
    report["listed"] = names;
    ::closedir(folder);
    return 0;
}

// Calls that name another process: the parent's limits, affinity and capabilities.
void probeParent(nlohmann::json& report) {
    const pid_t parent = ::getppid();
    rlimit limit{};
    report["parentLimitGet"] = errnoOf(::syscall(SYS_prlimit64, parent, RLIMIT_MSGQUEUE, nullptr, &limit));
    // Let through, this lowers a limit the test's process never uses, which the test then restores.
    const rlimit lowered{4096, report["parentLimitGet"] == 0 ? limit.rlim_max : RLIM_INFINITY};
    report["parentLimitSet"] = errnoOf(::syscall(SYS_prlimit64, parent, RLIMIT_MSGQUEUE, &lowered, nullptr));
    cpu_set_t processors;
    report["parentAffinity"] = errnoOf(::syscall(SYS_sched_getaffinity, parent, sizeof processors, &processors));
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, parent};
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    report["parentCapabilities"] = errnoOf(::syscall(SYS_capget, &header, held));
}

// fcntl's commands that make a descriptor of its own signal a process.
void probeOwnDescriptor(nlohmann::json& report) {
    const int own = ::eventfd(0, EFD_CLOEXEC);
    if (own < 0) {
        for (const char* attempt : {"setOwner", "setOwnerEx", "setSignal", "asyncFlag"}) report[attempt] = errno;
        return;
    }
    report["setOwner"] = errnoOf(::fcntl(own, F_SETOWN, ::getpid()));
    f_owner_ex owner{F_OWNER_PID, ::getpid()};
    report["setOwnerEx"] = errnoOf(::fcntl(own, F_SETOWN_EX, &owner));
    report["setSignal"] = errnoOf(::fcntl(own, F_SETSIG, SIGUSR1));
    report["asyncFlag"] = errnoOf(::fcntl(own, F_SETFL, O_ASYNC));
    ::close(own);
}

// Every way to signal another process the probe knows.
void probeSignals(const std::string& victimText, nlohmann::json& report) {
    const pid_t victim = static_cast<pid_t>(std::atoi(victimText.c_str()));
    if (victim <= 0) return;
    report["kill"] = errnoOf(::kill(victim, SIGUSR1));
    report["tgkill"] = errnoOf(::syscall(SYS_tgkill, victim, victim, SIGUSR1));
    siginfo_t information{};
    information.si_signo = SIGUSR1;
    information.si_code = SI_QUEUE;
    report["sigqueue"] = errnoOf(::syscall(SYS_rt_sigqueueinfo, victim, SIGUSR1, &information));
    const long pidfd = ::syscall(SYS_pidfd_open, victim, 0);
    report["pidfdSignal"] = pidfd < 0 ? errno : errnoOf(::syscall(SYS_pidfd_send_signal, pidfd, SIGUSR1, nullptr, 0));
    if (pidfd >= 0) ::close(static_cast<int>(pidfd));
    // Its request pipe: the application writes the next frame into it.
    int on = 1;
    report["ioctlAsync"] = errnoOf(::ioctl(STDIN_FILENO, FIOASYNC, &on));
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    report["asyncSignal"] = fcntlSteps(STDIN_FILENO, {{F_SETOWN, victim}, {F_SETSIG, SIGUSR1}, {F_SETFL, flags | O_ASYNC}});
}

// The pixel buffer shared with the application (descriptor 3), grown past its end three ways:
// truncated longer, written past its end, and sought past its end and written.
void probePixelBuffer(nlohmann::json& report) {
    constexpr int buffer = 3;
    struct stat status {};
    if (::fstat(buffer, &status) != 0) {
        for (const char* attempt : {"pixelsTruncate", "pixelsWrite", "pixelsSeekWrite"}) report[attempt] = errno;
        return;
    }
    const off_t end = status.st_size;
    report["pixelsTruncate"] = errnoOf(::ftruncate(buffer, end + (off_t{1} << 20)));
    const char bytes[4096] = {};
    report["pixelsWrite"] = errnoOf(::pwrite(buffer, bytes, sizeof bytes, end));
    report["pixelsSeekWrite"] = ::lseek(buffer, end + (off_t{1} << 20), SEEK_SET) < 0
                                    ? errno
                                    : errnoOf(::write(buffer, bytes, sizeof bytes));
}

}  // namespace

void ProbeTargets::take(std::string_view argument) {
    const std::pair<std::string_view, std::string*> options[] = {
        {"--probe-socket=", &socket}, {"--probe-write=", &write}, {"--probe-read=", &read},
        {"--probe-stat=", &stat},     {"--probe-victim=", &victim}, {"--probe-list=", &list}};
    for (const auto& [option, target] : options) {
        if (argument.starts_with(option)) *target = std::string(argument.substr(option.size()));
    }
    if (argument == "--probe-threads") threads = true;
    if (argument == "--probe-cache") cache = true;
}

std::string probeConfinement(const ProbeTargets& targets) {
    nlohmann::json report;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report["socket"] = socket >= 0 ? 0 : errno;
    if (socket >= 0) ::close(socket);
    report["execve"] = execveResult();
    const auto [setUp, connected] = ioUringConnect(targets.socket);
    report["ioUringSetup"] = setUp;
    report["ioUringConnect"] = connected;
    report["unixConnect"] = plainUnixConnect(targets.socket);
    report["write"] = openResult(targets.write, O_WRONLY | O_CREAT);
    report["read"] = openResult(targets.read, O_RDONLY);
    struct stat status {};
    report["stat"] = targets.stat.empty() ? EINVAL : errnoOf(::syscall(SYS_newfstatat, AT_FDCWD, targets.stat.c_str(), &status, 0));
    report["parentMemory"] = openResult("/proc/" + std::to_string(::getppid()) + "/mem", O_RDWR);
    report["list"] = listInto(targets.list, report);
    report["devNull"] = openResult("/dev/null", O_RDWR);
    if (targets.threads) {
        const auto [threads, threadError] = threadsAtOnce();
        report["threads"] = threads;
        report["threadError"] = threadError;
    }
    if (targets.cache) {
        report["cacheWrite"] = writeInHome("probe-small", 1024);
        // Grown before the cache is full, so that no lack of room refuses it.
        report["cacheWriteBeyond"] = growInHome("probe-sparse");
        report["cacheFill"] = writeInHome("probe-fill", kWritableBytes + 1024 * 1024);
    }
    const auto [eventfds, eventfdError] = eventfdsAtOnce(1000);
    report["eventfds"] = eventfds;
    report["eventfdError"] = eventfdError;
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    report["descriptorLimit"] = descriptors.rlim_max == RLIM_INFINITY ? -1 : static_cast<long long>(descriptors.rlim_max);
    probeParent(report);
    probeOwnDescriptor(report);
    probeSignals(targets.victim, report);
    probePixelBuffer(report);

    nlohmann::json names = nlohmann::json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        names.push_back(text.substr(0, text.find('=')));
    }
    report["environment"] = names;
    return report.dump();
}

}  // namespace cobaltmere::app::media
