#include "MediaHelper/Confinement.h"

#include <seccomp.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace cobaltmere::app::media {

namespace {

// --- Namespaces.

// The reason given for a layer a test switched off.
constexpr const char* kSwitchedOff = "switched off for a test";

std::string phrase(int error) { return std::strerror(error); }

// 0, or the errno of the failure.
int writeWhole(const char* path, const std::string& text) {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return errno;
    const ssize_t written = ::write(file, text.data(), text.size());
    const int error = written < 0 ? errno : written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    ::close(file);
    return error;
}

// A user namespace whose only user and group are the process's own: it keeps its own user for
// every file it opens, and whatever capability it holds holds only inside. 0, or the errno.
int enterUserNamespace() {
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return errno;
    // The groups may be mapped without privilege only once setgroups is refused for good.
    int error = writeWhole("/proc/self/setgroups", "deny");
    if (error == 0) error = writeWhole("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1\n");
    if (error == 0) error = writeWhole("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1\n");
    return error;
}

// --- A real user of its own, for a root helper.

// A root helper takes a real user other than root before its namespace: the kernel counts no
// process whose real user is root against a process limit, capabilities or not. Its effective
// user, which opens its files, stays root (it reads root's 0700 folders as their owner); the real
// one is mapped in no namespace of the helper's and needs not be, since only root's capability
// to set any user, held before the namespace, is used to take it. Who may signal a process or
// change its scheduling is decided by its real user as much as by its effective one: the real
// user is one no other process has, so that only root's processes reach the helper.
//
// Where the system gives out no user: the shadow tools and systemd give out users, subordinate
// ranges and container ranges below 0x70000000, systemd keeps 0x7FFE0000 on for its foreign
// range, and some tools read users from 0x80000000 on as negative numbers.
constexpr uid_t kFirstOwnUser = 0x7C5D0000;
constexpr int kOwnUserCandidates = 16;
// Where none of them can be sure: the user of the daemons that run as nobody, which at least is
// not root.
constexpr uid_t kNobody = 65534;

// A range of users, both ends included.
struct Users {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The lines of a small text file of the system's; empty when it cannot be read.
std::vector<std::string> linesOf(const char* path) {
    std::vector<std::string> lines;
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return lines;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
        std::string text(line.data());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(std::move(text));
    }
    std::fclose(file);
    return lines;
}

// The fields of `line` between `separator`s.
std::vector<std::string> fieldsOf(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1) {
        fields.push_back(line.substr(start, end - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

std::optional<std::uint64_t> number(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(text);
}

// The users the system gives out or lets others map into a namespace: every user of
// /etc/passwd, every range of /etc/subuid, and the ranges /etc/login.defs gives new users,
// system users and subordinate users (the shadow tools' defaults where it names none).
// Directory services are not asked: that would take the helper to the network.
std::vector<Users> usersGivenOut() {
    std::vector<Users> given;
    for (const std::string& line : linesOf("/etc/passwd")) {
        const std::vector<std::string> fields = fieldsOf(line, ':');
        if (fields.size() > 2) {
            if (const auto user = number(fields[2])) given.push_back({*user, *user});
        }
    }
    for (const std::string& line : linesOf("/etc/subuid")) {
        const std::vector<std::string> fields = fieldsOf(line, ':');
        const auto first = fields.size() == 3 ? number(fields[1]) : std::nullopt;
        const auto count = fields.size() == 3 ? number(fields[2]) : std::nullopt;
        if (first && count && *count > 0) given.push_back({*first, *first + *count - 1});
    }
    std::uint64_t setting[6] = {1000, 60000, 101, 999, 100000, 600100000};
    constexpr const char* names[6] = {"UID_MIN", "UID_MAX", "SYS_UID_MIN", "SYS_UID_MAX", "SUB_UID_MIN", "SUB_UID_MAX"};
    for (const std::string& line : linesOf("/etc/login.defs")) {
        const std::size_t nameEnd = line.find_first_of(" \t");
        if (nameEnd == std::string::npos) continue;
        const std::size_t valueStart = line.find_first_not_of(" \t", nameEnd);
        if (valueStart == std::string::npos) continue;
        const auto value = number(line.substr(valueStart, line.find_first_of(" \t", valueStart) - valueStart));
        for (int index = 0; index < 6; ++index) {
            if (value && line.compare(0, nameEnd, names[index]) == 0) setting[index] = *value;
        }
    }
    for (int index = 0; index < 6; index += 2) given.push_back({setting[index], setting[index + 1]});
    return given;
}

// The users, real, effective, saved and file-system, of every running process whose effective
// user is not root: a process of root's reaches the helper whatever its user, and the program's
// other helpers are among them. Nothing when the processes cannot be read.
std::optional<std::vector<std::uint64_t>> usersOfOtherProcesses() {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    std::vector<std::uint64_t> users;
    bool seen = false;
    while (const dirent* entry = ::readdir(processes)) {
        if (!number(entry->d_name)) continue;
        const int file = ::open(("/proc/" + std::string(entry->d_name) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        // The users' line is among the first ones, after the name (64 bytes at most, escaped).
        std::array<char, 1024> text{};
        const ssize_t length = ::read(file, text.data(), text.size() - 1);
        ::close(file);
        if (length <= 0) continue;
        const char* line = std::strstr(text.data(), "\nUid:");
        unsigned long long real = 0, effective = 0, saved = 0, files = 0;
        if (line == nullptr || std::sscanf(line, "\nUid: %llu %llu %llu %llu", &real, &effective, &saved, &files) != 4) {
            continue;
        }
        seen = true;
        if (effective != 0) users.insert(users.end(), {real, effective, saved, files});
    }
    ::closedir(processes);
    if (!seen) return std::nullopt;
    return users;
}

// A user no other process has and none may take but root, or why none can be sure.
std::variant<uid_t, std::string> userOfItsOwn() {
    const std::optional<std::vector<std::uint64_t>> running = usersOfOtherProcesses();
    if (!running) return std::string("the running processes could not be read");
    const std::vector<Users> given = usersGivenOut();
    for (int index = 0; index < kOwnUserCandidates; ++index) {
        const std::uint64_t candidate = kFirstOwnUser + static_cast<std::uint64_t>(index) * 0x10000;
        const bool givenOut = std::any_of(given.begin(), given.end(), [&](const Users& users) {
            return users.first <= candidate && candidate <= users.last;
        });
        if (!givenOut && std::find(running->begin(), running->end(), candidate) == running->end()) {
            return static_cast<uid_t>(candidate);
        }
    }
    return std::string("every user it could take is given out or in use");
}

// How many threads the process has, from the kernel's count; 0 when it cannot be read.
int threadCount() {
    constexpr std::string_view field = "Threads:";
    for (const std::string& line : linesOf("/proc/self/status")) {
        if (!line.starts_with(field)) continue;
        const std::size_t start = line.find_first_not_of(" \t", field.size());
        const std::optional<std::uint64_t> count = start == std::string::npos ? std::nullopt : number(line.substr(start));
        return count && *count < INT_MAX ? static_cast<int>(*count) : 0;
    }
    return 0;
}

// Lowers a limit of the process to `bound` for good, soft and hard: no process without
// privileges, nor one in a user namespace of its own, may raise a hard limit again.
bool lowerLimit(int resource, rlim_t bound) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return false;
    limit.rlim_max = limit.rlim_max == RLIM_INFINITY ? bound : std::min(limit.rlim_max, bound);
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    return ::setrlimit(resource, &limit) == 0;
}

// Bounds the process's threads: in a user namespace of its own only its own are counted.
bool limitThreads() { return lowerLimit(RLIMIT_NPROC, static_cast<rlim_t>(threadLimit())); }

// --- The root of the helper's own mount namespace.

// What the libraries read besides the files they are given: the libraries and their data, the
// loader's cache, the time zone, the fonts, the processor count and the two devices some open.
// Nothing of any user's: the desktop's LD_LIBRARY_PATH and QT_PLUGIN_PATH are not opened, whatever
// they name. What they hold reaches the helper only before its walls (the libraries it links, the
// plugin it loads at its start); a plugin found there later does not load.
constexpr const char* kSystemPaths[] = {
    "/usr", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/localtime", "/etc/fonts",
    "/sys/devices/system/cpu", "/dev/null", "/dev/urandom",
};

// The mount flags a bind mount keeps from its source and that a remount inside a user namespace
// may not drop.
unsigned long lockedFlags(const std::string& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return 0;
    unsigned long flags = 0;
    if ((status.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
    if ((status.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
    if ((status.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
    if ((status.f_flag & ST_NODIRATIME) != 0) flags |= MS_NODIRATIME;
    if ((status.f_flag & ST_NOATIME) != 0) {
        flags |= MS_NOATIME;
    } else if ((status.f_flag & ST_RELATIME) != 0) {
        flags |= MS_RELATIME;
    } else {
        flags |= MS_STRICTATIME;
    }
    return flags;
}

// One path of the new root: where it appears, and what it is in the old root.
struct Placement {
    std::string path{};
    // Its real path in the old root; for a link that is kept a link, what it says.
    std::string source{};
    enum class Kind { folder, file, device, link } kind = Kind::folder;
    bool writable = false;
};

// Each parent folder of `path` (inside the new root) is made, and `path` itself as `kind` asks.
bool makeMountPoint(const std::string& path, Placement::Kind kind) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (kind == Placement::Kind::folder) return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0) ::close(file);
    return file >= 0 || errno == EEXIST;
}

std::optional<Placement> placementOf(const std::string& path, bool writable, bool system) {
    if (!path.starts_with('/') || path == "/") return std::nullopt;
    Placement placement;
    placement.path = std::filesystem::path(path).lexically_normal().string();
    placement.writable = writable;
    if (placement.path.ends_with('/')) placement.path.pop_back();
    struct stat status {};
    if (::lstat(placement.path.c_str(), &status) != 0) return std::nullopt;
    if (system && S_ISLNK(status.st_mode)) {
        // A link of the system's (/lib to usr/lib, /etc/localtime into the zone data) stays one.
        std::array<char, PATH_MAX> target{};
        const ssize_t length = ::readlink(placement.path.c_str(), target.data(), target.size() - 1);
        if (length <= 0) return std::nullopt;
        placement.source.assign(target.data(), static_cast<std::size_t>(length));
        placement.kind = Placement::Kind::link;
        return placement;
    }
    char* real = ::realpath(placement.path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    placement.source = real;
    std::free(real);
    if (::stat(placement.source.c_str(), &status) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode)) {
        placement.kind = Placement::Kind::folder;
    } else if (S_ISREG(status.st_mode)) {
        placement.kind = Placement::Kind::file;
    } else if (system && S_ISCHR(status.st_mode)) {
        placement.kind = Placement::Kind::device;
    } else {
        return std::nullopt;
    }
    return placement;
}

// Every mount inside a folder bound with them becomes read-only too, none a way to a device or a
// privilege. False where the kernel cannot do it (before mount_setattr).
bool lockMountsBeneath(const std::string& target) {
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    return ::syscall(SYS_mount_setattr, AT_FDCWD, target.c_str(), AT_RECURSIVE, &attributes, sizeof attributes) == 0;
}

// Binds the old root's `placement.source` at `placement.path` of the new root, read-only, with
// every mount inside it; nothing of it may be a device but the devices. The writable folder is
// instead an empty file system in memory, bounded, that goes with the helper: nothing it writes
// reaches the owner's disk. A path that cannot be placed is left out: the helper then cannot reach it.
void place(const Placement& placement, const std::string& oldRoot, const std::string& newRoot) {
    const std::string target = newRoot + placement.path;
    if (placement.kind == Placement::Kind::link) {
        const std::size_t slash = target.rfind('/');
        makeMountPoint(target.substr(0, slash), Placement::Kind::folder);
        ::symlink(placement.source.c_str(), target.c_str());
        return;
    }
    if (!makeMountPoint(target, placement.kind)) return;
    if (placement.writable) {
        const std::string options = "mode=0700,nr_inodes=1024,size=" + std::to_string(kWritableBytes);
        ::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str());
        return;
    }
    const std::string source = oldRoot + placement.source;
    // A folder with mounts inside it that the namespace keeps locked can only be bound with them.
    bool withMounts = false;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        if (errno != EINVAL || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return;
        withMounts = true;
    }
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_RDONLY | lockedFlags(target);
    if (placement.kind != Placement::Kind::device) flags |= MS_NODEV;
    if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0 || (withMounts && !lockMountsBeneath(target))) {
        // What cannot be made read-only is not left in reach.
        ::umount2(target.c_str(), MNT_DETACH);
    }
}

// Makes the root of the process's mount namespace an empty, read-only file system holding only
// the system's paths and the reach, each at its own path, so that the paths the application sends
// resolve as they are. Done the way well-known sandboxes do it: a scratch file system over /tmp
// becomes the root with the old one beneath it, the new root is filled from the old, then
// becomes the root itself and the old one is let go. 0, or the errno of the step that failed.
int enterOwnRoot(const MediaReach& reach) {
    std::vector<Placement> placements;
    for (const char* path : kSystemPaths) {
        if (auto placement = placementOf(path, false, true)) placements.push_back(*placement);
    }
    for (const std::string& folder : reach.readable) {
        if (auto placement = placementOf(folder, false, false)) placements.push_back(*placement);
    }
    if (auto placement = placementOf(reach.writable, true, false)) placements.push_back(*placement);
    // Folders before the folders inside them.
    std::stable_sort(placements.begin(), placements.end(),
                     [](const Placement& a, const Placement& b) { return a.path.size() < b.path.size(); });

    // Nothing done here may reach the namespace the process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    constexpr const char* scratch = "/tmp";
    if (::mount("tmpfs", scratch, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0) return errno;
    int error = 0;
    if (::chdir(scratch) != 0 || ::mkdir("new", 0755) != 0 || ::mkdir("old", 0755) != 0 ||
        ::mount("tmpfs", "new", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
        error = errno;
        ::chdir("/");
        ::umount2(scratch, MNT_DETACH);
        return error;
    }
    if (::syscall(SYS_pivot_root, ".", "old") != 0) {
        error = errno;
        ::chdir("/");
        ::umount2(scratch, MNT_DETACH);
        return error;
    }
    ::chdir("/");
    for (const Placement& placement : placements) place(placement, "/old", "/new");
    // The old root goes; the new one becomes the root, then is made read-only.
    if (::umount2("/old", MNT_DETACH) != 0 || ::chdir("/new") != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
        ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | lockedFlags("/"), nullptr) != 0) {
        // Half way the process can read nothing it is sent: it ends, and is started again.
        std::fprintf(stderr, "cobaltmere-media: the new root could not be entered: %s\n", std::strerror(errno));
        std::_Exit(3);
    }
    return 0;
}

// --- Capabilities.

// 0, or the errno of the failure (EPERM when a capability is still held).
int dropCapabilities() {
    // The bounding set needs CAP_SETPCAP, which an ordinary user's process (outside a user
    // namespace of its own) does not have and needs nothing dropped from: it matters only at an
    // exec, which the filter refuses anyway.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, held) != 0) return errno;
    for (const auto& word : held) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return EPERM;
    }
    return 0;
}

// --- The system call filter.

// Allowed whatever their arguments: what the helper's own code, glibc, Qt's core and image
// plugins, QtPdf, libheif with its decoder plugins and FFmpeg's libraries call while they decode,
// found by tracing the helper over every kind of file it decodes. None of them names a process
// or reaches beyond the helper but through the files the walls above let it open.
constexpr int kAllowed[] = {
    // Files already open and files opened for reading (the walls decide which).
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
    SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(openat), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
    SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(getdents64),
    SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(eventfd2),
    // Memory.
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise),
    // Threads and their locks. A wait or a sleep that a stop interrupted goes on after the
    // continue through restart_syscall, which resumes only the call that was interrupted.
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield), SCMP_SYS(nanosleep),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(exit), SCMP_SYS(exit_group),
    // Its own signal handling, identity and randomness.
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(getpid), SCMP_SYS(gettid),
    SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getrandom),
};

// Allowed only when their first argument names the helper itself: 0 or its own process id.
constexpr int kAllowedForItself[] = {SCMP_SYS(prlimit64), SCMP_SYS(sched_getaffinity)};

// Allowed only on the clocks every process shares and its own: a negative clock names another
// process's processor time.
constexpr int kAllowedOnSharedClocks[] = {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep)};

// The ways out of the helper that the walls exist to close: refused by the filter's default, and
// named here so that a later edit of the lists above cannot let one through unseen. capget reads
// the process it names from memory a filter cannot see, so it is refused whole.
constexpr int kNeverAllowed[] = {
    SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
    SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
    SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(execve),
    SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
    SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at), SCMP_SYS(userfaultfd), SCMP_SYS(bpf),
    SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(mount), SCMP_SYS(umount2),
    SCMP_SYS(fsopen), SCMP_SYS(fsmount), SCMP_SYS(open_tree), SCMP_SYS(move_mount), SCMP_SYS(pivot_root),
    SCMP_SYS(chroot), SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(personality), SCMP_SYS(fork),
    SCMP_SYS(vfork), SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo),
    SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal), SCMP_SYS(perf_event_open),
    SCMP_SYS(kcmp), SCMP_SYS(memfd_secret), SCMP_SYS(capget), SCMP_SYS(capset), SCMP_SYS(sched_setaffinity),
    SCMP_SYS(setpriority), SCMP_SYS(sched_setscheduler), SCMP_SYS(ioprio_set), SCMP_SYS(setpgid),
    SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self),
};

