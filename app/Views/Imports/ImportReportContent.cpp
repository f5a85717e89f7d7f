/*
 * Lays out the outcome of one import as a scrolling page, built once in the constructor from a
 * report and its list of problems. Header, four summary tiles, an optional failure line and the
 * titled tables are appended to one column layout, so the order of the calls is the order on
 * screen. Small helpers make the labels, icons and rows, while static rules decide which counts
 * deserve a mark and in which colour. The page holds a snapshot: nothing here updates the numbers
 * later, and a palette change only recolours the secondary texts.
 */
#include "Views/Imports/ImportReportContent.h"

#include "Archive/Compaction.h"
#include "Import/ImportProgress.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Imports/ImportTimeline.h"
#include "Views/Imports/ImportWording.h"
#include "Views/Imports/SecondaryText.h"

#include <QEvent>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Groups digits by the user's locale, so 1234567 reads 1,234,567 in US English.
QString reportGrouped(std::int64_t value) { return QLocale().toString(static_cast<qlonglong>(value)); }

// Every text label on the page made here goes through this, so the plain text rule below holds for
// all of them. The size is in pixels, not points, and must be above zero for Qt to accept it. The
// parent owns the label.
QLabel* label(const QString& text, int pixelSize, QWidget* parent, bool semibold = false) {
    auto* shown = new QLabel(parent);
    // Device names, identifiers and reasons come from the backup: never markup.
    shown->setTextFormat(Qt::PlainText);
    shown->setText(text);
    QFont font = shown->font();
    font.setPixelSize(pixelSize);
    if (semibold) font.setWeight(QFont::DemiBold);
    shown->setFont(font);
    return shown;
}

// Picks the light or dark colour from the label's palette at the moment of the call. A later
// switch of appearance is handled by changeEvent.
void makeSecondary(QLabel* shown) { markSecondary(shown, isDarkAppearance(shown->palette())); }

// Passes the widget's device pixel ratio along, so that the pixmap can be rendered for the density
// of the screen the widget is on.
QPixmap symbol(const QString& name, int size, const QColor& color, const QWidget& widget) {
    return symbolPixmap(name, size, color, widget.devicePixelRatioF());
}

// A tile: the symbol and the number over the label, on a faint rounded card.
class SummaryTile final : public QWidget {
public:
    SummaryTile(const ImportReportContent::Tile& tile, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("summaryTile"));
        const bool dark = isDarkAppearance(palette());
        // A tile without a tint gets the neutral secondary colour, which is how a count of zero
        // missing attachments stays quiet.
        const QColor tint = tile.tint ? tokenColor(*tile.tint, dark) : systemColors(dark).secondaryLabel;
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 8);
        column->setSpacing(2);
        auto* top = new QHBoxLayout;
        top->setSpacing(4);
        auto* icon = new QLabel(this);
        icon->setPixmap(symbol(tile.symbol, 14, tint, *this));
        auto* value = label(reportGrouped(tile.value), 15, this, true);
        value->setObjectName(QStringLiteral("tileValue"));
        top->addWidget(icon);
        top->addWidget(value, 1);
        column->addLayout(top);
        auto* text = label(tile.label, 11, this);
        text->setObjectName(QStringLiteral("tileLabel"));
        // Four tiles share the width of the page, so a longer label has to wrap instead of forcing
        // the page wider.
        text->setWordWrap(true);
        makeSecondary(text);
        column->addWidget(text);
        // Number and label are separate widgets; joining them here gives assistive tools one
        // phrase, such as "12 new messages".
        setAccessibleName(reportGrouped(tile.value) + QLatin1Char(' ') + tile.label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The palette is read at each paint, so the card follows a change of appearance without
        // any stored colour. At 4% opacity the text colour gives only a slight tint over the
        // background.
        QColor fill = systemColors(isDarkAppearance(palette())).label;
        fill.setAlphaF(0.04);
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(card, fill);
    }
};

