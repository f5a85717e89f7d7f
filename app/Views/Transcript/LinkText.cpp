#include "Views/Transcript/LinkText.h"

#include "Archive/Search/SearchSnippet.h"
#include "MessageSource/Body/LinkDetector.h"

#include <QTextCharFormat>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace cobaltmere::app::LinkText {

namespace {

// A text with its hash, worked out once per question: looked up by the text as given (no copy),
// and stored without hashing it again.
struct HashedText {
    std::u16string_view text;
    std::size_t hash;
};
// Long texts are hashed by their length, head and tail: equal texts still hash equally, and
// equality is always checked in full, so a text that shares both ends with another only ever
// costs a longer bucket, never a wrong answer.
std::size_t hashOf(std::u16string_view text) {
    constexpr std::size_t end = 32;
    if (text.size() <= 2 * end) return std::hash<std::u16string_view>{}(text);
    const std::size_t head = std::hash<std::u16string_view>{}(text.substr(0, end));
    const std::size_t tail = std::hash<std::u16string_view>{}(text.substr(text.size() - end));
    return head ^ (tail + 0x9e3779b97f4a7c15ULL + (head << 6) + (head >> 2)) ^ text.size();
}

// Remembered texts and their entries live in one arena that is let go of whole when the
// memory is emptied: remembering a text costs no allocation of its own, forgetting 4,000 no
// frees.
struct StoredText {
    std::u16string_view text;
    std::size_t hash;
};
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(const StoredText& key) const noexcept { return key.hash; }
    std::size_t operator()(const HashedText& key) const noexcept { return key.hash; }
};
struct TextEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return a.hash == b.hash && a.text == b.text;
    }
};

class Cache {
public:
    Cache() { reset(); }
    std::mutex mutex;

    const std::vector<URLRange>* find(const HashedText& key) const {
        const auto found = links_->find(key);
        return found == links_->end() ? nullptr : &found->second;
    }
    std::size_t size() const { return links_->size(); }
    void store(const HashedText& key, std::vector<URLRange> found) {
        if (links_->size() > cachedTexts) reset();
        auto* copy = static_cast<char16_t*>(arena_.allocate(key.text.size() * sizeof(char16_t), alignof(char16_t)));
        std::copy(key.text.begin(), key.text.end(), copy);
        links_->emplace(StoredText{std::u16string_view(copy, key.text.size()), key.hash}, std::move(found));
    }
    // The map goes before its arena does: its buckets and entries live there.
    void reset() {
        links_.reset();
        arena_.release();
        links_.emplace(&arena_);
        links_->reserve(cachedTexts + 1);
    }

private:
    using Map = std::pmr::unordered_map<StoredText, std::vector<URLRange>, TextHash, TextEqual>;
    std::pmr::monotonic_buffer_resource arena_{std::size_t{1} << 18};
    std::optional<Map> links_;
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
    const HashedText key{text, hashOf(text)};
    {
        std::lock_guard lock(shared.mutex);
        if (const std::vector<URLRange>* remembered = shared.find(key)) return *remembered;
    }
    // Detected outside the lock, so texts on several threads are detected at once; two threads
    // that meet the same new text both detect it and store the same answer.
    std::vector<URLRange> found = detect(text);
    std::lock_guard lock(shared.mutex);
    // Another thread may have stored it meanwhile; the answer is the same.
    if (!shared.find(key)) shared.store(key, found);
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
    return cache().size();
}

void clearCache() {
    std::lock_guard lock(cache().mutex);
    cache().reset();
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
