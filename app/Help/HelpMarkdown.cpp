/*
 * Parses Markdown with cmark-gfm and writes the resulting tree into a QTextDocument. render()
 * clears the document, builds the tree and hands its root to a Writer, which walks block nodes
 * with blocks() and block(), and the text inside them with inlines(). Formats travel down as
 * arguments, so leaving a nested node brings the outer look back. Position is shared state
 * instead: one cursor, the fresh_ flag that says whether its block is still unused, and counters
 * for list, quote and frame depth. Entering a list, frame or table saves this state and leaving
 * restores it.
 */
#include "Help/HelpMarkdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QFontDatabase>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <memory>
#include <mutex>

namespace cobaltmere::app::HelpMarkdown {

namespace {

// A font stretch in percent, where 100 is the normal width, so the space beside a bullet becomes
// two and a half times as wide.
constexpr int kBulletGapStretch = 250;


// Lets unique_ptr free the parser on both ways out of render(), the early return included.
struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// cmark can return null for a node that has no such string; that becomes an empty QString, so
// callers need no check.
QString textOf(const char* utf8) {
    return utf8 == nullptr ? QString() : QString::fromUtf8(utf8);
}

// Extensions get their node types when they register, so these are no constants a switch could
// list; the name is compared instead. A null name matches nothing.
bool isType(cmark_node* node, const char* extensionType) {
    const char* name = cmark_node_get_type_string(node);
    return name != nullptr && qstrcmp(name, extensionType) == 0;
}

// Walks the parse tree and writes it through one cursor. Block-level nodes start a block
// (or take over the empty block the cursor stands in); frames and tables hold nested blocks.
class Writer {
public:
    // The document, theme and image provider are kept by reference and must outlive the Writer.
    // base_ holds the body colour and size that the other text formats start from.
    Writer(QTextDocument& document, const HelpMarkdownTheme& theme, const ImageProvider& images)
        : document_(document), theme_(theme), images_(images), cursor_(&document) {
        base_.setForeground(theme.text);
        base_.setProperty(QTextFormat::FontPixelSize, theme.textSize);
        monospace_ = QFontDatabase::systemFont(QFontDatabase::FixedFont).families();
    }

    void blocks(cmark_node* parent, const QTextCharFormat& format) {
        for (cmark_node* child = cmark_node_first_child(parent); child != nullptr; child = cmark_node_next(child)) {
            block(child, format);
        }
    }

private:
    // The size in force at this point, so that code can scale with the text around it; a format
    // without a size counts as body text.
    int pixelSize(const QTextCharFormat& format) const {
        const QVariant size = format.property(QTextFormat::FontPixelSize);
        return size.isValid() ? size.toInt() : theme_.textSize;
    }

    static void setPixelSize(QTextCharFormat& format, int pixels) {
        // A font's pixel size must be above zero, so scaling down stops at 1.
        format.setProperty(QTextFormat::FontPixelSize, std::max(1, pixels));
    }

    // A block to write into, with its format; the empty block the cursor stands in is reused.
    void startBlock(QTextBlockFormat format, const QTextCharFormat& charFormat) {
        // A list entry is indented by its list; other blocks inside an item line up with it.
        if (listDepth_ + flatQuoteDepth_ > 0 && !pendingListItem_) format.setIndent(listDepth_ + flatQuoteDepth_);
        // Qt sets a bullet off its text by one space of the block's own font, which leaves them
        // touching: a list entry's block font is widened, which moves the bullet away from the
        // text without changing its size or the text's own formats.
        QTextCharFormat blockCharFormat = charFormat;
        if (pendingListItem_) blockCharFormat.setFontStretch(kBulletGapStretch);
        // A new document, frame or cell starts with one empty block. Filling it rather than
        // inserting another avoids a blank line at the top.
        if (fresh_) {
            // Merged, so that a block already in a list stays in it.
            cursor_.mergeBlockFormat(format);
            cursor_.setBlockCharFormat(blockCharFormat);
        } else {
            cursor_.insertBlock(format, blockCharFormat);
        }
        // The block is in use from here on: the next call has to insert a new one, or it would
        // reformat this one.
        fresh_ = false;
        if (pendingListItem_) {
            // Qt deletes a list whose last block leaves it, so the list is looked up, never kept.
            if (QTextList* list = currentList()) {
                list->add(cursor_.block());
            } else {
                // The first item creates the list around its block; later items find it through
                // this index and join it.
                currentListIndex_ = cursor_.createList(currentListFormat_)->objectIndex();
            }
            // One bullet per item: a second paragraph in the same item finds the flag cleared,
            // stays out of the list and is indented to line up instead.
            pendingListItem_ = false;
        }
    }

