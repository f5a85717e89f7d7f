// GIO's headers name a struct member "signals", which Qt defines as a macro: they come first.
#include <gio/gio.h>

#include "Views/Links/LinkOpener.h"

#include "Support/BackgroundRead.h"
#include "Support/Toast.h"

#include <QClipboard>
#include <QGuiApplication>

namespace cobaltmere::app {

namespace {

class GioLinkLauncher final : public LinkLauncher {
public:
    std::optional<QString> browserName() const override {
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https");
        if (!handler) return std::nullopt;
        const char* name = g_app_info_get_display_name(handler);
        std::optional<QString> result;
        if (name && *name) result = QString::fromUtf8(name);
        g_object_unref(handler);
        return result;
    }
    bool open(const QUrl& url) override {
        const QByteArray text = url.toEncoded();
        GError* error = nullptr;
        const bool launched = g_app_info_launch_default_for_uri(text.constData(), nullptr, &error);
        if (error) g_error_free(error);
        return launched;
    }
    // Starting a browser can take seconds, and finding it reads the desktop's lists.
    ReadExecutor* executor() const override { return &launches_; }

private:
    mutable SerialExecutor launches_;
};

// What a launch found: the browser's name and whether a program took the link.
struct Launch {
    std::optional<QString> browser;
    bool took = false;
};

void say(const Launch& launch, ToastCenter& toasts) {
    // Said only once a program has the link: a claim made before would be wrong when none opens.
    if (launch.took) {
        toasts.post(QStringLiteral("Opened in ") + launch.browser.value_or(QStringLiteral("your browser")),
                    Toast::Kind::info, 3);
    } else {
        toasts.post(QStringLiteral("No application could open this link."), Toast::Kind::failure, 4);
    }
}

}  // namespace

LinkLauncher& LinkLauncher::system() {
    static GioLinkLauncher launcher;
    return launcher;
}

std::optional<QUrl> LinkOpener::webURL(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

void LinkOpener::open(const QString& text, ToastCenter& toasts, LinkLauncher& launcher) {
    const auto url = webURL(text);
    if (!url) {
        toasts.post(QStringLiteral("Only web links can be opened."), Toast::Kind::failure, 3);
        return;
    }
    const auto launch = [&launcher, url = *url] {
        Launch launched;
        launched.browser = launcher.browserName();
        launched.took = launcher.open(url);
        return launched;
    };
    ReadExecutor* executor = launcher.executor();
    if (executor == nullptr) {
        say(launch(), toasts);
        return;
    }
    runRead<Launch>(
        &toasts, launch,
        [toasts = &toasts](ReadResult<Launch> result) {
            if (result.value) say(*result.value, *toasts);
        },
        *executor);
}

void LinkOpener::copy(const QString& text, ToastCenter& toasts) {
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
    toasts.post(QStringLiteral("Link copied"), Toast::Kind::success, 3);
}

}  // namespace cobaltmere::app
