#include "Views/Transcript/LinkText.h"

#include "Archive/Search/SearchSnippet.h"
#include "MessageSource/Body/LinkDetector.h"

#include <QTextCharFormat>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>

namespace cobaltmere::app::LinkText {

namespace {

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::u16string, std::vector<URLRange>> links;
};

Cache& cache() {
    static Cache shared;
    return shared;
}

bool hasAllowedScheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    });
    return std::find(std::begin(allowedSchemes), std::end(allowedSchemes), scheme) != std::end(allowedSchemes);
}

std::vector<URLRange> detect(std::u16string_view text) {
    std::vector<URLRange> found;
    for (messagesource::DetectedLink& link : messagesource::LinkDetector::links(text)) {
        if (!hasAllowedScheme(link.url)) continue;
        found.push_back({link.location, link.length, std::move(link.url)});
    }
    return found;
}

}  // namespace

std::vector<URLRange> links(std::u16string_view text) {
    Cache& shared = cache();
    {
        std::lock_guard lock(shared.mutex);
        if (const auto found = shared.links.find(std::u16string(text)); found != shared.links.end()) return found->second;
    }
    // Detected outside the lock, so texts on several threads are detected at once; two threads
    // that meet the same new text both detect it and store the same answer.
    std::vector<URLRange> found = detect(text);
    std::lock_guard lock(shared.mutex);
    if (shared.links.size() > cachedTexts) shared.links.clear();
    shared.links.emplace(std::u16string(text), found);
    return found;
}

std::optional<std::string> firstLink(std::optional<std::u16string_view> text) {
    if (!text) return std::nullopt;
    std::vector<URLRange> found = links(*text);
    if (found.empty()) return std::nullopt;
    return std::move(found.front().url);
}

std::size_t cachedCount() {
    std::lock_guard lock(cache().mutex);
    return cache().links.size();
}

void clearCache() {
    std::lock_guard lock(cache().mutex);
    cache().links.clear();
}

StyledText attributed(std::u16string_view text, const QColor& linkColor,
                      std::span<const search::FTSQuerySanitizer::HighlightTerm> highlight, const QColor& hitColor) {
    StyledText styled;
    styled.text = QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
    if (!highlight.empty()) {
        // A window larger than any text never cuts it: the parts are the whole text in order.
        const search::SearchSnippet snippet = search::SearchSnippet::make(text, highlight, INT_MAX);
        std::size_t cursor = 0;
        for (const search::SearchSnippet::Part& part : snippet.parts()) {
            const std::size_t found = text.find(part.text, cursor);
            if (found == std::u16string_view::npos) continue;
            cursor = found + part.text.size();
            if (!part.isMatch || part.text.empty()) continue;
            QTextLayout::FormatRange range;
            range.start = static_cast<int>(found);
            range.length = static_cast<int>(part.text.size());
            range.format.setBackground(hitColor);
            styled.formats.append(range);
        }
    }
    for (const URLRange& link : links(text)) {
        if (link.location < 0 || link.length < 1 || static_cast<std::size_t>(link.location + link.length) > text.size())
            continue;
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(link.location);
        range.length = static_cast<int>(link.length);
        range.format.setAnchor(true);
        range.format.setAnchorHref(QString::fromStdString(link.url));
        range.format.setForeground(linkColor);
        range.format.setFontUnderline(true);
        styled.formats.append(range);
    }
    return styled;
}

}  // namespace cobaltmere::app::LinkText
