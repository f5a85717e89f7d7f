#include "MediaHelper/Confinement.h"

#include <seccomp.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace cobaltmere::app::media {

namespace {

// --- Namespaces.

bool writeWhole(const char* path, const std::string& text) {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written;
}

// A user namespace whose only user and group are the process's own: it keeps its own user for
// every file it opens, and whatever capability it holds holds only inside.
bool enterUserNamespace() {
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    // The groups may be mapped without privilege only once setgroups is refused for good.
    return writeWhole("/proc/self/setgroups", "deny") &&
           writeWhole("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1\n") &&
           writeWhole("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1\n");
}

// --- Capabilities.

bool dropCapabilities() {
    // The bounding set needs CAP_SETPCAP, which an ordinary user's process (outside a user
    // namespace of its own) does not have and needs nothing dropped from: it matters only at an
    // exec, which the filter refuses anyway.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return false;
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, held) != 0) return false;
    for (const auto& word : held) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return false;
    }
    return true;
}

// --- The system call filter.

// Allowed as they are: what the helper's own code, glibc, Qt's core and image plugins, QtPdf,
// libheif with its decoder plugins and FFmpeg's libraries call while they decode, found by
// tracing the helper over every kind of file it decodes.
constexpr int kAllowed[] = {
    // Files already open and files opened for reading (Landlock decides which).
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
    SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(openat), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
    SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(getdents64),
    SCMP_SYS(fcntl), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(eventfd2),
    // Memory.
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise),
    // Threads and their locks.
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity), SCMP_SYS(exit), SCMP_SYS(exit_group),
    // Signals to itself, time, identity and limits.
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid),
    SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getrandom), SCMP_SYS(prlimit64), SCMP_SYS(capget),
    // The file walls, which can only narrow what the process may do.
    SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self),
};

// The ways out of the helper that the walls exist to close: refused by the filter's default, and
// named here so that a later edit of the list above cannot let one through unseen.
constexpr int kNeverAllowed[] = {
    SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
    SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
    SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(execve),
    SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
    SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at), SCMP_SYS(userfaultfd), SCMP_SYS(bpf),
    SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(mount), SCMP_SYS(umount2),
    SCMP_SYS(fsopen), SCMP_SYS(fsmount), SCMP_SYS(open_tree), SCMP_SYS(move_mount), SCMP_SYS(pivot_root),
    SCMP_SYS(chroot), SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(personality), SCMP_SYS(fork),
    SCMP_SYS(vfork), SCMP_SYS(kill), SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_getfd), SCMP_SYS(perf_event_open),
    SCMP_SYS(kcmp), SCMP_SYS(memfd_secret),
};

constexpr bool allowsNone(const int* calls, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        for (const int allowed : kAllowed) {
            if (allowed == calls[index]) return false;
        }
    }
    return true;
}
static_assert(allowsNone(kNeverAllowed, std::size(kNeverAllowed)));

// The ioctls a library asks of a descriptor it was given (is it a terminal? how much is
// waiting?); anything that would write into a terminal or a device is refused.
constexpr unsigned long kAllowedIoctls[] = {TCGETS, TIOCGWINSZ, FIONREAD};

// prctl: naming threads and reading what the process is; never changing what it may do.
constexpr int kAllowedPrctls[] = {PR_SET_NAME, PR_GET_NAME};

