/*
 * Marks widgets as hidden through a dynamic property that assistive technology sees as an
 * invisible state, and raises spoken announcements. The first hide call installs an interface
 * factory, and the interface it gives marked widgets looks the property up whenever its state is
 * asked for. Announcements go to an optional observer first, then to Qt as an alert event.
 */
#include "Support/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace cobaltmere::app {
namespace {

constexpr const char* kHiddenProperty = "cobaltmereHiddenFromAccessibility";

bool hiddenBySelfOrAncestor(const QWidget* widget) {
    for (const QWidget* step = widget; step != nullptr; step = step->parentWidget()) {
        if (step->property(kHiddenProperty).toBool()) return true;
    }
    return false;
}

// A widget's ordinary interface, reported invisible while it or an ancestor is hidden from
// assistive technology; screen readers skip invisible objects and everything in them.
class HideableWidgetInterface final : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (hiddenBySelfOrAncestor(widget())) state.invisible = true;
        return state;
    }
};

// Tests that the property exists, not that it is true, so a widget shown again can still get this
// interface. Null leaves the object to Qt's other factories.
QAccessibleInterface* hideableFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget != nullptr && widget->property(kHiddenProperty).isValid()) return new HideableWidgetInterface(widget);
    return nullptr;
}

void installFactoryOnce() {
    static const bool installed = [] {
        QAccessible::installFactory(hideableFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

void hideFromAccessibility(QWidget* widget, bool hidden) {
    installFactoryOnce();
    // A first call goes on even with false, since an absent property is no recorded value;
    // repeating the recorded value raises no event.
    if (widget->property(kHiddenProperty).isValid() && widget->property(kHiddenProperty).toBool() == hidden) return;
    widget->setProperty(kHiddenProperty, hidden);
    // The event's state names the flags that changed, not their new values, so hiding and showing
    // send the same one.
    QAccessible::State changed;
    changed.invisible = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

bool isHiddenFromAccessibility(QWidget* widget) {
    if (hiddenBySelfOrAncestor(widget)) return true;
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
    return interface != nullptr && interface->state().invisible;
}

std::function<void(const QString&)>& announcementObserver() {
    static std::function<void(const QString&)> observer;
    return observer;
}

void observeAnnouncements(std::function<void(const QString&)> observer) {
    announcementObserver() = std::move(observer);
}

void announce(QWidget* source, const QString& text) {
    if (announcementObserver()) announcementObserver()(text);
    // Set before the alert, so a reader handling the event finds the new text.
    source->setAccessibleName(text);
    QAccessibleEvent event(source, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace cobaltmere::app
