/*
 * Turns a name, a seed and two flags into a round avatar and paints it. The choice comes first:
 * avatarContent settles the kind, letters and gradient from the pure palette functions, and
 * paintConversationAvatar then draws that result with whatever painter it is given. The widget at
 * the end holds the inputs and calls the same painting function, so it adds no drawing of its own.
 * Initials are found with ICU rather than by QChar, since one visible character may span several
 * UTF-16 units.
 */
#include "Views/Conversations/ConversationAvatar.h"

#include "Support/ColorTokens.h"
#include "Support/Symbols.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>
#include <vector>

namespace cobaltmere::app {

namespace {

bool isWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85; }

// General categories L and M, as the first character of a name must be.
bool isLetterOrMark(UChar32 c) {
    // ICU gives each code point exactly one general category; U_MASK turns it into a single bit,
    // so one AND tests for all letter and mark categories together.
    const std::int32_t mask = U_GC_L_MASK | U_GC_M_MASK;
    return (U_MASK(u_charType(c)) & mask) != 0;
}

// char32At joins a surrogate pair into one code point. The sentinel for empty text is negative and
// belongs to no category, so callers need no empty check of their own.
UChar32 firstScalar(const icu::UnicodeString& text) { return text.isEmpty() ? U_SENTINEL : text.char32At(0); }

// The first grapheme cluster of a word.
icu::UnicodeString firstCharacter(const icu::UnicodeString& word) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the first code point stands in for the cluster: one unit, or two
    // for a surrogate pair, so a pair is never cut in half. Combining marks are lost on this path.
    if (U_FAILURE(status)) return word.tempSubString(0, U16_LENGTH(word.char32At(0)));
    clusters->setText(word);
    // Offset 0 is itself a boundary, so the next one after it ends the first cluster: for "e" plus
    // a combining acute accent that is 2, and both units are taken.
    const std::int32_t end = clusters->following(0);
    return word.tempSubString(0, end == icu::BreakIterator::DONE ? word.length() : end);
}

}  // namespace

std::optional<QString> AvatarPalette::initials(std::u16string_view name) {
    // The false flag says the text need not be null-terminated; this constructor aliases the
    // caller's buffer instead of copying, so the view must stay valid for the whole call.
    const icu::UnicodeString whole(false, name.data(), static_cast<std::int32_t>(name.size()));
    std::int32_t start = 0;
    std::int32_t end = whole.length();
    while (start < end && isWhiteSpace(whole.char32At(start))) start = whole.moveIndex32(start, 1);
    while (end > start && isWhiteSpace(whole.char32At(whole.moveIndex32(end, -1)))) end = whole.moveIndex32(end, -1);
    if (start == end) return std::nullopt;
    // A further alias into the same buffer. Trimming has to come before the letter test below, or
    // a leading space would reject a good name.
    const icu::UnicodeString trimmed = whole.tempSubString(start, end - start);
    if (trimmed.indexOf(u'@') >= 0) return std::nullopt;
    if (!isLetterOrMark(firstScalar(trimmed))) return std::nullopt;

    std::vector<icu::UnicodeString> words;
    icu::UnicodeString word;
    for (std::int32_t index = 0; index < trimmed.length(); index = trimmed.moveIndex32(index, 1)) {
        const UChar32 c = trimmed.char32At(index);
        // The separator itself is dropped. Runs such as " - " leave the word empty between
        // separators, and the empty check keeps those out of the list.
        if (isWhiteSpace(c) || c == u'-') {
            if (!word.isEmpty()) words.push_back(word);
            word.remove();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty()) words.push_back(word);
    std::vector<icu::UnicodeString> kept;
    // For "Anna (Work) Berg" the words are "Anna", "(Work)" and "Berg"; the second begins with a
    // bracket and is skipped, which leaves "AB".
    for (const auto& candidate : words)
        if (u_hasBinaryProperty(firstScalar(candidate), UCHAR_ALPHABETIC)) kept.push_back(candidate);
    if (kept.empty()) return std::nullopt;

    icu::UnicodeString result = firstCharacter(kept.front());
    // With a single kept word front and back are the same, so the size check stops "Anna" from
    // becoming "AA".
    if (kept.size() >= 2) result.append(firstCharacter(kept.back()));
    // Upper-casing happens after the clusters are cut and may lengthen the text, so the result can
    // hold more than two characters; the painter allows for that.
    result.toUpper(icu::Locale::getRoot());
    return QString(reinterpret_cast<const QChar*>(result.getBuffer()), result.length());
}

std::optional<QString> AvatarPalette::initials(const QString& name) {
    return initials(std::u16string_view(reinterpret_cast<const char16_t*>(name.utf16()), name.size()));
}

double AvatarPalette::hue(std::string_view seedUTF8) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char byte : seedUTF8) {
        // Plain char may be signed. Without the cast a byte such as 0xC3 would widen with its
        // upper bits set, and the hue would differ between platforms.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return static_cast<double>(hash % 10) / 10.0;
}