bool installFilter() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return false;
    // Kernels that guard seccomp processes against speculative store bypass slow every decode
    // by it; the helper runs no code a stranger wrote, only reads data, so that guard buys
    // nothing here. Kernels that do not know the flag keep their default.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_SSB, 1);
    bool complete = true;
    const auto add = [&](uint32_t action, int call, unsigned count, const scmp_arg_cmp* conditions) {
        // A call this kernel's table does not have is refused by the default anyway.
        const int result = seccomp_rule_add_array(filter, action, call, count, conditions);
        if (result != 0 && result != -EDOM && result != -EOPNOTSUPP) complete = false;
    };
    for (const int call : kAllowed) add(SCMP_ACT_ALLOW, call, 0, nullptr);
    for (const unsigned long request : kAllowedIoctls) {
        // The request is an int in the kernel: only its low 32 bits are compared.
        const scmp_arg_cmp condition = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request);
        add(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, &condition);
    }
    for (const int option : kAllowedPrctls) {
        const scmp_arg_cmp condition = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option));
        add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, &condition);
    }
    // Threads, and nothing else clone makes: no child process, no namespace. clone3 passes its
    // flags in memory a filter cannot read, so it answers "not implemented" and the C library
    // falls back to clone, whose flags it can.
    constexpr scmp_datum_t threadFlags = CLONE_VM | CLONE_THREAD | CLONE_SIGHAND;
    constexpr scmp_datum_t watched = threadFlags | CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                     CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP | CLONE_NEWTIME | CLONE_VFORK;
    const scmp_arg_cmp onlyThreads = SCMP_A0(SCMP_CMP_MASKED_EQ, watched, threadFlags);
    add(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, &onlyThreads);
    add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0, nullptr);
    // Signals only to its own threads (abort raises one).
    const scmp_arg_cmp ownProcess = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()));
    add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, &ownProcess);
    complete = complete && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return complete;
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

// What the libraries read besides the files they are given: the libraries and their data, the
// loader's cache, the time zone, and the processor count. Nothing of any user's.
constexpr const char* kSystemFolders[] = {
    "/usr", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/localtime", "/etc/fonts",
    "/sys/devices/system/cpu", "/dev/null", "/dev/urandom",
};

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

void allowPathList(int ruleset, const char* variable, std::uint64_t handled) {
    const char* list = std::getenv(variable);
    if (list == nullptr) return;
    std::string entries(list);
    std::size_t start = 0;
    while (start <= entries.size()) {
        const std::size_t end = std::min(entries.find(':', start), entries.size());
        const std::string entry = entries.substr(start, end - start);
        if (entry.starts_with('/')) allowBeneath(ruleset, entry, kReading, handled);
        start = end + 1;
    }
}

}  // namespace

int landlockVersion() {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

std::vector<std::string> confineProcess(const ConfinementChoices& choices) {
    std::vector<std::string> missing;
    const bool root = ::geteuid() == 0;
    bool ownUsers = false;
    bool ownNetwork = false;
    if (root) {
        // Root's capabilities held inside a namespace of its own reach nothing outside it.
        ownUsers = enterUserNamespace();
        if (!ownUsers) missing.emplace_back(kUserNamespace);
        ownNetwork = choices.networkNamespace && ::unshare(CLONE_NEWNET) == 0;
    } else if (choices.networkNamespace) {
        ownNetwork = ::unshare(CLONE_NEWNET) == 0;
        // Without the capability, a user namespace of its own gives the process the right to
        // make one.
        if (!ownNetwork) ownNetwork = enterUserNamespace() && ::unshare(CLONE_NEWNET) == 0;
    }
    if (!ownNetwork) missing.emplace_back(kNetworkNamespace);
    if (!dropCapabilities()) missing.emplace_back(kCapabilities);
    // A filter may be installed without privileges only once new ones are forbidden.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) missing.emplace_back(kNoNewPrivileges);
    if (!installFilter()) missing.emplace_back(kSystemCallFilter);
    return missing;
}

std::vector<std::string> confineFiles(const MediaReach& reach, const ConfinementChoices& choices) {
    const int version = choices.fileRules ? landlockVersion() : 0;
    if (version < 1) return {kFileRules, kSocketScope};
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
    if (ruleset < 0) return {kFileRules, kSocketScope};
    const int rules = static_cast<int>(ruleset);
    const std::uint64_t handled = attribute.handledAccessFs;
    for (const char* folder : kSystemFolders) allowBeneath(rules, folder, kReading, handled);
    allowPathList(rules, "LD_LIBRARY_PATH", handled);
    allowPathList(rules, "QT_PLUGIN_PATH", handled);
    for (const std::string& folder : reach.readable) {
        if (folder.starts_with('/')) allowBeneath(rules, folder, kReading, handled);
    }
    if (reach.writable.starts_with('/')) allowBeneath(rules, reach.writable, kWriting, handled);
    const bool restricted = ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    ::close(rules);
    if (!restricted) return {kFileRules, kSocketScope};
    if (version < 6) return {kSocketScope};
    return {};
}

}  // namespace cobaltmere::app::media