template <std::size_t count>
constexpr bool allowsNone(const int (&calls)[count]) {
    for (const int call : calls) {
        for (const int allowed : kAllowed) {
            if (allowed == call) return false;
        }
        for (const int allowed : kAllowedForItself) {
            if (allowed == call) return false;
        }
        for (const int allowed : kAllowedOnSharedClocks) {
            if (allowed == call) return false;
        }
    }
    return true;
}
static_assert(allowsNone(kNeverAllowed));

// The ioctls a library asks of a descriptor it was given (is it a terminal? how much is
// waiting?); anything that would write into a terminal or a device, or make a descriptor signal
// someone, is refused.
constexpr unsigned long kAllowedIoctls[] = {TCGETS, TIOCGWINSZ, FIONREAD};

// fcntl: what the libraries ask of their own descriptors. Never a command that makes a
// descriptor signal a process (F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE, F_NOTIFY), and
// F_SETFL only without O_ASYNC (below).
constexpr int kAllowedFcntls[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC, F_GETLK, F_SETLK, F_SETLKW};

// prctl: naming threads and reading what the process is; never changing what it may do.
constexpr int kAllowedPrctls[] = {PR_SET_NAME, PR_GET_NAME};

// 0, or the errno of the failure.
int installFilter() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return ENOMEM;
    // Kernels that guard seccomp processes against speculative store bypass slow every decode
    // by it; the helper runs no code a stranger wrote, only reads data, so that guard buys
    // nothing here. Kernels that do not know the flag keep their default.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_SSB, 1);
    int failure = 0;
    const auto add = [&](int call, std::initializer_list<scmp_arg_cmp> conditions, uint32_t action = SCMP_ACT_ALLOW) {
        // A call this kernel's table does not have is refused by the default anyway.
        const int result = seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(conditions.size()),
                                                  std::data(conditions));
        if (result != 0 && result != -EDOM && result != -EOPNOTSUPP && failure == 0) failure = -result;
    };
    for (const int call : kAllowed) add(call, {});
    // Process ids and commands are ints: only the low 32 bits of their registers count.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    for (const int call : kAllowedForItself) {
        add(call, {SCMP_A0_32(SCMP_CMP_EQ, 0)});
        add(call, {SCMP_A0_32(SCMP_CMP_EQ, self)});
    }
    for (const int call : kAllowedOnSharedClocks) add(call, {SCMP_A0_32(SCMP_CMP_LE, CLOCK_TAI)});
    // Signals only to its own threads (abort raises one).
    add(SCMP_SYS(tgkill), {SCMP_A0_32(SCMP_CMP_EQ, self)});
    for (const unsigned long request : kAllowedIoctls) add(SCMP_SYS(ioctl), {SCMP_A1_32(SCMP_CMP_EQ, request)});
    for (const int command : kAllowedFcntls) {
        add(SCMP_SYS(fcntl), {SCMP_A1_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))});
    }
    add(SCMP_SYS(fcntl), {SCMP_A1_32(SCMP_CMP_EQ, F_SETFL), SCMP_A2_32(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
    for (const int option : kAllowedPrctls) add(SCMP_SYS(prctl), {SCMP_A0_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))});
    // Threads, and nothing else clone makes: no child process, no namespace. clone3 passes its
    // flags in memory a filter cannot read, so it answers "not implemented" and the C library
    // falls back to clone, whose flags it can.
    constexpr scmp_datum_t threadFlags = CLONE_VM | CLONE_THREAD | CLONE_SIGHAND;
    constexpr scmp_datum_t watched = threadFlags | CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                     CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP | CLONE_NEWTIME | CLONE_VFORK;
    add(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, watched, threadFlags)});
    add(SCMP_SYS(clone3), {}, SCMP_ACT_ERRNO(ENOSYS));
    if (failure == 0) failure = -seccomp_load(filter);
    seccomp_release(filter);
    return failure;
}

