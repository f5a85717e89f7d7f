#include "Help/HelpView.h"

#include "Views/SectionPlaceholder.h"

#include <QVBoxLayout>

namespace cobaltmere::app {

HelpView::HelpView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SectionPlaceholder(QStringLiteral("Cobaltmere Help"), QStringLiteral("questionmark.circle"),
                                             QStringLiteral("The guide will appear here in a later version of Cobaltmere."),
                                             this));
}

}  // namespace cobaltmere::app
