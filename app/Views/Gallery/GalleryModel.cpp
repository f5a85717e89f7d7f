/*
 * Holds the gallery's attachments and presents the filtered, sorted ones as a flat list model. A
 * load reads a snapshot through the gate and prepares name ranks, the shown list and a comparison
 * with the old lists along with the read; applyLoaded then swaps the results in. The full lists
 * are shared and constant, replaced but not edited, and the rows are positions into them. A change
 * of filter skips the archive and derives new positions from the lists in memory. Changes to the
 * rows pass through show, which resets the view only if something differs.
 */
#include "Views/Gallery/GalleryModel.h"

#include "Archive/Reader/ArchiveReader.h"
#include "Logging/Log.h"
#include "Views/Counted.h"

#include <QLocale>

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace cobaltmere::app {

namespace {

// Created on first use, which avoids any dependence on the order in which static objects of other
// sources are set up.
const logging::Logger& galleryLog() {
    static const logging::Logger log("gallery");
    return log;
}

constexpr std::string_view kNoConversation = "No conversation";

// The size in the archive, or the total size when nothing is recorded for the archive, so missing
// attachments still sort by how large they are.
std::int64_t sizeOf(const archive::AttachmentInfo& attachment) {
    return attachment.byteCount.value_or(attachment.totalBytes);
}

// Names as the file manager orders them: case ignored (secondary strength keeps accents apart),
// digit runs by value. Collators are not shared between threads while in use.
const icu::Collator& nameCollator() {
    // Built once per thread and then reused. If building throws, the variable stays uninitialised
    // and the next call on that thread tries again.
    thread_local const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("the collation data is not available");
        // Digit runs compare as numbers, so "Group 9" comes before "Group 10". With secondary
        // strength "anna" equals "Anna", while a letter with an accent stays distinct from the
        // plain one.
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        made->setStrength(icu::Collator::SECONDARY);
        if (U_FAILURE(status)) throw std::runtime_error("the collation data is not available");
        return made;
    }();
    return *collator;
}

bool isMissing(const archive::AttachmentInfo& attachment) { return attachment.state && *attachment.state == "missing"; }

// The shown list: positions in `all` that pass the filters, in the order asked for. Any thread.
std::vector<std::size_t> shownIndexes(const std::vector<archive::GalleryItem>& all,
                                      const std::unordered_map<std::int64_t, std::string>& names,
                                      const std::unordered_map<std::string, int>& nameRanks, GalleryModel::KindFilter kind,
                                      GalleryModel::Sort sort, bool missingOnly) {
    // Positions rather than items are collected, which keeps sorting cheap and leaves the shared
    // list untouched.
    std::vector<std::size_t> shown;
    shown.reserve(all.size());
    for (std::size_t index = 0; index < all.size(); ++index) {
        const auto& attachment = all[index].attachment;
        if (!GalleryModel::admits(kind, attachment.kind)) continue;
        if (missingOnly && !isMissing(attachment)) continue;
        shown.push_back(index);
    }
    // Later dates first, and for equal dates the higher id first, so items sent at the same moment
    // have a fixed order.
    const auto newer = [&all](std::size_t a, std::size_t b) {
        const auto& left = all[a];
        const auto& right = all[b];
        if (left.date != right.date) return left.date > right.date;
        return left.attachment.id > right.attachment.id;
    };
    switch (sort) {
    case GalleryModel::Sort::newest:
        // The reader lists newest first already: one pass confirms it, and the sort is skipped.
        if (!std::is_sorted(shown.begin(), shown.end(), newer)) std::stable_sort(shown.begin(), shown.end(), newer);
        break;
    case GalleryModel::Sort::largest:
        // Sizes of 5, 9 and 9 for ids 1, 2 and 3 give the order 3, 2, 1: largest first, and the
        // higher id first among equals.
        std::stable_sort(shown.begin(), shown.end(), [&all](std::size_t a, std::size_t b) {
            const auto left = sizeOf(all[a].attachment);
            const auto right = sizeOf(all[b].attachment);
            if (left != right) return left > right;
            return all[a].attachment.id > all[b].attachment.id;
        });
        break;
    case GalleryModel::Sort::conversation: {
        // One look-up per item, then integers: names equal as text share a rank and fall to the
        // newest rule; names that only compare equal share a rank too but keep the reader's order.
        struct Key {
            int rank;
            const std::string* name;
        };
        // Indexed by position in `all`, not by row, because the sort compares positions. Entries
        // for items the filters dropped keep their default and are not read.
        std::vector<Key> keys(all.size(), Key{0, nullptr});
        // Items without a named conversation sort under the text shown for them, among the other
        // names. rankNames always adds that text, so the fallback matters only for the empty ranks
        // held before the first load.
        const auto noName = nameRanks.find(std::string(kNoConversation));
        const Key unnamed = noName != nameRanks.end() ? Key{noName->second, &noName->first} : Key{0, nullptr};
        for (const auto index : shown) {
            const auto& item = all[index];
            const std::string* name = nullptr;
            if (item.chatID) {
                const auto found = names.find(*item.chatID);
                if (found != names.end()) name = &found->second;
            }
            // Covers an item without a chat as well as a chat that has no entry among the names;
            // conversationName shows the same text for both.
            if (name == nullptr) {
                keys[index] = unnamed;
                continue;
            }
            const auto rank = nameRanks.find(*name);
            keys[index] = Key{rank != nameRanks.end() ? rank->second : 0, name};
        }
        std::stable_sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
            const auto& left = keys[a];
            const auto& right = keys[b];
            // Items of one chat point at the same string, so the pointers settle it without
            // comparing text. The text is still compared because two chats can bear the same name,
            // and a chat really called "No conversation" belongs with the unnamed items.
            const bool sameText = left.name == right.name ||
                                  (left.name != nullptr && right.name != nullptr && *left.name == *right.name);
            if (sameText) return newer(a, b);
            return left.rank < right.rank;
        });
        break;
    }
    }
    return shown;
}

