#include "Views/Onboarding/FirstRunProbe.h"

#include "App/ArchiveHost.h"
#include "App/MainWindow.h"
#include "Archive/AtomicFile.h"
#include "Import/ImportCoordinator.h"
#include "Import/LiveCaptureModel.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportBanner.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/MainWindowView.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Views/Onboarding/OnboardingView.h"
#include "Views/Sidebar/SidebarView.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace cobaltmere::app {

namespace {

using namespace std::chrono_literals;

// How long a stage's condition must hold before it acts: a moment for the last layout and paint.
constexpr auto kHold = 400ms;
// A slow machine with other tests beside it: each step gets this long.
constexpr auto kStageTime = 150s;

bool isOnScreen(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->windowHandle() != nullptr &&
           widget->windowHandle()->isExposed();
}

// Clicks after the current event is handled, so a modal loop the click opens runs in its own
// loop while this probe keeps ticking.
void clickSoon(QAbstractButton* button) {
    QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
}

}  // namespace

QStringList FirstRunProbe::readAnswers(const std::filesystem::path& file) {
    QFile answers(QString::fromStdString(file.string()));
    if (!answers.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(answers.readAll()).split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

FirstRunProbe::FirstRunProbe(ArchiveHost& host, ToastCenter& toasts, MainWindow& window, std::filesystem::path folder,
                             QStringList answers, QObject* parent)
    : QObject(parent), host_(host), toasts_(toasts), window_(window), folder_(std::move(folder)),
      answers_(std::move(answers)), drives_(!answers_.isEmpty()), poll_(new QTimer(this)) {
    std::filesystem::create_directories(folder_);
    connect(&toasts_, &ToastCenter::currentChanged, this, [this] {
        if (toasts_.current()) toastTexts_.append(toasts_.current()->text);
    });
    // The banner while the import runs, at its first progress (a small backup may be done
    // before the next tick).
    connect(&host_.imports(), &ImportCoordinator::progressChanged, this, [this] {
        if (importPictured_ || !host_.imports().progress()) return;
        for (ImportBanner* banner : window_.findChildren<ImportBanner*>()) {
            if (!banner->isVisible() || banner->row() != ImportBanner::Row::running) continue;
            importPictured_ = true;
            bannerWhileImporting_ = banner->shownTitle() + QStringLiteral(" | ") + banner->shownDetail();
            saveWindow("07-importing.png");
        }
    });

    // A capture that starts by itself may end the first run before the next tick: the window's
    // own signals tell when it shows and when it has first looked.
    connect(&window_.view(), &MainWindowView::contentChanged, this, &FirstRunProbe::followContent);
    followContent();
    // The first-run window while its own pass captures this computer's Messages: pictured by
    // the window's own watch (followContent).
    if (auto* live = dynamic_cast<LiveCaptureModel*>(&host_.live())) {
        connect(live, &LiveCaptureModel::stateChanged, this, &FirstRunProbe::followContent);
    }

    const auto firstRun = [this] { return window_.view().firstRunView(); };
    if (!drives_) {
        stages_.push_back({"main window", [this] { return browserShowsTheArchive(); },
                           [this] {
                               saveWindow("08-main-window.png");
                               finish(true);
                           }});
    } else {
        stages_.push_back({"first-run window", [this] { return firstRunHasLooked(); },
                           [this, firstRun] {
                               saveWindow("01-first-run.png");
                               clickSoon(firstRun()->changeButton());
                           }});
        stages_.push_back({"archive folder chooser", [this] { return shownFolderDialog() != nullptr; },
                           [this] {
                               saveScreen("02-archive-chooser.png");
                               QFileDialog& dialog = *shownFolderDialog();
                               archiveChooser_ = dialog.windowTitle();
                               if (auto* message = dialog.findChild<QLabel*>(QStringLiteral("archiveFolderMessage")))
                                   archiveChooser_ += QStringLiteral(" | ") + message->text();
                               answerFolderDialog(dialog);
                           }});
        stages_.push_back({"archive folder chosen",
                           [this, firstRun] {
                               const OnboardingView* view = firstRun();
                               return view != nullptr && firstRunHasLooked() && host_.root() &&
                                      host_.root()->filename() == ArchiveLocation::kArchiveFolderName &&
                                      view->archivePath()->fullText().endsWith(
                                          QString::fromUtf8(ArchiveLocation::kArchiveFolderName)) &&
                                      view->chooseBackupButton()->isVisible() &&
                                      view->chooseBackupButton()->isEnabled();
                           },
                           [this, firstRun] {
                               archiveCardPath_ = firstRun()->archivePath()->fullText();
                               saveWindow("03-archive-chosen.png");
                               clickSoon(firstRun()->chooseBackupButton());
                           }});
        stages_.push_back({"backup folder chooser", [this] { return shownFolderDialog() != nullptr; },
                           [this] {
                               saveScreen("04-backup-chooser.png");
                               answerFolderDialog(*shownFolderDialog());
                           }});
        stages_.push_back({"backup found",
                           [this, firstRun] {
                               const OnboardingView* view = firstRun();
                               // The toast's few seconds may pass on a busy machine; what it said is kept.
                               const bool found =
                                   std::any_of(toastTexts_.begin(), toastTexts_.end(), [](const QString& text) {
                                       return text.startsWith(QStringLiteral("Found a backup in "));
                                   });
                               return view != nullptr && found &&
                                      view->backupCard()->status().kind() == OnboardingStepStatus::Kind::done &&
                                      view->importButton()->isVisible() && view->importButton()->isEnabled();
                           },
                           [this, firstRun] {
                               backupCardStatus_ = firstRun()->backupCard()->status().text();
                               saveWindow("05-backup-found.png");
                               clickSoon(firstRun()->importButton());
                           }});
        stages_.push_back({"password sheet", [this] { return shownPasswordSheet() != nullptr; },
                           [this] {
                               saveScreen("06-password.png");
                               answerPasswordSheet();
                           }});
        stages_.push_back({"main window", [this] { return browserShowsTheArchive(); },
                           [this] {
                               saveWindow("08-main-window.png");
                               finish(true);
                           }});
    }
    stageStarted_ = std::chrono::steady_clock::now();
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, &FirstRunProbe::tick);
    poll_->start();
}

bool FirstRunProbe::firstRunHasLooked() const {
    const OnboardingView* view = window_.view().firstRunView();
    return host_.state().kind() == ArchiveHost::State::Kind::needsSetup &&
           window_.view().content() == MainWindowView::Content::firstRun && view != nullptr && view->isVisible() &&
           view->model() != nullptr && view->model()->probes() > 0;
}

bool FirstRunProbe::browserShowsTheArchive() const {
    const MainWindowView& view = window_.view();
    return host_.state().kind() == ArchiveHost::State::Kind::open &&
           view.content() == MainWindowView::Content::browser &&
           view.sidebar()->row(SidebarSection::conversations).badge.has_value() && !view.isDetailBusy() &&
           isOnScreen(&window_);
}

QFileDialog* FirstRunProbe::shownFolderDialog() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (isOnScreen(dialog)) return dialog;
    }
    return nullptr;
}

