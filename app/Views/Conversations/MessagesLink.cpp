// GIO's headers name a struct member "signals", which Qt defines as a macro: they come first.
#include <gio/gio.h>

#include "Views/Conversations/MessagesLink.h"

#include <QDesktopServices>

namespace cobaltmere::app {

std::optional<QUrl> MessagesLink::url(const archive::ConversationSummary& conversation) {
    if (conversation.isGroup) return std::nullopt;
    const std::string& address =
        conversation.participants.empty() ? conversation.chatIdentifier : conversation.participants.front().address;
    // Tested after the choice: a first participant with an empty address gives no link, and the
    // chat identifier is not tried instead.
    if (address.empty()) return std::nullopt;
    const bool iMessage = !conversation.services.empty() && conversation.services.front() == "iMessage";
    QUrl url;
    url.setScheme(iMessage ? QStringLiteral("imessage") : QStringLiteral("sms"));
    // DecodedMode takes the address literally: "%41" in it is written as "%2541", not read as "A".
    url.setPath(QString::fromStdString(address), QUrl::DecodedMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

namespace {

class GioDesktopLinks final : public DesktopLinks {
public:
    bool hasHandler(const QString& scheme) const override {
        const QByteArray name = scheme.toUtf8();
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme(name.constData());
        if (!handler) return false;
        // GIO hands the caller a reference of its own; without this release each query would leak
        // one.
        g_object_unref(handler);
        return true;
    }
    bool open(const QUrl& url) override {
        // Asked again here, so a scheme without a handler reports false and never reaches
        // openUrl().
        if (!hasHandler(url.scheme())) return false;
        return QDesktopServices::openUrl(url);
    }
};

}  // namespace

DesktopLinks& DesktopLinks::system() {
    // Made on the first call and kept until the program ends, so callers may hold the reference.
    static GioDesktopLinks links;
    return links;
}

}  // namespace cobaltmere::app