// Drops the last hold on lists a load replaced on a pool thread: freeing tens of thousands of
// items took the GUI thread several milliseconds.
template <typename... Lists>
void releaseOffTheGUIThread(Lists... lists) {
    // The task does nothing when run; the lists are freed when the executor drops the lambda.
    // Callers must move their pointers in, as a copy left behind on the GUI thread could become
    // the last hold.
    ReadExecutor::pool().run([held = std::make_tuple(std::move(lists)...)] {});
}

}  // namespace

// What a load hands back to the GUI thread. It carries the filters its shown list was made for, so
// that applyLoaded can tell whether that list still fits.
struct GalleryModel::Loaded {
    std::shared_ptr<const std::vector<archive::GalleryItem>> all;
    std::shared_ptr<const Names> names;
    std::shared_ptr<const Ranks> nameRanks;
    KindFilter kind;
    Sort sort;
    bool missingOnly;
    std::vector<std::size_t> items;
    // Whether the lists differ from those shown when the load started.
    bool replaced;
};

GalleryModel::GalleryModel(ReadExecutor& executor, QObject* parent)
    : QAbstractListModel(parent),
      all_(std::make_shared<const std::vector<archive::GalleryItem>>()),
      names_(std::make_shared<const Names>()),
      nameRanks_(std::make_shared<const Ranks>()),
      gate_(this, executor) {}

GalleryModel::~GalleryModel() = default;

std::string_view GalleryModel::toText(KindFilter kind) {
    switch (kind) {
    case KindFilter::all: return "all";
    case KindFilter::photos: return "photos";
    case KindFilter::videos: return "videos";
    case KindFilter::audio: return "audio";
    case KindFilter::documents: return "documents";
    }
    // Reached only for a value outside the enumeration; the fallback is the filter that hides
    // nothing.
    return "all";
}

