#pragma once

#include "Enrichment/Graph/AuthorizationSessionPresenter.h"

#include <QObject>
#include <QPointer>
#include <QSize>

#include <atomic>
#include <future>
#include <memory>
#include <string>

class QUrl;
class QWidget;

namespace cobaltmere::app {

class SignInWindow;

// The window in which the owner signs in to Microsoft 365: a web view of its own that keeps no
// website data (a new off-the-record profile per window), loads the authorize address, and
// watches every navigation of every frame, redirects included. A navigation to the callback
// scheme (compared without regard to letter case) is stopped, the window closes and the full
// address goes back to the waiting caller. Closing the window cancels the sign-in; so does a
// second sign-in, which replaces the first. Each waiting caller gets exactly one answer.
//
// The object lives on the GUI thread; authorize() is called from a worker (the token provider)
// and waits there. Make it with make(), whose pointer may be let go of on any thread.
class WebViewSignInPresenter final : public QObject, public enrichment::AuthorizationSessionPresenter {
    Q_OBJECT
public:
    static constexpr const char* windowTitle = "Sign in to Microsoft 365";
    static constexpr QSize windowSize{520, 680};

    // Tells the web engine that the redirect's scheme exists, so a navigation to it is never
    // handed to the desktop's handler of unknown links (xdg-open). Before the application
    // object is made; once per process.
    static void registerCallbackScheme();

    // GUI thread. The object is deleted on the GUI thread when the last pointer goes.
    static std::shared_ptr<WebViewSignInPresenter> make();
    ~WebViewSignInPresenter() override;

    // Shows the window and waits for its answer: the address with the callback scheme, query
    // intact. Throws GraphAuthError::signInCancelled when the owner closed the window, a later
    // authorize() replaced this one, the presenter went or the application is quitting. Any
    // thread but the GUI thread (which it would block), where it throws std::logic_error.
    std::string authorize(const std::string& url, const std::string& callbackScheme) override;

    // The sign-in window while one is shown. GUI thread.
    QWidget* window() const;

signals:
    // A sign-in window has been shown (GUI thread).
    void windowShown();

private:
    using Answer = std::promise<std::string>;

    WebViewSignInPresenter();
    void present(const QUrl& url, const std::string& callbackScheme, std::shared_ptr<Answer> answer);
    // Answers the waiting call with the address, or with the cancel when `address` is empty,
    // then closes the window. Nothing without a waiting call.
    void finish(const std::string& address);
    bool isCallback(const QUrl& url) const;

    QPointer<SignInWindow> window_;
    std::string callbackScheme_;
    std::shared_ptr<Answer> continuation_;
    std::atomic<bool> quitting_ = false;

    friend class SignInPage;
};

}  // namespace cobaltmere::app
