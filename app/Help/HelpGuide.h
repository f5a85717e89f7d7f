#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace cobaltmere::app {

// Which help text a topic comes from. The raw value doubles as the prefix of a topic's id.
enum class HelpGuideKind { help, faq };
inline constexpr HelpGuideKind kAllHelpGuideKinds[] = {HelpGuideKind::help, HelpGuideKind::faq};
// "Guide" or "FAQ".
QString rawValue(HelpGuideKind kind);
// "HELP" or "FAQ": the name of the kind's Markdown resource.
QString resourceName(HelpGuideKind kind);

// One help topic: a "## " section or a "### " sub-topic of a help text. Two topics are equal
// exactly when their ids are equal; no other field takes part.
struct HelpTopic {
    HelpGuideKind guide = HelpGuideKind::help;
    QString title;
    // For a sub-topic, the title of the section above it (absent before any section).
    std::optional<QString> parentTitle;
    QString slug;
    // The Markdown under the heading, trimmed at both ends.
    QString body;
    // Position in the whole help; the questions continue after the guide.
    int order = 0;

    // "Guide#slug" or "FAQ#slug".
    QString id() const;
    // "Parent: Title" when the parent title is present and not empty; else the title.
    QString qualifiedTitle() const;
    bool operator==(const HelpTopic& other) const { return id() == other.id(); }
};

// Where a link followed inside a topic leads.
struct HelpDestination {
    enum class Kind { topic, external, unresolved };
    Kind kind = Kind::unresolved;
    // A topic id, the link address to hand to the desktop, or the link as written.
    QString value;

    static HelpDestination topic(QString id) { return {Kind::topic, std::move(id)}; }
    static HelpDestination external(QString link) { return {Kind::external, std::move(link)}; }
    static HelpDestination unresolved(QString link) { return {Kind::unresolved, std::move(link)}; }
    bool operator==(const HelpDestination&) const = default;
};

// The help texts split into topics, found by slug, searched and linked. Pure functions of
// their arguments (and of the resources for the two bundled readers); safe on any thread.
namespace HelpGuide {

// The Qt resource folder the help texts and screenshots are compiled into.
inline constexpr const char* kResourceFolder = ":/help";

// The text of the kind's resource "<folder>/HELP.md" or "<folder>/FAQ.md", read as UTF-8;
// nothing when it is missing, unreadable or not valid UTF-8.
std::optional<QString> bundledText(HelpGuideKind kind, const QString& folder = QString::fromUtf8(kResourceFolder));
// The topics of both texts, guide first. A missing guide gives one topic that says so; missing
// questions give no question topics.
std::vector<HelpTopic> bundledTopics(const QString& folder = QString::fromUtf8(kResourceFolder));
// The text of the topic that stands in for a guide that could not be read.
QString missingGuideText();

// The topics of one text, in text order, numbered from `firstOrder`. Only lines that begin
// exactly with "## " or "### " outside a "```" fence are headings; a "Contents" section (any
// case) is dropped; text before the first heading is dropped. A carriage return ending a line
// is ignored.
std::vector<HelpTopic> parse(HelpGuideKind guide, const QString& text, int firstOrder);
// Lower-cased; letters and numbers of any script kept, spaces and "-" become "-", everything
// else dropped. Hyphens are neither merged nor trimmed.
QString slug(const QString& text);
// The first topic whose slug equals `slug`; else the one topic whose slug ends with "-" + slug;
// else nothing (none, or several).
const HelpTopic* topicFor(const QString& slug, const std::vector<HelpTopic>& topics);
// Where `link` leads: http, https and mailto are external; "#slug", "help.md#slug" and
// "faq.md#slug" (path in any case) lead to topics; everything else leads nowhere.
HelpDestination destinationFor(const QString& link, const std::vector<HelpTopic>& topics);

// The words of a text for search: lower-cased, split at every character that is neither a
// letter nor a number.
QStringList words(const QString& text);
// The words that carry no meaning in a help question.
const QStringList& stopwords();
// Scores of the topics that match `query`, by topic id (later topics sharing an id overwrite).
QHash<QString, int> scores(const std::vector<HelpTopic>& topics, const QString& query);
// The matching topics, best first; equal scores in help order.
std::vector<HelpTopic> ranked(const std::vector<HelpTopic>& topics, const QString& query);

}  // namespace HelpGuide

}  // namespace cobaltmere::app
