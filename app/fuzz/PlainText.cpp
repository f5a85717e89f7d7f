// The start of a text file a stranger sent, as the media helper makes it UTF-8: UTF-8, UTF-16 or
// UTF-32 from a byte-order mark, or the encoding whose reading is likeliest among those that
// decode it. The reply is UTF-8 no longer than the bound, the protocol carries it, another
// encoding is named only beside the one chosen, and an honest short UTF-8 text is what it says.
#include "Media/MediaProtocol.h"
#include "MediaHelper/PlainText.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::app::media;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The last byte also says whether the file goes on past what was read.
    const bool goesOn = size > 0 && (data[size - 1] & 1) != 0;
    const std::string_view start = bytes.substr(0, textBytesToRead(bytes.substr(0, 4)));
    const MediaReply reply = textOfStart(start, goesOn);
    if (!reply.ok) {
        if (reply.text != kNotText) std::abort();
        return 0;
    }
    if (reply.text.size() > kMaximumTextBytes) std::abort();
    // Valid UTF-8, a leading U+FEFF of the text's own included.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString decoded = utf8.decode(QByteArrayView(reply.text.data(), static_cast<qsizetype>(reply.text.size())));
    if (utf8.hasError()) std::abort();
    if (reply.text.find('\0') != std::string::npos) std::abort();
    if (!reply.otherEncoding.empty() && (reply.encoding.empty() || reply.otherEncoding == reply.encoding)) std::abort();
    const std::optional<ReplyShell> carried = decodeReplyHeader(encodeReplyHeader(reply), {.operation = Operation::text});
    if (!carried || carried->reply.text != reply.text || carried->reply.encoding != reply.encoding ||
        carried->reply.otherEncoding != reply.otherEncoding) {
        std::abort();
    }
    // Valid UTF-8 that begins with no mark and is read whole is shown as it is.
    const bool marked = start.starts_with("\xFE\xFF") || start.starts_with("\xFF\xFE") ||
                        start.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) || start.starts_with("\xEF\xBB\xBF");
    QStringDecoder whole(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString wholeText = whole.decode(QByteArrayView(start.data(), static_cast<qsizetype>(start.size())));
    const bool hasNul = start.find('\0') != std::string_view::npos;
    if (!goesOn && !marked && !hasNul && !whole.hasError() && (reply.text != start || !reply.encoding.empty())) {
        std::abort();
    }
    return 0;
}
