#include "Help/HelpTopicButton.h"

#include "Help/HelpWindowModel.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"

#include <QEvent>

namespace cobaltmere::app {

namespace {

std::function<void()>& windowOpener() {
    static std::function<void()> opener;
    return opener;
}

}  // namespace

HelpTopicButton::HelpTopicButton(QString topicSlug, QString label, SettingsStore& settings, QWidget* parent)
    : QToolButton(parent), topicSlug_(std::move(topicSlug)), label_(std::move(label)), settings_(settings) {
    setObjectName(QStringLiteral("helpTopicButton"));
    setToolTip(label_.toHtmlEscaped());
    setAccessibleName(label_);
    setAutoRaise(true);
    setIconSize(QSize(18, 18));
    paintSymbol();
    connect(this, &QToolButton::clicked, this, &HelpTopicButton::press);
}

void HelpTopicButton::setWindowOpener(std::function<void()> opener) {
    windowOpener() = std::move(opener);
}

void HelpTopicButton::press() {
    // The request is written before the window opens, so a window made now finds it.
    settings_.set(HelpWindowModel::kRequestedTopicKey, topicSlug_.toStdString());
    if (windowOpener()) windowOpener()();
}

void HelpTopicButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) paintSymbol();
}

void HelpTopicButton::paintSymbol() {
    setIcon(QIcon(symbolPixmap(QStringLiteral("questionmark.circle"), 18, palette().color(QPalette::ButtonText), 2)));
}

}  // namespace cobaltmere::app
