/*
 * Drives the running application through the Cleanup section and a second import on the GUI
 * thread, leaving a text report and pictures in one folder. The start function queues the run,
 * runCleanupProbe opens the report and switches the section, and road performs the steps in a
 * fixed order. Each step acts on the real widgets and then polls a condition while events keep
 * running, so the program under test goes on working in the same thread. Handling events can
 * destroy or rebuild the section, which is why road holds its view in a QPointer and looks it up
 * again after the import. The first step that fails writes an "error=" line and ends the road with
 * 1, which becomes the exit code.
 */
#include "Views/Cleanup/CleanupProbe.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "BackupKit/BackupDescriptor.h"
#include "Import/ImportCoordinator.h"
#include "Support/Toast.h"
#include "Views/Cleanup/ChecklistDetailView.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupView.h"
#include "Views/Transcript/MessageRowView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace cobaltmere::app::CleanupProbe {

namespace {

// Generous: the imports run on a machine that may be slow and busy.
constexpr int kPatience = 240'000;

// Sleeps between events rather than spinning: the import and the reads need the processor.
bool cleanupWaitUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    // WaitForMoreEvents blocks until something arrives, so this timer supplies an event every 50
    // ms. Without it an idle application could sleep past the deadline and never look at the
    // condition again.
    QTimer tick;
    tick.start(50);
    while (!done()) {
        // The condition is tested before the clock, so a result that arrives during the last round
        // still counts. The limit is not exact: one long event handler can overrun it.
        if (timer.elapsed() > milliseconds) return false;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Keeps events running for the whole time by waiting for a condition that never holds; a plain
// sleep would freeze the painting and the work it is meant to let finish.
void cleanupSettle(int milliseconds) {
    cleanupWaitUntil([] { return false; }, milliseconds);
}

// Returns null while no visible section exists. Callers ask again instead of keeping the answer,
// because the section can be replaced while events run.
CleanupView* cleanupView() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* found = top->findChild<CleanupView*>(); found && found->isVisible()) return found;
    }
    return nullptr;
}

// Laid out first: a picture taken inside a change must show what the next frame shows.
void picture(const CleanupView& view, const QString& file) {
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Grabs the whole window around the view, so that a toast or anything else shown outside the
    // section is in the picture too.
    view.window()->grab().save(file, "PNG");
}

// Searches the model the table itself shows, so the index fits the current sort order, and finds
// the row by its id and not by its position. Returns false, with the selection untouched, when no
// row has that id.
bool select(CleanupView& view, std::int64_t rowID) {
    QAbstractItemModel* shown = view.table()->model();
    for (int row = 0; row < shown->rowCount(); ++row) {
        const QModelIndex index = shown->index(row, 0);
        if (index.data(CleanupTableModel::kRowIDRole).toLongLong() != rowID) continue;
        view.table()->scrollTo(index);
        // Sets the current index and replaces any earlier selection with the whole row in one
        // call.
        view.table()->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return true;
    }
    return false;
}

const char* kindWord(Toast::Kind kind) {
    switch (kind) {
    case Toast::Kind::success: return "success";
    case Toast::Kind::info: return "info";
    case Toast::Kind::failure: return "failure";
    }
    return "";
}

// Rows listed, read from a completed backup import, every second check done, one of them safe.
bool rowsChecked(CleanupView* view) {
    // A null view counts as not ready, so the caller can pass the result of a failed lookup
    // straight in.
    if (view == nullptr) return false;
    const CleanupModel& model = view->model();
    if (model.isLoading() || !model.ranking() || !model.ranking()->completedRun || model.rows().empty()) return false;
    for (const auto& row : model.rows()) {
        // Only a pending check holds the wait back. A refused row does not, as long as another row
        // is safe.
        if (row.gate.kind == GateCheck::Kind::pending) return false;
    }
    return !model.safeRows().empty();
}

