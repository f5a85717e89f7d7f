#pragma once

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Views/Onboarding/OnboardingView.h"

#include <QWidget>

#include <memory>

class QSplitter;
class QStackedWidget;

namespace cobaltmere::archive {
struct ConversationSummary;
}

namespace cobaltmere::app {

class ArchiveFigures;
class CommandRouter;
class ContentStatePlaceholder;
class ConversationExport;
class ImportBanner;
class ImportFlowController;
class ConversationExporter;
class SettingsStore;
class SidebarView;
class ToastCenter;

// The main window's content: the first-run window, the failure with Try Again, or the browser
// (the sidebar beside the detail column), chosen from the archive host's state at every change.
// The detail column shows the search results while a search is active, else the screen of the
// current section; each screen is made anew whenever it is shown anew. Screens not built yet
// show their section's placeholder. GUI thread only; every object given must outlive the view.
class MainWindowView final : public QWidget {
    Q_OBJECT
public:
    enum class Content { firstRun, browser, failure };
    enum class DetailScreen { opening, search, conversations, attachments, links, cleanup, imports };

    static constexpr int kMinimumWidth = 980;
    static constexpr int kMinimumHeight = 620;
    static constexpr int kDetailMinimumWidth = 640;

    // `settings` is the application's settings store (the sidebar's footer switch and the list
    // column width of the list-and-detail screens live there). The router and toasts serve the
    // screens' commands and outcomes.
    MainWindowView(ArchiveHost& host, ArchiveFigures& figures, NavigationModel& navigation, SettingsStore& settings,
                   CommandRouter& router, ToastCenter& toasts, QWidget* parent = nullptr);
    ~MainWindowView() override;

    // What the window shows for the host as it stands.
    static Content contentFor(const ArchiveHost& host);
    // Which screen the detail column shows.
    static DetailScreen detailScreenFor(const ArchiveHost::State& state, bool isSearchActive, SidebarSection section);
    // The window's title in the browser: "Search" during a search, else the section's title.
    static QString browserTitle(const NavigationModel& navigation);

    Content content() const { return content_; }
    DetailScreen detailScreen() const { return detailScreen_; }
    // The line under the title the screen in the detail column asks for ("12 conversations");
    // empty when it asks for none.
    QString subtitle() const;
    // The widget in the detail column now.
    QWidget* detailWidget() const { return detailWidget_; }
    SidebarView* sidebar() const { return sidebar_; }
    QSplitter* split() const { return split_; }
    // The page shown now (first run, browser or failure).
    QWidget* shownPage() const;

    // Whether search screens made from now on choose their first hit when none is chosen.
    void setSearchSelectsFirstHit(bool selects) { searchSelectsFirstHit_ = selects; }
    // True while the detail screen waits for a read it shows (the search screen's search and the
    // transcript beside its chosen hit, the Attachments screen's list and the pictures in view,
    // Cleanup's rows and their checks).
    bool isDetailBusy() const;
    // The import banner above the detail column, and the import commands and sheets.
    ImportBanner* banner() const { return banner_; }
    ImportFlowController* importFlow() const { return importFlow_; }

    // What the first-run window does for backups and imports. By default the import commands
    // go through the command router; the import screens replace them with their own flows.
    void setFirstRunActions(FirstRunActions actions);
    // The first-run window while it shows; null otherwise.
    OnboardingView* firstRunView() const { return firstRunView_; }

    // Shows or hides the sidebar column; the choice lasts as long as this view.
    void setSidebarShown(bool shown);
    bool isSidebarShown() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The content or the browser's title may have changed.
    void contentChanged();
    void detailScreenChanged();

private:
    void followHost();
    void followDetail();
    // The transcript pane of a search hit or a link, opened at the pending anchor.
    QWidget* anchoredTranscript(const archive::ConversationSummary& conversation, QWidget* parent);
    QWidget* makeScreen(DetailScreen screen);
    void rebuildFirstRun();
    void dropFirstRun();
    void rebuildFailure();
    // The first-run choice of a folder, offered while the archive's disk is away.
    void chooseAnotherArchiveFolder();

    ArchiveHost& host_;
    ArchiveFigures& figures_;
    NavigationModel& navigation_;
    SettingsStore& settings_;
    CommandRouter& router_;
    ToastCenter& toasts_;
    // Exports the conversation a list row hands it.
    std::unique_ptr<ConversationExport> exporter_;
    QStackedWidget* pages_;
    QWidget* firstRunPage_;
    QWidget* browser_;
    QWidget* failurePage_;
    QSplitter* split_;
    SidebarView* sidebar_;
    QWidget* detailColumn_;
    QWidget* detailPage_;
    QWidget* firstRunBody_;
    ImportBanner* banner_;
    ImportFlowController* importFlow_;
    QWidget* detailWidget_ = nullptr;
    Content content_ = Content::browser;
    DetailScreen detailScreen_ = DetailScreen::opening;
    bool hasDetail_ = false;
    bool sidebarPlaced_ = false;
    bool searchSelectsFirstHit_ = false;
    FirstRunActions firstRunActions_;
    // A folder for the archive is being chosen from the failed state.
    bool choosingFolder_ = false;
    OnboardingView* firstRunView_ = nullptr;
    QString failureMessage_;
};

}  // namespace cobaltmere::app
