// The main window over real fixture archives: which content each state of the host shows, the
// detail column by section and search, the title, the toolbar, Try Again, Find's focus
// request, renders of the three faces in light and dark, and navigation that survives a
// relaunch of the application object; no text of the window, its menus, the first-run window,
// the Settings panes or the password sheet names a place of the Mac an owner here cannot use.
#include "AppTestEnvironment.h"

#include "App/AppDelegate.h"
#include "App/ArchiveFigures.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/CobaltmereCommands.h"
#include "App/CommandRouter.h"
#include "App/MainWindow.h"
#include "App/NavigationModel.h"
#include "Agents/AgentAccessModel.h"
#include "Import/PasswordSheetModel.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/LinuxWording.h"
#include "Support/ListDetailSplit.h"
#include "Support/Palettes.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/MainWindowView.h"
#include "Views/Onboarding/OnboardingView.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Views/Search/SearchFilterButton.h"
#include "Views/SectionPlaceholder.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Sidebar/SidebarView.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace cobaltmere::app {
namespace {

using Kind = ArchiveHost::State::Kind;
using Content = MainWindowView::Content;
using Screen = MainWindowView::DetailScreen;

using testing::waitFor;

// The standard environment with one callback replaced: no folder is ever refused, so the outcome
// of a test does not depend on the disk that holds its temporary folder. Tests that need a failure
// replace further callbacks of the copy they get.
ArchiveHost::Environment onThisDisk() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

// A small archive with a completed import, two conversations, a link and attachments in
// three states, so every part of the browser has something to show.
std::int64_t fill(testsupport::FixtureArchive& fixture) {
    // Called for the import it puts into the archive; the id it returns is not needed here.
    fixture.defaultImportID();
    const auto anna = fixture.addHandle({.address = "+15550001"});
    const auto ben = fixture.addHandle({.address = "ben@example.com"});
    const auto first = fixture.addChat({.guid = "iMessage;-;+15550001", .handleIDs = {anna}});
    const auto second = fixture.addChat({.guid = "iMessage;-;ben@example.com", .handleIDs = {ben}});
    const auto hello = fixture.addMessage({.guid = "m1", .chatID = first, .senderHandleID = anna, .text = u"hello"});
    fixture.addMessage({.guid = "m2", .chatID = first, .isFromMe = true, .text = u"hi there"});
    const auto link = fixture.addMessage(
        {.guid = "m3", .chatID = second, .senderHandleID = ben, .text = u"see https://example.com/"});
    // A link belongs to a version of a message, not to the message itself, so the latest version
    // is looked up first.
    fixture.addLink({.versionID = fixture.latestVersionID(link), .ordinal = 0, .url = "https://example.com/",
                     .host = "example.com"});
    // The stored blob "photo" is five bytes long, in step with the size given here. The other two
    // attachments get a state but no blob, since their content is not in the archive.
    const auto photo = fixture.addAttachment({.guid = "a1", .messageID = hello, .totalBytes = 5});
    fixture.linkBlob(photo, fixture.storeBlob("photo"));
    fixture.addAttachmentState(photo, "verified");
    const auto lost = fixture.addAttachment({.guid = "a2", .messageID = hello, .totalBytes = 9});
    fixture.addAttachmentState(lost, "missing");
    const auto elsewhere = fixture.addAttachment({.guid = "a3", .messageID = hello, .totalBytes = 7});
    fixture.addAttachmentState(elsewhere, "not_on_this_mac");
    // The first conversation carries all three attachments, so a caller that opens it sees each
    // state.
    return first;
}

// Every text `top` shows or speaks: labels, buttons, fields, tooltips, spoken names, the actions
// of its widgets and menus, and each string an item view's rows hold for their delegates.
QStringList shownTexts(QWidget& top) {
    QStringList texts{top.windowTitle()};
    // A lambda cannot name itself, so it is handed to itself as `self` in order to go down into
    // submenus of any depth.
    const auto addAction = [&](auto& self, QAction* action) -> void {
        texts << action->text() << action->toolTip();
        if (QMenu* menu = action->menu()) {
            texts << menu->title();
            for (QAction* inner : menu->actions()) self(self, inner);
        }
    };
    QList<QWidget*> widgets = top.findChildren<QWidget*>();
    // findChildren leaves out the widget it is called on, so the window itself is added by hand.
    widgets.prepend(&top);
    for (QWidget* widget : widgets) {
        // isVisibleTo asks whether a widget would show if `top` did, so this works on a window
        // that is not on screen. Menu bars are read even when hidden, because their menus hold
        // texts the owner can still reach.
        if (widget != &top && !widget->isVisibleTo(&top) && !qobject_cast<QMenuBar*>(widget)) continue;
        texts << widget->toolTip() << widget->accessibleName() << widget->accessibleDescription();
        for (QAction* action : widget->actions()) addAction(addAction, action);
        if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
        if (auto* field = qobject_cast<QLineEdit*>(widget)) texts << field->text() << field->placeholderText();
        if (auto* group = qobject_cast<QGroupBox*>(widget)) texts << group->title();
        auto* view = qobject_cast<QAbstractItemView*>(widget);
        if (view == nullptr || view->model() == nullptr) continue;
        const QAbstractItemModel& model = *view->model();
        const auto addRows = [&](auto& self, const QModelIndex& parent, int depth) -> void {
            // At most 200 rows are read at each level, so a text that appears only in a later row
            // goes unnoticed.
            for (int row = 0; row < std::min(model.rowCount(parent), 200); ++row) {
                for (int column = 0; column < model.columnCount(parent); ++column) {
                    const QModelIndex index = model.index(row, column, parent);
                    // Qt::UserRole is 256, so roles 0 to 319 are asked for. A text kept under a
                    // higher role, or in a type other than QString such as a string list, is not
                    // collected.
                    for (int role = 0; role < Qt::UserRole + 64; ++role) {
                        const QVariant value = index.data(role);
                        if (value.typeId() == QMetaType::QString) texts << value.toString();
                    }
                    // The first call has depth 0 and the recursion stops at 2, so three levels of
                    // a tree are read.
                    if (depth < 2 && model.hasChildren(index)) self(self, index, depth + 1);
                }
            }
        };
        addRows(addRows, view->rootIndex(), 0);
    }
    // Most widgets have several unset texts, and actions are met again through each menu or
    // toolbar that shows them. Dropping the empty and the repeated ones keeps a failure report
    // short.
    texts.removeAll(QString());
    texts.removeDuplicates();
    return texts;
}

// The texts of `top` that name a place of the Mac, each with the word found.
QStringList macPlacesIn(QWidget& top) {
    QStringList found;
    for (const QString& text : shownTexts(top)) {
        // An exempt text is skipped whole, even if it also holds other words of the list.
        if (keepsMacWords(text)) continue;
        for (const QString& word : macOnlyWords()) {
            // The search minds upper and lower case, and a text with two of the words gives two
            // entries.
            if (text.contains(word)) found << word + QStringLiteral(": ") + text;
        }
    }
    return found;
}

// The controls of `top` that the keyboard can reach but that look the same with and without the
// keyboard's focus, by object name (else class name). Drawn in the light palette, Fusion style.
QStringList controlsThatHideTheirFocus(QWidget& top) {
    // The style and palette are set for the whole application and stay set after this returns. A
    // fixed style keeps the result from depending on the desktop the tests run on.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(applicationPalette(false));
    // The window is laid out and can be drawn and focused, but does not appear on a screen.
    top.setAttribute(Qt::WA_DontShowOnScreen, true);
    top.show();
    // A widget only has the keyboard focus while its window is the active one; without this the
    // hasFocus check below would pass over the controls and nothing would be reported.
    QApplication::setActiveWindow(&top);
    // What a press of Tab marks on its window: the owner is moving by keyboard.
    top.setAttribute(Qt::WA_KeyboardFocusChange, true);
    QApplication::processEvents();
    QStringList hidden;
    // Focus may change what is shown (a list that takes the focus selects a row, whose detail is
    // built anew), so controls are held by guarded pointers and those gone are passed over.
    QList<QPointer<QWidget>> controls;
    for (QWidget* control : top.findChildren<QWidget*>()) controls << control;
    for (const QPointer<QWidget>& control : controls) {
        if (!control) continue;
        // Tab cannot reach a hidden or disabled control, or one whose policy lacks the Tab bit, so
        // how it looks with the focus does not matter.
        if (!control->isVisible() || !control->isEnabled() || !(control->focusPolicy() & Qt::TabFocus)) continue;
        // Controls of other windows, such as popups, are outside the picture that is taken. One
        // with a focus proxy hands the focus to another widget.
        if (control->window() != &top || control->focusProxy() != nullptr) continue;
        // Four extra pixels on each side take in a focus ring drawn just outside the control: a
        // control of 100 by 30 is compared over 108 by 38.
        const QRect area = QRect(control->mapTo(&top, QPoint(0, 0)), control->size()).adjusted(-4, -4, 4, 4);
        // The first picture must show the control without the focus. If it still had it, both
        // pictures would be alike and the control would be reported wrongly.
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        QApplication::processEvents();
        // The picture is taken of the window and not of the control, so that what a parent draws
        // around the control counts as well.
        const QImage before = top.grab(area).toImage();
        control->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        const QImage after = top.grab(area).toImage();
        if (!control || !control->hasFocus()) continue;  // it passes the focus on to a child, which is asked itself
        // A single differing pixel is enough to pass; only a control whose two pictures are
        // identical is reported.
        if (before == after) {
            hidden << (control->objectName().isEmpty() ? QString::fromLatin1(control->metaObject()->className())
                                                       : control->objectName());
        }
    }
    return hidden;
}

// Holds one host, its figures and the models that a window shares, and makes the window on first
// use. Tests that need a host which fails build their own host, figures and window, and borrow the
// toasts, navigation, router and settings from here.
class MainWindowTest : public ::testing::Test {
protected:
    explicit MainWindowTest(ArchiveHost::Environment environment = onThisDisk())
        : host(std::move(environment), {}), figures(host) {}

