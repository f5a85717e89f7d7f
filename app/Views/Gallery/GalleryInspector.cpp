/*
 * Builds the details column beside the grid as a tree of plain widgets that is thrown away and
 * made again whenever its input changes. A new selection, a new environment, a switch between
 * light and dark and the arrival of a verified date end in rebuild, which picks a page by the size
 * of the selection: none, one or several. Nothing on a page is updated in place, so colours, texts
 * and the items its buttons act on are fixed when the page is built. The verified date is read in
 * the background and is checked against the digest now shown before it is used.
 */
#include "Views/Gallery/GalleryInspector.h"

#include "Archive/Compaction.h"
#include "Archive/Export/AttachmentExport.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/Symbols.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Support/LinuxWording.h"
#include "Views/Attachments/DocumentChip.h"
#include "Views/Attachments/MediaThumbnail.h"
#include "Views/Attachments/VerificationGlyph.h"
#include "Views/Counted.h"
#include "Views/Gallery/GalleryModel.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QClipboard>
#include <QPointer>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

QString inspectorBytes(std::int64_t count) { return QString::fromStdString(archive::formatByteCount(count)); }

// An attachment without a state does not count as missing; the state has to be present and say so.
bool inspectorIsMissing(const archive::AttachmentInfo& attachment) { return attachment.state && *attachment.state == "missing"; }

QLabel* textLabel(const QString& text, QWidget* parent, int pixels = AttachmentPainting::calloutPixels,
                  QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    // Set before the text, because a label guesses the format by default and would draw a file or
    // contact name that contains tags as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(AttachmentPainting::font(pixels, weight));
    return label;
}

// Starts from a copy of the widget's palette, so its other roles stay as they were. Both text
// roles are set because labels draw with WindowText and buttons with ButtonText.
void setColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

// The icon is painted in the colour of the palette passed in and does not follow a later change of
// appearance; the rebuild in changeEvent makes a new one.
QPushButton* actionButton(const QString& text, const QString& symbol, QWidget* parent, const QPalette& palette) {
    auto* button = new QPushButton(text, parent);
    button->setIcon(QIcon(symbolPixmap(symbol, 16, AttachmentPainting::primary(palette), 2)));
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 4px 8px;"));
    return button;
}

// Keeps `shown` centred over `slot` (its sibling) whenever the slot moves or changes size.
class CentredOver final : public QObject {
public:
    // The slot is the parent, so the filter lives exactly as long as the widget it watches and
    // slot_ needs no guard. The shown widget is a sibling that may be destroyed first, which is
    // why it is held by a QPointer.
    CentredOver(QWidget* slot, QWidget* shown) : QObject(slot), slot_(slot), shown_(shown) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == slot_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) && shown_) {
            // The offset is negative when the shown widget is the wider one, which lets it reach
            // out on both sides. With a slot at x 16, 200 wide, and a chip 232 wide, the chip goes
            // to 16 + (200 - 232) / 2 = 0.
            shown_->move(slot_->x() + (slot_->width() - shown_->width()) / 2, slot_->y());
            // The chip is created before its slot, so the slot would otherwise lie above it and
            // take its mouse events.
            shown_->raise();
        }
        // The event is only observed; returning false lets the slot handle its own move or resize.
        return false;
    }

private:
    QWidget* slot_;
    QPointer<QWidget> shown_;
};

QPushButton* linkButton(const QString& text, QWidget* parent, int pixels = AttachmentPainting::calloutPixels) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(AttachmentPainting::font(pixels));
    // The colours are written into the style sheet as fixed names, so they hold for the appearance
    // the parent had when the button was made. The disabled rule keeps a link that cannot be used
    // from looking like one that can.
    const QColor violet = tokenColor(ColorToken::mereViolet, parent->palette());
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 0; text-align: left; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(violet.name(), AttachmentPainting::secondary(parent->palette()).name()));
    return button;
}

}  // namespace

QString GalleryInspector::kindName(const archive::AttachmentInfo& attachment) {
    const auto& kind = attachment.kind;
    if (kind == "image") return QStringLiteral("Photo");
    if (kind == "video") return QStringLiteral("Video");
    if (kind == "audio") return QStringLiteral("Audio");
    if (kind == "pdf") return QStringLiteral("PDF");
    if (kind == "contact") return QStringLiteral("Contact card");
    // Kinds without a name of their own fall through to the type identifier, and to "File" when
    // there is none.
    return attachment.uti ? QString::fromStdString(*attachment.uti) : QStringLiteral("File");
}

