// The walls around the media helper, tried from inside it: no network, no new programs, no way
// to the owner's session; playlists that would reach out open nothing; a hostile file costs its
// price once.
#include "Media/MediaHelperPool.h"
#include "AppTestEnvironment.h"
#include "ArchiveDisk.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/ioprio.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace cobaltmere::app::media {
namespace {

namespace fixtures = cobaltmere::app::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json poolProbe(MediaHelperPool& pool) {
    const std::optional<MediaReply> reply = pool.call({.operation = Operation::probeForTesting});
    EXPECT_TRUE(reply && reply->ok);
    return reply ? nlohmann::json::parse(reply->text) : nlohmann::json();
}

// Every request of a helper started with arguments gets the patience of a busy machine.
TimeLimit patiently() {
    return [](const MediaRequest&) { return std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::patience); };
}

// The fields of /proc/<pid>/status named `names`, each a hexadecimal mask, joined by OR.
std::uint64_t statusMask(pid_t process, std::initializer_list<std::string_view> names) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    EXPECT_TRUE(status.is_open()) << process;
    std::uint64_t mask = 0;
    for (std::string line; std::getline(status, line);) {
        for (const std::string_view name : names) {
            if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
                mask |= std::stoull(line.substr(name.size() + 1), nullptr, 16);
            }
        }
    }
    return mask;
}

// Whether a running helper holds any capability, read from outside it.
bool holdsCapabilities(pid_t helper) { return statusMask(helper, {"CapInh", "CapPrm", "CapEff", "CapAmb"}) != 0; }

// Another process of the owner: it blocks every signal it can, so a signal sent to it stays
// pending where the test reads it, and it lives until the test ends it.
class Victim {
public:
    Victim() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        pid_ = ::fork();
        if (pid_ == 0) {
            sigset_t all;
            ::sigfillset(&all);
            ::sigprocmask(SIG_BLOCK, &all, nullptr);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            while (true) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid_ < 0 || ::read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "no victim";
        ::close(ready[0]);
    }
    ~Victim() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // The signals sent to it so far: a signal is queued as it is sent.
    std::uint64_t pending() const { return statusMask(pid_, {"SigPnd", "ShdPnd"}); }

private:
    pid_t pid_ = -1;
};

// A listening socket on the loopback that counts who knocked.
class Listener {
public:
    Listener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(socket_); }
    int port() const { return port_; }
    bool knocked() const {
        pollfd waiting{socket_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Whether a socket listening on `port` is in the table of the network namespace `process` is
// in. Any process may read that table; the namespace's own link, /proc/<pid>/ns/net, only root
// may read of a helper that is not dumpable.
bool seesListeningPort(pid_t process, int port) {
    std::ifstream table("/proc/" + std::to_string(process) + "/net/tcp");
    EXPECT_TRUE(table.is_open()) << process;
    char ending[8];
    std::snprintf(ending, sizeof ending, ":%04X", port);
    constexpr std::string_view listening = "0A";
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(ending) && state == listening) return true;
    }
    return false;
}

TEST(MediaConfinement, TheHelperHasNoNetworkNoNewProgramsAndNoSessionBus) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "the test environment has a bus address to hide";
    MediaHelperPool confined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience};
    const nlohmann::json inside = poolProbe(confined);

    EXPECT_EQ(inside.value("socket", 0), EPERM);
    EXPECT_EQ(inside.value("execve", 0), EPERM);
    const std::vector<std::string> names = inside.value("environment", std::vector<std::string>{});
    for (const char* absent : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                               "XDG_CONFIG_HOME", "XDG_DATA_HOME", "COBALTMERE_MEDIA_HELPER"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    }
    // The network namespace, where this kernel lets the helper have one of its own: a port
    // this process listens on is not in the helper's, and is in an unwalled helper's.
    const Listener listener;
    MediaHelperProcess process(COBALTMERE_MEDIA_HELPER_HOOKED, fixtures::patience);
    ASSERT_TRUE(process.call({.operation = Operation::probeForTesting}));
    EXPECT_FALSE(seesListeningPort(process.pid(), listener.port()));
    MediaHelperProcess open(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(), {"--unconfined"});
    ASSERT_TRUE(open.call({.operation = Operation::probeForTesting}));
    EXPECT_TRUE(seesListeningPort(open.pid(), listener.port()));

    // The same probe gets through without the walls: the test tells them apart.
    MediaHelperPool unconfined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, {"--unconfined"}};
    const nlohmann::json outside = poolProbe(unconfined);
    EXPECT_EQ(outside.value("socket", -1), 0);
    EXPECT_EQ(outside.value("execve", -1), 0);
}

TEST(MediaConfinement, TheHelpersHomeIsAPrivateCacheFolder) {
    const std::vector<std::string> environment = MediaHelperProcess::childEnvironment();
    const auto home = std::find_if(environment.begin(), environment.end(),
                                   [](const std::string& variable) { return variable.starts_with("HOME="); });
    ASSERT_NE(home, environment.end());
    const fs::path folder = home->substr(5);
    EXPECT_EQ(folder, fs::path(std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME")
                                                              : std::string(std::getenv("HOME")) + "/.cache") /
                          "Cobaltmere" / "Media Helper");
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
}

