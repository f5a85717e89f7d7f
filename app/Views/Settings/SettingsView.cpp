#include "Views/Settings/SettingsView.h"

#include "Views/SectionPlaceholder.h"

#include <QVBoxLayout>

namespace cobaltmere::app {

SettingsView::SettingsView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SectionPlaceholder(QStringLiteral("Settings"), QStringLiteral("gearshape"),
                                             QStringLiteral("Settings will appear here in a later version of Cobaltmere."),
                                             this));
}

}  // namespace cobaltmere::app