    QTextBlockFormat marginsFormat(HelpMarkdownTheme::Margins margins) const {
        QTextBlockFormat format;
        format.setTopMargin(margins.above);
        format.setBottomMargin(margins.below);
        return format;
    }

    void block(cmark_node* node, const QTextCharFormat& format) {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH: {
            // Entries of a list sit closer together than free paragraphs: 8 pixels below against
            // 12 with the default theme.
            QTextBlockFormat blockFormat = marginsFormat(inListItem_ ? HelpMarkdownTheme::Margins{0, theme_.listItem.below}
                                                                     : theme_.paragraph);
            if (inTableCell_) blockFormat = QTextBlockFormat();
            // LineDistanceHeight adds these pixels between lines and leaves the line height itself
            // to the fonts, so lines of differing sizes keep their room.
            blockFormat.setLineHeight(theme_.paragraphLineSpacing, QTextBlockFormat::LineDistanceHeight);
            // image() uses the same test, so a centred picture is also one the provider was asked
            // for as a block image.
            if (isLoneImage(node)) blockFormat.setAlignment(Qt::AlignHCenter);
            startBlock(blockFormat, format);
            inlines(node, format);
            return;
        }
        case CMARK_NODE_HEADING: {
            const int level = cmark_node_get_heading_level(node);
            QTextCharFormat heading = format;
            QTextBlockFormat blockFormat;
            if (level == 2) {
                blockFormat = marginsFormat(theme_.heading2);
                setPixelSize(heading, theme_.heading2Size);
            } else if (level == 3) {
                blockFormat = marginsFormat(theme_.heading3);
                setPixelSize(heading, theme_.heading3Size);
            } else {
                // Levels 1 and 4 to 6 look like a body paragraph, with no larger size and no extra
                // weight. The level is still stored in the block format below.
                blockFormat = marginsFormat(theme_.paragraph);
            }
            if (level == 2 || level == 3) heading.setFontWeight(QFont::DemiBold);
            blockFormat.setHeadingLevel(level);
            startBlock(blockFormat, heading);
            inlines(node, heading);
            return;
        }
        // Lists nest by recursion through blocks(), so the outer list's index, format and item
        // flag wait in locals while the inner one is written. Take items a and c with a nested
        // item b between them: b goes into a new list of indent 2, and c joins a's list again
        // because the index is back.
        case CMARK_NODE_LIST: {
            QTextListFormat listFormat;
            listFormat.setStyle(cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? QTextListFormat::ListDecimal
                                                                                    : QTextListFormat::ListDisc);
            listFormat.setIndent(listDepth_ + 1);
            const int outerIndex = currentListIndex_;
            const QTextListFormat outerFormat = currentListFormat_;
            const bool outerItem = inListItem_;
            ++listDepth_;
            // No list exists yet: -1 makes the first startBlock() create one instead of joining
            // the outer list.
            currentListIndex_ = -1;
            currentListFormat_ = listFormat;
            for (cmark_node* item = cmark_node_first_child(node); item != nullptr; item = cmark_node_next(item)) {
                inListItem_ = true;
                pendingListItem_ = true;  // the item's first block joins the list
                blocks(item, format);
                if (pendingListItem_) {  // an empty item still shows its bullet
                    // Also reached by an item whose blocks write nothing, such as a lone HTML
                    // block.
                    startBlock(marginsFormat(theme_.listItem), format);
                }
            }
            --listDepth_;
            currentListIndex_ = outerIndex;
            currentListFormat_ = outerFormat;
            inListItem_ = outerItem;
            pendingListItem_ = false;
            return;
        }
        // The text takes one of two ways: into a padded, shaded frame, or as shaded lines once the
        // frames around it have used up the limit. The lambda writes the lines for both.
        case CMARK_NODE_CODE_BLOCK: {
            QTextFrameFormat frame;
            frame.setPadding(theme_.codeBlockInset);
            frame.setBackground(theme_.codeBlockBackground);
            frame.setBorder(0);
            frame.setTopMargin(theme_.codeBlock.above);
            frame.setBottomMargin(theme_.codeBlock.below);
            frame.setWidth(QTextLength(QTextLength::PercentageLength, 100));
            QTextCharFormat code = format;
            code.setFontFamilies(monospace_);
            // Scaled from the surrounding size and rounded: 14 * 0.86 = 12.04 gives 12 pixels.
            setPixelSize(code, static_cast<int>(std::lround(pixelSize(format) * theme_.codeBlockScale)));
            const auto writeLines = [&](const QTextBlockFormat& lineFormat) {
                QString literal = textOf(cmark_node_get_literal(node));
                // The literal ends with a newline. Left in place, two lines of code would split
                // into three parts and the box would end in an empty line.
                if (literal.endsWith(QLatin1Char('\n'))) literal.chop(1);
                for (const QString& line : literal.split(QLatin1Char('\n'))) {
                    // One block per source line. An empty code block still splits into one empty
                    // string, so it shows as one blank line.
                    startBlock(lineFormat, code);
                    cursor_.insertText(line, code);
                }
            };
            // Qt lays out a frame's contents again for each frame around it, so past the
            // limit a code block is shaded lines, a quote indented blocks, a table tabbed lines.
            if (frameDepth_ >= kMaximumFrameNesting) {
                // There is no frame here to carry the background, so it goes on the block of each
                // line.
                QTextBlockFormat shaded;
                shaded.setBackground(theme_.codeBlockBackground);
                writeLines(shaded);
                return;
            }
            inFrame(frame, [&] { writeLines(QTextBlockFormat()); });
            return;
        }
        case CMARK_NODE_BLOCK_QUOTE: {
            // With quotes alone, the outer four levels (frameDepth_ 0 to 3) get a table; the fifth
            // is written in place, and flatQuoteDepth_ makes startBlock() indent its blocks by one
            // step.
            if (frameDepth_ >= kMaximumFrameNesting) {
                ++flatQuoteDepth_;
                blocks(node, format);
                --flatQuoteDepth_;
                return;
            }
            // A bar along the leading edge: a two-column table whose first column is the bar.
            QTextTableFormat table;
            table.setBorder(0);
            table.setCellSpacing(0);
            table.setCellPadding(0);
            table.setTopMargin(theme_.quote.above);
            table.setBottomMargin(theme_.quote.below);
            table.setWidth(QTextLength(QTextLength::PercentageLength, 100));
            // The bar keeps its fixed width, 3 pixels by default, and the text column takes what
            // is left.
            table.setColumnWidthConstraints({QTextLength(QTextLength::FixedLength, theme_.quoteBarWidth),
                                             QTextLength(QTextLength::VariableLength, 0)});
            inTable(table, 1, 2, [&](QTextTable& quote) {
                QTextTableCellFormat bar;
                bar.setBackground(theme_.quoteBar);
                quote.cellAt(0, 0).setFormat(bar);
                QTextTableCellFormat content;
                content.setLeftPadding(theme_.quoteInset);
                quote.cellAt(0, 1).setFormat(content);
                // A new cell holds one empty block, so the quote's first block is written straight
                // into it. Without the move the text would land in the bar's cell.
                cursor_ = quote.cellAt(0, 1).firstCursorPosition();
                fresh_ = true;
                blocks(node, format);
            });
            return;
        }
        case CMARK_NODE_THEMATIC_BREAK: {
            QTextBlockFormat rule = marginsFormat(theme_.paragraph);
            // The line is drawn by the block itself, which stays empty of text.
            rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
            startBlock(rule, format);
            return;
        }
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_CUSTOM_BLOCK:
            return;  // never rendered
        default:
            break;
        }
        if (isType(node, "table")) {
            table(node, format);
            return;
        }
        // A block type not known here still passes its children on, so their text is kept.
        blocks(node, format);
    }

