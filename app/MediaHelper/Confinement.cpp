#include "MediaHelper/Confinement.h"

#include <seccomp.h>

#include <sched.h>
#include <sys/prctl.h>

#include <cerrno>

namespace cobaltmere::app::media {

namespace {

bool enterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    // Without the capability, a user namespace of its own gives the process the right to make
    // one; it keeps its own user for every file it opens.
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

bool installFilter() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    // Kernels that guard seccomp processes against speculative store bypass slow every decode
    // by it; the helper runs no code a stranger wrote, only reads data, so that guard buys
    // nothing here. Kernels that do not know the flag keep their default.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_SSB, 1);
    const int refused[] = {
        SCMP_SYS(socket),  SCMP_SYS(socketpair), SCMP_SYS(connect),          SCMP_SYS(bind),
        SCMP_SYS(listen),  SCMP_SYS(accept),     SCMP_SYS(accept4),          SCMP_SYS(execve),
        SCMP_SYS(execveat), SCMP_SYS(ptrace),    SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
    };
    bool complete = true;
    for (const int call : refused) {
        if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) complete = false;
    }
    complete = complete && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return complete;
}

}  // namespace

std::vector<std::string> confineProcess(bool withNetworkNamespace) {
    std::vector<std::string> missing;
    if (!withNetworkNamespace || !enterNetworkNamespace()) missing.emplace_back(kNetworkNamespace);
    // A filter may be installed without privileges only once new ones are forbidden.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) missing.emplace_back(kNoNewPrivileges);
    if (!installFilter()) missing.emplace_back(kSystemCallFilter);
    return missing;
}

}  // namespace cobaltmere::app::media
