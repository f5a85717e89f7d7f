/*
 * Cuts a topic's Markdown body into plain runs and callouts, and picks symbols, titles and image
 * paths for display. blocks() walks the body line by line and asks calloutMarker() whether a line
 * opens a callout. The topic lookups search the slug built by HelpGuide::parse(), so rewording a
 * heading in the help text can change its symbol or brand mark. No call leaves state behind for
 * the next one.
 */
#include "Help/HelpContent.h"

#include <QFileInfo>

#include <array>
#include <utility>

namespace cobaltmere::app::HelpContent {

namespace {

// Tab needs its own test because Unicode classes it as a control character, not a space separator.
// Line breaks fail both tests, while a no-break space passes the second.
bool isHorizontalSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isHorizontalSpace(text.at(start))) ++start;
    while (end > start && isHorizontalSpace(text.at(end - 1))) --end;
    // For text that is all blanks, start has reached end, so this gives an empty string.
    return text.mid(start, end - start);
}

// Slug fragments and their symbols; the narrowest fragments come first.
constexpr std::array<std::pair<const char*, const char*>, 43> kTopicSymbols = {{
    {"what-cobaltmere-is", "archivebox"},
    {"setting-up-an-ai-assistant", "terminal"},
    {"what-an-ai-assistant-can-read", "text.magnifyingglass"},
    {"hiding-a-conversation-from-assistants", "eye.slash"},
    {"ai-assistants-and-your-privacy", "lock.shield"},
    {"messages-from-this-mac", "macbook.and.iphone"},
    {"live-capture", "arrow.triangle.2.circlepath"},
    {"not-downloaded-on-this-mac", "icloud.and.arrow.down"},
    {"making-a-backup", "externaldrive.badge.checkmark"},
    {"backup-is-in-progress", "hourglass"},
    {"no-backup-is-found", "questionmark.folder"},
    {"lost-permission", "lock.slash"},
    {"full-disk-access", "lock.shield"},
    {"password-did-not-unlock", "key"},
    {"encrypted-backups", "key"},
    {"names-for-numbers", "person.crop.circle.badge.questionmark"},
    {"searching", "magnifyingglass"},
    {"browsing", "bubble.left.and.bubble.right"},
    {"missing-from-the-backup", "icloud.slash"},
    {"could-not-be-read", "exclamationmark.bubble"},
    {"attachments", "photo.on.rectangle"},
    {"following-the-checklist", "checklist"},
    {"after-the-next-import", "arrow.triangle.2.circlepath"},
    {"cleanup", "checkmark.shield"},
    {"verified", "checkmark.seal"},
    {"badges-and-icons", "seal"},
    {"volume-is-not-mounted", "externaldrive.badge.xmark"},
    {"encrypted-volume", "lock"},
    {"where-the-archive-lives", "internaldrive"},
    {"interrupted", "pause.circle"},
    {"importing", "tray.and.arrow.down"},
    {"exporting", "square.and.arrow.up"},
    {"keyboard", "keyboard"},
    {"renaming", "pencil"},
    {"connecting-ai-assistants", "point.3.connected.trianglepath.dotted"},
    {"settings", "gearshape"},
    {"troubleshooting", "wrench.and.screwdriver"},
    {"about-cobaltmere", "info.circle"},
    {"backups-and-importing", "tray.and.arrow.down"},
    {"the-archive-and-your-mac", "internaldrive"},
    {"deleting-from-the-phone", "iphone"},
    {"privacy", "eye.slash"},
    {"questions", "questionmark.bubble"},
}};

}  // namespace

std::optional<HelpCalloutKind> calloutMarker(const QString& line) {
    const QString trimmed = trimmedHorizontally(line);
    if (!trimmed.startsWith(QLatin1Char('>'))) return std::nullopt;
    // The second trim accepts both ">[!tip]" and ">  [!TIP]". The comparisons below need the whole
    // rest of the line to match, so "> [!TIP] Save first" stays an ordinary quote.
    const QString marker = trimmedHorizontally(trimmed.mid(1)).toUpper();
    if (marker == QLatin1String("[!NOTE]")) return HelpCalloutKind::note;
    if (marker == QLatin1String("[!TIP]")) return HelpCalloutKind::tip;
    if (marker == QLatin1String("[!IMPORTANT]")) return HelpCalloutKind::important;
    if (marker == QLatin1String("[!WARNING]") || marker == QLatin1String("[!CAUTION]")) return HelpCalloutKind::warning;
    return std::nullopt;
}

