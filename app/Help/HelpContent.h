#pragma once

#include "Help/HelpGuide.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace cobaltmere::app {

// The kinds of boxed callouts a topic body writes as a block quote whose first line is a
// marker ("> [!TIP]").
enum class HelpCalloutKind { note, tip, important, warning };

// One piece of a topic body, in body order: a run of Markdown (never empty) or a callout with
// its Markdown text (quote marks removed; may be empty).
struct HelpBlock {
    enum class Kind { markdown, callout };
    Kind kind = Kind::markdown;
    HelpCalloutKind callout = HelpCalloutKind::note;
    QString text;

    static HelpBlock markdown(QString text) { return {Kind::markdown, HelpCalloutKind::note, std::move(text)}; }
    static HelpBlock calloutOf(HelpCalloutKind kind, QString text) { return {Kind::callout, kind, std::move(text)}; }
    bool operator==(const HelpBlock&) const = default;
};

// What a topic page is made of and how topics are dressed. Pure functions; any thread.
namespace HelpContent {

// The body cut into Markdown runs and callouts. Code fences are not tracked.
std::vector<HelpBlock> blocks(const QString& body);
// The callout a line opens: ">", then exactly a marker ("[!NOTE]", "[!TIP]", "[!IMPORTANT]",
// "[!WARNING]", "[!CAUTION]", any case), with spaces and tabs allowed around both.
std::optional<HelpCalloutKind> calloutMarker(const QString& line);
// "Note", "Tip", "Important", "Warning".
QString title(HelpCalloutKind kind);
// The callout's symbol name.
QString symbolName(HelpCalloutKind kind);

// The symbol of a topic: the first row of a fixed table whose fragment its slug contains;
// "doc.text" when none does.
QString symbolFor(const HelpTopic& topic);
// Whether the topic's header shows the brand mark (its slug names the application itself).
bool usesBrandMark(const HelpTopic& topic);
// Whether a search asks for the release notes: one of its words is "new", "whats", "release",
// "releases", "version", "versions", "changes", "changed", "changelog", "update", "updated"
// or "latest".
bool whatsNewMatches(const QString& query);

// The resource a help image link names: its file name (type "png" when it has none) in
// "<folder>/images", else "<folder>"; nothing for a link with a scheme other than file.
std::optional<QString> bundledImagePath(const QUrl& link, const QString& folder = QString::fromUtf8(HelpGuide::kResourceFolder));

}  // namespace HelpContent

}  // namespace cobaltmere::app
