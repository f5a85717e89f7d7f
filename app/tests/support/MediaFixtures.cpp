/*
 * Builds test media in memory or on disk by driving Qt, libheif, FFmpeg and zlib, adding the bytes
 * by hand where a detail has to be exact, such as the EXIF segment or the PNG chunks. The still
 * pictures and the video start from one two-tone image, so a wrong orientation shows up as
 * misplaced colours. Library failures caught by the small check helpers become std::runtime_error,
 * which ends a fixture at the failing step. The two FFmpeg fixtures share a helper that must be
 * opened, started, fed frames and finished in that order. Separately, a memory probe reads Linux's
 * /proc to measure how far resident memory peaked.
 */
#include "MediaFixtures.h"

#include "Archive/ArchiveLayout.h"
#include "MessageSource/Identifiers.h"

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <openssl/sha.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <libheif/heif.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace cobaltmere::app::testing {

namespace {

// Takes the high four bits of a byte first, then the low four, so 0xAF becomes "af" and 32 digest
// bytes become 64 characters.
std::string hexOf(const unsigned char* bytes, std::size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text.push_back(kHex[bytes[index] >> 4]);
        text.push_back(kHex[bytes[index] & 0x0F]);
    }
    return text;
}

void check(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

// Only negative values count as failure, because some FFmpeg calls, avformat_write_header among
// them, return a positive number on success.
void checkFFmpeg(int status, const char* what) {
    if (status < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(status, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// libheif returns its errors as a struct by value, so the code is compared with Ok and the
// library's own message is put after the step's name.
void checkHeif(heif_error error, const char* what) {
    if (error.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + error.message);
}

// The size is passed explicitly because encoded media contains zero bytes, at which a plain C
// string conversion would stop.
std::string bytesOf(const QByteArray& data) { return std::string(data.constData(), static_cast<std::size_t>(data.size())); }

}  // namespace

// The digest is taken over the exact bytes and decides the path, so storing the same content twice
// under one root rewrites the same file and returns the same hex. Folders that already exist are
// no error. The returned hex is what storedAttachment expects as its `sha256`.
std::string storeBlob(const std::filesystem::path& root, std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    const std::string hex = hexOf(digest, sizeof digest);
    const std::filesystem::path path =
        archive::ArchiveLayout(root).blob(*messagesource::SHA256Digest::fromHex(hex));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out), "could not write a stored file");
    return hex;
}

// Fills in a record without looking at the disk. `id` serves as the message id too, so records
// with different ids belong to different messages. The byte count is always 1 whatever the file's
// real size, so a test must not draw conclusions from it.
archive::AttachmentInfo storedAttachment(std::int64_t id, const std::string& sha256, std::string kind,
                                         std::optional<std::string> transferName, std::optional<std::string> uti) {
    return archive::AttachmentInfo({.id = id,
                                    .messageID = id,
                                    .transferName = std::move(transferName),
                                    .uti = std::move(uti),
                                    .state = "verified",
                                    .sha256 = sha256,
                                    .byteCount = 1,
                                    .kind = std::move(kind)});
}

// Fills the whole picture blue, then paints red over the first height / 2 rows. The division
// rounds down: a height of 5 gives rows 0 and 1 red and rows 2 to 4 blue. With alpha, both colours
// are half transparent.
QImage twoToneImage(int width, int height, bool withAlpha) {
    QImage image(width, height, withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(withAlpha ? QColor(0, 0, 255, 128) : QColor(Qt::blue));
    QPainter painter(&image);
    // Source mode replaces the pixels below. The default mode would blend the half-transparent red
    // with the blue already there and give a purple top half.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(0, 0, width, height / 2, withAlpha ? QColor(255, 0, 0, 128) : QColor(Qt::red));
    return image;
}

// Encodes the picture as drawn and only adds the orientation tag; the pixels are not turned. A
// viewer that ignores EXIF therefore shows red on top whatever `orientation` is.
std::string jpegWithOrientation(int width, int height, int orientation, int quality) {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    check(twoToneImage(width, height).save(&buffer, "JPG", quality), "could not encode a JPEG");
    std::string jpeg = bytesOf(encoded);
    // APP1 "Exif": a big-endian TIFF header and one IFD holding the orientation tag (0x0112).
    const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01", 8) +
                             std::string{'\0', static_cast<char>(orientation), '\0', '\0'} + std::string(4, '\0');
    // The lengths given to the string constructors matter, since these literals contain zero
    // bytes. The TIFF part is 8 header bytes, 2 for the entry count, 12 for the entry and 4 for
    // the offset of the next directory (none), 26 in all. The orientation is a 16-bit value at the
    // front of its 4-byte field, hence the two zeros after it.
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment's length counts its own two bytes but not the marker. Here the payload is 6 +
    // 26 = 32 bytes, so the length is 34, written high byte first as 00 22.
    const std::size_t length = payload.size() + 2;
    const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                                static_cast<char>(length & 0xFF) + payload;
    // Offset 2 is just past the two-byte start-of-image marker, so the EXIF segment comes before
    // the segments Qt wrote.
    jpeg.insert(2, segment);
    return jpeg;
}

std::string png(int width, int height, bool withAlpha) {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    check(twoToneImage(width, height, withAlpha).save(&buffer, "PNG"), "could not encode a PNG");
    return bytesOf(encoded);
}

namespace {

// Copies a QImage into a new interleaved 8-bit RGB libheif image, dropping any alpha. The caller
// owns the result and must release it with heif_image_release.
heif_image* heifImageOf(const QImage& picture) {
    heif_image* image = nullptr;
    checkHeif(heif_image_create(picture.width(), picture.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image),
              "image");
    checkHeif(heif_image_add_plane(image, heif_channel_interleaved, picture.width(), picture.height(), 8), "plane");
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb pixel = picture.pixel(x, y);
            // Rows lie `stride` bytes apart, and libheif may pad them beyond width * 3. With a
            // stride of 320, pixel x = 2 of row 1 starts at 320 + 6 = 326.
            std::uint8_t* out = plane + static_cast<std::ptrdiff_t>(y) * stride + x * 3;
            out[0] = static_cast<std::uint8_t>(qRed(pixel));
            out[1] = static_cast<std::uint8_t>(qGreen(pixel));
            out[2] = static_cast<std::uint8_t>(qBlue(pixel));
        }
    }
    return image;
}

}  // namespace

// Encodes the main image, optionally adds a thumbnail to it, then writes the whole context into a
// string. The C objects are held in raw pointers declared ahead of the try block, so that the
// catch block can free whatever had been made when a step threw.
std::string heic(int width, int height, int orientation, int thumbnailSide, int quality, bool greenThumbnail) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    std::string bytes;
    try {
        // This is the step that fails where libheif has no HEVC encoder available, and the
        // exception says so.
        checkHeif(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder), "no HEVC encoder");
        checkHeif(heif_encoder_set_lossy_quality(encoder, quality), "quality");
        image = heifImageOf(twoToneImage(width, height));
        // libheif numbers its orientations as EXIF does, so the value 1 to 8 can be cast directly.
        // It is set before encoding because the options are read then.
        options->image_orientation = static_cast<heif_orientation>(orientation);
        heif_image_handle* handle = nullptr;
        checkHeif(heif_context_encode_image(context, image, encoder, options, &handle), "encode");
        if (thumbnailSide > 0) {
            heif_image_handle* thumbnail = nullptr;
            heif_image* source = image;
            if (greenThumbnail) {
                // The green source has the full picture size and goes through the same scaling as
                // the real one, so both kinds of thumbnail come out with the same dimensions.
                QImage green(width, height, QImage::Format_RGB32);
                green.fill(Qt::green);
                source = heifImageOf(green);
            }
            const heif_error encoded =
                heif_context_encode_thumbnail(context, source, handle, encoder, options, thumbnailSide, &thumbnail);
            // Released before the result is checked, since checkHeif may throw and the catch block
            // knows only about `image`. When no green picture was made, `source` is `image` itself
            // and must not be released twice.
            if (source != image) heif_image_release(source);
            checkHeif(encoded, "thumbnail");
            if (thumbnail != nullptr) heif_image_handle_release(thumbnail);
        }
        // The handle is only a reference to the encoded image. The context keeps the image, so it
        // can still be written below.
        heif_image_handle_release(handle);
        heif_writer writer{};
        writer.writer_api_version = 1;
        // libheif calls this with the finished data, and `target` is the `&bytes` given to
        // heif_context_write. The lambda captures nothing, which is what lets it convert to a C
        // function pointer.
        writer.write = [](heif_context*, const void* data, size_t size, void* target) {
            static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
            return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
        };
        checkHeif(heif_context_write(context, &writer, &bytes), "write");
    } catch (...) {
        // `image` and `encoder` are tested for null because the failure may have come before
        // either was made. The normal path below needs no such tests.
        heif_encoding_options_free(options);
        if (image != nullptr) heif_image_release(image);
        if (encoder != nullptr) heif_encoder_release(encoder);
        heif_context_free(context);
        throw;
    }
    heif_encoding_options_free(options);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return bytes;
}