    MainWindow& window() {
        if (!window_) {
            // Stands in for the application: a request to open another window is only recorded in
            // `opened`, and the last callback does nothing.
            window_ = std::make_unique<MainWindow>(MainWindow::Shared{
                host, toasts, navigation, router, figures, settings,
                [this](ApplicationWindow opened) { this->opened.push_back(opened); }, [] {}});
        }
        return *window_;
    }
    MainWindowView& view() { return window().view(); }

    void openAt(const std::filesystem::path& root) {
        // The window is made first, so it is there to follow the host through each state from
        // unconfigured onwards.
        window();
        host.configure(root, false, {});
        // Returns with the host open, failed or in need of setup; the caller checks which one it
        // expected.
        waitFor([&] { return host.state().kind() != Kind::opening && host.state().kind() != Kind::unconfigured; });
        if (host.state().kind() == Kind::open) {
            // The counts arrive after the archive is open, and the window needs them to choose
            // between the browser and the first-run face.
            waitFor([&] { return figures.stats().has_value(); });
        }
    }

    ArchiveHost host;
    ArchiveFigures figures;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    std::vector<ApplicationWindow> opened;
    // Declared last and therefore destroyed first, while the host and the models handed to it
    // still exist.
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, BeforeTheHostIsConfiguredTheBrowserShowsProgress) {
    // The window is made here and the host stays unconfigured, which shows as an archive being
    // opened and not as a failure or a first run.
    EXPECT_EQ(view().content(), Content::browser);
    EXPECT_EQ(view().detailScreen(), Screen::opening);
    EXPECT_EQ(view().detailWidget()->accessibleName(), "Opening the archive");
    EXPECT_EQ(window().windowTitle(), "Conversations");
    EXPECT_FALSE(window().toolbar()->isHidden());
    EXPECT_EQ(window().size(), QSize(1240, 800));
    EXPECT_EQ(view().minimumSize(), QSize(980, 620));
}

TEST_F(MainWindowTest, DetailScreenTable) {
    const ArchiveHost::State open = ArchiveHost::State::open();
    // The state is looked at first, then the search, then the section. With an open archive a
    // search wins over Links; while the archive is opening, neither the search nor the section
    // matters.
    EXPECT_EQ(MainWindowView::detailScreenFor(open, true, SidebarSection::links), Screen::search);
    EXPECT_EQ(MainWindowView::detailScreenFor(ArchiveHost::State::opening(), true, SidebarSection::links),
              Screen::opening);
    EXPECT_EQ(MainWindowView::detailScreenFor(ArchiveHost::State::unconfigured(), false, SidebarSection::imports),
              Screen::opening);
    const std::pair<SidebarSection, Screen> sections[] = {
        {SidebarSection::conversations, Screen::conversations}, {SidebarSection::attachments, Screen::attachments},
        {SidebarSection::links, Screen::links},                 {SidebarSection::cleanup, Screen::cleanup},
        {SidebarSection::imports, Screen::imports},
    };
    for (const auto& [section, screen] : sections) {
        EXPECT_EQ(MainWindowView::detailScreenFor(open, false, section), screen);
    }
}

TEST_F(MainWindowTest, AFailureShowsOnlyThePlaceholderAndTryAgainOpensOnceMore) {
    // Counts the tries to open the archive, so that one click on Try Again can be shown to cause
    // exactly one more.
    int attempts = 0;
    ArchiveHost::Environment environment = onThisDisk();
    environment.openReader = [&](const std::filesystem::path&) -> ArchiveHost::ReaderPointer {
        ++attempts;
        throw std::runtime_error("disk I/O error");
    };
    ArchiveHost failing(environment, {});
    ArchiveFigures failingFigures(failing);
    MainWindow shown(MainWindow::Shared{failing, toasts, navigation, router, failingFigures, settings, {}, {}});
    // The folder need not exist: nothing is refused and the reader throws whatever path it is
    // given.
    failing.configure("/nonexistent/Archive", false, {});
    waitFor([&] { return failing.state().kind() == Kind::failed; });
    EXPECT_EQ(shown.view().content(), Content::failure);
    EXPECT_TRUE(shown.toolbar()->isHidden());
    EXPECT_EQ(shown.windowTitle(), "Cobaltmere");
    auto* placeholder = shown.view().shownPage()->findChild<ContentStatePlaceholder*>();
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->shownMessage(), "The archive could not be opened: disk I/O error");
    auto* retry = placeholder->findChild<QPushButton*>("placeholderButton");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), "Try Again");
    retry->click();
    // Checked without waiting, so the click itself must bring the browser back with the opening
    // screen before the second try has failed.
    EXPECT_EQ(shown.view().content(), Content::browser);
    EXPECT_EQ(shown.view().detailScreen(), Screen::opening);
    waitFor([&] { return attempts == 2 && failing.state().kind() == Kind::failed; });
    EXPECT_EQ(shown.view().content(), Content::failure);
}

