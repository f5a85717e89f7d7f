/*
 * Puts attachment views under a test's full control: the pictures, pixel sizes and durations they
 * ask for come from maps and fields the test fills, and what they do is kept in logs. The
 * fixture's constructor wires its own caches, player and executor into one environment, and each
 * view is handed a copy of it. Files are stored under a temporary root, and a stored file's digest
 * is the key to the maps. Reads wait in the executor until a test runs them, usually through
 * settle.
 */
#pragma once

// A scratch archive with media caches whose pictures and sizes come from the test, reads that
// run when the test says, an audio player that only records, and the attachments the views of
// messages are tried with.
#include "Support/BackgroundRead.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AudioPlayback.h"
#include "Views/Attachments/InlineMediaCache.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::app::testing {

// Records what was done with it; the test decides whether it starts and when it ends.
struct FakePlayerLog {
    struct Entry {
        std::filesystem::path file;
        bool started = false;
        bool stopped = false;
        // Kept from the maker's call, so that a test can invoke it to act out a sound reaching its
        // end.
        std::function<void()> ended;
    };
    // One entry per player made, in order. Players find their entry by position, so none may be
    // removed or moved while a player lives.
    std::vector<Entry> players;
    bool refuseToMake = false;
    bool refuseToStart = false;
};

class FakeAudioPlayer final : public AudioPlayer {
public:
    // Keeps a position rather than a pointer, since making another player may reallocate the
    // vector of entries.
    FakeAudioPlayer(FakePlayerLog& log, std::size_t index) : log_(log), index_(index) {}
    bool start() override {
        if (log_.refuseToStart) return false;
        log_.players[index_].started = true;
        return true;
    }
    void stop() override { log_.players[index_].stopped = true; }

private:
    FakePlayerLog& log_;
    const std::size_t index_;
};

// The maker and its players hold the log by reference, so the log must outlive them.
inline AudioPlayerMaker fakePlayers(FakePlayerLog& log) {
    return [&log](const std::filesystem::path& file, std::function<void()> ended) -> std::unique_ptr<AudioPlayer> {
        if (log.refuseToMake) return nullptr;
        log.players.push_back({file, false, false, std::move(ended)});
        return std::make_unique<FakeAudioPlayer>(log, log.players.size() - 1);
    };
}

// Lets queued reads run and their results arrive, until nothing more is waiting.
inline void settle(ManualReadExecutor& executor) {
    // The cap ends the loop even when reads keep queueing more. A size read followed by a picture
    // read needs about three rounds.
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::processEvents();
        if (executor.pendingCount() == 0) {
            // Handling the last results may post further events, such as layout requests, so these
            // get a pass too.
            QCoreApplication::processEvents();
            return;
        }
        executor.runAll();
    }
}

class AttachmentViewTest : public ::testing::Test {
protected:
    AttachmentViewTest() {
        environment.root = root;
        // The environment holds plain addresses of the fixture's members, and so does every copy
        // of it; views must not outlive the fixture.
        environment.thumbnails = &thumbnails;
        environment.media = &media;
        environment.playback = &playback;
        environment.executor = &executor;
        environment.readDuration = [this](const archive::AttachmentInfo&, const std::filesystem::path&) {
            ++durationReads;
            return duration;
        };
        environment.actions.quickLook = [this](const archive::AttachmentInfo& a) { calls.push_back("quickLook " + std::to_string(a.id)); };
        environment.actions.reveal = [this](const archive::AttachmentInfo& a) { calls.push_back("reveal " + std::to_string(a.id)); };
        environment.actions.playLive = [this](const archive::AttachmentInfo& a) { calls.push_back("playLive " + std::to_string(a.id)); };
    }

