#pragma once

#include "Media/MediaProtocol.h"

#include <string>
#include <vector>

// The walls the media helper puts around itself before it reads a stranger's file. Its
// environment is emptied by the application before it starts (MediaHelperPool); the rest is done
// here, by the helper: the process walls while it is still one thread, the file walls once it
// knows which folders it serves (the first frame the application sends it).
namespace cobaltmere::app::media {

// The layers, by the names the log uses.
inline constexpr const char* kNetworkNamespace = "network namespace";
inline constexpr const char* kUserNamespace = "user namespace";
inline constexpr const char* kCapabilities = "empty capabilities";
inline constexpr const char* kNoNewPrivileges = "no new privileges";
inline constexpr const char* kSystemCallFilter = "seccomp filter";
inline constexpr const char* kFileRules = "Landlock file rules";
inline constexpr const char* kSocketScope = "Landlock socket and signal scope";

struct ConfinementChoices {
    // False skips a layer as a kernel that refuses it would (test builds only).
    bool networkNamespace = true;
    bool fileRules = true;
};

// Puts the process in a network namespace of its own (no interface but a loopback that is down),
// and, when it runs as root or may not make a network namespace directly, in a user namespace of
// its own whose only user is its own; drops every capability (effective, permitted, inheritable,
// ambient and, where it may, the bounding set), forbids new privileges, and installs a libseccomp
// filter that allows the system calls decoding, the request pipe, memory and threads need and
// refuses every other with EPERM (io_uring, sockets of every family, exec, ptrace, mount,
// namespaces, keys and bpf among them). Each layer the kernel refuses is skipped and the others
// still go in. Returns the names of the layers that are missing, empty when all are in place.
// Call once, before any thread is started.
std::vector<std::string> confineProcess(const ConfinementChoices& choices = {});

// Restricts the process, through Landlock, to reading the system's libraries and data and the
// folders of `reach`, and to writing only `reach.writable`; where the kernel's Landlock has them,
// it also refuses TCP, abstract Unix sockets outside the helper and signals to other processes.
// Irrevocable. Returns the names of the layers the kernel refused. Call while the process is one
// thread (the rules bind the calling thread and the threads it starts afterwards).
std::vector<std::string> confineFiles(const MediaReach& reach, const ConfinementChoices& choices = {});

// The Landlock version the kernel offers, 0 where it has none.
int landlockVersion();

}  // namespace cobaltmere::app::media
