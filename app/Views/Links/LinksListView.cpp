/*
 * Shows the web links of an archive in two panes: a list with a domain filter, and a detail with
 * the address and the conversation the link came from. Each pane loads its own LinksModel from the
 * host's reader, and again when the reader or the generation changes; the navigation's selected
 * link id joins them. In the list, the filter field's text is the one store of the domain. The row
 * model holds positions in the links, so after the links change it has to be refreshed before it
 * is read.
 */
#include "Views/Links/LinksListView.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/DateText.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Counted.h"
#include "Views/Links/LinkOpener.h"
#include "Views/Links/LinksModel.h"
#include "Views/SectionPlaceholder.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// One height for each row, which the list's uniform item sizes rest on; it has to hold three lines
// of text: host, path and origin.
constexpr int kLinkRowHeight = 64;
// The most hosts the domain menu offers; with its two fixed entries it has at most 22.
constexpr int kHostsInMenu = 20;

// The first case that fits wins: a link from me, no sender, the contact's name, and last the
// address put through the phone number formatter.
QString senderText(const archive::LinkItem& link) {
    if (link.isFromMe) return QStringLiteral("You");
    if (!link.sender) return QStringLiteral("Unknown sender");
    if (link.sender->contactName) return QString::fromStdString(*link.sender->contactName);
    return QString::fromStdString(messagesource::PhoneNumberFormatter::format(link.sender->address));
}

// Takes the link straight from the row model and the selection from the navigation, not from the
// view's selection state. Both are held by reference and have to outlive the delegate.
class LinkRowDelegate final : public QStyledItemDelegate {
public:
    LinkRowDelegate(const LinkRowsModel& rows, NavigationModel& navigation, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), navigation_(navigation) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), kLinkRowHeight};
    }

    // Lays out a glyph and up to three lines, with `top` moving down past each. For a row of 300
    // by 64 at the origin, the card spans 6 to 294 across, the glyph 16 to 44 and the text 54 to
    // 284, so `width` is 230.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& link = rows_.link(index.row());
        const QPalette& palette = option.palette;
        // Compared by id, so the mark stays on the same link when rows are filtered or read again.
        const bool selected = navigation_.selectedLinkID() == link.id;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        const QRectF row = QRectF(option.rect).adjusted(6, 2, -6, -2);
        if (selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette.color(QPalette::Highlight));
            painter->drawRoundedRect(row, 10, 10);
        } else if (option.state & QStyle::State_MouseOver) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(tokenColor(ColorToken::hoverTint, palette));
            painter->drawRoundedRect(row.adjusted(4, 0, -4, 0), 10, 10);
        }
        const QColor violet = tokenColor(ColorToken::mereViolet, palette);
        const QColor primary = selected ? palette.color(QPalette::HighlightedText) : AttachmentPainting::primary(palette);
        const QColor secondary = selected ? primary : AttachmentPainting::secondary(palette);
        const QColor tertiary = selected ? primary : AttachmentPainting::tertiary(palette);

        const QRectF glyph(row.left() + 10, row.top() + 6, 28, 28);
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? QColor(255, 255, 255, 56) : AttachmentPainting::withAlpha(violet, 0.12));
        painter->drawRoundedRect(glyph, 8, 8);
        AttachmentPainting::drawSymbol(*painter, glyph, QStringLiteral("link"), 14, selected ? QColor(Qt::white) : violet);

        const double left = glyph.right() + 10;
        const double width = row.right() - 10 - left;
        double top = row.top() + 5;
        const QFont hostFont = AttachmentPainting::font(13, QFont::DemiBold);
        const QFont dateFont = AttachmentPainting::font(AttachmentPainting::captionPixels);
        const QString date = DateText::date(link.date);
        // The date is measured first and shown whole, and the host gets what is left. With a date
        // of 70 pixels in a column of 230, the date starts at 214 and the host box is 230 - 70 - 6
        // = 154 wide, ending at 208.
        const double dateWidth = QFontMetricsF(dateFont).horizontalAdvance(date);
        const double hostHeight = QFontMetricsF(hostFont).height();
        painter->setFont(dateFont);
        painter->setPen(tertiary);
        painter->drawText(QRectF(row.right() - 10 - dateWidth, top, dateWidth, hostHeight), Qt::AlignRight | Qt::AlignVCenter, date);
        painter->setFont(hostFont);
        painter->setPen(primary);
        // In a column narrower than the date the difference is negative, so it stops at 0.
        const QRectF hostBox(left, top, std::max(0.0, width - dateWidth - 6), hostHeight);
        painter->drawText(hostBox, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(hostFont).elidedText(LinksModel::displayHost(link), Qt::ElideRight, hostBox.width()));
        top += hostHeight + 2;
        const QString path = LinksModel::path(link);
        // Without a path the line is left out and the origin moves up into its place.
        if (!path.isEmpty()) {
            const QFont pathFont = AttachmentPainting::font(AttachmentPainting::calloutPixels - 1);
            const double height = QFontMetricsF(pathFont).height();
            painter->setFont(pathFont);
            painter->setPen(secondary);
            // Cut in the middle, so that both the start and the end of a long path can be read.
            painter->drawText(QRectF(left, top, width, height), Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetricsF(pathFont).elidedText(path, Qt::ElideMiddle, width));
            top += height + 2;
        }
        const QFont originFont = AttachmentPainting::font(AttachmentPainting::captionPixels);
        painter->setFont(originFont);
        painter->setPen(tertiary);
        const QString origin = linkOrigin(link, rows_.links().conversation(link));
        painter->drawText(QRectF(left, top, width, QFontMetricsF(originFont).height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(originFont).elidedText(origin, Qt::ElideRight, width));
        painter->restore();
    }

