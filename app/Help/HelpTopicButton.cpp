/*
 * Builds the small question-mark button and connects its click to the settings and the help
 * window.
 */
#include "Help/HelpTopicButton.h"

#include "Support/SettingsStore.h"

namespace cobaltmere::app {

HelpTopicButton::HelpTopicButton(QString topicSlug, const QString& label, SettingsStore* settings,
                                 std::function<void()> openHelp, QWidget* parent)
    : QToolButton(parent), topicSlug_(std::move(topicSlug)) {
    setText(QStringLiteral("?"));
    setToolTip(label);
    setAccessibleName(label);
    setFixedSize(24, 24);
    setAutoRaise(false);
    connect(this, &QToolButton::clicked, this, [this, settings, openHelp = std::move(openHelp)] {
        // Stored before openHelp runs, so the window can find the topic as it opens. A null
        // settings pointer skips this step.
        if (settings != nullptr) settings->set("cobaltmere.help.requestedTopic", topicSlug_.toStdString());
        if (openHelp) openHelp();
    });
}

}  // namespace cobaltmere::app
