#include "App/AppDelegate.h"
#include "Integrations/CrashReporter.h"
#include "Integrations/DesktopNotices.h"

#include "App/LaunchMode.h"
#include "App/LaunchWarmup.h"
#include "Logging/Log.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"

#include <QMetaObject>

namespace cobaltmere::app {

namespace {
const logging::Logger& launchLog() {
    static const logging::Logger log("launch");
    return log;
}
AppDelegate::Services standardServices() {
    AppDelegate::Services services;
    services.notices = DesktopNotices::standard();
    services.crashReporting = CrashReporter::standard();
    return services;
}
}  // namespace

AppDelegate::AppDelegate(std::unique_ptr<ArchiveHost> host, Services services, QObject* parent)
    : QObject(parent), archiveHost_(std::move(host)), services_(std::move(services)) {}

AppDelegate::AppDelegate(QObject* parent) : AppDelegate(std::make_unique<ArchiveHost>(), standardServices(), parent) {}

AppDelegate::~AppDelegate() {
    // The warm-up's font pass uses the application object, which goes after this delegate.
    LaunchWarmup::waitForFontsAndSymbols();
}

bool AppDelegate::shouldTerminateAfterLastWindowClosed() { return !CobaltmereEnvironment::isTesting(); }

std::filesystem::path AppDelegate::chooseArchiveRoot(const CobaltmereStorage::Redirect& redirect,
                                                     const SettingsStore& defaults) {
    if (redirect.archiveRoot) return *redirect.archiveRoot;
    if (auto chosen = ArchiveLocation::chosenRoot(defaults)) return *chosen;
    return CobaltmereStorage::archiveRoot(redirect);
}

void AppDelegate::applicationDidFinishLaunching() {
    applicationDidFinishLaunching(CobaltmereStorage::current(), CobaltmereStorage::processArguments(),
                                  CobaltmereEnvironment::isTesting());
}

void AppDelegate::applicationDidFinishLaunching(const CobaltmereStorage::Redirect& redirect,
                                                const std::vector<std::string>& arguments, bool isTesting) {
    // First of all, in every launch that has an application: the first click should not pay
    // for the first text layout and the first symbols.
    LaunchWarmup::start();
    // Our windows never save their frames or restoration state, in any launch, so there is
    // nothing of theirs to keep out of the owner's settings in a probe or test launch.
    if (isTesting) return;

    archiveHost_->agents().onPortMoved = portMovedHandler(this, toasts_, *services_.notices);

    // The probe's own settings, never the owner's, decide a probe launch's folder.
    const auto defaults = CobaltmereStorage::resolvedDefaults(redirect, arguments);
    const std::filesystem::path root = chooseArchiveRoot(redirect, *defaults);
    archiveHost_->configure(root, redirect.isProbeLaunch(), arguments);
    services_.crashReporting->startIfEnabled();
    launchLog().notice("archive root: {}{}", {logging::publicArgument(root.string()),
                                              logging::publicArgument(redirect.isProbeLaunch() ? " (probe)" : "")});
}

}  // namespace cobaltmere::app