int road(const QString& folder, ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts, QTextStream& report) {
    // Every toast in the order posted: another may follow the one looked for at once.
    auto posted = std::make_shared<std::vector<Toast>>();
    // The connection stays after road returns, since its context is the toast centre, so the slot
    // shares ownership of the list instead of referring to a local variable.
    QObject::connect(&toasts, &ToastCenter::currentChanged, &toasts, [posted, &toasts] {
        // The signal may also report that no toast is current any more; such a change adds
        // nothing.
        if (toasts.current()) posted->push_back(*toasts.current());
    });
    // Gives the earliest toast that starts with one of the beginnings. The list only grows, so
    // once a wait on this has succeeded, asking again for the same beginnings finds a toast as
    // well.
    const auto postedStartingWith = [posted](const QStringList& beginnings) -> std::optional<Toast> {
        for (const Toast& toast : *posted) {
            for (const QString& beginning : beginnings) {
                if (toast.text.startsWith(beginning)) return toast;
            }
        }
        return std::nullopt;
    };

    // A picture while the second check is still running, taken once if the pass is caught.
    auto checkingTaken = std::make_shared<bool>(false);
    QPointer<CleanupView> watched;
    const auto watch = [&] {
        CleanupView* view = cleanupView();
        // Connects once per view although it is called on every poll. The QPointer turns null when
        // a view is destroyed, so a rebuilt view is connected again.
        if (view == nullptr || view == watched) return;
        watched = view;
        // The view is the context of the connection, which therefore ends with it, and the
        // captured pointer is not used after the view is gone.
        QObject::connect(&view->model(), &CleanupModel::changed, view, [checkingTaken, view, folder] {
            if (*checkingTaken) return;
            const auto& rows = view->model().rows();
            const bool checking = std::any_of(rows.begin(), rows.end(), [](const CleanupRow& row) {
                return row.gate.kind == GateCheck::Kind::pending;
            });
            if (!checking) return;
            *checkingTaken = true;
            // The flag is set before this call because the picture delivers layout events; a
            // change signalled meanwhile takes no second picture.
            picture(*view, folder + QStringLiteral("/cleanup-checking.png"));
        });
    };
    QPointer<CleanupView> view;
    if (!cleanupWaitUntil([&] {
            watch();
            view = cleanupView();
            return rowsChecked(view);
        }, kPatience)) {
        report << "error=no row turned safe\n";
        return 1;
    }
    cleanupSettle(500);
    picture(*view, folder + QStringLiteral("/cleanup-safe.png"));
    report << "checking-picture=" << (*checkingTaken ? "yes" : "no") << "\n";

    const std::string guid = qEnvironmentVariable("COBALTMERE_TEST_CLEANUP_CHAT").toStdString();
    // A copy, because the import further down replaces the rows while the id and chats of this one
    // are still needed.
    std::optional<CleanupRow> chosen;
    for (const auto& row : view->model().rows()) {
        for (const auto& part : row.parts) {
            if (part.chat.guid.rawValue() == guid) chosen = row;
        }
    }
    if (!chosen) {
        report << "error=no row holds the chat " << QString::fromStdString(guid) << "\n";
        return 1;
    }
    report << "name=" << QString::fromStdString(chosen->name) << "\n";
    report << "status=" << chosen->status().label() << "\n";
    // Selecting comes first since the button belongs to the detail of the selected row. The wait
    // tests the view and the button for null on every poll, as either may be absent while the pane
    // is rebuilt.
    if (!select(*view, chosen->id) ||
        !cleanupWaitUntil([&] { return view && view->detail()->copyButton() && view->detail()->copyButton()->isEnabled(); },
                   30'000)) {
        report << "error=the chosen conversation offers no Copy conversation name\n";
        return 1;
    }
    cleanupSettle(300);
    // The settling above ran events, so what the wait found may be gone by now.
    if (!view || !view->detail()->copyButton()) {
        report << "error=the section was rebuilt before Copy conversation name was pressed\n";
        return 1;
    }
    view->detail()->copyButton()->click();
    if (!cleanupWaitUntil([&] { return postedStartingWith({QStringLiteral("Copied")}).has_value(); }, 60'000)) {
        report << "error=no toast after copying\n";
        return 1;
    }
    report << "copied-toast=" << postedStartingWith({QStringLiteral("Copied")})->text << "\n";
    // The action ends with its progress read: the pane then shows the checklist waiting.
    cleanupWaitUntil([&] { return !view || !view->model().busyRowID(); }, 60'000);
    cleanupSettle(400);
    if (view) picture(*view, folder + QStringLiteral("/cleanup-copied.png"));

    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // This process serves the clipboard, so its event loop must run while xclip asks.
    cleanupWaitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 20'000);
    // A program that could not be started also ends as not running, so the road then goes on and
    // the value is simply empty.
    report << "clipboard=" << QString::fromUtf8(xclip.readAllStandardOutput()) << "\n";

    // The next backup, imported as File › Import Backup… does once a folder is chosen.
    const std::filesystem::path next = qEnvironmentVariable("COBALTMERE_TEST_CLEANUP_NEXT_BACKUP").toStdString();
    // Taken before the start, so that the end of the new import shows as a change and the result
    // of the first one is not mistaken for it.
    const auto finishedBefore = host.imports().lastFinished();
    try {
        host.imports().start(backupkit::BackupDescriptor::read(next));
    } catch (const std::exception& error) {
        report << "error=the next backup could not be read: " << error.what() << "\n";
        return 1;
    }
    if (!cleanupWaitUntil([&] { return host.imports().lastFinished() != finishedBefore; }, kPatience)) {
        report << "error=the next import did not finish\n";
        return 1;
    }
    // Either beginning ends the wait; the "toast" and "toast-kind" lines then show which outcome
    // was posted.
    const QStringList confirming = {QStringLiteral("Cleanup confirmed: "), QStringLiteral("The import found")};
    const bool confirmedByToast = cleanupWaitUntil([&] { return postedStartingWith(confirming).has_value(); }, 60'000);
    // Written before the result is judged, so that a failed run still shows which toasts came
    // instead.
    QStringList texts;
    for (const Toast& toast : *posted) texts << toast.text;
    report << "toasts=" << texts.join(QStringLiteral(" | ")) << "\n";
    if (!confirmedByToast) {
        report << "error=no toast confirmed the removal\n";
        return 1;
    }
    const Toast confirmation = *postedStartingWith(confirming);
    report << "toast=" << confirmation.text << "\n";
    report << "toast-kind=" << kindWord(confirmation.kind) << "\n";
    // Says "no" when the confirmation has already expired or been followed by another toast, which
    // is not an error.
    report << "toast-current=" << (toasts.current() == confirmation ? "yes" : "no") << "\n";
    // The archive was opened again after the import, and the section with it.
    if (!cleanupWaitUntil([&] {
            // The row must still be found under its old id. A conversation whose chats have left
            // the phone keeps its row through its checklist, see CleanupRow::rows.
            view = cleanupView();
            return view && !view->model().isLoading() && view->model().row(chosen->id) != nullptr;
        }, 60'000)) {
        report << "error=the conversation has no row after the import\n";
        return 1;
    }
    cleanupSettle(300);
    picture(*view, folder + QStringLiteral("/cleanup-confirmed-toast.png"));

    const auto confirmationShown = [&] {
        if (!view) return false;
        for (const QString& title : view->detail()->cardTitles()) {
            if (title.startsWith(QStringLiteral("Removal"))) return true;
        }
        return false;
    };
    // The selection is made again because the view found after the import may be a new one.
    if (!select(*view, chosen->id) || !cleanupWaitUntil(confirmationShown, 60'000)) {
        report << "error=no confirmation card\n";
        return 1;
    }
    cleanupSettle(400);
    picture(*view, folder + QStringLiteral("/cleanup-confirmed-card.png"));
    QStringList titles;
    for (const QString& title : view->detail()->cardTitles()) titles << title;
    report << "cards=" << titles.join(QLatin1Char('|')) << "\n";
    if (const CleanupRow* row = view->model().row(chosen->id)) report << "status-after=" << row->status().label() << "\n";
    const auto progress = view->model().progress().find(chosen->id);
    if (progress != view->model().progress().end() && progress->second.confirmation) {
        report << "confirmation=" << ChecklistDetailView::confirmationText(*progress->second.confirmation) << "\n";
    }
    // The conversation's transcript marks its messages as removed from the phone.
    QWidget* window = view->window();
    // The set is ordered, so this is the lowest chat id, and it is not empty because the row was
    // found through one of its chats. The window was fetched beforehand since leaving the section
    // may destroy the view.
    navigation.openConversation(*chosen->chatIDs.begin(), std::nullopt);
    int shownRows = 0;
    int markedRows = 0;
    QString markerText;
    // Counts afresh on every call, because message rows can appear while the transcript loads. It
    // succeeds once a visible row is marked and a marked row also shows the marker text in its
    // footer.
    const auto countRows = [&] {
        shownRows = 0;
        markedRows = 0;
        for (const MessageRowView* row : window->findChildren<MessageRowView*>()) {
            if (!row->isVisible()) continue;
            ++shownRows;
            if (!row->inputs().removedFromPhone) continue;
            ++markedRows;
            const QString text = MessageRowView::removedFromPhoneText(*row->inputs().removedFromPhone);
            // The input alone is not enough: the text has to be among the footers the row really
            // displays.
            if (row->footerTexts().contains(text)) markerText = text;
        }
        return markedRows > 0 && !markerText.isEmpty();
    };
    if (!cleanupWaitUntil(countRows, 60'000)) {
        // The count from the last poll tells an empty transcript from one whose rows are unmarked.
        report << "error=no message of the transcript carries the removed-from-phone marker (" << shownRows
               << " rows shown)\n";
        return 1;
    }
    cleanupSettle(400);
    // More rows may have loaded during the settling; counting again makes the reported numbers
    // match the picture.
    countRows();
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->grab().save(folder + QStringLiteral("/cleanup-transcript-marker.png"), "PNG");
    report << "transcript-rows=" << shownRows << "\n";
    report << "transcript-marked=" << markedRows << "\n";
    report << "marker=" << markerText << "\n";
    return 0;
}

void runCleanupProbe(const QString& folder, ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts) {
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/road.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QApplication::exit(1);
        return;
    }
    QTextStream report(&file);
    navigation.setSection(SidebarSection::cleanup);
    const int status = road(folder, host, navigation, toasts, report);
    // Written after success and failure alike, so a reader can tell a finished report from one
    // that was cut off.
    report << "end\n";
    // The stream has its own buffer, which must reach the file before the file is closed.
    report.flush();
    file.close();
    QApplication::exit(status);
}

}  // namespace

void start(const QString& folder, ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts) {
    // Runs only once the event loop has control, because an exit requested before the loop starts
    // would have no effect. The folder is copied, the other objects are held by reference.
    QTimer::singleShot(0, [folder, &host, &navigation, &toasts] { runCleanupProbe(folder, host, navigation, toasts); });
}

}  // namespace cobaltmere::app::CleanupProbe
