/*
 * Writes what the main window and the names screens show to report.txt in a given folder, so that
 * a test outside the program can read it and knows where to click. A timer set by start drives it
 * all: each tick first answers a request for a picture, then writes a fresh report, then looks for
 * the request to quit. writeReport gathers "key=value" lines in one list, which the report
 * functions for the sheet, the conversations and the status append to, and replaces the file in
 * one go. Rectangles are in screen coordinates. Only the toasts seen and the report count carry
 * over from one tick to the next.
 */
#include "Views/Names/NamesProbe.h"

#include "App/ArchiveHost.h"
#include "App/MainWindow.h"
#include "Support/ActionToastOverlay.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Conversations/RenameContactSheet.h"
#include "Views/Names/FindNamesPanel.h"
#include "Views/Names/NameSuggestionList.h"
#include "Views/Names/NamesSheet.h"
#include "Views/Names/NamesLook.h"
#include "Views/Names/NamesSheetModel.h"
#include "Views/Names/NamesText.h"
#include "Views/Names/SuggestedNameBanner.h"
#include "Views/Sidebar/SidebarStatusFooter.h"
#include "Views/Transcript/TranscriptHeader.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>

namespace cobaltmere::app {

// Gives the characters of `line` in the order they stand on the screen from left to right, which
// differs from the written order where right-to-left text is mixed in. It lays the text out and
// sorts the characters by where they fall: "ab" followed by three Hebrew letters 1, 2, 3 comes
// back as "ab" and then 3, 2, 1.
QString NamesProbe::drawnOrder(const QString& line, const QFont& font) {
    QTextLayout layout(line, font);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine text = layout.createLine();
    // Wide enough to keep the text on one line; characters wrapped onto a second line would have
    // no place on this one to sort by.
    if (text.isValid()) text.setLineWidth(100000);
    layout.endLayout();
    if (!text.isValid()) return {};
    std::vector<qsizetype> order(static_cast<std::size_t>(line.size()));
    std::iota(order.begin(), order.end(), 0);
    // A character's middle lies between the cursor places before and after it, whichever is
    // further left. A right-to-left letter with its edges at 30 and 20 gets 25, just as a
    // left-to-right one at 20 and 30 does. For the last character, at + 1 is the end of the line,
    // still a valid cursor place.
    const auto middle = [&](qsizetype at) {
        return (text.cursorToX(static_cast<int>(at)) + text.cursorToX(static_cast<int>(at + 1))) / 2;
    };
    // Stable, so characters with the same middle keep their written order.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return middle(a) < middle(b); });
    QString drawn;
    // Direction marks, isolates and other format characters show nothing on the screen, so the
    // drawn text leaves them out.
    for (const qsizetype at : order)
        if (line[at].category() != QChar::Other_Format) drawn += line[at];
    return drawn;
}

namespace {

QString namesRectText(const QRect& area) {
    return QStringLiteral("%1,%2,%3,%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height());
}

// Where `widget` lies on the screen; empty while it is hidden or disabled, so the test never
// clicks a control the owner could not press.
QString pressable(const QWidget* widget) {
    // Qt counts a widget inside a hidden or disabled parent as hidden or disabled too, so the
    // parents need no check of their own.
    if (widget == nullptr || !widget->isVisible() || !widget->isEnabled()) return {};
    return namesRectText(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
}

// The report has one entry per line; a line break inside a name or message would cut its entry in
// two and could pass for another key.
QString namesOneLine(QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char(' ')); }

QString faceName(FindNamesPanel::Face face) {
    switch (face) {
    case FindNamesPanel::Face::start: return QStringLiteral("start");
    case FindNamesPanel::Face::running: return QStringLiteral("running");
    case FindNamesPanel::Face::result: return QStringLiteral("result");
    case FindNamesPanel::Face::failure: return QStringLiteral("failure");
    }
    // Reached only for a value outside the cases above; the report then shows an empty face.
    return {};
}

// The conversation list's visible rows ("x,y,w,h|name"), the conversation shown, its header's
// title and the suggested-name banner above it.
void reportConversations(QStringList& lines, QMainWindow& main) {
    auto* section = main.findChild<ConversationsSectionView*>();
    if (section == nullptr || !section->isVisible()) return;
    QListView* list = section->list()->list();
    const QRect visible = list->viewport()->rect();
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        const QModelIndex index = list->model()->index(row, 0);
        const QRect area = list->visualRect(index);
        // A row counts when its centre is in view, so a click on its middle lands on it. In a
        // viewport 400 high, a row at y 380 that is 60 high has its centre at 409 and is left out,
        // though its top shows.
        if (!visible.contains(area.center())) continue;
        lines << QStringLiteral("conversation=") + namesRectText(QRect(list->viewport()->mapToGlobal(area.topLeft()), area.size())) +
                     QLatin1Char('|') + namesOneLine(index.data(Qt::DisplayRole).toString());
    }
    // No conversation shown still writes the key, with an empty value, so a reader can tell that
    // from a section that is hidden and writes nothing.
    const auto shown = section->shownConversationID();
    lines << QStringLiteral("shownConversation=") + (shown ? QString::number(*shown) : QString());
    auto* header = section->detail() ? section->detail()->findChild<TranscriptHeader*>() : nullptr;
    lines << QStringLiteral("headerTitle=") + (header && header->isVisible() ? namesOneLine(header->title()->text()) : QString());
    SuggestedNameBanner* banner = section->banner();
    // A banner can be visible to Qt while it has no height, and then the owner sees nothing of it.
    const bool bannerShown = banner->isVisible() && banner->height() > 0;
    lines << QStringLiteral("banner=") + (bannerShown ? QStringLiteral("shown") : QStringLiteral("hidden"));
    lines << QStringLiteral("bannerHeadline=") + (bannerShown ? namesOneLine(banner->headline()->text()) : QString());
    // Where the transcript's newest row stands against the part of the list on the screen.
    auto* screen = qobject_cast<TranscriptScreen*>(section->detail());
    TranscriptMessageList* transcript = screen ? screen->list() : nullptr;
    // The order matters: a transcript that is not null means `screen` is not null either, so the
    // loader can be asked last. The test for no items guards the back() below, which needs at
    // least one.
    if (transcript == nullptr || !transcript->isVisible() || screen->loader().items().empty()) return;
    QWidget* viewport = transcript->viewport();
    lines << QStringLiteral("transcriptViewport=") + namesRectText(QRect(viewport->mapToGlobal(QPoint(0, 0)), viewport->size()));
    // Written only when the list can give the row a rectangle. It uses the same screen coordinates
    // as the viewport line, so the two compare directly: with a viewport at y 100 and 400 high, a
    // newest row at y 520 lies below what is shown.
    if (const auto newest = transcript->viewportRect(screen->loader().items().back().id))
        lines << QStringLiteral("transcriptNewest=") + namesRectText(QRect(viewport->mapToGlobal(newest->topLeft()), newest->size()));
}

// The sheet's panel and its rows: each row's Accept on the screen, its address and its name
// ("x,y,w,h|address|name"), laid out as the delegate lays it out.
void reportSheet(QStringList& lines, NamesSheet& sheet) {
    // Flattens line breaks in each value given to it, so the calls below can pass label texts as
    // they are.
    const auto add = [&lines](const char* key, const QString& value) {
        lines << QString::fromUtf8(key) + QLatin1Char('=') + namesOneLine(value);
    };
    add("sheetWindowID", QString::number(sheet.winId()));
    FindNamesPanel* panel = sheet.panel();
    const bool panelShown = panel != nullptr && sheet.panelFrame()->isVisible();
    add("panel", panelShown ? faceName(panel->face()) : QString());
    if (panelShown) {
        add("panelHeadline", panel->face() == FindNamesPanel::Face::running ? panel->runningHeadline()->text()
                             : panel->face() == FindNamesPanel::Face::failure ? panel->failureMessage()->text()
                                                                               : panel->resultHeadline()->text());
        add("start", pressable(panel->startButton()));
        add("panelProblems", panel->problemTexts().join(QStringLiteral(" | ")));
        // Off the result face the key stays and its value is empty, so a mark left from an earlier
        // search is not taken for a current one.
        add("panelMark", panel->face() == FindNamesPanel::Face::result ? panel->resultSymbol() : QString());
        add("panelStartTexts", panel->face() == FindNamesPanel::Face::start ? panel->startTexts().join(QStringLiteral(" | "))
                                                                            : QString());
        add("panelClose", pressable(panel->closeButton()));
    }
    add("done", pressable(sheet.doneButton()));
    add("namesWriting", sheet.model().names().isWriting() ? QStringLiteral("1") : QStringLiteral("0"));
    add("namesWriteError", QString::fromStdString(sheet.model().names().writeError().value_or(std::string())));
    add("footer", sheet.footerLabel()->isVisible() ? sheet.footerLabel()->text() : QString());
    // The row whose decision is on its way, and what it says in place of its buttons.
    const auto& pending = sheet.model().pendingKey();
    add("pendingRow", pending ? QString::fromStdString(*pending) : QString());
    add("pendingText", pending ? NamesSheetModel::pendingText(sheet.model().pendingWaitsForMove()) : QString());
    QListView* list = sheet.list();
    if (!list->isVisible()) return;
    NameSuggestionListModel* rows = sheet.listModel();
    for (int row = 0; row < rows->rowCount(); ++row) {
        // Only rows without a rectangle are skipped. The place is not held against the viewport as
        // it is for conversations, so a row scrolled out of view is still reported, with
        // coordinates outside the list.
        const QRect area = list->visualRect(rows->index(row, 0));
        if (area.isEmpty()) continue;
        const auto& group = rows->group(row);
        // Uses the view's own rectangle and font, because the row's width and its font decide the
        // wrapping and so where the button, the chips and the evidence fall.
        const auto layout = NameSuggestionRowLayout::make(group, area, list->font(), false);
        // `area` is in the viewport's coordinates and the layout keeps them, so the mapping starts
        // from the viewport; from the list itself it would be off by the frame.
        const QRect accept(list->viewport()->mapToGlobal(layout.accept.topLeft()), layout.accept.size());
        lines << QStringLiteral("row=") + namesRectText(accept) + QLatin1Char('|') + QString::fromStdString(group.address) +
                     QLatin1Char('|') + QString::fromStdString(group.name);
        // Each place's label, where it lies, and each evidence line as written and as drawn.
        const auto sources = group.sources();
        // Chips and sources pair up by position; the loop ends with the shorter of the two, so
        // neither is read past its end.
        for (std::size_t at = 0; at < layout.chips.size() && at < sources.size(); ++at) {
            const QRect chip(list->viewport()->mapToGlobal(layout.chips[at].topLeft()), layout.chips[at].size());
            // And what its tooltip says, which a hover on a busy machine may be slow to show.
            lines << QStringLiteral("chip=") + namesRectText(chip) + QLatin1Char('|') + QString::fromStdString(group.address) +
                         QLatin1Char('|') + NamesText::sourceLabel(sources[at]) + QLatin1Char('|') +
                         namesOneLine(NamesText::sourceHelp(sources[at], group));
        }
        const QFont callout = NamesLook::callout(list->font());
        for (const auto& evidence : layout.evidenceLines) {
            // Only the first wrapped line is reported. Evidence without lines still writes its
            // entry, with both texts empty.
            const QString line = evidence.empty() ? QString() : evidence.front();
            lines << QStringLiteral("evidence=") + QString::fromStdString(group.address) + QLatin1Char('|') + line +
                         QLatin1Char('|') + NamesProbe::drawnOrder(line, callout);
        }
    }
}

// A picture of the whole screen when the test asks for one: a file "shoot" naming where.
void shootWhenAsked(const QString& folder) {
    // The request file holds the path to save the picture to. No file is the usual case, and the
    // tick goes on without a picture.
    QFile request(folder + QStringLiteral("/shoot"));
    if (!request.exists() || !request.open(QIODevice::ReadOnly)) return;
    const QString target = QString::fromUtf8(request.readAll()).trimmed();
    request.close();
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window 0 stands for the whole screen, so other programs' windows and open menus are in the
    // picture too. Only the primary screen is taken.
    if (screen != nullptr && !target.isEmpty()) screen->grabWindow(0).save(target, "PNG");
    // Removed only after the save has returned, so once the request is gone the picture is no
    // longer being written. It goes even when the path is empty or the save failed: one request is
    // one attempt.
    request.remove();
}

// The toasts the main window has shown since the probe began, in order, each once: a toast is
// on screen for seconds, and a look every tenth of a second sees each.
struct ToastsSeen {
    // The id of the toast added last. Comparing ids rather than texts lets two toasts with the
    // same words count as two, while one toast met on thirty ticks is added on the first of them
    // alone.
    QUuid last;
    QStringList texts;
};

// The sidebar's status lines as shown under it, and the toast on screen now and those seen.
void reportStatus(QStringList& lines, QMainWindow& main, ToastsSeen& seen) {
    auto* footer = main.findChild<SidebarStatusFooter*>();
    if (footer != nullptr && footer->isVisible()) {
        for (const SidebarStatusFooter::Line& line : footer->shownLines())
            lines << QStringLiteral("statusLine=") + namesOneLine(line.text);
    }
    // Only a MainWindow has the toast overlay; for another kind of main window no toast is
    // reported.
    auto* window = qobject_cast<MainWindow*>(&main);
    const std::optional<Toast> shown = window ? window->toastOverlay().shown() : std::optional<Toast>();
    if (shown && shown->id != seen.last) {
        seen.last = shown->id;
        seen.texts << namesOneLine(shown->text);
    }
    lines << QStringLiteral("toast=") + (shown ? namesOneLine(shown->text) : QString());
    // The whole history goes into each report, since each report replaces the one before and a
    // test may read only some of them.
    for (const QString& text : seen.texts) lines << QStringLiteral("toastSeen=") + text;
}

void writeReport(const QString& folder, ArchiveHost& host, QMainWindow& main, ToastsSeen& seen) {
    QStringList lines;
    const auto add = [&lines](const char* key, const QString& value) {
        lines << QString::fromUtf8(key) + QLatin1Char('=') + value;
    };
    // Counts the reports, so that a test can tell a layout that stays put from a program that
    // wrote nothing new.
    static std::uint64_t written = 0;
    // Goes up even when the file cannot be written below, so a gap in the numbers a test reads can
    // also mean a failed write.
    add("report", QString::number(++written));
    // An archive that is open but still needs onboarding is reported as "other", because the main
    // screens are not in use yet.
    const bool open = host.state().kind() == ArchiveHost::State::Kind::open && !host.needsOnboarding();
    add("archive", open ? QStringLiteral("open") : QStringLiteral("other"));
    add("windowID", QString::number(main.winId()));
    add("window", namesRectText(QRect(main.mapToGlobal(QPoint(0, 0)), main.size())));
    QMenuBar* bar = main.menuBar();
    for (QAction* action : bar->actions()) {
        // The title must match exactly. A title with a mnemonic, such as "&File", would not, and
        // the report would then have no menu lines at all.
        if (action->text() != QStringLiteral("File") || !action->menu()) continue;
        const QRect title = bar->actionGeometry(action);
        add("fileMenu", namesRectText(QRect(bar->mapToGlobal(title.topLeft()), title.size())));
        QMenu* menu = action->menu();
        add("menuOpen", menu->isVisible() ? QStringLiteral("1") : QStringLiteral("0"));
        // The items have a place on the screen only while the menu is open.
        if (!menu->isVisible()) continue;
        for (QAction* item : menu->actions()) {
            // The text ends in the single ellipsis character; three full stops would not match.
            if (item->text() != QStringLiteral("Find Names\u2026")) continue;
            const QRect area = menu->actionGeometry(item);
            add("findNamesItem", namesRectText(QRect(menu->mapToGlobal(area.topLeft()), area.size())));
            add("findNamesEnabled", item->isEnabled() ? QStringLiteral("1") : QStringLiteral("0"));
        }
    }
    NamesSheet* shown = nullptr;
    // A sheet is a window of its own, so it is looked for among the program's top-level widgets.
    // Should several be visible, the last one found is reported.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* sheet = qobject_cast<NamesSheet*>(top); sheet && sheet->isVisible()) shown = sheet;
    add("sheet", shown ? QStringLiteral("shown") : QStringLiteral("hidden"));
    if (shown) {
        add("sheetModal", shown->windowModality() == Qt::WindowModal ? QStringLiteral("1") : QStringLiteral("0"));
        add("sheetParent", shown->parentWidget() == &main ? QStringLiteral("main") : QStringLiteral("other"));
        add("sheetFocus", shown->model().focusKey() ? QString::fromStdString(*shown->model().focusKey()) : QString());
        add("sheetGroups", QString::number(shown->model().names().groups().size()));
        reportSheet(lines, *shown);
    }
    reportConversations(lines, main);
    reportStatus(lines, main, seen);
    // The page of an archive that did not open: its buttons, where the owner can press them
    // ("x,y,w,h|text").
    if (auto* failure = main.findChild<QWidget*>(QStringLiteral("failure")); failure != nullptr && failure->isVisible()) {
        for (QPushButton* button : failure->findChildren<QPushButton*>()) {
            // pressable gives an empty text for a hidden or disabled button, and such a button
            // gets no line here rather than an empty one.
            if (const QString area = pressable(button); !area.isEmpty())
                lines << QStringLiteral("failureButton=") + area + QLatin1Char('|') + button->text();
        }
    }
    add("toolTip", QToolTip::isVisible() ? namesOneLine(QToolTip::text()) : QString());
    // A context menu open on the screen: its items, and a rename sheet with its title as written
    // and as drawn.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // A menu opened from the menu bar is a top-level widget too when Qt draws it, so its items
        // are listed here beside those of context menus.
        if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible()) {
            for (QAction* item : menu->actions()) {
                const QRect area = menu->actionGeometry(item);
                // Separators cannot be chosen, and an item without a rectangle has no place to
                // click.
                if (item->isSeparator() || area.isEmpty()) continue;
                lines << QStringLiteral("menuItem=") + namesRectText(QRect(menu->mapToGlobal(area.topLeft()), area.size())) +
                             QLatin1Char('|') + item->text();
            }
        }
        if (auto* rename = qobject_cast<RenameContactSheet*>(top); rename && rename->isVisible()) {
            const QString title = rename->titleLabel()->text();
            add("renameTitle", title);
            // Drawn with the label's own font, since the places of the characters are measured in
            // it.
            add("renameTitleDrawn", NamesProbe::drawnOrder(title, rename->titleLabel()->font()));
            add("renameWindowID", QString::number(rename->winId()));
            // What is typed, and the Rename button once it can be pressed.
            add("renameField", rename->nameField()->text());
            add("renameButton", pressable(rename->renameButton()));
            // Why the name was not saved, once said.
            add("renameError", rename->errorLabel()->isVisible() ? rename->errorLabel()->text() : QString());
        }
    }
    // The closing line tells a reader that it has the whole report.
    lines << QStringLiteral("end");
    // QSaveFile writes to a temporary file and puts it in place on commit. A test reading at any
    // moment gets the previous report or the new one, never half of one, and a failed write leaves
    // the previous one standing until the next tick tries again.
    QSaveFile file(folder + QStringLiteral("/report.txt"));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    file.commit();
}

}  // namespace

void NamesProbe::start(const QString& folder, ArchiveHost& host, QMainWindow& main) {
    // The main window owns the timer, so the reports end with the window.
    auto* timer = new QTimer(&main);
    // Turns null when the window is destroyed, so a tick that still comes then does nothing.
    QPointer<QMainWindow> window(&main);
    // Shared with the slot, which keeps it alive for as long as the timer is connected, well after
    // this function has returned.
    auto seen = std::make_shared<ToastsSeen>();
    // `host` is captured by reference and used on each tick, so it must live as long as the timer
    // runs. The folder is captured by value.
    QObject::connect(timer, &QTimer::timeout, timer, [folder, &host, window, seen] {
        if (!window) return;
        shootWhenAsked(folder);
        writeReport(folder, host, *window, *seen);
        // Looked for after the report is written, so the last report shows the state in which the
        // program was told to quit. The file is left in place: a run started with it still in the
        // folder quits on its first tick.
        if (QFile::exists(folder + QStringLiteral("/finish"))) QApplication::quit();
    });
    // In milliseconds. The first report comes a tenth of a second after the event loop takes over,
    // not during this call.
    timer->start(100);
}

}  // namespace cobaltmere::app
