#pragma once

#include <string>
#include <vector>

// The walls the media helper puts around itself before it reads a stranger's file. Its
// environment is emptied by the application before it starts (MediaHelperPool); the rest is done
// here, by the helper, while it is still one thread.
namespace cobaltmere::app::media {

// The layers, by the names the log uses.
inline constexpr const char* kNetworkNamespace = "network namespace";
inline constexpr const char* kNoNewPrivileges = "no new privileges";
inline constexpr const char* kSystemCallFilter = "seccomp filter";

// Puts the process in a network namespace of its own (no interface but a loopback that is
// down; through a user namespace when the process may not make one directly), forbids it new
// privileges, and installs a libseccomp filter that lets decoding go on but refuses socket,
// socketpair, connect, bind, listen, accept, execve, execveat, ptrace, process_vm_readv and
// process_vm_writev with EPERM. Each layer the kernel refuses is skipped and the others still
// go in. Returns the names of the layers that are missing, empty when all are in place.
// Call once, before any thread is started. `withNetworkNamespace` false skips that layer as a
// kernel that refuses it would (test builds only).
std::vector<std::string> confineProcess(bool withNetworkNamespace = true);

}  // namespace cobaltmere::app::media
