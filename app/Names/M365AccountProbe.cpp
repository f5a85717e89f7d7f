/*
 * Runs one sign-in action on the account, writes what the account then shows and quits the
 * application. start() waits for the account's first reading, does the action and lets the
 * account's own signals say when it has ended, upon which finishRun() writes the report. The
 * callbacks can fire after start() has returned, so they share one ProbeRun through a shared
 * pointer; it holds the account by reference, so the account must outlive the run.
 */
#include "Names/M365AccountProbe.h"

#include "Names/M365Account.h"
#include "Names/WebViewSignInPresenter.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace cobaltmere::app {

namespace {

struct ProbeRun {
    M365Account& account;
    QString action;
    QString report;
    bool started = false;
    bool windowShown = false;
};

// A missing value is written as empty text, so the report has the same five lines whatever
// happened: with no account known, "name=" and "email=" stand alone.
void finishRun(const std::shared_ptr<ProbeRun>& run) {
    const M365Account& account = run->account;
    QString text;
    text += QStringLiteral("signedIn=%1\n").arg(account.isSignedIn() ? 1 : 0);
    const auto who = account.account();
    text += QStringLiteral("name=%1\n").arg(QString::fromStdString(who && who->name ? *who->name : std::string()));
    text += QStringLiteral("email=%1\n").arg(QString::fromStdString(who && who->email ? *who->email : std::string()));
    text += QStringLiteral("lastError=%1\n").arg(QString::fromStdString(account.lastError().value_or(std::string())));
    text += QStringLiteral("windowShown=%1\n").arg(run->windowShown ? 1 : 0);
    QFile file(run->report);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text.toUtf8());
    file.close();
    QApplication::quit();
}

bool signInWindowShown() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle() == QString::fromUtf8(WebViewSignInPresenter::windowTitle)) return true;
    }
    return false;
}

}  // namespace

void M365AccountProbe::start(M365Account& account, const QString& action, const QString& report) {
    auto run = std::make_shared<ProbeRun>(ProbeRun{account, action, report});
    // Whether the window ever came on screen: the relaunch must sign in without one.
    auto* watch = new QTimer(&account);
    QObject::connect(watch, &QTimer::timeout, &account, [run] {
        if (signInWindowShown()) run->windowShown = true;
    });
    // Polls every 20 ms; a sighting stays in windowShown, so a window closed before the report
    // still counts.
    watch->start(20);
    const auto begin = [run] {
        if (run->started) return;
        run->started = true;
        M365Account& account = run->account;
        if (run->action == QStringLiteral("sign-in")) {
            QObject::connect(&account, &M365Account::isWorkingChanged, &account, [run] {
                if (!run->account.isWorking()) finishRun(run);
            });
            account.signIn();
            // Without a provider signIn() does nothing and isWorkingChanged does not come, so the
            // run ends here.
            if (!account.isWorking()) finishRun(run);
        } else if (run->action == QStringLiteral("sign-out")) {
            // The state is read again after a failed sign-out too, so this signal marks the end
            // either way.
            QObject::connect(&account, &M365Account::stateRead, &account, [run] { finishRun(run); });
            account.signOut();
        } else {
            finishRun(run);
        }
    };
    // The state the account reads at start-up lands once the event loop runs; an account without a
    // registration has none to wait for.
    if (!account.isConfigured()) {
        begin();
        return;
    }
    QObject::connect(&account, &M365Account::stateRead, &account, begin, Qt::SingleShotConnection);
}

}  // namespace cobaltmere::app