private:
    const LinkRowsModel& rows_;
    NavigationModel& navigation_;
};

// Escape in the filter field empties it.
class FilterField final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // clear() sends textChanged, which filters the list, but not textEdited, which Qt keeps for
    // edits by the user; as this is one, it is sent by hand. In an empty field Escape goes to the
    // base class like other keys.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && !text().isEmpty()) {
            clear();
            emit textEdited(QString());
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

// The filter field's pill, drawn from the palette in force so it follows the appearance.
class FilterPill final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Looks the field up among its children at each paint. The focus ring is inset by half a pixel
    // so that the one pixel pen lies inside the widget and is not clipped at its edges.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AttachmentPainting::withAlpha(AttachmentPainting::primary(palette()), 0.07));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        if (auto* field = findChild<QLineEdit*>(); field && field->hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(AttachmentPainting::withAlpha(tokenColor(ColorToken::mereViolet, palette()), 0.6), 1));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        }
    }
};

}  // namespace

// In a group named Family, a link from Anna reads "Family · Anna" and one of mine "Family · You".
// In a conversation with Anna alone, mine reads "You to Anna" and hers just "Anna". Without a
// conversation the sender is all there is to say.
QString linkOrigin(const archive::LinkItem& link, const archive::ConversationSummary* conversation) {
    const QString sender = senderText(link);
    if (!conversation) return sender;
    const QString name = QString::fromStdString(conversation->name);
    if (conversation->isGroup) return name + QStringLiteral(" \u00B7 ") + sender;
    if (link.isFromMe) return QStringLiteral("You to ") + name;
    return sender;
}

// Starts without rows, whatever the links hold; refresh() or setDomain() fills it.
LinkRowsModel::LinkRowsModel(const LinksModel& links, QObject* parent) : QAbstractListModel(parent), links_(links) {}

void LinkRowsModel::setDomain(const QString& domain) {
    domain_ = domain;
    refresh();
}

// rows_ holds positions in links(), not copies, so this has to run after each change of the links:
// an old position could name another link or lie past the end. The reset also drops the view's
// current index, while the selected link lives on in the navigation.
void LinkRowsModel::refresh() {
    beginResetModel();
    rows_ = LinksModel::filteredIndexes(links_.links(), domain_);
    endResetModel();
}

// The row is not checked and has to be from 0 to rowCount() - 1. The reference points into the
// model's links, so it must not be kept across a change of them.
const archive::LinkItem& LinkRowsModel::link(int row) const { return links_.links()[rows_[static_cast<std::size_t>(row)]]; }

