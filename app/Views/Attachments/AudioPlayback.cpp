/*
 * Keeps one player and the id it plays for, and announces changes of that id. Two counters guard
 * against late arrivals: one numbers presses whose files are still being looked up, the other
 * numbers players whose end notices may still be on their way.
 */
#include "Views/Attachments/AudioPlayback.h"

#include "Support/BackgroundRead.h"
#include "Views/Attachments/FFmpegAudioPlayer.h"

#include <QPointer>

namespace cobaltmere::app {

AudioPlayback::AudioPlayback(AudioPlayerMaker makePlayer, QObject* parent)
    : QObject(parent), makePlayer_(std::move(makePlayer)) {}

AudioPlayback::~AudioPlayback() {
    if (player_) player_->stop();
}

AudioPlayback& AudioPlayback::shared() {
    // Never deleted, so the destructor does not run for this instance at exit.
    static auto* playback = new AudioPlayback(&FFmpegAudioPlayer::make);
    return *playback;
}

void AudioPlayback::toggle(const std::filesystem::path& file, std::int64_t id) {
    if (playingID_ == id) {
        // The stopped player stays; the next press makes a new one, from the beginning.
        if (player_) player_->stop();
        setPlayingID(std::nullopt);
        return;
    }
    if (player_) player_->stop();
    // Raised before the new player is made, so a notice still coming from the previous one no
    // longer matches.
    const std::uint64_t serial = ++playerSerial_;
    QPointer<AudioPlayback> self(this);
    auto ended = [self, serial] {
        postToGuiThread([self, serial] {
            if (self) self->ended(serial);
        });
    };
    std::unique_ptr<AudioPlayer> player = makePlayer_ ? makePlayer_(file, std::move(ended)) : nullptr;
    if (!player) {
        setPlayingID(std::nullopt);
        return;
    }
    player_ = std::move(player);
    if (!player_->start()) {
        setPlayingID(std::nullopt);
        return;
    }
    setPlayingID(id);
}

void AudioPlayback::play(const std::filesystem::path& file, std::int64_t id, std::uint64_t press) {
    // Without the second check, toggle would stop a message that already plays.
    if (press != pressSerial_ || playingID_ == id) return;
    toggle(file, id);
}

void AudioPlayback::stop() {
    if (player_) player_->stop();
    setPlayingID(std::nullopt);
}

void AudioPlayback::ended(std::uint64_t playerSerial) {
    if (playerSerial != playerSerial_) return;
    setPlayingID(std::nullopt);
}

void AudioPlayback::setPlayingID(std::optional<std::int64_t> id) {
    if (playingID_ == id) return;
    // Stored before the signal, because listeners read playingID() in their slots.
    playingID_ = id;
    emit playingIDChanged();
}

}  // namespace cobaltmere::app
