#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

// Each attachment mark, chip and bar is one element for assistive technology, with one fixed
// label, a role, and the named actions it offers; what it draws inside is not read out. GUI
// thread.
namespace cobaltmere::app {

enum class AccessibleRole { button, graphic, group };

struct AccessibleAction {
    QString name;
    std::function<void()> run;
};

// The name of the plain press action.
QString accessiblePressAction();

// Makes `widget` one element with `role`, `label` and `actions`, whose child widgets assistive
// technology does not see. May be called again to change them.
void setAccessibleElement(QWidget* widget, AccessibleRole role, const QString& label,
                          std::vector<AccessibleAction> actions = {});

// What was set on `widget`; absent when nothing was.
std::optional<AccessibleRole> accessibleRole(const QWidget* widget);
std::vector<QString> accessibleActionNames(const QWidget* widget);
// Runs the named action as assistive technology would; false when there is no such action.
bool triggerAccessibleAction(QWidget* widget, const QString& name);

}  // namespace cobaltmere::app