TEST(MediaConfinement, AddressSpaceOfAllHelpersIsBoundedByTheMachinesMemory) {
    constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
    const struct {
        std::uint64_t memory;
        std::uint64_t each;
    } cases[] = {
        {64 * gibibyte, 2 * gibibyte},   // plenty: the helper's own ceiling
        {10 * gibibyte, 1 * gibibyte},   // ten helpers share the machine
        {2 * gibibyte, 768 * (gibibyte / 1024)},  // never less than a helper needs to start
    };
    for (const auto& c : cases) EXPECT_EQ(MediaHelperProcess::addressSpaceLimit(c.memory), c.each) << c.memory;
}

TEST(MediaConfinement, APlaylistStoredAsAVideoOpensNoConnectionAndNoOtherFile) {
    testsupport::TempDirectory folder("cobaltmere-media-playlist");
    const Listener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    // Named as preview copies are: FFmpeg reads a playlist only under a playlist's name.
    const fs::path remote = folder / "IMG_0001.m3u8";
    testsupport::writeFile(remote, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + url +
                                       "/segment.ts\n#EXT-X-ENDLIST\n");
    // A playlist whose segment is another file beside it: a stranger's file that makes the
    // helper read one it names.
    fixtures::writeRotatedMP4(folder / "clip.mp4", 160, 96, 0);
    const fs::path local = folder / "IMG_0002.m3u8";
    testsupport::writeFile(local, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.mp4\n#EXT-X-ENDLIST\n");
    // Without the other walls, so that the demuxer allow-list alone is what stands in the way.
    MediaHelperPool unconfined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, {"--unconfined"}};
    MediaHelperPool confined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience};
    const std::optional<MediaReply> real = unconfined.call(
        {.operation = Operation::thumbnail, .path = (folder / "clip.mp4").string(), .kind = "video", .maxPixel = 320});
    ASSERT_TRUE(real && real->ok) << "the segment itself is a video the helper shows";

    for (MediaHelperPool* pool : {&unconfined, &confined}) {
        for (const fs::path& playlist : {remote, local}) {
            for (const Operation operation : {Operation::thumbnail, Operation::size, Operation::duration}) {
                const std::optional<MediaReply> reply =
                    pool->call({.operation = operation, .path = playlist.string(), .kind = "video", .maxPixel = 320});
                ASSERT_TRUE(reply.has_value()) << toText(operation);
                EXPECT_FALSE(reply->ok) << playlist.filename() << " " << toText(operation);
            }
        }
    }
    EXPECT_FALSE(listener.knocked()) << "a helper connected to " << url;
}

TEST(MediaConfinement, AFileThatCostsAHelperItsLimitIsTriedOnce) {
    testsupport::TempDirectory folder("cobaltmere-media-limit");
    // Half a gigabyte of pixels in a file of a few hundred kilobytes.
    const fs::path png = folder / "crafted.png";
    fixtures::writeSixteenBitPNG(png, 8000, 8000);
    // The helper's memory, not its time, is what the file runs out of: the same on a fast
    // machine and a busy one. A quarter of a gigabyte above what a ready helper holds is room
    // for any ordinary photo, and half of what this one needs.
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, {"--address-space-headroom-mib=256"}};
    const MediaRequest decode{.operation = Operation::decode, .path = png.string(), .kind = "image",
                              .maxPixel = 2048, .digest = std::string(64, 'a')};
    const std::string photo = (folder / "photo.png").string();
    testsupport::writeFile(photo, fixtures::png(4000, 3000, false));
    const std::optional<MediaReply> ordinary = pool.call({.operation = Operation::decode, .path = photo,
                                                          .kind = "image", .maxPixel = 2048});
    ASSERT_TRUE(ordinary && ordinary->ok) << "a twelve-megapixel photo fits the same helper";

    const std::optional<MediaReply> first = pool.call(decode);
    EXPECT_FALSE(first && first->ok);
    EXPECT_EQ(pool.requestsTaken(), 2);
    const int starts = pool.starts();

    EXPECT_FALSE(pool.call(decode).has_value()) << "its second showing";
    EXPECT_EQ(pool.remembered(), 1);
    EXPECT_EQ(pool.requestsTaken(), 2) << "no helper was asked again";
    EXPECT_EQ(pool.starts(), starts) << "no helper was started again";

    // Another file, and the same file without a known digest, are still asked.
    const std::string small = (folder / "small.png").string();
    testsupport::writeFile(small, fixtures::png(4, 4, false));
    EXPECT_TRUE(pool.call({.operation = Operation::size, .path = small, .digest = std::string(64, 'a')})->ok)
        << "another operation on the digest";
    EXPECT_TRUE(pool.call({.operation = Operation::decode, .path = small, .maxPixel = 4,
                           .digest = std::string(64, 'b')})->ok);
    EXPECT_EQ(pool.requestsTaken(), 4);

    // A file that costs a helper its time instead may have met a busy machine: it is asked
    // again when next shown, never answered from memory.
    const TimeLimit hangsAreCut = [](const MediaRequest& request) {
        return request.operation == Operation::hangForTesting ? std::chrono::milliseconds(300) : fixtures::patience;
    };
    MediaHelperPool cut{COBALTMERE_MEDIA_HELPER_HOOKED, 1, hangsAreCut};
    const MediaRequest hang{.operation = Operation::hangForTesting, .path = png.string(), .digest = std::string(64, 'c')};
    EXPECT_FALSE(cut.call(hang).has_value());
    EXPECT_FALSE(cut.call(hang).has_value());
    EXPECT_EQ(cut.requestsTaken(), 2);
    EXPECT_EQ(cut.remembered(), 0);
}

