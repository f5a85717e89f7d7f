#pragma once

#include "Media/MediaProtocol.h"

#include <string>
#include <vector>

// The walls the media helper puts around itself before it reads a stranger's file. Its
// environment is emptied by the application before it starts (MediaHelperPool); the rest is done
// here, by the helper: its namespaces while it is still one thread, at its start; the rest once
// it knows which folders it serves (the first frame the application sends it), before it reads
// any file it is sent.
namespace cobaltmere::app::media {

// The layers, by the names the log uses.
inline constexpr const char* kNetworkNamespace = "network namespace";
inline constexpr const char* kUserNamespace = "user namespace";
inline constexpr const char* kMountNamespace = "mount namespace";
inline constexpr const char* kCapabilities = "empty capabilities";
inline constexpr const char* kNotDumpable = "non-dumpable process";
inline constexpr const char* kNoNewPrivileges = "no new privileges";
inline constexpr const char* kSystemCallFilter = "seccomp filter";
inline constexpr const char* kFileRules = "Landlock file rules";
inline constexpr const char* kSocketScope = "Landlock socket and signal scope";
inline constexpr const char* kOwnUser = "own real user";
inline constexpr const char* kEveryThread = "walls around every thread";

// What a helper may write in all: its cache is a file system of this size in memory, gone with the
// helper, and no file it writes grows past it.
inline constexpr long long kWritableBytes = 8LL * 1024 * 1024;

// The descriptors a helper may hold at once. Once ready it holds six: its request and reply
// pipes, stderr, the pixel buffer it shares with the application and its event loop's; a decode
// opens a few more for as long as it lasts (the file, a library's second look at it, a font of
// a PDF page), and each thread of Qt's pool, one for each processor, holds an event descriptor
// of its own from the first large picture on. The rest is room.
int descriptorLimit();

// The threads a helper may hold at once: the decoders' own pools, which grow with the processors,
// and room to spare.
int threadLimit();

struct ConfinementChoices {
    // False skips a layer as a kernel that refuses it would (test builds only).
    bool networkNamespace = true;
    bool mountNamespace = true;
    bool fileRules = true;
    // Above 0: Landlock is used as if the kernel offered at most this version (test builds only).
    int landlockCeiling = 0;
};

// A layer that could not be put in place, and why (an errno's phrase).
struct MissingLayer {
    std::string layer;
    std::string reason;
};

struct Walls {
    std::vector<MissingLayer> missing;
    // After confine(): a file wall holds, the mount namespace's root or Landlock's rules. Without
    // either the helper decodes nothing it is sent.
    bool files = false;
    // After confine(): it was one thread when its walls went up. A filter, Landlock's rules and a
    // namespace hold only the thread that raises them: with another, running outside them, the
    // helper decodes nothing it is sent.
    bool oneThread = false;
};

// Puts the process in a user namespace of its own whose only user is its own and a network
// namespace (no interface but a loopback that is down). Each the kernel refuses is
// skipped and named in the result. In its own user namespace its threads are bounded by
// threadLimit(), a limit it cannot raise; for root that needs a real user other than root (its
// effective user stays root), since the kernel never bounds root's. Root's helper takes a real
// user that no other process has and the system gives to no one, so that no process but root's
// may signal it or change its scheduling; where none can be sure, nobody's (and says so). Call
// once, before any thread is started.
Walls enterNamespaces(const ConfinementChoices& choices = {});

// Walls the process in, for good: in a mount namespace of its own, made now, the root becomes an
// empty file system that holds only the system's libraries and data, the folders of `reach`
// read-only (with every mount inside them), and at `reach.writable` an empty file system in memory of kWritableBytes;
// no file it writes grows past kWritableBytes; its descriptors stop at descriptorLimit(); every
// capability goes (effective, permitted, inheritable, ambient and, where
// it may, the bounding set), the process becomes non-dumpable and new privileges are forbidden; Landlock, where the kernel has it,
// allows reading only the same folders and writing only /dev/null and, in its own root, the
// folder in memory at `reach.writable` (never the owner's disk), and refuses TCP,
// abstract Unix sockets outside the helper and signals to other processes; last, a libseccomp
// filter allows only the system calls decoding, the request pipe, memory and threads need, each
// that names a process only for the helper itself, and refuses every other with EPERM. Adds what
// the kernel refused to `walls.missing`. Call while the process is one thread: whether it is, counted
// first, goes to `walls.oneThread`, and to `walls.missing` when it is not.
void confine(Walls& walls, const MediaReach& reach, const ConfinementChoices& choices = {});

// "layer (reason)", ", " between them.
std::string describe(const std::vector<MissingLayer>& missing);

// The Landlock version the kernel offers, 0 where it has none.
int landlockVersion();

}  // namespace cobaltmere::app::media