// Searches the filtered rows only, so a link hidden by the domain gives -1.
int LinkRowsModel::rowOf(const std::string& id) const {
    for (std::size_t row = 0; row < rows_.size(); ++row)
        if (links_.links()[rows_[row]].id == id) return static_cast<int>(row);
    return -1;
}

int LinkRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }

QVariant LinkRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& shown = link(index.row());
    switch (role) {
    case Qt::ToolTipRole: return QString::fromStdString(shown.url).toHtmlEscaped();
    case Qt::AccessibleTextRole:
    case Qt::DisplayRole:
        // Host, origin and full date in one text, since assistive technology cannot read them from
        // the painted row.
        return LinksModel::displayHost(shown) + QStringLiteral(", ") + linkOrigin(shown, links_.conversation(shown)) +
               QStringLiteral(", ") + DateText::dateAndTime(shown.date);
    default: return {};
    }
}

// Builds the header and the list, connects them and then loads. The model is made from services_,
// because the parameter has been moved from by then. The refresh() at the end gives the pane its
// first face even when there is no reader to load from.
LinksListView::LinksListView(LinksServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), model_(new LinksModel(services_.executor, this)) {
    rows_ = new LinkRowsModel(*model_, this);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(this);
    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(8);
    auto* field = new FilterPill(header_);
    auto* fieldRow = new QHBoxLayout(field);
    fieldRow->setContentsMargins(8, 5, 8, 5);
    fieldRow->setSpacing(6);
    globe_ = new QLabel(field);
    fieldRow->addWidget(globe_);
    filter_ = new FilterField(field);
    filter_->setPlaceholderText(QStringLiteral("Filter by domain"));
    filter_->setFrame(false);
    // A transparent base lets the pill drawn behind the field show through.
    QPalette clear = filter_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    filter_->setPalette(clear);
    filter_->setAttribute(Qt::WA_MacShowFocusRect, false);
    filter_->setAccessibleName(QStringLiteral("Filter by domain"));
    fieldRow->addWidget(filter_, 1);
    clear_ = new QToolButton(field);
    clear_->setAutoRaise(true);
    clear_->setToolTip(QStringLiteral("Clear the filter"));
    clear_->setAccessibleName(QStringLiteral("Clear the filter"));
    clear_->hide();
    // Draws on both globe_ and clear_, so it has to wait until the two exist.
    paintSymbols();
    fieldRow->addWidget(clear_);
    header->addWidget(field, 1);
    domains_ = new QToolButton(header_);
    domains_->setAutoRaise(true);
    domains_->setPopupMode(QToolButton::InstantPopup);
    domains_->setToolTip(QStringLiteral("Show one domain's links"));
    domains_->setAccessibleName(QStringLiteral("Domains"));
    domains_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    domains_->setMenu(new QMenu(domains_));
    // The menu is filled anew each time it opens, so its hosts and counts are the model's at that
    // moment. clear() deletes the old actions, and their connections go with them.
    connect(domains_->menu(), &QMenu::aboutToShow, this, [this] {
        QMenu* menu = domains_->menu();
        menu->clear();
        for (const QString& title : domainMenuTitles()) {
            // A host cannot be taken for the separator, because its title carries a count behind
            // the name.
            if (title == QStringLiteral("-")) {
                menu->addSeparator();
                continue;
            }
            menu->addAction(title);
        }
        const auto actions = menu->actions();
        connect(actions.front(), &QAction::triggered, this, [this] { setDomain(QString()); });
        // Separators are actions too: 0 is "All Domains", 1 the separator and 2 the first host.
        // Actions and hosts are matched by position, so action 4 stands for hosts()[2].
        for (int index = 2; index < actions.size(); ++index) {
            // Copied into the connection, so the choice does not depend on the model's hosts
            // staying the same while the menu is open.
            const QString host = QString::fromStdString(model_->hosts()[static_cast<std::size_t>(index - 2)].host);
            connect(actions[index], &QAction::triggered, this, [this, host] { setDomain(host); });
        }
    });
    header->addWidget(domains_);
    column->addWidget(header_);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    column->addWidget(line);

    content_ = new QStackedWidget(this);
    list_ = new QListView(content_);
    list_->setModel(rows_);
    list_->setItemDelegate(new LinkRowDelegate(*rows_, services_.navigation, list_));
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setAccessibleName(QStringLiteral("Links"));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The viewport paints no ground of its own, so the pane's Base colour shows behind the rows.
    list_->viewport()->setAutoFillBackground(false);
    content_->addWidget(list_);
    column->addWidget(content_, 1);

    // The one way a filter takes effect, whether it is typed or set through setDomain() by a menu
    // or the clear button. The rows come first, because refresh() chooses the face from their
    // count.
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        clear_->setVisible(!text.isEmpty());
        rows_->setDomain(text);
        refresh();
    });
    connect(clear_, &QToolButton::clicked, this, [this] { setDomain(QString()); });
    connect(list_, &QListView::customContextMenuRequested, this, &LinksListView::showContextMenu);
    // Follows the keyboard as well as the mouse. A reset makes the current index invalid; that is
    // passed over, which leaves the selected link alone.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (current.isValid()) select(rows_->link(current.row()).id);
    });
    // A click on the row that is already current sends no currentChanged, yet it has to set the
    // transcript anchor again. On another row both connections run, with the same id.
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) select(rows_->link(index.row()).id);
    });
    // The order matters: until the rows are refreshed they hold positions in the former links, and
    // refresh() reads their count.
    connect(model_, &LinksModel::changed, this, [this] {
        rows_->refresh();
        refresh();
    });
    // The delegate paints the selection from the navigation, so a change there has to ask for a
    // repaint.
    connect(&services_.navigation, &NavigationModel::selectedLinkIDChanged, this, [this] { list_->viewport()->update(); });
    connect(&services_.host, &ArchiveHost::generationChanged, this, &LinksListView::reload);
    connect(&services_.host, &ArchiveHost::readerChanged, this, &LinksListView::reload);
    reload();
    refresh();
}

