/*
 * Builds the first-run window's content and keeps it in step with the onboarding model, the import
 * coordinator and live capture. The widgets are made once by build(), reached through
 * attachModel(), either in the constructor when a model is given or at the first show. Change
 * signals end in follow(), which reads the whole state again and writes it to the widgets, so a
 * signal need not say what it changed. Clicks go out through actions_ and the host, and their
 * effects come back as signals. Monitoring is started on show and stopped on hide.
 */
#include "Views/Onboarding/OnboardingView.h"

#include "App/ArchiveHost.h"
#include "Help/HelpTopicButton.h"
#include "Help/HelpWindowModel.h"
#include "Import/LiveCaptureModel.h"
#include "Support/Accessibility.h"
#include "Support/ActivitySpinner.h"
#include "Support/Chrome.h"
#include "Support/CobaltmereMark.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Onboarding/ArchiveFolderChoice.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Support/LinuxWording.h"
#include "Support/LocalPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Handed to the model's startMonitoring() each time the view is shown.
constexpr std::chrono::seconds kMonitoringInterval{5};
constexpr int kMaximumWidth = 720;

// Used both for showing the archive's path and as the home of the folder choice, so the two work
// from the same folder.
std::filesystem::path homeFolder() { return QDir::homePath().toStdString(); }

}  // namespace

// The default for actions_.pickArchiveFolder. exec() runs its own event loop and returns once the
// dialog is closed, so the dialog and the message label it owns can live on the stack.
std::optional<std::filesystem::path> OnboardingView::pickWithDialog(QWidget* parent) {
    QFileDialog dialog(parent, ArchiveFolderChoice::panelTitle());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    // Qt's own folder dialog has no place for a message: it goes on a row of its own below the
    // dialog's rows (a desktop's dialog shows it as hover text).
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* message = new QLabel(ArchiveFolderChoice::panelMessage(), &dialog);
        message->setObjectName(QStringLiteral("archiveFolderMessage"));
        message->setWordWrap(true);
        // rowCount() is the index just past the last row: with rows 0 to 3 it gives 4, so the
        // message starts a new row and covers no control. It spans every column to wrap over the
        // full width.
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    } else {
        dialog.setToolTip(ArchiveFolderChoice::panelMessage());
    }
    dialog.setWindowModality(Qt::WindowModal);
    // From the home folder, not wherever the program was started.
    dialog.setDirectory(QDir::homePath());
    // The list is tested as well as the answer, so front() below has an entry to read; an accepted
    // dialog with nothing selected counts as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return localPath(dialog.selectedFiles().front());
}

