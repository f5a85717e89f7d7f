#pragma once

#include "Help/HelpTheme.h"

#include <QImage>
#include <QString>
#include <QUrl>

#include <functional>

class QTextDocument;

namespace cobaltmere::app {

// Markdown (CommonMark with tables, strikethrough and autolinks, parsed by cmark-gfm) rendered
// into a QTextDocument in the help's theme. Raw HTML in the text is never rendered: HTML blocks
// and inline HTML are left out. Links keep their address as written, for the caller to route.
namespace HelpMarkdown {

// The picture for an image link: `alone` when the image is a paragraph of its own (a block
// image), else an image inside text. A null image leaves the image's label in its place.
using ImageProvider = std::function<QImage(const QUrl& link, const QString& label, bool alone)>;

// Replaces the document's content. Safe on any thread that owns the document; needs a
// QGuiApplication for fonts.
void render(const QString& markdown, QTextDocument& document, const HelpMarkdownTheme& theme,
            const ImageProvider& images = {});

// How deep quotes, code blocks and tables (each a frame) nest; deeper ones are written as
// indented, shaded or tab-separated blocks of the frame that holds them, so the time to lay a
// text out grows with its length, not by a factor with each level.
inline constexpr int kMaximumFrameNesting = 4;

// The largest width of a help page's column; wider block images are scaled down to it.
inline constexpr int kColumnWidth = 680;

}  // namespace HelpMarkdown

}  // namespace cobaltmere::app
