/*
 * Takes one conversation from the owner's request to a finished file. exportConversation gets the
 * reader, asks for a place and a format, stores the format and calls start, which posts a progress
 * toast and queues the work on the executor. HTML and JSON are written within one job. A PDF takes
 * several steps: the executor stages a web page, the toast centre's thread starts the print, and
 * the executor drops the staging and reports the result. Whatever fails inside a job ends as a
 * failure toast.
 */
#include "Views/Transcript/ConversationExport.h"

#include "App/ArchiveHost.h"
#include "Archive/Export/ExportDocument.h"
#include "Archive/Export/StagingFolder.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderText.h"
#include "Support/BackgroundRead.h"
#include "Support/BidiText.h"
#include "Support/DateText.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Counted.h"
#include "Views/Transcript/PDFPrinter.h"
#include "Support/LocalPaths.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <chrono>

namespace cobaltmere::app {

namespace fs = std::filesystem;
using archive::ConversationSummary;
namespace Exporter = archive::ConversationExporter;

namespace {

// Counted in grapheme clusters, not bytes or UTF-16 units. The suffix is not part of the count, as
// it is added after the cut.
constexpr int exportNameLimit = 120;
constexpr double progressSeconds = 30;
constexpr double successSeconds = 5;
constexpr double failureSeconds = 8;

// The order is a contract: an entry's index equals the Format value, which is also the number kept
// in the settings. makeDialog indexes this list by format and formatAt maps an index back, so they
// have to change together.
const QStringList& formatFilters() {
    static const QStringList filters = {QStringLiteral("Web page (HTML) (*.html)"), QStringLiteral("PDF (*.pdf)"),
                                        QStringLiteral("JSON (*.json)")};
    return filters;
}

// Gives the suffix without its dot, which fileFor puts in front. The web page leaves the switch by
// break, so a value outside the enum also ends as "html".
QString suffixOf(ConversationExport::Format format) {
    switch (format) {
    case ConversationExport::Format::pdf: return QStringLiteral("pdf");
    case ConversationExport::Format::json: return QStringLiteral("json");
    case ConversationExport::Format::html: break;
    }
    return QStringLiteral("html");
}

// The save dialog, which names the file after the chosen format before it asks whether to
// replace an existing one, so the question is about the file that will be written.
class ExportDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        // With "Trip.pdf" typed and JSON chosen, the selection becomes "Trip.json" here, before
        // the base class accepts it. The selection is left alone when the name already fits.
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty()) {
            const fs::path file = localPath(chosen.front());
            const fs::path named = ConversationExport::fileFor(file, ConversationExport::formatOf(*this));
            if (named != file) selectFile(QFile::decodeName(QByteArray::fromStdString(named.native())));
        }
        QFileDialog::accept();
    }
};

// Total over all integers: the -1 that indexOf returns for an unknown filter, or an unexpected
// stored number such as 7, gives the web page.
ConversationExport::Format formatAt(qsizetype index) {
    if (index == 1) return ConversationExport::Format::pdf;
    if (index == 2) return ConversationExport::Format::json;
    return ConversationExport::Format::html;
}

