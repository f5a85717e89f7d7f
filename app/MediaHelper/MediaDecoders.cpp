/*
 * Answers one media request at a time: the file's first bytes pick a family of formats, and with
 * the requested operation that picks the library that reads it, namely Qt's image readers,
 * libheif, FFmpeg or QtPdf. Decoded pictures pass through one last step that converts colours,
 * fits the size and settles the pixel format before they are wrapped in a reply. Files, library
 * contexts and decoders are opened anew for a request and released before it ends, so no request
 * depends on an earlier one. Failures travel upwards as null images or empty optionals and become
 * a reply whose ok is false.
 */
#include "MediaHelper/MediaDecoders.h"

#include "MediaHelper/PlainText.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>
#include <QTransform>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string_view>

namespace cobaltmere::app::media {

namespace {

// Names the library to use rather than the exact format: heif goes to libheif, picture to
// QImageReader, audioVisual to FFmpeg and pdf to QtPdf. With unknown, the operations that need a
// container give a default reply.
enum class Container { heif, picture, audioVisual, pdf, unknown };

// Reads up to 32 bytes and cuts the string to what was really read, so a 5-byte file gives 5
// bytes. A file that cannot be opened gives an empty string, not an error; callers have to check
// lengths before looking at fixed offsets.
std::string firstBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes(32, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

// The content decides first, and the kind stated in the request counts only when no signature
// matches. A file sent as "image" that starts with %PDF is therefore handled as a PDF.
Container containerOf(const MediaRequest& request) {
    const std::string head = firstBytes(request.path);
    const std::string_view bytes(head);
    // In this family of files bytes 4 to 7 hold "ftyp" and bytes 8 to 11 the major brand, hence
    // the minimum of 12. Only the major brand is compared; the list of compatible brands after it
    // is not read.
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        const std::string_view brand = bytes.substr(8, 4);
        for (const std::string_view heifBrand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
            if (brand == heifBrand) return Container::heif;
        }
        // A brand outside the list, such as "isom" or "qt  ", is left to FFmpeg.
        return Container::audioVisual;
    }
    if (bytes.starts_with("%PDF")) return Container::pdf;
    // RIFF is shared by WebP and WAVE, so the tag at byte 8 has to tell them apart. The length
    // test comes before substr, which throws when its start lies past the end. The TIFF marks
    // contain a zero byte and need their explicit length of 4, or the view would stop short at
    // that byte.
    if (bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("\x89PNG") || bytes.starts_with("GIF8") ||
        (bytes.starts_with("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") ||
        bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4)) ||
        bytes.starts_with("BM")) {
        return Container::picture;
    }
    if (bytes.starts_with("caff") || bytes.starts_with("ID3") || bytes.starts_with("#!AMR") ||
        bytes.starts_with("FORM") || (bytes.starts_with("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WAVE") ||
        bytes.starts_with(std::string_view("\x1A\x45\xDF\xA3", 4))) {
        return Container::audioVisual;
    }
    // Reached by files without a known signature, for example an MP3 that starts straight with
    // audio frames and has no ID3 tag.
    if (request.kind == "image") return Container::picture;
    if (request.kind == "video" || request.kind == "audio") return Container::audioVisual;
    if (request.kind == "pdf") return Container::pdf;
    return Container::unknown;
}

// The side that fits a `width` × `height` picture into a square of `maxPixel`, never enlarging.
QSize fitted(QSize size, int maxPixel) {
    // A limit of 0 or less means no limit. With 256, a 4000×3000 picture becomes 256×192, while
    // 200×100 stays as it is. A 10000×10 strip would come out 256×0, which the lower bound of 1×1
    // turns into 256×1.
    if (maxPixel <= 0 || (size.width() <= maxPixel && size.height() <= maxPixel)) return size;
    return size.scaled(maxPixel, maxPixel, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The picture as the application keeps it: sRGB, 32 bits a pixel, alpha only where it has some.
QImage delivered(QImage image, int maxPixel) {
    // A failed decode arrives here as a null image and leaves as one, so callers can pass a
    // decoder's result on unchecked.
    if (image.isNull()) return image;
    // An image without a valid colour space keeps its pixel values and is thereby treated as sRGB.
    // The conversion has to come before the tag is cleared below, since it reads the source space
    // from that tag.
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    const QSize target = fitted(image.size(), maxPixel);
    if (target != image.size()) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // The pixels are sRGB by now, so the tag carries nothing more and is dropped.
    image.setColorSpace(QColorSpace());
    return image;
}

// Qt's transformations are bit flags: a 90 degree turn is 4, a 270 degree turn is 7 (4 plus mirror
// 1 and flip 2), and a half turn is 3. Testing the one bit thus also catches 270 degrees and the
// mirrored quarter turns, the cases in which width and height swap.
bool turnsAQuarter(QImageIOHandler::Transformations transformation) {
    return (transformation & QImageIOHandler::TransformationRotate90) != 0;
}

// --- Pictures through Qt's image plugins (JPEG with its EXIF orientation, PNG, GIF, WebP, TIFF).

void limitAllocation(QImageReader& reader) {
    // The helper's address space is bounded anyway; this refuses absurd headers early.
    reader.setAllocationLimit(1024);
}

// Asks the reader for the size without decoding the picture itself. The reader reports the stored
// size, so a quarter turn is applied by hand to match what pictureImage delivers: 4000×3000 with a
// 90 degree orientation is reported as 3000×4000.
std::optional<QSize> pictureSize(const MediaRequest& request) {
    QImageReader reader(QString::fromStdString(request.path));
    // The format comes from the bytes, not the file name's extension, in keeping with how
    // containerOf chose this path.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    return turnsAQuarter(reader.transformation()) ? size.transposed() : size;
}

QImage pictureImage(const MediaRequest& request) {
    QImageReader reader(QString::fromStdString(request.path));
    reader.setDecideFormatFromContent(true);
    limitAllocation(reader);
    // Turns the picture upright after decoding. Fitting the stored size beforehand is still right,
    // because the limit is a square and a quarter turn cannot push a side past it.
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (request.maxPixel > 0 && stored.isValid()) {
        // Decoders that can (JPEG) scale while decoding; the size is that of the stored picture.
        const QSize target = fitted(stored, request.maxPixel);
        // Formats that cannot scale while decoding are read at full size and reduced in delivered
        // instead.
        if (target != stored && reader.supportsOption(QImageIOHandler::ScaledSize)) reader.setScaledSize(target);
    }
    return delivered(reader.read(), request.maxPixel);
}

// --- HEIC and HEIF through libheif.

struct HeifFile {
    // Owns the libheif context and the handle of the main image, and releases the handle before
    // the context. Keep it as a local that is not copied, because a copy would release the same
    // pointers again.
    heif_context* context = heif_context_alloc();
    heif_image_handle* primary = nullptr;
    ~HeifFile() {
        if (primary != nullptr) heif_image_handle_release(primary);
        heif_context_free(context);
    }
    // The size limit is set before the read so that it already holds while the file is parsed.
    // Only after true may primary be used; on failure the destructor still cleans up whatever was
    // allocated.
    bool open(const std::string& path) {
        heif_context_set_maximum_image_size_limit(context, 16384);
        if (heif_context_read_from_file(context, path.c_str(), nullptr).code != heif_error_Ok) return false;
        return heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok;
    }
};

// Looks for an embedded ICC profile first, then for the coded colour description (nclx), and falls
// back to sRGB. Of the coded descriptions only the Display P3 primaries are told apart. An ICC
// profile that Qt cannot parse gives an invalid colour space, which delivered leaves unconverted.
QColorSpace colorSpaceOf(const heif_image_handle* handle) {
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        QByteArray profile(static_cast<qsizetype>(heif_image_handle_get_raw_color_profile_size(handle)), '\0');
        if (!profile.isEmpty() && heif_image_handle_get_raw_color_profile(handle, profile.data()).code == heif_error_Ok) {
            return QColorSpace::fromIccProfile(profile);
        }
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx != nullptr) {
        const bool displayP3 = nclx->color_primaries == heif_color_primaries_SMPTE_EG_432_1;
        // The profile is allocated by libheif and freed here, so the primaries are compared
        // beforehand.
        heif_nclx_color_profile_free(nclx);
        if (displayP3) return QColorSpace(QColorSpace::DisplayP3);
    }
    return QColorSpace(QColorSpace::SRgb);
}

// Decodes to interleaved RGB, or RGBA when the image has alpha, so that one plane holds the whole
// picture and can be read directly as a QImage. The colour space is passed in because thumbnails
// are given that of the main image.
QImage decodedHeif(const heif_image_handle* handle, QColorSpace colorSpace, int maxPixel) {
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    heif_image* decoded = nullptr;
    if (heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok) {
        return {};
    }
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    QImage image;
    if (plane != nullptr && width > 0 && height > 0) {
        // This QImage only borrows libheif's memory, so the deep copy has to be made before
        // heif_image_release. Rows may be padded, which is why the stride is passed and not worked
        // out from the width.
        image = QImage(plane, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888).copy();
        image.setColorSpace(colorSpace);
    }
    heif_image_release(decoded);
    return delivered(std::move(image), maxPixel);
}

std::optional<QSize> heifSize(const MediaRequest& request) {
    HeifFile file;
    if (!file.open(request.path)) return std::nullopt;
    // libheif reports the size after the image's rotation and mirroring.
    const QSize size(heif_image_handle_get_width(file.primary), heif_image_handle_get_height(file.primary));
    if (size.isEmpty()) return std::nullopt;
    return size;
}

// With preferEmbeddedThumbnail the stored previews are tried in file order and the first that is
// large enough and decodes is used, which spares decoding the full picture. Otherwise, or when
// none fits, the main image is decoded.
QImage heifImage(const MediaRequest& request, bool preferEmbeddedThumbnail) {
    HeifFile file;
    if (!file.open(request.path)) return {};
    const QColorSpace colorSpace = colorSpaceOf(file.primary);
    if (preferEmbeddedThumbnail) {
        const int count = heif_image_handle_get_number_of_thumbnails(file.primary);
        std::vector<heif_item_id> identifiers(static_cast<std::size_t>(std::max(count, 0)));
        heif_image_handle_get_list_of_thumbnail_IDs(file.primary, identifiers.data(), count);
        for (const heif_item_id identifier : identifiers) {
            heif_image_handle* thumbnail = nullptr;
            if (heif_image_handle_get_thumbnail(file.primary, identifier, &thumbnail).code != heif_error_Ok) continue;
            const int longest = std::max(heif_image_handle_get_width(thumbnail), heif_image_handle_get_height(thumbnail));
            QImage image;
            // A preview smaller than the limit is passed over, as it would look coarser than the
            // main image. With a limit of 256, a 320×240 preview is used and reduced to 256×192,
            // while a 160×120 one is skipped.
            if (longest >= request.maxPixel) image = decodedHeif(thumbnail, colorSpace, request.maxPixel);
            heif_image_handle_release(thumbnail);
            if (!image.isNull()) return image;
        }
    }
    return decodedHeif(file.primary, colorSpace, request.maxPixel);
}

// --- Audio and video through FFmpeg's libraries.

// The containers an attachment's video or audio comes in, and nothing else: a playlist, a
// network stream or an image sequence stored as a "video" opens nothing.
constexpr const char* kDemuxers = "mov,matroska,avi,caf,mp3,wav,aac,amr,ogg,flac";

// Owns an open FFmpeg input for the length of one call. Streams reached through format belong to
// it and are gone once this object is destroyed.
struct AVFile {
    AVFormatContext* format = nullptr;
    ~AVFile() {
        if (format != nullptr) avformat_close_input(&format);
    }
    bool open(const std::string& path) {
        format = avformat_alloc_context();
        if (format == nullptr) return false;
        // The lists must be set before the input is opened to have any effect on it. They are
        // copied with av_strdup because FFmpeg frees them along with the context.
        format->format_whitelist = av_strdup(kDemuxers);
        // Local files only, also for references inside a file (a QuickTime data reference).
        format->protocol_whitelist = av_strdup("file");
        // On failure avformat_open_input frees the context and sets the pointer to null, so the
        // destructor does not close it a second time. If the stream search below fails, the
        // context is still open and the destructor closes it.
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
        return avformat_find_stream_info(format, nullptr) >= 0;
    }
};

// The clockwise turn, in quarter turns, that shows a stream's frames upright.
int quarterTurnsClockwise(const AVStream* stream) {
    const auto* matrix =
        reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (matrix == nullptr) return 0;
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise)) return 0;
    const long quarters = std::lround(-counterClockwise / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4);
}

std::optional<QSize> videoSize(const MediaRequest& request) {
    AVFile file;
    if (!file.open(request.path)) return std::nullopt;
    const int index = av_find_best_stream(file.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    const AVStream* stream = file.format->streams[index];
    const QSize size(stream->codecpar->width, stream->codecpar->height);
    if (size.isEmpty()) return std::nullopt;
    // Swaps the sides for one or three quarter turns: 1920×1080 filmed upright is reported as
    // 1080×1920, the shape videoFrame delivers.
    return quarterTurnsClockwise(stream) % 2 == 1 ? size.transposed() : size;
}

// Delivers the first frame the decoder gives out, scaled and then turned upright. Packets are fed
// in until a frame appears or the input is exhausted; if no frame comes, the image stays null and
// so does the result.
QImage videoFrame(const MediaRequest& request) {
    AVFile file;
    if (!file.open(request.path)) return {};
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(file.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (index < 0 || decoder == nullptr) return {};
    const AVStream* stream = file.format->streams[index];
    // avcodec_free_context takes the address of the pointer, so a small wrapper adapts it to a
    // deleter. The codec then closes itself on the early returns.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec(
        avcodec_alloc_context3(decoder), [](AVCodecContext* context) { avcodec_free_context(&context); });
    if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) return {};
    // One thread is enough for one frame, and it avoids the delay that decoding several frames in
    // parallel adds before the first comes out.
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return {};
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    QImage image;
    bool flushed = false;
    while (image.isNull()) {
        int status = avcodec_receive_frame(codec.get(), frame);
        if (status == 0) {
            // Uses the size of the decoded frame, not the one the container states, since the
            // scaler reads exactly these rows.
            const QSize target = fitted(QSize(frame->width, frame->height), request.maxPixel);
            SwsContext* scaler =
                sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), target.width(),
                               target.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (scaler == nullptr) break;
            // The scaler writes whole vectors and may run past a row's end: it gets rows of its
            // own alignment and a spare row, and the picture is copied out of them.
            std::uint8_t* scaled[4] = {};
            int scaledStride[4] = {};
            if (av_image_alloc(scaled, scaledStride, target.width(), target.height() + 1, AV_PIX_FMT_BGRA, 64) < 0) {
                sws_freeContext(scaler);
                break;
            }
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, scaled, scaledStride);
            sws_freeContext(scaler);
            // On a little-endian machine BGRA bytes are laid out as Format_RGB32 expects, so no
            // channels need swapping. The copy is needed because the scaler's buffer is freed on
            // the next line.
            const QImage picture =
                QImage(scaled[0], target.width(), target.height(), scaledStride[0], QImage::Format_RGB32).copy();
            av_freep(&scaled[0]);
            image = picture.transformed(QTransform().rotate(90.0 * quarterTurnsClockwise(stream)));
            break;
        }
        // EAGAIN means the decoder wants more input. Any other status, or EAGAIN after the flush,
        // means no frame will come, and stopping here keeps the loop from running forever.
        if (status != AVERROR(EAGAIN) || flushed) break;
        status = av_read_frame(file.format, packet);
        if (status < 0) {
            // The end of the file and a read error are treated alike: an empty packet tells the
            // decoder to give out the frames it still holds back. A short clip may yield its first
            // frame only now.
            avcodec_send_packet(codec.get(), nullptr);
            flushed = true;
            continue;
        }
        // Packets of other streams, such as sound, are dropped. The result of sending is not
        // checked, so one damaged packet does not end the search; the next is tried. Each packet
        // read must be unreferenced before the next read.
        if (packet->stream_index == index) avcodec_send_packet(codec.get(), packet);
        av_packet_unref(packet);
    }
    // Every way out of the loop comes through here, and the early returns lie above the
    // allocations.
    av_frame_free(&frame);
    av_packet_free(&packet);
    return delivered(std::move(image), request.maxPixel);
}

