/*
 * Writes a text report of the program's windows into a folder about ten times a second, for a test
 * that drives the program from outside. A timer calls settingsWriteReport, which walks the visible
 * top-level windows and collects key=value lines with states and screen rectangles. The report
 * replaces report.txt as a whole and closes with the line "end". The test answers through files in
 * the same folder: "draw-preview" asks for pictures and "finish" ends the program. Many keys are
 * written only while their control is usable, so a missing key is information too.
 */
#include "Views/Settings/SettingsProbe.h"

#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "Names/EnrichmentSettings.h"
#include "Names/M365Account.h"
#include "Names/WebViewSignInPresenter.h"
#include "Support/SettingsStore.h"
#include "Views/Attachments/PreviewTextView.h"
#include "Views/Attachments/PreviewWindow.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupView.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Names/FindNamesPanel.h"
#include "Views/Names/NamesSheet.h"
#include "Views/Settings/AgentsSettingsPane.h"
#include "Views/Settings/GeneralSettingsPane.h"
#include "Views/Settings/NamesSettingsPane.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/StorageSettingsPane.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

namespace cobaltmere::app {

namespace {

// Gives x,y,width,height with the corner in screen coordinates, so a test can aim at the middle:
// "100,200,80,24" means a click at 140,212.
QString settingsRectText(const QWidget& widget) {
    const QRect local = widget.rect();
    const QPoint origin = widget.mapToGlobal(local.topLeft());
    return QStringLiteral("%1,%2,%3,%4").arg(origin.x()).arg(origin.y()).arg(local.width()).arg(local.height());
}

// Whether the whole of `widget` is in view (a pane scrolled past it shows a part or none).
QString settingsShownText(const QWidget& widget) {
    // The visible region is clipped by the widgets around it. A button 24 high with its lower 10
    // pixels below the fold has a region 14 high, which differs from its rectangle and gives "0".
    return widget.isVisible() && widget.visibleRegion().boundingRect() == widget.rect() ? QStringLiteral("1")
                                                                                      : QStringLiteral("0");
}

// A line break inside a value would look like the start of another key, so each becomes a space.
// The text is taken by value because replace() changes it in place.
QString settingsOneLine(QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char(' ')); }

// Collects the host's state first, then what each visible window shows, then the totals. Lines
// added through `add` are flattened to one line; those streamed into `lines` directly are not, so
// they should hold only texts without line breaks.
void settingsWriteReport(const QString& folder, ArchiveHost& host) {
    QStringList lines;
    const auto add = [&lines](const char* key, const QString& value) {
        lines << QString::fromUtf8(key) + QLatin1Char('=') + settingsOneLine(value);
    };
    // Counts the reports, so that a test can tell a layout that stays put from a program that
    // wrote nothing new.
    static std::uint64_t written = 0;
    add("report", QString::number(++written));
    add("root", host.root() ? QString::fromStdString(host.root()->string()) : QString());
    add("state", host.state().kind() == ArchiveHost::State::Kind::open ? QStringLiteral("open") : QStringLiteral("other"));
    add("importing", host.imports().isRunning() ? QStringLiteral("1") : QStringLiteral("0"));
    // The state's one message goes under two keys: "failure" when opening failed, "problem" when
    // the archive is open. At most one of them has a text.
    add("failure", host.state().kind() == ArchiveHost::State::Kind::failed ? QString::fromStdString(host.state().message())
                                                                          : QString());
    add("problem", host.state().kind() == ArchiveHost::State::Kind::open ? QString::fromStdString(host.state().message())
                                                                        : QString());
    add("moving", host.storage() != nullptr && host.storage()->isMoving() ? QStringLiteral("1") : QStringLiteral("0"));
    // Empty while there are no statistics, which a test can tell apart from an archive with "0"
    // messages.
    add("messages", host.stats() ? QString::number(host.stats()->messages) : QString());
    const M365Account& account = host.m365();
    add("m365SignedIn", account.isSignedIn() ? QStringLiteral("1") : QStringLiteral("0"));
    add("m365Working", account.isWorking() ? QStringLiteral("1") : QStringLiteral("0"));
    const auto& who = account.account();
    // The account may be missing altogether, or present without a name or an email; all these
    // cases give an empty value.
    add("m365Name", QString::fromStdString(who && who->name ? *who->name : std::string()));
    add("m365Email", QString::fromStdString(who && who->email ? *who->email : std::string()));
    add("m365Error", QString::fromStdString(account.lastError().value_or(std::string())));
    int windows = 0;
    int dark = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // Hidden windows are left out of the totals as well as of everything below.
        if (!top->isVisible()) continue;
        ++windows;
        // Lightness runs from 0 to 255, so a window background in the lower half counts as dark.
        if (top->palette().color(QPalette::Window).lightness() < 128) ++dark;
        // The Settings window is recognised by the SettingsView inside it and not by its title.
        if (auto* view = top->findChild<SettingsView*>()) {
            add("settingsWindowID", QString::number(top->winId()));
            add("settingsWindow", settingsRectText(*top));
            // data() carries no length, which works because the ids are null-terminated literals
            // in the pane table.
            add("pane", QString::fromUtf8(rawValue(view->selection()).data()));
            for (int row = 0; row < view->paneList()->count(); ++row) {
                QListWidgetItem* item = view->paneList()->item(row);
                // The item's rectangle is relative to the list's viewport, so it is mapped from
                // there to the screen. The key ends in the item's own data, which lets a test pick
                // a row without knowing its position.
                const QRect area = view->paneList()->visualItemRect(item);
                const QPoint origin = view->paneList()->viewport()->mapToGlobal(area.topLeft());
                lines << QStringLiteral("pane-") + item->data(Qt::UserRole).toString() +
                             QStringLiteral("=%1,%2,%3,%4").arg(origin.x()).arg(origin.y()).arg(area.width()).arg(area.height());
            }
            // Only the pane now selected is described: the casts for the other kinds give null, so
            // at most one of the four pane blocks adds lines.
            if (auto* storage = qobject_cast<StorageSettingsPane*>(view->currentPane())) {
                auto& model = storage->model();
                add("sizes", storage->sizes() ? QStringLiteral("measured") : QStringLiteral("none"));
                if (storage->sizes()) add("total", storage->sizeText(4));
                add("running", model.running() ? QStringLiteral("1") : QStringLiteral("0"));
                add("runningTitle", model.running() ? model.running()->title : QString());
                add("outcome", model.outcome() ? model.outcome()->text : QString());
                add("oldCopy", model.oldCopy() ? QString::fromStdString(model.oldCopy()->string()) : QString());
                add("storageCopy", model.copyOfTheArchiveText());
                // Asks whether the button is hidden within the pane, which says nothing about its
                // being scrolled into view.
                if (QPushButton* use = storage->useThisFolderButton(); use->isVisibleTo(storage)) {
                    add("useThisFolder", settingsRectText(*use));
                }
                const auto& kept = storage->keptChangeRows();
                // The number covers all kept changes, while text and buttons are given for the
                // first one only. After that one is saved or discarded, a later report describes
                // the next as number 0.
                add("keptChanges", QString::number(kept.size()));
                if (!kept.empty()) {
                    if (auto* what = kept.front().row->findChild<QLabel*>(QStringLiteral("keptChangeWhat"))) {
                        add("keptChange0", what->text());
                    }
                    add("saveKeptChange0", settingsRectText(*kept.front().save));
                    add("saveKeptChange0Shown", settingsShownText(*kept.front().save));
                    add("discardKeptChange0", settingsRectText(*kept.front().discard));
                }
                // A button's place is written only while it is enabled, so a test can wait for the
                // key and then click.
                if (storage->operations().button(1)->isEnabled()) add("verify", settingsRectText(*storage->operations().button(1)));
                if (storage->operations().button(0)->isEnabled()) add("move", settingsRectText(*storage->operations().button(0)));
                // Compact… is the last row of the maintenance section: on a short window it lies
                // below the pane's fold until the pane is scrolled.
                if (QPushButton* compact = storage->operations().button(4); compact->isEnabled()) {
                    add("compact", settingsRectText(*compact));
                    add("compactShown", settingsShownText(*compact));
                }
                // The visible part of the pane, against which a test can compare the button
                // rectangles to decide how far to scroll.
                if (auto* scroll = storage->findChild<QScrollArea*>()) add("storageViewport", settingsRectText(*scroll->viewport()));
                QPushButton* deleteOld = storage->operations().deleteOldCopyButton();
                // This button may not exist at all, so the pointer is tested before its state.
                if (deleteOld != nullptr && deleteOld->isVisible() && deleteOld->isEnabled()) {
                    add("deleteOld", settingsRectText(*deleteOld));
                }
                QPushButton* reveal = storage->showInFolderButton();
                if (reveal->isVisible()) add("showInFolder", settingsRectText(*reveal));
            }
            if (auto* names = qobject_cast<NamesSettingsPane*>(view->currentPane())) {
                if (names->signInButton()->isVisible() && names->signInButton()->isEnabled()) {
                    add("signIn", settingsRectText(*names->signInButton()));
                }
                if (names->signOutButton()->isVisible() && names->signOutButton()->isEnabled()) {
                    add("signOut", settingsRectText(*names->signOutButton()));
                }
                add("accountName", names->accountNameLabel()->isVisible() ? names->accountNameLabel()->text() : QString());
                if (names->chooseFolderButton()->isVisible() && names->chooseFolderButton()->isEnabled()) {
                    add("chooseFolder", settingsRectText(*names->chooseFolderButton()));
                }
                add("contactsStatus", names->row(enrichment::ContactSourceID::macContacts)->statusLabel()->text());
                if (names->findNamesNowButton()->isEnabled()) add("findNow", settingsRectText(*names->findNamesNowButton()));
                if (names->reviewButton()->isEnabled()) add("review", settingsRectText(*names->reviewButton()));
                // Whether the pane has been scrolled far enough to show the whole button.
                const QRect reviewArea = names->reviewButton()->rect();
                // Written whether or not the button is enabled, unlike "review" above, so a test
                // can scroll to it before it becomes usable.
                add("reviewShown", names->reviewButton()->visibleRegion().boundingRect() == reviewArea ? QStringLiteral("1")
                                                                                                      : QStringLiteral("0"));
                add("waiting", names->waitingLabel()->text());
                // The two pickers a wheel may fall on while the pane scrolls: where they are, whether
                // wholly in view, what they show and what is stored.
                const SettingsStore& stored = names->model().settings();
                // "absent" separates a key that was never stored from one stored with a value, so
                // a test can see whether merely scrolling over a picker has written something.
                const auto storedText = [&stored](std::string_view key) {
                    const auto value = stored.value(key);
                    return value ? QString::fromStdString(value->dump()) : QStringLiteral("absent");
                };
                for (const auto& [name, picker] : {std::pair{"region", names->regionPicker()},
                                                   std::pair{"confidence", names->confidencePicker()}}) {
                    // Each picker gives four lines, for example "region", "regionShown",
                    // "regionValue" and "regionFocused".
                    const QString key = QString::fromUtf8(name);
                    lines << key + QLatin1Char('=') + settingsRectText(*picker);
                    lines << key + QStringLiteral("Shown=") +
                                 (picker->visibleRegion().boundingRect() == picker->rect() ? QStringLiteral("1")
                                                                                           : QStringLiteral("0"));
                    lines << key + QStringLiteral("Value=") + picker->currentData().toString();
                    lines << key + QStringLiteral("Focused=") + (picker->hasFocus() ? QStringLiteral("1") : QStringLiteral("0"));
                }
                add("regionStored", storedText(EnrichmentSettings::kRegionKey));
                add("confidenceStored", storedText(EnrichmentSettings::kMinimumConfidenceKey));
                if (auto* scroll = names->findChild<QScrollArea*>()) {
                    // Value and maximum go together: when they are equal, the pane is scrolled to
                    // its end.
                    add("paneScroll", QString::number(scroll->verticalScrollBar()->value()));
                    add("paneScrollMax", QString::number(scroll->verticalScrollBar()->maximum()));
                    add("paneViewport", settingsRectText(*scroll->viewport()));
                }
                add("popupOpen", QApplication::activePopupWidget() != nullptr ? QStringLiteral("1") : QStringLiteral("0"));
            }
            if (auto* agents = qobject_cast<AgentsSettingsPane*>(view->currentPane())) {
                add("agentsSwitch", settingsRectText(*agents->serverSwitch()));
                add("agentsOn", agents->serverSwitch()->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
                add("agentsStatus", agents->statusLine());
                for (auto* button : agents->findChildren<QPushButton*>()) {
                    // The button is found by its label, ellipsis character included, so changing
                    // the wording in the pane makes both keys disappear from the report.
                    if (button->text() == QStringLiteral("Add Connection\u2026") && button->isEnabled()) {
                        add("addConnection", settingsRectText(*button));
                        add("addConnectionShown", settingsShownText(*button));
                    }
                }
            }
            if (auto* general = qobject_cast<GeneralSettingsPane*>(view->currentPane())) {
                add("dark", settingsRectText(*general->appearanceButton(2)));
                add("login", settingsRectText(*general->loginSwitch()));
                add("loginChecked", general->loginSwitch()->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
                add("loginPending", general->isLoginPending() ? QStringLiteral("1") : QStringLiteral("0"));
            }
        }
        // The class is compared as text with its namespace, so renaming or moving MainWindow
        // compiles without complaint but silences this block.
        if (top->inherits("cobaltmere::app::MainWindow") && top->isVisible()) {
            add("mainWindowID", QString::number(top->winId()));
            // The Cleanup section, once shown: its load and the gate pass over the rows ranked safe.
            if (auto* cleanup = top->findChild<CleanupView*>(); cleanup != nullptr && cleanup->isVisible()) {
                const CleanupModel& model = cleanup->model();
                add("cleanupShown", QStringLiteral("1"));
                add("cleanupLoading", model.isLoading() ? QStringLiteral("1") : QStringLiteral("0"));
                add("cleanupLoads", QString::number(model.rowsVersion()));
                add("cleanupRows", QString::number(model.rows().size()));
                add("cleanupChecking", QString::number(model.tally().checking));
                add("cleanupSafe", QString::number(model.tally().safeCount));
                add("cleanupError", QString::fromStdString(model.error().value_or(std::string())));
            }
            // The Attachments grid's first tiles.
            if (auto* grid = top->findChild<GalleryGrid*>(); grid != nullptr && grid->isVisible() && grid->model()) {
                // At most eight tiles are listed; with three attachments the keys are galleryTile0
                // to galleryTile2. The rectangles are not clipped to the viewport, so one may lie
                // partly out of view.
                for (int row = 0; row < std::min(grid->model()->rowCount(), 8); ++row) {
                    const QRect area = grid->visualRect(grid->model()->index(row, 0));
                    const QPoint origin = grid->viewport()->mapToGlobal(area.topLeft());
                    lines << QStringLiteral("galleryTile%1=%2,%3,%4,%5")
                                 .arg(row)
                                 .arg(origin.x())
                                 .arg(origin.y())
                                 .arg(area.width())
                                 .arg(area.height());
                }
            }
        }
        // The preview window: what it shows, and, once the test asks (its file "draw-preview"), each
        // file it shows drawn once for the test to look at.
        if (auto* preview = qobject_cast<PreviewWindow*>(top); preview != nullptr && !preview->isLoading()) {
            add("previewWindowID", QString::number(preview->winId()));
            add("previewIndex", QString::number(preview->index()));
            // A file the window does not show as text: what it says of it instead.
            if (preview->shownKind() && preview->shownKind() != PreviewKind::text) {
                if (const auto* note = preview->findChild<QLabel*>(QStringLiteral("previewNote"))) {
                    add("previewOtherNote", note->text());
                }
            }
            if (preview->shownKind() == PreviewKind::text) {
                const QString text = preview->shownText();
                // Read once for each text shown: the thread it runs on is what the test watches.
                static std::pair<const QChar*, QString> digested;
                // The address of the characters stands for the text, so while the window returns
                // the same string the conversion and the hash are skipped, and a long text does
                // not slow down every report.
                if (digested.first != text.constData() || digested.second.isEmpty()) {
                    digested = {text.constData(), QString::fromLatin1(QCryptographicHash::hash(
                                                      text.toUtf8(), QCryptographicHash::Sha256).toHex())};
                }
                // The length counts UTF-16 units, while the digest covers the UTF-8 bytes. A test
                // has to encode its expected text as UTF-8 before hashing, and a character outside
                // the basic plane adds 2 to the length.
                add("previewTextLength", QString::number(text.size()));
                add("previewTextDigest", digested.second);
                add("previewTextNote", preview->shownTextNote());
                if (const auto* view = preview->findChild<PreviewTextView*>(QStringLiteral("previewText"))) {
                    // Where it is scrolled to, and whether what is in sight there is drawn.
                    add("previewTextTop", QString::number(view->verticalScrollBar()->value()));
                    add("previewTextSettled", view->isSettled() ? QStringLiteral("1") : QStringLiteral("0"));
                }
            }
            // One picture for each index, such as preview-0.png. Its existence is what stops the
            // next tick from drawing it again, so deleting it while "draw-preview" is there gets a
            // fresh one.
            const QString picture = folder + QStringLiteral("/preview-%1.png").arg(preview->index());
            if (QFile::exists(folder + QStringLiteral("/draw-preview")) && !QFile::exists(picture)) {
                // Whole once it is there.
                QSaveFile drawn(picture);
                // Without commit() the temporary file is thrown away, so a failed save leaves no
                // picture and the next tick tries again.
                if (drawn.open(QIODevice::WriteOnly) && preview->grab().save(&drawn, "PNG")) drawn.commit();
            }
        }
        // The boxes are told apart by the object names of their buttons, so those names must be
        // kept where the boxes are built.
        if (auto* box = qobject_cast<QMessageBox*>(top)) {
            if (auto* action = box->findChild<QPushButton*>(QStringLiteral("confirmAction"))) {
                add("confirmAction", settingsRectText(*action));
                add("confirmTitle", box->text());
                add("confirmWindowID", QString::number(box->winId()));
            }
            // The dialog Show in Folder leaves where nothing shows folders: drawn once for the test to look at.
            if (auto* copy = box->findChild<QPushButton*>(QStringLiteral("copyPath"))) {
                add("copyPath", settingsRectText(*copy));
                add("unshownText", box->text() + QLatin1Char(' ') + box->informativeText());
                const QString picture = folder + QStringLiteral("/show-in-folder.png");
                if (!QFile::exists(picture)) box->grab().save(picture);
            }
        }
        // The question Quit and closing the last window ask while the archive is being moved.
        if (auto* question = qobject_cast<QuitQuestion*>(top); question != nullptr && question->isVisible()) {
            // While the key is there the question is on screen; the button gets its own key below
            // because it can be hidden while the question stays.
            add("quitQuestionWindowID", QString::number(question->winId()));
            add("quitQuestionText", question->informativeText());
            if (question->quitAnywayButton()->isVisible()) add("quitAnyway", settingsRectText(*question->quitAnywayButton()));
            // After Quit Anyway: drawn once for the test to look at.
            const QString picture = folder + QStringLiteral("/quit-stopping.png");
            if (question->isStopping() && !QFile::exists(picture)) question->grab().save(picture);
        }
        // The name field is looked up by the object name Qt uses in its own dialog. A native
        // dialog has no such child, and "dialogField" is then missing.
        if (auto* dialog = qobject_cast<QFileDialog*>(top)) {
            add("dialogWindowID", QString::number(dialog->winId()));
            add("dialogFolder", dialog->directory().absolutePath());
            // What the owner has typed into its name field so far.
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) add("dialogField", field->text());
            // What the dialog hangs off: a pane deleted under it would take the dialog along.
            QWidget* parent = dialog->parentWidget();
            // findChild looks only at descendants, so "settingsWindow" means a parent that
            // contains the SettingsView. A dialog hanging off a single pane inside it reads
            // "other".
            add("dialogParent", parent == nullptr                              ? QStringLiteral("none")
                                : parent->findChild<SettingsView*>() != nullptr ? QStringLiteral("settingsWindow")
                                                                                : QStringLiteral("other"));
        }
        // The Names sheet over the main window: its Find Names… and the start panel's "Change
        // places in Settings…", which selects a pane of Settings from outside the window.
        if (auto* sheet = qobject_cast<NamesSheet*>(top); sheet != nullptr && sheet->isVisible()) {
            add("namesSheetWindowID", QString::number(sheet->winId()));
            // Found by its label, like Add Connection in the Agents pane, so the two wordings must
            // stay the same.
            for (auto* button : sheet->findChildren<QPushButton*>()) {
                if (button->text() == QStringLiteral("Find Names\u2026") && button->isVisible() && button->isEnabled()) {
                    add("sheetFindNames", settingsRectText(*button));
                }
            }
            // The sheet may have no start panel, in which case there is no link to ask about.
            QPushButton* link = sheet->panel() != nullptr ? sheet->panel()->settingsLink() : nullptr;
            if (link != nullptr && sheet->panelFrame()->isVisible() && link->isVisible() && link->isEnabled()) {
                add("changePlaces", settingsRectText(*link));
            }
        }
        // The Agents pane's two sheets: adding a connection, and the connection with its setup.
        if (auto* sheet = qobject_cast<AddConnectionSheet*>(top); sheet != nullptr && sheet->isVisible()) {
            add("addSheetWindowID", QString::number(sheet->winId()));
            // Missing while the sheet does not accept what is entered, so a test waits for this
            // key before it clicks.
            if (sheet->addButton()->isEnabled()) add("addSheetAdd", settingsRectText(*sheet->addButton()));
        }
        if (auto* sheet = qobject_cast<ConnectionSheet*>(top); sheet != nullptr && sheet->isVisible()) {
            add("connectionSheetWindowID", QString::number(sheet->winId()));
            // Takes the first combo box found in the sheet, so another one added to the sheet
            // could be reported in its place.
            if (auto* picker = sheet->findChild<QComboBox*>()) {
                add("appPicker", settingsRectText(*picker));
                add("appPickerValue", picker->currentText());
            }
            if (auto* copy = sheet->findChild<QPushButton*>(QStringLiteral("copySetup")); copy != nullptr && copy->isVisible()) {
                add("copySetup", settingsRectText(*copy));
            }
        }
        // Matched by the title constant of the presenter itself, so a new title there needs no
        // change here.
        if (top->windowTitle() == QString::fromUtf8(WebViewSignInPresenter::windowTitle)) add("signInWindow", QStringLiteral("1"));
    }
    // The same question as "popupOpen", but answered whichever pane or window is showing.
    add("anyPopup", QApplication::activePopupWidget() != nullptr ? QStringLiteral("1") : QStringLiteral("0"));
    add("windows", QString::number(windows));
    // Copied text of several lines arrives here as one line with spaces, so a test must compare it
    // in that form.
    add("clipboard", QApplication::clipboard()->text());
    add("darkWindows", QString::number(dark));
    // Marks a complete report; new lines have to be added above it.
    lines << QStringLiteral("end");
    // The text goes to a temporary file that takes the place of the old report on commit(), so a
    // reader finds either the last report or the new one, not half of one.
    QSaveFile file(folder + QStringLiteral("/report.txt"));
    // The tick is given up without a word and the next one tries again. The counter has already
    // moved on by then, so a test may see report 7 followed by 9.
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    file.commit();
}

}  // namespace

// Needs the application object to exist, since it owns the timer and deletes it at the end. The
// folder is copied into the lambda, while the host is held through a QPointer that turns null once
// the host is destroyed.
void SettingsProbe::start(const QString& folder, ArchiveHost& host) {
    QPointer<ArchiveHost> guard(&host);
    auto* timer = new QTimer(QCoreApplication::instance());
    // The first report comes after one interval, not at once. Ticks need a running event loop, so
    // while the main thread is busy the report number stands still, which is how a test can notice
    // a freeze.
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, [folder, guard] {
        // Once the host is gone nothing more is written, and "finish" is no longer looked for
        // either.
        if (!guard) return;
        settingsWriteReport(folder, *guard);
        // Checked after writing, so the last report shows the state at the moment of quitting. The
        // file is not removed here: one left over from an earlier run ends the program at its
        // first tick.
        if (QFile::exists(folder + QStringLiteral("/finish"))) QCoreApplication::quit();
    });
    timer->start();
}

}  // namespace cobaltmere::app