TEST(MediaConfinement, AHelperWithoutANamespaceOrLandlockKeepsTheOtherWallsAndTheLogSaysWhich) {
    const fixtures::CapturedLog log;
    const std::vector<std::string> switches = {"--without-network-namespace", "--without-landlock"};
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 2, fixtures::patience, 1, switches};
    // Both children report the missing layer; the log says it once.
    nlohmann::json inside;
    for (int index = 0; index < 4; ++index) inside = poolProbe(pool);
    EXPECT_EQ(inside.value("socket", 0), EPERM);
    EXPECT_EQ(inside.value("execve", 0), EPERM);
    const std::string text = log.text();
    const std::string line = "the media helper runs without its network namespace (switched off for a test), "
                             "Landlock file rules (switched off for a test), Landlock socket and signal scope "
                             "(switched off for a test)";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    MediaHelperProcess process(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(), switches);
    ASSERT_TRUE(process.call({.operation = Operation::probeForTesting}));
    EXPECT_FALSE(holdsCapabilities(process.pid()));
}

// A path-named Unix socket, as the session bus and the X display are, that counts who connected.
class UnixListener {
public:
    explicit UnixListener(const fs::path& path) : path_(path) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = path.string();
        if (socket_ < 0 || name.size() >= sizeof address.sun_path) ADD_FAILURE() << "no socket";
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 8) != 0) {
            ADD_FAILURE() << "no listener at " << name;
        }
    }
    ~UnixListener() { ::close(socket_); }
    // The connections made before now: every attempt of a probe is over when its reply comes.
    int accepted() {
        int count = 0;
        for (int peer; (peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(peer);
        return count;
    }

private:
    fs::path path_;
    int socket_ = -1;
};

int kernelLandlockVersion() {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

// An archive as the program keeps one: its database beside the attachment store.
struct WalledArchive {
    testsupport::TempDirectory folder{"cobaltmere-media-walls"};
    fs::path root = folder / "Archive";
    fs::path database = root / "archive.sqlite";
    fs::path photo;
    WalledArchive() {
        fs::create_directories(root);
        testsupport::writeFile(database, "SQLite format 3");
        const std::string digest = fixtures::storeBlob(root, fixtures::png(64, 48, false));
        photo = root / "attachments" / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) / digest;
    }
};

bool refused(int error) { return error == EPERM || error == EACCES; }

// The test's own limit that a probe let through lowers: one its process never meets.
rlimit messageQueueLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_MSGQUEUE, &limit);
    return limit;
}

// The probe's attempts on the test's own process and on the helper's descriptors: each is a
// call the helper's filter allows only for the helper itself.
constexpr const char* kProcessAttempts[] = {"parentLimitGet", "parentLimitSet", "parentAffinity", "parentCapabilities",
                                            "setOwner",       "setOwnerEx",     "setSignal",      "asyncFlag"};

nlohmann::json processProbe(MediaHelperProcess& helper) {
    const std::optional<MediaReply> reply = helper.call({.operation = Operation::probeForTesting});
    EXPECT_TRUE(reply && reply->ok);
    return reply ? nlohmann::json::parse(reply->text) : nlohmann::json();
}

// A file of the owner's home that only the owner's own programs should know of.
struct OwnersHome {
    fs::path home = std::getenv("HOME");
    fs::path planted = home / "planted-by-the-helper";
    fs::path secret = home / "known-to-the-owner-only";
    OwnersHome() { testsupport::writeFile(secret, "private"); }
    ~OwnersHome() {
        std::error_code ignored;
        fs::remove(planted, ignored);
        fs::remove(secret, ignored);
    }
};

