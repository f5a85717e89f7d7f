#pragma once

#include "Archive/ImportReport.h"
#include "Support/BackgroundRead.h"
#include "Views/Imports/ImportProblems.h"

#include <QObject>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

class ArchiveHost;
class ContentStatePlaceholder;
class ImportReportContent;
class NavigationModel;
class ToastCenter;

// The report of the run the navigation has selected: its stored report and every problem row,
// grouped, read off the GUI thread whenever the selection or the host's generation changes.
// A held report stays while a newer load runs. Only the newest load applies, and only while
// the run it read is still the selected one, so a late answer for one run never shows under
// another. GUI thread only.
class ImportReportModel final : public QObject {
    Q_OBJECT
public:
    ImportReportModel(ArchiveHost& host, NavigationModel& navigation, ReadExecutor& executor = ReadExecutor::pool(),
                      QObject* parent = nullptr);

    const std::optional<archive::ImportReport>& report() const { return report_; }
    const std::vector<archive::ImportReport::Problem>& problems() const { return *problems_; }
    const std::shared_ptr<const ProblemGroups>& groups() const { return groups_; }
    // The run whose report is held.
    std::optional<std::int64_t> loadedRun() const { return loadedRun_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& error() const { return error_; }

    // Reads the selected run again (also the retry of a failed read).
    void load();

    // The report as exported: the held report with every loaded problem when the stored list
    // is shorter. None without a held report.
    std::optional<archive::ImportReport> exportable() const;
    // Writes exportable() to `file` atomically off the GUI thread; `done` gets nothing or the
    // failure's sentence on the GUI thread. A failure leaves nothing at `file` that was not there.
    void exportTo(std::filesystem::path file, std::function<void(std::optional<std::string>)> done);

signals:
    void changed();

private:
    struct Loaded {
        std::int64_t run = 0;
        std::optional<archive::ImportReport> report;
        std::shared_ptr<const std::vector<archive::ImportReport::Problem>> problems;
        std::shared_ptr<const ProblemGroups> groups;
    };
    void apply(ReadResult<Loaded> result);

    ArchiveHost& host_;
    NavigationModel& navigation_;
    LatestReadGate gate_;
    std::optional<archive::ImportReport> report_;
    std::shared_ptr<const std::vector<archive::ImportReport::Problem>> problems_;
    std::shared_ptr<const ProblemGroups> groups_;
    std::optional<std::int64_t> loadedRun_;
    bool isLoading_ = false;
    std::optional<QString> error_;
};

// Where a report is saved; the application's is a save dialog, tests give their own answer.
using ReportFileChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& suggested)>;
ReportFileChooser systemReportFileChooser();

// The detail column of the Imports section: "No import selected", the loading, empty and failed
// faces, or the report content with Export Report….
class ImportReportView final : public QWidget {
    Q_OBJECT
public:
    ImportReportView(ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts,
                     ReadExecutor& executor = ReadExecutor::pool(), ReportFileChooser chooser = systemReportFileChooser(),
                     QWidget* parent = nullptr);

    ImportReportModel& model() const { return *model_; }
    // The content on screen, when a report is shown.
    ImportReportContent* content() const;
    // The face shown now: "none", "placeholder" or "report".
    QString face() const { return face_; }
    ContentStatePlaceholder* placeholder() const;
    // Saves the held report where the owner chooses; the outcome is a toast.
    void exportReport();

private:
    void follow();

    NavigationModel& navigation_;
    ToastCenter& toasts_;
    ReportFileChooser chooser_;
    ImportReportModel* model_;
    QWidget* shown_ = nullptr;
    QString face_;
    QString shownKey_;
    std::size_t shownProblemCount_ = 0;
    std::uint64_t contentSerial_ = 0;
};

}  // namespace cobaltmere::app
