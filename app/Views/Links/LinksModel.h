#pragma once

#include "Archive/Reader/GalleryModels.h"
#include "Archive/Reader/ReaderModels.h"
#include "Support/BackgroundRead.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

// The state behind the Links section: every web link of the archive with the conversation of
// its chat, and the tally of links per domain. GUI thread only; the reads run off it and only
// the newest load started applies, success or failure alike (a closed reader is superseded).
class LinksModel final : public QObject {
    Q_OBJECT
public:
    struct HostCount {
        std::string host;
        std::int64_t count = 0;
        friend bool operator==(const HostCount&, const HostCount&) = default;
    };
    // What one load reads.
    struct Snapshot {
        std::vector<archive::LinkItem> links;
        std::vector<archive::ConversationSummary> conversations;
    };

    explicit LinksModel(ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);
    ~LinksModel() override;

    // In the reader's order: newest message first, then message id descending, then position.
    const std::vector<archive::LinkItem>& links() const { return links_; }
    const std::unordered_map<std::int64_t, archive::ConversationSummary>& conversations() const { return conversations_; }
    const std::vector<HostCount>& hosts() const { return hosts_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& error() const { return error_; }

    // Reads every link and every conversation; a failure becomes error() ("The links could not
    // be read from the archive (…).") and keeps what an earlier load gave.
    void load(std::shared_ptr<archive::ArchiveReader> reader);
    // The same with the read given; it runs on the executor.
    void load(std::function<Snapshot()> read);
    void cancel();

    // The conversation of the link's chat, or null.
    const archive::ConversationSummary* conversation(const archive::LinkItem& link) const;

    // Links per display host: larger count first, then host text ascending.
    static std::vector<HostCount> hostCounts(const std::vector<archive::LinkItem>& links);
    // The stored host, else the address's host, else the whole address; lower-cased, and a
    // leading "www." dropped once.
    static QString displayHost(const archive::LinkItem& link);
    // The links whose stored host contains the trimmed, lower-cased domain; all for a blank one.
    static std::vector<archive::LinkItem> filter(const std::vector<archive::LinkItem>& links, const QString& domain);
    // Positions in `links` of the same rule, for views that keep indexes.
    static std::vector<std::size_t> filteredIndexes(const std::vector<archive::LinkItem>& links, const QString& domain);
    // The percent-encoded path and "?query" of the address; empty for "/", no path or no parse.
    static QString path(const archive::LinkItem& link);

signals:
    // After a load's result was applied, success or failure.
    void changed();

private:
    std::vector<archive::LinkItem> links_;
    std::unordered_map<std::int64_t, archive::ConversationSummary> conversations_;
    std::vector<HostCount> hosts_;
    bool isLoading_ = true;
    std::optional<QString> error_;
    LatestReadGate gate_;
};

}  // namespace cobaltmere::app