namespace {

// One encoder feeding one muxer stream, for the two fixtures below.
struct Muxing {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVPacket* packet = av_packet_alloc();

    ~Muxing() {
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format != nullptr) {
            // The output is closed through the format context, so this has to come before the
            // context is freed. `pb` stays null until startWriting opens the file.
            if (format->pb != nullptr) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Moves the finished packets from the encoder to the muxer. EAGAIN means the encoder wants
    // more input and EOF that it has been flushed; both end the loop normally.
    void drain() {
        while (true) {
            const int status = avcodec_receive_packet(codec, packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            checkFFmpeg(status, "encoding");
            // The encoder counts in its own time base, but the muxer may have chosen another for
            // the stream when the header was written. Without the conversion the file would play
            // at the wrong speed.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, which is why one
            // packet can serve the whole file.
            checkFFmpeg(av_interleaved_write_frame(format, packet), "writing a packet");
        }
    }

    // Drains after each frame so the encoder's output never fills up and refuses input. A null
    // frame tells the encoder to flush, and the drain that follows then runs to EOF.
    void send(AVFrame* frame) {
        checkFFmpeg(avcodec_send_frame(codec, frame), "sending a frame");
        drain();
    }
};

// Prepares the muxer and encoder without touching the file; startWriting opens it. The gap between
// the two lets a caller attach stream data that belongs in the header, as writeRotatedMP4 does.
void openMuxing(Muxing& muxing, const std::filesystem::path& path, AVCodecID codecID,
                const std::function<void(AVCodecContext*)>& configure) {
    checkFFmpeg(avformat_alloc_output_context2(&muxing.format, nullptr, "mp4", path.c_str()), "muxer");
    const AVCodec* encoder = avcodec_find_encoder(codecID);
    check(encoder != nullptr, "no encoder");
    muxing.stream = avformat_new_stream(muxing.format, nullptr);
    muxing.codec = avcodec_alloc_context3(encoder);
    configure(muxing.codec);
    // MP4 keeps the codec's setup data in its header rather than in the stream. The flag must be
    // set before the encoder opens, and the parameters are copied after, once that setup data
    // exists.
    if ((muxing.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) muxing.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    checkFFmpeg(avcodec_open2(muxing.codec, encoder, nullptr), "opening the encoder");
    checkFFmpeg(avcodec_parameters_from_context(muxing.stream->codecpar, muxing.codec), "parameters");
    muxing.stream->time_base = muxing.codec->time_base;
}

void startWriting(Muxing& muxing, const std::filesystem::path& path) {
    checkFFmpeg(avio_open(&muxing.format->pb, path.c_str(), AVIO_FLAG_WRITE), "opening the output");
    checkFFmpeg(avformat_write_header(muxing.format, nullptr), "header");
}

// The encoder may still hold frames, so it is flushed first. The trailer comes last because it
// finishes the index of the packets written.
void finishWriting(Muxing& muxing) {
    muxing.send(nullptr);
    checkFFmpeg(av_write_trailer(muxing.format), "trailer");
}

}  // namespace

// Writes 25 identical frames at 25 a second, one second of video. The frames stay unrotated at
// `width` by `height`; only the display matrix tells a player to turn them.
void writeRotatedMP4(const std::filesystem::path& path, int width, int height, double rotationDegrees) {
    Muxing muxing;
    openMuxing(muxing, path, AV_CODEC_ID_MPEG4, [&](AVCodecContext* codec) {
        codec->width = width;
        codec->height = height;
        codec->time_base = {1, 25};
        codec->framerate = {25, 1};
        codec->pix_fmt = AV_PIX_FMT_YUV420P;
        codec->gop_size = 12;
        codec->bit_rate = 400'000;
    });
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(muxing.stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9));
    check(matrix != nullptr, "display matrix");
    // FFmpeg has named this angle's sense differently over time; what is wanted is the rotation
    // that av_display_rotation_get (and ffprobe) reports.
    av_display_rotation_set(matrix, -rotationDegrees);
    // For -90 the first call sets 90, and if the getter then reads -90 the matrix stays. Otherwise
    // the opposite sign is set. Rounding to whole degrees absorbs the small error of the
    // fixed-point matrix.
    if (std::lround(av_display_rotation_get(matrix)) != std::lround(rotationDegrees)) {
        av_display_rotation_set(matrix, rotationDegrees);
    }
    // The matrix must be in place by now, since it is written as part of the header.
    startWriting(muxing, path);

    const QImage picture = twoToneImage(width, height).convertToFormat(QImage::Format_RGB32);
    // Qt's RGB32 holds a pixel as a 32-bit word, whose bytes on a little-endian machine run blue,
    // green, red, unused; that is FFmpeg's BGRA. The size is unchanged, so only the colour format
    // is converted.
    SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    checkFFmpeg(av_frame_get_buffer(frame, 0), "frame buffer");
    const std::uint8_t* source[] = {picture.constBits()};
    const int sourceStride[] = {static_cast<int>(picture.bytesPerLine())};
    for (int index = 0; index < 25; ++index) {
        // The encoder may still refer to the buffer of the frame sent before. This gives the frame
        // a buffer of its own when that is so, before new pixels are written.
        checkFFmpeg(av_frame_make_writable(frame), "writable frame");
        sws_scale(scaler, source, sourceStride, 0, height, frame->data, frame->linesize);
        frame->pts = index;
        muxing.send(frame);
    }
    av_frame_free(&frame);
    sws_freeContext(scaler);
    finishWriting(muxing);
}

// Encodes a mono 440 Hz sine. The time base is one sample, so timestamps are simply sample counts.
// The log level set first applies to FFmpeg in the whole process, not just to this file.
void writeM4AAudio(const std::filesystem::path& path, double seconds) {
    av_log_set_level(AV_LOG_ERROR);
    Muxing muxing;
    constexpr int kSampleRate = 44'100;
    openMuxing(muxing, path, AV_CODEC_ID_AAC, [&](AVCodecContext* codec) {
        codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec->sample_rate = kSampleRate;
        av_channel_layout_default(&codec->ch_layout, 1);
        codec->bit_rate = 64'000;
        codec->time_base = {1, kSampleRate};
    });
    startWriting(muxing, path);
    const auto total = static_cast<std::int64_t>(std::llround(seconds * kSampleRate));
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kSampleRate;
    av_channel_layout_default(&frame->ch_layout, 1);
    // The frame size is known only once the encoder is open. The buffer is allocated for a full
    // frame, so the shorter last one fits in it.
    frame->nb_samples = muxing.codec->frame_size;
    checkFFmpeg(av_frame_get_buffer(frame, 0), "audio buffer");
    for (std::int64_t written = 0; written < total; written += frame->nb_samples) {
        checkFFmpeg(av_frame_make_writable(frame), "writable frame");
        // The last frame carries only what is left. With 1024 samples a frame, 0.05 seconds is
        // 2205 samples, sent as 1024, 1024 and 157.
        const auto count = static_cast<int>(std::min<std::int64_t>(muxing.codec->frame_size, total - written));
        frame->nb_samples = count;
        auto* samples = reinterpret_cast<float*>(frame->data[0]);
        for (int index = 0; index < count; ++index) {
            // The phase comes from the position in the whole tone, not in the frame, so there is
            // no click where two frames meet.
            samples[index] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 *
                                                                static_cast<double>(written + index) / kSampleRate));
        }
        frame->pts = written;
        muxing.send(frame);
    }
    av_frame_free(&frame);
    finishWriting(muxing);
}