TEST(MediaConfinement, FromInsideTheHelperNothingReachesTheSessionTheOwnersFilesOrAnotherProcess) {
    const WalledArchive archive;
    const OwnersHome owner;
    const fs::path busPath = archive.folder / "bus";
    UnixListener bus(busPath);
    const std::vector<std::string> targets = {"--probe-socket=" + busPath.string(),
                                              "--probe-write=" + owner.planted.string(),
                                              "--probe-read=" + archive.database.string(),
                                              "--probe-stat=" + owner.secret.string()};
    const rlimit limits = messageQueueLimit();

    // The same probe without the walls gets everywhere: it is a real one.
    std::vector<std::string> unwalled = targets;
    unwalled.push_back("--unconfined");
    MediaHelperPool unconfined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, unwalled};
    const nlohmann::json outside = poolProbe(unconfined);
    for (const char* attempt : {"unixConnect", "write", "read", "stat", "parentMemory", "execve"}) {
        EXPECT_EQ(outside.value(attempt, -1), 0) << attempt << " " << outside.dump();
    }
    for (const char* attempt : kProcessAttempts) EXPECT_EQ(outside.value(attempt, -1), 0) << attempt;
    EXPECT_EQ(messageQueueLimit().rlim_cur, 4096u) << "the probe lowered the test's own limit";
    ::setrlimit(RLIMIT_MSGQUEUE, &limits);
    EXPECT_EQ(bus.accepted(), outside.value("ioUringConnect", -1) == 0 ? 2 : 1);
    fs::remove(owner.planted);

    // With its walls, after it has served a photo of the archive's store.
    MediaHelperProcess confined(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(), targets);
    const std::optional<MediaReply> served = confined.call(
        {.operation = Operation::decode, .path = archive.photo.string(), .kind = "image", .maxPixel = 64});
    ASSERT_TRUE(served && served->ok) << "the store is the helper's to read";
    const std::string missing = served->missingLayers;
    const nlohmann::json inside = processProbe(confined);

    if (missing.find("seccomp filter") != std::string::npos) {
        std::cout << "[  NOTE    ] system call checks skipped: the kernel refused the seccomp filter\n";
    } else {
        for (const char* attempt : {"ioUringSetup", "ioUringConnect", "unixConnect", "socket", "execve"}) {
            EXPECT_TRUE(refused(inside.value(attempt, 0))) << attempt << " " << inside.dump();
        }
        for (const char* attempt : kProcessAttempts) {
            EXPECT_TRUE(refused(inside.value(attempt, 0))) << attempt << " " << inside.dump();
        }
    }
    const rlimit after = messageQueueLimit();
    EXPECT_EQ(after.rlim_cur, limits.rlim_cur) << "the helper changed the test's limit";
    EXPECT_EQ(after.rlim_max, limits.rlim_max) << "the helper changed the test's limit";
    ::setrlimit(RLIMIT_MSGQUEUE, &limits);
    if (missing.find("mount namespace") != std::string::npos && kernelLandlockVersion() == 0) {
        std::cout << "[  NOTE    ] file checks skipped: the kernel gave the helper no file wall\n";
    } else {
        for (const char* attempt : {"write", "read", "parentMemory"}) {
            EXPECT_NE(inside.value(attempt, 0), 0) << attempt << " " << inside.dump();
        }
        EXPECT_FALSE(fs::exists(owner.planted));
    }
    if (missing.find("mount namespace") == std::string::npos) {
        EXPECT_EQ(inside.value("stat", 0), ENOENT) << "the owner's home is not there to see";
    }
    if (kernelLandlockVersion() >= 6) {
        EXPECT_EQ(missing, "") << "every wall was up";
    }
    EXPECT_FALSE(holdsCapabilities(confined.pid())) << "the helper holds no capability";
    EXPECT_EQ(bus.accepted(), 0) << "the helper reached the socket";
}

TEST(MediaConfinement, WithoutLandlockTheHelpersOwnRootStillKeepsTheHomeAndTheArchiveOut) {
    const WalledArchive archive;
    const OwnersHome owner;
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(),
                              {"--without-landlock", "--probe-write=" + owner.planted.string(),
                               "--probe-read=" + archive.database.string(), "--probe-stat=" + owner.secret.string()});
    const std::optional<MediaReply> served = helper.call(
        {.operation = Operation::decode, .path = archive.photo.string(), .kind = "image", .maxPixel = 64});
    ASSERT_TRUE(served && served->ok) << "the store is the helper's to read";
    if (served->missingLayers.find("mount namespace") != std::string::npos) {
        GTEST_SKIP() << "the kernel gave the helper no mount namespace: " << served->missingLayers;
    }
    EXPECT_NE(served->missingLayers.find("Landlock file rules (switched off for a test)"), std::string::npos);
    const nlohmann::json inside = processProbe(helper);
    for (const char* attempt : {"write", "read", "stat"}) {
        EXPECT_NE(inside.value(attempt, 0), 0) << attempt << " " << inside.dump();
    }
    EXPECT_FALSE(fs::exists(owner.planted));
}

// The file walls a kernel may leave a helper: both, its own root alone, Landlock alone.
const std::vector<std::vector<std::string>> kFileWalls = {{}, {"--without-landlock"}, {"--without-mount-namespace"}};

std::string wallsNamed(const std::vector<std::string>& switches) {
    return switches.empty() ? "every wall" : switches.front();
}

