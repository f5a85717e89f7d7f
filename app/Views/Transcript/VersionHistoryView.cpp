/*
 * Shows a message's versions by moving through idle, loading, and then loaded or failed. The first
 * show event starts the load, which puts up a spinner and hands the load function a callback; the
 * result comes back through that callback and replaces the spinner with entries, a note that there
 * are none, or a failure text with a retry button. Each change of state empties the layout before
 * filling it again and ends by announcing new geometry. Labels carry their colour role as a
 * property, so a palette change can recolour them without another read.
 */
#include "Views/Transcript/VersionHistoryView.h"

#include "Support/ActivitySpinner.h"
#include "Views/Transcript/MessageRowStyle.h"
#include "Views/Transcript/VersionHistoryText.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace cobaltmere::app {
namespace {

constexpr int kMaxWidth = 360;
constexpr int kHistoryInset = 10;

}  // namespace

VersionHistoryView::VersionHistoryView(bool isUnsent, Load load, QWidget* parent)
    : QWidget(parent), isUnsent_(isUnsent), load_(std::move(load)), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(kHistoryInset, kHistoryInset, kHistoryInset, kHistoryInset);
    layout_->setSpacing(6);
    // The layout puts no size limits on the panel; its size is reported through `sizeHint` and
    // `heightForWidth`.
    layout_->setSizeConstraint(QLayout::SetNoConstraint);
    setMaximumWidth(kMaxWidth);
}

QString VersionHistoryView::emptyText() { return QStringLiteral("No earlier versions were captured."); }
QString VersionHistoryView::failureText() { return QStringLiteral("The versions could not be read."); }

// The width is held between 120 and 360: a layout hint of 80 gives 120, and one of 500 gives 360.
// The height is the layout's own.
QSize VersionHistoryView::sizeHint() const {
    const QSize hint = layout_->sizeHint();
    return QSize(std::min(kMaxWidth, std::max(hint.width(), 120)), hint.height());
}

// Labels wrap, so a narrower panel needs more height; the layout works it out for the given width
// once it holds something that wraps.
int VersionHistoryView::heightForWidth(int width) const {
    return layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(width) : layout_->sizeHint().height();
}

void VersionHistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Read once; showing the panel again shows what was read.
    if (state_ == State::idle) startLoad();
}

void VersionHistoryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor wash = MessageRowStyle::primary(palette());
    wash.setAlphaF(0.04);
    painter.setPen(Qt::NoPen);
    painter.setBrush(wash);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

// Widgets are detached at once, so `findChildren` in `shownTexts` and `changeEvent` no longer
// meets them, but destroyed later: the retry button can lead here from its own clicked signal and
// must outlive it. Labels inside an entry's holder go with the holder.
void VersionHistoryView::clearContent() {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // `takeAt` hands over the item, and deleting it does not delete its widget. Spacers have
        // no widget and end here.
        delete item;
    }
}

// Adds to whatever `layout_` points at, which `apply` switches while it builds an entry. Plain
// text format keeps markup in a message from being rendered.
QLabel* VersionHistoryView::addLabel(const QString& text, const QFont& font, bool secondary, bool selectable,
                                     int spaceAbove) {
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(font);
    label->setProperty("secondaryText", secondary);
    colourLabel(label);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (spaceAbove > 0) layout_->addSpacing(spaceAbove);
    layout_->addWidget(label);
    return label;
}

// Reads the role stored by `addLabel` and takes the colour from the panel's palette, not the
// label's, which already holds an earlier override.
void VersionHistoryView::colourLabel(QLabel* label) const {
    QPalette labelPalette = label->palette();
    labelPalette.setColor(QPalette::WindowText, label->property("secondaryText").toBool()
                                                    ? MessageRowStyle::secondary(palette())
                                                    : MessageRowStyle::primary(palette()));
    label->setPalette(labelPalette);
}

void VersionHistoryView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The labels' colours follow the appearance of the transcript they sit in.
    if (event->type() == QEvent::PaletteChange)
        for (QLabel* label : findChildren<QLabel*>()) colourLabel(label);
}

