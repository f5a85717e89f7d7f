#include "Support/WheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QChildEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>

namespace cobaltmere::app {

namespace {

constexpr const char* kGuardName = "cobaltmereWheelGuard";

class WheelGuard final : public QObject {
public:
    explicit WheelGuard(QAbstractScrollArea& area) : QObject(&area), area_(area) {
        setObjectName(QString::fromLatin1(kGuardName));
        watch(*area.viewport());
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::ChildAdded:
            if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(*child);
            break;
        case QEvent::Polish:
            // A control built with its parent is only a plain widget when it is added; by its
            // first showing it is what it is.
            if (auto* widget = qobject_cast<QWidget*>(watched)) calm(*widget);
            break;
        case QEvent::Wheel:
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && stepsWithWheel(*widget) && !widget->hasFocus()) {
                scroll(*widget, *static_cast<QWheelEvent*>(event));
                return true;
            }
            break;
        default: break;
        }
        return false;
    }

private:
    void watch(QWidget& widget) {
        // Installing again only moves the filter to the front, so a widget seen twice is watched once.
        widget.installEventFilter(this);
        calm(widget);
        for (QObject* child : widget.children()) {
            if (auto* inner = qobject_cast<QWidget*>(child)) watch(*inner);
        }
    }

    // Qt hands the focus to a control that takes it from the wheel before the control sees the
    // notch, so the guard would always find it focused.
    static void calm(QWidget& widget) {
        if (stepsWithWheel(widget) && (widget.focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
            widget.setFocusPolicy(Qt::StrongFocus);
        }
    }

    void scroll(const QWidget& from, const QWheelEvent& wheel) {
        QWidget* viewport = area_.viewport();
        const QPointF position = viewport->mapFromGlobal(from.mapToGlobal(wheel.position()));
        QWheelEvent passed(position, wheel.globalPosition(), wheel.pixelDelta(), wheel.angleDelta(), wheel.buttons(),
                           wheel.modifiers(), wheel.phase(), wheel.inverted(), wheel.source(), wheel.pointingDevice());
        passed.setTimestamp(wheel.timestamp());
        QCoreApplication::sendEvent(viewport, &passed);
    }

    QAbstractScrollArea& area_;
};

}  // namespace

bool stepsWithWheel(const QWidget& widget) {
    if (qobject_cast<const QScrollBar*>(&widget) != nullptr) return false;
    return qobject_cast<const QComboBox*>(&widget) != nullptr || qobject_cast<const QAbstractSpinBox*>(&widget) != nullptr ||
           qobject_cast<const QAbstractSlider*>(&widget) != nullptr;
}

void keepWheelForScrolling(QAbstractScrollArea& area) {
    if (area.findChild<QObject*>(QString::fromLatin1(kGuardName), Qt::FindDirectChildrenOnly) != nullptr) return;
    new WheelGuard(area);
}

}  // namespace cobaltmere::app
