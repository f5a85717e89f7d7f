/*
 * Gives each toast kind its symbol and swaps the center's current toast, announcing real changes
 * only.
 */
#include "Support/Toast.h"

#include <QMetaObject>

namespace cobaltmere::app {

QString symbolName(Toast::Kind kind) {
    switch (kind) {
    case Toast::Kind::success: return QStringLiteral("checkmark.circle.fill");
    case Toast::Kind::info: return QStringLiteral("info.circle");
    case Toast::Kind::failure: return QStringLiteral("exclamationmark.triangle.fill");
    }
    return {};
}

void ToastCenter::postFromAnyThread(const QString& text, Toast::Kind kind, double seconds) {
    // The closure holds copies of the arguments, as the post runs after this call has returned,
    // even when made on the center's own thread.
    QMetaObject::invokeMethod(this, [this, text, kind, seconds] { post(text, kind, seconds); }, Qt::QueuedConnection);
}

void ToastCenter::setCurrent(std::optional<Toast> toast) {
    if (toast == current_) return;
    current_ = std::move(toast);
    emit currentChanged();
}

}  // namespace cobaltmere::app
