/*
 * Reads an archive's links and conversations through a gate and keeps the last good result for the
 * panes to show. A load produces one Snapshot, and its completion callback replaces the links, the
 * chat lookup and the host counts together, then emits changed(). A failed read changes only the
 * error text, so the earlier rows stay available. The remaining functions derive display hosts,
 * host counts, filtered positions and paths from the links they are given, without touching the
 * model's state.
 */
#include "Views/Links/LinksModel.h"

#include "Archive/Reader/ArchiveReader.h"
#include "Logging/Log.h"

#include <QUrl>

#include <algorithm>
#include <map>

namespace cobaltmere::app {

namespace {

const logging::Logger& linksLog() {
    static const logging::Logger log("links");
    return log;
}

}  // namespace

LinksModel::LinksModel(ReadExecutor& executor, QObject* parent) : QObject(parent), gate_(this, executor) {}

LinksModel::~LinksModel() = default;

void LinksModel::load(std::shared_ptr<archive::ArchiveReader> reader) {
    if (!reader) return;
    // The lambda holds its own shared pointer, so the reader stays alive until the read has
    // finished with it.
    load(std::function<Snapshot()>([reader] {
        Snapshot snapshot;
        snapshot.links = reader->links();
        snapshot.conversations = reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, false);
        return snapshot;
    }));
}

void LinksModel::load(std::function<Snapshot()> read) {
    // A load begun while another is still marked as loading does not announce the loading state
    // again.
    if (!isLoading_) {
        isLoading_ = true;
        emit changed();
    }
    gate_.start<Snapshot>(std::move(read), [this](ReadResult<Snapshot> result) {
        if (result.succeeded()) {
            std::unordered_map<std::int64_t, archive::ConversationSummary> byChat;
            // A conversation is filed under each of its chat IDs, so a link from any of those
            // chats finds it. If two conversations list the same ID, the later one wins.
            for (const auto& conversation : result.value->conversations)
                for (const auto chatID : conversation.chatIDs) byChat.insert_or_assign(chatID, conversation);
            links_ = std::move(result.value->links);
            conversations_ = std::move(byChat);
            // Counted from links_, because the result's own vector has just been moved from.
            hosts_ = hostCounts(links_);
            error_.reset();
        } else {
            const auto description = readErrorText(result.error);
            linksLog().error("links unreadable: {}", {logging::publicArgument(description)});
            error_ = QStringLiteral("The links could not be read from the archive (") + QString::fromStdString(description) +
                     QStringLiteral(").");
        }
        isLoading_ = false;
        emit changed();
    });
}

void LinksModel::cancel() { gate_.cancel(); }

// Returns null for a link without a chat ID or with an unknown one. The pointer refers into
// conversations_, which the next successful load replaces, so look it up again after changed().
const archive::ConversationSummary* LinksModel::conversation(const archive::LinkItem& link) const {
    if (!link.chatID) return nullptr;
    const auto found = conversations_.find(*link.chatID);
    return found == conversations_.end() ? nullptr : &found->second;
}

QString LinksModel::displayHost(const archive::LinkItem& link) {
    QString host;
    if (link.host) {
        host = QString::fromStdString(*link.host);
    } else {
        const QUrl url(QString::fromStdString(link.url), QUrl::StrictMode);
        host = url.isValid() && !url.host().isEmpty() ? url.host() : QString::fromStdString(link.url);
    }
    host = host.toLower();
    if (host.startsWith(QStringLiteral("www."))) host.remove(0, 4);
    return host;
}

std::vector<LinksModel::HostCount> LinksModel::hostCounts(const std::vector<archive::LinkItem>& links) {
    // Keyed by the NFC form's UTF-8 bytes, whose byte order is Unicode scalar order.
    std::map<std::string, std::int64_t> counts;
    for (const auto& link : links) ++counts[displayHost(link).normalized(QString::NormalizationForm_C).toStdString()];
    std::vector<HostCount> result;
    result.reserve(counts.size());
    for (auto& [host, count] : counts) result.push_back({host, count});
    // Being stable, the sort leaves equal counts in the map's host order: b 2, a 2, c 5 come out
    // as c, a, b.
    std::stable_sort(result.begin(), result.end(), [](const HostCount& a, const HostCount& b) { return a.count > b.count; });
    return result;
}

// Returns ascending positions into links, valid only while that vector is unchanged. A blank
// domain keeps every position; otherwise a link needs a stored host containing the text, so
// "ample" keeps "example.com".
std::vector<std::size_t> LinksModel::filteredIndexes(const std::vector<archive::LinkItem>& links, const QString& domain) {
    const std::string wanted = domain.trimmed().toLower().toStdString();
    std::vector<std::size_t> kept;
    kept.reserve(links.size());
    if (wanted.empty()) {
        for (std::size_t index = 0; index < links.size(); ++index) kept.push_back(index);
        return kept;
    }
    for (std::size_t index = 0; index < links.size(); ++index) {
        const auto& host = links[index].host;
        if (!host) continue;
        // Hosts are stored lower-cased, so the common case needs no conversion.
        const bool lower = std::none_of(host->begin(), host->end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; });
        if (lower ? host->find(wanted) != std::string::npos
                  : QString::fromStdString(*host).toLower().toStdString().find(wanted) != std::string::npos)
            kept.push_back(index);
    }
    return kept;
}

std::vector<archive::LinkItem> LinksModel::filter(const std::vector<archive::LinkItem>& links, const QString& domain) {
    std::vector<archive::LinkItem> kept;
    for (const auto index : filteredIndexes(links, domain)) kept.push_back(links[index]);
    return kept;
}

QString LinksModel::path(const archive::LinkItem& link) {
    const QUrl url(QString::fromStdString(link.url), QUrl::StrictMode);
    if (!url.isValid()) return {};
    QString text = url.path(QUrl::FullyEncoded);
    const QString query = url.query(QUrl::FullyEncoded);
    // The query is joined before the bare slash is dropped, so "/?q=1" stays whole while "/" alone
    // gives an empty string.
    if (!query.isEmpty()) text += QLatin1Char('?') + query;
    return text == QStringLiteral("/") ? QString() : text;
}

}  // namespace cobaltmere::app
