#pragma once

#include "Media/MediaProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace cobaltmere::app::media {

// One running cobaltmere-media child, used by one caller at a time (the pool sees to that).
// A child that crashes, sends something that is not a reply, or takes longer than the time
// limit over one request is killed; that request gives nothing and the next one starts a new
// child. A child ends when its input closes, so children go when the application does.
class MediaHelperProcess {
public:
    MediaHelperProcess(std::filesystem::path executable, std::chrono::milliseconds timeLimit);
    ~MediaHelperProcess();
    MediaHelperProcess(const MediaHelperProcess&) = delete;
    MediaHelperProcess& operator=(const MediaHelperProcess&) = delete;

    // The helper's reply, or nothing when the helper could not be started or failed as above.
    std::optional<MediaReply> call(const MediaRequest& request);

    // Starts the child now when none runs, so that its start-up is over before the first
    // request; false when it could not be started.
    bool warm();

    // The running child's process id, or -1 when none runs.
    pid_t pid() const { return pid_; }
    // How many children this slot has started.
    int starts() const { return starts_; }

private:
    bool start();
    void stop();

    const std::filesystem::path executable_;
    const std::chrono::milliseconds timeLimit_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int starts_ = 0;
};

// A fixed number of helper children shared by any number of threads: each call waits, first
// come first served, for a free child and holds it for one request. Children start on first
// use. Safe to call from any thread except the GUI thread (calls block on the child).
class MediaHelperPool {
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit{15'000};

    MediaHelperPool(std::filesystem::path executable, int processes,
                    std::chrono::milliseconds timeLimit = defaultTimeLimit);
    ~MediaHelperPool();
    MediaHelperPool(const MediaHelperPool&) = delete;
    MediaHelperPool& operator=(const MediaHelperPool&) = delete;

    // The helper's reply, or nothing when it failed (crash, hang, refusal to start).
    std::optional<MediaReply> call(const MediaRequest& request);

    // Starts every child that is not running yet, without waiting for them to be ready: the
    // owner of a cache calls this when an archive opens, long before the first picture is asked.
    void warm();

    // Children started so far, restarts included.
    int starts() const;

    // Where the helper program is: $COBALTMERE_MEDIA_HELPER when set, else "cobaltmere-media"
    // beside the running program, else "../libexec/cobaltmere/cobaltmere-media" from it.
    static std::filesystem::path defaultExecutable();

    // The process-wide pools: four children for thumbnails, four for decoded pictures, and
    // two for sizes and durations, so that measuring never waits behind a large decode.
    static MediaHelperPool& thumbnails();
    static MediaHelperPool& pictures();
    static MediaHelperPool& measurements();

private:
    mutable std::mutex lock_;
    std::condition_variable freed_;
    std::vector<MediaHelperProcess*> idle_;
    std::vector<std::unique_ptr<MediaHelperProcess>> all_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace cobaltmere::app::media
