#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace cobaltmere::app {

// One playing of one audio file from its start. Made, started and stopped on the GUI thread.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    // Starts playing from the beginning; false when it cannot (no sound device, a file it
    // cannot open). A player is started at most once.
    virtual bool start() = 0;
    // Stops at once; no end notice follows a stop.
    virtual void stop() = 0;
};

// Makes a player for `file`; `ended` is to be called, on any thread, when playing reaches the
// end of the file or fails after it started. Nothing when the file cannot be played at all.
using AudioPlayerMaker =
    std::function<std::unique_ptr<AudioPlayer>(const std::filesystem::path& file, std::function<void()> ended)>;

// The one player behind every audio message bar: at most one message plays at a time, and
// `playingID` says which. Stopping and playing again always starts at the beginning. GUI thread.
class AudioPlayback final : public QObject {
    Q_OBJECT
public:
    explicit AudioPlayback(AudioPlayerMaker makePlayer, QObject* parent = nullptr);
    ~AudioPlayback() override;

    // The application's, playing through FFmpeg into the default sound output; made on first use.
    static AudioPlayback& shared();

    // The attachment id now playing.
    std::optional<std::int64_t> playingID() const { return playingID_; }

    // Stops attachment `id` when it is the one playing; otherwise stops whatever plays and plays
    // `file` as attachment `id`. A player that cannot be made or started leaves nothing playing.
    void toggle(const std::filesystem::path& file, std::int64_t id);
    // Stops whatever plays.
    void stop();

    // A press of a play button whose file is still to be found: its number. Only the newest
    // such press plays, so a lookup that ends late never overrides a later press.
    std::uint64_t beginPress() { return ++pressSerial_; }
    // Plays `file` as attachment `id` for press `press`: nothing when a newer press began or
    // `id` already plays; otherwise as toggle.
    void play(const std::filesystem::path& file, std::int64_t id, std::uint64_t press);

signals:
    // Emitted only when the value actually changes.
    void playingIDChanged();

private:
    void setPlayingID(std::optional<std::int64_t> id);
    void ended(std::uint64_t playerSerial);

    const AudioPlayerMaker makePlayer_;
    std::unique_ptr<AudioPlayer> player_;
    // Each player gets a serial; an end notice counts only for the current one, so a late
    // notice from a stopped player never marks the next one as stopped.
    std::uint64_t playerSerial_ = 0;
    std::optional<std::int64_t> playingID_;
    std::uint64_t pressSerial_ = 0;
};

}  // namespace cobaltmere::app