std::optional<GalleryModel::KindFilter> GalleryModel::kindFromText(std::string_view text) {
    // Searches through toText, so the words are spelled in one place. A new filter must be added
    // to this list as well, or its text is not recognised; unknown text gives no value.
    for (const auto kind : {KindFilter::all, KindFilter::photos, KindFilter::videos, KindFilter::audio, KindFilter::documents})
        if (toText(kind) == text) return kind;
    return std::nullopt;
}

std::string_view GalleryModel::toText(Sort sort) {
    switch (sort) {
    case Sort::newest: return "newest";
    case Sort::largest: return "largest";
    case Sort::conversation: return "conversation";
    }
    return "newest";
}

std::optional<GalleryModel::Sort> GalleryModel::sortFromText(std::string_view text) {
    // Works as kindFromText does, and needs the same care when a sort order is added.
    for (const auto sort : {Sort::newest, Sort::largest, Sort::conversation})
        if (toText(sort) == text) return sort;
    return std::nullopt;
}

bool GalleryModel::admits(KindFilter kind, std::string_view word) {
    switch (kind) {
    case KindFilter::all: return true;
    case KindFilter::photos: return word == "image";
    case KindFilter::videos: return word == "video";
    case KindFilter::audio: return word == "audio";
    // Documents gather three kinds. A kind that no case names appears under "all" only.
    case KindFilter::documents: return word == "pdf" || word == "contact" || word == "other";
    }
    return false;
}

// The new value is stored before derive, which reads it. Setting the current value again is
// harmless: the positions come out the same and show returns early. When it did change,
// filtersChanged follows itemsChanged, so listeners find the rows already in place.
void GalleryModel::setKind(KindFilter kind) {
    const bool changed = kind != kind_;
    kind_ = kind;
    derive();
    if (changed) emit filtersChanged();
}

void GalleryModel::setSort(Sort sort) {
    const bool changed = sort != sort_;
    sort_ = sort;
    derive();
    if (changed) emit filtersChanged();
}

void GalleryModel::setMissingOnly(bool missingOnly) {
    const bool changed = missingOnly != missingOnly_;
    missingOnly_ = missingOnly;
    derive();
    if (changed) emit filtersChanged();
}

// Copies each shown item in row order, so the result stays valid after a later load.
std::vector<archive::GalleryItem> GalleryModel::items() const {
    std::vector<archive::GalleryItem> shown;
    shown.reserve(items_.size());
    for (const auto index : items_) shown.push_back((*all_)[index]);
    return shown;
}

// A linear search over the shown rows. An attachment that the filters hide has no row, even though
// it is in the full list.
std::optional<std::size_t> GalleryModel::rowOf(std::int64_t attachmentID) const {
    for (std::size_t row = 0; row < items_.size(); ++row)
        if ((*all_)[items_[row]].attachment.id == attachmentID) return row;
    return std::nullopt;
}

QString GalleryModel::conversationName(const archive::GalleryItem& item) const {
    if (item.chatID) {
        const auto found = names_->find(*item.chatID);
        if (found != names_->end()) return QString::fromStdString(found->second);
    }
    return QString::fromUtf8(kNoConversation.data(), static_cast<qsizetype>(kNoConversation.size()));
}

QString GalleryModel::summary() const {
    std::int64_t missing = 0;
    for (const auto index : items_)
        if (isMissing((*all_)[index].attachment)) ++missing;
    QString text = counted(static_cast<std::int64_t>(items_.size()), QStringLiteral("attachment"), QStringLiteral("attachments"));
    if (missing == 0) return text;
    return text + QStringLiteral(" \u00B7 ") + QLocale().toString(static_cast<qlonglong>(missing)) + QStringLiteral(" missing");
}

