#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <string_view>

class QPainter;

namespace cobaltmere::app {

// The pure rules behind every avatar: initials from a name, a hue from a seed, the grey of
// glyph avatars. Any thread.
class AvatarPalette {
public:
    // Up to two initials (the first letters of the first and last words, upper-cased with the
    // full, locale-independent mapping, so "ß" gives "SS"); none when the name should be drawn
    // as a person glyph: empty or blank, holding "@", or not starting with a letter (phone
    // numbers, punctuation, emoji). Words split at white space and "-"; words that do not
    // begin with a letter are skipped. A first letter keeps its combining marks.
    static std::optional<QString> initials(std::u16string_view name);
    static std::optional<QString> initials(const QString& name);
    // One of 0.0, 0.1, … 0.9 from the FNV-1a 64-bit hash of the seed's UTF-8 bytes; 0.7 for
    // the empty seed. The same seed gives the same hue on every screen and in every launch.
    static double hue(std::string_view seedUTF8);
    static double hue(const QString& seed);
    // The grey gradient of glyph avatars, top then bottom; opaque.
    static std::array<QColor, 2> neutral(bool dark);
    // The gradient of an avatar with initials, top then bottom; opaque.
    static std::array<QColor, 2> tinted(double hue, bool dark);
};

// What one avatar shows.
struct AvatarContent {
    enum class Kind { initials, person, group };
    Kind kind = Kind::person;
    QString initials;  // for Kind::initials
    std::array<QColor, 2> gradient;
};

// Decides the avatar of a name and seed: a group always draws the two-person glyph on grey;
// otherwise initials on the seed's hue, or the person glyph on grey when there are none.
AvatarContent avatarContent(const QString& name, const QString& seed, bool isGroup, bool dark);

// Draws the circular avatar into `square` (its width is the size). The one drawing every screen
// uses, in delegates and widgets alike, so a person looks the same everywhere. GUI thread (it
// draws symbols and text).
void paintConversationAvatar(QPainter& painter, const QRectF& square, const QString& name, const QString& seed,
                             bool isGroup, bool dark);

// The avatar as a widget, for sheets and headers. Decorative: hidden from assistive
// technology, since the text beside it carries the name. GUI thread only.
class ConversationAvatar final : public QWidget {
    Q_OBJECT
public:
    ConversationAvatar(QString name, QString seed, bool isGroup, int size, QWidget* parent = nullptr);

    void setName(const QString& name);
    const QString& name() const { return name_; }
    const QString& seed() const { return seed_; }
    bool isGroup() const { return isGroup_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    const QString seed_;
    const bool isGroup_;
    const int size_;
};

}  // namespace cobaltmere::app
