/*
 * Posts notices to the desktop's notification service over D-Bus without waiting for the answer,
 * and turns a port move into a toast and a notice. Each valid reply's id is kept under the
 * caller's identifier, which lets a later post replace the earlier notice. The port-move handler
 * may be called from elsewhere: it queues its work to the thread of its context object.
 */
#include "Integrations/DesktopNotices.h"

#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Support/Toast.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace cobaltmere::app {

DesktopNotices::DesktopNotices(QDBusConnection bus, bool allowed, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), allowed_(allowed) {}

std::unique_ptr<DesktopNotices> DesktopNotices::standard() {
    const bool allowed = !CobaltmereEnvironment::isTesting() && !CobaltmereStorage::current().isProbeLaunch();
    return std::make_unique<DesktopNotices>(QDBusConnection::sessionBus(), allowed);
}

void DesktopNotices::post(const std::string& identifier, const std::string& title, const std::string& body) {
    if (!allowed_ || !bus_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const auto previous = shown_.find(identifier);
    // Zero asks the service for a new notice. If it answers 7, the next post with this identifier
    // sends 7 and takes that notice's place.
    const unsigned replaces = previous == shown_.end() ? 0u : previous->second;
    // The order and D-Bus types must match Notify's signature, hence the unsigned id and the int;
    // -1 leaves the expiry to the service.
    call << QStringLiteral("Cobaltmere") << replaces << QStringLiteral("app.cobaltmere.Cobaltmere")
         << QString::fromStdString(title) << QString::fromStdString(body) << QStringList() << QVariantMap()
         << static_cast<int>(-1);
    // Owned by this object, so a reply still pending at destruction cannot reach the lambda's
    // captured `this`.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher* done) {
        const QDBusPendingReply<unsigned> reply = *done;
        // A refused or missing service is no failure of the caller: the toast still told the owner.
        if (reply.isValid()) shown_[identifier] = reply.value();
        done->deleteLater();
    });
}

std::function<void(const AgentAccess::PortMove&)> portMovedHandler(QObject* context, ToastCenter& toasts,
                                                                  UserNotices& notices) {
    QPointer<QObject> guard(context);
    return [guard, &toasts, &notices](const AgentAccess::PortMove& move) {
        if (!guard) return;
        // `move` is copied because the queued call outlives the handler's argument. Qt drops the
        // call if the context is destroyed first, so `toasts` and `notices`, held by reference,
        // must live at least as long as the context.
        QMetaObject::invokeMethod(
            guard.data(),
            [&toasts, &notices, move] {
                const std::string message = move.message();
                toasts.post(QString::fromStdString(message), Toast::Kind::info, 10);
                notices.post("mcp.port-moved", "Cobaltmere's MCP server moved to port " + std::to_string(move.bound),
                             message);
            },
            Qt::QueuedConnection);
    };
}

}  // namespace cobaltmere::app
