/*
 * Drives one PDF export without a user and turns its outcome into a small text file. A timer polls
 * the host until a reader exists, a background read then lists the conversations, and the first
 * one goes to the exporter. The outcome comes back through the toast centre, so the toast
 * connection is made before anything is started. Success, failure and timeout all end in report,
 * which writes the file and quits.
 */
#include "Views/Transcript/ExportProbe.h"

#include "App/ArchiveHost.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/BackgroundRead.h"
#include "Support/LocalPaths.h"
#include "Support/Toast.h"
#include "Views/Transcript/ConversationExport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <memory>

namespace cobaltmere::app::ExportProbe {

namespace {

// Minutes, as the machine running the end-to-end test may be busy.
constexpr int kPatienceMilliseconds = 120'000;
constexpr int kPollMilliseconds = 100;

// Quits even when the file can't be opened. Both values go in through one arg call, so a "%2"
// inside a toast's text is not replaced in turn.
void report(const QString& folder, const QString& kind, const QString& text) {
    QFile file(folder + QStringLiteral("/report.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QStringLiteral("kind=%1\ntext=%2\nend\n").arg(kind, text).toUtf8());
    }
    QApplication::quit();
}

}  // namespace

void start(const QString& folder, ArchiveHost& host, SettingsStore& settings, ToastCenter& toasts) {
    QDir().mkpath(folder);
    // Lives until the program ends: the export reports to it from its workers.
    auto* context = new QObject(QApplication::instance());
    // The connected lambdas share the exporter, so it outlives this function.
    auto exporter = std::make_shared<ConversationExport>(host, settings, toasts, nullptr);
    QObject::connect(&toasts, &ToastCenter::currentChanged, context, [folder, &toasts, exporter] {
        const std::optional<Toast>& toast = toasts.current();
        // An emptied toast or an info toast is no outcome, so the wait goes on.
        if (!toast || toast->kind == Toast::Kind::info) return;
        report(folder, toast->kind == Toast::Kind::success ? QStringLiteral("success") : QStringLiteral("failure"),
               toast->text);
    });
    QTimer::singleShot(kPatienceMilliseconds, context,
                       [folder] { report(folder, QStringLiteral("timeout"), QStringLiteral("no outcome")); });
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [folder, &host, poll, context, exporter] {
        std::shared_ptr<archive::ArchiveReader> reader = host.reader();
        if (!reader) return;
        // Stopped before the read begins, or the next tick, 100 ms later, would start a second
        // export.
        poll->stop();
        runRead<std::vector<archive::ConversationSummary>>(
            context, [reader] { return reader->conversations(archive::ConversationSort::name); },
            [folder, reader, exporter](ReadResult<std::vector<archive::ConversationSummary>> result) {
                if (!result.succeeded() || result.value->empty()) {
                    report(folder, QStringLiteral("failure"), QStringLiteral("no conversation to export"));
                    return;
                }
                exporter->start(result.value->front(), reader, ConversationExport::Format::pdf,
                                localPath(folder + QStringLiteral("/export.pdf")));
            });
    });
    poll->start(kPollMilliseconds);
}

}  // namespace cobaltmere::app::ExportProbe