std::vector<std::pair<QString, QString>> GalleryInspector::rows(const archive::GalleryItem& item, const QString& conversation,
                                                                const std::optional<archive::ArchiveDate>& verifiedAt) {
    const auto& attachment = item.attachment;
    std::vector<std::pair<QString, QString>> result;
    // A missing attachment shows its total size marked as being on the phone, since there is no
    // archived size to speak of. Otherwise the archived byte count is used, and the total stands
    // in when that count is absent.
    result.emplace_back(QStringLiteral("Size"), inspectorIsMissing(attachment) ? inspectorBytes(attachment.totalBytes) + QStringLiteral(" on the phone")
                                                                      : inspectorBytes(attachment.byteCount.value_or(attachment.totalBytes)));
    result.emplace_back(QStringLiteral("Kind"), kindName(attachment));
    result.emplace_back(QStringLiteral("Conversation"), conversation);
    QString from;
    // The order of the tests matters: an own message is "You" whatever sender it carries, and the
    // sender is dereferenced only after the test for its absence. A contact name wins over the
    // address, which is formatted as a phone number.
    if (item.isFromMe) {
        from = QStringLiteral("You");
    } else if (!item.sender) {
        from = QStringLiteral("Unknown sender");
    } else if (item.sender->contactName) {
        from = QString::fromStdString(*item.sender->contactName);
    } else {
        from = QString::fromStdString(messagesource::PhoneNumberFormatter::format(item.sender->address));
    }
    result.emplace_back(QStringLiteral("From"), from);
    result.emplace_back(QStringLiteral("Sent"), DateText::dateAndTime(item.date));
    // The row is left out rather than shown empty, so it appears once the background read has
    // delivered a date.
    if (verifiedAt) result.emplace_back(QStringLiteral("Verified"), DateText::dateAndTime(*verifiedAt));
    if (attachment.isLivePhoto()) {
        const auto motion = attachment.livePhotoMotion();
        result.emplace_back(QStringLiteral("Live Photo"), motion ? QStringLiteral("Motion archived, ") + inspectorBytes(motion->byteCount.value_or(0))
                                                                 : QStringLiteral("Motion not in the archive"));
    }
    return result;
}

QString GalleryInspector::digestLines(const std::string& sha256) {
    QStringList lines;
    const QString digest = QString::fromStdString(sha256);
    // A digest of 64 characters gives four lines, starting at 0, 16, 32 and 48. When the length is
    // not a multiple of 16 the last line is shorter, and an empty digest gives an empty string.
    for (qsizetype start = 0; start < digest.size(); start += 16) lines << digest.mid(start, 16);
    return lines.join(QLatin1Char('\n'));
}

GalleryInspector::GalleryInspector(const GalleryModel& model, Actions actions, ReadExecutor& executor, QWidget* parent)
    : QWidget(parent),
      model_(model),
      actions_(std::move(actions)),
      executor_(executor),
      environment_(std::make_shared<const AttachmentEnvironment>()) {
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    // With the selection still empty this builds the prompt, so content_ is set before any other
    // method runs.
    rebuild();
}

GalleryInspector::~GalleryInspector() = default;

void GalleryInspector::setSelection(std::vector<archive::GalleryItem> selection, std::shared_ptr<archive::ArchiveReader> reader) {
    // The same selection from the same reader keeps the page as it is, with its scroll position
    // and the picture already loaded.
    if (selection == selection_ && reader == reader_) return;
    selection_ = std::move(selection);
    reader_ = std::move(reader);
    // Has a value for exactly one attachment that has a digest. With none or several, or without a
    // digest, it is empty, and the test below then clears an old date.
    const std::optional<std::string> digest =
        selection_.size() == 1 ? selection_.front().attachment.sha256 : std::optional<std::string>();
    if (digest != verifiedFor_) {
        // Noted before the read starts, because the callback compares its own digest with this one
        // to tell whether its answer is still wanted.
        verifiedFor_ = digest;
        verifiedAt_.reset();
        if (digest && reader_) {
            // The parameter was moved from above, so the copy is taken from the member. The read's
            // lambda holds it, which keeps the reader alive until the read is done even if the
            // selection moves on to another reader.
            auto reader = reader_;
            runRead<std::optional<archive::ArchiveDate>>(
                this, [reader, digest] { return archive::AttachmentExport::verifiedDate(*reader, *digest); },
                [this, digest](ReadResult<std::optional<archive::ArchiveDate>> result) {
                    // Still the same attachment, and the read gave a date: show it; else leave the row out.
                    if (digest != verifiedFor_ || !result.succeeded() || !*result.value) return;
                    verifiedAt_ = *result.value;
                    rebuild();
                },
                executor_);
        }
    }
    // The page is built at once without waiting for the date; the callback builds it a second time
    // if a date arrives.
    rebuild();
}