QWidget* FirstRunProbe::shownPasswordSheet() const {
    PasswordSheet* sheet = window_.view().importFlow()->passwordSheet();
    return isOnScreen(sheet) ? sheet : nullptr;
}

QString FirstRunProbe::nextAnswer() { return answers_.isEmpty() ? QString() : answers_.takeFirst(); }

void FirstRunProbe::answerFolderDialog(QFileDialog& dialog) {
    const QString folder = nextAnswer();
    // What a person does: type the folder's path into the name field and confirm.
    dialog.selectFile(folder);
    if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(folder);
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
}

void FirstRunProbe::answerPasswordSheet() {
    auto* sheet = window_.view().importFlow()->passwordSheet();
    const QString password = nextAnswer();
    QLineEdit* field = sheet->passwordField();
    for (const QChar character : password) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(field, &release);
    }
    clickSoon(sheet->unlockButton());
}

void FirstRunProbe::followContent() {
    OnboardingView* view = window_.view().firstRunView();
    if (window_.view().content() != MainWindowView::Content::firstRun || view == nullptr) return;
    if (watchedView_ != view) {
        // The window makes its model as it shows, after the content changed: a capture that
        // starts by itself may end before the next tick, so the showing itself is watched.
        watchedView_ = view;
        view->installEventFilter(this);
        // Connected after the window's own reaction to the capture's state, so the picture is
        // taken in the same turn, as the window shows the capture under way: on a busy machine
        // the pass may have ended by any later turn, and the first run given way.
        if (auto* live = dynamic_cast<LiveCaptureModel*>(&host_.live())) {
            connect(live, &LiveCaptureModel::stateChanged, view, [this] { pictureCapturing(); });
        }
    }
    if (!view->model()) return;
    sawFirstRun_ = true;
    if (watchedModel_ == view->model()) return;
    watchedModel_ = view->model();
    // A capture already under way as the window shows is pictured once the window has followed.
    QMetaObject::invokeMethod(this, &FirstRunProbe::pictureCapturing, Qt::QueuedConnection);
    // Connected after the window's own reactions, so the picture shows what the first look led
    // to (a capture under way).
    const auto picture = [this] {
        if (drives_ || firstRunPictured_) return;
        firstRunPictured_ = true;
        saveWindow("01-first-run.png");
    };
    connect(view->model(), &OnboardingModel::probesChanged, this, picture);
    // On a busy machine the first look may end before this poll comes round: picture it now.
    if (view->model()->probes() > 0) picture();
}

