#include "App/LaunchGraphics.h"

#include <QCoreApplication>

#include <cstdlib>

namespace cobaltmere::app {

namespace {

// The handler that was in place before ours (Qt's default one when none was installed), for
// every message we do not drop.
QtMessageHandler previousHandler = nullptr;

void dropExpectedRefusal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (LaunchGraphics::isExpectedRefusal(type, message) || previousHandler == nullptr) return;
    previousHandler(type, context, message);
}

}  // namespace

bool LaunchGraphics::turnX11GLOffUnlessChosen() {
    // An owner or a test that names an integration keeps it; Qt reads an empty name as none given.
    const char* chosen = std::getenv(kX11GLVariable);
    if (chosen != nullptr && *chosen != '\0') return false;
    ::setenv(kX11GLVariable, "none", 1);
    return true;
}

LaunchGraphics::LaunchGraphics() : turnedGLOff_(turnX11GLOffUnlessChosen()) {
    // The web engine finds the shared context Qt made and does not ask for one of its own.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (turnedGLOff_) {
        previousHandler = qInstallMessageHandler(dropExpectedRefusal);
        filtering_ = true;
    }
}

LaunchGraphics::~LaunchGraphics() { applicationMade(); }

void LaunchGraphics::applicationMade() {
    if (!filtering_) return;
    filtering_ = false;
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

bool LaunchGraphics::isExpectedRefusal(QtMsgType type, const QString& message) {
    return type == QtWarningMsg && message.startsWith(QLatin1String("QXcbIntegration: Cannot create platform OpenGL context"));
}

}  // namespace cobaltmere::app