// --- Landlock, through its system calls: Debian's headers know only its first versions.

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// The ruleset attribute as the kernel reads it: later versions read more of it.
struct RulesetAttribute {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

constexpr std::uint64_t kFileAccess = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;
constexpr std::uint64_t kReading = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Its cache folder: files and folders, never a socket, a pipe, a device or a link.
constexpr std::uint64_t kWriting = kReading | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                   LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                   LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR;

void allowBeneath(int ruleset, const std::string& path, std::uint64_t access, std::uint64_t handled) {
    const int folder = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (folder < 0) return;
    struct stat status {};
    if (::fstat(folder, &status) == 0) {
        landlock_path_beneath_attr rule{};
        rule.allowed_access = access & handled & (S_ISDIR(status.st_mode) ? ~0ULL : kFileAccess);
        rule.parent_fd = folder;
        if (rule.allowed_access != 0) ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    }
    ::close(folder);
}

// Landlock's rules over the reach; the layers it could not put in place go to `missing`. True
// when its file rules hold. Its cache folder is writable only in its own root, where it is the
// bounded file system in memory; elsewhere it would be the owner's disk.
bool confineFiles(const MediaReach& reach, bool ownRoot, const ConfinementChoices& choices,
                  std::vector<MissingLayer>& missing) {
    if (!choices.fileRules) {
        missing.push_back({kFileRules, kSwitchedOff});
        missing.push_back({kSocketScope, kSwitchedOff});
        return false;
    }
    const long offered = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (offered < 1) {
        const std::string reason = phrase(offered < 0 ? errno : ENOSYS);
        missing.push_back({kFileRules, reason});
        missing.push_back({kSocketScope, reason});
        return false;
    }
    const int version = choices.landlockCeiling > 0 ? std::min<int>(static_cast<int>(offered), choices.landlockCeiling)
                                                    : static_cast<int>(offered);
    RulesetAttribute attribute;
    attribute.handledAccessFs = (LANDLOCK_ACCESS_FS_REFER << 1) - 1;
    if (version < 2) attribute.handledAccessFs &= ~LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3) attribute.handledAccessFs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (version >= 5) attribute.handledAccessFs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    // Handled and never allowed: no TCP, no abstract socket or signal beyond the helper.
    if (version >= 4) attribute.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    if (version >= 6) attribute.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    const std::size_t size = version >= 6 ? sizeof attribute
                             : version >= 4 ? 2 * sizeof(std::uint64_t)
                                            : sizeof(std::uint64_t);
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attribute, size, 0);
    if (ruleset < 0) {
        const std::string reason = phrase(errno);
        missing.push_back({kFileRules, reason});
        missing.push_back({kSocketScope, reason});
        return false;
    }
    const int rules = static_cast<int>(ruleset);
    const std::uint64_t handled = attribute.handledAccessFs;
    for (const char* path : kSystemPaths) allowBeneath(rules, path, kReading, handled);
    // Libraries open it to throw their output away.
    allowBeneath(rules, "/dev/null", LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE, handled);
    for (const std::string& folder : reach.readable) {
        if (folder.starts_with('/')) allowBeneath(rules, folder, kReading, handled);
    }
    if (ownRoot && reach.writable.starts_with('/')) allowBeneath(rules, reach.writable, kWriting, handled);
    const bool restricted = ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    const int error = errno;
    ::close(rules);
    if (!restricted) {
        missing.push_back({kFileRules, phrase(error)});
        missing.push_back({kSocketScope, phrase(error)});
        return false;
    }
    if (version < 6) missing.push_back({kSocketScope, "the kernel's Landlock is version " + std::to_string(version)});
    return true;
}

}  // namespace

