#include "Support/NameField.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

namespace cobaltmere::app::NameField {

void readLeftToRight(QLineEdit& field) {
    field.setLayoutDirection(Qt::LeftToRight);
    field.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    // A line edit takes its text's direction from the text itself unless told otherwise, and it
    // is told only by the key that sets a line's direction: it keeps the direction from then on,
    // whatever text it is given.
    QKeyEvent leftToRight(QEvent::KeyPress, Qt::Key_Direction_L, Qt::NoModifier);
    QCoreApplication::sendEvent(&field, &leftToRight);
}

}  // namespace cobaltmere::app::NameField