std::vector<std::string> joined(std::vector<std::string> switches, std::initializer_list<std::string> more) {
    switches.insert(switches.end(), more);
    return switches;
}

// A decode of the store's photo first, so that the helper's walls hold the store.
std::string servedStore(MediaHelperProcess& helper, const fs::path& photo) {
    const std::optional<MediaReply> served =
        helper.call({.operation = Operation::decode, .path = photo.string(), .kind = "image", .maxPixel = 64});
    EXPECT_TRUE(served && served->ok) << "the store is the helper's to read";
    return served ? served->missingLayers : "no reply";
}

TEST(MediaConfinement, ThreadsStartedFromInsideStopAtABoundTheHelperCannotRaise) {
    const WalledArchive archive;
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(), {"--probe-threads"});
    const std::string missing = servedStore(helper, archive.photo);
    if (missing.find("user namespace") != std::string::npos) {
        GTEST_SKIP() << "threads are bounded only in a user namespace of the helper's own: " << missing;
    }
    const nlohmann::json inside = processProbe(helper);
    EXPECT_EQ(inside.value("threadError", 0), EAGAIN) << inside.dump();
    EXPECT_LT(inside.value("threads", 4096), 4096);
    EXPECT_GE(inside.value("threads", 0), 32) << "room for the decoders' own pools";
    // Its threads gone, it works as before.
    servedStore(helper, archive.photo);
}

TEST(MediaConfinement, DescriptorsMadeFromInsideStopAtABoundTheHelperCannotRaise) {
    const WalledArchive archive;
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently());
    servedStore(helper, archive.photo);
    const nlohmann::json inside = processProbe(helper);
    const int bound = inside.value("descriptorLimit", -1);
    EXPECT_GT(bound, 0) << inside.dump();
    EXPECT_LE(bound, 48 + static_cast<int>(std::thread::hardware_concurrency()))
        << "a few dozen, and one for each thread of Qt's pool";
    EXPECT_EQ(inside.value("eventfdError", 0), EMFILE) << inside.dump();
    EXPECT_LT(inside.value("eventfds", 1000), bound) << inside.dump();
    // Its descriptors gone, it works as before.
    servedStore(helper, archive.photo);
}

TEST(MediaConfinement, WhatTheHelperWritesIsBoundedAndGoesWithIt) {
    const WalledArchive archive;
    const std::vector<std::string> environment = MediaHelperProcess::childEnvironment();
    const auto home = std::find_if(environment.begin(), environment.end(),
                                   [](const std::string& variable) { return variable.starts_with("HOME="); });
    ASSERT_NE(home, environment.end());
    const fs::path cache = home->substr(5);
    const std::vector<std::string> before = testsupport::namesIn(cache);
    for (const std::vector<std::string>& switches : kFileWalls) {
        std::string missing;
        {
            MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(), joined(switches, {"--probe-cache"}));
            missing = servedStore(helper, archive.photo);
            const nlohmann::json inside = processProbe(helper);
            EXPECT_NE(inside.value("cacheFill", 0), 0) << wallsNamed(switches) << " " << inside.dump();
            if (missing.find("mount namespace") == std::string::npos) {
                EXPECT_EQ(inside.value("cacheWrite", -1), 0) << "a library may still keep a small cache";
                // Grown past the bound without filling the cache: the file's own limit refuses it.
                EXPECT_EQ(inside.value("cacheWriteBeyond", 0), EFBIG) << wallsNamed(switches) << " " << inside.dump();
            }
        }
        EXPECT_EQ(testsupport::namesIn(cache), before) << wallsNamed(switches) << " left files on the owner's disk";
        for (const char* name : {"probe-small", "probe-fill", "probe-sparse"}) fs::remove(cache / name);
    }
}

// A copy of the archive inside the owner's home, where the desktop's paths below point.
struct ArchiveInTheHome {
    fs::path root = fs::path(std::getenv("HOME")) / "Walled Archive";
    fs::path database = root / "archive.sqlite";
    fs::path photo;
    ArchiveInTheHome() {
        fs::create_directories(root);
        testsupport::writeFile(database, "SQLite format 3");
        const std::string digest = fixtures::storeBlob(root, fixtures::png(64, 48, false));
        photo = root / "attachments" / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) / digest;
    }
    ~ArchiveInTheHome() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// An environment variable of the test's own process for the while, as the desktop would set it.
class DesktopVariable {
public:
    DesktopVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~DesktopVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MediaConfinement, WhateverTheDesktopsLibraryAndPluginPathsTheOwnersHomeStaysOut) {
    const OwnersHome owner;
    const ArchiveInTheHome archive;
    const DesktopVariable libraries("LD_LIBRARY_PATH", owner.home.string());
    const DesktopVariable plugins("QT_PLUGIN_PATH", owner.home.string());
    for (const std::vector<std::string>& switches : kFileWalls) {
        MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(),
                                  joined(switches, {"--probe-list=" + owner.home.string(),
                                                    "--probe-read=" + archive.database.string()}));
        servedStore(helper, archive.photo);
        const nlohmann::json inside = processProbe(helper);
        const std::vector<std::string> listed = inside.value("listed", std::vector<std::string>{});
        EXPECT_EQ(std::count(listed.begin(), listed.end(), owner.secret.filename().string()), 0)
            << wallsNamed(switches) << " " << inside.dump();
        EXPECT_NE(inside.value("read", 0), 0) << wallsNamed(switches) << " " << inside.dump();
    }
}

