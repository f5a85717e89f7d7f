#include "Views/Search/SearchProbe.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Media/MediaHelperPool.h"
#include "Views/Conversations/ConversationListModel.h"
#include "Views/Conversations/ConversationListView.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Search/SearchField.h"
#include "Views/Search/SearchResultsList.h"
#include "Views/Search/SearchResultsView.h"
#include "Views/Search/SearchToken.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/TranscriptLayout.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSaveFile>
#include <QScreen>
#include <QTextStream>
#include <QTimer>
#include <QWindow>

#include <memory>

namespace cobaltmere::app::SearchProbe {

namespace {

QString rectText(const QRect& rect) {
    return QStringLiteral("%1,%2,%3,%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QRect globalRect(const QWidget& widget, const QRect& local) {
    return QRect(widget.mapToGlobal(local.topLeft()), local.size());
}

// One line per text: line breaks inside archive text would end the line early.
QString oneLine(QString text) {
    return text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
}

// The main window: the top-level window that holds the search field.
QWidget* mainWindow() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isWindow() && top->isVisible() && top->findChild<SearchField*>()) return top;
    }
    return nullptr;
}

const char* rowKindWord(SearchResultsListModel::RowKind kind) {
    switch (kind) {
    case SearchResultsListModel::RowKind::issue: return "issue";
    case SearchResultsListModel::RowKind::header: return "header";
    case SearchResultsListModel::RowKind::hit: return "hit";
    case SearchResultsListModel::RowKind::showMore: return "showMore";
    }
    return "?";
}

void describeTranscript(QTextStream& out, TranscriptScreen& screen) {
    TranscriptLoader& loader = screen.loader();
    TranscriptMessageList* list = screen.list();
    out << "transcript.conversation=" << screen.conversation().id << "\n";
    out << "transcript.loading=" << (loader.isLoading() ? 1 : 0) << "\n";
    out << "transcript.positioned=" << (list && list->hasPositioned() ? 1 : 0) << "\n";
    const auto selected = loader.selectedMessageID();
    out << "transcript.selected=" << (selected ? QString::number(*selected) : QStringLiteral("none")) << "\n";
    const auto& highlight = loader.highlight();
    out << "transcript.highlightMessage=" << (highlight ? QString::number(highlight->messageID) : QStringLiteral("none")) << "\n";
    QStringList terms;
    if (highlight) {
        for (const auto& term : highlight->terms) terms << QString::fromStdU16String(term.token) + (term.isPrefix ? QStringLiteral("*") : QString());
    }
    out << "transcript.highlightTerms=" << terms.join(QLatin1Char(',')) << "\n";
    if (!list || !selected) return;
    const std::string id = messageRowID(*selected);
    if (const auto rect = list->viewportRect(id)) {
        out << "transcript.centreOffset=" << rect->center().y() - list->viewport()->height() / 2 << "\n";
    }
    if (auto* row = qobject_cast<MessageRowView*>(list->rowWidget(id))) {
        out << "transcript.bubble=" << rectText(globalRect(*row, row->bubbleRect().toAlignedRect())) << "\n";
        out << "transcript.flashing=" << (row->flashOpacity() > 0 ? 1 : 0) << "\n";
    }
}