LinksListView::~LinksListView() = default;

QString LinksListView::domain() const { return filter_->text(); }

// Goes through the field, whose textChanged does the filtering; setting the text it already has
// changes nothing.
void LinksListView::setDomain(const QString& domain) { filter_->setText(domain); }

// Without a reader nothing is loaded and the links shown so far stay.
void LinksListView::reload() {
    if (const auto& reader = services_.host.reader()) model_->load(reader);
}

// The test for emptiness asks about all links, but the count is of the filtered rows. With 40
// links of which 3 match, it reads "3 links on example.com"; a filter without matches still gets a
// count.
QString LinksListView::subtitle() const {
    if (model_->links().empty()) return {};
    const QString count = counted(rows_->rowCount(), QStringLiteral("link"), QStringLiteral("links"));
    if (domain().isEmpty()) return count;
    return count + QStringLiteral(" on ") + domain();
}

// The menu's connections count on this layout: two fixed entries, then the hosts in the order of
// hosts(). "-" stands for the separator.
QStringList LinksListView::domainMenuTitles() const {
    QStringList titles{QStringLiteral("All Domains"), QStringLiteral("-")};
    const auto& hosts = model_->hosts();
    for (std::size_t index = 0; index < hosts.size() && index < kHostsInMenu; ++index)
        titles << QString::fromStdString(hosts[index].host) + QStringLiteral("  (") +
                      QLocale().toString(static_cast<qlonglong>(hosts[index].count)) + QStringLiteral(")");
    return titles;
}

// Sets the navigation's link and, when the model has it, the message its transcript is to open at.
// The id is taken by value, because callers pass one that lives inside the model's links. With
// none, or an id that is not found, the pending anchor stays as it was.
void LinksListView::select(std::optional<std::string> id) {
    services_.navigation.setSelectedLinkID(id);
    if (!id) return;
    for (const auto& link : model_->links()) {
        if (link.id != *id) continue;
        services_.navigation.setPendingTranscriptAnchor(archive::TranscriptAnchor::message(link.messageID));
        // Emptied, so that terms left pending from elsewhere are not carried over to this message.
        services_.navigation.setPendingTranscriptHighlightTerms({});
        return;
    }
}

void LinksListView::openLink(int row) { LinkOpener::open(QString::fromStdString(rows_->link(row).url), services_.toasts, services_.launcher); }

