#pragma once

#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/HiddenConversations.h"
#include "Archive/Reader/ReaderModels.h"
#include "Support/BackgroundRead.h"
#include "Support/ContentDisplayState.h"

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

// The conversation list of the Conversations section: the conversations read from the open
// archive (the pseudo-conversation "Not in a conversation" last when it exists), the attachment
// health of every chat, which conversations are hidden from assistants, and the load's state.
// It is the item model of the list view too: one row per conversation, in the reader's order.
//
// Loads run off the GUI thread and only the newest load started applies its result: one that a
// later load overtook changes nothing, success or failure alike, so a late answer for an older
// filter, sort or generation never replaces a newer one. Each property notifies only when its
// value changes; a load that reads an equal list neither resets the rows nor disturbs a
// selection. GUI thread only.
class ConversationListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    // The identity of one load: a change of any field asks for a new load.
    struct LoadKey {
        std::int64_t generation = 0;
        std::string filter;  // as typed, not trimmed
        archive::ConversationSort sort = archive::ConversationSort::lastMessage;
        bool operator==(const LoadKey&) const = default;
    };

    using HealthMap = std::unordered_map<std::int64_t, archive::AttachmentHealth>;
    // The role under which data() gives a row's conversation id.
    static constexpr int kConversationIDRole = Qt::UserRole + 1;

    explicit ConversationListModel(ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);
    ~ConversationListModel() override;

    const std::vector<archive::ConversationSummary>& conversations() const { return *conversations_; }
    const HealthMap& health() const { return *health_; }
    const archive::HiddenConversations& hidden() const { return hidden_; }
    // True from construction until the first load ends, and while a load runs.
    bool isLoading() const { return isLoading_; }
    // The sentence of the last failed load; cleared by the next successful one.
    const std::optional<QString>& error() const { return error_; }
    // The trimmed filter of the last successful load.
    const std::string& appliedFilter() const { return appliedFilter_; }
    std::optional<std::int64_t> hoveredID() const { return hoveredID_; }
    void setHoveredID(std::optional<std::int64_t> id);
    // The pointer left row `id`: clears the hover only when it still names that row, so a late
    // leave of the previous row does not undo the entry into the next.
    void leaveHover(std::int64_t id);

    // Reads the list for `filter` (trimmed; blank reads everything) and `sort` from `reader`,
    // then the health and the hidden set, and applies them when this is still the newest load.
    // A failure keeps the last good list and sets error to "The conversation list could not be
    // read from the archive (…)."; a reader that was closed meanwhile counts as superseded.
    // With the archive's generation given, a load of the same reader, generation and sort as the
    // last unfiltered one takes that list again, filtered off the GUI thread by the reader's own
    // rule, instead of reading the archive: a keystroke costs no query.
    void load(std::shared_ptr<archive::ArchiveReader> reader, const std::string& filter, archive::ConversationSort sort,
              std::optional<std::int64_t> generation = std::nullopt);
    // The next load reads the archive whatever it holds (after a change the generation does
    // not count, such as hiding a conversation from assistants).
    void forgetUnfilteredList() { unfiltered_.reset(); }
    // Drops the running load's result, leaving every property as it is.
    void cancel();
    // How many loads were started (for tests of the debounce).
    std::uint64_t loadsStarted() const { return gate_.latest(); }

    // loading while a load runs with nothing listed; failed when an error is held; content when
    // something is listed; else empty.
    ContentDisplayState displayState() const;
    // An empty list that is due to no filter, no running load and no failure.
    bool isArchiveEmpty() const;
    // The sum of the health of the conversation's chats; none when none of them has an entry.
    std::optional<archive::AttachmentHealth> healthFor(const archive::ConversationSummary& conversation) const;
    // The conversation whose id is `chatID`, else the first one that merges that chat.
    std::optional<archive::ConversationSummary> conversationContaining(std::optional<std::int64_t> chatID) const;
    // Whether an unfiltered, non-empty list no longer holds the selection.
    bool dropsSelection(std::optional<std::int64_t> selection) const;
    // Whether the conversation is hidden from assistants, as last read.
    bool isHidden(const archive::ConversationSummary& conversation) const { return hidden_.hides(conversation); }
    // The row of the conversation with this id; -1 when it is not listed.
    int rowOf(std::int64_t id) const;
    const archive::ConversationSummary* at(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

signals:
    void conversationsChanged();
    void healthChanged();
    void hiddenChanged();
    void isLoadingChanged();
    void errorChanged();
    void appliedFilterChanged();
    void hoveredIDChanged(std::optional<std::int64_t> previous, std::optional<std::int64_t> current);
    // After a load's result was applied, success or failure.
    void loadEnded();

private:
    using List = std::shared_ptr<const std::vector<archive::ConversationSummary>>;
    struct Loaded;
    // The last unfiltered list and what it was read with.
    struct Unfiltered {
        const archive::ArchiveReader* reader = nullptr;
        std::int64_t generation = 0;
        archive::ConversationSort sort = archive::ConversationSort::lastMessage;
        List conversations;
        std::shared_ptr<const HealthMap> health;
        archive::HiddenConversations hidden;
    };
    void apply(ReadResult<Loaded> result, const std::string& trimmedFilter, std::optional<Unfiltered> source);
    void setLoading(bool value);
    void setError(std::optional<QString> value);
    void repaintRow(std::optional<std::int64_t> id);

    LatestReadGate gate_;
    // Shared with reads that filter them off the GUI thread; never changed once made.
    List conversations_;
    std::shared_ptr<const HealthMap> health_;
    std::optional<Unfiltered> unfiltered_;
    archive::HiddenConversations hidden_;
    bool isLoading_ = true;
    std::optional<QString> error_;
    std::string appliedFilter_;
    std::optional<std::int64_t> hoveredID_;
};

}  // namespace cobaltmere::app
