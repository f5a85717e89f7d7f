/*
 * Decodes a sound file on a background thread and plays it through a pull-mode sound output.
 * AudioDecoder chains FFmpeg's demuxer, decoder and resampler and yields PCM in the format the
 * device takes. The player's thread pushes that PCM into a PcmQueue, and the sink pulls it out
 * through PcmSource, with the queue's lock and condition variable keeping the two sides in step.
 * The thread shares nothing but the queue with the player, so stop can abandon it. After playback
 * has ended by itself, stop must still be called before start will work again.
 */
#include "Views/Attachments/FFmpegAudioPlayer.h"
#include "Integrations/CrashCapture.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace cobaltmere::app {

namespace {

// Demuxers and decoders an audio message or a song needs, and nothing else.
constexpr const char* kFormats = "mov,caf,mp3,wav,aac,amr,ogg,flac";
// Matched against FFmpeg's decoder names, so variants of one codec, such as mp3 and mp3float, need
// an entry each.
constexpr const char* kCodecs =
    "aac,aac_fixed,mp3,mp3float,alac,flac,vorbis,opus,amrnb,amrwb,gsm,gsm_ms,ilbc,adpcm_ima_qt,adpcm_ima_wav,"
    "pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_f32le,pcm_f32be,pcm_u8,pcm_alaw,pcm_mulaw";

// These are all packed formats: the samples of every channel lie interleaved in one plane, which
// is why append can hand the resampler a single output pointer.
AVSampleFormat sampleFormat(AudioDecoder::Sample sample) {
    switch (sample) {
    case AudioDecoder::Sample::uint8: return AV_SAMPLE_FMT_U8;
    case AudioDecoder::Sample::int16: return AV_SAMPLE_FMT_S16;
    case AudioDecoder::Sample::int32: return AV_SAMPLE_FMT_S32;
    case AudioDecoder::Sample::float32: return AV_SAMPLE_FMT_FLT;
    }
    return AV_SAMPLE_FMT_S16;
}

}  // namespace

int AudioDecoder::Output::bytesPerFrame() const {
    // One frame is one sample for each channel, so stereo int16 takes 2 * 2 = 4 bytes.
    return channels * av_get_bytes_per_sample(sampleFormat(sample));
}

struct AudioDecoder::Codec {
    AVFormatContext* format = nullptr;
    AVCodecContext* context = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;

    // Releases whatever open had acquired when it gave up, so its early returns need no cleanup of
    // their own. FFmpeg's free functions accept pointers that are still null.
    ~Codec() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        avcodec_free_context(&context);
        if (format) avformat_close_input(&format);
    }
};

std::unique_ptr<AudioDecoder> AudioDecoder::open(const std::filesystem::path& file, Output output) {
    if (output.channels < 1 || output.channels > 8 || output.sampleRate < 8'000 || output.sampleRate > 192'000) {
        return nullptr;
    }
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file, error);
    // The error is tested before the size, because a failed file_size returns the largest possible
    // value. Anything that is not a regular file, such as a directory, is refused.
    if (error || !std::filesystem::is_regular_file(file, error) || bytes > static_cast<std::uintmax_t>(maximumFileBytes)) {
        return nullptr;
    }
    // FFmpeg's own messages would name what is inside the owner's files; they stay unsaid.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    auto codec = std::make_unique<Codec>();
    codec->format = avformat_alloc_context();
    if (!codec->format) return nullptr;
    // Both lists must be in place before the open, so that they already apply while the container
    // is probed. They are duplicated with FFmpeg's allocator because the context frees them
    // itself.
    codec->format->format_whitelist = av_strdup(kFormats);
    codec->format->codec_whitelist = av_strdup(kCodecs);
    if (avformat_open_input(&codec->format, file.c_str(), nullptr, nullptr) < 0) {
        codec->format = nullptr;  // freed by the failed open
        return nullptr;
    }
    if (avformat_find_stream_info(codec->format, nullptr) < 0) return nullptr;
    const AVCodec* decoder = nullptr;
    codec->stream = av_find_best_stream(codec->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // A file without an audio stream, or with one this FFmpeg build has no decoder for, ends here.
    if (codec->stream < 0 || !decoder) return nullptr;
    const AVStream* stream = codec->format->streams[codec->stream];
    codec->context = avcodec_alloc_context3(decoder);
    if (!codec->context || avcodec_parameters_to_context(codec->context, stream->codecpar) < 0) return nullptr;
    // Tells the decoder in which unit the packet timestamps count.
    codec->context->pkt_timebase = stream->time_base;
    // The list on the format context covers the decoders opened while probing. This context is
    // opened separately and needs its own.
    codec->context->codec_whitelist = av_strdup(kCodecs);
    if (avcodec_open2(codec->context, decoder, nullptr) < 0) return nullptr;
    // Read after avcodec_open2, since a decoder may settle its layout and rate while opening.
    const int channels = codec->context->ch_layout.nb_channels;
    const int rate = codec->context->sample_rate;
    if (channels < 1 || channels > 8 || rate < 8'000 || rate > 192'000) return nullptr;

    AVChannelLayout inputLayout{};
    // Some files give only a channel count and no speaker order. The resampler needs a real
    // layout, so the default for that count is used, stereo for 2.
    if (codec->context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&inputLayout, channels);
    } else if (av_channel_layout_copy(&inputLayout, &codec->context->ch_layout) < 0) {
        return nullptr;
    }
    AVChannelLayout outputLayout{};
    av_channel_layout_default(&outputLayout, output.channels);
    const int made = swr_alloc_set_opts2(&codec->resampler, &outputLayout, sampleFormat(output.sample), output.sampleRate,
                                         &inputLayout, codec->context->sample_fmt, rate, 0, nullptr);
    // The resampler keeps its own copies of the layouts, so both are released before the outcome
    // is tested, on success and on failure alike.
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_uninit(&outputLayout);
    if (made < 0 || swr_init(codec->resampler) < 0) return nullptr;
    codec->packet = av_packet_alloc();
    codec->frame = av_frame_alloc();
    if (!codec->packet || !codec->frame) return nullptr;
    return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(codec), output));
}