QString describe(const ArchiveHost& host, const NavigationModel& navigation) {
    QString text;
    QTextStream out(&text);
    const bool open = host.state().kind() == ArchiveHost::State::Kind::open;
    out << "archive=" << (open ? "open" : "other") << "\n";
    QWidget* window = mainWindow();
    if (!window) return text;
    out << "window=" << rectText(window->frameGeometry()) << "\n";
    out << "windowID=" << window->winId() << "\n";
    out << "active=" << (window->isActiveWindow() ? 1 : 0) << "\n";
    const QWidget* focus = QApplication::focusWidget();
    out << "focus=" << (focus ? focus->metaObject()->className() + QStringLiteral("#") + focus->objectName() : QString())
        << "\n";

    auto* field = window->findChild<SearchField*>();
    out << "field=" << rectText(globalRect(*field, field->rect())) << "\n";
    out << "fieldFocus=" << (field->input()->hasFocus() ? 1 : 0) << "\n";
    out << "fieldText=" << oneLine(field->input()->text()) << "\n";
    out << "chips=" << field->chipRects().size() << "\n";
    out << "suggestions=" << (field->suggestionPopup()->isVisible() ? 1 : 0) << "\n";
    out << "text=" << oneLine(QString::fromStdString(navigation.searchText())) << "\n";
    out << "tokens=" << oneLine(QString::fromStdString(SearchTokenizer::queryText(navigation.searchTokens(), ""))) << "\n";
    const auto chosen = navigation.selectedSearchHitID();
    out << "selectedHit=" << (chosen ? QString::number(*chosen) : QStringLiteral("none")) << "\n";

    // The conversation list's rows the owner can click, and the conversation shown beside it.
    if (auto* section = window->findChild<ConversationsSectionView*>(); section && section->isVisible()) {
        QListView& list = *section->list()->list();
        const QRect viewport = list.viewport()->rect();
        const ConversationListModel& model = section->model();
        for (int row = 0; row < model.rowCount(); ++row) {
            const QRect shown = list.visualRect(model.index(row)).intersected(viewport);
            if (shown.isEmpty()) continue;
            out << "conversation=" << model.at(row)->id << "|" << rectText(globalRect(*list.viewport(), shown)) << "\n";
        }
        const auto conversation = section->shownConversationID();
        out << "shownConversation=" << (conversation ? QString::number(*conversation) : QStringLiteral("none")) << "\n";
    }
    // Whether pictures are being made: the photos asked of the media helpers so far.
    out << "pictureRequests=" << media::MediaHelperPool::pictures().requestsTaken() << "\n";

    auto* results = window->findChild<SearchResultsView*>();
    if (!results || !results->isVisible()) {
        out << "screen=other\n";
        return text;
    }
    out << "screen=search\n";
    out << "face=" << results->face() << "\n";
    out << "searching=" << (results->isLoading() ? 1 : 0) << "\n";
    out << "applied=" << oneLine(QString::fromStdString(results->model().appliedText())) << "\n";
    out << "footer=" << results->footer()->text() << "\n";
    QListView& list = *results->list();
    const QRect viewport = list.viewport()->rect();
    const auto& rows = results->rows().rows();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const QRect rect = list.visualRect(results->rows().index(static_cast<int>(index)));
        // Only the part of a row the viewport shows can be clicked.
        const QRect shown = rect.intersected(viewport);
        out << "row=" << rowKindWord(row.kind) << "|" << (row.hit ? QString::number(row.hit->messageID) : QStringLiteral("-"))
            << "|" << (row.kind == SearchResultsListModel::RowKind::header ? row.count : 0) << "|"
            << rectText(shown.isEmpty() ? QRect() : globalRect(*list.viewport(), shown)) << "|" << oneLine(row.text) << "\n";
    }
    if (auto* transcript = qobject_cast<TranscriptScreen*>(results->detail())) {
        out << "detail=transcript\n";
        describeTranscript(out, *transcript);
    } else {
        out << "detail=placeholder\n";
    }
    return text;
}

bool write(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(text.toUtf8());
    return file.commit();
}

// The window as the display shows it, not as the widgets would paint themselves.
bool shoot(const QString& path) {
    QWidget* window = mainWindow();
    if (!window || !window->windowHandle()) return false;
    QScreen* screen = window->windowHandle()->screen();
    const QRect frame = window->frameGeometry();
    const QImage image = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    if (image.isNull()) return false;
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit();
}

}  // namespace

void start(const ArchiveHost& host, const NavigationModel& navigation, const QString& folder) {
    QDir().mkpath(folder);
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(100);
    auto last = std::make_shared<QString>();
    auto serial = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [&host, &navigation, folder, last, serial] {
        const QString shotRequest = folder + QStringLiteral("/shot.request");
        if (QFile request(shotRequest); request.exists() && request.open(QIODevice::ReadOnly)) {
            const QString path = QString::fromUtf8(request.readAll()).trimmed();
            request.close();
            const bool written = !path.isEmpty() && shoot(path);
            QFile::remove(shotRequest);
            // The test waits on the picture, or on this line when it could not be made.
            if (!written) write(folder + QStringLiteral("/shot.failed"), path);
        }
        if (QFile::exists(folder + QStringLiteral("/quit.request"))) {
            QFile::remove(folder + QStringLiteral("/quit.request"));
            QApplication::closeAllWindows();
            QCoreApplication::quit();
            return;
        }
        const QString text = describe(host, navigation);
        if (text == *last) return;
        *last = text;
        write(folder + QStringLiteral("/report.txt"), text + QStringLiteral("serial=%1\nend\n").arg(++*serial));
    });
    timer->start();
}

}  // namespace cobaltmere::app::SearchProbe
