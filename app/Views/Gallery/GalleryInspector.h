#pragma once

#include "Archive/Reader/GalleryModels.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QVBoxLayout;

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

struct AttachmentEnvironment;
class GalleryModel;
class MediaThumbnail;
class ReadExecutor;

// The column beside the attachment grid: a prompt when nothing is selected, the details of one
// attachment, or a summary of several, with the actions on the selection. It shows what it is
// given; its one read (when the single attachment's file was last verified) runs off the GUI
// thread and applies only while that attachment is still shown.
class GalleryInspector final : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> quickLook = [] {};
        std::function<void()> reveal = [] {};
        std::function<void()> exportSelection = [] {};
        std::function<void(const archive::GalleryItem&)> showInConversation = [](const archive::GalleryItem&) {};
        std::function<void(const archive::AttachmentInfo&)> playLive = [](const archive::AttachmentInfo&) {};
    };

    // The detail rows of one attachment, label and value, in order.
    static std::vector<std::pair<QString, QString>> rows(const archive::GalleryItem& item, const QString& conversation,
                                                         const std::optional<archive::ArchiveDate>& verifiedAt);
    // The digest in lines of 16 characters.
    static QString digestLines(const std::string& sha256);
    // "Photo", "Video", "Audio", "PDF", "Contact card", else the type identifier or "File".
    static QString kindName(const archive::AttachmentInfo& attachment);

    GalleryInspector(const GalleryModel& model, Actions actions, ReadExecutor& executor, QWidget* parent = nullptr);
    ~GalleryInspector() override;

    // Shows the selection (the grid's order); `reader` gives the verified date of a single one.
    void setSelection(std::vector<archive::GalleryItem> selection, std::shared_ptr<archive::ArchiveReader> reader);
    const std::vector<archive::GalleryItem>& selection() const { return selection_; }
    // The digest as Copy puts it on the clipboard (for tests).
    void copyDigest();
    // What the single attachment's preview draws from: the archive's root and the screen's
    // actions on a file. Without one (no archive open) the preview keeps its placeholder.
    void setAttachmentEnvironment(std::shared_ptr<const AttachmentEnvironment> environment);
    // The preview of the single attachment: its picture for a verified photo or video, else its
    // document chip; none for no or several attachments.
    QWidget* preview() const { return preview_; }
    // A photo or video preview still waiting for its picture.
    bool isPreviewLoading() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void buildNone();
    void buildSeveral();
    void buildOne(const archive::GalleryItem& item);

    const GalleryModel& model_;
    Actions actions_;
    ReadExecutor& executor_;
    std::vector<archive::GalleryItem> selection_;
    std::shared_ptr<archive::ArchiveReader> reader_;
    std::shared_ptr<const AttachmentEnvironment> environment_;
    QWidget* preview_ = nullptr;
    // The appearance the content was built for; its colours are fixed when it is built.
    bool builtDark_ = false;
    MediaThumbnail* picturePreview_ = nullptr;
    std::optional<archive::ArchiveDate> verifiedAt_;
    std::optional<std::string> verifiedFor_;
    QWidget* content_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
};

}  // namespace cobaltmere::app
