// The process entry: the launch mode is chosen from the arguments before anything else exists,
// so the assistant bridge and the keychain probe need neither a display nor a settings store.
#include "Agents/AgentsProbeDriver.h"
#include "Agents/MCPStdioBridge.h"
#include "Names/M365Account.h"
#include "Names/WebViewSignInPresenter.h"
#include "App/AppDelegate.h"
#include "App/CobaltmereApp.h"
#include "App/LaunchGraphics.h"
#include "App/LaunchMode.h"
#include "App/LaunchServices.h"
#include "App/MainWindow.h"
#include "App/OrderlyExit.h"
#include "Integrations/CrashCapture.h"
#include "Support/Appearance.h"
#include "Support/CobaltmereStorage.h"
#include "Support/DesktopPortal.h"
#include "Support/DiagnosticsProbe.h"
#include "Support/InfoDictionary.h"
#include "Support/QtDialogHistory.h"
#include "Support/WorkerPools.h"
#include "Updates/AppUpdater.h"
#include "BuildInfo.h"
#include "Logging/Log.h"
#include "Enrichment/Graph/KeychainAccessProbe.h"
#include "Keychain/LibsecretSecretStore.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Imports/ImportRoadShots.h"
#include "Views/Transcript/ExportProbe.h"
#include "Views/Transcript/PDFPrinter.h"
#include "Views/Transcript/TranscriptProbe.h"
#include "Archive/Export/StagingFolder.h"

#include <QApplication>
#include <QThreadPool>
#include <QUuid>

#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

}  // namespace