TEST(MediaConfinement, WithoutLandlockAMountInsideTheStoreTakesNoNewFile) {
    const WalledArchive archive;
    const fs::path mounted = archive.root / "attachments" / "sha256" / "mounted";
    fs::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        GTEST_SKIP() << "this test needs to mount a file system: " << std::strerror(errno);
    }
    struct Unmount {
        const fs::path& path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    const fs::path planted = mounted / "planted-by-the-helper";
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(),
                              {"--without-landlock", "--probe-write=" + planted.string()});
    const std::string missing = servedStore(helper, archive.photo);
    if (missing.find("mount namespace") != std::string::npos) {
        GTEST_SKIP() << "the kernel gave the helper no mount namespace: " << missing;
    }
    const nlohmann::json inside = processProbe(helper);
    EXPECT_EQ(inside.value("write", 0), EROFS) << inside.dump();
    EXPECT_FALSE(fs::exists(planted));
}

// Helpers started while a disk of the owner's is mounted elsewhere, one waiting for its first
// request (as the application starts them when an archive opens) and one that has answered one:
// unmounted, the disk is let go at once, as with no helper running, not only once they end.
TEST(MediaConfinement, NoHelperKeepsADiskUnmountedWhileItRunsInUse) {
    const testsupport::TempDirectory scratch{"cobaltmere-media-disk"};
    fixtures::ArchiveDisk disk(scratch / "mounted", scratch.path());
    if (!disk.isReal()) GTEST_SKIP() << "this test mounts a loop disk, which needs root and mkfs.ext4";
    const testsupport::TempDirectory store{"cobaltmere-media-store"};
    const fs::path photo = store / "photo.png";
    testsupport::writeFile(photo, fixtures::png(4, 2, false));
    MediaHelperProcess waiting(COBALTMERE_MEDIA_HELPER_HOOKED, fixtures::patience);
    ASSERT_TRUE(waiting.warm());
    MediaHelperProcess answered(COBALTMERE_MEDIA_HELPER_HOOKED, fixtures::patience);
    const std::optional<MediaReply> size =
        answered.call({.operation = Operation::size, .path = photo.string(), .kind = "image"});
    ASSERT_TRUE(size && size->ok && size->size == QSize(4, 2)) << (size ? size->missingLayers : std::string("no reply"));
    const pid_t before[] = {waiting.pid(), answered.pid()};
    disk.unplug();
    // Mounting it again waits until nothing holds it.
    ASSERT_NO_FATAL_FAILURE(disk.plugIn(false));
    EXPECT_EQ(waiting.pid(), before[0]);
    EXPECT_EQ(answered.pid(), before[1]) << "the helpers ended instead of letting go";
}

TEST(MediaConfinement, DevNullIsWritableBehindEveryWall) {
    for (const std::vector<std::string>& switches : kFileWalls) {
        MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(), switches);
        const nlohmann::json inside = processProbe(helper);
        EXPECT_EQ(inside.value("devNull", -1), 0) << wallsNamed(switches);
    }
}

TEST(MediaConfinement, WithALandlockThatHasNoSignalScopeNoSignalReachesAnotherProcess) {
    // Every route the probe knows, from a helper without walls: each reaches the victim.
    const std::uint64_t userSignal = std::uint64_t{1} << (SIGUSR1 - 1);
    {
        const Victim victim;
        MediaHelperProcess unconfined(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(),
                                      {"--unconfined", "--probe-victim=" + std::to_string(victim.pid())});
        const nlohmann::json outside = processProbe(unconfined);
        for (const char* route : {"kill", "tgkill", "sigqueue", "pidfdSignal", "ioctlAsync", "asyncSignal"}) {
            EXPECT_EQ(outside.value(route, -1), 0) << route << " " << outside.dump();
        }
        EXPECT_NE(victim.pending() & userSignal, 0u);
    }
    const Victim victim;
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently(),
                              {"--landlock-version=2", "--probe-victim=" + std::to_string(victim.pid())});
    const std::optional<MediaReply> first = helper.call({.operation = Operation::probeForTesting});
    ASSERT_TRUE(first && first->ok);
    if (kernelLandlockVersion() >= 2) {
        EXPECT_NE(first->missingLayers.find("Landlock socket and signal scope (the kernel's Landlock is version 2)"),
                  std::string::npos)
            << first->missingLayers;
    }
    const nlohmann::json inside = nlohmann::json::parse(first->text);
    for (const char* route : {"kill", "tgkill", "sigqueue", "pidfdSignal", "ioctlAsync", "asyncSignal"}) {
        EXPECT_NE(inside.value(route, 0), 0) << route << " " << inside.dump();
    }
    // The next frame on its standard input is what an owner set there would be signalled by.
    ASSERT_TRUE(helper.call({.operation = Operation::probeForTesting}));
    EXPECT_EQ(victim.pending(), 0u) << "a signal reached the victim";
}

