/*
 * Carries a diagnostics report from a chosen path to a saved file across two threads. On the
 * calling thread, run settles the path and takes the summary; a job on the executor then gathers
 * the log lines, renders the text and writes it. The job queues its outcome back to the toast
 * centre's thread, where it is logged and announced. The only result passed back is a failure
 * text, and an empty one means success. The probe's chooser and revealer live in function-local
 * statics without a lock, so setting them and starting a run belong on the GUI thread.
 */
#include "Support/DiagnosticsExport.h"

#include "Archive/AtomicFile.h"
#include "Logging/Log.h"
#include "Support/BackgroundRead.h"
#include "Support/LocalPaths.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentOpener.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>

#include <ctime>
#include <memory>
#include <system_error>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

const logging::Logger& exportLog() {
    static const logging::Logger log("diagnostics");
    return log;
}

// Returned by reference so that overrideForProbe writes the same object run reads. An empty
// function tests false, which sends run on to the dialog.
DiagnosticsExport::Chooser& overridden() {
    static DiagnosticsExport::Chooser chooser;
    return chooser;
}

// The pointer is borrowed: its target must outlive any export still under way, because the job
// keeps the bare pointer until it reveals the file.
FileRevealer*& overriddenRevealer() {
    static FileRevealer* revealer = nullptr;
    return revealer;
}

QString reasonOf(const std::exception& error) {
    // Filesystem errors derive from system_error and their what() can include paths. Taking the
    // code's message alone keeps the toast to a plain reason such as "No space left on device".
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return QString::fromStdString(system->code().message());
    }
    return QString::fromUtf8(error.what());
}

}  // namespace

namespace DiagnosticsExport {

QString suggestedName(std::chrono::system_clock::time_point now) {
    // The first ten characters of "2026-06-12T09:30:00Z" are "2026-06-12", which also keeps the
    // time's colons out of the file name.
    return QStringLiteral("Cobaltmere diagnostics ") + QString::fromStdString(Diagnostics::isoDate(now).substr(0, 10)) +
           QStringLiteral(".txt");
}

QString dialogNote() {
    return QString::fromUtf8(Diagnostics::kRemovedSentence) + QStringLiteral(" Read the file before you send it.");
}

std::optional<fs::path> chooseWithDialog(const QString& suggestedName, QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Export Diagnostics"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The note is added to the dialog's own widget layout, which only Qt's dialog has; a native
    // one would leave nowhere to put it.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setNameFilter(QStringLiteral("Plain text (*.txt)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setWindowModality(Qt::WindowModal);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    dialog.setDirectory(documents.isEmpty() ? QDir::homePath() : documents);
    dialog.selectFile(suggestedName);
    // If the layout is not a grid, the dialog still works and merely lacks the note.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* message = new QLabel(dialogNote());
        message->setWordWrap(true);
        message->setTextFormat(Qt::PlainText);
        // Rows count from 0, so rowCount() is the first free row below the existing ones. The grid
        // hands the label to the dialog, which deletes it.
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return localPath(dialog.selectedFiles().front());
}

void overrideForProbe(Chooser chooser, FileRevealer* revealer) {
    overridden() = std::move(chooser);
    overriddenRevealer() = revealer;
}

void run(const ArchiveHost& host, ToastCenter& toasts, const SettingsStore& defaults, QWidget* parent, Hooks hooks) {
    const QString suggested = suggestedName(std::chrono::system_clock::now());
    std::optional<fs::path> file;
    // A hook given for this run wins over the probe's chooser, and the dialog comes last; the
    // revealer below is picked in the same order.
    if (hooks.chooser) {
        file = hooks.chooser(suggested);
    } else if (overridden()) {
        file = overridden()(suggested);
    } else {
        file = chooseWithDialog(suggested, parent);
    }
    if (!file || file->empty()) return;

    // Taken before the job starts because it reads the live host, which belongs to the GUI thread;
    // the job gets the finished rows.
    Diagnostics::Summary summary = Diagnostics::summary(host, defaults);
    QPointer<ToastCenter> center(&toasts);
    FileRevealer* revealer = hooks.revealer != nullptr         ? hooks.revealer
                             : overriddenRevealer() != nullptr ? overriddenRevealer()
                                                               : &FileRevealer::desktop();
    ReadExecutor& executor = hooks.executor != nullptr ? *hooks.executor : ReadExecutor::pool();
    // Captures are values because run may return, ending its references and hooks, before the job
    // executes. The revealer is the exception, a bare pointer that must stay valid.
    executor.run([center, revealer, file = *file, summary = std::move(summary), lines = std::move(hooks.lines)] {
        QString failure;
        try {
            // The window is counted back from when the job runs, not from when the dialog opened.
            const auto read = lines ? lines() : Diagnostics::recentLines(24, std::chrono::system_clock::now());
            const std::string text = Diagnostics::render(read, summary, std::chrono::system_clock::now());
            // Mode 0600 lets only the file's owner read and write it.
            archive::writeFileAtomically(file, text, 0600);
        } catch (const std::exception& error) {
            failure = reasonOf(error);
        }
        if (!center) return;
        // With the toast centre as context, the queued body runs in that object's thread, and Qt
        // drops it if the centre is destroyed first.
        QMetaObject::invokeMethod(center, [center, revealer, file, failure] {
            if (!center) return;
            if (!failure.isEmpty()) {
                // Marked private because a later report may include this line; there a private
                // value counts only by its length.
                exportLog().error("diagnostics file not written: {}", {logging::privateArgument(failure.toStdString())});
                center->post(QStringLiteral("The diagnostics file could not be written (") + failure + QStringLiteral(")."),
                             Toast::Kind::failure, 6);
                return;
            }
            exportLog().notice("diagnostics file written");
            center->post(QStringLiteral("Diagnostics saved to ") + QString::fromStdString(file.filename().string()) +
                             QStringLiteral("."),
                         Toast::Kind::success, 3);
            revealer->reveal({file});
        }, Qt::QueuedConnection);
    });
}

}  // namespace DiagnosticsExport

}  // namespace cobaltmere::app
