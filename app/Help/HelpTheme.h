#pragma once

#include <QColor>
#include <QFont>

namespace cobaltmere::app {

// The help's two named font sizes (pixels, the application's points).
namespace HelpTokens::Fonts {
// 12, regular: the no-match line, placeholders' captions, release dates.
QFont small();
// 10, regular: captions under titles; callers set semibold where they need it.
QFont tiny();
}  // namespace HelpTokens::Fonts

// The typography and colours every help text is rendered with. A plain value: each call of
// markdownTheme() makes a new one, so a reader may change its copy (the callout box does)
// without touching anyone else's.
struct HelpMarkdownTheme {
    struct Margins {
        int above = 0;
        int below = 0;
    };

    QColor text;
    int textSize = 14;
    QColor link;
    QFont::Weight strongWeight = QFont::DemiBold;
    double inlineCodeScale = 0.88;
    QColor inlineCodeBackground;

    Margins heading2{24, 8};
    int heading2Size = 18;
    Margins heading3{18, 6};
    int heading3Size = 15;
    Margins paragraph{0, 12};
    int paragraphLineSpacing = 4;
    Margins listItem{0, 8};
    double codeBlockScale = 0.86;
    int codeBlockInset = 12;
    QColor codeBlockBackground;
    Margins codeBlock{4, 12};
    QColor tableBorder;
    QColor tableAlternateRow;
    Margins table{4, 14};
    int tableCellSize = 13;
    int tableCellHorizontalInset = 10;
    int tableCellVerticalInset = 6;
    int quoteInset = 12;
    int quoteBarWidth = 3;
    QColor quoteBar;
    Margins quote{4, 12};
};

namespace HelpTheme {
// The theme of all help text in the light or dark appearance.
HelpMarkdownTheme markdownTheme(bool dark);
// `color` composed over `background` (which is opaque).
QColor over(const QColor& color, const QColor& background);
// The WCAG contrast ratio of text in `text` on the opaque `background`.
double contrast(const QColor& text, const QColor& background);
// A tint used for text: the tint itself when it reads at 4.5:1 on `background`, else the
// nearest shade of it (darker on a light background, lighter on a dark one) that does. The
// brand and status tints are made for symbols and fills; small text needs more contrast.
QColor readableTint(const QColor& tint, const QColor& background);
}  // namespace HelpTheme

}  // namespace cobaltmere::app