// The system clock as fractional seconds since the Unix epoch. It is called inside the jobs, so an
// export is dated when its writing begins, not when it was asked for.
archive::ArchiveDate nowDate() {
    return archive::archiveDate(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

QString failureSentence(const std::exception_ptr& error) {
    return QStringLiteral("The export did not finish: ") + QString::fromStdString(readErrorText(error));
}

}  // namespace

// The host is asked again at each call, so an archive opened later is found without rebuilding
// this object; the host has to outlive it. The empty chooser makes the other constructor install
// the save dialog.
ConversationExport::ConversationExport(ArchiveHost& host, SettingsStore& settings, ToastCenter& toasts,
                                       QWidget* window)
    : ConversationExport([&host] { return host.reader(); }, settings, toasts, window, {}, ReadExecutor::pool()) {}

ConversationExport::ConversationExport(ReaderSource reader, SettingsStore& settings, ToastCenter& toasts,
                                       QWidget* window, Chooser chooser, ReadExecutor& executor)
    : reader_(std::move(reader)), settings_(settings), toasts_(toasts), window_(window), chooser_(std::move(chooser)),
      executor_(executor) {
    // The default chooser captures this, because it reads window_ only when the dialog is opened.
    if (!chooser_) {
        chooser_ = [this](const ConversationSummary& conversation, Format initial) -> std::optional<Choice> {
            // The unique_ptr deletes the dialog on every way out, although it also has a parent;
            // otherwise each export would leave one more hidden dialog under the window.
            std::unique_ptr<QFileDialog> dialog(makeDialog(conversation, initial, window_));
            if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
            return Choice{localPath(dialog->selectedFiles().front()), formatOf(*dialog)};
        };
    }
}

bool ConversationExport::canExport() const { return reader_() != nullptr; }

void ConversationExport::exportConversation(const ConversationSummary& conversation) {
    // Taken before the dialog opens and held through the export, so the job reads the archive the
    // owner was looking at, whatever reader_ would return by the time the dialog closes.
    std::shared_ptr<archive::ArchiveReader> reader = reader_();
    if (!reader) return;
    const std::optional<Choice> choice = chooser_(conversation, storedFormat(settings_));
    if (!choice || choice->file.empty()) return;
    settings_.set(formatKey, static_cast<int>(choice->format));
    // fileFor is applied here as well, because a chooser passed in need not adjust the name. A
    // name the dialog has already adjusted comes back unchanged.
    start(conversation, std::move(reader), choice->format, fileFor(choice->file, choice->format));
}

// The reader must not be null, since the jobs dereference it without a check. This returns as soon
// as the work is queued, so the outcome is known only through the toast.
void ConversationExport::start(const ConversationSummary& conversation,
                               std::shared_ptr<archive::ArchiveReader> reader, Format format, const fs::path& file) {
    toasts_.post(QStringLiteral("Exporting ") + BidiText::isolatedName(conversation.name), Toast::Kind::info,
                 progressSeconds);
    // Plain pointers let the jobs do without this: the exporter may be gone before they finish,
    // but the toast centre and the executor may not.
    ToastCenter* toasts = &toasts_;
    ReadExecutor* executor = &executor_;
    const QString name = exportName(conversation);

    if (format != Format::pdf) {
        // Everything is captured by value because start has returned, and its reference parameters
        // may have ended, by the time the job runs.
        executor_.run([toasts, reader, conversation, format, file] {
            try {
                QString sentence;
                if (format == Format::json) {
                    const std::int64_t count = Exporter::writeJSON(*reader, conversation, file, nowDate());
                    sentence = QStringLiteral("Exported ") + counted(count, QStringLiteral("message"), QStringLiteral("messages")) +
                               QStringLiteral(" as JSON");
                } else {
                    sentence = summary(Exporter::writeHTML(*reader, conversation, file, nowDate()),
                                       QStringLiteral("a web page"));
                }
                toasts->postFromAnyThread(sentence, Toast::Kind::success, successSeconds);
            } catch (...) {
                toasts->postFromAnyThread(failureSentence(std::current_exception()), Toast::Kind::failure,
                                          failureSeconds);
            }
        });
        return;
    }

    executor_.run([toasts, executor, reader, conversation, file, name] {
        const auto fail = [toasts](const std::exception_ptr& error) {
            toasts->postFromAnyThread(failureSentence(error), Toast::Kind::failure, failureSeconds);
        };
        try {
            // The page and its attachments are staged where only the owner can read them: the page
            // in the runtime folder, the copies of attachments, which can outgrow that small
            // memory file system, in the private cache. Both go when the last of the print's
            // steps lets go of them.
            struct Staged {
                archive::StagingFolder page;
                archive::StagingFolder copies{archive::StagingFolder::Place::privateCache};
            };
            // Shared, because the job, the queued call and the print's completion each hold it in
            // turn, and the folders must last until the last of them is done.
            auto staging = std::make_shared<Staged>();
            const fs::path folder = staging->page.path();
            const fs::path page = folder / (name.toStdString() + ".html");
            const Exporter::HTMLResult written =
                Exporter::writeHTML(*reader, conversation, page, nowDate(),
                                    archive::AttachmentExport::FileAccess::ownerOnly, staging->copies.path());
            PDFPrinter::Options options;
            // The copied attachments lie outside the page's own folder, so the print has to be
            // told of their folder too.
            options.alsoReadable = {staging->copies.path()};
            std::optional<archive::ArchiveReader::DateRange> range;
            // A try of its own, so that a failed date query costs the header its dates and not the
            // owner the export.
            try {
                // A conversation that lists no chats is looked up by its own id.
                const std::vector<std::int64_t> chats =
                    conversation.chatIDs.empty() ? std::vector<std::int64_t>{conversation.id} : conversation.chatIDs;
                range = reader->dateRange(chats);
            } catch (...) {
                // Without the dates the header is the name alone.
            }
            const QString title = header(BidiText::isolatedName(conversation.name),
                                         range ? std::optional(range->first) : std::nullopt,
                                         range ? std::optional(range->last) : std::nullopt);
            const std::int64_t messages = written.messageCount;
            // Queued, since this job runs on the executor and the print is started on the thread
            // the toast centre lives in. With toasts as the context object, Qt drops the call if
            // the toast centre is destroyed first.
            QMetaObject::invokeMethod(
                toasts,
                [toasts, executor, staging, folder, page, file, title, messages, options]() mutable {
                    PDFPrinter::print(
                        page, folder, file, title,
                        [toasts, executor, staging, messages](PDFPrinter::Outcome outcome) mutable {
                            // Goes back to the executor so that deleting the staged files does not
                            // hold up the thread that reports the outcome. Moving staging leaves
                            // this callback without a reference that would keep the folders alive.
                            executor->run([toasts, staging = std::move(staging), messages,
                                           outcome = std::move(outcome)]() mutable {
                                // Let go before either toast is posted, so the staged copies are
                                // not kept until after the owner reads the outcome.
                                staging.reset();
                                if (const int* pages = std::get_if<int>(&outcome)) {
                                    toasts->postFromAnyThread(
                                        QStringLiteral("Exported ") +
                                            counted(messages, QStringLiteral("message"), QStringLiteral("messages")) +
                                            QStringLiteral(" as a PDF of ") +
                                            counted(*pages, QStringLiteral("page"), QStringLiteral("pages")),
                                        Toast::Kind::success, successSeconds);
                                } else {
                                    toasts->postFromAnyThread(
                                        QStringLiteral("The export did not finish: ") +
                                            QString::fromStdString(std::get<PDFPrinter::Failure>(outcome).what()),
                                        Toast::Kind::failure, failureSeconds);
                                }
                            });
                        },
                        toasts, *executor, options);
                    // Only the print's own steps hold the folder now, so it goes with the last.
                    staging.reset();
                },
                Qt::QueuedConnection);
        } catch (...) {
            // Covers staging, writing the page and queueing the print. Failures of the print
            // itself arrive later, through its outcome.
            fail(std::current_exception());
        }
    });
}

ConversationExport::Format ConversationExport::storedFormat(const SettingsStore& settings) {
    const std::optional<std::int64_t> stored = settings.integer(formatKey);
    return stored ? formatAt(static_cast<qsizetype>(*stored)) : Format::html;
}

QString ConversationExport::exportName(const ConversationSummary& conversation) {
    // Cleaned as shown: a direction override in a file name would show its end reversed.
    std::string name = BidiText::name(conversation.name).toStdString();
    // Working on bytes is sound here: in UTF-8 neither character's byte occurs inside a longer
    // sequence. "Mon/Tue: " becomes "Mon-Tue- " and, once trimmed, "Mon-Tue-".
    for (char& character : name) {
        if (character == '/' || character == ':') character = '-';
    }
    const QString trimmed = QString::fromStdString(archive::ReaderText::trimmedWhitespace(name));
    if (trimmed.isEmpty()) return QStringLiteral("Conversation");
    // Each boundary is the end of one visible character, so the cut never splits a surrogate pair
    // or parts a letter from its accent. A name of exactly 120 is returned whole.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    int characters = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
        if (++characters == exportNameLimit) return trimmed.left(at);
    }
    return trimmed;
}