TEST_F(MainWindowTest, AFolderWithoutAnArchiveShowsTheFirstRunWindow) {
    testsupport::TempDirectory empty;
    // The temporary folder exists but the "Archive" inside it does not, which leads to setup and
    // not to a failure.
    openAt(empty.path() / "Archive");
    EXPECT_EQ(host.state().kind(), Kind::needsSetup);
    EXPECT_EQ(view().content(), Content::firstRun);
    ASSERT_NE(view().firstRunView(), nullptr);
    EXPECT_EQ(view().firstRunView()->model(), nullptr) << "made when the window first shows";
    window().show();
    EXPECT_TRUE(view().firstRunView()->isVisible());
    ASSERT_NE(view().firstRunView()->model(), nullptr);
    EXPECT_TRUE(view().firstRunView()->model()->isMonitoring());
    EXPECT_EQ(view().firstRunView()->archiveCard()->spokenLabel(), "Step 1, Where the archive lives. Done, Ready");
    EXPECT_TRUE(window().toolbar()->isHidden());
    // Find has no search field to focus while the first-run window shows.
    router.perform(AppCommand::find);
    EXPECT_FALSE(window().searchField()->hasFocus());
    // Draws the window once in the light and once in the dark palette; of(dark) picks the picture.
    const auto shots = testing::writeSnapshots(window(), QSize(1240, 800), "main-window-first-run");
    for (const bool dark : {false, true}) {
        // The brand mark in the accent, on the window's own colour.
        EXPECT_GT(testing::pixelsOf(shots.of(dark), QRect(0, 0, 1240, 800), tokenColor(ColorToken::mereViolet, dark)), 200)
            << dark;
        // Ten pixels in from the bottom right corner of a picture of 1240 by 800, where only the
        // background is drawn.
        EXPECT_EQ(shots.of(dark).pixelColor(1230, 790), systemColors(dark).windowBackground) << dark;
    }
}

