/*
 * Turns the state found by the onboarding model and the live capture into what the window says:
 * status pills, card texts, the footnote and the start button. The functions keep no state and
 * touch no widgets; the result depends on the arguments alone, or on the status's own kind and
 * text. Where several conditions hold at once, the order of the tests decides which one is told,
 * so that order is part of the behaviour. Some texts use the Mac's terms; for a status, the step
 * card rewords them when it is set.
 */
#include "Views/Onboarding/OnboardingSteps.h"

namespace cobaltmere::app {

using MessagesStep = OnboardingModel::MessagesStep;
using AccessStep = OnboardingModel::AccessStep;
using LiveKind = LiveCaptureModel::State::Kind;

QString OnboardingStepStatus::symbol() const {
    switch (kind_) {
    case Kind::pending: return QStringLiteral("clock");
    case Kind::done: return QStringLiteral("checkmark.circle.fill");
    case Kind::attention: return QStringLiteral("exclamationmark.triangle.fill");
    }
    // Only a value outside the enumerators gets here; it yields an empty name.
    return {};
}

QString OnboardingStepStatus::spoken() const {
    switch (kind_) {
    case Kind::pending: return QStringLiteral("Pending, ") + text_;
    case Kind::done: return QStringLiteral("Done, ") + text_;
    case Kind::attention: return QStringLiteral("Needs attention, ") + text_;
    }
    return text_;
}

// No live state at all counts as not capturing, so callers need not test the optional first.
bool OnboardingSteps::isCapturing(const std::optional<LiveState>& live) {
    return live && live->kind() == LiveKind::capturing;
}

// The pill carries only a short call to act; the step's own message, which says why the folder was
// refused, is not used here.
OnboardingStepStatus OnboardingSteps::archiveStatus(const OnboardingModel::ArchiveStep& step) {
    if (step.kind() == OnboardingModel::ArchiveStep::Kind::ready) return OnboardingStepStatus::done(QStringLiteral("Ready"));
    return OnboardingStepStatus::attention(QStringLiteral("Choose another folder"));
}

// While Messages is still unknown, a refused backup location stands in for the answer, as both
// wait for the same permission. So unknown with needsFullDiskAccess is blocked, but unknown with
// granted is not. messagesStatus() applies the same rule; keep the two in step.
bool OnboardingSteps::messagesBlockedByAccess(MessagesStep messages, AccessStep access) {
    return messages == MessagesStep::needsFullDiskAccess ||
           (messages == MessagesStep::unknown && access == AccessStep::needsFullDiskAccess);
}

// Decides in two stages: the Messages step first, and the live state only once that step is ready.
// With notSetUp, for example, a live state of capturing changes nothing and the pill still reads
// "Not used on Linux".
OnboardingStepStatus OnboardingSteps::messagesStatus(MessagesStep messages, AccessStep access,
                                                     const std::optional<LiveState>& live) {
    const auto needsAccess = [] { return OnboardingStepStatus::attention(QStringLiteral("Needs Full Disk Access")); };
    switch (messages) {
    case MessagesStep::unknown:
        if (access == AccessStep::needsFullDiskAccess) return needsAccess();
        return OnboardingStepStatus::pending(QStringLiteral("Checking"));
    case MessagesStep::needsFullDiskAccess: return needsAccess();
    // Usual on this desktop, so nothing to mend: calm, and pointing at the backup card.
    case MessagesStep::notSetUp: return OnboardingStepStatus::pending(QStringLiteral("Not used on Linux"));
    case MessagesStep::ready: break;
    }
    // A missing live state is treated as off, so a readable Messages folder without one shows
    // "Turned off" rather than "Ready".
    switch (live ? live->kind() : LiveKind::off) {
    case LiveKind::off: return OnboardingStepStatus::pending(QStringLiteral("Turned off"));
    case LiveKind::paused: return OnboardingStepStatus::pending(QStringLiteral("Paused"));
    case LiveKind::capturing: return OnboardingStepStatus::done(QStringLiteral("Archiving"));
    case LiveKind::failed: return OnboardingStepStatus::attention(QStringLiteral("Will retry"));
    // The folder has already been found readable here, so that finding outranks a live state that
    // says otherwise: a ready step with a live needsFullDiskAccess shows "Ready".
    case LiveKind::needsFullDiskAccess:
    case LiveKind::noMessages:
    case LiveKind::waitingForImport:
    case LiveKind::watching: return OnboardingStepStatus::done(QStringLiteral("Ready"));
    }
    return OnboardingStepStatus::done(QStringLiteral("Ready"));
}

QString OnboardingSteps::messagesText(MessagesStep messages, const std::optional<LiveState>& live) {
    switch (messages) {
    // Unknown shares the permission text, so the card already explains the access while the pill
    // may still read "Checking".
    case MessagesStep::unknown:
    case MessagesStep::needsFullDiskAccess:
        return QStringLiteral(
            "With Messages in iCloud, this Mac already receives every message within seconds, and Cobaltmere keeps "
            "each one as it arrives. The system protects them, so Cobaltmere needs Full Disk Access, which you grant "
            "once in the system\u2019s settings. It only reads: nothing in Messages is changed.");
    case MessagesStep::notSetUp:
        return QStringLiteral(
            "On Linux, your messages come from an iPhone backup: start with iPhone backup below. Only a Mac\u2019s "
            "Messages folder copied to ~/Library/Messages would be read here.");
    case MessagesStep::ready: break;
    }
    // Tested only for a ready step, so the text never announces archiving while access is lacking
    // or Messages is not set up.
    if (isCapturing(live))
        return QStringLiteral(
            "Archiving your messages. They appear here in a moment and keep updating as new ones arrive.");
    return QStringLiteral("Your messages appear here and keep updating as new ones arrive. Nothing in Messages is changed.");
}

// The two cases with a text of their own, a running backup and an unreadable location, are also
// the two that set the last value to true; the others keep the usual explanation and false.
OnboardingSteps::BackupCard OnboardingSteps::backupCard(const OnboardingModel::BackupStep& step) {
    const QString usual = QStringLiteral(
        "When you want to free space on your iPhone, make a backup of it on this computer. Cobaltmere uses the "
        "backup to check what is safe to remove from the phone.");
    using Kind = OnboardingModel::BackupStep::Kind;
    switch (step.kind()) {
    case Kind::inProgress:
        return {OnboardingStepStatus::attention(QStringLiteral("Backing up")),
                QStringLiteral("Backing up\u2026 Cobaltmere will import when the backup finishes."), true};
    case Kind::ready:
        // The dereference relies on BackupStep's factories: its constructor is private, and
        // ready() can't be called without a descriptor, so this kind holds one.
        return {OnboardingStepStatus::done(QString::fromStdString(BackupLocator::pickerSummary(*step.backup()))), usual,
                false};
    case Kind::unreadable:
        // The pill stays short, and the locator's full sentence goes into the card's text.
        return {OnboardingStepStatus::attention(QStringLiteral("Could not be read")), QString::fromStdString(step.text()),
                true};
    // Neither is a fault of the owner's, so both fall through to the calm "Later" with the usual
    // text.
    case Kind::unknown:
    case Kind::waiting: break;
    }
    return {OnboardingStepStatus::pending(QStringLiteral("Later")), usual, false};
}

// The first condition that holds wins: capturing hides the other two, and capture comes before
// import. With canCapture and canImport both true, the sentence is the one about the Messages
// database.
QString OnboardingSteps::footnote(bool capturing, bool canCapture, bool canImport) {
    if (capturing) return QStringLiteral("Archiving your messages. They appear in a moment.");
    if (canCapture)
        return QStringLiteral(
            "Cobaltmere reads a private copy of the Messages database. It changes nothing in Messages and writes the "
            "archive on this computer.");
    if (canImport) return QStringLiteral("The import only reads the backup. Cobaltmere writes the archive on this computer.");
    return QStringLiteral("Grant Full Disk Access to start, or import an iPhone backup from a folder you choose.");
}

// Capture is preferred, and import is offered only when it is the sole way forward. With neither
// possible the button still reads "Start Archiving", but its flag is false and its hint says what
// it waits for.
OnboardingSteps::StartButton OnboardingSteps::startButton(bool canCapture, bool canImport, bool capturing,
                                                          bool importRunning, bool canPerformImport) {
    if (canCapture || !canImport) {
        // The flag also turns false while capturing, so archiving that already runs isn't offered
        // again; label and hint stay as they were.
        return {StartButton::Action::startArchiving, QStringLiteral("Start Archiving"),
                QStringLiteral("tray.and.arrow.down"), canCapture && !capturing,
                canCapture ? QStringLiteral("Archive this Mac's messages now")
                           : QStringLiteral("Available once Cobaltmere can read this Mac's Messages")};
    }
    // Reached only with canImport true and canCapture false. A backup being there is not enough:
    // the flag also needs no import running and canPerformImport.
    return {StartButton::Action::importBackup, QStringLiteral("Import Backup\u2026"),
            QStringLiteral("iphone.and.arrow.forward"), !importRunning && canPerformImport,
            QStringLiteral("Import the newest backup")};
}

}  // namespace cobaltmere::app