    // A copy taken now: later changes to `environment` do not reach the view, while changes to the
    // maps or `duration` do.
    std::shared_ptr<const AttachmentEnvironment> shared() const { return std::make_shared<const AttachmentEnvironment>(environment); }
    std::shared_ptr<const AttachmentEnvironment> withoutArchive() const {
        AttachmentEnvironment none = environment;
        none.root.reset();
        none.thumbnails = nullptr;
        none.media = nullptr;
        return std::make_shared<const AttachmentEnvironment>(none);
    }

    // A verified attachment whose stored file holds `bytes`.
    archive::AttachmentInfo stored(std::int64_t id, std::string kind, std::string name, const std::string& bytes = {}) {
        return storedAttachment(id, storeBlob(root, bytes.empty() ? name + std::to_string(id) : bytes), std::move(kind),
                                std::move(name));
    }
    // A verified Live Photo still whose motion companion has `motionState`.
    archive::AttachmentInfo livePhoto(std::int64_t id, const std::string& motionState) {
        archive::AttachmentInfo still = stored(id, "image", "IMG_" + std::to_string(id) + ".HEIC");
        archive::CompanionInfo motion{"IMG_" + std::to_string(id) + ".MOV", "live_photo_motion", motionState, std::nullopt,
                                      std::nullopt, "video"};
        // Only a verified motion gets a file and a digest; in other states the companion is a name
        // and a state.
        if (motionState == "verified") {
            motion.sha256 = storeBlob(root, "motion " + std::to_string(id));
            motion.byteCount = 9;
        }
        still.companions.push_back(motion);
        return still;
    }
    static archive::AttachmentInfo unstored(std::int64_t id, std::string kind, std::string name,
                                            std::optional<std::string> state) {
        archive::AttachmentInfo::Fields fields;
        fields.id = id;
        fields.messageID = id;
        fields.transferName = std::move(name);
        // Shown as 48 KB where a view falls back on this figure.
        fields.totalBytes = 48'213;
        fields.state = std::move(state);
        fields.kind = std::move(kind);
        return archive::AttachmentInfo(fields);
    }

    // Members are built in this order: root needs the folder, the caches need root, media needs
    // thumbnails and playback needs players.
    testsupport::TempDirectory archiveFolder{"cobaltmere-attachment-views"};
    std::filesystem::path root = archiveFolder.path();
    // The maps are consulted when a read runs, so a test may fill them after the attachment is
    // made. No entry means the picture or size cannot be had.
    std::map<std::string, QImage> thumbnailPictures;  // by digest
    std::map<std::string, QSize> pixelSizes;          // by digest
    std::map<std::string, QImage> decodedPictures;    // by digest
    ThumbnailCache thumbnails{root, [this](const archive::AttachmentInfo& a, const std::filesystem::path&) -> std::optional<QImage> {
                                  const auto found = thumbnailPictures.find(a.sha256.value_or(""));
                                  if (found == thumbnailPictures.end()) return std::nullopt;
                                  return found->second;
                              }};
    InlineMediaCache media{root,
                           [this](const archive::AttachmentInfo& a, const std::filesystem::path&) -> std::optional<QSize> {
                               const auto found = pixelSizes.find(a.sha256.value_or(""));
                               if (found == pixelSizes.end()) return std::nullopt;
                               return found->second;
                           },
                           [this](const archive::AttachmentInfo& a, const std::filesystem::path&, int maxPixel) -> std::optional<QImage> {
                               const auto found = decodedPictures.find(a.sha256.value_or(""));
                               if (found == decodedPictures.end()) return std::nullopt;
                               // Fits the picture in a square, enlarging if need be: 400 by 300 at
                               // 320 becomes 320 by 240.
                               return found->second.scaled(maxPixel, maxPixel, Qt::KeepAspectRatio);
                           },
                           thumbnails};
    FakePlayerLog players;
    AudioPlayback playback{fakePlayers(players)};
    ManualReadExecutor executor;
    std::optional<double> duration;
    int durationReads = 0;
    std::vector<std::string> calls;
    AttachmentEnvironment environment;
};

}  // namespace cobaltmere::app::testing
