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
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

namespace cobaltmere::app::media {
namespace {

namespace fixtures = cobaltmere::app::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json poolProbe(MediaHelperPool& pool) {
    const std::optional<MediaReply> reply = pool.call({.operation = Operation::probeForTesting, .path = "/"});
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
    ASSERT_TRUE(process.call({.operation = Operation::probeForTesting, .path = "/"}));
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

TEST(MediaConfinement, AHelperWithoutANamespaceKeepsTheOtherWallsAndTheLogSaysWhich) {
    const fixtures::CapturedLog log;
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 2, fixtures::patience, 1, {"--without-network-namespace"}};
    // Both children report the missing layer; the log says it once.
    nlohmann::json inside;
    for (int index = 0; index < 4; ++index) inside = poolProbe(pool);
    EXPECT_EQ(inside.value("socket", 0), EPERM);
    EXPECT_EQ(inside.value("execve", 0), EPERM);
    const std::string text = log.text();
    const std::string line = "the media helper runs without its network namespace: the kernel refused it";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

}  // namespace
}  // namespace cobaltmere::app::media
