/*
 * Turns two Markdown texts into a list of topics, then searches that list and resolves links
 * against it. bundledTopics() reads each text with bundledText() and passes it to parse(), which
 * numbers the topics and builds their slugs. Those slugs carry the rest: id() is made from them,
 * topicFor() and destinationFor() match links against them, and ranked() joins the results of
 * scores() back to topics by id. Search splits both queries and titles with words(), so the two
 * sides compare alike.
 */
#include "Help/HelpGuide.h"

#include "Support/LinuxWording.h"

#include <QFile>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace cobaltmere::app {

namespace {

bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

// Trims spaces of any kind and tabs, not line breaks.
QString trimmedOfSpaces(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isSpaceOrTab(text.at(start).unicode())) ++start;
    while (end > start && isSpaceOrTab(text.at(end - 1).unicode())) --end;
    return text.mid(start, end - start);
}

// The user-perceived characters of a text.
QStringList graphemes(const QString& text) {
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // The finder starts at position 0, so the first call already gives the end of the first
    // cluster. The end of the text is itself a boundary, so no tail remains after the loop.
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start) result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

// Counts clusters instead of UTF-16 units, so a letter stored as a surrogate pair counts once
// against the minimum lengths in stemOf() and queryWords().
qsizetype characterCount(const QString& text) {
    // Plain ASCII needs no break iterator: every byte is one character.
    const bool simple = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    return simple ? text.size() : graphemes(text).size();
}

// Joins a surrogate pair into one value, which a look at the first QChar alone would not do.
char32_t firstCodePoint(const QString& text) {
    const auto ucs4 = text.toUcs4();
    return ucs4.isEmpty() ? 0 : ucs4.front();
}

// Occurrences of `needle` in `haystack`, left to right without overlap, up to `limit`.
int occurrences(const QString& haystack, const QString& needle, int limit) {
    int count = 0;
    qsizetype from = 0;
    while (count < limit) {
        const qsizetype found = haystack.indexOf(needle, from);
        if (found < 0) break;
        ++count;
        // Steps past the whole match, so "aa" is found twice in "aaaa". The needle must not be
        // empty, or the search would stay in place until the limit.
        from = found + needle.size();
    }
    return count;
}

// "delete" searches for "deleting" too; words under 5 characters have no stem.
QString stemOf(const QString& word) {
    // Swaps the final "e" for "ing". Other words come back unchanged, so a caller's test of the
    // stem then just repeats its test of the word.
    if (word.endsWith(QLatin1Char('e')) && characterCount(word) >= 5) return word.chopped(1) + QStringLiteral("ing");
    return word;
}

}  // namespace

// This text becomes part of each topic id, so changing it changes the ids that scores() and
// destinationFor() hand out.
QString rawValue(HelpGuideKind kind) {
    return kind == HelpGuideKind::help ? QStringLiteral("Guide") : QStringLiteral("FAQ");
}

QString resourceName(HelpGuideKind kind) {
    return kind == HelpGuideKind::help ? QStringLiteral("HELP") : QStringLiteral("FAQ");
}

QString HelpTopic::id() const {
    // parse() does not number repeated headings, so two topics of one guide with the same slug
    // share an id and compare equal.
    return rawValue(guide) + QLatin1Char('#') + slug;
}

QString HelpTopic::qualifiedTitle() const {
    if (parentTitle && !parentTitle->isEmpty()) return *parentTitle + QStringLiteral(": ") + title;
    return title;
}

