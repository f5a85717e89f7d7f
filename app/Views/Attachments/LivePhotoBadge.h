#pragma once

#include "Archive/Reader/AttachmentModels.h"

#include <QString>
#include <QWidget>

#include <functional>

namespace cobaltmere::app {

// The "LIVE" capsule on the still picture of a Live Photo. It says whether the archive also
// holds the motion and, when the placing view gives a play action and the motion is archived,
// it is the button that plays it. Placed only for attachments that are Live Photos. GUI thread.
class LivePhotoBadge final : public QWidget {
public:
    // The spoken name of a Live Photo: "Live Photo", or "Live Photo, motion not archived".
    static QString label(const archive::AttachmentInfo& attachment);
    // The tooltip, by whether the motion is archived and whether a play action is given.
    static QString tooltip(const archive::AttachmentInfo& attachment, bool hasPlay);

    LivePhotoBadge(const archive::AttachmentInfo& attachment, std::function<void()> play, QWidget* parent = nullptr);

    // A press plays: a play action was given and the motion is archived.
    bool isPlayable() const { return playable_; }
    QString symbolName() const;
    // Calls the play action once when the badge is playable; nothing otherwise.
    void press();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    const bool archived_;
    const std::function<void()> play_;
    const bool playable_;
    bool pressed_ = false;
};

}  // namespace cobaltmere::app
