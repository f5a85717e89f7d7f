#pragma once

#include "Help/HelpContent.h"
#include "Help/HelpMarkdown.h"

#include <QTextBrowser>
#include <QWidget>

namespace cobaltmere::app {

// Help images: bundled screenshots framed for a page, or a placeholder that says one is to
// come. Read on the GUI thread; the files are small resources.
namespace HelpImages {
// A block image: the bundled screenshot no wider than its own width and the page column, with
// rounded corners and a faint outline; else the placeholder naming the link's file.
QImage blockImage(const QUrl& link, bool dark);
// An inline image at its own size when the resources hold it; else a null image.
QImage inlineImage(const QUrl& link);
// "Screenshot to come", with the file name below when there is one.
QImage placeholder(const QString& fileName, bool dark);
// The provider a help text view renders with.
HelpMarkdown::ImageProvider provider(bool dark);
}  // namespace HelpImages

// One Markdown text, rendered read-only in the help theme, as tall as its text at its width
// (it never scrolls on its own). Text can be selected and copied; a followed link is reported,
// never opened here. GUI thread only.
class HelpTextView final : public QTextBrowser {
    Q_OBJECT
public:
    HelpTextView(const QString& markdown, const HelpMarkdownTheme& theme, bool dark, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void linkFollowed(const QString& address);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Layouts ask the same width many times over; the text never changes.
    mutable int measuredWidth_ = -1;
    mutable int measuredHeight_ = 0;
};

// A boxed callout: the kind's symbol and title over its text, on a tinted rounded box.
class HelpCalloutBox final : public QWidget {
    Q_OBJECT
public:
    HelpCalloutBox(HelpCalloutKind kind, const QString& markdown, bool dark, QWidget* parent = nullptr);

    HelpCalloutKind kind() const { return kind_; }
    HelpTextView* textView() const { return text_; }
    // The kind's tint in the light or dark appearance.
    static QColor tint(HelpCalloutKind kind, bool dark);
    // The title's colour: the tint, or the nearest shade of it that reads on the box.
    static QColor titleColor(HelpCalloutKind kind, bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const HelpCalloutKind kind_;
    const bool dark_;
    HelpTextView* text_;
};

}  // namespace cobaltmere::app