int main(int argc, char** argv) {
    const auto launchedAt = std::chrono::steady_clock::now();
    // No other process of the owner's, a media helper a stranger's file took over included, may
    // read or write this one's memory through /proc or ptrace: it holds the archive and keys.
    // Crash capture is a handler inside the process and needs none of that.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    using namespace cobaltmere::app;
    // The GUI thread's alternate signal stack, so that crash capture, installed later on another
    // thread, can still write a record after this thread overflows its stack.
    CrashCapture::prepareThread();
    const std::vector<std::string> arguments(argv, argv + argc);
    const LaunchMode mode = CobaltmereMain::chooseLaunchMode(
        arguments, [] { return CobaltmereStorage::current().isProbeLaunch(); });

    switch (mode.kind) {
    case LaunchMode::Kind::stdioBridge:
        return MCPStdioBridge::run(processEnvironment());
    case LaunchMode::Kind::keychainProbe: {
        const std::string service =
            "app.cobaltmere.Cobaltmere.keychain-probe." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const std::string group = cobaltmere::buildinfo::kKeychainAccessGroup;
        cobaltmere::keychain::LibsecretSecretStore keyring;
        const auto result = cobaltmere::enrichment::KeychainAccessProbe::run(
            group.empty() || group.starts_with("$(") ? std::nullopt : std::optional(group), service, keyring);
        CobaltmereMain::writeProbeOutput(result.summary(), *mode.probeOutput);
        return result.succeeded() ? 0 : 1;
    }
    case LaunchMode::Kind::application:
        break;
    }
    // A test that starts the program keeps the record of a crash where it looks for one, the end
    // of the process included; a probe launch sends no reports, so nothing else would keep it.
    if (const char* folder = std::getenv("COBALTMERE_TEST_CRASH_RECORDS");
        folder != nullptr && folder[0] == '/' && CobaltmereStorage::current().isProbeLaunch()) {
        CrashCapture::install(folder);
    }

    // Graphics are decided before the application object exists, which reads the decision.
    LaunchGraphics graphics;
    PDFPrinter::prepareProcess();
    // The sign-in window's redirect must be a scheme the web engine knows, or it would hand the
    // address, code and all, to the desktop's link handler.
    WebViewSignInPresenter::registerCallbackScheme();
    // The end-to-end test of Microsoft 365 sign-in signs in to a loopback fake; only a probe
    // launch takes its registration from the environment, and before the archive host exists.
    if (CobaltmereStorage::current().isProbeLaunch()) {
        if (auto registration = M365Account::Registration::fromProbeEnvironment(processEnvironment())) {
            M365Account::Registration::useForProbeLaunch(std::move(*registration));
        }
    }
    QApplication application(argc, argv);
    // Qt has connected to the session's manager, if there is one, while making the application.
    CobaltmereApp::endOrderlyWhenTheSessionIsLost();
    graphics.applicationMade();
    QtDialogHistory::keepPrivate(CobaltmereStorage::current().isProbeLaunch());
    // What a killed export or print staged is private and goes at launch.
    longWorkPool().start([] { cobaltmere::archive::StagingFolder::removeStale(); });
    QApplication::setApplicationName(QStringLiteral("Cobaltmere"));
    QApplication::setQuitOnLastWindowClosed(AppDelegate::shouldTerminateAfterLastWindowClosed());
    int status = 0;
    // The application and what it shows, in a scope of their own so that the end below follows
    // their going.
    {
        AppDelegate delegate;
        SettingsStore& settings = CobaltmereStorage::defaults();
        const std::unique_ptr<DesktopAppearance> desktop = PortalDesktopAppearance::connect();
        installDesktopAppearance(desktop.get());
        CobaltmereChrome chrome(settings, *desktop);

        const bool isProbe = CobaltmereStorage::current().isProbeLaunch();
        CobaltmereApp::Options options;
        options.isTesting = CobaltmereEnvironment::isTesting();
        options.stage = SnapshotStage::request(arguments, isProbe, options.isTesting);
        options.launchedAt = launchedAt;
        options.isUpdateChannelConfigured = UpdateChannel::isConfigured(infoDictionary());
        // The relaunch benchmark's measure; only a probe launch honours it.
        options.quitWhenPainted = isProbe && std::getenv("COBALTMERE_TEST_QUIT_WHEN_PAINTED") != nullptr;
        CobaltmereApp app(delegate, settings, options);
        app.launch();
        delegate.applicationDidFinishLaunching();
        // The screenshot test of the real program; honoured only in a probe launch, which never
        // touches the owner's settings or archive.
        if (const char* screenshot = std::getenv("COBALTMERE_TEST_SCREENSHOT"); screenshot != nullptr && isProbe) {
            app.screenshotWhenSettled(screenshot);
        }
        // The same test's import road: pictures of the sheet, the banner and the report.
        std::unique_ptr<ImportRoadShots> importShots;
        if (const char* folder = std::getenv("COBALTMERE_TEST_IMPORT_SHOTS"); folder != nullptr && isProbe) {
            importShots = std::make_unique<ImportRoadShots>(delegate.archiveHost(), app.navigation(), app.mainWindow(),
                                                            folder);
        }
        // The end-to-end test of assistant access; likewise only in a probe launch.
        if (const char* folder = std::getenv("COBALTMERE_TEST_AGENTS_DRIVE"); folder != nullptr && isProbe) {
            AgentsProbeDriver::start(app, delegate, folder);
        }
        // The end-to-end check of the transcript, likewise only in a probe launch.
        if (const char* probe = std::getenv("COBALTMERE_TEST_TRANSCRIPT_PROBE"); probe != nullptr && isProbe) {
            TranscriptProbe::start(QString::fromLocal8Bit(probe));
        }
        // The PDF export in a probe launch's end-to-end test, as root too.
        if (const char* folder = std::getenv("COBALTMERE_TEST_EXPORT_PROBE"); folder != nullptr && isProbe) {
            ExportProbe::start(QString::fromLocal8Bit(folder), delegate.archiveHost(), settings, delegate.toasts());
        }
        // Report a Problem… in a probe launch's end-to-end test.
        if (const char* folder = std::getenv("COBALTMERE_TEST_DIAGNOSTICS_PROBE"); folder != nullptr && isProbe) {
            DiagnosticsProbe::start(QString::fromLocal8Bit(folder), app.mainWindow(), delegate.toasts());
        }
        // The daily check for a new version; never in a test run or a probe launch.
        AppUpdater::shared().startAutomaticChecks();
        // A signal to end (the session's, a service manager's, Ctrl+C) quits as Quit does.
        OrderlyExit::quitOnTerminationSignals([] { CobaltmereApp::quitAll(); });
        status = QApplication::exec();
        delegate.archiveHost().foldLogAtQuit();
        // Pictures queued for screens that have closed are not made; work still running finishes
        // before the objects it reports to go, within a limit: an exit never hangs on it.
        mediaPool().clear();
        // Waited for with the GUI thread turning, so that what says the program is quitting stays
        // drawn until the end.
        if (!OrderlyExit::waitTurning([] { return waitForBackgroundWork(std::chrono::seconds(10)); })) {
            cobaltmere::logging::Logger("launch").error(
                "background work still ran 10 s after quitting; the program ends without waiting for it");
            // The objects that work reports to are still here; ending now skips their teardown
            // rather than pulling it from under the work.
            std::_Exit(status);
        }
        // Thumbnails still queued for the archive's disk are written now, within a limit: a writer
        // asleep on a disk that hangs would otherwise hold the end of the program for as long.
        if (!OrderlyExit::waitTurning([] { return ThumbnailCache::finishSharedWriting(std::chrono::seconds(5)); })) {
            cobaltmere::logging::Logger("launch").error(
                "thumbnails were still being written 5 s after quitting; the program ends without them");
            std::_Exit(status);
        }
        installDesktopAppearance(nullptr);
    }
    // The application's objects have gone, and some handed their last work to the workers as
    // they went (the archive's reader closes there). It ends before the process does: the static
    // objects it may use (the settings, the media helpers) go with the process.
    if (!waitForBackgroundWork(std::chrono::seconds(10))) {
        cobaltmere::logging::Logger("launch").error(
            "background work still ran 10 s after the application's objects had gone; the program ends without it");
        std::_Exit(status);
    }
    return status;
}