// Takes the container's duration if it states one above zero, otherwise that of the first stream
// that does. Both are needed, as either may be unset.
std::optional<double> playingTime(const MediaRequest& request) {
    AVFile file;
    if (!file.open(request.path)) return std::nullopt;
    if (file.format->duration != AV_NOPTS_VALUE && file.format->duration > 0) {
        // The container counts in units of AV_TIME_BASE, a million to the second: 12,500,000 is
        // 12.5 seconds.
        return static_cast<double>(file.format->duration) / AV_TIME_BASE;
    }
    for (unsigned index = 0; index < file.format->nb_streams; ++index) {
        const AVStream* stream = file.format->streams[index];
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            // A stream counts in its own time base: 441,000 ticks of 1/44100 are 10 seconds.
            return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        }
    }
    return std::nullopt;
}

// --- Pages of a PDF, through QtPdf.

QImage pdfPage(const MediaRequest& request, int index, int* pageCount = nullptr) {
    QPdfDocument document;
    if (document.load(QString::fromStdString(request.path)) != QPdfDocument::Error::None || document.pageCount() < 1) {
        return {};
    }
    // Set before the index is checked, so a request for a page past the end gets no image but
    // still learns how many pages there are.
    if (pageCount != nullptr) *pageCount = document.pageCount();
    if (index < 0 || index >= document.pageCount()) return {};
    const QSizeF points = document.pagePointSize(index);
    if (points.isEmpty()) return {};
    // The page is drawn at up to four pixels a point, within the limit, or within 1024 when none
    // is given. An A4 page of 595×842 points gives 2380×3368, which a limit of 1024 brings down to
    // 723×1024.
    const QSize target = fitted(points.toSize().expandedTo(QSize(1, 1)) * 4, request.maxPixel > 0 ? request.maxPixel : 1024);
    QImage page = document.render(index, target);
    if (page.isNull()) return {};
    // A page is paper: what the renderer leaves transparent is white.
    QImage paper(page.size(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the fill has to come before the page is drawn over
    // it.
    paper.fill(Qt::white);
    QPainter painter(&paper);
    painter.drawImage(0, 0, page);
    // The painter must let go of the image before it is moved on and converted.
    painter.end();
    return delivered(std::move(paper), request.maxPixel);
}

// --- Plain text: the start of the file, made UTF-8.

MediaReply plainText(const MediaRequest& request) {
    std::ifstream file(request.path, std::ios::binary);
    if (!file) return {};
    // The first four bytes decide how many bytes textBytesToRead asks for. firstBytes opens the
    // file by itself, so this stream still stands at the beginning.
    std::string bytes(textBytesToRead(firstBytes(request.path).substr(0, 4)), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    // A read that came up short has already put the stream in a failed state, which gives false.
    // After a full read the peek decides: if 100 bytes were asked for, a file of exactly 100 gives
    // false and one of 101 gives true.
    const bool goesOn = file && file.peek() != std::ifstream::traits_type::eof();
    return textOfStart(bytes, goesOn);
}

// The size is that of the delivered picture, after fitting and turning, and is taken before the
// image is moved away. A null image leaves only ok set, to false.
MediaReply withImage(QImage image) {
    MediaReply reply;
    reply.ok = !image.isNull();
    if (reply.ok) {
        reply.size = image.size();
        reply.image = std::move(image);
    }
    return reply;
}

MediaReply withSize(std::optional<QSize> size) {
    MediaReply reply;
    reply.ok = size.has_value();
    if (size) reply.size = *size;
    return reply;
}

}  // namespace

// Does the libraries' one-time loading ahead of the first request. The pixel is first written as a
// JPEG into memory and then read back, so that the reading side is exercised too and no file is
// needed.
void prepareDecoders() {
    heif_init(nullptr);
    // Qt loads an image plugin on its first use: a one-pixel JPEG loads the one photos need.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(Qt::white);
    pixel.save(&buffer, "jpeg");
    (void)QImage::fromData(bytes, "jpeg");
}

// Finds the container first, then lets the operation choose among the functions above. A
// combination that has no meaning, such as the duration of a picture, gives a default reply.
MediaReply answer(const MediaRequest& request) {
    try {
        const Container container = containerOf(request);
        switch (request.operation) {
            case Operation::size:
                if (container == Container::heif) return withSize(heifSize(request));
                if (container == Container::picture) return withSize(pictureSize(request));
                if (container == Container::audioVisual) return withSize(videoSize(request));
                return {};
            case Operation::thumbnail:
            // Both share the still picture paths. Only a thumbnail may come from an embedded
            // preview, a video's first frame or a PDF's first page; a decode of a video or a PDF
            // gives a default reply.
            case Operation::decode: {
                const bool thumbnail = request.operation == Operation::thumbnail;
                if (container == Container::heif) {
                    QImage still = heifImage(request, thumbnail);
                    // An animated sticker is an image sequence that may hold no still libheif
                    // reads; its frames are a video track.
                    if (still.isNull() && thumbnail) still = videoFrame(request);
                    return withImage(std::move(still));
                }
                if (container == Container::picture) return withImage(pictureImage(request));
                if (!thumbnail) return {};
                if (container == Container::audioVisual) return withImage(videoFrame(request));
                if (container == Container::pdf) return withImage(pdfPage(request, 0));
                return {};
            }
            case Operation::duration: {
                if (container != Container::audioVisual) return {};
                const std::optional<double> seconds = playingTime(request);
                MediaReply reply;
                reply.ok = seconds.has_value();
                // A missing duration is sent as 0 seconds, so ok has to be read first to know
                // whether the number counts.
                reply.seconds = seconds.value_or(0);
                return reply;
            }
            case Operation::page: {
                if (container != Container::pdf) return {};
                int pages = 0;
                MediaReply reply = withImage(pdfPage(request, request.page, &pages));
                // Filled in even when the page could not be drawn; it stays 0 when the document
                // did not load.
                reply.pages = pages;
                return reply;
            }
            case Operation::text:
                return plainText(request);
            case Operation::crashForTesting:
            case Operation::hangForTesting:
            case Operation::probeForTesting:
                return {};
        }
    } catch (const std::exception&) {
        // Out of memory under the helper's limit, above all: the request fails, the helper lives.
    }
    return {};
}

}  // namespace cobaltmere::app::media