// The first-run window is made anew as the host opens each folder the owner chooses; the empty
// "Cobaltmere Archive" an earlier choice made still goes when the owner changes to another.
TEST_F(MainWindowTest, ChangingTheFirstRunFolderRemovesTheEmptyOneTheWindowMadeBeforeItWasMadeAnew) {
    testsupport::TempDirectory folder;
    openAt(folder.path() / "Archive");
    ASSERT_EQ(view().content(), Content::firstRun);
    const auto first = folder.path() / "First";
    const auto second = folder.path() / "Second";
    // Both folders are the owner's own and exist beforehand. What the window adds is the
    // "Cobaltmere Archive" inside the chosen one.
    for (const auto& each : {first, second}) std::filesystem::create_directories(each);
    std::filesystem::path picked = first;
    FirstRunActions actions;
    // Takes the place of the folder dialog. It refers to `picked`, so assigning to that variable
    // later changes what the next click chooses.
    actions.pickArchiveFolder = [&](QWidget*) { return std::optional(picked); };
    view().setFirstRunActions(actions);
    window().show();
    // The guarded pointer turns null when the view is destroyed, which is how the wait below knows
    // that the window was made anew.
    QPointer<OnboardingView> chosenIn = view().firstRunView();
    ASSERT_FALSE(chosenIn.isNull());
    chosenIn->changeButton()->click();
    // The folder is looked at on a worker; the host then opens it and the window is made anew.
    waitFor([&] {
        // Objects given to deleteLater are not destroyed by merely processing events, so their
        // deletion is sent by hand; otherwise the old view might never go and the wait would run
        // out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return chosenIn.isNull() && host.root() == first / "Cobaltmere Archive" &&
               host.state().kind() == Kind::needsSetup && view().firstRunView() != nullptr;
    });
    ASSERT_TRUE(std::filesystem::is_directory(first / "Cobaltmere Archive"));

    picked = second;
    // The view is asked for again because the one clicked before no longer exists.
    view().firstRunView()->changeButton()->click();
    waitFor([&] { return host.root() == second / "Cobaltmere Archive"; });
    // The host may already have its new root while the old folder is still being removed on a
    // worker, so the check waits for that work to end.
    waitForBackgroundWork();
    EXPECT_FALSE(std::filesystem::exists(first / "Cobaltmere Archive")) << "the empty folder of the first choice stays";
    // Only the folder that the window made goes; the one the owner picked stays.
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_EQ(host.root(), second / "Cobaltmere Archive");
    // Lets the host finish opening before the temporary folder is removed at the end of the test.
    waitFor([&] { return host.state().kind() == Kind::needsSetup; });
}

// The first-run window on a home without a Messages folder or backups: the usual Linux home.
TEST_F(MainWindowTest, NoMacPlaceOnTheFirstRunWindow) {
    testsupport::TempDirectory empty;
    openAt(empty.path() / "Archive");
    ASSERT_EQ(view().content(), Content::firstRun);
    window().show();
    ASSERT_NE(view().firstRunView()->model(), nullptr);
    // There is no single condition to wait for when the result should be an empty list, so a fixed
    // number of rounds lets queued work put its texts on the window.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(macPlacesIn(window()), QStringList());
}

// Each section of the browser, a conversation with attachments in each state, the menus, every
// Settings pane over the open archive and the password sheet.
TEST_F(MainWindowTest, NoMacPlaceOnTheMainScreensMenusSettingsOrPasswordSheet) {
    testsupport::FixtureArchive fixture;
    const std::int64_t chat = fill(fixture);
    openAt(fixture.root());
    ASSERT_EQ(view().content(), Content::browser);
    window().resize(1240, 800);
    window().show();
    for (const SidebarSection section : allSidebarSections) {
        window().commands().goAction(section)->trigger();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        // Checked inside the loop because each section makes its own screen, and the texts of the
        // previous one are no longer there to read.
        EXPECT_EQ(macPlacesIn(window()), QStringList()) << title(section).toStdString();
    }
    window().commands().goAction(SidebarSection::conversations)->trigger();
    // The fixture's conversation with the verified, the missing and the elsewhere attachment, so
    // the wording for each state is among the texts read.
    navigation.openConversation(chat, std::nullopt);
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(macPlacesIn(window()), QStringList());

    SettingsView::Context context;
    context.settings = &settings;
    context.host = &host;
    // The host hands out its agents by a more general type; the cast gives null if the object
    // behind it is of another kind.
    context.agents = dynamic_cast<AgentAccessModel*>(&host.agents());
    context.toasts = &toasts;
    SettingsView settingsView(context);
    settingsView.resize(760, 660);
    static_cast<QWidget&>(settingsView).show();
    for (const SettingsPane pane : allSettingsPanes) {
        settingsView.select(pane);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(macPlacesIn(settingsView), QStringList()) << title(pane).toStdString();
    }

    backupkit::BackupDescriptor backup;
    backup.deviceName = "Anna's iPhone";
    for (const bool remember : {false, true}) {
        // The message handed to the sheet speaks of the Keychain, so the check also covers a text
        // that the sheet did not write itself.
        auto model = std::make_shared<PasswordSheetModel>(
            backup, remember,
            "The password saved in the Keychain did not unlock this backup. It may have been changed on the iPhone.", true);
        PasswordSheet sheet(model, [] {}, [] {});
        sheet.show();
        EXPECT_EQ(macPlacesIn(sheet), QStringList()) << remember;
    }
}

TEST_F(MainWindowTest, AnEmptyOpenArchiveShowsTheFirstRunWindowToo) {
    // A real archive with nothing put into it, unlike the missing folder that leads to needsSetup.
    testsupport::FixtureArchive fixture;
    openAt(fixture.root());
    EXPECT_EQ(host.state().kind(), Kind::open);
    // The host's state is open here, so the state alone does not decide. The face follows from the
    // counts, which is why the test waits for it.
    waitFor([&] { return view().content() == Content::firstRun; });
}