// Runs for the first show and for each retry, and `loadCount_` counts both. The state leaves idle
// before the read is requested, so hiding and showing the panel meanwhile starts no second read.
void VersionHistoryView::startLoad() {
    clearContent();
    state_ = State::loading;
    ++loadCount_;
    auto* spinner = new ActivitySpinner(16, this);
    layout_->addWidget(spinner, 0, Qt::AlignLeft);
    updateGeometry();
    if (!load_) {
        apply(ReadResult<archive::MessageVersions>{.value = std::nullopt,
                                                   .error = std::make_exception_ptr(std::runtime_error("no reader"))});
        return;
    }
    // The panel may be destroyed before the result arrives; the guarded pointer is then null and
    // the result is dropped.
    load_([guard = QPointer<VersionHistoryView>(this)](ReadResult<archive::MessageVersions> result) {
        if (guard) guard->apply(std::move(result));
    });
}

void VersionHistoryView::apply(ReadResult<archive::MessageVersions> result) {
    clearContent();
    const QFont base = font();
    if (!result.succeeded()) {
        state_ = State::failed;
        addLabel(failureText(), MessageRowStyle::caption(base), true, false);
        auto* retry = new QPushButton(QStringLiteral("Try Again"), this);
        retry->setFlat(true);
        retry->setCursor(Qt::PointingHandCursor);
        connect(retry, &QPushButton::clicked, this, [this] { startLoad(); });
        layout_->addWidget(retry, 0, Qt::AlignLeft);
        updateGeometry();
        return;
    }
    state_ = State::loaded;
    const archive::MessageVersions& versions = *result.value;
    if (versions.captured.empty() && versions.phoneHistory.empty()) {
        addLabel(emptyText(), MessageRowStyle::caption(base), true, false);
        updateGeometry();
        return;
    }
    // Adds one entry, body above caption, in a holder with tighter spacing. A placeholder body is
    // italic, secondary and not selectable; real text is the opposite on all three.
    const auto entry = [&](const std::optional<std::u16string>& text, std::string_view state, const QString& caption) {
        const VersionHistoryText::BodyLine line = VersionHistoryText::bodyLine(text, state);
        QFont bodyFont = MessageRowStyle::callout(base);
        bodyFont.setItalic(line.isPlaceholder);
        auto* holder = new QWidget(this);
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(1);
        layout_->addWidget(holder);
        QVBoxLayout* outer = layout_;
        // `addLabel` writes to `layout_`, so it points at the entry's column for these two calls.
        // It must be put back, or the next entry would be nested inside this one.
        layout_ = column;
        addLabel(line.text, bodyFont, line.isPlaceholder, !line.isPlaceholder);
        addLabel(caption, MessageRowStyle::caption2(base), true, false);
        layout_ = outer;
    };
    // Relies on the captured list being newest first. The 0 is never compared, since the loop
    // below does nothing for an empty list.
    const std::int64_t latestID = versions.captured.empty() ? 0 : versions.captured.front().id;
    for (const archive::MessageVersionInfo& version : versions.captured)
        entry(version.text, version.bodyState, VersionHistoryText::captured(version, version.id == latestID, isUnsent_));
    if (!versions.phoneHistory.empty()) {
        QFont heading = MessageRowStyle::caption2(base);
        heading.setWeight(QFont::DemiBold);
        addLabel(QStringLiteral("From the phone's edit history"), heading, true, false, 2);
        // These records are passed as "ok", so one without text gets the general no-content
        // sentence, not "No text".
        for (const archive::PhoneEditRecord& record : versions.phoneHistory)
            entry(record.text, "ok", VersionHistoryText::edited(record));
    }
    updateGeometry();
}

// The search goes into the entry holders too, and follows the order in which widgets were added,
// which is also their order on screen.
QStringList VersionHistoryView::shownTexts() const {
    QStringList texts;
    for (QLabel* label : findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    return texts;
}

}  // namespace cobaltmere::app
