#pragma once

#include "App/LaunchServices.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace cobaltmere::app {

class ToastCenter;

// Local notices through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). A notice replaces the earlier one of the same identifier. Nothing is posted
// in a test or probe launch; a missing service is no failure. GUI thread only.
class DesktopNotices final : public QObject, public UserNotices {
    Q_OBJECT
public:
    DesktopNotices(QDBusConnection bus, bool allowed, QObject* parent = nullptr);
    // The session bus, and allowed unless this is a test run or a probe launch.
    static std::unique_ptr<DesktopNotices> standard();

    void post(const std::string& identifier, const std::string& title, const std::string& body) override;

private:
    QDBusConnection bus_;
    const bool allowed_;
    std::map<std::string, unsigned> shown_;
};

// What the application does when the assistant server had to move to another port: the move's
// sentence as a 10-second information toast, and the notice "mcp.port-moved".
std::function<void(const AgentAccess::PortMove&)> portMovedHandler(QObject* context, ToastCenter& toasts,
                                                                  UserNotices& notices);

}  // namespace cobaltmere::app