std::string pdfDocument() {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner scope ends the painter, then the writer, before the bytes are read. The PDF is
        // complete only when painting has ended.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A6));
        // At 72 dots an inch one unit is one point. An A6 page is about 420 points high, so the
        // bar takes about the top 105.
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        painter.fillRect(QRect(0, 0, painter.device()->width(), painter.device()->height() / 4), Qt::black);
    }
    return bytesOf(encoded);
}

// Lines end in CRLF as the format requires. The names are copied in as given, so semicolons in
// `structuredName` separate its parts, as in "Doe;Jane;;;".
std::string vCard(std::string_view formattedName, std::string_view structuredName) {
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
    if (!structuredName.empty()) card += "N:" + std::string(structuredName) + "\r\n";
    if (!formattedName.empty()) card += "FN:" + std::string(formattedName) + "\r\n";
    card += "TEL;type=CELL:+1 555 0100\r\nEND:VCARD\r\n";
    return card;
}

void writeSixteenBitPNG(const std::filesystem::path& path, int width, int height) {
    std::ofstream file(path, std::ios::binary);
    // PNG stores its integers with the high byte first: 300 becomes 00 00 01 2C.
    const auto bigEndian = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                           static_cast<char>(value)};
    };
    // Writes length, type, data and checksum. The length counts the data alone, while the CRC
    // covers the type and the data but not the length.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        std::uint32_t crc = ::crc32(0, nullptr, 0);
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        file << bigEndian(static_cast<std::uint32_t>(data.size())) << type << data << bigEndian(crc);
    };
    file << std::string("\x89PNG\r\n\x1A\n", 8);
    // 16 bits a channel, colour type 6 (RGBA), deflate, no filter method of note, no interlace.
    chunk("IHDR", bigEndian(static_cast<std::uint32_t>(width)) + bigEndian(static_cast<std::uint32_t>(height)) +
                      std::string{16, 6, 0, 0, 0});
    z_stream stream{};
    if (::deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("zlib would not start");
    // Each row is its filter byte (none) and eight zero bytes a pixel.
    std::vector<unsigned char> row(1 + static_cast<std::size_t>(width) * 8, 0);
    std::vector<unsigned char> out(1 << 16);
    std::string compressed;
    // Runs height + 1 times: once for each row, then once with no input to finish the stream. The
    // same zero row is fed again and again, so memory does not grow with the uncompressed picture.
    for (int line = 0; line <= height; ++line) {
        const bool last = line == height;
        stream.next_in = last ? nullptr : row.data();
        stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
        // A full output buffer may mean that more is waiting, so deflate is called again until it
        // leaves room to spare.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            ::deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    ::deflateEnd(&stream);
    chunk("IDAT", compressed);
    chunk("IEND", "");
}

namespace {

// A field of /proc/self/status in bytes, 0 when there is none.
std::uint64_t statusFieldBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon must follow directly, so a field whose name merely begins with `field` is not
        // taken for it.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            // The kernel gives the figure in kB of 1024 bytes. stoull skips the blanks before the
            // number and stops at the unit, so "VmHWM:   1234 kB" gives 1,263,616.
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

}  // namespace

PeakMemory::PeakMemory() {
    // Writing 5 resets the peak to the present resident size. The temporary stream is closed at
    // the end of this statement, so the reset is done before the starting value is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = statusFieldBytes("VmRSS");
}

std::uint64_t PeakMemory::growth() const {
    const std::uint64_t peak = statusFieldBytes("VmHWM");
    // The values are unsigned, so a peak below the start would wrap to a huge number; it is
    // reported as no growth instead.
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace cobaltmere::app::testing