TEST_F(MainWindowTest, AnOpenArchiveShowsTheBrowserWithCounts) {
    testsupport::FixtureArchive fixture;
    fill(fixture);
    openAt(fixture.root());
    ASSERT_EQ(view().content(), Content::browser);
    EXPECT_EQ(view().detailScreen(), Screen::conversations);
    // The list's count joins the title once the list has loaded.
    waitFor([&] { return window().windowTitle() == QString::fromUtf8("Conversations \u2014 2 conversations"); },
            testing::patience, [&] { return window().windowTitle().toStdString(); });
    SidebarView& sidebar = *view().sidebar();
    // The badges follow from what fill() puts in: two conversations, one link and one import.
    // Additions to fill() change these numbers.
    EXPECT_EQ(sidebar.row(SidebarSection::conversations).badge, 2);
    EXPECT_EQ(sidebar.row(SidebarSection::links).badge, 1);
    EXPECT_EQ(sidebar.row(SidebarSection::imports).badge, 1);
    const auto shots = testing::writeSnapshots(window(), QSize(1240, 800), "main-window-open");
    auto* list = window().findChild<QListWidget*>(QStringLiteral("sidebarList"));
    ASSERT_NE(list, nullptr);
    QRect row = list->visualItemRect(list->item(1));  // Conversations, under the "Archive" header
    // The list gives the row in the coordinates of its viewport, while the picture is of the whole
    // window, so the corner is mapped before a pixel is read.
    row.moveTopLeft(list->viewport()->mapTo(&window(), row.topLeft()));
    for (const bool dark : {false, true}) {
        // Thirty pixels in from the left at mid-height, a spot that has to lie on the row's fill
        // and not on its icon or text. Moving the row's contents can break this without any change
        // of colour.
        EXPECT_EQ(shots.of(dark).pixelColor(row.left() + 30, row.center().y()), systemColors(dark).selection) << dark;
    }

    // Each showing of a section makes its screen anew.
    QWidget* conversations = view().detailWidget();
    window().commands().goAction(SidebarSection::imports)->trigger();
    EXPECT_EQ(view().detailScreen(), Screen::imports);
    EXPECT_NE(qobject_cast<ListDetailSplit*>(view().detailWidget()), nullptr);
    EXPECT_EQ(window().windowTitle(), "Imports");
    window().commands().goAction(SidebarSection::conversations)->trigger();
    // Only the addresses are compared; the earlier screen may be gone by now and must not be used.
    EXPECT_NE(view().detailWidget(), conversations);

    // A search of spaces leaves the section; text starts the search.
    window().searchField()->setText(" ");
    // setText does not emit textEdited, which stands for typing by the owner, so the signal is
    // sent by hand.
    emit window().searchField()->textEdited(" ");
    EXPECT_EQ(view().detailScreen(), Screen::conversations);
    // With or without the list's count, whichever the reload has reached.
    EXPECT_TRUE(window().windowTitle().startsWith("Conversations")) << window().windowTitle().toStdString();
    QTest::keyClicks(window().searchField(), "coffee");
    // The typed word lands after the space already in the field. The space is kept in the search
    // text, although a text of spaces alone starts no search.
    EXPECT_EQ(navigation.searchText(), " coffee");
    EXPECT_EQ(view().detailScreen(), Screen::search);
    EXPECT_EQ(window().windowTitle(), "Search");
}

// The filter popover is made when the owner first opens it, not with the window, and then shows
// the people the archive holds.
TEST_F(MainWindowTest, TheFilterPopoverIsMadeWhenFirstOpened) {
    testsupport::FixtureArchive fixture;
    fill(fixture);
    openAt(fixture.root());
    auto* button = window().findChild<SearchFilterButton*>();
    ASSERT_NE(button, nullptr);
    // Shows that making the window did not make the popover; otherwise finding one after the
    // button is pressed would prove nothing.
    EXPECT_EQ(window().findChild<SearchFilterPopover*>(), nullptr);
    button->setPresented(true);
    ASSERT_TRUE(button->isPresented());
    // The wait below expects 25 chips: 3 for people and 6 + 5 + 6 + 3 + 2 for the rest. Another
    // person in fill(), or another choice in the filter, changes the sum.
    SearchFilterPopover* popover = window().findChild<SearchFilterPopover*>();
    ASSERT_NE(popover, nullptr);
    // "Me" and the fixture's two people head the chips.
    waitFor([&] { return popover->chips().size() == 3u + 6 + 5 + 6 + 3 + 2; }, testing::patience,
            [&] { return std::to_string(popover->chips().size()) + " chips"; });
    button->setPresented(false);
    EXPECT_FALSE(button->isPresented());
}

TEST_F(MainWindowTest, FailedRender) {
    ArchiveHost::Environment environment = onThisDisk();
    environment.openReader = [](const std::filesystem::path&) -> ArchiveHost::ReaderPointer {
        throw std::runtime_error("database disk image is malformed");
    };
    ArchiveHost failing(environment, {});
    ArchiveFigures failingFigures(failing);
    MainWindow shown(MainWindow::Shared{failing, toasts, navigation, router, failingFigures, settings, {}, {}});
    failing.configure("/nonexistent/Archive", false, {});
    waitFor([&] { return failing.state().kind() == Kind::failed; });
    // Nothing else in this test shows the window, so the search for a visible button below relies
    // on this call having done it.
    const auto shots = testing::writeSnapshots(shown, QSize(1240, 800), "main-window-failed");
    QPushButton* tryAgain = nullptr;
    // More than one button can carry this object name, so the one that is visible is taken and not
    // simply the first.
    for (QPushButton* button : shown.findChildren<QPushButton*>(QStringLiteral("placeholderButton"))) {
        if (button->isVisible()) tryAgain = button;
    }
    ASSERT_NE(tryAgain, nullptr);
    EXPECT_EQ(tryAgain->text(), "Try Again");
    const QRect button = testing::areaIn(*tryAgain, shown);
    for (const bool dark : {false, true}) {
        // Five pixels in from the left edge at mid-height lies on the button's fill, to the left
        // of its text.
        EXPECT_EQ(shots.of(dark).pixelColor(button.left() + 5, button.center().y()),
                  tokenColor(ColorToken::mereVioletFill, dark))
            << dark;
    }
}