// The threads of a running process, by their ids.
std::vector<pid_t> threadsOf(pid_t process) {
    std::vector<pid_t> threads;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
        threads.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
    return threads;
}

// As root, a process of nobody's, the user many daemons run as, tries what a process of another
// user might do to a root owner's helper: pin, renice, idle and signal it.
TEST(MediaConfinement, NoProcessOfAnotherUserChangesTheHelpersSchedulingOrSignalsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "this test needs root: it runs a process as nobody";
    const WalledArchive archive;
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, patiently());
    const std::string missing = servedStore(helper, archive.photo);
    EXPECT_EQ(missing.find("own real user"), std::string::npos) << missing;
    const pid_t pid = helper.pid();
    const std::vector<pid_t> threads = threadsOf(pid);
    ASSERT_FALSE(threads.empty());

    constexpr const char* attempts[] = {"sched_setaffinity", "setpriority", "sched_setscheduler", "ioprio_set",
                                        "kill 0", "kill SIGTERM", "pidfd_send_signal"};
    constexpr int count = static_cast<int>(std::size(attempts));
    int results[count] = {};
    int answers[2];
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(2);
        }
        // Each call on every thread of the helper: 0 when any of them went through.
        int found[count];
        std::fill(std::begin(found), std::end(found), EPERM);
        // A thread that ended meanwhile says nothing.
        const auto note = [&](int index, long result) {
            if (result == 0) {
                found[index] = 0;
            } else if (found[index] == EPERM && errno != ESRCH) {
                found[index] = errno;
            }
        };
        cpu_set_t first;
        CPU_ZERO(&first);
        CPU_SET(0, &first);
        const sched_param none{};
        for (const pid_t thread : threads) {
            note(0, ::sched_setaffinity(thread, sizeof first, &first));
            note(1, ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19));
            note(2, ::sched_setscheduler(thread, SCHED_IDLE, &none));
            note(3, ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, thread, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)));
        }
        note(4, ::kill(pid, 0));
        note(5, ::kill(pid, SIGTERM));
        const long descriptor = ::syscall(SYS_pidfd_open, pid, 0);
        note(6, descriptor < 0 ? descriptor : ::syscall(SYS_pidfd_send_signal, descriptor, SIGTERM, nullptr, 0));
        ::_exit(::write(answers[1], found, sizeof found) == sizeof found ? 0 : 3);
    }
    ::close(answers[1]);
    const ssize_t read = ::read(answers[0], results, sizeof results);
    ::close(answers[0]);
    int status = 0;
    ::waitpid(stranger, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the process could not become nobody";
    ASSERT_EQ(read, static_cast<ssize_t>(sizeof results));
    for (int index = 0; index < count; ++index) EXPECT_EQ(results[index], EPERM) << attempts[index];

    // Untouched, it goes on serving.
    servedStore(helper, archive.photo);
    EXPECT_EQ(helper.pid(), pid);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 0);
    EXPECT_EQ(::sched_getscheduler(pid), SCHED_OTHER);
}

TEST(MediaConfinement, WithNeitherFileWallTheHelperDecodesNothingAndTheLogSaysWhy) {
    const fixtures::CapturedLog log;
    const WalledArchive archive;
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1,
                         {"--without-mount-namespace", "--without-landlock"}};
    const std::optional<MediaReply> reply = pool.call(
        {.operation = Operation::decode, .path = archive.photo.string(), .kind = "image", .maxPixel = 64});
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, kNotDecodedWithoutWalls);
    const std::string line = "the media helper runs without its mount namespace (switched off for a test), Landlock "
                             "file rules (switched off for a test), Landlock socket and signal scope (switched off "
                             "for a test); with no file wall it decodes no file it is sent";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

// A thread started before the walls went up, as a library's might be, runs outside them: such a
// helper decodes nothing, and says so once.
TEST(MediaConfinement, AHelperOfTwoThreadsWhenItRaisesItsWallsDecodesNothingAndTheLogSaysWhy) {
    const fixtures::CapturedLog log;
    const WalledArchive archive;
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, {"--with-a-second-thread"}};
    const std::optional<MediaReply> reply = pool.call(
        {.operation = Operation::decode, .path = archive.photo.string(), .kind = "image", .maxPixel = 64});
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, kNotDecodedWithoutWalls);
    const std::string line = "walls around every thread (it was 2 threads when it raised them)";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("; with a thread outside its walls it decodes no file it is sent"), std::string::npos);
}