    // insertTable() needs its size up front, so a first pass counts the rows and takes the widest
    // row as the column count. A table without rows or cells is dropped before anything is
    // written.
    void table(cmark_node* node, const QTextCharFormat& format) {
        int rows = 0;
        int columns = 0;
        for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
            ++rows;
            int cells = 0;
            for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) ++cells;
            columns = std::max(columns, cells);
        }
        if (rows == 0 || columns == 0) return;
        if (frameDepth_ >= kMaximumFrameNesting) {
            // Each row a line, its cells apart by tabs.
            for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
                QTextCharFormat text = format;
                // The first row is the header in this flat form too, marked by weight alone.
                if (row == cmark_node_first_child(node)) text.setFontWeight(QFont::DemiBold);
                startBlock(QTextBlockFormat(), text);
                // Keeps image() from treating a picture that fills a cell as a block image, here
                // and in the grid below.
                const bool outer = inTableCell_;
                inTableCell_ = true;
                for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
                    // Tabs stand between cells, not before the first, so three cells give two
                    // tabs.
                    if (cell != cmark_node_first_child(row)) cursor_.insertText(QStringLiteral("\t"), text);
                    inlines(cell, text);
                }
                inTableCell_ = outer;
            }
            return;
        }
        QTextTableFormat tableFormat;
        tableFormat.setBorder(1);
        tableFormat.setBorderBrush(theme_.tableBorder);
        tableFormat.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        tableFormat.setBorderCollapse(true);
        tableFormat.setCellSpacing(0);
        tableFormat.setTopMargin(theme_.table.above);
        tableFormat.setBottomMargin(theme_.table.below);
        tableFormat.setHeaderRowCount(1);
        tableFormat.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        inTable(tableFormat, rows, columns, [&](QTextTable& grid) {
            int r = 0;
            for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row), ++r) {
                int c = 0;
                for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell), ++c) {
                    QTextTableCellFormat cellFormat;
                    cellFormat.setLeftPadding(theme_.tableCellHorizontalInset);
                    cellFormat.setRightPadding(theme_.tableCellHorizontalInset);
                    cellFormat.setTopPadding(theme_.tableCellVerticalInset);
                    cellFormat.setBottomPadding(theme_.tableCellVerticalInset);
                    // Row 0 is the header and row 1 stays plain, so shading falls on rows 2, 4, 6
                    // and so on.
                    if (r > 0 && r % 2 == 0) cellFormat.setBackground(theme_.tableAlternateRow);
                    grid.cellAt(r, c).setFormat(cellFormat);
                    QTextCharFormat text = format;
                    // Set before inlines() runs, as inline code scales from it: 13 * 0.88 = 11.44
                    // gives 11 pixels in a cell.
                    setPixelSize(text, theme_.tableCellSize);
                    text.setFontWeight(r == 0 ? QFont::DemiBold : QFont::Normal);
                    // inlines() fills the block the cell came with, so startBlock() and fresh_
                    // play no part here; the cursor is placed anew for each cell.
                    cursor_ = grid.cellAt(r, c).firstCursorPosition();
                    const bool outer = inTableCell_;
                    inTableCell_ = true;
                    inlines(cell, text);
                    inTableCell_ = outer;
                }
            }
        });
    }

    template <typename Fill>
    void inFrame(const QTextFrameFormat& format, Fill fill) {
        // Starts a new block when the current one is in use, so the frame does not attach to the
        // text just written.
        if (!fresh_) cursor_.insertBlock(QTextBlockFormat(), base_);
        // Leaves the cursor inside the new frame, in its empty block, which is why fresh_ is set
        // next.
        QTextFrame* frame = cursor_.insertFrame(format);
        fresh_ = true;
        const int savedDepth = listDepth_;
        const int savedQuoteDepth = flatQuoteDepth_;
        // Indents count from the frame's own edge, so both depths restart at zero inside it.
        listDepth_ = 0;
        flatQuoteDepth_ = 0;
        // Unlike the list and quote depths, this one adds up across nesting, as block() and
        // table() compare it with the limit.
        ++frameDepth_;
        fill();
        --frameDepth_;
        listDepth_ = savedDepth;
        flatQuoteDepth_ = savedQuoteDepth;
        cursor_ = frame->lastCursorPosition();
        // The last position of a frame is still inside it; one character on is the block that
        // follows the frame.
        cursor_.movePosition(QTextCursor::NextCharacter);
        fresh_ = true;
        leaveListItemBlock();
    }

    template <typename Fill>
    void inTable(const QTextTableFormat& format, int rows, int columns, Fill fill) {
        if (!fresh_) cursor_.insertBlock(QTextBlockFormat(), base_);
        QTextTable* table = cursor_.insertTable(rows, columns, format);
        const int savedDepth = listDepth_;
        const int savedQuoteDepth = flatQuoteDepth_;
        const bool savedItem = pendingListItem_;
        listDepth_ = 0;
        flatQuoteDepth_ = 0;
        // The bullet belongs to the outer item. Held back here, it cannot be taken by text in a
        // cell, and it is put back for the blocks after the table.
        pendingListItem_ = false;
        ++frameDepth_;
        fill(*table);
        --frameDepth_;
        listDepth_ = savedDepth;
        flatQuoteDepth_ = savedQuoteDepth;
        pendingListItem_ = savedItem;
        cursor_ = table->lastCursorPosition();
        cursor_.movePosition(QTextCursor::NextCharacter);
        fresh_ = true;
        leaveListItemBlock();
    }

    // The block after a frame is plain text of the surrounding column, not a list entry.
    void leaveListItemBlock() {
        QTextBlockFormat plain;
        // Puts text after the frame at the indent of the list item or flat quote it belongs to,
        // one step per level.
        plain.setIndent(listDepth_ + flatQuoteDepth_);
        cursor_.setBlockFormat(plain);
        if (QTextList* list = cursor_.currentList()) list->remove(cursor_.block());
    }

    // Null before the first item and when the list is gone; startBlock() answers both by making a
    // new list.
    QTextList* currentList() const {
        return currentListIndex_ < 0 ? nullptr : qobject_cast<QTextList*>(document_.object(currentListIndex_));
    }

    // image() also asks this about table cells, as it passes whatever parent the node has; its
    // inTableCell_ check is what rules those out.
    static bool isLoneImage(cmark_node* paragraph) {
        cmark_node* child = cmark_node_first_child(paragraph);
        return child != nullptr && cmark_node_next(child) == nullptr && cmark_node_get_type(child) == CMARK_NODE_IMAGE;
    }

    // Collects the words without their styling, so a label with one bold word reads as ordinary
    // text. Recursion reaches text inside emphasis and links.
    static QString plainText(cmark_node* node) {
        QString text;
        for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
            if (cmark_node_get_type(child) == CMARK_NODE_TEXT || cmark_node_get_type(child) == CMARK_NODE_CODE) {
                text += textOf(cmark_node_get_literal(child));
            } else {
                text += plainText(child);
            }
        }
        return text;
    }

    // Each nested style copies the format it was given and adds to it, so a bold word inside a
    // link stays coloured and clickable, and the text after it has the old format again. No block
    // is started here: the caller must have placed the cursor.
    void inlines(cmark_node* parent, const QTextCharFormat& format) {
        for (cmark_node* node = cmark_node_first_child(parent); node != nullptr; node = cmark_node_next(node)) {
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT:
                cursor_.insertText(textOf(cmark_node_get_literal(node)), format);
                break;
            case CMARK_NODE_SOFTBREAK:
                // A soft break is just wrapping in the source, so the words on both sides need a
                // space between them.
                cursor_.insertText(QStringLiteral(" "), format);
                break;
            case CMARK_NODE_LINEBREAK:
                // A line separator breaks the line within the block, so no paragraph margin
                // appears.
                cursor_.insertText(QString(QChar::LineSeparator), format);
                break;
            case CMARK_NODE_CODE: {
                QTextCharFormat code = format;
                code.setFontFamilies(monospace_);
                // Follows the text around it: 14 * 0.88 = 12.32 gives 12 in a paragraph, 18 * 0.88
                // = 15.84 gives 16 in a second-level heading.
                setPixelSize(code, static_cast<int>(std::lround(pixelSize(format) * theme_.inlineCodeScale)));
                code.setBackground(theme_.inlineCodeBackground);
                cursor_.insertText(textOf(cmark_node_get_literal(node)), code);
                break;
            }
            case CMARK_NODE_EMPH: {
                QTextCharFormat emphasis = format;
                emphasis.setFontItalic(true);
                inlines(node, emphasis);
                break;
            }
            case CMARK_NODE_STRONG: {
                QTextCharFormat strong = format;
                strong.setFontWeight(theme_.strongWeight);
                inlines(node, strong);
                break;
            }
            case CMARK_NODE_LINK: {
                QTextCharFormat link = format;
                link.setAnchor(true);
                link.setAnchorHref(textOf(cmark_node_get_url(node)));
                link.setForeground(theme_.link);
                link.setToolTip(textOf(cmark_node_get_url(node)));
                inlines(node, link);
                break;
            }
            case CMARK_NODE_IMAGE:
                image(node, format);
                break;
            case CMARK_NODE_HTML_INLINE:
            case CMARK_NODE_CUSTOM_INLINE:
                break;  // never rendered
            default:
                if (isType(node, "strikethrough")) {
                    QTextCharFormat struck = format;
                    struck.setFontStrikeOut(true);
                    inlines(node, struck);
                } else {
                    // Unknown inline nodes add no style but keep their text.
                    inlines(node, format);
                }
                break;
            }
        }
    }

    void image(cmark_node* node, const QTextCharFormat& format) {
        const QString address = textOf(cmark_node_get_url(node));
        const QString label = plainText(node);
        const bool alone = isLoneImage(cmark_node_parent(node)) && !inTableCell_;
        // An empty provider counts as one that returns a null image, so the label is written in
        // place of the picture.
        const QImage picture = images_ ? images_(QUrl(address), label, alone) : QImage();
        if (picture.isNull()) {
            cursor_.insertText(label, format);
            return;
        }
        // The count makes each name unique within this render, so two pictures cannot share one
        // resource.
        const QString name = QStringLiteral("help-image:%1").arg(++imageCount_);
        document_.addResource(QTextDocument::ImageResource, QUrl(name), picture);
        QTextImageFormat imageFormat;
        imageFormat.setName(name);
        // Layout uses logical pixels: a picture 1360 pixels wide at a ratio of 2 takes 680. A
        // ratio of zero or less is read as 1 to keep the division valid.
        const qreal ratio = picture.devicePixelRatio() > 0 ? picture.devicePixelRatio() : 1;
        imageFormat.setWidth(picture.width() / ratio);
        imageFormat.setHeight(picture.height() / ratio);
        imageFormat.setToolTip(label);
        cursor_.insertImage(imageFormat);
    }

    QTextDocument& document_;
    const HelpMarkdownTheme& theme_;
    const ImageProvider& images_;
    QTextCursor cursor_;
    QTextCharFormat base_;
    QStringList monospace_;
    // True while the cursor stands in a block that is free to be taken over; a cleared document
    // starts with one.
    bool fresh_ = true;
    int listDepth_ = 0;
    int frameDepth_ = 0;      // frames and tables around the cursor
    int flatQuoteDepth_ = 0;  // quotes written without a frame of their own
    // Stays true for all blocks of an item and decides paragraph margins, while pendingListItem_
    // drops after the first block written.
    bool inListItem_ = false;
    bool pendingListItem_ = false;
    bool inTableCell_ = false;
    int currentListIndex_ = -1;
    QTextListFormat currentListFormat_;
    int imageCount_ = 0;