// The archive's disk is away: the window says where the archive was, with Try Again and, as a
// choice of the owner's, another folder; never the first-run window.
TEST_F(MainWindowTest, ADiskAwayOffersTryAgainAndAnotherFolder) {
    ArchiveHost::Environment environment = onThisDisk();
    // Each folder is refused as being on a disk that is not mounted, so the path given to
    // configure need not exist on the machine that runs the test.
    environment.refusal = [](const std::filesystem::path&) {
        return std::optional(ArchiveLocation::Refusal::volumeNotMounted());
    };
    ArchiveHost away(environment, {});
    ArchiveFigures awayFigures(away);
    MainWindow shown(MainWindow::Shared{away, toasts, navigation, router, awayFigures, settings, {}, {}});
    away.configure("/media/owner/Archive disk/Cobaltmere Archive", false, {});
    waitFor([&] { return away.state().kind() == Kind::failed; });
    EXPECT_EQ(shown.view().content(), Content::failure);
    const auto shots = testing::writeSnapshots(shown, QSize(1240, 800), "main-window-disk-away");
    QStringList shownButtons;
    for (QPushButton* button : shown.findChildren<QPushButton*>()) {
        if (button->isVisible() && (button->objectName() == QStringLiteral("placeholderButton") ||
                                    button->objectName() == QStringLiteral("placeholderOtherButton"))) {
            shownButtons << button->text();
        }
    }
    // The order in which child widgets are found need not be the order on screen, so the texts are
    // sorted before they are compared as one string.
    shownButtons.sort();
    EXPECT_EQ(shownButtons.join(QStringLiteral(", ")).toStdString(), "Choose Another Folder\u2026, Try Again");
    // The whole sentence shows, however many lines the folder's path wraps it into.
    QLabel* message = nullptr;
    for (QLabel* label : shown.findChildren<QLabel*>(QStringLiteral("placeholderMessage"))) {
        if (label->isVisible()) message = label;
    }
    ASSERT_NE(message, nullptr);
    // heightForWidth is the height the wrapped text needs at the label's present width. A label
    // lower than that would cut off its last lines.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()))
        << message->width() << " " << message->parentWidget()->height();
}

// A folder gone from a connected disk and an archive without its identity file are each said as
// what they are, and offer another folder too.
TEST_F(MainWindowTest, AFolderMissingAndAnArchiveWithoutItsIdentityFileSayWhatTheyAre) {
    using Absence = ArchiveLocation::Absence;
    for (const auto& [absence, name] : {std::pair{Absence::folderMissing, "main-window-folder-missing"},
                                        std::pair{Absence::identityMissing, "main-window-identity-missing"}}) {
        testsupport::TempDirectory chosen;
        ArchiveHost::Environment environment = onThisDisk();
        // The folder does exist, so both answers come from callbacks: this one says that the
        // archive is away and the next one says why.
        environment.away = [](const std::filesystem::path&, const ArchiveLocation::Expected&) { return true; };
        environment.absence = [absence = absence](const std::filesystem::path&, const ArchiveLocation::Expected&) {
            return absence;
        };
        ArchiveHost::Services services;
        services.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
        // The folder is recorded as the owner's choice in the host's own settings before the host
        // is built, so the host meets a folder that was chosen earlier.
        ArchiveLocation::storeChosenRoot(*services.defaults, chosen.path());
        ArchiveHost away(environment, std::move(services));
        ArchiveFigures awayFigures(away);
        MainWindow shown(MainWindow::Shared{away, toasts, navigation, router, awayFigures, settings, {}, {}});
        away.configure(chosen.path(), false, {});
        waitFor([&] { return away.state().kind() == Kind::failed; });
        // The expected sentence comes from the host's own functions, so this ties each absence to
        // its message and leaves the wording free to change.
        EXPECT_EQ(away.state().message(), absence == Absence::folderMissing
                                              ? ArchiveHost::folderMissingText(chosen.path())
                                              : ArchiveHost::identityMissingText(chosen.path()));
        testing::writeSnapshots(shown, QSize(1240, 800), name);
        QStringList shownButtons;
        for (QPushButton* button : shown.findChildren<QPushButton*>()) {
            if (button->isVisible() && (button->objectName() == QStringLiteral("placeholderButton") ||
                                        button->objectName() == QStringLiteral("placeholderOtherButton"))) {
                shownButtons << button->text();
            }
        }
        shownButtons.sort();
        EXPECT_EQ(shownButtons.join(QStringLiteral(", ")).toStdString(), "Choose Another Folder\u2026, Try Again")
            << name;
    }
}

