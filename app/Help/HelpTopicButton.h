#pragma once

#include <QToolButton>

#include <functional>

namespace cobaltmere::app {

class SettingsStore;

// The small round help button a screen places beside a feature. Pressing it writes its topic
// slug under "cobaltmere.help.requestedTopic" and opens (or raises) the help window, which shows
// that topic and clears the request. It draws only its question mark; its label is its tooltip
// and accessible name. GUI thread only; `settings` must outlive the button.
class HelpTopicButton final : public QToolButton {
    Q_OBJECT
public:
    HelpTopicButton(QString topicSlug, QString label, SettingsStore& settings, QWidget* parent = nullptr);

    const QString& topicSlug() const { return topicSlug_; }
    const QString& label() const { return label_; }

    // How every help button opens the help window; the application sets it once at start.
    static void setWindowOpener(std::function<void()> opener);

protected:
    void changeEvent(QEvent* event) override;

private:
    void press();
    void paintSymbol();

    const QString topicSlug_;
    const QString label_;
    SettingsStore& settings_;
};

}  // namespace cobaltmere::app
