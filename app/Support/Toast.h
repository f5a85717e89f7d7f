#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <optional>

namespace cobaltmere::app {

// One short outcome message shown for a few seconds at the bottom of a window. Every toast
// constructed gets a fresh id, so two posts of the same text are two different toasts.
struct Toast {
    enum class Kind { success, info, failure };

    Toast(QString text, Kind kind, double seconds, QWidget* window = nullptr)
        : id(QUuid::createUuid()), text(std::move(text)), kind(kind), seconds(seconds),
          window(window ? window->window() : nullptr) {}

    QUuid id;
    QString text;     // shown as is
    Kind kind;        // decides the symbol and its colour
    double seconds;   // how long it stays once shown
    // The window the toast tells of, when it belongs to one (an import that finished is the main
    // window's news); none: every window that shows toasts shows it.
    QPointer<QWidget> window;

    bool operator==(const Toast&) const = default;
};

// The symbol of a kind: "checkmark.circle.fill", "info.circle", "exclamationmark.triangle.fill".
QString symbolName(Toast::Kind kind);

// The application's one place to post toasts. Posting is one assignment; every window's
// ActionToastOverlay shows, replaces, times out and announces, except where a toast names the
// one window it belongs to. GUI thread only: code elsewhere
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
    // Posts a new toast; with `window` (or any widget in it), for that window alone.
    void post(const QString& text, Toast::Kind kind, double seconds, QWidget* window = nullptr) {
        setCurrent(Toast(text, kind, seconds, window));
    }
    // Posts a new toast from any thread: the post happens on the center's thread, later.
    void postFromAnyThread(const QString& text, Toast::Kind kind, double seconds);

signals:
    void currentChanged();

private:
    std::optional<Toast> current_;
};

}  // namespace cobaltmere::app
