#pragma once

#include "Import/LiveCaptureModel.h"
#include "Views/Onboarding/OnboardingModel.h"

#include <QString>

#include <optional>

namespace cobaltmere::app {

// What a first-run step card shows in its pill and border: the state with its short text.
class OnboardingStepStatus {
public:
    enum class Kind { pending, done, attention };
    static OnboardingStepStatus pending(QString text) { return {Kind::pending, std::move(text)}; }
    static OnboardingStepStatus done(QString text) { return {Kind::done, std::move(text)}; }
    static OnboardingStepStatus attention(QString text) { return {Kind::attention, std::move(text)}; }

    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }
    OnboardingStepStatus withText(QString text) const { return {kind_, std::move(text)}; }
    // The pill's symbol: "clock", "checkmark.circle.fill", "exclamationmark.triangle.fill".
    QString symbol() const;
    // The state as a screen reader says it: "Pending, Later".
    QString spoken() const;
    bool operator==(const OnboardingStepStatus&) const = default;

private:
    OnboardingStepStatus(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    QString text_;
};

// The first-run window's decisions, each from the model and the live capture state as they
// stand (none when this launch has no live capture model, read as turned off).
struct OnboardingSteps {
    OnboardingSteps() = delete;
    using LiveState = LiveCaptureModel::State;

    static OnboardingStepStatus archiveStatus(const OnboardingModel::ArchiveStep& step);
    static OnboardingStepStatus messagesStatus(OnboardingModel::MessagesStep messages, OnboardingModel::AccessStep access,
                                               const std::optional<LiveState>& live);
    // Full Disk Access is what keeps this computer's Messages out of reach.
    static bool messagesBlockedByAccess(OnboardingModel::MessagesStep messages, OnboardingModel::AccessStep access);
    static QString messagesText(OnboardingModel::MessagesStep messages, const std::optional<LiveState>& live);

    // Card 3: its status, its text, and whether the text is a warning (primary colour).
    struct BackupCard {
        OnboardingStepStatus status;
        QString text;
        bool prominent = false;
    };
    static BackupCard backupCard(const OnboardingModel::BackupStep& step);

    static QString footnote(bool capturing, bool canCapture, bool canImport);

    // The bottom button.
    struct StartButton {
        enum class Action { startArchiving, importBackup };
        Action action;
        QString title;
        QString symbol;
        bool enabled = false;
        QString help;
        bool operator==(const StartButton&) const = default;
    };
    // `importRunning`: an import shows progress; `canPerformImport`: the import command has a
    // handler that may run now.
    static StartButton startButton(bool canCapture, bool canImport, bool capturing, bool importRunning,
                                   bool canPerformImport);

    static bool isCapturing(const std::optional<LiveState>& live);
};

}  // namespace cobaltmere::app