QString ConversationExport::summary(const Exporter::HTMLResult& result, const QString& what) {
    QString sentence = QStringLiteral("Exported ") +
                       counted(result.messageCount, QStringLiteral("message"), QStringLiteral("messages")) +
                       QStringLiteral(" as ") + what;
    // Exported entries with a companionName are left out of the count: 38 entries, one of them
    // with such a name, read as "37 attachments". Failures are all counted.
    std::int64_t attachments = 0;
    for (const auto& exported : result.copied.exported)
        if (!exported.companionName) ++attachments;
    if (attachments > 0)
        sentence += QStringLiteral(" with ") +
                    counted(attachments, QStringLiteral("attachment"), QStringLiteral("attachments"));
    if (const auto failures = std::ssize(result.copied.failures); failures > 0)
        sentence += QStringLiteral(". ") +
                    counted(failures, QStringLiteral("attachment was"), QStringLiteral("attachments were")) +
                    QStringLiteral(" not copied");
    return sentence;
}

QString ConversationExport::header(const QString& name, const std::optional<archive::ArchiveDate>& first,
                                   const std::optional<archive::ArchiveDate>& last) {
    // Half a range is not shown: both dates are needed.
    if (!first || !last) return name;
    return name + QStringLiteral(" · ") + DateText::date(*first) + QStringLiteral(" to ") + DateText::date(*last);
}