public:
    const QTextCharFormat& base() const { return base_; }
};

// The extensions register once per process.
void registerExtensions() {
    // Documents may be rendered on several threads at once, so the shared registration is guarded.
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

void render(const QString& markdown, QTextDocument& document, const HelpMarkdownTheme& theme,
            const ImageProvider& images) {
    registerExtensions();
    document.clear();
    QFont font = document.defaultFont();
    font.setPixelSize(theme.textSize);
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    // Pixels per indent step, so a list at depth 2 is indented by 44.
    document.setIndentWidth(22);

    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : {"table", "strikethrough", "autolink"}) {
        // The lookup needs the registration done above; an extension that is not found is skipped
        // and its syntax is not parsed.
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), extension);
        }
    }
    const QByteArray utf8 = markdown.toUtf8();
    cmark_parser_feed(parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
    // The document stays empty in this case, as it was cleared above.
    if (!root) return;

    // One edit for the whole text: Qt rescans every frame of the document at the end of each
    // edit that adds one, which made many quotes or tables cost the square of their number.
    QTextCursor edit(&document);
    // This cursor writes nothing; it opens the edit that the Writer's own cursor then works in, so
    // the matching end must follow once the writing is done.
    edit.beginEditBlock();
    Writer writer(document, theme, images);
    writer.blocks(root.get(), writer.base());
    edit.endEditBlock();
}

}  // namespace cobaltmere::app::HelpMarkdown