// Gives each distinct name an integer, so sorting by conversation needs no collation per
// comparison. Names that collate as equal share a rank: "anna", "Anna", "Bob" and "No
// conversation" get 0, 0, 1 and 2.
std::unordered_map<std::string, int> GalleryModel::rankNames(const std::unordered_map<std::int64_t, std::string>& names) {
    std::vector<std::pair<icu::UnicodeString, const std::string*>> unique;
    std::unordered_map<std::string, int> ranks;
    const std::string noConversation(kNoConversation);
    ranks.emplace(noConversation, 0);
    // Inserting the names as keys folds duplicates together; the zeros are placeholders until the
    // loop at the end sets the real ranks.
    for (const auto& [chatID, name] : names) ranks.emplace(name, 0);
    unique.reserve(ranks.size());
    // The pointers lead to the map's own keys. They stay valid because nothing is inserted
    // afterwards: the assignments below find keys that already exist. The converted text is kept
    // beside them so each name is converted once rather than at every comparison.
    for (const auto& [name, rank] : ranks) unique.emplace_back(icu::UnicodeString::fromUTF8(name), &name);
    const auto& collator = nameCollator();
    std::sort(unique.begin(), unique.end(), [&](const auto& left, const auto& right) {
        UErrorCode status = U_ZERO_ERROR;
        return collator.compare(left.first, right.first, status) == UCOL_LESS;
    });
    int rank = 0;
    for (std::size_t position = 0; position < unique.size(); ++position) {
        if (position > 0) {
            UErrorCode status = U_ZERO_ERROR;
            // In sorted order equal names are neighbours, so comparing with the one before is
            // enough to know whether a new rank begins.
            if (collator.compare(unique[position - 1].first, unique[position].first, status) != UCOL_EQUAL) ++rank;
        }
        ranks[*unique[position].second] = rank;
    }
    return ranks;
}

GalleryModel::Snapshot GalleryModel::readSnapshot(archive::ArchiveReader& reader) {
    Snapshot snapshot;
    snapshot.attachments = reader.attachments(std::nullopt, archive::GallerySort::newest, false, std::nullopt, std::nullopt);
    // A conversation can span several chats, and each of their ids gets its name. Should an id
    // turn up twice, the later conversation's name stays.
    for (const auto& conversation : reader.conversations(archive::ConversationSort::lastMessage, std::nullopt, false))
        for (const auto chatID : conversation.chatIDs) snapshot.conversationNames[chatID] = conversation.name;
    return snapshot;
}

void GalleryModel::load(std::shared_ptr<archive::ArchiveReader> reader) {
    // Without a reader nothing starts, and the lists, the error and the loading state stay as they
    // are.
    if (!reader) return;
    // The lambda shares ownership of the reader, which stays alive until the read has finished.
    load(std::function<Snapshot()>([reader] { return readSnapshot(*reader); }));
}

void GalleryModel::load(std::function<Snapshot()> read) {
    loadStart_ = std::chrono::steady_clock::now();
    setLoading(true);
    // Everything but the swap runs with the read: the names' ranks, the shown list for the
    // current filters and the comparison with the lists shown now (only replaced, never changed,
    // so safe to read there; a load that replaces them first makes this one stale anyway).
    auto readAndPrepare = [read = std::move(read), previous = all_, previousNames = names_, kind = kind_, sort = sort_,
                           missingOnly = missingOnly_] {
        auto snapshot = read();
        // Must come before the names are moved into their shared list below, since it reads them
        // from the snapshot.
        auto ranks = std::make_shared<const Ranks>(rankNames(snapshot.conversationNames));
        Loaded loaded{std::make_shared<const std::vector<archive::GalleryItem>>(std::move(snapshot.attachments)),
                      std::make_shared<const Names>(std::move(snapshot.conversationNames)),
                      std::move(ranks),
                      kind,
                      sort,
                      missingOnly,
                      {},
                      false};
        loaded.items = shownIndexes(*loaded.all, *loaded.names, *loaded.nameRanks, kind, sort, missingOnly);
        // Compares contents, not pointers: loading an unchanged archive again makes new lists that
        // are equal, so the view is not reset.
        loaded.replaced = *loaded.all != *previous || *loaded.names != *previousNames;
        return loaded;
    };
    gate_.start<Loaded>(std::move(readAndPrepare), [this](ReadResult<Loaded> result) {
        if (result.succeeded()) {
            applyLoaded(std::move(*result.value));
        } else {
            applyFailure(QString::fromStdString(readErrorText(result.error)));
        }
        // Sent after success and failure alike, once the loading flag, the error and the rows are
        // up to date.
        emit loadEnded();
    });
}

