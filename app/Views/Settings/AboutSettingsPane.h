#pragma once

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <vector>

class QLabel;

namespace cobaltmere::app {

// What the About pane shows of the build, by the pane's own rules (the About window's differ):
// a version or build that is missing or not text reads "unknown", an empty one stays empty; the
// commit is shown by its first 12 characters whatever it holds, "Development build" when it is
// missing, not text or empty.
struct AboutPaneFacts {
    QString version;
    QString build;
    QString commit;  // whole; empty for a development build

    static AboutPaneFacts from(const QVariantMap& info);
    // The first 12 characters, or "Development build".
    QString shownCommit() const;
    bool operator==(const AboutPaneFacts&) const = default;
};

// A library the build uses for one of the functions the pane acknowledges.
struct Acknowledgement {
    QString libraries;  // as the row names them
    QString use;        // what they do here
    QString licence;    // from their Debian copyright files
};
// Markdown rendering, software updates, crash reports: in that order.
const std::vector<Acknowledgement>& acknowledgements();

inline constexpr const char* kWebsiteAddress = "https://cobaltmere.app";

// The About pane of Settings: the application, the exact build, the libraries it acknowledges
// and its maker. Holds no state; everything is read when it is made.
class AboutSettingsPane final : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsPane(const QVariantMap& info, QWidget* parent = nullptr);
    QLabel* commitLabel() const { return commit_; }

private:
    QLabel* commit_ = nullptr;
};

}  // namespace cobaltmere::app