namespace {

// The label for the archive's path. It is given the whole path with setFullText() in follow(), and
// its text can be selected with the mouse.
MiddleElidedLabel* pathLabel(QWidget* parent) {
    auto* label = new MiddleElidedLabel(parent);
    label->setObjectName(QStringLiteral("archivePath"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = OnboardingFonts::callout(label->font());
    font.setFamily(QStringLiteral("monospace"));
    // The hint makes Qt look for a fixed-width font when no family of the name above is installed.
    font.setStyleHint(QFont::Monospace);
    label->setFont(font);
    return label;
}

// The tone given here is only the starting one: follow() sets it again for the archive and backup
// texts. `name` is read as Latin-1 and becomes the object name.
ToneLabel* toneText(ToneLabel::Tone tone, QWidget* parent, const char* name) {
    auto* label = new ToneLabel(tone, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(OnboardingFonts::body(label->font()));
    return label;
}

}  // namespace

// `model` may be null; then no cards exist until showEvent() makes a model. The signals connected
// here can arrive before that, which is why follow() and the import handler test for it.
OnboardingView::OnboardingView(ArchiveHost& host, SettingsStore& settings, ToastCenter& toasts, FirstRunActions actions,
                               std::unique_ptr<OnboardingModel> model, QWidget* parent)
    : QWidget(parent), host_(host), settings_(settings), toasts_(toasts), actions_(std::move(actions)),
      model_(std::move(model)) {
    setObjectName(QStringLiteral("onboardingView"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    // From here on pickArchiveFolder is set, so chooseArchiveFolder() calls it without a test.
    if (!actions_.pickArchiveFolder) actions_.pickArchiveFolder = pickWithDialog;
    if (!actions_.startArchiving) {
        // The live model is looked up when the action runs, not when it is made. Capturing `this`
        // is enough because the function is kept in actions_, a member of this view.
        actions_.startArchiving = [this] {
            LiveCaptureModel* live = liveModel();
            if (!live) return;
            // Capture is switched on and a pause cleared before the pass is asked for, so
            // captureNow() meets a model that is enabled and not paused.
            if (!live->isEnabled()) live->setEnabled(true);
            if (live->isPaused()) live->resume();
            live->refresh(false);
            live->captureNow();
        };
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (actions_.makeBanner) {
        // makeBanner may return null. The banner goes into the outer layout, above the scroll
        // area, so it stays in place while the cards scroll.
        if (QWidget* banner = actions_.makeBanner(this)) layout->addWidget(banner);
    }
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("onboardingScroll"));
    // The stack is resized with the viewport, so the column narrows with the window and scrolling
    // is vertical only.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    layout->addWidget(scroll_);

    connect(&host_.imports(), &ImportCoordinator::isRunningChanged, this, &OnboardingView::follow);
    // A finished import may change what the model would read, so it is asked to look again; its
    // own change signals then lead to follow(). model_ is still null when an import ends before
    // the first show of a view made without one.
    connect(&host_.imports(), &ImportCoordinator::lastFinishedChanged, this, [this] {
        if (model_) model_->refreshSoon();
    });
    if (LiveCaptureModel* live = liveModel()) {
        connect(live, &LiveCaptureModel::stateChanged, this, &OnboardingView::follow);
        connect(live, &LiveCaptureModel::isEnabledChanged, this, &OnboardingView::follow);
    }
    if (model_) attachModel();
}

// When QWidget's destructor runs, this class's hideEvent() can no longer be reached, so monitoring
// is stopped here while the view is still whole.
OnboardingView::~OnboardingView() {
    if (model_) model_->stopMonitoring();
}

// Null when the host's live object is of another type, so callers test the result. It is asked for
// anew each time and not kept.
LiveCaptureModel* OnboardingView::liveModel() const { return dynamic_cast<LiveCaptureModel*>(&host_.live()); }

// A copy of the state, or none without a live capture model, which OnboardingSteps reads as turned
// off.
std::optional<OnboardingSteps::LiveState> OnboardingView::liveState() const {
    if (const LiveCaptureModel* live = liveModel()) return live->state();
    return std::nullopt;
}

// Needs model_ set, and runs once in the view's life: from the constructor, or from showEvent()
// when there was no model. A second run would build a second set of cards and double the
// connections.
void OnboardingView::attachModel() {
    build();
    // These four only need a redraw. messagesChanged is connected apart from them because it may
    // also start a capture pass; it reaches follow() at the end of its handler.
    for (auto signal : {&OnboardingModel::archiveChanged, &OnboardingModel::accessChanged, &OnboardingModel::backupChanged,
                        &OnboardingModel::isCustomFolderChanged})
        connect(model_.get(), signal, this, &OnboardingView::follow);
    connect(model_.get(), &OnboardingModel::messagesChanged, this, &OnboardingView::messagesMayHaveChanged);
    // The first reading counts as a change too, so a computer whose Messages are readable already
    // gets its first pass at once.
    connect(model_.get(), &OnboardingModel::probesChanged, this, [this] {
        // lastMessages_ is empty only until the first call, so later probes do nothing here and
        // messagesChanged reports what follows.
        if (!lastMessages_) messagesMayHaveChanged();
    });
    // Fills the new widgets at once; without it they would stay blank until the first signal.
    follow();
}

// Acts on the turn to ready, not on being ready. A first reading of ready starts a pass and a
// second ready in a row does not, but leaving ready and coming back starts one again.
void OnboardingView::messagesMayHaveChanged() {
    const OnboardingModel::MessagesStep now = model_->messages();
    const bool changed = !lastMessages_ || *lastMessages_ != now;
    // Stored before live capture is called, so if that call leads back here with the same step, it
    // counts as unchanged and no second pass starts.
    lastMessages_ = now;
    if (changed && now == OnboardingModel::MessagesStep::ready) {
        if (LiveCaptureModel* live = liveModel()) {
            // Passes that start themselves may not create the archive, so the window starts its
            // own pass, as Start Archiving does, when capture is allowed, on and not paused.
            if (live->allowedThisLaunch() && live->isEnabled() && !live->isPaused()) {
                live->refresh(false);
                live->captureNow();
            } else {
                // Capture that is not allowed, is off or is paused is left that way: turning it on
                // or clearing a pause belongs to the start button.
                live->refresh(true);
            }
        }
    }
    // Runs whether or not the step changed, since messagesChanged has no other way to the widgets.
    follow();
}

// Can run many times; the model is made only the first time and kept. attachModel() comes before
// startMonitoring() so that the first reading finds its listeners connected.
void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!model_) {
        model_ = OnboardingModel::live(host_);
        attachModel();
    }
    model_->startMonitoring(kMonitoringInterval);
}

// The model, the cards and lastMessages_ stay, so the next show goes on from the same state and a
// step that is still ready starts no new pass.
void OnboardingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (model_) model_->stopMonitoring();
}

// Makes the widgets and their click handlers, and leaves whatever depends on state (status,
// changing texts, visibility, enabling) to follow(). Qt parents own the widgets; the members are
// plain pointers into that tree.
void OnboardingView::build() {
    stack_ = new QWidget;
    stack_->setObjectName(QStringLiteral("onboardingStack"));
    auto* centring = new QHBoxLayout(stack_);
    centring->setContentsMargins(48, 36, 48, 36);
    auto* column = new QWidget(stack_);
    column->setMaximumWidth(kMaximumWidth);
    // The column takes 100 parts of 102 until it reaches its cap. With 904 pixels inside the
    // margins, its share of about 886 is cut to 720 and the two sides get 92 each, which centres
    // it.
    centring->addStretch(1);
    centring->addWidget(column, 100);
    centring->addStretch(1);
    auto* parts = new QVBoxLayout(column);
    parts->setContentsMargins(0, 0, 0, 0);
    parts->setSpacing(24);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    auto* mark = new CobaltmereMark(QColor(), column);
    mark->setFixedSize(96, 96);
    header->addWidget(mark);
    auto* welcome = new QVBoxLayout;
    welcome->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("Welcome to Cobaltmere"), column);
    title->setObjectName(QStringLiteral("onboardingTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(26);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    // Lets a screen reader tell in words that this label is a heading.
    title->setAccessibleDescription(QStringLiteral("heading"));
    welcome->addWidget(title);
    auto* tagline = new ToneLabel(ToneLabel::Tone::secondary, column);
    tagline->setText(QStringLiteral("Keep every message, as it arrives, then free the phone."));
    QFont taglineFont = tagline->font();
    taglineFont.setPixelSize(17);
    tagline->setFont(taglineFont);
    welcome->addWidget(tagline);
    header->addLayout(welcome, 1);
    parts->addLayout(header);

    auto* cards = new QVBoxLayout;
    cards->setSpacing(12);
    parts->addLayout(cards);

    // Card 1: where the archive lives.
    archiveCard_ = new OnboardingStepCard(1, QStringLiteral("folder.badge.gearshape"),
                                          QStringLiteral("Where the archive lives"), column);
    archivePath_ = pathLabel(archiveCard_);
    archiveCard_->contentLayout()->addWidget(archivePath_);
    archiveText_ = toneText(ToneLabel::Tone::secondary, archiveCard_, "archiveText");
    archiveCard_->contentLayout()->addWidget(archiveText_);
    changeButton_ = new QPushButton(QStringLiteral("Change\u2026"), archiveCard_);
    changeButton_->setObjectName(QStringLiteral("changeArchiveFolder"));
    connect(changeButton_, &QPushButton::clicked, this, &OnboardingView::chooseArchiveFolder);
    archiveCard_->actionsLayout()->addWidget(changeButton_);
    // Takes the spare width, so the button stays at the start of the row at its natural size.
    archiveCard_->actionsLayout()->addStretch(1);
    cards->addWidget(archiveCard_);

    // Card 2: this computer's Messages.
    messagesCard_ = new OnboardingStepCard(2, QStringLiteral("bubble.left.and.bubble.right"),
                                           linuxWording(QStringLiteral("Use this Mac\u2019s Messages")), column);
    auto* messagesRow = new QHBoxLayout;
    messagesRow->setSpacing(8);
    captureSpinner_ = new ActivitySpinner(14, messagesCard_);
    // Top alignment keeps the spinner beside the first line when the text wraps. While it is
    // hidden the layout gives it no room and the text moves to the edge.
    messagesRow->addWidget(captureSpinner_, 0, Qt::AlignTop);
    messagesText_ = toneText(ToneLabel::Tone::secondary, messagesCard_, "messagesText");
    messagesRow->addWidget(messagesText_, 1);
    messagesCard_->contentLayout()->addLayout(messagesRow);
    // For live capture's own failure message; follow() shows it only when Messages are ready and
    // capture has failed.
    messagesReason_ = toneText(ToneLabel::Tone::primary, messagesCard_, "messagesReason");
    messagesReason_->setFont(OnboardingFonts::callout(messagesReason_->font()));
    messagesCard_->contentLayout()->addWidget(messagesReason_);
    // On this desktop there is no settings page to open for Full Disk Access, so only the help
    // stays of the design's row.
    accessActions_ = new QWidget(messagesCard_);
    // The row sits on a widget of its own so that follow() can show or hide it as a whole.
    auto* accessRow = new QHBoxLayout(accessActions_);
    accessRow->setContentsMargins(0, 0, 0, 0);
    accessRow->setSpacing(12);
    accessRow->addWidget(new HelpTopicButton(QStringLiteral("full-disk-access"),
                                             linuxWording(QStringLiteral("Help with Full Disk Access")), settings_,
                                             accessActions_));
    accessRow->addStretch(1);
    messagesCard_->actionsLayout()->addWidget(accessActions_, 1);
    cards->addWidget(messagesCard_);

    // Card 3: an iPhone backup.
    backupCard_ = new OnboardingStepCard(3, QStringLiteral("externaldrive.badge.checkmark"),
                                         linuxWording(QStringLiteral("iPhone backup (optional)")), column);
    backupText_ = toneText(ToneLabel::Tone::secondary, backupCard_, "backupText");
    backupCard_->contentLayout()->addWidget(backupText_);
    importButton_ = new QPushButton(QStringLiteral("Import Backup\u2026"), backupCard_);
    importButton_->setObjectName(QStringLiteral("importBackup"));
    connect(importButton_, &QPushButton::clicked, this, [this] {
        // The button is enabled by canImportBackup, not by this function, so it can be enabled
        // while importBackup is empty; hence the test.
        if (actions_.importBackup) actions_.importBackup();
    });
    backupCard_->actionsLayout()->addWidget(importButton_);
    auto* showMeHow = new QPushButton(QStringLiteral("Show Me How"), backupCard_);
    showMeHow->setObjectName(QStringLiteral("showMeHow"));
    connect(showMeHow, &QPushButton::clicked, this, [this] {
        // The same handshake as a help button: the request first, then the window.
        HelpTopicButton proxy(QStringLiteral("making-a-backup-in-finder"), QString(), settings_);
        // click() runs the handlers before it returns, so this button, which is never shown, can
        // be destroyed at the end of the block.
        proxy.click();
    });
    backupCard_->actionsLayout()->addWidget(showMeHow);
    chooseBackupButton_ = new BrandLinkButton(QStringLiteral("Choose Backup Folder\u2026"), backupCard_);
    chooseBackupButton_->setObjectName(QStringLiteral("chooseBackupFolder"));
    chooseBackupButton_->setToolTip(linuxWording(QStringLiteral(
        "Import a backup kept somewhere else, such as an external drive. This does not need Full Disk Access.")));
    connect(chooseBackupButton_, &QPushButton::clicked, this, [this] {
        if (!actions_.chooseBackupFolder) return;
        // The flow may end after this view is gone. The QPointer is null by then and the callback
        // does nothing, where a captured `this` would dangle.
        QPointer<OnboardingView> self(this);
        actions_.chooseBackupFolder([self] {
            if (self && self->model_) self->model_->refreshSoon();
        });
    });
    backupCard_->actionsLayout()->addWidget(chooseBackupButton_);
    backupCard_->actionsLayout()->addStretch(1);
    cards->addWidget(backupCard_);

    // Bottom row.
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    footnote_ = new ToneLabel(ToneLabel::Tone::secondary, column);
    footnote_->setObjectName(QStringLiteral("footnote"));
    footnote_->setFont(OnboardingFonts::callout(footnote_->font()));
    bottom->addWidget(footnote_, 1);
    bottom->addSpacing(16);
    startButton_ = new QPushButton(column);
    startButton_->setObjectName(QStringLiteral("startButton"));
    applyPrimaryActionStyle(startButton_);
    QFont startFont = startButton_->font();
    startFont.setPixelSize(14);
    startButton_->setFont(startFont);
    startButton_->setMinimumHeight(32);
    startButton_->setIconSize(QSize(16, 16));
    connect(startButton_, &QPushButton::clicked, this, [this] {
        // Decided again at the click, from the same inputs follow() uses, so the click obeys the
        // state as it is now and not as it was last drawn. model_ is set here, because build()
        // runs only once there is a model.
        const auto button = OnboardingSteps::startButton(model_->canCapture(), model_->canImport(),
                                                         OnboardingSteps::isCapturing(liveState()),
                                                         host_.imports().isRunning(),
                                                         actions_.canImportBackup && actions_.canImportBackup());
        if (!button.enabled) return;
        if (button.action == OnboardingSteps::StartButton::Action::startArchiving) {
            if (actions_.startArchiving) actions_.startArchiving();
        } else if (actions_.importBackup) {
            actions_.importBackup();
        }
    });
    bottom->addWidget(startButton_, 0, Qt::AlignVCenter);
    parts->addLayout(bottom);
    // Keeps the content at the top when the window is taller than it needs.
    parts->addStretch(1);

    // The scroll area becomes the owner of the stack here; until this call it has no parent.
    scroll_->setWidget(stack_);
}

// The text as shown, after the Linux wording; empty before the widgets are built.
QString OnboardingView::footnote() const { return footnote_ ? footnote_->text() : QString(); }

// Writes every part from the current state, so it may be called at any time and any number of
// times. It returns early before build(), because import and capture signals are connected in the
// constructor. The values read first are shared by all cards and the start button, so one pass
// cannot show them at odds.
void OnboardingView::follow() {
    if (!model_ || !archiveCard_) return;
    const OnboardingModel& model = *model_;
    const auto live = liveState();
    const bool capturing = OnboardingSteps::isCapturing(live);
    const bool importRunning = host_.imports().isRunning();
    // No signal reports a change in this answer: it is seen at the next call. An empty function
    // counts as no.
    const bool canPerformImport = actions_.canImportBackup && actions_.canImportBackup();

    // Card 1.
    const auto& archive = model.archive();
    archiveCard_->setStatus(OnboardingSteps::archiveStatus(archive));
    archivePath_->setFullText(displayPath(archive.root(), homeFolder()));
    // Both branches set the tone as well as the text, since the label may still hold the other
    // branch's look from an earlier call.
    if (archive.kind() == OnboardingModel::ArchiveStep::Kind::ready) {
        archiveText_->setTone(ToneLabel::Tone::secondary);
        archiveText_->setText(QStringLiteral("Everything Cobaltmere keeps stays in this folder on this computer. When "
                                             "the disk is encrypted, so is the archive."));
    } else {
        archiveText_->setTone(ToneLabel::Tone::primary);
        archiveText_->setText(linuxWording(QString::fromStdString(archive.message())));
    }
    // Both waits end in a call to follow(), by isRunningChanged or by the end of the folder
    // choice, and that enables the button again.
    changeButton_->setEnabled(!importRunning && !lookingAtFolder_);

    // Card 2.
    messagesCard_->setStatus(OnboardingSteps::messagesStatus(model.messages(), model.access(), live));
    messagesText_->setText(linuxWording(OnboardingSteps::messagesText(model.messages(), live)));
    const bool ready = model.messages() == OnboardingModel::MessagesStep::ready;
    captureSpinner_->setVisible(ready && capturing);
    // `live` is tested before it is read, as it is empty without a live capture model. When
    // `failed` is true it is therefore set, and message() can be read below.
    const bool failed = ready && live && live->kind() == LiveCaptureModel::State::Kind::failed;
    messagesReason_->setVisible(failed);
    if (failed) messagesReason_->setText(linuxWording(QString::fromStdString(live->message())));
    accessActions_->setVisible(OnboardingSteps::messagesBlockedByAccess(model.messages(), model.access()));

    // Card 3.
    const auto card = OnboardingSteps::backupCard(model.backup());
    backupCard_->setStatus(card.status);
    backupText_->setTone(card.prominent ? ToneLabel::Tone::primary : ToneLabel::Tone::secondary);
    backupText_->setText(linuxWording(card.text));
    importButton_->setVisible(model.canImport());
    importButton_->setEnabled(!importRunning && canPerformImport);
    chooseBackupButton_->setVisible(static_cast<bool>(actions_.chooseBackupFolder));
    // Here an empty canChooseBackupFolder means yes, unlike canImportBackup, where empty means no:
    // this button is already hidden when its action is missing.
    chooseBackupButton_->setEnabled(!importRunning &&
                                    (!actions_.canChooseBackupFolder || actions_.canChooseBackupFolder()));

    // Bottom row.
    footnote_->setText(linuxWording(OnboardingSteps::footnote(capturing, model.canCapture(), model.canImport())));
    const auto button =
        OnboardingSteps::startButton(model.canCapture(), model.canImport(), capturing, importRunning, canPerformImport);
    // The spaces only widen the button. The accessible name below takes the title without them.
    startButton_->setText(QStringLiteral("  ") + button.title + QStringLiteral("  "));
    startButton_->setIcon(QIcon(symbolPixmap(button.symbol, 16, Qt::white, devicePixelRatioF())));
    startButton_->setEnabled(button.enabled);
    startButton_->setToolTip(linuxWording(button.help));
    startButton_->setAccessibleName(button.title);
}

// Gathers what the choice needs into callbacks and hands them over. lookingAtFolder_ refuses a
// second call until the first has its outcome, also while a modal dialog runs its own event loop.
void OnboardingView::chooseArchiveFolder() {
    if (!model_ || lookingAtFolder_) return;
    ArchiveFolderChoice::Environment environment;
    environment.pickFolder = [this] { return actions_.pickArchiveFolder(window()); };
    environment.configure = [this](const std::filesystem::path& root) {
        // Only the root is new: the probe flag is the host's present one, and the arguments are
        // this process's command line, program name included.
        std::vector<std::string> arguments;
        for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
        host_.configure(root, host_.isProbe(), arguments);
    };
    environment.refreshModel = [this] {
        if (model_) model_->refreshSoon();
    };
    environment.post = [this](const QString& text, Toast::Kind kind, double seconds) { toasts_.post(text, kind, seconds); };
    environment.home = homeFolder();
    // The host keeps which folder a choice made: configuring it rebuilds this window. The folder
    // is looked at on a worker; Change… waits for that look.
    lookingAtFolder_ = true;
    ArchiveFolderChoice::choose(environment, settings_, host_.firstRunMadeFolder(), this,
                                [self = QPointer<OnboardingView>(this)](ArchiveFolderChoice::Outcome) {
                                    // Which outcome came is not looked at: the flag is cleared for
                                    // each one, so Change… returns after a cancelled choice too.
                                    // The view may be gone by then.
                                    if (!self) return;
                                    self->lookingAtFolder_ = false;
                                    self->follow();
                                });
    // Still set when the outcome is yet to come, so Change… is drawn disabled now. An outcome that
    // came within the call has already cleared the flag and redrawn.
    if (lookingAtFolder_) follow();
}

}  // namespace cobaltmere::app