TEST_F(MainWindowTest, EveryControlTheKeyboardReachesShowsWhereTheFocusIs) {
    testsupport::FixtureArchive fixture;
    fill(fixture);
    openAt(fixture.root());
    ASSERT_EQ(view().content(), Content::browser);
    // The toolbar's Import button is reachable only while importing is possible.
    router.registerHandler(AppCommand::importBackup, QUuid::createUuid(), true, [] {});
    // A disabled button would be skipped by the check below without a word, so this makes sure
    // that it is really looked at.
    ASSERT_TRUE(window().importButton()->isEnabled());
    // The names are joined into one string, so a failure prints which controls look the same with
    // the focus.
    EXPECT_EQ(controlsThatHideTheirFocus(window()).join(", ").toStdString(), "");

    // The failure face: its one control is the primary button.
    ArchiveHost::Environment environment = onThisDisk();
    environment.openReader = [](const std::filesystem::path&) -> ArchiveHost::ReaderPointer {
        throw std::runtime_error("database disk image is malformed");
    };
    ArchiveHost failing(environment, {});
    ArchiveFigures failingFigures(failing);
    MainWindow shown(MainWindow::Shared{failing, toasts, navigation, router, failingFigures, settings, {}, {}});
    failing.configure("/nonexistent/Archive", false, {});
    waitFor([&] { return failing.state().kind() == Kind::failed; });
    // Without the button the face would have nothing to check, and an empty result would pass for
    // the wrong reason.
    ASSERT_NE(shown.findChild<QPushButton*>(QStringLiteral("placeholderButton")), nullptr);
    EXPECT_EQ(controlsThatHideTheirFocus(shown).join(", ").toStdString(), "");
}

TEST_F(MainWindowTest, ImportButtonFollowsTheImportCommand) {
    EXPECT_FALSE(window().importButton()->isEnabled());
    EXPECT_EQ(window().importButton()->toolTip(), "Import a backup of your iPhone");
    int imports = 0;
    const QUuid owner = QUuid::createUuid();
    // Registering a handler is not enough: it is registered as not enabled, and the button stays
    // off until update() with the same owner id turns it on.
    router.registerHandler(AppCommand::importBackup, owner, false, [&] { ++imports; });
    EXPECT_FALSE(window().importButton()->isEnabled());
    router.update(AppCommand::importBackup, owner, true, [&] { ++imports; });
    EXPECT_TRUE(window().importButton()->isEnabled());
    window().importButton()->click();
    EXPECT_EQ(imports, 1);
}

TEST_F(MainWindowTest, FindFocusesTheSearchFieldAndSettingsIsTheWindowsOwn) {
    window().setAttribute(Qt::WA_DontShowOnScreen, true);
    window().show();
    QApplication::setActiveWindow(&window());
    // This test registers no handler itself; both commands can be performed because the window
    // brings its own.
    EXPECT_TRUE(router.canPerform(AppCommand::settings));
    EXPECT_TRUE(router.canPerform(AppCommand::reportProblem));
    window().commands().action(AppCommand::settings)->trigger();
    // The request ends in the list kept by the test class, so no Settings window is made.
    EXPECT_EQ(opened, std::vector{ApplicationWindow::settings});

    window().commands().action(AppCommand::find)->trigger();
    // The focus may arrive only after further events have been handled, so it is waited for.
    waitFor([&] { return window().searchField()->hasFocus(); });

    // With the main window closed, its Settings handler goes with it.
    window().close();
    EXPECT_FALSE(router.canPerform(AppCommand::settings));
}

TEST_F(MainWindowTest, SidebarIsKeptBetween200And300AndItsWidthIsRecorded) {
    window().setAttribute(Qt::WA_DontShowOnScreen, true);
    window().show();
    QSplitter* split = view().split();
    SidebarView* sidebar = view().sidebar();
    EXPECT_EQ(sidebar->width(), 220);
    // A splitter has a handle before each of its widgets and hides the first one, so handle 1 is
    // the one between the sidebar and the detail.
    QSplitterHandle* handle = split->handle(1);
    auto drag = [&](int by) {
        const QPoint start = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, start);
        QTest::mouseMove(handle, start + QPoint(by, 0));
        QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, start + QPoint(by, 0));
    };
    // From 220 this asks for 120 and stops at 200. The next drag asks for 500 and stops at 300,
    // and the last one lands near 260, which is checked as a range and not to the pixel.
    drag(-100);
    EXPECT_EQ(sidebar->width(), 200);
    EXPECT_EQ(settings.number("layout.sidebarWidth"), 200);
    drag(300);
    EXPECT_EQ(sidebar->width(), 300);
    drag(-40);
    EXPECT_LT(sidebar->width(), 300);
    EXPECT_GT(sidebar->width(), 250);
    // The width that is stored must be the one the sidebar really got, not the one the drag asked
    // for.
    EXPECT_EQ(settings.number("layout.sidebarWidth"), sidebar->width());

    window().commands().sidebarAction()->trigger();
    EXPECT_FALSE(view().isSidebarShown());
    EXPECT_EQ(window().commands().sidebarAction()->text(), "Show Sidebar");
}

