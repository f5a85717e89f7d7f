/*
 * Drives the running application by polling: a step changes a widget or the loader, then waitUntil
 * or settle spins the event loop until the effect has arrived, and a key=value line goes to the
 * report. Row geometry comes from the list and pixels from the display, so a page is judged both
 * ways. A run that finds no conversations, or whose transcript does not position in time, ends
 * early with an error line; a later wait that expires shows only in the values reported after it.
 */
#include "Views/Transcript/TranscriptProbe.h"

#include "Views/Conversations/ConversationListView.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Transcript/JumpToDatePopover.h"
#include "Views/Transcript/TranscriptHeader.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QProcess>
#include <QScreen>
#include <QTextStream>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <functional>

namespace cobaltmere::app::TranscriptProbe {

namespace {

// How long a step may take before the probe reports it failed: minutes, as the machine running
// the end-to-end test may be busy.
constexpr int kPatienceMilliseconds = 120'000;

// The condition is tested before the clock, so one that already holds succeeds without processing
// an event. The time is checked between rounds only, so a slow event handler can overrun the
// limit.
bool waitUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Spins for the whole time, for effects that offer no condition to poll, such as a repaint
// reaching the display.
void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Looks only below the top-level widgets, not at them, and gives null until the widget has been
// built, which is why callers ask again inside waitUntil.
template <typename Widget>
Widget* find() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* found = top->findChild<Widget*>()) return found;
    }
    return nullptr;
}

// What the screen shows at a row: a grab of the window from the display, cut to the row.
QImage shownRow(TranscriptMessageList& list, const std::string& id) {
    const auto rect = list.viewportRect(id);
    if (!rect) return {};
    QScreen* screen = list.window()->windowHandle() ? list.window()->windowHandle()->screen() : QApplication::primaryScreen();
    const QPoint origin = list.viewport()->mapToGlobal(rect->topLeft());
    // Clipped to the viewport, so that the header or a neighbouring window never gets into the
    // picture. A row partly scrolled out gives a smaller image, an unlaid one an empty image.
    const QRect visible = QRect(origin, rect->size()).intersected(
        QRect(list.viewport()->mapToGlobal(QPoint(0, 0)), list.viewport()->size()));
    return screen->grabWindow(0, visible.x(), visible.y(), visible.width(), visible.height()).toImage();
}

