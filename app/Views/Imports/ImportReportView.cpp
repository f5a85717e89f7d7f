/*
 * Shows the report of the import run selected in the navigation and exports it as JSON. The model
 * has a report, its problem rows and their groups read together, and apply takes the finished
 * bundle. The view listens to the model and to the selection; follow turns their state into one of
 * three faces and swaps the shown widget when its key changes. An export goes from the file
 * chooser through the model's write and ends in a toast.
 */
#include "Views/Imports/ImportReportView.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Archive/AtomicFile.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Palettes.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportReportContent.h"
#include "Views/Imports/ImportWording.h"
#include "Views/SectionPlaceholder.h"
#include "Support/LocalPaths.h"

#include <QFileDialog>
#include <QVBoxLayout>

namespace cobaltmere::app {

ImportReportModel::ImportReportModel(ArchiveHost& host, NavigationModel& navigation, ReadExecutor& executor,
                                     QObject* parent)
    : QObject(parent),
      host_(host),
      navigation_(navigation),
      gate_(this, executor),
      problems_(std::make_shared<const std::vector<archive::ImportReport::Problem>>()),
      groups_(std::make_shared<const ProblemGroups>()) {
    connect(&host_, &ArchiveHost::generationChanged, this, &ImportReportModel::load);
    connect(&navigation_, &NavigationModel::selectedImportRunIDChanged, this, &ImportReportModel::load);
    load();
}

void ImportReportModel::load() {
    const ArchiveHost::ReaderPointer reader = host_.reader();
    const auto run = navigation_.selectedImportRunID();
    if (!reader || !run) {
        // The run check in apply would let an answer through when the reader has gone but the
        // selection stands; cancelling keeps such a read from filling report_ again.
        gate_.cancel();
        const bool changedAnything = report_.has_value() || isLoading_;
        report_.reset();
        loadedRun_.reset();
        isLoading_ = false;
        if (changedAnything) emit changed();
        return;
    }
    isLoading_ = true;
    emit changed();
    // The work captures the reader and the run number by value and touches no member of the model;
    // apply does the writing.
    gate_.start<Loaded>(
        [reader, run = *run] {
            Loaded loaded;
            loaded.run = run;
            loaded.report = reader->report(run);
            auto problems = std::make_shared<std::vector<archive::ImportReport::Problem>>(reader->problems(run, "info"));
            // Grouping a run's tens of thousands of problems is work for this thread, not the screen's.
            loaded.groups = std::make_shared<const ProblemGroups>(archive::ImportReport::ProblemGroup::grouped(*problems));
            // The move empties the local pointer, so it has to follow the grouping, which still
            // reads through it.
            loaded.problems = std::move(problems);
            return loaded;
        },
        [this](ReadResult<Loaded> result) { apply(std::move(result)); });
}

// A failed read carries no run, so it skips the comparison and goes on to the error branch. A
// dropped answer returns before isLoading_ is cleared, since the flag then belongs to the
// selection that replaced it.
void ImportReportModel::apply(ReadResult<Loaded> result) {
    // Only the selected run's answer counts; another's is stale, whatever its order.
    if (result.value && result.value->run != navigation_.selectedImportRunID()) return;
    isLoading_ = false;
    if (result.value) {
        report_ = std::move(result.value->report);
        problems_ = std::move(result.value->problems);
        groups_ = std::move(result.value->groups);
        loadedRun_ = result.value->run;
        error_.reset();
    } else {
        // follow prefers a held report to an error, so the report has to go for the failure to be
        // seen. problems_ and groups_ keep their old rows, which follow and exportable read only
        // once a report is there.
        report_.reset();
        loadedRun_.reset();
        error_ = QStringLiteral("The report could not be read from the archive (") +
                 QString::fromStdString(readErrorText(result.error)) + QStringLiteral(").");
    }
    emit changed();
}

// Works on a copy, so the held report keeps its stored list. With 1000 problems stored and 2500
// rows loaded the copy gets all 2500; with 40 of each it stays as stored.
std::optional<archive::ImportReport> ImportReportModel::exportable() const {
    if (!report_) return std::nullopt;
    archive::ImportReport copy = *report_;
    // A stored report lists at most a thousand problems; the archive's rows hold all of them.
    if (copy.problems.size() < problems_->size()) copy.problems = *problems_;
    return copy;
}

// The report is copied before the write is started, so a later load cannot change what is written.
// Without a report, done is called at once, before exportTo returns.
void ImportReportModel::exportTo(std::filesystem::path file, std::function<void(std::optional<std::string>)> done) {
    auto report = exportable();
    if (!report) {
        done(std::string("no report is shown"));
        return;
    }
    runRead<bool>(
        this,
        [file, report = std::move(*report)] {
            archive::writeFileAtomically(file, report.json(), 0644);
            return true;
        },
        [done = std::move(done)](ReadResult<bool> result) {
            if (result.value) {
                done(std::nullopt);
            } else {
                done(readErrorText(result.error));
            }
        });
}

ReportFileChooser systemReportFileChooser() {
    return [](QWidget* parent, const QString& suggested) -> std::optional<std::filesystem::path> {
        QFileDialog dialog(parent, QStringLiteral("Export Report"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(QStringLiteral("JSON (*.json)"));
        // A name typed without an extension gets this one: report becomes report.json.
        dialog.setDefaultSuffix(QStringLiteral("json"));
        dialog.selectFile(suggested);
        dialog.setToolTip(QStringLiteral("The report holds counts, identifiers and reasons, never message text."));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return localPath(dialog.selectedFiles().first());
    };
}

ImportReportView::ImportReportView(ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts,
                                   ReadExecutor& executor, ReportFileChooser chooser, QWidget* parent)
    : QWidget(parent), navigation_(navigation), toasts_(toasts), chooser_(std::move(chooser)) {
    setObjectName(QStringLiteral("importReportView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    model_ = new ImportReportModel(host, navigation, executor, this);
    connect(model_, &ImportReportModel::changed, this, &ImportReportView::follow);
    // The model does not emit changed when the selection is cleared while it holds no report and
    // loads nothing, for example after a failed read, so the view listens to the selection itself.
    // The model connected first, in its constructor, so its load has run by the time follow is
    // called.
    connect(&navigation_, &NavigationModel::selectedImportRunIDChanged, this, &ImportReportView::follow);
    // The model's first load ran before changed was connected, so the first face is drawn here.
    follow();
}

ImportReportContent* ImportReportView::content() const { return qobject_cast<ImportReportContent*>(shown_); }
ContentStatePlaceholder* ImportReportView::placeholder() const { return qobject_cast<ContentStatePlaceholder*>(shown_); }

// Picks the face, derives a key for its content and rebuilds when the key differs. A placeholder's
// key holds its state, such as placeholderloading, so a new error text redraws it; a report's key
// holds a serial, report1 then report2, so a differing report gets a fresh widget.
void ImportReportView::follow() {
    QString face;
    QString key;
    if (!navigation_.selectedImportRunID()) {
        face = QStringLiteral("none");
        key = face;
    } else if (model_->report()) {
        face = QStringLiteral("report");
        // A reload that brings the same report and problems keeps the content on screen, and
        // with it any group the owner opened.
        const bool same = content() && content()->report() == *model_->report() &&
                          shownProblemCount_ == model_->problems().size();
        key = same ? shownKey_ : face + QString::number(++contentSerial_);
    } else {
        face = QStringLiteral("placeholder");
        key = face + (model_->isLoading() ? QStringLiteral("loading") : model_->error().value_or(QStringLiteral("empty")));
    }
    if (key == shownKey_ && shown_) return;
    shownKey_ = key;
    face_ = face;
    if (shown_) {
        // Deletion is put off because the old widget may be the one calling: Retry runs load,
        // which emits changed and comes back here while the placeholder is still handling the
        // click.
        shown_->hide();
        shown_->deleteLater();
    }
    if (face == QStringLiteral("none")) {
        shown_ = new SectionPlaceholder(
            QStringLiteral("No import selected"), QStringLiteral("doc.text.magnifyingglass"),
            QStringLiteral("An import's report appears here: what was read, stored, verified and skipped, with a "
                           "reason for each."),
            this);
    } else if (face == QStringLiteral("report")) {
        shown_ = new ImportReportContent(*model_->report(), model_->problems().size(), model_->groups(),
                                         model_->problems(), [this] { exportReport(); }, this);
        shownProblemCount_ = model_->problems().size();
    } else {
        PlaceholderOptions options;
        options.emptyTitle = QStringLiteral("No report");
        options.emptyMessage = QStringLiteral("This run did not record a report.");
        options.emptySymbol = QStringLiteral("doc.text.magnifyingglass");
        options.onRetry = [this] { model_->load(); };
        ContentDisplayState state = ContentDisplayState::empty();
        // Loading is tested first because load leaves the previous error_ in place; a retry would
        // otherwise keep showing the old failure. A blank error falls through to the empty state.
        if (model_->isLoading()) {
            state = ContentDisplayState::loading();
        } else if (model_->error() && !model_->error()->trimmed().isEmpty()) {
            state = ContentDisplayState::failed(*model_->error());
        }
        shown_ = new ContentStatePlaceholder(state, options, this);
    }
    layout()->addWidget(shown_);
    shown_->show();
}

void ImportReportView::exportReport() {
    const auto report = model_->report();
    if (!report) return;
    const auto file = chooser_(window(), reportFileName(*report));
    if (!file) return;
    // The write may end after this method has returned, so the callback keeps its own copy of the
    // name and a guarded pointer that turns null if the toast center is gone.
    QPointer<ToastCenter> toasts(&toasts_);
    const QString name = QString::fromStdString(file->filename().string());
    model_->exportTo(*file, [toasts, name](std::optional<std::string> error) {
        if (!toasts) return;
        if (!error) {
            toasts->post(QStringLiteral("Report exported to ") + name + QStringLiteral("."), Toast::Kind::success, 3);
        } else {
            toasts->post(QStringLiteral("The report could not be written (") + QString::fromStdString(*error) +
                             QStringLiteral(")."),
                         Toast::Kind::failure, 6);
        }
    });
}

}  // namespace cobaltmere::app
