#include "Names/WebViewSignInPresenter.h"

#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Network/GraphAuth.h"

#include <QCloseEvent>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <chrono>
#include <stdexcept>

namespace cobaltmere::app {

namespace {

// The scheme of the redirect address, as the web engine keeps scheme names: lower case.
QByteArray callbackSchemeName() {
    const std::string& redirect = enrichment::DelegatedAuthConfiguration::defaultRedirectURI();
    return QByteArray::fromStdString(redirect.substr(0, redirect.find(':'))).toLower();
}

// A request for the callback scheme that is not a navigation (an image, a fetch) is refused
// rather than answered: only a navigation ends the sign-in.
class RefusingSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

}  // namespace

// Every navigation of every frame passes here, server redirects included.
class SignInPage final : public QWebEnginePage {
public:
    SignInPage(QWebEngineProfile* profile, WebViewSignInPresenter* presenter)
        : QWebEnginePage(profile, nullptr), presenter_(presenter) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (!presenter_ || !presenter_->isCallback(url)) return true;
        const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
        // Answered after this call has returned its refusal: finishing closes the window that
        // holds this page.
        QMetaObject::invokeMethod(presenter_, [presenter = presenter_, address] {
            if (presenter) presenter->finish(address);
        }, Qt::QueuedConnection);
        return false;
    }

private:
    QPointer<WebViewSignInPresenter> presenter_;
};

// The window: its own off-the-record profile, the page on it and the view showing the page,
// taken down in the order the web engine needs (view, page, profile).
class SignInWindow final : public QWidget {
    Q_OBJECT
public:
    explicit SignInWindow(WebViewSignInPresenter* presenter) {
        setWindowTitle(QString::fromUtf8(WebViewSignInPresenter::windowTitle));
        setAttribute(Qt::WA_DeleteOnClose, false);
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
        // No storage name: nothing of this sign-in is written to disk or seen by the next.
        profile_ = new QWebEngineProfile();
        profile_->installUrlSchemeHandler(callbackSchemeName(), new RefusingSchemeHandler(profile_));
        page_ = new SignInPage(profile_, presenter);
        view_ = new QWebEngineView(this);
        view_->setPage(page_);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view_);
        resize(WebViewSignInPresenter::windowSize);
    }
    ~SignInWindow() override {
        delete view_;
        delete page_;
        delete profile_;
    }

    QWebEngineProfile* profile() const { return profile_; }
    QWebEnginePage* page() const { return page_; }

signals:
    void closedByOwner();

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        emit closedByOwner();
    }

private:
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
};

void WebViewSignInPresenter::registerCallbackScheme() {
    QWebEngineUrlScheme scheme(callbackSchemeName());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::shared_ptr<WebViewSignInPresenter> WebViewSignInPresenter::make() {
    // The last pointer may be let go of on a worker (a provider's last user): the object and its
    // window are taken down on the GUI thread.
    return std::shared_ptr<WebViewSignInPresenter>(new WebViewSignInPresenter(),
                                                   [](WebViewSignInPresenter* presenter) { presenter->deleteLater(); });
}

WebViewSignInPresenter::WebViewSignInPresenter() {
    if (auto* application = QCoreApplication::instance()) {
        // Past this point the event loop may not run again to show a window or answer one.
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            quitting_ = true;
            finish({});
        });
    }
}

WebViewSignInPresenter::~WebViewSignInPresenter() {
    quitting_ = true;
    finish({});
}

QWidget* WebViewSignInPresenter::window() const { return window_; }

std::string WebViewSignInPresenter::authorize(const std::string& url, const std::string& callbackScheme) {
    if (QThread::currentThread() == thread()) {
        throw std::logic_error("the sign-in window cannot be waited for on the GUI thread");
    }
    auto answer = std::make_shared<Answer>();
    std::future<std::string> result = answer->get_future();
    const QUrl address(QString::fromStdString(url));
    QMetaObject::invokeMethod(this, [this, address, callbackScheme, answer] { present(address, callbackScheme, answer); },
                              Qt::QueuedConnection);
    // The answer comes from the GUI thread; a presenter that went, or an application whose event
    // loop has ended, will never give one, and the caller must not wait for ever.
    while (result.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
        if (quitting_) throw enrichment::GraphAuthError::signInCancelled();
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        throw enrichment::GraphAuthError::signInCancelled();
    }
}

void WebViewSignInPresenter::present(const QUrl& url, const std::string& callbackScheme, std::shared_ptr<Answer> answer) {
    finish({});
    if (quitting_) {
        answer->set_exception(std::make_exception_ptr(enrichment::GraphAuthError::signInCancelled()));
        return;
    }
    callbackScheme_ = QString::fromStdString(callbackScheme).toLower().toStdString();
    continuation_ = std::move(answer);
    // The program runs without OpenGL on X11, and the view draws through Qt Quick, which would
    // crash asking for it: the view's scene is drawn in software. Before the first such window.
    static const bool drawnInSoftware = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    (void)drawnInSoftware;

    auto* window = new SignInWindow(this);
    window_ = window;
    connect(window, &SignInWindow::closedByOwner, this, [this, window] {
        if (window_ == window) finish({});
    });
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), windowSize);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    window->page()->load(url);
    emit windowShown();
}

bool WebViewSignInPresenter::isCallback(const QUrl& url) const {
    const QString scheme = url.scheme();
    if (scheme.isEmpty() || callbackScheme_.empty()) return false;
    return scheme.toLower().toStdString() == callbackScheme_;
}

void WebViewSignInPresenter::finish(const std::string& address) {
    if (!continuation_) return;
    const std::shared_ptr<Answer> answer = std::move(continuation_);
    continuation_.reset();
    if (address.empty()) {
        answer->set_exception(std::make_exception_ptr(enrichment::GraphAuthError::signInCancelled()));
    } else {
        answer->set_value(address);
    }
    if (SignInWindow* window = window_) {
        window_ = nullptr;
        window->disconnect(this);
        window->hide();
        window->deleteLater();
    }
}

}  // namespace cobaltmere::app

#include "WebViewSignInPresenter.moc"
