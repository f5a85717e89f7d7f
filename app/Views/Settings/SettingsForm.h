#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

class QVBoxLayout;
class QHBoxLayout;

namespace cobaltmere::app {

enum class ColorToken;

// The pieces of a settings pane laid out as a grouped form: a titled section whose rows sit in
// one rounded card, with an optional footer sentence beneath it.
namespace SettingsForm {

// A symbol drawn at paint time, so its tint follows the palette (light or dark).
class SymbolLabel final : public QWidget {
    Q_OBJECT
public:
    // No token: the palette's secondary text colour.
    SymbolLabel(QString name, std::optional<ColorToken> tint, int size = 16, QWidget* parent = nullptr);
    void set(QString name, std::optional<ColorToken> tint);
    const QString& name() const { return name_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    std::optional<ColorToken> tint_;
    int size_;
};

// An on/off switch: a checkable box drawn as a track with a knob, in the brand colour when on,
// so it reads on both appearances.
class Switch final : public QCheckBox {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
};

struct Section {
    QWidget* widget = nullptr;   // header, card and footer
    QFrame* card = nullptr;
    QVBoxLayout* rows = nullptr; // add rows here; separators are drawn between them
    QLabel* footer = nullptr;    // null without a footer
};

Section section(const QString& title, const QString& footer = {});
// Adds a row to the card, with a separator line above every row but the first.
void addRow(Section& section, QWidget* row);
// Shows or hides a row together with the separator above it.
void setRowVisible(QWidget* row, bool visible);
// Removes every row of the card.
void clearRows(Section& section);
// A wrapping label in the caption font and the secondary colour.
QLabel* caption(const QString& text);
// A wrapping label in the secondary colour.
QLabel* secondary(const QString& text);
// A plain-text label that wraps.
QLabel* plain(const QString& text);
// Fills `pane` with a frameless scroll area and returns the layout of the body it scrolls:
// margins and spacing of 20, sections added in order. The area takes no focus of its own, and
// the wheel over a control in it that has no focus scrolls the area (keepWheelForScrolling).
QVBoxLayout* scrollingBody(QWidget& pane);
// A row: label on the leading side, `trailing` on the other.
QWidget* labelledRow(QWidget* label, QWidget* trailing);
// Two lines stacked: a title and a caption beneath it.
QWidget* twoLines(const QString& title, const QString& detail, QLabel** titleLabel = nullptr,
                  QLabel** detailLabel = nullptr);

}  // namespace SettingsForm

}  // namespace cobaltmere::app
