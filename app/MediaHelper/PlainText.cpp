#include "MediaHelper/PlainText.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <memory>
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
// replaces, a UTF-16 character up to three for its two).
MediaReply holding(const QString& text) {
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

// What charset detection may choose for a text that is not UTF-8: the single-byte sets of
// Europe, Cyrillic, Greek, Hebrew, Arabic and Turkish, the Japanese, Chinese and Korean sets, and
// UTF-16 and UTF-32 without a mark. Not the EBCDIC sets of IBM machines it also knows, which no
// one sends from a phone.
constexpr std::array<std::string_view, 26> kDetectable = {
    "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",   "ISO-8859-8",  "ISO-8859-8-I",
    "ISO-8859-9",   "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
    "windows-1256", "KOI8-R",       "Shift_JIS",   "EUC-JP",      "EUC-KR",       "GB18030",     "Big5",
    "UTF-16LE",     "UTF-16BE",     "UTF-32LE",    "UTF-32BE",    "ISO-2022-JP"};
// How sure detection must be (of 100) to be believed; UTF-16 and UTF-32 without a mark, which
// detection judges by few code units, where the bytes hold NULs (no other encoding has them).
constexpr int32_t kConfidentEnough = 30;
constexpr int32_t kConfidentEnoughOfUnicode = 20;

struct DetectorClose {
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};
struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The encoding charset detection is confident `bytes` are in, from those it may choose; nothing
// when it finds UTF-8 likelier.
std::optional<std::string> detectedEncoding(std::string_view bytes) {
    const bool hasNul = bytes.find('\0') != std::string_view::npos;
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UCharsetDetector, DetectorClose> detector(ucsdet_open(&status));
    if (U_FAILURE(status)) return std::nullopt;
    ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || matches == nullptr) return std::nullopt;
    // Most likely first.
    for (int32_t index = 0; index < count; ++index) {
        const int32_t confidence = ucsdet_getConfidence(matches[index], &status);
        const char* found = ucsdet_getName(matches[index], &status);
        if (U_FAILURE(status) || found == nullptr || confidence < (hasNul ? kConfidentEnoughOfUnicode : kConfidentEnough)) {
            return std::nullopt;
        }
        const std::string_view name(found);
        if (name == "UTF-8") return std::nullopt;
        if (hasNul && !name.starts_with("UTF-16") && !name.starts_with("UTF-32")) continue;
        if (std::find(kDetectable.begin(), kDetectable.end(), name) != kDetectable.end()) return std::string(name);
    }
    return std::nullopt;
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

// `bytes` read in `encoding`; when the file goes on, a character the read ended inside is left
// out. Nothing when ICU cannot read that encoding here.
std::optional<QString> decoded(std::string_view bytes, const std::string& encoding, bool goesOn) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(encoding.c_str(), &status));
    if (U_FAILURE(status)) return std::nullopt;
    // No byte makes more than two code units, and each undecodable one a single replacement.
    QString text(static_cast<qsizetype>(bytes.size()) * 2 + 16, Qt::Uninitialized);
    auto* target = reinterpret_cast<UChar*>(text.data());
    const char* source = bytes.data();
    // Unflushed, the converter keeps a character the bytes end inside to itself.
    ucnv_toUnicode(converter.get(), &target, target + text.size(), &source, bytes.data() + bytes.size(), nullptr,
                   !goesOn, &status);
    if (U_FAILURE(status)) return std::nullopt;
    text.truncate(target - reinterpret_cast<UChar*>(text.data()));
    return text;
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
        if (!hasNul && isUTF8(whole)) return holding(QString::fromUtf8(whole.data(), static_cast<qsizetype>(whole.size())));
        // Not UTF-8: in the encoding detection is sure of, else as UTF-8 with replacements.
        if (const std::optional<std::string> encoding = isMostlyUTF8(whole) && !hasNul ? std::nullopt
                                                                                        : detectedEncoding(start)) {
            if (std::optional<QString> text = decoded(start, *encoding, goesOn); text && !text->contains(QChar(u'\0'))) {
                MediaReply reply = holding(*text);
                reply.encoding = *encoding;
                return reply;
            }
        }
        if (hasNul) return notText();
        return holding(QString::fromUtf8(whole.data(), static_cast<qsizetype>(whole.size())));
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