void GalleryInspector::setAttachmentEnvironment(std::shared_ptr<const AttachmentEnvironment> environment) {
    // Null means that no archive is open and becomes an environment without a root, which keeps
    // the pointer valid for the previews.
    if (!environment) environment = std::make_shared<const AttachmentEnvironment>();
    if (environment == environment_) return;
    environment_ = std::move(environment);
    rebuild();
}

bool GalleryInspector::isPreviewLoading() const {
    // Without a root no picture can arrive, so a placeholder then does not count as loading. A
    // document chip does not count either, as picturePreview_ is set for photos and videos with a
    // verified copy only.
    return picturePreview_ && environment_->root && picturePreview_->face() == MediaThumbnail::Face::placeholder;
}

void GalleryInspector::copyDigest() {
    // With no single attachment, or one without a digest, the clipboard keeps what it held.
    if (selection_.size() != 1 || !selection_.front().attachment.sha256) return;
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        // The digest is copied as one unbroken string, not in the lines of 16 shown on the page.
        clipboard->setText(QString::fromStdString(*selection_.front().attachment.sha256));
    }
}

void GalleryInspector::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Palette changes that stay on the same side of light and dark are ignored. When the side
    // flips, the page has to be made again, since its icons and text colours were painted for the
    // old one.
    if (event->type() == QEvent::PaletteChange && isDarkAppearance(palette()) != builtDark_) rebuild();
}

// Replaces the whole page. The members that point into the old one are cleared before the new one
// is built, and the build methods fill content_, which must be a fresh widget without a layout.
void GalleryInspector::rebuild() {
    builtDark_ = isDarkAppearance(palette());
    if (content_) {
        outer_->removeWidget(content_);
        // Deletion waits for the event loop, because a button on this page may have caused the
        // change and still be inside its click. Hiding it keeps the old page from showing beside
        // the new one until then.
        content_->deleteLater();
        content_->hide();
    }
    // Both point into the page being deleted. Only buildOne sets them again, so with no or several
    // attachments they stay null.
    preview_ = nullptr;
    picturePreview_ = nullptr;
    content_ = new QWidget(this);
    outer_->addWidget(content_);
    if (selection_.empty()) {
        buildNone();
    } else if (selection_.size() == 1) {
        buildOne(selection_.front());
    } else {
        buildSeveral();
    }
    // A child created while its parent is already on screen starts out hidden.
    content_->show();
}

void GalleryInspector::buildNone() {
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    // This stretch and the one at the end share the spare height equally, which centres the prompt
    // vertically.
    column->addStretch(1);
    auto* symbol = new QLabel(content_);
    symbol->setPixmap(symbolPixmap(QStringLiteral("photo.on.rectangle.angled"), 40, AttachmentPainting::secondary(palette()), 2));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);
    auto* title = textLabel(QStringLiteral("No selection"), content_, AttachmentPainting::title2Pixels - 5, QFont::DemiBold);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* message = textLabel(QStringLiteral("Select an attachment to see its details."), content_);
    message->setAlignment(Qt::AlignCenter);
    setColour(message, AttachmentPainting::secondary(palette()));
    column->addWidget(message);
    column->addStretch(1);
}

namespace {

// Adds the three buttons that act on the whole selection, for one attachment or several. The
// callbacks take no arguments, so what they act on is decided by whoever supplied them.
void addInspectorActions(QVBoxLayout* column, QWidget* parent, const GalleryInspector::Actions& actions, bool disabled) {
    auto* box = new QVBoxLayout;
    box->setSpacing(6);
    const std::pair<QString, QString> entries[] = {{linuxWording(QStringLiteral("Quick Look")), QStringLiteral("eye")},
                                                   {QStringLiteral("Show in Folder"), QStringLiteral("folder")},
                                                   {QStringLiteral("Export\u2026"), QStringLiteral("square.and.arrow.up")}};
    // Matched to the entries by position, so an entry added, removed or moved in one array needs
    // the same change in the other, and in the loop's bound.
    const std::function<void()> calls[] = {actions.quickLook, actions.reveal, actions.exportSelection};
    for (int index = 0; index < 3; ++index) {
        auto* button = actionButton(entries[index].first, entries[index].second, parent, parent->palette());
        button->setEnabled(!disabled);
        // The connection keeps its own copy of the callback, so the local array may go out of
        // scope. With the page as context, the connection ends when the page is deleted.
        QObject::connect(button, &QPushButton::clicked, parent, calls[index]);
        box->addWidget(button);
    }
    column->addLayout(box);
}

}  // namespace

