// The walls around the media helper, tried from inside it: no network, no new programs, no way
// to the owner's session; playlists that would reach out open nothing; a hostile file costs its
// price once.
#include "Media/MediaHelperPool.h"
#include "AppTestEnvironment.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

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
    // The network namespace, where this kernel lets the helper have one of its own.
    MediaHelperProcess process(COBALTMERE_MEDIA_HELPER_HOOKED, fixtures::patience);
    ASSERT_TRUE(process.call({.operation = Operation::probeForTesting}));
    std::error_code error;
    const fs::path theirs = fs::read_symlink("/proc/" + std::to_string(process.pid()) + "/ns/net", error);
    ASSERT_FALSE(error);
    EXPECT_NE(theirs, fs::read_symlink("/proc/self/ns/net"));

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
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 2, fixtures::patience, 1,
                         {"--without-network-namespace", "--without-landlock"}};
    // Both children report the missing layer; the log says it once.
    nlohmann::json inside;
    for (int index = 0; index < 4; ++index) inside = poolProbe(pool);
    EXPECT_EQ(inside.value("socket", 0), EPERM);
    EXPECT_EQ(inside.value("execve", 0), EPERM);
    const std::string text = log.text();
    EXPECT_FALSE(inside.value("capabilities", true));
    const std::string line = "the media helper runs without its network namespace, Landlock file rules, Landlock "
                             "socket and signal scope: the kernel refused it";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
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

TEST(MediaConfinement, FromInsideTheHelperNothingReachesTheSessionTheOwnersFilesOrAnotherProcess) {
    const WalledArchive archive;
    const fs::path home = std::getenv("HOME");
    const fs::path planted = home / "planted-by-the-helper";
    const fs::path busPath = archive.folder / "bus";
    UnixListener bus(busPath);
    const std::vector<std::string> targets = {"--probe-socket=" + busPath.string(), "--probe-write=" + planted.string(),
                                              "--probe-read=" + archive.database.string()};

    // The same probe without the walls gets everywhere: it is a real one.
    std::vector<std::string> unwalled = targets;
    unwalled.push_back("--unconfined");
    MediaHelperPool unconfined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, unwalled};
    const nlohmann::json outside = poolProbe(unconfined);
    for (const char* attempt : {"unixConnect", "write", "read", "parentMemory", "execve"}) {
        EXPECT_EQ(outside.value(attempt, -1), 0) << attempt << " " << outside.dump();
    }
    EXPECT_EQ(bus.accepted(), outside.value("ioUringConnect", -1) == 0 ? 2 : 1);
    fs::remove(planted);

    // With its walls, after it has served a photo of the archive's store.
    MediaHelperPool confined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 1, targets};
    const std::optional<MediaReply> served = confined.call(
        {.operation = Operation::decode, .path = archive.photo.string(), .kind = "image", .maxPixel = 64});
    ASSERT_TRUE(served && served->ok) << "the store is the helper's to read";
    const std::string missing = served->missingLayers;
    const nlohmann::json inside = poolProbe(confined);

    if (missing.find("seccomp filter") != std::string::npos) {
        std::cout << "[  NOTE    ] io_uring, socket and exec checks skipped: the kernel refused the seccomp filter\n";
    } else {
        for (const char* attempt : {"ioUringSetup", "ioUringConnect", "unixConnect", "socket", "execve"}) {
            EXPECT_TRUE(refused(inside.value(attempt, 0))) << attempt << " " << inside.dump();
        }
    }
    if (kernelLandlockVersion() == 0) {
        std::cout << "[  NOTE    ] file checks skipped: the kernel has no Landlock\n";
    } else {
        EXPECT_EQ(missing.find("Landlock"), std::string::npos) << missing;
        for (const char* attempt : {"write", "read", "parentMemory"}) {
            EXPECT_TRUE(refused(inside.value(attempt, 0))) << attempt << " " << inside.dump();
        }
        EXPECT_FALSE(fs::exists(planted));
    }
    EXPECT_FALSE(inside.value("capabilities", true)) << "the helper holds no capability";
    EXPECT_EQ(bus.accepted(), 0) << "the helper reached the socket";
}