// The caller owns the result, unless it leaves it to the parent.
QFileDialog* ConversationExport::makeDialog(const ConversationSummary& conversation, Format format, QWidget* parent) {
    auto* dialog = new ExportDialog(parent, QStringLiteral("Export Conversation"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog: the desktop's may not show the Format list under our label.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("Format:"));
    dialog->setNameFilters(formatFilters());
    dialog->selectNameFilter(formatFilters().at(static_cast<int>(format)));
    dialog->setDefaultSuffix(suffixOf(format));
    // Keeps the default suffix in step with the Format list, as the one set above fits only the
    // initial format.
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, [dialog](const QString& filter) {
        dialog->setDefaultSuffix(suffixOf(formatAt(formatFilters().indexOf(filter))));
    });
    dialog->selectFile(exportName(conversation));
    return dialog;
}

ConversationExport::Format ConversationExport::formatOf(const QFileDialog& dialog) {
    return formatAt(formatFilters().indexOf(dialog.selectedNameFilter()));
}

fs::path ConversationExport::fileFor(const fs::path& file, Format format) {
    const std::string suffix = "." + suffixOf(format).toStdString();
    // Compared in lower case, so "Trip.HTML" exported as a web page keeps its name as typed.
    const QString extension = QString::fromStdString(file.extension().string()).toLower();
    if (extension.toStdString() == suffix) return file;
    static const QStringList exportSuffixes = {QStringLiteral(".html"), QStringLiteral(".htm"), QStringLiteral(".pdf"),
                                               QStringLiteral(".json")};
    fs::path named = file;
    // Only known export suffixes are replaced, and "Trip.htm" as a web page becomes "Trip.html".
    // Replacing any other extension would cut a dotted name, losing the ".v2" of "Trip.v2".
    if (exportSuffixes.contains(extension)) {
        named.replace_extension(suffix);
    } else {
        named += suffix;
    }
    return named;
}

}  // namespace cobaltmere::app