void LinksListView::copyLink(int row) { LinkOpener::copy(QString::fromStdString(rows_->link(row).url), services_.toasts); }

// The position is in the viewport's coordinates, both for indexAt() and for the mapping to the
// screen. Below the last row there is no index and so no menu.
void LinksListView::showContextMenu(const QPoint& position) {
    const QModelIndex index = list_->indexAt(position);
    if (!index.isValid()) return;
    const int row = index.row();
    const auto& link = rows_->link(row);
    QMenu menu(this);
    QAction* open = menu.addAction(QStringLiteral("Open Link"), this, [this, row] { openLink(row); });
    // The same test LinkOpener::open() makes, so the entry is disabled for a text that it would
    // turn away.
    open->setEnabled(LinkOpener::webURL(QString::fromStdString(link.url)).has_value());
    menu.addAction(QStringLiteral("Copy Link"), this, [this, row] { copyLink(row); });
    menu.addSeparator();
    const QString host = LinksModel::displayHost(link);
    menu.addAction(QStringLiteral("Show Only ") + host, this, [this, host] { setDomain(host); });
    menu.exec(list_->viewport()->mapToGlobal(position));
}

// The colours are drawn into the pixmaps, so a new palette needs new ones.
void LinksListView::paintSymbols() {
    globe_->setPixmap(symbolPixmap(QStringLiteral("globe"), 14, AttachmentPainting::secondary(palette()), 2));
    clear_->setIcon(QIcon(symbolPixmap(QStringLiteral("xmark.circle.fill"), 14, AttachmentPainting::tertiary(palette()), 2)));
}

void LinksListView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A palette change can arrive while the constructor is still at work, hence the test that the
    // widgets exist. refresh() is called for the domains icon, which has its colour drawn in as
    // well.
    if (event->type() == QEvent::PaletteChange && globe_ && clear_ && domains_ && content_ && list_) {
        paintSymbols();
        refresh();
    }
}

// Brings the header, the face and the subtitle in line with the model and the filter. It can be
// called as often as needed: the face is rebuilt only when its key differs from the last one, so
// an unchanged list or placeholder is left standing.
void LinksListView::refresh() {
    const bool hasLinks = !model_->links().empty();
    header_->setEnabled(hasLinks);
    domains_->setIcon(QIcon(symbolPixmap(domain().isEmpty() ? QStringLiteral("line.3.horizontal.decrease.circle")
                                                            : QStringLiteral("line.3.horizontal.decrease.circle.fill"),
                                         18, tokenColor(ColorToken::mereViolet, palette()), 2)));
    QString key;
    ContentDisplayState state = ContentDisplayState::content();
    const QString error = model_->error().value_or(QString());
    // The first case that fits wins. A load with links present keeps them in view, and an error
    // takes the place of rows that are still there. An empty result means "no matches" when links
    // exist but the filter hides them all.
    if (model_->isLoading() && !hasLinks) {
        state = ContentDisplayState::loading();
        key = QStringLiteral("loading");
    } else if (!error.trimmed().isEmpty()) {
        state = ContentDisplayState::failed(error);
        key = QStringLiteral("failed:") + error;
    } else if (rows_->rowCount() > 0) {
        key = QStringLiteral("content");
    } else {
        state = ContentDisplayState::empty();
        // The domain is part of the key because the placeholder names it: going from "exa" to
        // "exam" without matches needs a new text. The error is part of its key for the same
        // reason.
        key = hasLinks ? QStringLiteral("noMatches:") + domain() : QStringLiteral("empty");
    }
    if (key != placeholderKey_) {
        placeholderKey_ = key;
        // Deleted later and not at once, because the placeholder's own retry action can lead back
        // here through reload() while it is still running.
        if (placeholder_) {
            content_->removeWidget(placeholder_);
            placeholder_->hide();
            placeholder_->deleteLater();
            placeholder_ = nullptr;
        }
        if (state.kind() != ContentDisplayState::Kind::content) {
            PlaceholderOptions options;
            if (hasLinks) {
                options.emptyTitle = QStringLiteral("No matches");
                options.emptyMessage = QStringLiteral("No links on \u201C") + domain() + QStringLiteral("\u201D.");
                options.emptySymbol = QStringLiteral("magnifyingglass");
            } else {
                options.emptyTitle = QStringLiteral("No links yet");
                options.emptyMessage = QStringLiteral("Web links people sent in messages appear here after an import.");
                options.emptySymbol = QStringLiteral("link");
                options.emptyActionLabel = QStringLiteral("Import Backup\u2026");
                options.emptyAction = services_.importBackup;
            }
            options.onRetry = [this] { reload(); };
            placeholder_ = new ContentStatePlaceholder(state, options, content_);
            content_->addWidget(placeholder_);
            content_->setCurrentWidget(placeholder_);
        } else {
            // The list stays in the stack behind each placeholder and is only brought to the front
            // again here.
            content_->setCurrentWidget(list_);
        }
    }
    // Sent even when the face is the same, because the count may have changed.
    emit subtitleChanged();
}

