#pragma once

#include "Names/EnrichmentSettings.h"
#include "Names/NamesModel.h"

#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace cobaltmere::app {

class ArchiveHost;
class NamesModel;

// The block of the Names sheet that carries the owner through one name-finding pass: before it
// (the places of the plan, what leaves this computer, Start), while it runs (the place asked now,
// a progress bar, Stop, a note when a place is slow or stalls) and after it (what was found, or
// why it failed, Close). It keeps no state: its four faces, one QStackedLayout, follow the names
// model's run state, and its buttons start, stop or dismiss that pass. GUI thread only; the host
// must outlive it.
class FindNamesPanel final : public QWidget {
    Q_OBJECT
public:
    enum class Face { start, running, result, failure };

    struct Actions {
        // Cancel and Start: the creator stops asking for the start face.
        std::function<void()> hideStart;
        // "Change places in Settings…".
        std::function<void()> openSettings;
        // Start: reads again what the plan needs from outside the settings (the language
        // model's key, on a worker) and calls back, on this thread, with the plan to run. None:
        // the plan given is run as it is.
        std::function<void(std::function<void(EnrichmentPlan)>)> freshPlan;
    };

    FindNamesPanel(ArchiveHost& host, EnrichmentPlan plan, Actions actions, QWidget* parent = nullptr);

    // The plan the start face shows and Start runs; the start face is rebuilt from it.
    void setPlan(EnrichmentPlan plan);
    const EnrichmentPlan& plan() const { return plan_; }
    Face face() const;
    // Shows the face of `run` with `stallNote`; the panel calls it whenever the names model's run
    // or note changes, and a rendering may call it with any state.
    void showRun(const NamesModel::RunState& run, const std::optional<std::string>& stallNote);

    // Start: a pass with the plan (when the archive is open and the plan has a place), then the
    // start face is no longer asked for. With a freshPlan action the pass starts once it has
    // answered, with its plan; Start is off meanwhile.
    void start();
    void cancel();
    void stop();
    void close();

    // What the faces show, for tests and assistive descriptions.
    QPushButton* startButton() const { return startButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* settingsLink() const { return settingsLink_; }
    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* closeButton() const;
    QProgressBar* progressBar() const { return progress_; }
    QLabel* runningHeadline() const { return runningHeadline_; }
    QLabel* runningNote() const { return note_; }
    QLabel* resultHeadline() const { return resultHeadline_; }
    // The symbol beside the result's headline.
    QString resultSymbol() const;
    QLabel* resultDetail() const { return resultDetail_; }
    QLabel* failureMessage() const { return failureMessage_; }
    // Every text of the start face, top to bottom (place rows, notes, disclosure lines).
    QStringList startTexts() const;
    // The problems of the result face, in order.
    QStringList problemTexts() const;

    // As tall as the face shown, not as the tallest face.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void run(const EnrichmentPlan& plan);
    void fitToFace();
    void paintLink();
    void buildStartFace();
    void follow();
    void followArchive();

    ArchiveHost& host_;
    NamesModel& names_;
    EnrichmentPlan plan_;
    Actions actions_;
    // Start was pressed and the fresh plan is being read.
    bool starting_ = false;
    QStackedLayout* faces_;
    QWidget* startFace_;
    QVBoxLayout* startRows_;
    QPushButton* settingsLink_;
    QPushButton* cancelButton_;
    QPushButton* startButton_;
    QLabel* runningHeadline_;
    QPushButton* stopButton_;
    QProgressBar* progress_;
    QWidget* noteRow_;
    QLabel* note_;
    QWidget* resultSymbol_;
    QLabel* resultHeadline_;
    QLabel* resultDetail_;
    QVBoxLayout* problems_;
    QPushButton* resultClose_;
    QLabel* failureMessage_;
    QPushButton* failureClose_;
};

}  // namespace cobaltmere::app
