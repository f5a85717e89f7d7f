#pragma once

#include "Help/HelpGuide.h"

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// The state of the help window without its widgets: the topics, the sidebar's selection (a
// topic id, "whats-new" for the release notes, or none), the search text and the requests other
// screens leave under "cobaltmere.help.requestedTopic". GUI thread only; the store must outlive
// the model.
class HelpWindowModel final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kRequestedTopicKey = "cobaltmere.help.requestedTopic";
    static constexpr const char* kWhatsNew = "whats-new";

    // What the sidebar lists for the current query.
    enum class ListMode { browsing, noMatch, results };

    // Starts on the first topic with an empty query, and follows the request key from now on
    // (a request already pending is applied by applyRequestedTopic(), when the window shows).
    HelpWindowModel(std::vector<HelpTopic> topics, SettingsStore& settings, QObject* parent = nullptr);

    const std::vector<HelpTopic>& topics() const { return topics_; }
    const std::optional<QString>& selection() const { return selection_; }
    const QString& query() const { return query_; }
    // The query without white space at either end.
    QString trimmedQuery() const;

    void setSelection(std::optional<QString> selection);
    void setQuery(const QString& query);

    ListMode listMode() const;
    // The ranked topics for the trimmed query (empty while browsing).
    std::vector<HelpTopic> results() const;
    // Whether the results offer the release notes.
    bool offersReleaseNotes() const;
    // The first topic whose id is the selection.
    const HelpTopic* selectedTopic() const;
    bool isShowingReleaseNotes() const { return selection_ == QLatin1String(kWhatsNew); }
    // The topic after `topic` in the same text, if any.
    const HelpTopic* nextTopic(const HelpTopic& topic) const;

    // Return in the search field: the first result is selected; the query stays.
    void submitSearch();
    // A followed link: a topic clears the search and is selected; an external address is handed
    // to `openExternally`; a link that leads nowhere does nothing. Returns where it led.
    HelpDestination followLink(const QString& link);
    // Applies and clears a pending request: "whats-new" or a slug (an unknown slug is dropped).
    void applyRequestedTopic();

signals:
    void selectionChanged();
    void queryChanged();
    // An external link to open in the desktop's browser or mail program.
    void openExternally(const QString& address);

private:
    const std::vector<HelpTopic> topics_;
    SettingsStore& settings_;
    std::optional<QString> selection_;
    QString query_;
};

}  // namespace cobaltmere::app
