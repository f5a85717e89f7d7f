#pragma once

#include "Views/About/AboutInfo.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QToolButton;

namespace cobaltmere::app {

// The About window's content: the icon, the name, the maker, what the program does, the
// version and build, the source commit, a Copy Version button (with a 2-second "Copied"
// confirmation) and the rights notice. Reads nothing but the AboutInfo it is given. GUI thread.
class AboutView final : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(AboutInfo info, QWidget* parent = nullptr);

    const AboutInfo& info() const { return info_; }
    bool isShowingCopied() const { return copied_; }
    QToolButton* copyButton() const { return copyButton_; }
    QLabel* versionLabel() const { return version_; }
    QLabel* commitLabel() const { return commit_; }

    // How long "Copied" stays.
    static constexpr int kConfirmationMilliseconds = 2000;

    // Copies the build identity to the clipboard and shows "Copied" (the button's action).
    void copyVersion();

protected:
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void setCopied(bool copied);

    const AboutInfo info_;
    bool copied_ = false;
    QLabel* version_ = nullptr;
    QLabel* commit_ = nullptr;
    QToolButton* copyButton_ = nullptr;
    QTimer confirmation_;
};

}  // namespace cobaltmere::app