int threadLimit() { return 64 + 4 * static_cast<int>(std::max(1U, std::thread::hardware_concurrency())); }

int descriptorLimit() { return 32 + static_cast<int>(std::max(1U, std::thread::hardware_concurrency())); }

int landlockVersion() {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

Walls enterNamespaces(const ConfinementChoices& choices) {
    Walls walls;
    // Root's capabilities held inside a namespace of its own reach nothing outside it; an
    // ordinary user gets there the right to make the others.
    const bool root = ::getuid() == 0;
    bool uncounted = false;
    if (root) {
        std::variant<uid_t, std::string> own = userOfItsOwn();
        if (const uid_t* user = std::get_if<uid_t>(&own); user != nullptr && ::setresuid(*user, -1, -1) != 0) {
            // A user the program's own namespace does not map (a container's root).
            own = phrase(errno);
        }
        uncounted = std::holds_alternative<uid_t>(own);
        if (const std::string* reason = std::get_if<std::string>(&own)) {
            walls.missing.push_back({kOwnUser, *reason});
            uncounted = ::setresuid(kNobody, -1, -1) == 0;
        }
    }
    if (const int error = enterUserNamespace(); error != 0) {
        walls.missing.push_back({kUserNamespace, phrase(error)});
        // Outside a namespace of its own the count would be every process of that user's.
        if (uncounted) ::setresuid(0, -1, -1);
    } else if (!root || uncounted) {
        limitThreads();
    }
    if (!choices.networkNamespace) {
        walls.missing.push_back({kNetworkNamespace, kSwitchedOff});
    } else if (::unshare(CLONE_NEWNET) != 0) {
        walls.missing.push_back({kNetworkNamespace, phrase(errno)});
    }
    return walls;
}

void confine(Walls& walls, const MediaReach& reach, const ConfinementChoices& choices) {
    // Counted while /proc is still there to count them: the helper's own root has none.
    const int threads = threadCount();
    walls.oneThread = threads == 1;
    if (!walls.oneThread) {
        walls.missing.push_back({kEveryThread, threads == 0 ? std::string("its threads could not be counted")
                                                            : "it was " + std::to_string(threads) + " threads when it raised them"});
    }
    // The mount namespace is made only now, and its root at once: a copy of the system's mounts
    // taken at the start would hold every disk mounted then, for as long as the helper waited, and
    // the libraries and plugins loaded meanwhile through it would keep it, and every disk in it,
    // in use for the helper's life, so that a disk the owner unmounts would never be let go.
    bool ownRoot = false;
    if (!choices.mountNamespace) {
        walls.missing.push_back({kMountNamespace, kSwitchedOff});
    } else if (::unshare(CLONE_NEWNS) != 0) {
        walls.missing.push_back({kMountNamespace, phrase(errno)});
    } else {
        const int error = enterOwnRoot(reach);
        if (error != 0) walls.missing.push_back({kMountNamespace, phrase(error)});
        ownRoot = error == 0;
    }
    if (const int error = dropCapabilities(); error != 0) walls.missing.push_back({kCapabilities, phrase(error)});
    // Another process of the owner may not trace or read it, nor a crash leave its memory behind.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) walls.missing.push_back({kNotDumpable, phrase(errno)});
    // Landlock and a filter may be put in place without privileges only once new ones are forbidden.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) walls.missing.push_back({kNoNewPrivileges, phrase(errno)});
    // No file it writes grows past the bound, whatever a wall lets it open; a write past it fails
    // instead of ending the helper.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{static_cast<rlim_t>(kWritableBytes), static_cast<rlim_t>(kWritableBytes)};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    // Nor does it hold more descriptors than it needs: each costs the owner kernel memory, as
    // many as the limit it inherited would let it make.
    lowerLimit(RLIMIT_NOFILE, static_cast<rlim_t>(descriptorLimit()));
    const bool fileRules = confineFiles(reach, ownRoot, choices, walls.missing);
    if (const int error = installFilter(); error != 0) walls.missing.push_back({kSystemCallFilter, phrase(error)});
    walls.files = ownRoot || fileRules;
}

std::string describe(const std::vector<MissingLayer>& missing) {
    std::string text;
    for (const MissingLayer& layer : missing) {
        if (!text.empty()) text += ", ";
        text += layer.layer + " (" + layer.reason + ")";
    }
    return text;
}

}  // namespace cobaltmere::app::media