void GalleryModel::cancel() { gate_.cancel(); }

void GalleryModel::applyLoaded(Loaded loaded) {
    // The old lists are held in locals, so the swap frees nothing here; they are handed to the
    // pool further down, after the rows have been replaced.
    auto previous = std::exchange(all_, std::move(loaded.all));
    auto previousNames = std::exchange(names_, std::move(loaded.names));
    auto previousRanks = std::exchange(nameRanks_, std::move(loaded.nameRanks));
    setError(std::nullopt);
    // The filters changed while the load ran: the prepared list is for the old ones.
    if (loaded.kind == kind_ && loaded.sort == sort_ && loaded.missingOnly == missingOnly_) {
        show(std::move(loaded.items), loaded.replaced);
    } else {
        // Filters the lists just swapped in on this thread, and passes the flag on so that new
        // lists reset the view even if the positions match.
        derive(loaded.replaced);
    }
    releaseOffTheGUIThread(std::move(previous), std::move(previousNames), std::move(previousRanks));
    setLoading(false);
    lastLoadDuration_ = std::chrono::steady_clock::now() - loadStart_;
}

// The lists are not touched, so whatever was shown before stays visible next to the error.
void GalleryModel::applyFailure(const QString& description) {
    galleryLog().error("gallery unreadable: {}", {logging::publicArgument(description.toStdString())});
    setError(QStringLiteral("The attachments could not be read from the archive (") + description + QStringLiteral(")."));
    setLoading(false);
    lastLoadDuration_ = std::chrono::steady_clock::now() - loadStart_;
}

void GalleryModel::derive(bool listReplaced) {
    show(shownIndexes(*all_, *names_, *nameRanks_, kind_, sort_, missingOnly_), listReplaced);
}

void GalleryModel::show(std::vector<std::size_t> shown, bool listReplaced) {
    // Rows point into all(), so a replaced list resets the view even when the positions match.
    if (!listReplaced && shown == items_) return;
    // The rows may change only between these two calls, because views drop their indexes and read
    // the model afresh around them.
    beginResetModel();
    items_ = std::move(shown);
    endResetModel();
    emit itemsChanged();
}

void GalleryModel::setLoading(bool loading) {
    // A load started while another is running leaves the flag as it is, so loadingChanged marks
    // real transitions only.
    if (loading == isLoading_) return;
    isLoading_ = loading;
    emit loadingChanged();
}

void GalleryModel::setError(std::optional<QString> error) {
    // A repeated failure with the same text, or a success with no error before it, sends no
    // signal.
    if (error == error_) return;
    error_ = std::move(error);
    emit errorChanged();
}

int GalleryModel::rowCount(const QModelIndex& parent) const {
    // The rows have no children; a list model must answer 0 for a valid parent.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant GalleryModel::data(const QModelIndex& index, int role) const {
    // An index kept from before a reset can lie beyond the present rows; it gets an empty value
    // instead of reading past the end.
    if (!index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
    const auto& item = (*all_)[items_[static_cast<std::size_t>(index.row())]];
    switch (role) {
    case kRowRole: return index.row();
    // Converted to qlonglong, the 64-bit integer a QVariant holds, so the whole id survives.
    case kAttachmentIDRole: return static_cast<qlonglong>(item.attachment.id);
    case Qt::AccessibleTextRole:
    // An attachment without a transfer name gives an empty string, for display and for assistive
    // technology alike.
    case Qt::DisplayRole: return QString::fromStdString(item.attachment.transferName.value_or(std::string()));
    default: return {};
    }
}

}  // namespace cobaltmere::app
