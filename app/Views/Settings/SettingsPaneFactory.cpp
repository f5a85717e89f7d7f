/*
 * Makes the widget for one settings pane from what the window's context offers. It goes in two
 * passes: General needs only the settings and About needs nothing, so they come before the check
 * for host, settings and toasts that the other panes depend on. The widget is returned without a
 * parent, so the caller takes it over.
 */
#include "Views/Settings/SettingsPaneFactory.h"

#include "App/ArchiveHost.h"
#include "App/LoginItem.h"
#include "Import/BackupWatcher.h"
#include "Import/LiveCaptureModel.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/About/AboutInfo.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Settings/AboutSettingsPane.h"
#include "Views/Settings/GeneralSettingsPane.h"
#include "Views/Settings/ImportSettingsPane.h"
#include "Views/Settings/NamesSettingsPane.h"
#include "Views/Settings/SourcesSettingsPane.h"
#include "Views/Settings/StorageSettingsPane.h"

namespace cobaltmere::app {

QWidget* makeSettingsPane(SettingsPane pane, const SettingsView::Context& context) {
    switch (pane) {
    case SettingsPane::general:
        if (context.settings == nullptr) return nullptr;
        return new GeneralSettingsPane(*context.settings, LoginItem::current());
    case SettingsPane::about:
        return new AboutSettingsPane(AboutInfo::bundleInfoDictionary());
    default:
        break;
    }
    // The second switch dereferences all three without asking again, so a new case that can do
    // without one of them belongs in the first switch.
    if (context.host == nullptr || context.settings == nullptr || context.toasts == nullptr) return nullptr;
    ArchiveHost& host = *context.host;
    FolderChooser& chooser = context.folderChooser != nullptr ? *context.folderChooser : FolderChooser::system();
    switch (pane) {
    case SettingsPane::storage:
        // The application's operations, so that one running outlives this pane.
        if (StorageOperationsModel* storage = host.storage()) {
            return new StorageSettingsPane(*storage, &host, chooser);
        }
        // With no shared model in the host, the pane gets operations built from the host and
        // settings instead.
        return new StorageSettingsPane(StorageOperationsModel::Host::of(host, *context.settings), *context.toasts,
                                       &host, chooser);
    case SettingsPane::importing:
        // The cast gives null when the host's watcher is of another kind, and the pane is then
        // made with that null. The live capture of the Sources pane is handled the same way.
        return new ImportSettingsPane(host.imports(), dynamic_cast<BackupWatcher*>(&host.watcher()), *context.toasts,
                                      chooser);
    case SettingsPane::names: {
        // Only showMainWindow is filled in; the other members of the environment keep their
        // defaults.
        NamesSettingsModel::Environment environment;
        environment.showMainWindow = context.showMainWindow;
        return new NamesSettingsPane(*context.settings, host, context.navigation, *context.toasts, chooser,
                                     std::move(environment));
    }
    case SettingsPane::sources:
        return new SourcesSettingsPane(dynamic_cast<LiveCaptureModel*>(&host.live()), host.imports(), &host,
                                       *context.settings);
    default:
        return nullptr;
    }
}

}  // namespace cobaltmere::app