// ---- Detail ----------------------------------------------------------------------------

LinkDetailView::LinkDetailView(LinksServices services, TranscriptFactory transcript, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), transcript_(std::move(transcript)),
      model_(new LinksModel(services_.executor, this)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    connect(model_, &LinksModel::changed, this, &LinkDetailView::refresh);
    connect(&services_.navigation, &NavigationModel::selectedLinkIDChanged, this, &LinkDetailView::refresh);
    connect(&services_.host, &ArchiveHost::generationChanged, this, &LinkDetailView::reload);
    connect(&services_.host, &ArchiveHost::readerChanged, this, &LinkDetailView::reload);
    reload();
    // Needed besides reload(), so that the pane has a face even without a reader.
    refresh();
}

LinkDetailView::~LinkDetailView() = default;

void LinkDetailView::reload() {
    if (const auto& reader = services_.host.reader()) model_->load(reader);
}

// Looks the selected id up in this pane's own model, which loads apart from the list's. Until that
// has the link, or once the link is gone, the answer is none and the pane says that nothing is
// selected. The result is a copy, so it outlasts a change of the links.
std::optional<archive::LinkItem> LinkDetailView::shownLink() const {
    const auto& selected = services_.navigation.selectedLinkID();
    if (!selected) return std::nullopt;
    for (const auto& link : model_->links())
        if (link.id == *selected) return link;
    return std::nullopt;
}

bool LinkDetailView::isOpenEnabled() const { return openEnabled_; }

void LinkDetailView::copyShown() {
    // Looked up at the click rather than kept from when the bar was built; without a link nothing
    // happens.
    if (const auto link = shownLink()) LinkOpener::copy(QString::fromStdString(link->url), services_.toasts);
}

void LinkDetailView::openShown() {
    if (const auto link = shownLink()) LinkOpener::open(QString::fromStdString(link->url), services_.toasts, services_.launcher);
}

void LinkDetailView::paintBar() {
    // Until refresh() has built a bar there are no buttons to colour.
    if (!copy_ || !open_) return;
    copy_->setIcon(QIcon(symbolPixmap(QStringLiteral("doc.on.doc"), 14, AttachmentPainting::primary(palette()), 2)));
    // Colours in a style sheet are fixed once written, so this is done for each new bar and each
    // palette change. HexArgb keeps the alpha that name() alone drops, and the faint background of
    // the disabled button depends on it.
    open_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 5px 12px; }"
                                        "QPushButton:disabled { background: %2; color: %3; }")
                             .arg(tokenColor(ColorToken::mereVioletFill, palette()).name(),
                                  AttachmentPainting::withAlpha(AttachmentPainting::primary(palette()), 0.1).name(QColor::HexArgb),
                                  AttachmentPainting::tertiary(palette()).name(QColor::HexArgb)));
}

void LinkDetailView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) paintBar();
}