// For example, "Intro", "> [!TIP]", "> Do it", "After" on four lines give Markdown "Intro", a tip
// with "Do it", then Markdown "After". Lines must end in a bare line feed, as parse() leaves them,
// because a trailing carriage return would stop a marker from matching.
std::vector<HelpBlock> blocks(const QString& body) {
    std::vector<HelpBlock> result;
    QStringList markdownLines;
    QStringList calloutLines;
    std::optional<HelpCalloutKind> open;

    // Does nothing unless a callout is open, so the loop may call it on each line outside a
    // callout. A marker with no quoted lines after it still yields a block, with empty text.
    const auto closeCallout = [&] {
        if (!open) return;
        result.push_back(HelpBlock::calloutOf(*open, calloutLines.join(QLatin1Char('\n')).trimmed()));
        calloutLines.clear();
        open.reset();
    };
    // Blank lines between two callouts trim down to nothing and add no block.
    const auto closeMarkdown = [&] {
        const QString text = markdownLines.join(QLatin1Char('\n')).trimmed();
        if (!text.isEmpty()) result.push_back(HelpBlock::markdown(text));
        markdownLines.clear();
    };

    for (const QString& line : body.split(QLatin1Char('\n'))) {
        // Tested before calloutMarker(), so a second marker directly under an open callout becomes
        // part of its text. The ">" must be in the first column here, although the opening line
        // may be indented.
        if (open && line.startsWith(QLatin1Char('>'))) {
            QString rest = line.mid(1);
            // Removes just one space, so deeper indentation, such as that of a nested list,
            // survives.
            if (rest.startsWith(QLatin1Char(' '))) rest.remove(0, 1);
            calloutLines.append(rest);
            continue;
        }
        closeCallout();
        if (const auto kind = calloutMarker(line)) {
            // The text gathered so far must go out before the callout opens, or the blocks would
            // leave body order.
            closeMarkdown();
            open = kind;
        } else {
            markdownLines.append(line);
        }
    }
    // Flushes whatever the last line left pending. Opening a callout empties markdownLines, so at
    // most one of these two calls adds a block.
    closeCallout();
    closeMarkdown();
    return result;
}

QString title(HelpCalloutKind kind) {
    switch (kind) {
    case HelpCalloutKind::note: return QStringLiteral("Note");
    case HelpCalloutKind::tip: return QStringLiteral("Tip");
    case HelpCalloutKind::important: return QStringLiteral("Important");
    case HelpCalloutKind::warning: return QStringLiteral("Warning");
    }
    // Reached just for a value outside the enum. With no default case, compilers can warn when a
    // new kind is not handled.
    return {};
}

QString symbolName(HelpCalloutKind kind) {
    switch (kind) {
    case HelpCalloutKind::note: return QStringLiteral("info.circle.fill");
    case HelpCalloutKind::tip: return QStringLiteral("lightbulb.fill");
    case HelpCalloutKind::important: return QStringLiteral("exclamationmark.circle.fill");
    case HelpCalloutKind::warning: return QStringLiteral("exclamationmark.triangle.fill");
    }
    return {};
}

QString symbolFor(const HelpTopic& topic) {
    // Table order decides the result. The slug
    // "connecting-ai-assistants-setting-up-an-ai-assistant" contains two fragments, and the
    // earlier row gives "terminal". Because a sub-topic's slug starts with its section's slug, the
    // section rows also serve sub-topics that have no row of their own, so new narrow rows belong
    // above them.
    for (const auto& [fragment, symbol] : kTopicSymbols) {
        if (topic.slug.contains(QLatin1String(fragment))) return QString::fromLatin1(symbol);
    }
    return QStringLiteral("doc.text");
}

bool usesBrandMark(const HelpTopic& topic) {
    // Matching by containment also covers sub-topics of such a section, whose slugs begin with the
    // section's slug.
    return topic.slug.contains(QLatin1String("what-cobaltmere-is")) || topic.slug.contains(QLatin1String("about-cobaltmere"));
}

bool whatsNewMatches(const QString& query) {
    static const QStringList words = {"new",     "whats",   "release",   "releases", "version", "versions",
                                      "changes", "changed", "changelog", "update",   "updated", "latest"};
    // Compares whole words, with stop words left in: "What's new?" splits into "what", "s" and
    // "new" and matches, while "newer" does not.
    for (const QString& word : HelpGuide::words(query)) {
        if (words.contains(word)) return true;
    }
    return false;
}

std::optional<QString> bundledImagePath(const QUrl& link, const QString& folder) {
    if (!link.isValid() || link.isEmpty()) return std::nullopt;
    if (!link.scheme().isEmpty() && !link.isLocalFile()) return std::nullopt;
    // Keeps just the last path component, so directories written in the link play no part in the
    // lookup. A path that ends in "/" has no file name and gives nothing.
    const QString fileName = QFileInfo(link.path()).fileName();
    if (fileName.isEmpty()) return std::nullopt;
    // Splits at the last dot: "a.b.png" gives "a.b" and "png", while "shot" has no dot and becomes
    // "shot.png".
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString name = dot < 0 ? fileName : fileName.left(dot);
    const QString suffix = dot < 0 ? QStringLiteral("png") : fileName.mid(dot + 1);
    // The images folder is tried first, so a file there wins over one of the same name directly in
    // the folder.
    for (const QString& place : {folder + QStringLiteral("/images/"), folder + QLatin1Char('/')}) {
        const QString path = place + name + QLatin1Char('.') + suffix;
        if (QFileInfo::exists(path)) return path;
    }
    return std::nullopt;
}

}  // namespace cobaltmere::app::HelpContent