TEST(MediaConfinement, TheWalledHelperStillDecodesEveryKindFromTheStoreAndThePreviewFolder) {
    const WalledArchive archive;
    const fs::path previews = fs::path(std::getenv("HOME")) / ".cache" / "Cobaltmere" / "Preview" / "0123456789abcdef";
    fs::create_directories(previews);
    // Each file twice: in the store, and as a preview copy under a name with its extension.
    const auto stored = [&](const std::string& bytes, const std::string& previewName) {
        testsupport::writeFile(previews / previewName, bytes);
        const std::string digest = fixtures::storeBlob(archive.root, bytes);
        return (archive.root / "attachments" / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) / digest).string();
    };
    const auto storedFile = [&](const std::function<void(const fs::path&)>& write, const std::string& previewName) {
        const fs::path scratch = archive.folder / "scratch";
        write(scratch);
        return stored(testsupport::readFile(scratch), previewName);
    };
    // The smallest GIF: one white pixel.
    const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00"
                          "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B", 43);
    struct Case {
        const char* name;
        std::string path;
        std::string preview;
        const char* kind;
        Operation operation;
    };
    const Case cases[] = {
        {"HEIC", stored(fixtures::heic(640, 480, 6, 0), "IMG_0001.HEIC"), "IMG_0001.HEIC", "image", Operation::decode},
        {"JPEG", stored(fixtures::jpegWithOrientation(320, 240, 6), "IMG_0002.JPG"), "IMG_0002.JPG", "image",
         Operation::decode},
        {"PNG", stored(fixtures::png(50, 40, true), "IMG_0003.PNG"), "IMG_0003.PNG", "image", Operation::thumbnail},
        {"GIF", stored(gif, "IMG_0004.GIF"), "IMG_0004.GIF", "image", Operation::thumbnail},
        {"video frame",
         storedFile([](const fs::path& file) { fixtures::writeRotatedMP4(file, 160, 96, 0); }, "IMG_0005.MP4"),
         "IMG_0005.MP4", "video", Operation::thumbnail},
        {"PDF page", stored(fixtures::pdfDocument(), "Menu.pdf"), "Menu.pdf", "pdf", Operation::page},
        {"audio", storedFile([](const fs::path& file) { fixtures::writeM4AAudio(file, 1.5); }, "Audio Message.m4a"),
         "Audio Message.m4a", "audio", Operation::duration},
    };
    // Behind every wall, and behind the helper's own root alone, as on a kernel without Landlock.
    for (const std::vector<std::string>& switches : {std::vector<std::string>{}, std::vector<std::string>{"--without-landlock"}}) {
        const std::string walls = switches.empty() ? "every wall" : "without Landlock";
        MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, switches};
        std::string missing = "no reply";
        for (const Case& test : cases) {
            for (const std::string& path : {test.path, (previews / test.preview).string()}) {
                const std::optional<MediaReply> reply =
                    pool.call({.operation = test.operation, .path = path, .kind = test.kind, .maxPixel = 320});
                ASSERT_TRUE(reply.has_value()) << test.name << " " << walls;
                if (missing == "no reply") missing = reply->missingLayers;
                EXPECT_TRUE(reply->ok) << test.name << " " << path << " " << walls;
                if (test.operation == Operation::duration) {
                    EXPECT_NEAR(reply->seconds, 1.5, 0.05) << test.name << " " << walls;
                } else {
                    EXPECT_FALSE(reply->image.isNull()) << test.name << " " << walls;
                }
            }
        }
        if (switches.empty() && kernelLandlockVersion() >= 6) {
            EXPECT_EQ(missing, "") << "every wall was up";
        }
        EXPECT_EQ(missing.find("mount namespace"), std::string::npos) << missing;
        EXPECT_EQ(pool.starts(), 1) << "the store and the preview folder were the helper's from its start";

        // A file of another folder: the helper is started again with that folder in its reach.
        const fs::path elsewhere = archive.folder / "elsewhere";
        fs::create_directories(elsewhere);
        testsupport::writeFile(elsewhere / "a.png", fixtures::png(8, 8, false));
        const std::optional<MediaReply> other = pool.call(
            {.operation = Operation::size, .path = (elsewhere / "a.png").string(), .kind = "image"});
        EXPECT_TRUE(other && other->ok) << walls;
        EXPECT_EQ(pool.starts(), 2) << walls;
    }
}

TEST(MediaConfinement, FolderToReadIsTheWholeStoreForAStoredFileAndNeverTheRoot) {
    const std::string digest(64, 'a');
    const struct {
        fs::path file;
        fs::path folder;
    } cases[] = {
        {"/a/Archive/attachments/sha256/aa/aa/" + digest, "/a/Archive/attachments/sha256"},
        {"/a/Archive/attachments/sha256/aa/aa/../../../../archive.sqlite", "/a/Archive"},
        {"/a/Archive/attachments/sha256/aa/zz/" + digest, "/a/Archive/attachments/sha256/aa/zz"},
        {"/tmp/clip.mp4", "/tmp"},
        {"/clip.mp4", ""},
        {"relative/clip.mp4", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MediaHelperProcess::folderToRead(c.file), c.folder) << c.file;
}

}  // namespace
}  // namespace cobaltmere::app::media