// Rebuilds the pane's content when the link or its face changes. After a reload that leaves both
// the same it returns early, so an open transcript is not thrown away.
void LinkDetailView::refresh() {
    const auto link = shownLink();
    const auto* conversation = link ? model_->conversation(*link) : nullptr;
    // The face is compared besides the id, since a reload can find or lose the conversation of the
    // same link.
    const QString face = !link ? QStringLiteral("none") : conversation ? QStringLiteral("conversation") : QStringLiteral("noConversation");
    const std::optional<std::string> id = link ? std::optional<std::string>(link->id) : std::nullopt;
    // The part below the bar is rebuilt for every link, so a transcript always opens afresh.
    if (face == face_ && id == shownID_ && shown_) return;
    face_ = face;
    shownID_ = id;
    // deleteLater() frees the old part only when control is back in the event loop. Until then it
    // has to be hidden and out of the layout, or it would show beside the new one.
    if (shown_) {
        layout()->removeWidget(shown_);
        shown_->hide();
        shown_->deleteLater();
    }
    if (!link) {
        shown_ = new SectionPlaceholder(QStringLiteral("No link selected"), QStringLiteral("link"),
                                        QStringLiteral("Choose a link to see the message it came from."), this);
        openEnabled_ = false;
        layout()->addWidget(shown_);
        return;
    }
    shown_ = new QWidget(this);
    auto* stack = new QVBoxLayout(shown_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* bar = new QWidget(shown_);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* host = new QLabel(bar);
    // Left to guess the format, a label could read markup in a text that comes from a message.
    host->setTextFormat(Qt::PlainText);
    host->setText(LinksModel::displayHost(*link));
    host->setFont(AttachmentPainting::font(13, QFont::DemiBold));
    texts->addWidget(host);
    auto* address = new QLabel(bar);
    address->setTextFormat(Qt::PlainText);
    const QString url = QString::fromStdString(link->url);
    // Cut to 520 pixels for display only; Copy Link and Open Link use the whole address.
    address->setText(QFontMetricsF(address->font()).elidedText(url, Qt::ElideMiddle, 520));
    address->setToolTip(url.toHtmlEscaped());
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->setForegroundRole(QPalette::PlaceholderText);
    address->setMinimumWidth(0);
    // The text's own width is ignored, so a long address cannot force the pane to be wide.
    address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(address);
    row->addLayout(texts, 1);
    auto* copy = new QPushButton(QStringLiteral("Copy Link"), bar);
    copy->setToolTip(QStringLiteral("Copy the address"));
    connect(copy, &QPushButton::clicked, this, &LinkDetailView::copyShown);
    row->addWidget(copy);
    // White like the button's text in the style sheet, so the icon need not be drawn again with a
    // new palette.
    auto* open = new QPushButton(QIcon(symbolPixmap(QStringLiteral("safari"), 14, Qt::white, 2)), QStringLiteral("Open Link"), bar);
    open->setToolTip(QStringLiteral("Open in your default browser"));
    openEnabled_ = LinkOpener::webURL(url).has_value();
    open->setEnabled(openEnabled_);
    connect(open, &QPushButton::clicked, this, &LinkDetailView::openShown);
    row->addWidget(open);
    // Set before paintBar(), which reaches the buttons through these two members.
    copy_ = copy;
    open_ = open;
    paintBar();
    stack->addWidget(bar);
    auto* line = new QFrame(shown_);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    stack->addWidget(line);
    QWidget* below = nullptr;
    // The factory's transcript is given shown_ as parent, so that it goes when that part is
    // replaced. Without a factory a placeholder names the message instead; for message 42 its
    // object name is "transcriptAtMessage42".
    if (conversation && transcript_) {
        below = transcript_(*conversation, *link, shown_);
    } else if (conversation) {
        below = new SectionPlaceholder(QString::fromStdString(conversation->name), QStringLiteral("bubble.left.and.bubble.right"),
                                       QStringLiteral("The transcript opens here at message ") + QString::number(link->messageID) +
                                           QStringLiteral("."),
                                       shown_);
        below->setObjectName(QStringLiteral("transcriptAtMessage%1").arg(link->messageID));
    } else {
        below = new SectionPlaceholder(QStringLiteral("Not in a conversation"), QStringLiteral("bubble.left.and.bubble.right"),
                                       QStringLiteral("The message this link came from belongs to no conversation in the archive."),
                                       shown_);
    }
    // The stretch gives this part the height that the bar and the line leave over.
    stack->addWidget(below, 1);
    layout()->addWidget(shown_);
}

}  // namespace cobaltmere::app
