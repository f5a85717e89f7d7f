/*
 * Holds the conversation list for the view and replaces it from background reads. A load either
 * reads the archive or filters the kept unfiltered snapshot; both run through the gate and end in
 * apply, which compares each part with what is held and signals only real differences. The lists
 * are shared immutable vectors, so a background filter can walk one while the GUI thread swaps in
 * another. The lookups and data() then answer from the current list.
 */
#include "Views/Conversations/ConversationListModel.h"

#include "Archive/Reader/ArchiveReader.h"
#include "Logging/Log.h"
#include "Support/BidiText.h"
#include "Views/Conversations/ConversationRowFormat.h"

#include <chrono>

namespace cobaltmere::app {

namespace {

const logging::Logger& listLog() {
    static const logging::Logger log("conversations");
    return log;
}

// Trimming goes through QString, so white space means what Qt takes it to mean, beyond plain ASCII
// blanks.
std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

// What one background read brings back. The three parts travel together so that rows, health and
// hidden marks applied at once come from the same load.
struct ConversationListModel::Loaded {
    List conversations;
    std::shared_ptr<const HealthMap> health;
    archive::HiddenConversations hidden;
};

// Both shared pointers start at empty containers rather than null, because the accessors and apply
// dereference them without a check.
ConversationListModel::ConversationListModel(ReadExecutor& executor, QObject* parent)
    : QAbstractListModel(parent),
      gate_(this, executor),
      conversations_(std::make_shared<const std::vector<archive::ConversationSummary>>()),
      health_(std::make_shared<const HealthMap>()) {}

ConversationListModel::~ConversationListModel() = default;

void ConversationListModel::setHoveredID(std::optional<std::int64_t> id) {
    if (id == hoveredID_) return;
    const auto previous = hoveredID_;
    // The new id is stored before either row is repainted, so both the old and the new row are
    // drawn from the updated state. A row no longer listed is simply skipped by repaintRow.
    hoveredID_ = id;
    repaintRow(previous);
    repaintRow(id);
    emit hoveredIDChanged(previous, id);
}

void ConversationListModel::leaveHover(std::int64_t id) {
    if (hoveredID_ == id) setHoveredID(std::nullopt);
}

void ConversationListModel::load(std::shared_ptr<archive::ArchiveReader> reader, const std::string& filter,
                                 archive::ConversationSort sort, std::optional<std::int64_t> generation) {
    setLoading(true);
    const std::string trimmedFilter = trimmedText(filter);
    std::optional<std::string> readerFilter;
    if (!trimmedFilter.empty()) readerFilter = trimmedFilter;
    // The snapshot serves only when reader, generation and sort all match. The filter is not
    // compared, since it can be applied to the full list; a caller giving no generation goes on to
    // the archive.
    if (generation && unfiltered_ && unfiltered_->reader == reader.get() && unfiltered_->generation == *generation &&
        unfiltered_->sort == sort) {
        // The snapshot is copied into the task, which copies pointers for the list and health, not
        // the rows. A later reset of unfiltered_ therefore cannot pull the data from under the
        // background thread.
        gate_.start<Loaded>(
            [source = *unfiltered_, readerFilter] {
                if (!readerFilter) return Loaded{source.conversations, source.health, source.hidden};
                auto kept = std::make_shared<std::vector<archive::ConversationSummary>>();
                for (const auto& conversation : *source.conversations)
                    if (archive::ArchiveReader::matches(conversation, readerFilter)) kept->push_back(conversation);
                return Loaded{std::move(kept), source.health, source.hidden};
            },
            [this, trimmedFilter](ReadResult<Loaded> result) {
                // No source is passed, so a filtered result cannot overwrite the full snapshot it
                // was taken from.
                apply(std::move(result), trimmedFilter, std::nullopt);
            });
        return;
    }
    std::optional<Unfiltered> source;
    // Only a complete list with a known generation may become the snapshot; apply fills in its
    // empty parts. This has to precede the capture below, which moves the reader away.
    if (!readerFilter && generation) source = Unfiltered{reader.get(), *generation, sort, {}, {}, {}};
    gate_.start<Loaded>(
        [reader = std::move(reader), readerFilter, sort] {
            Loaded loaded;
            loaded.conversations = std::make_shared<const std::vector<archive::ConversationSummary>>(
                reader->conversations(sort, readerFilter, true));
            loaded.health = std::make_shared<const HealthMap>(reader->attachmentHealth());
            loaded.hidden = reader->hiddenFromAssistants();
            return loaded;
        },
        [this, trimmedFilter, source](ReadResult<Loaded> result) { apply(std::move(result), trimmedFilter, source); });
}

void ConversationListModel::cancel() { gate_.cancel(); }

void ConversationListModel::apply(ReadResult<Loaded> result, const std::string& trimmedFilter,
                                  std::optional<Unfiltered> source) {
    // A failure leaves rows, health, hidden set, applied filter and snapshot as they were; only
    // the error and the loading state change.
    if (!result.succeeded()) {
        const std::string reason = readErrorText(result.error);
        listLog().error("conversation list unreadable: {}", {logging::publicArgument(reason)});
        setError(QStringLiteral("The conversation list could not be read from the archive (%1).")
                     .arg(QString::fromStdString(reason)));
        setLoading(false);
        emit loadEnded();
        return;
    }
    Loaded& loaded = *result.value;
    // The snapshot takes its copies before the code below moves the same members out of the
    // result.
    if (source) {
        source->conversations = loaded.conversations;
        source->health = loaded.health;
        source->hidden = loaded.hidden;
        unfiltered_ = std::move(source);
    }
    // Contents are compared, not pointers: a fresh read always has a new pointer, and resetting on
    // that alone would cost the view its selection for an equal list.
    if (*loaded.conversations != *conversations_) {
        beginResetModel();
        conversations_ = std::move(loaded.conversations);
        endResetModel();
        emit conversationsChanged();
    }
    if (*loaded.health != *health_) {
        health_ = std::move(loaded.health);
        // Health belongs to the rows' content but not their order, so a repaint suffices. The
        // guard avoids an index for row -1 in an empty list.
        if (!conversations_->empty()) emit dataChanged(index(0), index(static_cast<int>(conversations_->size()) - 1));
        emit healthChanged();
    }
    if (loaded.hidden != hidden_) {
        hidden_ = std::move(loaded.hidden);
        emit hiddenChanged();
    }
    if (trimmedFilter != appliedFilter_) {
        appliedFilter_ = trimmedFilter;
        emit appliedFilterChanged();
    }
    setError(std::nullopt);
    setLoading(false);
    // Sent last, so a listener finds the rows, the applied filter, the error and the loading state
    // already settled.
    emit loadEnded();
}

void ConversationListModel::setLoading(bool value) {
    if (value == isLoading_) return;
    isLoading_ = value;
    emit isLoadingChanged();
}

void ConversationListModel::setError(std::optional<QString> value) {
    if (value == error_) return;
    error_ = std::move(value);
    emit errorChanged();
}

void ConversationListModel::repaintRow(std::optional<std::int64_t> id) {
    if (!id) return;
    const int row = rowOf(*id);
    if (row >= 0) emit dataChanged(index(row), index(row));
}

// Order decides here. A reload over existing rows is not shown as loading, and a held error
// outranks rows that are still listed; an error of blanks only is passed over.
ContentDisplayState ConversationListModel::displayState() const {
    if (isLoading_ && conversations_->empty()) return ContentDisplayState::loading();
    if (error_ && !error_->trimmed().isEmpty()) return ContentDisplayState::failed(*error_);
    return conversations_->empty() ? ContentDisplayState::empty() : ContentDisplayState::content();
}

bool ConversationListModel::isArchiveEmpty() const {
    return conversations_->empty() && appliedFilter_.empty() && !isLoading_ && !error_;
}

std::optional<archive::AttachmentHealth> ConversationListModel::healthFor(
    const archive::ConversationSummary& conversation) const {
    // Staying without a value until the first match keeps "no entry for any chat" distinct from a
    // sum that happens to be zero.
    std::optional<archive::AttachmentHealth> sum;
    for (const std::int64_t chatID : conversation.chatIDs) {
        const auto entry = health_->find(chatID);
        if (entry == health_->end()) continue;
        sum = sum.value_or(archive::AttachmentHealth{}) + entry->second;
    }
    return sum;
}

std::optional<archive::ConversationSummary> ConversationListModel::conversationContaining(
    std::optional<std::int64_t> chatID) const {
    if (!chatID) return std::nullopt;
    // An exact id wins over a merged chat, hence two passes. If the first row merges chats 3 and 7
    // and the second has id 7, looking up 7 gives the second row.
    for (const auto& conversation : *conversations_)
        if (conversation.id == *chatID) return conversation;
    for (const auto& conversation : *conversations_)
        for (const std::int64_t id : conversation.chatIDs)
            if (id == *chatID) return conversation;
    return std::nullopt;
}

bool ConversationListModel::dropsSelection(std::optional<std::int64_t> selection) const {
    // With a filter applied, a missing conversation may merely be filtered out, and an empty list
    // proves nothing either, so neither drops the selection.
    return selection && appliedFilter_.empty() && !conversations_->empty() && !conversationContaining(selection);
}

int ConversationListModel::rowOf(std::int64_t id) const {
    for (std::size_t row = 0; row < conversations_->size(); ++row)
        if ((*conversations_)[row].id == id) return static_cast<int>(row);
    return -1;
}

// The pointer leads into the current list and holds only until a load replaces it; copy what must
// last longer.
const archive::ConversationSummary* ConversationListModel::at(int row) const {
    if (row < 0 || row >= static_cast<int>(conversations_->size())) return nullptr;
    return &(*conversations_)[static_cast<std::size_t>(row)];
}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gets zero.
    return parent.isValid() ? 0 : static_cast<int>(conversations_->size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, which at() answers with null, so it ends in the empty variant
    // too.
    const archive::ConversationSummary* conversation = at(index.row());
    if (!conversation || index.parent().isValid()) return {};
    switch (role) {
    case Qt::DisplayRole: return BidiText::name(conversation->name);
    case kConversationIDRole: return static_cast<qlonglong>(conversation->id);
    case Qt::AccessibleTextRole: {
        const auto now = std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now());
        return ConversationRowFormat::accessibleText(
            BidiText::name(conversation->name), ConversationRowFormat::date(conversation->lastDate, now, false),
            ConversationRowFormat::snippet(conversation->preview, conversation->messageCount, conversation->isGroup),
            ConversationRowFormat::badge(healthFor(*conversation)));
    }
    default: return {};
    }
}

}  // namespace cobaltmere::app