AudioDecoder::AudioDecoder(std::unique_ptr<Codec> codec, Output output) : codec_(std::move(codec)), output_(output) {}

AudioDecoder::~AudioDecoder() = default;

void AudioDecoder::append(QByteArray& pcm, const std::uint8_t* const* input, int samples) {
    // An upper bound that includes samples the resampler still holds from earlier calls. A null
    // input with zero samples, as decodeMore passes at the end, flushes those.
    const int room = swr_get_out_samples(codec_->resampler, samples);
    if (room <= 0) return;
    const qsizetype start = pcm.size();
    pcm.resize(start + static_cast<qsizetype>(room) * output_.bytesPerFrame());
    // Taken after the resize, which may have moved the buffer.
    auto* out = reinterpret_cast<std::uint8_t*>(pcm.data() + start);
    const int converted = swr_convert(codec_->resampler, &out, room, const_cast<const std::uint8_t**>(input), samples);
    // Cuts the reserved room back to what was written. With room for 1,100 stereo int16 frames and
    // 1,024 converted, 4,400 bytes are added and 4,096 kept. A failed conversion counts as zero
    // and leaves the earlier contents as they were.
    pcm.resize(start + static_cast<qsizetype>(std::max(0, converted)) * output_.bytesPerFrame());
    frames_ += std::max(0, converted);
}

// Converts at most one decoded frame per call. A true result may come with no new bytes while the
// resampler is still filling, and a false one may come with the last bytes, so callers must look
// at the buffer in both cases.
bool AudioDecoder::decodeMore(QByteArray& pcm) {
    if (ended_) return false;
    // Counted in output frames: at 48 kHz, 14,400 seconds make 691,200,000. The check comes before
    // each decoded frame, so the total can pass the limit by that one frame's worth.
    const std::int64_t limit = static_cast<std::int64_t>(maximumSeconds) * output_.sampleRate;
    while (true) {
        if (frames_ >= limit) {
            ended_ = true;
            return false;
        }
        const int received = avcodec_receive_frame(codec_->context, codec_->frame);
        if (received == 0) {
            append(pcm, codec_->frame->extended_data, codec_->frame->nb_samples);
            av_frame_unref(codec_->frame);
            return true;
        }
        if (received != AVERROR(EAGAIN)) {
            // The end of the stream, or a decoder that gave up: what the resampler holds is the rest.
            append(pcm, nullptr, 0);
            ended_ = true;
            return false;
        }
        // All input has been handed over, so a decoder still asking for more has nothing to wait
        // for. Ending here keeps the loop from reading past the end again.
        if (draining_) {
            ended_ = true;
            return false;
        }
        // The end of the file and a read error are treated alike. The null packet makes the
        // decoder give up the frames it was holding back, which the next rounds collect.
        if (av_read_frame(codec_->format, codec_->packet) < 0) {
            avcodec_send_packet(codec_->context, nullptr);
            draining_ = true;
            continue;
        }
        // A damaged packet is skipped; the next one may decode.
        if (codec_->packet->stream_index == codec_->stream) avcodec_send_packet(codec_->context, codec_->packet);
        // Packets of other streams, such as cover art, pass through here unused. Each packet is
        // released before the next read fills the same structure.
        av_packet_unref(codec_->packet);
    }
}