void run(const QString& folder) {
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/report.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    QTextStream report(&file);
    // The closing "end" line tells a finished report from one that was cut short.
    const auto finish = [&] {
        report << "end\n";
        report.flush();
        file.close();
        QApplication::quit();
    };

    ConversationsSectionView* section = nullptr;
    // The predicate also assigns section, so the pointer is set once the wait succeeds. Section,
    // model and rows come into being in stages, and each test guards the next.
    if (!waitUntil([&] { return (section = find<ConversationsSectionView>()) && section->list()->list()->model() &&
                                section->list()->list()->model()->rowCount() > 0; },
                   kPatienceMilliseconds)) {
        report << "error=no conversations listed\n";
        return finish();
    }
    QListView* rows = section->list()->list();
    rows->selectionModel()->setCurrentIndex(rows->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    TranscriptScreen* screen = nullptr;
    // The detail pane is asked for again each round, as the selection replaces it. Before the list
    // has positioned itself, its offsets say nothing about where it landed.
    if (!waitUntil([&] { return (screen = qobject_cast<TranscriptScreen*>(section->detail())) && screen->list() &&
                                screen->list()->hasPositioned(); },
                   kPatienceMilliseconds)) {
        report << "error=the transcript did not open\n";
        return finish();
    }
    TranscriptLoader& loader = screen->loader();
    TranscriptMessageList& list = *screen->list();
    // Outlasts the list's second settling scroll, which comes after 200 ms.
    settle(300);

    // Where it landed.
    const auto selected = loader.selectedMessageID();
    report << "selected=" << (selected ? QString::number(*selected) : QStringLiteral("none")) << "\n";
    if (selected) {
        const std::string id = messageRowID(*selected);
        const auto rect = list.viewportRect(id);
        // Near 0 means centred: a row at 280, 40 high, in a viewport of 600 has its centre at 299
        // and reports -1. 99999 stands for a row without a layout.
        report << "centreOffset=" << (rect ? rect->center().y() - list.viewport()->height() / 2 : 99999) << "\n";
        report << "highlighted=" << (loader.highlight() && loader.highlight()->messageID == *selected ? loader.highlight()->terms.size() : 0)
               << "\n";
        report << "flashed=" << (loader.flash() && loader.flash()->messageID == *selected ? 1 : 0) << "\n";
        list.window()->grab().save(folder + QStringLiteral("/landing.png"));
    }

    // Up through the conversation a page at a time; the row in the middle of the screen must not
    // move on screen when a page arrives, neither in the layout nor on the display.
    int pages = 0;
    while (loader.hasMoreBefore() && pages < 40) {
        list.setScrollOffset(std::min(list.scrollOffset(), 900));
        settle(150);
        // The list pages when its top is within max(200, height) of the start. With a viewport 600
        // high, 700 lies outside that zone and 50 inside it, so the row is pictured before the
        // page is asked for.
        list.setScrollOffset(700);
        settle(100);
        const auto& visible = loader.visibleItemIDs();
        std::string anchor;
        // Searches from the middle of the visible ids downwards and passes over ids that do not
        // begin with "m".
        for (std::size_t index = visible.size() / 2; index < visible.size(); ++index)
            if (visible[index].rfind("m", 0) == 0) {
                anchor = visible[index];
                break;
            }
        if (anchor.empty()) break;
        const std::int64_t first = loader.messages().front().id;
        const int before = list.viewportRect(anchor)->top();
        const QImage pictureBefore = shownRow(list, anchor);
        list.setScrollOffset(50);
        // Read after the probe's own scroll, so "moved" counts only what the arriving page did.
        const int scrolled = list.viewportRect(anchor)->top();
        settle(30);
        // An older page is in when another message stands first and paging has ended.
        if (!waitUntil([&] { return loader.messages().front().id != first && !loader.isPaging(); }, kPatienceMilliseconds)) break;
        settle(120);
        // Scrolling by after - before returns the row to where it was pictured: pictured at 300
        // and now at 950, it needs 650 more offset.
        const int after = list.viewportRect(anchor) ? list.viewportRect(anchor)->top() : -99999;
        // The picture is compared where the row was scrolled to, before and after the page.
        list.setScrollOffset(list.scrollOffset() + (after - before));
        settle(80);
        const QImage pictureAfter = shownRow(list, anchor);
        ++pages;
        report << "page=" << pages << " moved=" << (after - scrolled) << " same="
               << (pictureBefore.size() == pictureAfter.size() && pictureBefore == pictureAfter ? 1 : 0) << "\n";
        // Flushed per page, so a run that is stopped keeps the pages already judged.
        report.flush();
    }
    report << "pages=" << pages << "\n";
    report << "reachedOldest=" << (loader.hasMoreBefore() ? 0 : 1) << "\n";

    // A jump to the day of the first message, then back.
    const std::size_t stack = loader.backStack().size();
    screen->showDatePicker();
    auto* popover = screen->header()->datePopover();
    settle(200);
    report << "popover=" << (popover->isVisible() ? 1 : 0) << "\n";
    // Picks two days after the start of the range; with no range known, the popover keeps its own
    // date.
    if (loader.dateRange()) popover->setDate(JumpToDatePopover::dayOf(loader.dateRange()->first).addDays(2));
    popover->jump();
    waitUntil([&] { return loader.backStack().size() > stack && !loader.isLoading(); }, kPatienceMilliseconds);
    settle(400);
    report << "jumped=" << (loader.backStack().size() > stack ? 1 : 0) << "\n";
    loader.goBack();
    waitUntil([&] { return loader.backStack().size() == stack; }, kPatienceMilliseconds);
    settle(400);
    report << "back=" << (loader.backStack().size() == stack ? 1 : 0) << "\n";

    // Copy Text of the selected message, read back from the display's clipboard.
    if (selected) {
        // Selects the landing message again, so that the copy has a known target after the jumps.
        loader.jump(*selected, false);
        waitUntil([&] { return loader.selectedMessage() && loader.selectedMessage()->id == *selected; }, kPatienceMilliseconds);
        settle(200);
    }
    const auto text = screen->selectedText();
    report << "expectedCopy=" << (text ? *text : QString()) << "\n";
    screen->copyText();
    settle(200);
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // The clipboard is served by this process, so its event loop must run while xclip asks.
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, kPatienceMilliseconds);
    // A failed start of xclip also ends the wait, and leaves this line empty.
    report << "clipboard=" << QString::fromUtf8(xclip.readAllStandardOutput()) << "\n";
    finish();
}

}  // namespace

// The zero timer returns to the caller first and begins the run from the event loop; the folder is
// captured by copy because the run outlives this call.
void start(const QString& folder) {
    QTimer::singleShot(0, [folder] { run(folder); });
}

}  // namespace cobaltmere::app::TranscriptProbe
