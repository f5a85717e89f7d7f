/*
 * Replaces the export's chooser and revealer with recording ones and leaves a trail of facts that
 * an outside test can follow. The window's Help menu must already exist when start is called,
 * since it is looked up once. From then on timers and signals drive the work: polling finds the
 * menu title, opening the menu locates its item, and the export itself yields the suggested name,
 * the toast and the revealed file.
 */
#include "Support/DiagnosticsProbe.h"

#include "Support/DiagnosticsExport.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentOpener.h"

#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace cobaltmere::app::DiagnosticsProbe {

namespace {

void writeFact(const QString& folder, const QString& key, const QString& value) {
    QFile facts(folder + QStringLiteral("/facts.txt"));
    // The file is opened and closed for each fact, so a line is handed to the system before the
    // call returns. If opening fails, the fact is dropped.
    if (!facts.open(QIODevice::Append | QIODevice::Text)) return;
    facts.write((key + QLatin1Char('=') + value + QLatin1Char('\n')).toUtf8());
}

QString point(const QPoint& at) { return QString::number(at.x()) + QLatin1Char(',') + QString::number(at.y()); }

class RecordingRevealer final : public FileRevealer {
public:
    explicit RecordingRevealer(QString folder) : folder_(std::move(folder)) {}
    void reveal(const std::vector<std::filesystem::path>& files) override {
        for (const auto& file : files) writeFact(folder_, QStringLiteral("revealed"), QString::fromStdString(file.string()));
    }

private:
    QString folder_;
};

}  // namespace

void start(const QString& folder, QMainWindow& window, ToastCenter& toasts) {
    // Never deleted, because an export's queued completion may still hold the pointer. It keeps
    // the folder of the first call.
    static RecordingRevealer* revealer = new RecordingRevealer(folder);
    DiagnosticsExport::overrideForProbe(
        [folder](const QString& suggested) -> std::optional<std::filesystem::path> {
            writeFact(folder, QStringLiteral("suggested"), suggested);
            return std::filesystem::path((folder + QLatin1Char('/') + suggested).toStdString());
        },
        revealer);
    QObject::connect(&toasts, &ToastCenter::currentChanged, &toasts, [folder, &toasts] {
        // The signal can also come when no toast is current, and then nothing is written.
        if (toasts.current()) writeFact(folder, QStringLiteral("toast"), toasts.current()->text);
    });
    QMenuBar* bar = window.menuBar();
    QMenu* help = nullptr;
    for (QAction* action : bar->actions()) {
        // The text is compared exactly, so a title with a mnemonic such as "&Help" would not
        // match.
        if (action->menu() != nullptr && action->text() == QStringLiteral("Help")) help = action->menu();
    }
    if (help == nullptr) {
        writeFact(folder, QStringLiteral("error"), QStringLiteral("no Help menu"));
        return;
    }
    // Once the window is on screen, where its Help menu's title is.
    auto* poll = new QTimer(&window);
    poll->setInterval(100);
    QObject::connect(poll, &QTimer::timeout, &window, [folder, bar, help, poll] {
        // The bar has no usable geometry until it is shown and laid out, so each tick tries again.
        if (!bar->isVisible() || bar->actionGeometry(help->menuAction()).isEmpty()) return;
        // Stopped at once, as deleteLater waits for the event loop; the fact is therefore written
        // once.
        poll->stop();
        poll->deleteLater();
        writeFact(folder, QStringLiteral("helpMenu"), point(bar->mapToGlobal(bar->actionGeometry(help->menuAction()).center())));
    });
    poll->start();
    QObject::connect(help, &QMenu::aboutToShow, help, [folder, help] {
        // aboutToShow fires before the menu is on screen, so item positions are read 200 ms later.
        // This repeats at each opening.
        QTimer::singleShot(200, help, [folder, help] {
            for (QAction* action : help->actions()) {
                if (action->text() == QStringLiteral("Report a Problem\u2026")) {
                    writeFact(folder, QStringLiteral("reportItem"), point(help->mapToGlobal(help->actionGeometry(action).center())));
                }
            }
        });
    });
}

}  // namespace cobaltmere::app::DiagnosticsProbe
