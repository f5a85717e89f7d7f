/*
 * Decides which help entry is selected and what the sidebar lists, and tells listeners through
 * signals. User input arrives through setSelection, setQuery, submitSearch and followLink, while
 * other screens reach it by writing a request key in the shared settings store. List mode and
 * results are worked out from the query at each call rather than kept, so they can't go stale.
 */
#include "Help/HelpWindowModel.h"

#include "Help/HelpContent.h"
#include "Support/SettingsStore.h"

namespace cobaltmere::app {

HelpWindowModel::HelpWindowModel(std::vector<HelpTopic> topics, SettingsStore& settings, QObject* parent)
    : QObject(parent), topics_(std::move(topics)), settings_(settings) {
    // Set directly, without a signal, because nothing can be connected to the object yet.
    if (!topics_.empty()) selection_ = topics_.front().id();
    // applyRequestedTopic writes the same key to clear it; if that brings this signal back, the
    // second pass finds an empty text and returns.
    connect(&settings_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kRequestedTopicKey)) applyRequestedTopic();
    });
}

QString HelpWindowModel::trimmedQuery() const {
    return query_.trimmed();
}

void HelpWindowModel::setSelection(std::optional<QString> selection) {
    if (selection == selection_) return;
    selection_ = std::move(selection);
    emit selectionChanged();
}

void HelpWindowModel::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    emit queryChanged();
}

HelpWindowModel::ListMode HelpWindowModel::listMode() const {
    const QString trimmed = trimmedQuery();
    if (trimmed.isEmpty()) return ListMode::browsing;
    if (results().empty() && !HelpContent::whatsNewMatches(trimmed)) return ListMode::noMatch;
    return ListMode::results;
}

std::vector<HelpTopic> HelpWindowModel::results() const {
    const QString trimmed = trimmedQuery();
    if (trimmed.isEmpty()) return {};
    return HelpGuide::ranked(topics_, trimmed);
}

bool HelpWindowModel::offersReleaseNotes() const {
    const QString trimmed = trimmedQuery();
    return !trimmed.isEmpty() && HelpContent::whatsNewMatches(trimmed);
}

const HelpTopic* HelpWindowModel::selectedTopic() const {
    if (!selection_) return nullptr;
    // The pointer returned stays good as long as the model, since topics_ is const.
    for (const HelpTopic& topic : topics_) {
        if (topic.id() == *selection_) return &topic;
    }
    return nullptr;
}

const HelpTopic* HelpWindowModel::nextTopic(const HelpTopic& topic) const {
    const auto found = std::find(topics_.begin(), topics_.end(), topic);
    // The end is tested first, as stepping past it with std::next is undefined.
    if (found == topics_.end() || std::next(found) == topics_.end()) return nullptr;
    const HelpTopic& next = *std::next(found);
    // The last topic of one guide has no next one, even if another guide follows in the list.
    return next.guide == topic.guide ? &next : nullptr;
}

void HelpWindowModel::submitSearch() {
    const std::vector<HelpTopic> ranked = results();
    if (!ranked.empty()) setSelection(ranked.front().id());
}

HelpDestination HelpWindowModel::followLink(const QString& link) {
    const HelpDestination destination = HelpGuide::destinationFor(link, topics_);
    switch (destination.kind) {
    case HelpDestination::Kind::topic:
        setQuery(QString());
        setSelection(destination.value);
        break;
    case HelpDestination::Kind::external:
        emit openExternally(destination.value);
        break;
    case HelpDestination::Kind::unresolved:
        break;
    }
    return destination;
}

void HelpWindowModel::applyRequestedTopic() {
    const QString requested = QString::fromStdString(settings_.string(kRequestedTopicKey).value_or(std::string()));
    if (requested.isEmpty()) return;
    QString selection;
    if (requested == QLatin1String(kWhatsNew)) {
        selection = requested;
    } else if (const HelpTopic* topic = HelpGuide::topicFor(requested, topics_)) {
        selection = topic->id();
    } else {
        settings_.set(kRequestedTopicKey, "");
        return;
    }
    // The query goes first, so that listeners of selectionChanged already see the browsing list.
    setQuery(QString());
    setSelection(selection);
    settings_.set(kRequestedTopicKey, "");
}

}  // namespace cobaltmere::app
