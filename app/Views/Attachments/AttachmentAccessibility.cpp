/*
 * Presents a widget to assistive technology as a single element with a role, a label and named
 * actions. The role and actions live in a hidden child object of the widget, while the label is
 * the widget's own accessible name. The factory gives an ElementInterface only to widgets that
 * carry such an object, and the interface looks the facts up at each request, so later changes
 * show without a new interface.
 */
#include "Views/Attachments/AttachmentAccessibility.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QWidget>

namespace cobaltmere::app {

namespace {

// ElementFacts has no Q_OBJECT, so findChild cannot tell it from other QObjects by type. This name
// alone picks it out, and no other direct child of such a widget may use it.
const char* const kHolderName = "cobaltmere-accessible-element";

// Rides on the widget as a child object, so it goes when the widget goes.
class ElementFacts final : public QObject {
public:
    explicit ElementFacts(QWidget* widget) : QObject(widget) { setObjectName(kHolderName); }
    AccessibleRole role = AccessibleRole::graphic;
    std::vector<AccessibleAction> actions;
};

ElementFacts* elementFacts(const QWidget* widget) {
    // Direct children only, so that the facts of an element nested inside this widget are not
    // taken for its own.
    return widget ? widget->findChild<ElementFacts*>(kHolderName, Qt::FindDirectChildrenOnly) : nullptr;
}

// QAccessibleWidget already carries the action interface; its actions are replaced here.
class ElementInterface final : public QAccessibleWidget {
public:
    explicit ElementInterface(QWidget* widget) : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override {
        const ElementFacts* facts = elementFacts(widget());
        switch (facts ? facts->role : AccessibleRole::graphic) {
        case AccessibleRole::button: return QAccessible::Button;
        case AccessibleRole::graphic: return QAccessible::Graphic;
        case AccessibleRole::group: return QAccessible::Grouping;
        }
        return QAccessible::Graphic;
    }
    // The element ignores its children: what it draws is said by its one label.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QStringList actionNames() const override {
        QStringList names;
        for (const QString& name : accessibleActionNames(widget())) names << name;
        return names;
    }
    // The result is dropped, so a name the element does not offer does nothing.
    void doAction(const QString& name) override { triggerAccessibleAction(widget(), name); }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Null for an ordinary widget lets Qt go on to its other factories, so its usual interface is
// kept.
QAccessibleInterface* elementFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && elementFacts(widget)) return new ElementInterface(widget);
    return nullptr;
}

}  // namespace

QString accessiblePressAction() { return QAccessibleActionInterface::pressAction(); }

// The widget must not be null. Each call replaces the role, label and whole action list, so
// leaving out the actions removes earlier ones.
void setAccessibleElement(QWidget* widget, AccessibleRole role, const QString& label, std::vector<AccessibleAction> actions) {
    // A static initialiser runs once, so the factory is installed on the first call and not again
    // for each widget.
    static const bool installed = [] {
        QAccessible::installFactory(elementFactory);
        return true;
    }();
    (void)installed;
    ElementFacts* facts = elementFacts(widget);
    // Reusing the object keeps one set of facts per widget; with two, findChild could return the
    // outdated one.
    if (!facts) facts = new ElementFacts(widget);
    facts->role = role;
    facts->actions = std::move(actions);
    widget->setAccessibleName(label);
}

std::optional<AccessibleRole> accessibleRole(const QWidget* widget) {
    if (const ElementFacts* facts = elementFacts(widget)) return facts->role;
    return std::nullopt;
}

std::vector<QString> accessibleActionNames(const QWidget* widget) {
    std::vector<QString> names;
    if (const ElementFacts* facts = elementFacts(widget)) {
        for (const auto& action : facts->actions) names.push_back(action.name);
    }
    return names;
}

// The first action with the name wins. True means the name was found, even when its function is
// empty and nothing ran.
bool triggerAccessibleAction(QWidget* widget, const QString& name) {
    const ElementFacts* facts = elementFacts(widget);
    if (!facts) return false;
    for (const auto& action : facts->actions) {
        if (action.name == name) {
            // A copy: the action may replace the element's facts while it runs.
            const auto run = action.run;
            if (run) run();
            // Returns at once, because the action may have replaced the list this loop walks.
            return true;
        }
    }
    return false;
}

}  // namespace cobaltmere::app