void GalleryInspector::buildSeveral() {
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(textLabel(counted(static_cast<std::int64_t>(selection_.size()), QStringLiteral("attachment"),
                                        QStringLiteral("attachments")) +
                                    QStringLiteral(" selected"),
                                content_, 15, QFont::DemiBold));
    std::int64_t total = 0;
    std::int64_t missing = 0;
    for (const auto& item : selection_) {
        // Only bytes in the archive are counted: an attachment without an archived size adds 0.
        // Sizes of 100, none and 50 give 150.
        total += item.attachment.byteCount.value_or(0);
        if (inspectorIsMissing(item.attachment)) ++missing;
    }
    auto* size = textLabel(inspectorBytes(total) + QStringLiteral(" in the archive"), content_);
    setColour(size, AttachmentPainting::secondary(palette()));
    column->addWidget(size);
    if (missing > 0) {
        // The verb is passed as the counted word, so the sentence agrees with the number: one
        // "is", several "are".
        auto* note = textLabel(counted(missing, QStringLiteral("is"), QStringLiteral("are")) +
                                   QStringLiteral(" not in the last backup and cannot be exported"),
                               content_);
        const QColor warning = tokenColor(ColorToken::warningTint, palette());
        setColour(note, warning);
        auto* noteRow = new QHBoxLayout;
        noteRow->setSpacing(6);
        auto* cloud = new QLabel(content_);
        cloud->setPixmap(symbolPixmap(QStringLiteral("icloud.slash"), 14, warning, 2));
        noteRow->addWidget(cloud, 0, Qt::AlignTop);
        noteRow->addWidget(note, 1);
        column->addLayout(noteRow);
    }
    addInspectorActions(column, content_, actions_, false);
    column->addStretch(1);
}