void FirstRunProbe::pictureCapturing() {
    const auto* live = dynamic_cast<LiveCaptureModel*>(&host_.live());
    if (sawCapturing_ || live == nullptr || live->state().kind() != LiveCaptureModel::State::Kind::capturing) return;
    const OnboardingView* view = window_.view().firstRunView();
    if (window_.view().content() != MainWindowView::Content::firstRun || view == nullptr || view->model() == nullptr)
        return;
    sawCapturing_ = true;
    saveWindow("02-capturing.png");
}

bool FirstRunProbe::eventFilter(QObject* watched, QEvent* event) {
    // After the window's own handling of its showing, which made its model.
    if (watched == watchedView_ && event->type() == QEvent::Show)
        QMetaObject::invokeMethod(this, &FirstRunProbe::followContent, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void FirstRunProbe::tick() {
    followContent();
    if (stage_ >= stages_.size()) return;
    const Stage& stage = stages_[stage_];
    const auto now = std::chrono::steady_clock::now();
    if (!stage.ready()) {
        heldSince_.reset();
        if (now - stageStarted_ > kStageTime) finish(false, stage.name);
        return;
    }
    if (!heldSince_) heldSince_ = now;
    if (now - *heldSince_ < kHold) return;
    heldSince_.reset();
    ++stage_;
    stageStarted_ = now;
    stage.act();
}

void FirstRunProbe::saveWindow(const char* name) {
    // A picture taken inside a reaction comes before the layouts it changed have been redone;
    // nested layouts ask again as the outer ones settle.
    for (int pass = 0; pass < 4; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!window_.grab().save(QString::fromStdString((folder_ / name).string()), "PNG")) failedToSave_ = true;
}

void FirstRunProbe::saveScreen(const char* name) {
    // The whole display: a chooser or a sheet over the window, as the owner sees them.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || !screen->grabWindow(0).save(QString::fromStdString((folder_ / name).string()), "PNG"))
        failedToSave_ = true;
}

void FirstRunProbe::finish(bool succeeded, const char* failedStage) {
    poll_->stop();
    nlohmann::json facts;
    facts["sawFirstRun"] = sawFirstRun_;
    facts["sawCapturing"] = sawCapturing_;
    facts["root"] = host_.root() ? host_.root()->string() : std::string();
    const auto badge = window_.view().sidebar()->row(SidebarSection::conversations).badge;
    facts["conversations"] = badge ? *badge : -1;
    facts["toasts"] = nlohmann::json::array();
    for (const QString& text : toastTexts_) facts["toasts"].push_back(text.toStdString());
    facts["bannerWhileImporting"] = bannerWhileImporting_.toStdString();
    facts["archiveChooser"] = archiveChooser_.toStdString();
    facts["archiveCardPath"] = archiveCardPath_.toStdString();
    facts["backupCardStatus"] = backupCardStatus_.toStdString();
    facts["unusedAnswers"] = answers_.size();
    facts["failedStage"] = failedStage != nullptr ? failedStage : "";
    facts["picturesSaved"] = !failedToSave_;
    try {
        archive::writeFileAtomically(folder_ / "facts.json", facts.dump(2, ' ', false) + "\n", 0644);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "first-run probe: the facts could not be written (%s)\n", failure.what());
        succeeded = false;
    }
    if (failedStage != nullptr) std::fprintf(stderr, "first-run probe: no %s in time\n", failedStage);
    QCoreApplication::exit(succeeded && !failedToSave_ ? 0 : 1);
}

}  // namespace cobaltmere::app