// The application object twice over one settings file: what the owner left is where the
// program opens again.
TEST(MainWindowRelaunch, SectionSelectionSortAndWidthsSurvive) {
    testsupport::TempDirectory folder;
    testsupport::FixtureArchive fixture;
    fill(fixture);
    // The one thing besides the archive that both launches share, so whatever survives must have
    // gone through it.
    const std::filesystem::path file = folder.path() / "settings.json";
    int sidebarWidth = 0;
    // Each call builds the settings, the delegate and the application and destroys them on return,
    // so the second launch starts from the file alone. `use` runs once the archive is open.
    auto launch = [&](auto&& use) {
        SettingsStore settings(file);
        AppDelegate delegate(std::make_unique<ArchiveHost>(onThisDisk(), ArchiveHost::Services{}), {});
        CobaltmereApp app(delegate, settings, {.isTesting = true});
        app.launch();
        EXPECT_EQ(app.window(ApplicationWindow::main), nullptr) << "a test run opens no window at launch";
        MainWindow& window = app.mainWindow();
        window.setAttribute(Qt::WA_DontShowOnScreen, true);
        window.show();
        delegate.archiveHost().configure(fixture.root(), false, {});
        waitFor([&] { return delegate.archiveHost().state().kind() == Kind::open; });
        use(app, window);
        // Writes what is still pending before the settings object goes, so the next launch reads a
        // complete file.
        ASSERT_TRUE(settings.flush());
    };
    launch([&](CobaltmereApp& app, MainWindow& window) {
        window.commands().goAction(SidebarSection::imports)->trigger();
        app.navigation().setSelectedChatID(2);
        app.navigation().setSelectedCleanupChatID(1);
        app.navigation().setConversationSort(archive::ConversationSort::size);
        QSplitterHandle* handle = window.view().split()->handle(1);
        const QPoint start = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, start);
        QTest::mouseMove(handle, start + QPoint(50, 0));
        QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, start + QPoint(50, 0));
        // Kept outside the lambda, so the second launch is compared with the width really reached
        // and not with a number written here.
        sidebarWidth = window.view().sidebar()->width();
        EXPECT_GT(sidebarWidth, 260);
        EXPECT_EQ(app.navigation().defaults().number("layout.sidebarWidth"), sidebarWidth);
        auto* split = qobject_cast<ListDetailSplit*>(window.view().detailWidget());
        ASSERT_NE(split, nullptr);
        const QPoint grip = split->grip()->rect().center();
        QTest::mousePress(split->grip(), Qt::LeftButton, Qt::NoModifier, grip);
        // The grip moves 40 pixels to the right and the split then reports 360, the number that
        // the second launch has to find again.
        QTest::mouseMove(split->grip(), grip + QPoint(40, 0));
        QTest::mouseRelease(split->grip(), Qt::LeftButton, Qt::NoModifier, grip + QPoint(40, 0));
        EXPECT_EQ(split->width(), 360);
    });
    launch([&](CobaltmereApp& app, MainWindow& window) {
        // Nothing is clicked or set before these checks, so each value can only have come from the
        // settings file.
        EXPECT_EQ(app.navigation().section(), SidebarSection::imports);
        EXPECT_EQ(app.navigation().selectedChatID(), 2);
        EXPECT_EQ(app.navigation().selectedCleanupChatID(), 1);
        EXPECT_EQ(app.navigation().conversationSort(), archive::ConversationSort::size);
        EXPECT_EQ(window.view().sidebar()->width(), sidebarWidth);
        // Looks at the sidebar itself as well: the navigation could hold the right section while
        // the list marks another row.
        EXPECT_EQ(window.view().sidebar()->list()->selectedItems().front()->text(), "Imports");
        auto* split = qobject_cast<ListDetailSplit*>(window.view().detailWidget());
        ASSERT_NE(split, nullptr);
        EXPECT_EQ(split->width(), 360);
    });
}

TEST(ApplicationWindows, EachOpensOnceAndComesToTheFront) {
    SettingsStore settings{std::filesystem::path()};
    AppDelegate delegate(std::make_unique<ArchiveHost>(onThisDisk(), ArchiveHost::Services{}), {});
    CobaltmereApp app(delegate, settings, {.isTesting = true});
    struct Case {
        ApplicationWindow window;
        const char* title;
    };
    for (const Case& c : {Case{ApplicationWindow::about, "About Cobaltmere"}, Case{ApplicationWindow::settings, "Settings"},
                          Case{ApplicationWindow::help, "Cobaltmere Help"}}) {
        SCOPED_TRACE(c.title);
        QWidget* first = app.openWindow(c.window);
        first->setAttribute(Qt::WA_DontShowOnScreen, true);
        EXPECT_EQ(first->windowTitle(), c.title);
        EXPECT_TRUE(first->isVisible());
        first->close();
        // Closing a window must not destroy it: the second opening has to return the same widget
        // and show it again.
        EXPECT_EQ(app.openWindow(c.window), first);
        EXPECT_TRUE(first->isVisible());
        const auto shots =
            testing::writeSnapshots(*first, first->size(), std::string("window-") + std::string(rawValue(c.window)));
        for (const bool dark : {false, true}) {
            // The whole window is drawn, and something on it besides its background.
            ASSERT_EQ(shots.of(dark).size(), first->size());
            // Counts the pixels in the background colour. None would mean that the window was not
            // painted in its palette, and as many as width times height, 501600 for Settings at
            // 760 by 660, would mean that it is blank.
            const int background = testing::pixelsOf(shots.of(dark), shots.of(dark).rect(), systemColors(dark).windowBackground);
            EXPECT_GT(background, 0) << dark;
            EXPECT_LT(background, first->width() * first->height()) << dark;
            // At least one pixel in the exact colour of label text, so the window shows words and
            // not merely shapes.
            EXPECT_GT(testing::pixelsOf(shots.of(dark), shots.of(dark).rect(), systemColors(dark).label), 0) << dark;
        }
        first->close();
    }
    // A loop of its own after the renders: the helper changes the style and palette of the whole
    // application, which would otherwise reach the pictures taken above.
    for (const ApplicationWindow window : {ApplicationWindow::about, ApplicationWindow::settings, ApplicationWindow::help}) {
        QWidget* shown = app.openWindow(window);
        EXPECT_EQ(controlsThatHideTheirFocus(*shown).join(", ").toStdString(), "") << rawValue(window);
        shown->close();
    }
    // The window was closed in the loop above but is still known to the application, and it has
    // kept its size.
    EXPECT_EQ(app.window(ApplicationWindow::settings)->size(), QSize(760, 660));
    // The About window keeps the size of its content.
    QWidget* about = app.window(ApplicationWindow::about);
    // Equal smallest and largest sizes leave the owner nothing to resize.
    EXPECT_EQ(about->minimumSize(), about->maximumSize());
}

}  // namespace
}  // namespace cobaltmere::app
