// The process entry: the launch mode is chosen from the arguments before anything else exists,
// so the assistant bridge and the keychain probe need neither a display nor a settings store.
#include "App/AppDelegate.h"
#include "App/LaunchMode.h"
#include "App/LaunchServices.h"
#include "App/MainWindow.h"
#include "Support/CobaltmereStorage.h"

#include <QApplication>
#include <QUuid>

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
    using namespace cobaltmere::app;
    const std::vector<std::string> arguments(argv, argv + argc);
    const LaunchMode mode = CobaltmereMain::chooseLaunchMode(
        arguments, [] { return CobaltmereStorage::current().isProbeLaunch(); });

    switch (mode.kind) {
    case LaunchMode::Kind::stdioBridge:
        return StdioBridge::unavailable()->run(processEnvironment());
    case LaunchMode::Kind::keychainProbe: {
        const std::string service =
            "app.cobaltmere.Cobaltmere.keychain-probe." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const auto result = KeychainAccessProbe::unavailable()->run(std::nullopt, service);
        CobaltmereMain::writeProbeOutput(result.summary, *mode.probeOutput);
        return result.passed ? 0 : 1;
    }
    case LaunchMode::Kind::application:
        break;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Cobaltmere"));
    QApplication::setQuitOnLastWindowClosed(AppDelegate::shouldTerminateAfterLastWindowClosed());
    AppDelegate delegate;
    MainWindow window(delegate.archiveHost());
    window.show();
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