void GalleryInspector::buildOne(const archive::GalleryItem& item) {
    const auto& attachment = item.attachment;
    auto* scroll = new QScrollArea(content_);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page takes the width of the viewport, so long names and values wrap. Together with the
    // horizontal scroll bar being off, this makes the column scroll up and down only.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(scroll);
    page->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // Photos and videos with a verified copy show their picture; everything else its chip,
    // which says what the file is and why it is not drawn.
    if ((attachment.kind == "image" || attachment.kind == "video") && attachment.isVerified) {
        // The same widget is kept under both pointers: preview_ for callers that want either sort
        // of preview, picturePreview_ for isPreviewLoading, which needs the picture's own state.
        picturePreview_ = new MediaThumbnail(attachment, false, 240, true, environment_, page);
        preview_ = picturePreview_;
        column->addWidget(preview_, 0, Qt::AlignLeft);
    } else {
        // The chip keeps its width, a little more than the column between the insets: it is
        // centred over a slot of its height and reaches into the insets rather than being cut
        // or widening everything below it.
        preview_ = new DocumentChip(attachment, false, false, environment_, page);
        auto* slot = new QWidget(page);
        slot->setFixedHeight(preview_->height());
        slot->setMinimumWidth(0);
        // The chip is in no layout; this filter is what places it, from the slot's first move or
        // resize onwards. The filter belongs to the slot and is deleted with it.
        slot->installEventFilter(new CentredOver(slot, preview_));
        column->addWidget(slot);
    }

    auto* name = textLabel(QString::fromStdString(AttachmentFiles::fileName(attachment)), page, 13, QFont::DemiBold);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(name);

    const auto description = VerificationGlyph::describe(attachment);
    const QColor tint = tokenColor(description.tint, palette());
    // Both conditions are needed: the wording about an attachment that is gone from the phone is
    // used only when the copy in the archive is verified.
    const bool notOnPhone = attachment.isArchivedNotOnPhone() && attachment.isVerified;
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    auto* statusSymbol = new QLabel(page);
    statusSymbol->setPixmap(symbolPixmap(description.symbol, 14, tint, 2));
    statusRow->addWidget(statusSymbol, 0, Qt::AlignTop);
    // Being kept though gone from the phone comes first, then missing from the backup, then the
    // general label. The symbol and tint come from the description in each case, so only the words
    // differ.
    const QString statusText = notOnPhone          ? TranscriptFormat::archivedNotOnPhone()
                               : inspectorIsMissing(attachment) ? QStringLiteral("Not in the last backup")
                                                       : description.label;
    auto* status = textLabel(statusText, page, AttachmentPainting::calloutPixels, QFont::Medium);
    setColour(status, tint);
    statusRow->addWidget(status, 1);
    column->addLayout(statusRow);
    if (notOnPhone) {
        auto* help = textLabel(TranscriptFormat::archivedNotOnPhoneHelp(), page, AttachmentPainting::captionPixels);
        setColour(help, AttachmentPainting::secondary(palette()));
        column->addWidget(help);
    }

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    int line = 0;
    for (const auto& [label, value] : rows(item, model_.conversationName(item), verifiedAt_)) {
        auto* key = textLabel(label, page);
        key->setAlignment(Qt::AlignRight | Qt::AlignTop);
        // One fixed width for the labels makes the values start at the same place on each row,
        // while the stretch on column 1 gives them the remaining width.
        key->setFixedWidth(88);
        setColour(key, AttachmentPainting::secondary(palette()));
        auto* shown = textLabel(value, page);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(key, line, 0, Qt::AlignTop);
        grid->addWidget(shown, line, 1, Qt::AlignTop);
        ++line;
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    // Without a digest the whole block is left out, Copy button included, so copyDigest has
    // something to copy whenever the button is there.
    if (attachment.sha256) {
        auto* block = new QVBoxLayout;
        block->setSpacing(2);
        auto* header = new QHBoxLayout;
        auto* title = textLabel(QStringLiteral("SHA-256"), page, AttachmentPainting::captionPixels);
        setColour(title, AttachmentPainting::secondary(palette()));
        header->addWidget(title);
        header->addStretch(1);
        auto* copy = linkButton(QStringLiteral("Copy"), page, AttachmentPainting::captionPixels);
        copy->setToolTip(QStringLiteral("Copy the SHA-256 on one line"));
        connect(copy, &QPushButton::clicked, this, &GalleryInspector::copyDigest);
        header->addWidget(copy);
        block->addLayout(header);
        auto* digest = new QLabel(page);
        digest->setTextFormat(Qt::PlainText);
        digest->setText(digestLines(*attachment.sha256));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(AttachmentPainting::captionPixels);
        digest->setFont(mono);
        digest->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Assistive technology gets the digest as one string instead of the broken lines.
        digest->setAccessibleName(QStringLiteral("SHA-256 ") + QString::fromStdString(*attachment.sha256));
        block->addWidget(digest);
        column->addLayout(block);
    }

    // Quick Look, Show in Folder and Export need a verified copy, so they are disabled without
    // one.
    addInspectorActions(column, page, actions_, !attachment.isVerified);
    if (attachment.isLivePhoto()) {
        auto* play = actionButton(QStringLiteral("Play Live Photo"), QStringLiteral("livephoto.play"), page, palette());
        // The button stays visible but disabled when the still is archived without its motion, in
        // line with the "Motion not in the archive" row.
        play->setEnabled(attachment.livePhotoMotion().has_value());
        // The attachment is captured by value, because the reference leads into selection_, which
        // a later setSelection replaces while this page may still be waiting for its deletion.
        connect(play, &QPushButton::clicked, this, [this, attachment] { actions_.playLive(attachment); });
        column->addWidget(play);
    }
    auto* show = linkButton(QStringLiteral("Show in Conversation"), page);
    // An attachment that belongs to no chat has no conversation to open. The item is captured by
    // value for the same reason as the attachment above.
    show->setEnabled(item.chatID.has_value());
    connect(show, &QPushButton::clicked, this, [this, item] { actions_.showInConversation(item); });
    column->addWidget(show);
    column->addStretch(1);

    // Done once the page has its layout, as a scroll area expects; the scroll area then owns the
    // page.
    scroll->setWidget(page);
    auto* fill = new QVBoxLayout(content_);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(scroll);
}

}  // namespace cobaltmere::app