namespace {

// PCM handed from the decoding thread to the sound output.
struct PcmQueue {
    // Guards every field below; both threads use them.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> chunks;
    // Bytes of the first chunk already handed out. It goes back to zero when that chunk is
    // dropped.
    qsizetype frontOffset = 0;
    // Unread bytes over all chunks. It has to move together with chunks and frontOffset, since
    // both the decoder's wait and the end test rely on it.
    qsizetype buffered = 0;
    bool finished = false;
    bool stopping = false;
};

// What the sound output pulls from. While the decoder is behind it hears silence; once the
// decoder has finished and everything is played it reads the end, and the output goes idle.
class PcmSource final : public QIODevice {
public:
    explicit PcmSource(std::shared_ptr<PcmQueue> queue) : queue_(std::move(queue)) {}
    bool isSequential() const override { return true; }
    bool atEnd() const override {
        const std::lock_guard guard(queue_->lock);
        return queue_->finished && queue_->buffered == 0;
    }
    qint64 bytesAvailable() const override {
        const std::lock_guard guard(queue_->lock);
        return queue_->buffered + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        std::unique_lock guard(queue_->lock);
        qint64 copied = 0;
        // Fills the request across chunk borders. With two chunks of 4,096 bytes, a request for
        // 6,000 takes 4,096 and then 1,904, leaving frontOffset at 1,904 and 2,192 bytes buffered.
        while (copied < maxSize && !queue_->chunks.empty()) {
            const QByteArray& front = queue_->chunks.front();
            const qint64 take = std::min<qint64>(maxSize - copied, front.size() - queue_->frontOffset);
            std::memcpy(data + copied, front.constData() + queue_->frontOffset, static_cast<std::size_t>(take));
            copied += take;
            queue_->frontOffset += take;
            if (queue_->frontOffset == front.size()) {
                queue_->chunks.pop_front();
                queue_->frontOffset = 0;
            }
        }
        queue_->buffered -= copied;
        const bool finished = queue_->finished;
        guard.unlock();
        // Wakes the decoder, which may be waiting for the queue to fall below its limit. The lock
        // is already released, so it can go on at once.
        queue_->changed.notify_all();
        if (copied == 0 && !finished && maxSize > 0) {
            // Short on purpose: at 48 kHz stereo int16, 4,096 bytes last about 21 ms, after which
            // the queue is asked again. The filler is not counted in buffered.
            const qint64 silence = std::min<qint64>(maxSize, 4096);
            std::memset(data, 0, static_cast<std::size_t>(silence));
            return silence;
        }
        return copied;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::shared_ptr<PcmQueue> queue_;
};

std::optional<AudioDecoder::Sample> sampleOf(QAudioFormat::SampleFormat format) {
    switch (format) {
    case QAudioFormat::UInt8: return AudioDecoder::Sample::uint8;
    case QAudioFormat::Int16: return AudioDecoder::Sample::int16;
    case QAudioFormat::Int32: return AudioDecoder::Sample::int32;
    case QAudioFormat::Float: return AudioDecoder::Sample::float32;
    default: return std::nullopt;
    }
}

}  // namespace

struct FFmpegAudioPlayer::Running {
    // Members are destroyed in reverse order, so the sink goes before the source it reads from.
    // The queue is shared because the decoding thread may outlive this object.
    std::shared_ptr<PcmQueue> queue = std::make_shared<PcmQueue>();
    std::unique_ptr<PcmSource> source;
    std::unique_ptr<QAudioSink> sink;
    std::thread decoder;
};

std::unique_ptr<AudioPlayer> FFmpegAudioPlayer::make(const std::filesystem::path& file, std::function<void()> ended) {
    return std::make_unique<FFmpegAudioPlayer>(file, std::move(ended));
}

FFmpegAudioPlayer::FFmpegAudioPlayer(std::filesystem::path file, std::function<void()> ended)
    : file_(std::move(file)), ended_(std::move(ended)) {}

// The thread must be detached before Running is destroyed, because destroying a joinable
// std::thread terminates the program.
FFmpegAudioPlayer::~FFmpegAudioPlayer() { stop(); }

bool FFmpegAudioPlayer::hasSoundOutput() { return !QMediaDevices::defaultAudioOutput().isNull(); }

bool FFmpegAudioPlayer::start() {
    if (running_) return false;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) return false;
    QAudioFormat format;
    format.setSampleRate(48'000);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    // The resampler can produce whatever the device prefers instead, provided sampleOf knows the
    // sample type.
    if (!device.isFormatSupported(format)) format = device.preferredFormat();
    const auto sample = sampleOf(format.sampleFormat());
    if (!sample) return false;
    const AudioDecoder::Output output{format.sampleRate(), format.channelCount(), *sample};

    auto running = std::make_unique<Running>();
    const auto queue = running->queue;
    // Two seconds of sound: 2 * 48,000 * 4 = 384,000 bytes for the usual format.
    const qsizetype ahead = static_cast<qsizetype>(2) * output.sampleRate * output.bytesPerFrame();
    // Captures copies and never this, since stop lets the thread run on after the player may be
    // gone.
    running->decoder = std::thread([queue, output, ahead, file = file_] {
        CrashCapture::prepareThread();
        // The file is opened here, off the GUI thread; a file it cannot play ends at once.
        std::unique_ptr<AudioDecoder> decoder = AudioDecoder::open(file, output);
        bool more = decoder != nullptr;
        while (more) {
            {
                std::unique_lock guard(queue->lock);
                // Sleeps while two seconds are waiting. Decoding happens outside the lock, so the
                // sink can read meanwhile, and one chunk may carry the queue past the limit.
                queue->changed.wait(guard, [&] { return queue->stopping || queue->buffered < ahead; });
                if (queue->stopping) break;
            }
            QByteArray pcm;
            more = decoder->decodeMore(pcm);
            // The last call may return false and still deliver sound, so the bytes are queued
            // before the loop tests more again.
            if (pcm.isEmpty()) continue;
            const std::lock_guard guard(queue->lock);
            queue->buffered += pcm.size();
            queue->chunks.push_back(std::move(pcm));
        }
        const std::lock_guard guard(queue->lock);
        // Also reached when the file could not be opened, so the source reports its end instead of
        // feeding silence forever.
        queue->finished = true;
    });
    running->source = std::make_unique<PcmSource>(queue);
    running->source->open(QIODevice::ReadOnly);
    running->sink = std::make_unique<QAudioSink>(device, format);
    QAudioSink* sink = running->sink.get();
    QObject::connect(sink, &QAudioSink::stateChanged, sink, [this, sink](QAudio::State state) {
        // The output can also go idle before the end, so only an idle state with the source used
        // up counts as finished.
        if (state == QAudio::IdleState && running_ && running_->source->atEnd()) {
            // Everything decoded has been played: the end. The output is let go afterwards,
            // outside its own notification.
            if (ended_) ended_();
            QMetaObject::invokeMethod(sink, [sink] { sink->stop(); }, Qt::QueuedConnection);
        } else if (state == QAudio::StoppedState && sink->error() != QAudio::NoError) {
            // The device went away or refused the sound midway.
            if (ended_) ended_();
        }
    });
    // Must come before the sink starts: the handler above looks at running_, and the failure
    // branch below relies on stop finding it.
    running_ = std::move(running);
    sink->start(running_->source.get());
    if (sink->error() != QAudio::NoError || sink->state() == QAudio::StoppedState) {
        stop();
        return false;
    }
    return true;
}

void FFmpegAudioPlayer::stop() {
    if (!running_) return;
    // Emptying running_ first makes a repeated or nested stop return at once. The local then owns
    // the sink and source until this function ends.
    std::unique_ptr<Running> running = std::move(running_);
    {
        const std::lock_guard guard(running->queue->lock);
        // Set under the lock, so a decoder that is just about to sleep cannot miss the wake-up
        // that follows.
        running->queue->stopping = true;
    }
    running->queue->changed.notify_all();
    // No end notice follows a stop.
    QObject::disconnect(running->sink.get(), nullptr, nullptr, nullptr);
    running->sink->stop();
    // The decoder may be asleep in a read of the stored file on a disk that hangs, for as long
    // as the disk does: it is let go, not waited for. It holds only what it was given, and ends
    // at its next look at the queue.
    if (running->decoder.joinable()) running->decoder.detach();
}

}  // namespace cobaltmere::app
