/*
 * Shows whether new messages are being captured, how far that has come and when a backup was last
 * imported, and passes the user's requests to the capture model and the import coordinator. The
 * constructor lays out the rows; refresh() then fills them from the models, so no button handler
 * writes a label itself. Signals from the capture model, the coordinator and the archive host all
 * lead back to refresh(), as does coming on screen. live_ and host_ may be null: without live_ the
 * status reads Off and the capture controls are disabled, and without host_ the last backup reads
 * "None yet".
 */
#include "Views/Settings/SourcesSettingsPane.h"

#include "App/ArchiveHost.h"
#include "Import/ImportCoordinator.h"
#include "Import/LiveCaptureModel.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Views/Settings/SettingsPane.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace cobaltmere::app {

namespace {

using Kind = LiveCaptureModel::State::Kind;

// There is no default label, so a compiler can warn when a new Kind is left out. The return after
// the switch covers a value outside the enumerators.
ColorToken captureTintOf(Kind kind) {
    switch (kind) {
    case Kind::off:
    case Kind::paused:
    case Kind::waitingForImport: return ColorToken::pendingTint;
    case Kind::capturing:
    case Kind::watching: return ColorToken::verifiedTint;
    case Kind::needsFullDiskAccess:
    case Kind::noMessages:
    case Kind::failed: return ColorToken::warningTint;
    }
    return ColorToken::pendingTint;
}

QLabel* sourceValueLabel() {
    QLabel* label = SettingsForm::secondary(QString());
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// The relative phrase in full words, with the largest unit that fits, always as a number.
QString relativePhrase(double secondsAgo) {
    const double magnitude = std::fabs(secondsAgo);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_MINUTE;
    double value = magnitude / 60;
    // Units are tried from the largest down, with a month counted as 30 days and a year as 365.
    // Ten days is 864000 seconds, past the 604800 of a week but short of a month, so the value is
    // 1.43 weeks. From 360 to 364 days the result is 12 months, not a year.
    if (magnitude >= 365 * 86400.0) {
        unit = UDAT_REL_UNIT_YEAR;
        value = magnitude / (365 * 86400.0);
    } else if (magnitude >= 30 * 86400.0) {
        unit = UDAT_REL_UNIT_MONTH;
        value = magnitude / (30 * 86400.0);
    } else if (magnitude >= 7 * 86400.0) {
        unit = UDAT_REL_UNIT_WEEK;
        value = magnitude / (7 * 86400.0);
    } else if (magnitude >= 86400.0) {
        unit = UDAT_REL_UNIT_DAY;
        value = magnitude / 86400.0;
    } else if (magnitude >= 3600.0) {
        unit = UDAT_REL_UNIT_HOUR;
        value = magnitude / 3600.0;
    }
    // Rounds down so that a unit counts only once it is complete: 5400 seconds is 1.5 hours and
    // reads as 1 hour.
    value = std::floor(value);
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // ICU takes a negative offset as the past, hence the sign change. formatNumeric keeps the
    // number where format could choose a word, so in English one day gives "1 day ago" and not
    // "yesterday".
    formatter.formatNumeric(secondsAgo >= 0 ? -value : value, unit, text, status);
    if (U_FAILURE(status)) return {};
    // Both classes hold UTF-16, so the units are copied as they are. The length is passed because
    // getBuffer() does not promise a terminating null.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

// A date later than `now` gives a negative age and also reads "Just now". relativePhrase therefore
// gets at least 60 seconds from here, which is one full minute, and never has to print zero
// minutes.
QString SourcesSettingsPane::lastUpdate(std::optional<archive::ArchiveDate> date, archive::ArchiveDate now) {
    if (!date) return QStringLiteral("Not yet");
    const double secondsAgo = (now - *date).count();
    if (secondsAgo < 60) return QStringLiteral("Just now");
    return relativePhrase(secondsAgo);
}

// The system clock's tick can differ from ArchiveDate's, so the time is cast before the two are
// subtracted. The overload above takes `now` as an argument, which makes its result depend on its
// inputs and the locale alone.
QString SourcesSettingsPane::lastUpdate(std::optional<archive::ArchiveDate> date) {
    return lastUpdate(date, std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now()));
}

// Only exactly 1 takes the singular, so zero gives "0 messages". QString::number adds no group
// separators: 1234 gives "1234 messages".
QString SourcesSettingsPane::messagesText(std::int64_t count) {
    return count == 1 ? QStringLiteral("1 message") : QString::number(count) + QStringLiteral(" messages");
}

QString SourcesSettingsPane::attachmentsText(std::int64_t count) {
    return count == 1 ? QStringLiteral("1 attachment") : QString::number(count) + QStringLiteral(" attachments");
}

// The models and settings are kept by pointer or reference and not owned, so they must outlive the
// pane. refresh() comes last because it touches widgets from both sections.
SourcesSettingsPane::SourcesSettingsPane(LiveCaptureModel* live, ImportCoordinator& imports, ArchiveHost* host,
                                         SettingsStore& settings, QWidget* parent)
    : QWidget(parent), live_(live), imports_(imports), host_(host), settings_(settings) {
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    SettingsForm::Section mac = SettingsForm::section(
        linuxWording(QStringLiteral("This Mac\u2019s Messages")),
        linuxWording(QStringLiteral(
            "With Messages in iCloud, this Mac receives every message within seconds. Cobaltmere copies Messages\u2019 "
            "database privately and reads the copy, so nothing in Messages is changed. The next iPhone backup import "
            "fills in any attachments this Mac has not downloaded.")));
    capture_ = new SettingsForm::Switch;
    capture_->setAccessibleName(linuxWording(QStringLiteral("Capture new messages from this Mac")));
    // The click has already flipped the switch, so it is first put back and the request then goes
    // to the model. refresh() sets it from isEnabled(). Turning it on thus shows on only once the
    // model says so, and a request that does not take effect leaves the switch as it was.
    connect(capture_, &QCheckBox::clicked, this, [this](bool on) {
        {
            const QSignalBlocker block(capture_);
            capture_->setChecked(!on);
        }
        if (live_) live_->setEnabled(on);
        refresh();
    });
    SettingsForm::addRow(mac, SettingsForm::labelledRow(SettingsForm::plain(linuxWording(QStringLiteral("Capture new messages from this Mac"))),
                                                        capture_));
    {
        auto* status = new QWidget;
        auto* line = new QHBoxLayout(status);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addStretch(1);
        statusSymbol_ = new SettingsForm::SymbolLabel(QStringLiteral("pause.circle"), ColorToken::pendingTint);
        statusText_ = SettingsForm::plain(QString());
        statusText_->setObjectName(QStringLiteral("captureStatus"));
        statusText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
        line->addWidget(statusText_);
        auto* row = new QWidget;
        auto* rowLine = new QHBoxLayout(row);
        rowLine->setContentsMargins(0, 0, 0, 0);
        rowLine->addWidget(SettingsForm::plain(QStringLiteral("Status")), 0, Qt::AlignTop);
        rowLine->addWidget(status, 1);
        SettingsForm::addRow(mac, row);
    }
    lastUpdate_ = sourceValueLabel();
    SettingsForm::addRow(mac, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Last update")), lastUpdate_));
    captured_ = sourceValueLabel();
    SettingsForm::addRow(mac, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Captured today")), captured_));
    notDownloaded_ = sourceValueLabel();
    // The whole row is kept, not just its value, so that refresh() can hide the caption along with
    // the number.
    notDownloadedRow_ = SettingsForm::labelledRow(
        SettingsForm::plain(linuxWording(QStringLiteral("Not downloaded on this Mac yet"))), notDownloaded_);
    SettingsForm::addRow(mac, notDownloadedRow_);
    {
        auto* buttons = new QWidget;
        auto* line = new QHBoxLayout(buttons);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        pause_ = new QPushButton(QStringLiteral("Pause"));
        update_ = new QPushButton(QStringLiteral("Update Now"));
        // The direction comes from the model and not from the button's caption. The caption
        // follows when isPausedChanged runs refresh().
        connect(pause_, &QPushButton::clicked, this, [this] {
            if (!live_) return;
            if (live_->isPaused()) {
                live_->resume();
            } else {
                live_->pause();
            }
        });
        connect(update_, &QPushButton::clicked, this, [this] {
            if (!live_) return;
            live_->refresh(false);
            live_->captureNow();
        });
        line->addWidget(pause_);
        line->addWidget(update_);
        // "Open System Settings" leads to a setting of the Mac only, so it is not offered here.
        line->addStretch(1);
        SettingsForm::addRow(mac, buttons);
    }
    layout->addWidget(mac.widget);

    SettingsForm::Section phone = SettingsForm::section(
        QStringLiteral("iPhone backup"),
        QStringLiteral("Import a backup when you want to free space on your iPhone. Only a backup shows what is on the "
                       "phone, so Cleanup marks a conversation safe to remove only after one is imported."));
    lastBackup_ = sourceValueLabel();
    SettingsForm::addRow(phone, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Last backup imported")),
                                                          lastBackup_));
    {
        auto* buttons = new QWidget;
        auto* line = new QHBoxLayout(buttons);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        import_ = new QPushButton(QStringLiteral("Import Backup\u2026"));
        connect(import_, &QPushButton::clicked, this, [this] { imports_.beginImport(); });
        options_ = new BrandLinkButton(QStringLiteral("Backup Options\u2026"));
        // Writing the stored selection is enough to switch panes, because SettingsView watches
        // this key in its store. The switch can happen inside set(), in which case this pane is
        // already hidden and waiting for deletion when the call returns.
        connect(options_, &QPushButton::clicked, this, [this] {
            settings_.set(kSelectedPaneKey, std::string(rawValue(SettingsPane::importing)));
        });
        line->addWidget(import_);
        line->addWidget(options_);
        line->addStretch(1);
        SettingsForm::addRow(phone, buttons);
    }
    layout->addWidget(phone.widget);
    layout->addStretch(1);

    if (live_) {
        // The braced list works only because these signals share one signature; a signal with
        // other parameters needs its own connect.
        for (auto signal : {&LiveCaptureModel::stateChanged, &LiveCaptureModel::isEnabledChanged,
                            &LiveCaptureModel::isPausedChanged, &LiveCaptureModel::statusChanged}) {
            connect(live_, signal, this, &SourcesSettingsPane::refresh);
        }
        // Coming on screen reads today's status once.
        live_->refreshStatus();
    }
    connect(&imports_, &ImportCoordinator::isRunningChanged, this, &SourcesSettingsPane::refresh);
    if (host_) connect(host_, &ArchiveHost::statsChanged, this, &SourcesSettingsPane::refresh);
    refresh();
}

// The "Last update" phrase is worked out only when refresh() runs, and no timer here renews it, so
// a pane that was hidden for a while recomputes it on its return.
void SourcesSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (live_) live_->refreshStatus();
    refresh();
}

// Rebuilds the displayed values from the models' getters and requests nothing of them, so it can
// follow any signal, in any order and as often as needed.
void SourcesSettingsPane::refresh() {
    const bool enabled = live_ && live_->isEnabled();
    const bool paused = live_ && live_->isPaused();
    {
        const QSignalBlocker block(capture_);
        capture_->setChecked(enabled);
    }
    capture_->setEnabled(live_ != nullptr);
    const Kind kind = live_ ? live_->state().kind() : Kind::off;
    const LiveCaptureModel::StatusText status =
        live_ ? live_->statusText() : LiveCaptureModel::StatusText{"pause.circle", "Off"};
    statusSymbol_->set(QString::fromStdString(status.symbol), captureTintOf(kind));
    statusText_->setText(linuxWording(QString::fromStdString(status.text)));
    // One arm is a temporary, so the expression yields a temporary optional whose life the
    // reference extends to the end of the function. Missing figures become "Not yet" and "0
    // messages" below.
    const auto& figures = live_ ? live_->status() : std::optional<archive::LiveCaptureStatus>{};
    lastUpdate_->setText(lastUpdate(figures ? figures->lastPassAt : std::nullopt));
    captured_->setText(messagesText(figures ? figures->capturedSince : 0));
    // The row appears from one missing attachment upwards. With no figures or a count of zero it
    // is hidden, and its old text can stay because nobody sees it.
    const bool missing = figures && figures->notOnThisMac >= 1;
    SettingsForm::setRowVisible(notDownloadedRow_, missing);
    if (missing) notDownloaded_->setText(attachmentsText(figures->notOnThisMac));
    pause_->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    pause_->setEnabled(enabled);
    // Needs capture switched on, not paused, not already under way and not lacking disk access.
    // While paused this button is off, but Pause stays enabled as Resume. After a failure it
    // remains available, so the user can try again.
    update_->setEnabled(enabled && !paused && kind != Kind::capturing && kind != Kind::needsFullDiskAccess);

    const auto& stats = host_ ? host_->stats() : std::optional<archive::ArchiveStats>{};
    // "None yet" stands for three cases: no host, no statistics so far, or statistics without a
    // backup date.
    lastBackup_->setText(stats && stats->lastBackupDate ? DateText::dateAndTime(*stats->lastBackupDate)
                                                        : QStringLiteral("None yet"));
    // Prevents a second import from being started here during a running one; isRunningChanged
    // brings refresh() back to enable the button afterwards.
    import_->setEnabled(!imports_.isRunning());
}

}  // namespace cobaltmere::app
