#pragma once

#include "Archive/Reader/GalleryModels.h"
#include "Support/BackgroundRead.h"

#include <QAbstractListModel>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

// The state behind the Attachments section: every attachment of the archive with its message
// context, read in one load, the conversation name of every chat, and the list the grid shows,
// derived from it in memory by a kind filter, a missing-only switch and one of three orders.
// It is the grid's item model too: one row per shown item. GUI thread only; reads run off it.
//
// Only the newest load started applies its result, success or failure alike; a load whose
// reader was closed or replaced meanwhile counts as superseded and changes nothing.
class GalleryModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum class KindFilter { all, photos, videos, audio, documents };
    enum class Sort { newest, largest, conversation };

    // What one load reads: the attachments in the reader's order and the names of the chats,
    // with every name ranked once by the localized standard order (equal rank: the names
    // compare equal), so sorting by conversation compares integers.
    struct Snapshot {
        std::vector<archive::GalleryItem> attachments;
        std::unordered_map<std::int64_t, std::string> conversationNames;
        std::unordered_map<std::string, int> nameRanks;
    };

    // The item's row, for the delegate and the view.
    static constexpr int kRowRole = Qt::UserRole + 1;
    static constexpr int kAttachmentIDRole = Qt::UserRole + 2;

    explicit GalleryModel(ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);
    ~GalleryModel() override;

    KindFilter kind() const { return kind_; }
    Sort sort() const { return sort_; }
    bool missingOnly() const { return missingOnly_; }
    // Each write re-derives the shown list, also when the value is the current one.
    void setKind(KindFilter kind);
    void setSort(Sort sort);
    void setMissingOnly(bool missingOnly);

    // Every attachment of the last successful load, in the reader's order.
    const std::vector<archive::GalleryItem>& all() const { return *all_; }
    // The shown list as positions in all(), filtered and sorted.
    const std::vector<std::size_t>& itemIndexes() const { return items_; }
    std::size_t itemCount() const { return items_.size(); }
    const archive::GalleryItem& item(std::size_t row) const { return (*all_)[items_[row]]; }
    // The shown items, copied (for tests and the few callers that keep them).
    std::vector<archive::GalleryItem> items() const;
    // The shown row of the attachment `id`, or absent when it is not shown.
    std::optional<std::size_t> rowOf(std::int64_t attachmentID) const;

    const std::unordered_map<std::int64_t, std::string>& conversationNames() const { return *names_; }
    // The name of the item's conversation; "No conversation" without a chat or a name for it.
    QString conversationName(const archive::GalleryItem& item) const;
    // "12 attachments · 3 missing" for the shown list.
    QString summary() const;

    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<std::chrono::steady_clock::duration>& lastLoadDuration() const { return lastLoadDuration_; }

    // Reads every attachment that is not hidden and every conversation's name from `reader`.
    // Never fails to its caller: a failure becomes error() ("The attachments could not be read
    // from the archive (…).") and leaves the lists as they were.
    void load(std::shared_ptr<archive::ArchiveReader> reader);
    // The same with the read given; it runs on the executor, and the names are ranked there.
    void load(std::function<Snapshot()> read);
    // Drops the running load's result, leaving every field as it is.
    void cancel();

    // Reads the snapshot from `reader` (any thread; the reader serialises its operations).
    static Snapshot readSnapshot(archive::ArchiveReader& reader);
    // Ranks the names and "No conversation" by the localized standard order. Any thread.
    static std::unordered_map<std::string, int> rankNames(const std::unordered_map<std::int64_t, std::string>& names);

    static std::string_view toText(KindFilter kind);
    static std::optional<KindFilter> kindFromText(std::string_view text);
    static std::string_view toText(Sort sort);
    static std::optional<Sort> sortFromText(std::string_view text);
    // Whether the attachment kind word passes the filter.
    static bool admits(KindFilter kind, std::string_view kindWord);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    // The shown list changed (the rows were reset too).
    void itemsChanged();
    void loadingChanged();
    void errorChanged();
    void filtersChanged();
    // A load's result was applied, success or failure.
    void loadEnded();

private:
    using Names = std::unordered_map<std::int64_t, std::string>;
    using Ranks = std::unordered_map<std::string, int>;
    // A load's result, made ready off the GUI thread: the lists and the shown list for the
    // filters as they were when the load started.
    struct Loaded;
    void applyLoaded(Loaded loaded);
    void applyFailure(const QString& description);
    void derive(bool listReplaced = false);
    void show(std::vector<std::size_t> shown, bool listReplaced);
    void setLoading(bool loading);
    void setError(std::optional<QString> error);

    KindFilter kind_ = KindFilter::all;
    Sort sort_ = Sort::newest;
    bool missingOnly_ = false;
    // Never changed in place, only replaced, so a running load may compare its result with
    // them off the GUI thread.
    std::shared_ptr<const std::vector<archive::GalleryItem>> all_;
    std::vector<std::size_t> items_;
    std::shared_ptr<const Names> names_;
    std::shared_ptr<const Ranks> nameRanks_;
    bool isLoading_ = true;
    std::optional<QString> error_;
    std::optional<std::chrono::steady_clock::duration> lastLoadDuration_;
    std::chrono::steady_clock::time_point loadStart_{};
    LatestReadGate gate_;
};

}  // namespace cobaltmere::app
