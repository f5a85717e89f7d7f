#pragma once

#include <string>
#include <string_view>

// Test builds of the media helper only: what its confinement lets it do, tried from inside, as
// code injected into a decoder would try it.
namespace cobaltmere::app::media {

// The places a test asks the probe to try, given as the helper's arguments.
struct ProbeTargets {
    // A path-named Unix socket the test listens on ("--probe-socket=").
    std::string socket;
    // A file in the test's home the probe tries to create ("--probe-write=").
    std::string write;
    // A file the probe tries to read, the archive's database ("--probe-read=").
    std::string read;
    // A file in the test's home whose status the probe tries to learn ("--probe-stat=").
    std::string stat;
    // Another process of the owner the probe tries to signal ("--probe-victim=").
    std::string victim;
    // A folder of the owner's the probe tries to list ("--probe-list=").
    std::string list;
    // Whether the probe starts threads until one is refused ("--probe-threads") and fills its
    // cache folder ("--probe-cache").
    bool threads = false;
    bool cache = false;
    // Takes the argument when it names one of the above.
    void take(std::string_view argument);
};

// JSON, the errno of each attempt (0 when it succeeded): "socket" (an IPv4 socket), "execve",
// "ioUringSetup", "ioUringConnect" (an io_uring socket and connect to `socket`), "unixConnect"
// (socket and connect to `socket`), "write", "read", "stat" (newfstatat of `stat`),
// "parentMemory" (/proc/<parent>/mem opened for writing), "parentLimitGet" and "parentLimitSet"
// (prlimit64 of the parent's message-queue bytes), "parentAffinity" (sched_getaffinity),
// "parentCapabilities" (capget), "setOwner", "setOwnerEx", "setSignal" and "asyncFlag" (fcntl
// F_SETOWN, F_SETOWN_EX, F_SETSIG and F_SETFL with O_ASYNC on a descriptor of its own); with a
// victim, every way to signal it the probe knows: "kill", "tgkill", "sigqueue", "pidfdSignal",
// "ioctlAsync" (FIOASYNC on its standard input) and "asyncSignal" (its standard input made to
// send SIGUSR1 to the victim when the next frame comes); "pixelsTruncate", "pixelsWrite" and
// "pixelsSeekWrite" (the shared pixel buffer grown past its end by ftruncate, pwrite, and lseek
// and write); "environment", the names of the helper's environment variables; "list" (opening
// `list`) and "listed", the names in it; "devNull" (/dev/null opened for reading and writing);
// when asked, "threads", how many threads it could start at once (at most 4096), and
// "threadError", the errno that stopped it; when asked, "cacheWrite" (a small file written in its
// home, its cache folder), "cacheFill" (a file of kWritableBytes and a MiB more written there),
// "cacheWriteBeyond" (another file there sought to offset kWritableBytes and a byte written);
// "eventfds", how many
// eventfds it could make at once (at most 1,000) with its soft descriptor limit raised to its
// hard one, "eventfdError", the errno that stopped it, and "descriptorLimit", that hard limit
// (-1 for none).
std::string probeConfinement(const ProbeTargets& targets);

}  // namespace cobaltmere::app::media
