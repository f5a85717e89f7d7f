#pragma once

#include "Views/Attachments/AudioPlayback.h"

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace cobaltmere::app {

// Decodes one audio attachment into interleaved PCM with FFmpeg's libraries. The file is one
// a stranger sent, so only the containers and codecs of audio messages and music are opened
// (MPEG-4/QuickTime, CAF, MP3, WAV, AAC, AMR, Ogg, FLAC), only files of at most 512 MiB with 1
// to 8 channels at 8 to 192 kHz, and no more than four hours are ever decoded. Not thread-safe:
// one thread at a time.
class AudioDecoder {
public:
    enum class Sample { uint8, int16, int32, float32 };
    struct Output {
        int sampleRate = 48'000;
        int channels = 2;
        Sample sample = Sample::int16;
        int bytesPerFrame() const;
    };

    static constexpr std::int64_t maximumFileBytes = 512LL * 1024 * 1024;
    static constexpr int maximumSeconds = 4 * 60 * 60;

    // Nothing when the file cannot be opened, is refused, or holds no audio it may decode.
    static std::unique_ptr<AudioDecoder> open(const std::filesystem::path& file, Output output);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Appends the next stretch of PCM in the output format to `pcm`; false once the sound has
    // ended (or become undecodable), after which nothing more comes.
    bool decodeMore(QByteArray& pcm);
    std::int64_t framesDecoded() const { return frames_; }
    const Output& output() const { return output_; }

private:
    struct Codec;
    AudioDecoder(std::unique_ptr<Codec> codec, Output output);
    void append(QByteArray& pcm, const std::uint8_t* const* input, int samples);

    std::unique_ptr<Codec> codec_;
    const Output output_;
    std::int64_t frames_ = 0;
    bool ended_ = false;
    bool draining_ = false;
};

// Plays a file through AudioDecoder into the default sound output (QAudioSink), decoding on a
// thread of its own a couple of seconds ahead. GUI thread, apart from the decoding.
class FFmpegAudioPlayer final : public AudioPlayer {
public:
    static std::unique_ptr<AudioPlayer> make(const std::filesystem::path& file, std::function<void()> ended);

    FFmpegAudioPlayer(std::filesystem::path file, std::function<void()> ended);
    ~FFmpegAudioPlayer() override;

    // Whether the desktop offers a sound output at all.
    static bool hasSoundOutput();

    // False without a sound output (as on a machine without a sound device) or a format it takes.
    bool start() override;
    void stop() override;

private:
    struct Running;
    const std::filesystem::path file_;
    const std::function<void()> ended_;
    std::unique_ptr<Running> running_;
};

}  // namespace cobaltmere::app