// A titled group of label / value rows.
class FormSection {
public:
    FormSection(const QString& title, QVBoxLayout* into, QWidget* parent) : parent_(parent) {
        // An empty title leaves out both the header and the gap above it; the frame is added
        // either way.
        if (!title.isEmpty()) {
            auto* header = label(title, 13, parent, true);
            header->setObjectName(QStringLiteral("sectionHeader"));
            into->addSpacing(6);
            into->addWidget(header);
        }
        auto* frame = new QFrame(parent);
        frame->setFrameShape(QFrame::StyledPanel);
        grid_ = new QGridLayout(frame);
        grid_->setContentsMargins(12, 8, 12, 8);
        grid_->setHorizontalSpacing(12);
        grid_->setVerticalSpacing(6);
        // The name column takes all spare width, which pushes the values to the right edge.
        grid_->setColumnStretch(0, 1);
        into->addWidget(frame);
        frame_ = frame;
    }
    QWidget* frame() const { return frame_; }
    void add(const QString& name, QWidget* value) {
        // A new QGridLayout already reports one row, so the first call fills row 1 and row 0 stays
        // empty. The timeline section relies on this: its chart goes into row 0 and a later row
        // lands below it.
        const int row = grid_->rowCount();
        grid_->addWidget(label(name, 12, frame_), row, 0);
        grid_->addWidget(value, row, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
    void addText(const QString& name, const QString& value) { add(name, label(value, 12, frame_)); }
    // A flag is a request, not a guarantee: the icon appears only from a value of 1. "Failed
    // verification" with 0 shows a bare 0, with 2 it shows the failure icon before the 2. Callers
    // can therefore pass a fixed flag without testing the count first.
    void addCount(const QString& name, std::int64_t value, std::optional<ImportReportContent::Flag> flag) {
        auto* cell = new QWidget(frame_);
        auto* row = new QHBoxLayout(cell);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        if (flag && value >= 1) {
            auto* icon = new QLabel(cell);
            icon->setObjectName(QStringLiteral("flag"));
            // The pixmap does not carry the name of its symbol, so the name is kept on the widget
            // as a property.
            icon->setProperty("symbol", ImportReportContent::symbolOf(*flag));
            icon->setPixmap(symbol(ImportReportContent::symbolOf(*flag), 13,
                                   tokenColor(ImportReportContent::tintOf(*flag), isDarkAppearance(cell->palette())),
                                   *cell));
            row->addWidget(icon);
        }
        auto* number = label(reportGrouped(value), 12, cell);
        number->setObjectName(QStringLiteral("count"));
        row->addWidget(number);
        add(name, cell);
    }
    // For content that is not a name and value pair; row 0 is free for it.
    QGridLayout* grid() const { return grid_; }

private:
    QWidget* parent_;
    QWidget* frame_;
    QGridLayout* grid_;
};

}  // namespace

// There is no default case, so a compiler can warn when a new flag is added without a symbol. Keep
// it in step with tintOf, since addCount uses both for the same icon.
QString ImportReportContent::symbolOf(Flag flag) {
    switch (flag) {
    case Flag::verified: return QStringLiteral("checkmark.seal.fill");
    case Flag::warning: return QStringLiteral("text.badge.xmark");
    case Flag::missing: return QStringLiteral("icloud.slash");
    case Flag::failure: return QStringLiteral("xmark.octagon.fill");
    }
    return {};
}

ColorToken ImportReportContent::tintOf(Flag flag) {
    switch (flag) {
    case Flag::verified: return ColorToken::verifiedTint;
    // Warning and missing share a colour, so only the symbol tells them apart.
    case Flag::warning:
    case Flag::missing: return ColorToken::warningTint;
    case Flag::failure: return ColorToken::errorTint;
    }
    return ColorToken::warningTint;
}

// The order of the returned tiles is their order on screen, left to right in a left-to-right
// layout. The first three come from the report's counts, the last from the list of problems: 3
// problems and 5 notes show "3 problems", 0 and 5 show "5 notes", and an empty list shows "0
// problems".
std::vector<ImportReportContent::Tile> ImportReportContent::tiles(
    const archive::ImportReport& report, const std::vector<archive::ImportReport::Problem>& problems) {
    // One problem of severity "error" is enough to colour the last tile; warnings and notes alone
    // leave it neutral.
    const bool anyError = std::any_of(problems.begin(), problems.end(),
                                      [](const archive::ImportReport::Problem& problem) { return problem.severity == "error"; });
    // The same split as the toast's: warnings and errors are problems, the rest notes.
    const auto notes = static_cast<std::int64_t>(std::count_if(
        problems.begin(), problems.end(), [](const archive::ImportReport::Problem& problem) { return isNote(problem.severity); }));
    // The size is made signed before the subtraction. Notes are counted from the same list, so the
    // result cannot drop below zero.
    const auto problemCount = static_cast<std::int64_t>(problems.size()) - notes;
    // Notes take over the tile only when there is nothing worse to report; otherwise they are left
    // out of its number.
    const bool onlyNotes = problemCount == 0 && notes > 0;
    const std::int64_t shown = onlyNotes ? notes : problemCount;
    const QString word = onlyNotes ? (notes == 1 ? QStringLiteral("note") : QStringLiteral("notes"))
                                   : (problemCount == 1 ? QStringLiteral("problem") : QStringLiteral("problems"));
    return {
        {report.counts.messagesNew, QStringLiteral("new messages"), QStringLiteral("bubble.left.and.bubble.right"),
         ColorToken::mereViolet},
        {report.counts.attachmentsVerified, QStringLiteral("attachments verified"), QStringLiteral("checkmark.seal.fill"),
         ColorToken::verifiedTint},
        {report.counts.attachmentsMissing, QStringLiteral("missing from the backup"), QStringLiteral("icloud.slash"),
         report.counts.attachmentsMissing >= 1 ? std::optional(ColorToken::warningTint) : std::nullopt},
        {shown, word, QStringLiteral("list.bullet.rectangle"),
         anyError ? std::optional(ColorToken::errorTint) : std::nullopt},
    };
}

// Reading fewer messages than the source holds is notable only for a run that completed, since a
// run with another status may have ended early. A completed run with 980 of 1000 gets the warning;
// 1000 of 1000 gets none.
std::optional<ImportReportContent::Flag> ImportReportContent::readFlag(const archive::ImportReport& report) {
    if (report.status == archive::ImportReport::Status::completed &&
        report.counts.messagesRead < report.counts.messagesInSource) {
        return Flag::warning;
    }
    return std::nullopt;
}

// The report is moved into report_, so the body must read report_ and not the parameter. The list
// of problems is used only while the page is built and is not kept, whereas the groups are shared
// with the problems section. problemCount includes the notes.
ImportReportContent::ImportReportContent(archive::ImportReport report, std::size_t problemCount,
                                         std::shared_ptr<const ProblemGroups> groups,
                                         const std::vector<archive::ImportReport::Problem>& problems,
                                         std::function<void()> onExport, QWidget* parent)
    : QScrollArea(parent), report_(std::move(report)) {
    setObjectName(QStringLiteral("importReport"));
    // Lets the page follow the width of the viewport, which the wrapping labels need.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Has no parent yet; setWidget at the end hands it to the scroll area.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("importReportPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(8);
    const bool dark = isDarkAppearance(palette());
    // Refers to the stored report, not to the moved-from argument.
    const auto& counts = report_.counts;

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->setContentsMargins(0, 4, 0, 4);
    const StatusStyle style = importStatusStyle(std::string(archive::toText(report_.status)));
    auto* glyph = new QLabel(page);
    glyph->setPixmap(symbol(style.symbol, 30, tokenColor(style.tint, dark), *page));
    glyph->setAccessibleName(style.label);
    header->addWidget(glyph);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = label(reportTitle(report_), 15, page, true);
    title->setObjectName(QStringLiteral("reportTitle"));
    auto* subtitle = label(reportSubtitle(report_), 12, page);
    subtitle->setObjectName(QStringLiteral("reportSubtitle"));
    makeSecondary(subtitle);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    // An empty function means that exporting is not offered, and no button is made.
    if (onExport) {
        exportButton_ = new QPushButton(QStringLiteral("Export Report\u2026"), page);
        exportButton_->setObjectName(QStringLiteral("exportReportButton"));
        exportButton_->setToolTip(QStringLiteral("Save this report as JSON"));
        // Captures the function by value, because the click comes long after the constructor's
        // argument is gone.
        connect(exportButton_, &QPushButton::clicked, this, [onExport] { onExport(); });
        header->addWidget(exportButton_);
    }
    column->addLayout(header);

    auto* summary = new QHBoxLayout;
    summary->setSpacing(12);
    // Equal stretch factors share the width evenly among the tiles, whatever the length of their
    // numbers.
    for (const Tile& tile : tiles(report_, problems)) summary->addWidget(new SummaryTile(tile, page), 1);
    column->addLayout(summary);

    if (const auto notice = reportFailureNotice(report_)) {
        auto* line = new QWidget(page);
        line->setObjectName(QStringLiteral("failureNotice"));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 6, 0, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(line);
        icon->setPixmap(symbol(QStringLiteral("xmark.octagon.fill"), 14, tokenColor(ColorToken::errorTint, dark), *line));
        auto* text = label(*notice, 12, line);
        text->setWordWrap(true);
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        column->addWidget(line);
    }

    // Appends the section at the column's current end, so its place depends on when this is
    // called. The two conditions on problemCount exclude each other, so it runs exactly once: near
    // the top when there is something to read, after all the tables when there is not.
    auto addProblems = [&] {
        column->addSpacing(6);
        const auto notes = static_cast<std::size_t>(std::count_if(
            problems.begin(), problems.end(), [](const archive::ImportReport::Problem& problem) { return isNote(problem.severity); }));
        // Splits the total into problems and notes: 8 with 5 notes gives 3 and 5. Both are
        // unsigned, so the min keeps a total smaller than the notes at 0 instead of wrapping round
        // to a huge number.
        problemsSection_ = new ImportProblemsSection(problemCount - std::min(notes, problemCount), groups, page, notes);
        column->addWidget(problemsSection_);
    };
    if (problemCount > 0) addProblems();

    FormSection messages(QStringLiteral("Messages"), column, page);
    messages.addCount(QStringLiteral("In the backup"), counts.messagesInSource, std::nullopt);
    // The only row whose flag depends on a comparison with another count; the other flags are
    // fixed and hinge on their own value.
    messages.addCount(QStringLiteral("Read"), counts.messagesRead, readFlag(report_));
    messages.addCount(QStringLiteral("New to the archive"), counts.messagesNew, std::nullopt);
    messages.addCount(QStringLiteral("Already archived"), counts.messagesSeenBefore, std::nullopt);
    messages.addCount(QStringLiteral("Edited, new versions kept"), counts.versionsAppended, std::nullopt);
    messages.addCount(QStringLiteral("Bodies read from rich text"), counts.bodiesDecodedFromAttributedBody, std::nullopt);
    messages.addCount(QStringLiteral("Empty messages"), counts.bodiesEmpty, std::nullopt);
    messages.addCount(QStringLiteral("Bodies that could not be read"), counts.bodiesUndecodable, Flag::warning);
    messages.addCount(QStringLiteral("Bodies missing"), counts.bodiesMissing, Flag::warning);

    FormSection kinds(QStringLiteral("Kinds of message"), column, page);
    kinds.addCount(QStringLiteral("Tapbacks"), counts.tapbacks, std::nullopt);
    kinds.addCount(QStringLiteral("Replies"), counts.replies, std::nullopt);
    kinds.addCount(QStringLiteral("Stickers"), counts.stickers, std::nullopt);
    kinds.addCount(QStringLiteral("System events"), counts.systemEvents, std::nullopt);
    kinds.addCount(QStringLiteral("App messages"), counts.appMessages, std::nullopt);
    kinds.addCount(QStringLiteral("Audio messages"), counts.audioMessages, std::nullopt);
    kinds.addCount(QStringLiteral("Locations"), counts.locations, std::nullopt);
    // The run counts the links of the versions it wrote, so a re-import shows few; the sidebar
    // counts every link in the archive.
    kinds.addCount(QStringLiteral("New links"), counts.links, std::nullopt);
    kinds.addCount(QStringLiteral("New conversations"), counts.chatsNew, std::nullopt);
    kinds.addCount(QStringLiteral("Contacts read"), counts.contactsSnapshotted, std::nullopt);

    FormSection attachments(QStringLiteral("Attachments"), column, page);
    attachments.addCount(QStringLiteral("In the backup"), counts.attachmentsInSource, std::nullopt);
    attachments.addCount(QStringLiteral("Copied and verified"), counts.attachmentsVerified, Flag::verified);
    attachments.addCount(QStringLiteral("Already archived"), counts.attachmentsAlreadyArchived, std::nullopt);
    attachments.addCount(QStringLiteral("Same file as another"), counts.attachmentsDeduplicated, std::nullopt);
    attachments.addCount(QStringLiteral("Missing from the backup"), counts.attachmentsMissing, Flag::missing);
    attachments.addCount(QStringLiteral("App payloads (verified, not shown)"), counts.attachmentsHidden, std::nullopt);
    attachments.addCount(QStringLiteral("Empty files"), counts.attachmentsZeroBytes, Flag::warning);
    attachments.addCount(QStringLiteral("Failed verification"), counts.attachmentsHashMismatch, Flag::failure);
    attachments.addCount(QStringLiteral("Could not be copied"), counts.attachmentsCopyFailed, Flag::failure);
    attachments.addText(QStringLiteral("Copied"), QString::fromStdString(archive::formatByteCount(counts.bytesCopied)));
    attachments.addText(QStringLiteral("Verified"), QString::fromStdString(archive::formatByteCount(counts.bytesVerified)));
    attachments.addText(QStringLiteral("Missing"), QString::fromStdString(archive::formatByteCount(counts.bytesMissing)));

    FormSection timeline(QStringLiteral("Timeline"), column, page);
    auto* chart = new ImportTimeline(report_.timing, report_.backup.encrypted, timeline.frame());
    // Spans the name and value columns in the row that add() leaves free.
    timeline.grid()->addWidget(chart, 0, 0, 1, 2);
    // Without a measured throughput the row is left out instead of showing zero. Otherwise 41.27
    // reads "41.3 MB/s" in an English locale.
    if (report_.timing.attachmentThroughputMBps > 0) {
        timeline.addText(QStringLiteral("Attachment throughput"),
                         QLocale().toString(report_.timing.attachmentThroughputMBps, 'f', 1) + QStringLiteral(" MB/s"));
    }

    const auto& backup = report_.backup;
    FormSection details(QStringLiteral("Backup"), column, page);
    details.addText(QStringLiteral("Device"),
                    backup.deviceName ? QString::fromStdString(*backup.deviceName) : QStringLiteral("iPhone"));
    if (backup.productType) details.addText(QStringLiteral("Model"), QString::fromStdString(*backup.productType));
    if (backup.iosVersion) details.addText(QStringLiteral("iOS"), QString::fromStdString(*backup.iosVersion));
    if (backup.backupDate) details.addText(QStringLiteral("Backed up"), abbreviatedDateTime(*backup.backupDate));
    details.addText(QStringLiteral("Encrypted"), backup.encrypted ? QStringLiteral("Yes") : QStringLiteral("No"));
    auto* identifier = label(QString::fromStdString(backup.udid), 12, details.frame());
    QFont mono = identifier->font();
    mono.setFamily(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font where no family of that name is installed.
    mono.setStyleHint(QFont::Monospace);
    identifier->setFont(mono);
    // Makes the identifier selectable, so it can be copied instead of retyped.
    identifier->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details.add(QStringLiteral("Identifier"), identifier);
    details.addText(QStringLiteral("App version"), QString::fromStdString(report_.appVersion));

    if (problemCount == 0) addProblems();
    // Takes up spare height in a tall window, so the sections stay packed at the top.
    column->addStretch(1);
    // Comes last because QScrollArea expects the widget's layout to be in place when it is set.
    // The scroll area owns the page from here on.
    setWidget(page);
}

// Secondary labels were given their colour explicitly when they were built, so a switch between
// light and dark has to reapply it. The event still goes to the base class, which does its own
// handling.
void ImportReportContent::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) recolourSecondaryTexts(*this);
    QScrollArea::changeEvent(event);
}

}  // namespace cobaltmere::app
