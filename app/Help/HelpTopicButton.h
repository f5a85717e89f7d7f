#pragma once

#include <QToolButton>

#include <functional>

namespace cobaltmere::app {

class SettingsStore;

// The round help button: stores its topic under "cobaltmere.help.requestedTopic" and asks for the
// help window, which shows that topic.
class HelpTopicButton final : public QToolButton {
    Q_OBJECT
public:
    HelpTopicButton(QString topicSlug, const QString& label, SettingsStore* settings, std::function<void()> openHelp,
                    QWidget* parent = nullptr);
    const QString& topicSlug() const { return topicSlug_; }

private:
    QString topicSlug_;
};

}  // namespace cobaltmere::app
