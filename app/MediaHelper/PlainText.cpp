#include "MediaHelper/PlainText.h"
#include "MediaHelper/TextEncodings.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <optional>

namespace cobaltmere::app::media {

namespace {

// A byte-order mark of UTF-16 or UTF-32 and the encoding it names.
struct Mark {
    std::string_view bytes;
    QStringConverter::Encoding encoding;
    // The bytes of one code unit.
    std::size_t unit;
    bool bigEndian;
};

// UTF-32's little-endian mark begins as UTF-16's does: it comes first. A UTF-16 file whose mark
// is followed by U+0000 would hold no text either way.
constexpr Mark kMarks[] = {
    {std::string_view("\x00\x00\xFE\xFF", 4), QStringConverter::Utf32BE, 4, true},
    {std::string_view("\xFF\xFE\x00\x00", 4), QStringConverter::Utf32LE, 4, false},
    {std::string_view("\xFE\xFF", 2), QStringConverter::Utf16BE, 2, true},
    {std::string_view("\xFF\xFE", 2), QStringConverter::Utf16LE, 2, false},
};

std::optional<Mark> markOf(std::string_view head) {
    for (const Mark& mark : kMarks) {
        if (head.starts_with(mark.bytes)) return mark;
    }
    return std::nullopt;
}

bool continuesCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How much of `bytes` is whole characters: all of it, unless it ends inside one.
std::size_t wholeCharactersLength(std::string_view bytes) {
    std::size_t start = bytes.size();
    while (start > 0 && bytes.size() - start < 3 && continuesCharacter(bytes[start - 1])) --start;
    if (start == 0) return bytes.size();
    const auto lead = static_cast<unsigned char>(bytes[--start]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start + length > bytes.size() ? start : bytes.size();
}

MediaReply notText() {
    MediaReply reply;
    reply.text = kNotText;
    return reply;
}

// The reply holding `text`, cut before the character the bound falls in: the text may be
// longer than the bound once made UTF-8 (a replacement takes three bytes for the byte it
// replaces, a UTF-16 character up to three for its two). Bytes of another kind read as text are
// mostly replacements and controls: such a file is not text.
MediaReply holding(const QString& text) {
    if (holdsNoText(text)) return notText();
    const QByteArray utf8 = text.toUtf8();
    std::size_t length = static_cast<std::size_t>(utf8.size());
    if (length > kMaximumTextBytes) {
        length = kMaximumTextBytes;
        while (length > 0 && continuesCharacter(utf8[static_cast<qsizetype>(length)])) --length;
    }
    MediaReply reply;
    reply.ok = true;
    reply.text.assign(utf8.constData(), length);
    return reply;
}

// Whether `bytes` are UTF-8 but for a few stray bytes: at least as many characters of two to four
// bytes as bytes that are not UTF-8. A text in another encoding makes few such characters by
// chance.
bool isMostlyUTF8(std::string_view bytes) {
    std::size_t characters = 0;
    std::size_t stray = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4                   ? 4
                                                                                    : 0;
        bool whole = length > 0 && at + length <= bytes.size();
        for (std::size_t next = 1; whole && next < length; ++next) whole = continuesCharacter(bytes[at + next]);
        if (!whole) {
            ++stray;
            ++at;
            continue;
        }
        if (length > 1) ++characters;
        at += length;
    }
    return characters >= stray;
}

// Whether `bytes` are UTF-8 throughout.
bool isUTF8(std::string_view bytes) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString ignored = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

}  // namespace

std::size_t textBytesToRead(std::string_view head) {
    const std::optional<Mark> mark = markOf(head);
    // An ASCII character is one byte of UTF-8 and a code unit of the file.
    return mark ? mark->bytes.size() + mark->unit * kMaximumTextBytes : kMaximumTextBytes;
}

MediaReply textOfStart(std::string_view start, bool goesOn) {
    const std::optional<Mark> mark = markOf(start);
    if (!mark) {
        start = start.substr(0, kMaximumTextBytes);
        // A longer file is cut where the bound falls, as often as not inside a character: that
        // character is left out, not shown as a replacement.
        const std::string_view whole = goesOn ? start.substr(0, wholeCharactersLength(start)) : start;
        const bool hasNul = start.find('\0') != std::string_view::npos;
        const QString asUTF8 = QString::fromUtf8(whole.data(), static_cast<qsizetype>(whole.size()));
        if (!hasNul && isUTF8(whole)) return holding(asUTF8);
        // UTF-8 but for a few stray bytes stays UTF-8; otherwise the encoding that makes the
        // likeliest text of it, else UTF-8 again, what does not decode replaced.
        if (!hasNul && isMostlyUTF8(whole)) return holding(asUTF8);
        if (std::optional<Reading> reading = likeliestReading(start, goesOn)) {
            MediaReply reply = holding(reading->text);
            if (reply.ok) {
                reply.encoding = std::move(reading->encoding);
                reply.otherEncoding = std::move(reading->otherEncoding);
            }
            return reply;
        }
        if (hasNul) return notText();
        return holding(asUTF8);
    }
    std::string_view units = start.substr(mark->bytes.size(), mark->unit * kMaximumTextBytes);
    if (goesOn) {
        // The same for the code unit and the surrogate pair the read ended in.
        units.remove_suffix(units.size() % mark->unit);
        if (mark->unit == 2 && units.size() >= 2) {
            const auto high = static_cast<unsigned char>(units[units.size() - (mark->bigEndian ? 2 : 1)]);
            if (high >= 0xD8 && high <= 0xDB) units.remove_suffix(2);
        }
    }
    // The mark itself is not shown; one after it is the text's own.
    QStringDecoder decoder(mark->encoding, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(units.data(), static_cast<qsizetype>(units.size())));
    if (text.contains(QChar(u'\0'))) return notText();
    // A surrogate without its other half decodes as itself, which no UTF-8 holds: it is replaced
    // as any other unit that is not text.
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
            ++at;
        } else if (text[at].isSurrogate()) {
            text[at] = QChar::ReplacementCharacter;
        }
    }
    return holding(text);
}

}  // namespace cobaltmere::app::media