namespace HelpGuide {

std::optional<QString> bundledText(HelpGuideKind kind, const QString& folder) {
    QFile file(folder + QLatin1Char('/') + resourceName(kind) + QStringLiteral(".md"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll() has no failure value and returns whatever it could read, so the error state must
    // be checked afterwards to reject a partial text.
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // Valid only after the decode above has run. One invalid sequence rejects the whole text.
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The text must start with a "## " heading, because parse() drops anything before the first
// heading and would return no topic.
QString missingGuideText() {
    return QStringLiteral(
        "## Help could not be loaded\n\nThis copy of Cobaltmere is missing its help guide. Reinstalling Cobaltmere puts "
        "it back.");
}

std::vector<HelpTopic> bundledTopics(const QString& folder) {
    const QString guideText = bundledText(HelpGuideKind::help, folder).value_or(missingGuideText());
    const QString questionsText = bundledText(HelpGuideKind::faq, folder).value_or(QString());
    std::vector<HelpTopic> topics = parse(HelpGuideKind::help, guideText, 0);
    // parse() numbers without gaps, so the count of guide topics is the next free order: 30 guide
    // topics take 0 to 29 and the first question gets 30.
    std::vector<HelpTopic> questions = parse(HelpGuideKind::faq, questionsText, static_cast<int>(topics.size()));
    topics.insert(topics.end(), std::make_move_iterator(questions.begin()), std::make_move_iterator(questions.end()));
    return topics;
}

// A topic's body is complete only when the next heading or the end of the text arrives, so each
// heading first finishes the topic before it and then starts its own.
std::vector<HelpTopic> parse(HelpGuideKind guide, const QString& text, int firstOrder) {
    std::vector<HelpTopic> topics;
    std::optional<QString> title;
    std::optional<QString> parentTitle;
    std::optional<QString> sectionTitle;
    QStringList bodyLines;
    bool inFence = false;
    int appended = 0;

    const auto finish = [&] {
        if (!title) return;
        // Returns before the counter moves, so a dropped heading leaves no gap in the order
        // numbers.
        if (title->compare(QStringLiteral("Contents"), Qt::CaseInsensitive) == 0) return;
        HelpTopic topic;
        topic.guide = guide;
        // Headings read in Linux words; the slug keeps the written heading, so links to it hold.
        topic.title = linuxWording(*title);
        if (parentTitle) topic.parentTitle = linuxWording(*parentTitle);
        topic.body = bodyLines.join(QLatin1Char('\n')).trimmed();
        // "### Making a backup" under "## Backups" becomes "Backups: Making a backup" and then
        // "backups-making-a-backup". topicFor() can still find it by the short form
        // "making-a-backup".
        topic.slug = slug(parentTitle && !parentTitle->isEmpty() ? *parentTitle + QStringLiteral(": ") + *title : *title);
        topic.order = firstOrder + appended++;
        topics.push_back(std::move(topic));
    };

    if (text.isEmpty()) return topics;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        // The fence line itself falls through to the body. A fence that is never closed keeps
        // later headings as body text too.
        if (line.startsWith(QStringLiteral("```"))) inFence = !inFence;
        if (!inFence && line.startsWith(QStringLiteral("## "))) {
            // Must run before the title, parent and body are replaced, since finish() reads all
            // three.
            finish();
            title = trimmedOfSpaces(line.mid(3));
            parentTitle.reset();
            sectionTitle = title;
            bodyLines.clear();
        } else if (!inFence && line.startsWith(QStringLiteral("### "))) {
            finish();
            title = trimmedOfSpaces(line.mid(4));
            // A sub-topic takes the latest "## " title, and none when no section has come yet.
            parentTitle = sectionTitle;
            bodyLines.clear();
        } else if (title) {
            bodyLines.append(line);
        }
    }
    finish();
    return topics;
}

QString slug(const QString& text) {
    QString result;
    // Works on whole clusters so that a combining mark stays with its letter. "What's new? A - B"
    // gives "whats-new-a---b": the apostrophe and question mark vanish, and each space or hyphen
    // adds its own "-".
    for (const QString& character : graphemes(text.toLower())) {
        const char32_t first = firstCodePoint(character);
        if (QChar::isLetterOrNumber(first)) {
            result += character;
        } else if (first == U'-' || (character.size() == 1 && QChar::category(first) == QChar::Separator_Space)) {
            result += QLatin1Char('-');
        }
    }
    return result;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
const HelpTopic* topicFor(const QString& wanted, const std::vector<HelpTopic>& topics) {
    for (const HelpTopic& topic : topics) {
        if (topic.slug == wanted) return &topic;
    }
    // The leading hyphen makes the match start at a word: "searching" finds "browsing-searching"
    // but not "researching".
    const QString suffix = QLatin1Char('-') + wanted;
    const HelpTopic* found = nullptr;
    for (const HelpTopic& topic : topics) {
        if (!topic.slug.endsWith(suffix)) continue;
        // A second suffix match makes the short form ambiguous, so no topic is chosen over the
        // other.
        if (found != nullptr) return nullptr;
        found = &topic;
    }
    return found;
}

HelpDestination destinationFor(const QString& link, const std::vector<HelpTopic>& topics) {
    // A scheme is letters, digits, "+", "-" and "." after a leading letter, ending at ":".
    const qsizetype colon = link.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        const QString scheme = link.left(colon).toLower();
        // The leading letter test keeps a link such as "#a:b" from being read as a scheme, so it
        // goes on to the fragment lookup.
        const bool isScheme = scheme.at(0).isLetter() && std::all_of(scheme.begin(), scheme.end(), [](QChar c) {
                                  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c.isDigit() ||
                                         c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.');
                              });
        if (isScheme && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                         scheme == QLatin1String("mailto"))) {
            return HelpDestination::external(link);
        }
    }
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    const QString path = (hash < 0 ? link : link.left(hash)).toLower();
    // The path was lower-cased but the fragment is kept as written, so "#Searching" does not match
    // the lower-case slug "searching".
    const std::optional<QString> fragment = hash < 0 ? std::nullopt : std::optional(link.mid(hash + 1));

    std::vector<HelpTopic> candidates;
    if (path.isEmpty()) {
        // Without a path, both guides are searched together, so a suffix that is unique in one
        // guide can be ambiguous here.
        candidates = topics;
    } else if (path == QLatin1String("help.md") || path == QLatin1String("faq.md")) {
        const HelpGuideKind kind = path == QLatin1String("help.md") ? HelpGuideKind::help : HelpGuideKind::faq;
        std::copy_if(topics.begin(), topics.end(), std::back_inserter(candidates),
                     [kind](const HelpTopic& topic) { return topic.guide == kind; });
    } else {
        return HelpDestination::unresolved(link);
    }
    if (fragment && !fragment->isEmpty()) {
        // The topic lies in the local candidates list, so its id is taken out before that list
        // goes away.
        if (const HelpTopic* topic = topicFor(*fragment, candidates)) return HelpDestination::topic(topic->id());
        return HelpDestination::unresolved(link);
    }
    if (candidates.empty()) return HelpDestination::unresolved(link);
    // A link without a fragment leads to the first candidate: "faq.md" and "faq.md#" open the
    // first question, and an empty link opens the first topic of all.
    return HelpDestination::topic(candidates.front().id());
}

QStringList words(const QString& text) {
    QStringList result;
    QString current;
    // Goes by code points so that a letter stored as a surrogate pair is tested whole.
    for (const char32_t c : text.toLower().toUcs4()) {
        if (QChar::isLetterOrNumber(c)) {
            current += QString::fromUcs4(&c, 1);
        } else if (!current.isEmpty()) {
            result.append(current);
            current.clear();
        }
    }
    // The last word has no separator after it when the text ends in a letter or number.
    if (!current.isEmpty()) result.append(current);
    return result;
}

// Entries must be lower-case and free of punctuation, since they are compared with what words()
// produces.
const QStringList& stopwords() {
    static const QStringList words = {
        "the", "a",    "an",   "and",  "or",  "to", "of", "in", "on",   "for",  "is",    "are", "do",  "does", "how",
        "what", "where", "when", "why", "can", "my", "me", "it", "this", "that", "with", "use", "using", "app", "cobaltmere",
    };
    return words;
}

namespace {

// The query's words that search: at least 2 characters, stop words dropped unless nothing
// else is left.
QStringList queryWords(const QString& query) {
    QStringList longEnough;
    for (const QString& word : words(query)) {
        if (characterCount(word) >= 2) longEnough.append(word);
    }
    QStringList meaningful;
    for (const QString& word : longEnough) {
        if (!stopwords().contains(word)) meaningful.append(word);
    }
    // "how to export" searches for "export" alone, while "how to use it" holds nothing but stop
    // words and keeps all four.
    return meaningful.isEmpty() ? longEnough : meaningful;
}

// A title match earns 10, 5 more if it lies in the title's first word, and up to 3 for the word in
// the body. For "delete", the title "Deleting from the phone" matches through the stem, and a body
// with "delete" four times adds 3, so the score is 18.
int scoreOf(const HelpTopic& topic, const QStringList& queryWords) {
    const QString title = topic.title.toLower();
    const QStringList titleWords = words(topic.title);
    const QString firstWord = titleWords.isEmpty() ? QString() : titleWords.front();
    const QString body = topic.body.toLower();
    std::optional<QString> everything;
    int score = 0;
    for (const QString& word : queryWords) {
        const QString stem = stemOf(word);
        if (title.contains(word) || title.contains(stem)) {
            score += 10;
            if (firstWord.contains(word) || firstWord.contains(stem)) score += 5;
            score += occurrences(body, word, 3);
        } else {
            // Built at most once per topic, and only when a word misses the title. It includes the
            // parent title, so a sub-topic can earn a point through its section's heading.
            if (!everything) everything = (topic.qualifiedTitle() + QLatin1Char(' ') + topic.body).toLower();
            if (everything->contains(word)) score += 1;
        }
    }
    return score;
}

}  // namespace

QHash<QString, int> scores(const std::vector<HelpTopic>& topics, const QString& query) {
    QHash<QString, int> result;
    const QStringList wanted = queryWords(query);
    // An empty or punctuation-only query matches nothing rather than everything.
    if (wanted.isEmpty()) return result;
    for (const HelpTopic& topic : topics) {
        const int score = scoreOf(topic, wanted);
        if (score >= 1) result.insert(topic.id(), score);
    }
    return result;
}

std::vector<HelpTopic> ranked(const std::vector<HelpTopic>& topics, const QString& query) {
    const QHash<QString, int> scored = scores(topics, query);
    // Sorts pointers into the caller's list, so topics are copied once, after their final order is
    // known.
    std::vector<std::pair<int, const HelpTopic*>> matching;
    for (const HelpTopic& topic : topics) {
        // Topics that share an id find the same entry here and so rank with the same score.
        const auto found = scored.constFind(topic.id());
        if (found != scored.cend()) matching.emplace_back(*found, &topic);
    }
    std::stable_sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->order < b.second->order;
    });
    std::vector<HelpTopic> result;
    result.reserve(matching.size());
    for (const auto& [score, topic] : matching) result.push_back(*topic);
    return result;
}

}  // namespace HelpGuide

}  // namespace cobaltmere::app
