#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace cobaltmere::app {

// One short outcome message shown for a few seconds at the bottom of a window. Every toast
// constructed gets a fresh id, so two posts of the same text are two different toasts.
struct Toast {
    enum class Kind { success, info, failure };

    Toast(QString text, Kind kind, double seconds)
        : id(QUuid::createUuid()), text(std::move(text)), kind(kind), seconds(seconds) {}

    QUuid id;
    QString text;     // shown as is
    Kind kind;        // decides the symbol and its colour
    double seconds;   // how long it stays once shown

    bool operator==(const Toast&) const = default;
};

// The symbol of a kind: "checkmark.circle.fill", "info.circle", "exclamationmark.triangle.fill".
QString symbolName(Toast::Kind kind);

// The application's one place to post toasts. Posting is one assignment; every window's
// ActionToastOverlay shows, replaces, times out and announces. GUI thread only: code elsewhere
// hops to the GUI thread before posting.
class ToastCenter final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The most recently posted toast; nullopt at start. Nothing clears it when a toast times out.
    const std::optional<Toast>& current() const { return current_; }
    // Stores `toast` and emits currentChanged, unless it equals the current one (same id), which
    // is stored silently.
    void setCurrent(std::optional<Toast> toast);
    // Posts a new toast.
    void post(const QString& text, Toast::Kind kind, double seconds) { setCurrent(Toast(text, kind, seconds)); }
    // Posts a new toast from any thread: the post happens on the center's thread, later.
    void postFromAnyThread(const QString& text, Toast::Kind kind, double seconds);

signals:
    void currentChanged();

private:
    std::optional<Toast> current_;
};

}  // namespace cobaltmere::app