double AvatarPalette::hue(const QString& seed) {
    // The byte array must be a named local: the view passed on points into it.
    const QByteArray bytes = seed.toUtf8();
    return hue(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::array<QColor, 2> AvatarPalette::neutral(bool dark) {
    return dark ? std::array{QColor::fromRgbF(0.52f, 0.52f, 0.52f), QColor::fromRgbF(0.40f, 0.40f, 0.40f)}
                : std::array{QColor::fromRgbF(0.68f, 0.68f, 0.68f), QColor::fromRgbF(0.55f, 0.55f, 0.55f)};
}

std::array<QColor, 2> AvatarPalette::tinted(double hue, bool dark) {
    const float h = static_cast<float>(hue);
    return dark ? std::array{QColor::fromHsvF(h, 0.55f, 0.55f), QColor::fromHsvF(h, 0.55f, 0.45f)}
                : std::array{QColor::fromHsvF(h, 0.55f, 0.70f), QColor::fromHsvF(h, 0.55f, 0.60f)};
}

AvatarContent avatarContent(const QString& name, const QString& seed, bool isGroup, bool dark) {
    // The group test precedes the initials, so a group's name is never examined and its seed has
    // no effect.
    if (isGroup) return {AvatarContent::Kind::group, {}, AvatarPalette::neutral(dark)};
    if (auto letters = AvatarPalette::initials(name))
        return {AvatarContent::Kind::initials, *letters, AvatarPalette::tinted(AvatarPalette::hue(seed), dark)};
    return {AvatarContent::Kind::person, {}, AvatarPalette::neutral(dark)};
}

void paintConversationAvatar(QPainter& painter, const QRectF& square, const QString& name, const QString& seed,
                             bool isGroup, bool dark) {
    const AvatarContent content = avatarContent(name, seed, isGroup, dark);
    const qreal size = square.width();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QLinearGradient fill(QPointF(square.center().x(), square.top()), QPointF(square.center().x(), square.bottom()));
    fill.setColorAt(0, content.gradient[0]);
    fill.setColorAt(1, content.gradient[1]);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(square);

    if (content.kind == AvatarContent::Kind::initials) {
        QFont font = painter.font();
        font.setWeight(QFont::DemiBold);
        const qreal fullSize = 0.40 * size;
        // At size 40 the letters start at 16 pixels and the room is 40 - 6.4 = 33.6. The lower
        // bound of 1 matters because Qt rejects a pixel size of zero or less.
        font.setPixelSize(std::max(1, qRound(fullSize)));
        const qreal room = size - 2 * 0.08 * size;
        // Expanded case mappings ("SS") shrink to fit, down to 60 % of the size.
        qreal width = QFontMetricsF(font).horizontalAdvance(content.initials);
        if (width > room) {
            // Letters 42 wide at size 40 give 16 * 33.6 / 42 = 12.8, above the floor of 9.6. The
            // cast cuts this to 12, since rounding up to 13 could overflow the room again.
            const qreal scaled = std::max(0.6 * fullSize, fullSize * room / width);
            font.setPixelSize(std::max(1, static_cast<int>(scaled)));
        }
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(square, Qt::AlignCenter | Qt::TextSingleLine, content.initials);
    } else {
        const bool group = content.kind == AvatarContent::Kind::group;
        const int glyph = std::max(1, qRound((group ? 0.36 : 0.46) * size));
        QColor white(Qt::white);
        white.setAlphaF(0.95f);
        // The device's pixel ratio is passed on so that the symbol is rendered for the target
        // screen; a painter without a device falls back to 1.
        const QPixmap symbol = symbolPixmap(group ? QStringLiteral("person.2.fill") : QStringLiteral("person.fill"),
                                            glyph, white, painter.device() ? painter.device()->devicePixelRatioF() : 1);
        // The single person sits 4 % lower than centre, which is 1.6 at size 40; the group glyph
        // stays centred.
        const qreal drop = group ? 0 : 0.04 * size;
        painter.drawPixmap(QPointF(square.center().x() - glyph / 2.0, square.center().y() - glyph / 2.0 + drop),
                           symbol);
    }
    painter.restore();
}

// Seed, kind and size are fixed for the widget's life; only the name can change later, through
// setName.
ConversationAvatar::ConversationAvatar(QString name, QString seed, bool isGroup, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), seed_(std::move(seed)), isGroup_(isGroup), size_(size) {
    setFixedSize(size_, size_);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void ConversationAvatar::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    update();
}

void ConversationAvatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The appearance is read from the palette at each paint, so no stored colour can go stale.
    paintConversationAvatar(painter, QRectF(0, 0, size_, size_), name_, seed_, isGroup_, isDarkAppearance(palette()));
}

}  // namespace cobaltmere::app
