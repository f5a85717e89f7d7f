/*
 * Keeps at most one Names sheet in step with the navigation model's flag. Requests, closing by the
 * user and closing by navigation all meet in follow and in the sheet's finished signal, which
 * resets the flag and the focus key. The focus key must be set before the flag, because follow
 * reads it while making the sheet.
 */
#include "Views/Names/NamesSheetPresenter.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/SettingsStore.h"
#include "Views/Names/NamesSheet.h"
#include "Views/Settings/SettingsPane.h"

namespace cobaltmere::app {

NamesSheetPresenter::NamesSheetPresenter(Services services, QWidget* window)
    : QObject(window), services_(std::move(services)), window_(window) {
    command_ = new CommandHandler(services_.router, AppCommand::findNames, window_, false, [this] { findNames(); });
    connect(&services_.navigation, &NavigationModel::isNamesSheetShownChanged, this, &NamesSheetPresenter::follow);
    connect(&services_.host, &ArchiveHost::stateChanged, this, &NamesSheetPresenter::followCommand);
    connect(&services_.host, &ArchiveHost::summaryChanged, this, &NamesSheetPresenter::followCommand);
    // The signals report changes only, so both are called once by hand to take up a state that was
    // there before the connections.
    followCommand();
    follow();
}

NamesSheetPresenter::~NamesSheetPresenter() {
    // The sheet's parent is the top-level window, not this object, and its settings callback
    // captures this presenter, so it must not live longer. The QPointer is null if the window has
    // already deleted it.
    if (sheet_) delete sheet_.data();
}

NamesSheet* NamesSheetPresenter::sheet() const { return sheet_.data(); }

void NamesSheetPresenter::findNames() {
    // Cleared first: setting the flag can run follow at once, which would pass on an old key.
    services_.navigation.setNamesSheetFocusKey(std::nullopt);
    services_.navigation.setNamesSheetShown(true);
}

void NamesSheetPresenter::followCommand() {
    command_->setEnabled(services_.host.state().kind() == ArchiveHost::State::Kind::open &&
                         !services_.host.needsOnboarding());
}

void NamesSheetPresenter::follow() {
    NavigationModel& navigation = services_.navigation;
    if (!navigation.isNamesSheetShown()) {
        // reject emits finished, and the handler connected below does the clean-up.
        if (sheet_) sheet_->reject();
        return;
    }
    // A sheet already open stays as it is; a new focus key does not reach it.
    if (sheet_) return;
    NamesSheet::Services sheetServices{services_.host, services_.settings, [this] {
                                           // The pane is stored before the window opens, so that
                                           // the window can find it there.
                                           services_.settings.set(kSelectedPaneKey,
                                                                  std::string(rawValue(SettingsPane::names)));
                                           if (services_.openSettingsWindow) services_.openSettingsWindow();
                                       },
                                       {}};
    sheet_ = new NamesSheet(std::move(sheetServices), navigation.namesSheetFocusKey(), window_->window());
    connect(sheet_, &QDialog::finished, this, [this] {
        // Gone at once for the presenter, so the next request makes a sheet of its own.
        if (sheet_) sheet_->deleteLater();
        sheet_ = nullptr;
        // This may come back into follow, which by now finds no sheet to reject.
        services_.navigation.setNamesSheetShown(false);
        services_.navigation.setNamesSheetFocusKey(std::nullopt);
    });
    // Must precede cameOnScreen, which expects a visible sheet.
    sheet_->open();
    // The sheet takes the request for the find-names panel; the flag is not kept for next time.
    const bool opensFinding = navigation.namesSheetOpensFinding();
    if (opensFinding) navigation.setNamesSheetOpensFinding(false);
    sheet_->cameOnScreen(opensFinding);
}

}  // namespace cobaltmere::app