TEST(MediaConfinement, TheWalledHelperStillDecodesEveryKindFromTheStoreAndThePreviewFolder) {
    const WalledArchive archive;
    const auto stored = [&](const std::string& bytes) {
        const std::string digest = fixtures::storeBlob(archive.root, bytes);
        return (archive.root / "attachments" / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) / digest).string();
    };
    const auto storedFile = [&](const std::function<void(const fs::path&)>& write) {
        const fs::path scratch = archive.folder / "scratch";
        write(scratch);
        return stored(testsupport::readFile(scratch));
    };
    // The smallest GIF: one white pixel.
    const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00"
                          "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B", 43);
    struct Case {
        const char* name;
        std::string path;
        const char* kind;
        Operation operation;
    };
    const Case cases[] = {
        {"HEIC", stored(fixtures::heic(640, 480, 6, 0)), "image", Operation::decode},
        {"JPEG", stored(fixtures::jpegWithOrientation(320, 240, 6)), "image", Operation::decode},
        {"PNG", stored(fixtures::png(50, 40, true)), "image", Operation::thumbnail},
        {"GIF", stored(gif), "image", Operation::thumbnail},
        {"video frame", storedFile([](const fs::path& file) { fixtures::writeRotatedMP4(file, 160, 96, 0); }), "video",
         Operation::thumbnail},
        {"PDF page", stored(fixtures::pdfDocument()), "pdf", Operation::page},
        {"audio", storedFile([](const fs::path& file) { fixtures::writeM4AAudio(file, 1.5); }), "audio",
         Operation::duration},
    };
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience};
    std::string missing = "no reply";
    for (const Case& test : cases) {
        const std::optional<MediaReply> reply =
            pool.call({.operation = test.operation, .path = test.path, .kind = test.kind, .maxPixel = 320});
        ASSERT_TRUE(reply.has_value()) << test.name;
        if (missing == "no reply") missing = reply->missingLayers;
        EXPECT_TRUE(reply->ok) << test.name;
        if (test.operation == Operation::duration) {
            EXPECT_NEAR(reply->seconds, 1.5, 0.05) << test.name;
        } else {
            EXPECT_FALSE(reply->image.isNull()) << test.name;
        }
    }
    if (kernelLandlockVersion() >= 6) {
        EXPECT_EQ(missing, "") << "every wall was up";
    }
    EXPECT_EQ(pool.starts(), 1) << "one store, one helper";

    // A preview copy, in the application's preview folder, with the same helper.
    const fs::path previews = fs::path(std::getenv("HOME")) / ".cache" / "Cobaltmere" / "Preview" / "0123456789abcdef";
    fs::create_directories(previews);
    testsupport::writeFile(previews / "IMG_0001.PNG", fixtures::png(20, 10, false));
    const std::optional<MediaReply> preview = pool.call(
        {.operation = Operation::thumbnail, .path = (previews / "IMG_0001.PNG").string(), .kind = "image", .maxPixel = 320});
    EXPECT_TRUE(preview && preview->ok);
    EXPECT_EQ(pool.starts(), 1) << "the preview folder was the helper's from its start";

    // A file of another folder: the helper is started again with that folder in its reach.
    const fs::path elsewhere = archive.folder / "elsewhere";
    fs::create_directories(elsewhere);
    testsupport::writeFile(elsewhere / "a.png", fixtures::png(8, 8, false));
    const std::optional<MediaReply> other = pool.call(
        {.operation = Operation::size, .path = (elsewhere / "a.png").string(), .kind = "image"});
    EXPECT_TRUE(other && other->ok);
    EXPECT_EQ(pool.starts(), 2);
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
