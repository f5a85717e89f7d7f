#pragma once

#include "App/ApplicationWindow.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

class ArchiveHost;
class CommandRouter;
class NavigationModel;

// A probe launch may ask for one prepared interface state once the archive is open, so that
// scripted runs reach a screen without any input: "-cobaltmere.snapshotStage" with one of the
// stage words, and optionally "-cobaltmere.snapshotValue". Ignored outside probe launches and
// in test runs.
class SnapshotStage {
public:
    enum class Stage { about, rename, search, filter, links, exportConversation, names };

    static constexpr std::string_view kStageArgument = "-cobaltmere.snapshotStage";
    static constexpr std::string_view kValueArgument = "-cobaltmere.snapshotValue";

    struct Request {
        Stage stage;
        std::optional<std::string> value;
        bool operator==(const Request&) const = default;
    };

    SnapshotStage() = delete;

    // "about", "rename", "search", "filter", "links", "export", "names".
    static std::string_view rawValue(Stage stage);
    static std::optional<Stage> stageFromRaw(std::string_view raw);

    // The request of these arguments (the program path first): none unless `isProbe` and not
    // `isTesting`, and none for a stage word that is not exactly one of the seven.
    static std::optional<Request> request(const std::vector<std::string>& arguments, bool isProbe, bool isTesting);
    // The argument after the first `key`: none when `key` is absent or last, or when the next
    // argument begins with "-cobaltmere." (an empty argument or another "-" counts as a value).
    static std::optional<std::string> value(std::string_view key, const std::vector<std::string>& arguments);
    // A decimal 64-bit number: an optional "+" or "-", then digits only, without overflow.
    static std::optional<std::int64_t> decimalID(std::string_view text);
};

// Brings the main window into the requested state once: the first time the archive host is
// open, after 0.4 seconds (and 0.8 more for "export"). Once applied it is never applied again
// while this object lives, however often the archive reopens. GUI thread only; every object
// given must outlive this one.
class SnapshotStageApplier final : public QObject {
    Q_OBJECT
public:
    // The waits, in milliseconds: after the archive opens, and the further one of "export".
    struct Delays {
        int first = 400;
        int exportExtra = 800;
    };

    SnapshotStageApplier(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                         std::function<void(ApplicationWindow)> openWindow, std::optional<SnapshotStage::Request> request,
                         QObject* parent = nullptr);
    SnapshotStageApplier(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                         std::function<void(ApplicationWindow)> openWindow, std::optional<SnapshotStage::Request> request,
                         Delays delays, QObject* parent = nullptr);

    bool isApplied() const { return applied_; }
    const std::optional<SnapshotStage::Request>& request() const { return request_; }

signals:
    // The stage's actions have run.
    void stageApplied();

private:
    void followHost();
    void act();

    ArchiveHost& host_;
    NavigationModel& navigation_;
    CommandRouter& router_;
    const std::function<void(ApplicationWindow)> openWindow_;
    const std::optional<SnapshotStage::Request> request_;
    const Delays delays_;
    bool applied_ = false;
};

}  // namespace cobaltmere::app
