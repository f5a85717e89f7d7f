/*
 * Compares the running version with the last one seen, kept in the settings store, and picks the
 * release note to announce. check() turns away launches that should not announce;
 * releaseToAnnounce() reads and updates the stored version and relies on isNewer(), which compares
 * the numbers that components() reads. Once a higher version is stored, later launches of it find
 * nothing newer and stay silent.
 */
#include "Help/WhatsNewAnnouncer.h"

#include "Support/SettingsStore.h"

#include <charconv>

namespace cobaltmere::app::WhatsNewAnnouncer {

std::optional<std::vector<std::int64_t>> components(const QString& version) {
    const QStringList pieces = version.split(QLatin1Char('.'));
    if (pieces.isEmpty() || pieces.size() > 4) return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (const QString& piece : pieces) {
        const QByteArray ascii = piece.toUtf8();
        const char* begin = ascii.constData();
        const char* end = begin + ascii.size();
        bool negative = false;
        if (begin != end && (*begin == '+' || *begin == '-')) {
            negative = *begin == '-';
            ++begin;
        }
        // from_chars takes a minus sign itself, so a second sign such as in "--5" has to be
        // refused here. An empty piece, as in "1..2" or an empty text, ends here too.
        if (begin == end || *begin == '+' || *begin == '-') return std::nullopt;
        std::int64_t value = 0;
        const auto [stop, error] = std::from_chars(begin, end, value);
        if (error != std::errc() || stop != end) return std::nullopt;
        // "-0" reads as 0, which is not negative.
        if (negative && value != 0) return std::nullopt;
        numbers.push_back(value);
    }
    return numbers;
}

bool isNewer(const QString& candidate, const QString& reference) {
    auto a = components(candidate);
    auto b = components(reference);
    if (!a || !b) return false;
    const std::size_t length = std::max(a->size(), b->size());
    a->resize(length, 0);
    b->resize(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
        // The first differing place decides: 0.1.10 beats 0.1.9 because 10 > 9 as numbers, though
        // not as text.
        if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
    }
    return false;
}

std::optional<ReleaseNote> releaseToAnnounce(const QString& currentVersion, SettingsStore& defaults,
                                             const std::vector<ReleaseNote>& notes) {
    std::optional<QString> stored;
    if (const auto text = defaults.string(kLastSeenVersionKey)) {
        const QString value = QString::fromStdString(*text);
        if (components(value)) stored = value;
    }
    if (!components(currentVersion)) return std::nullopt;
    if (!stored) {
        defaults.set(kLastSeenVersionKey, currentVersion.toStdString());
        return std::nullopt;
    }
    if (!isNewer(currentVersion, *stored)) return std::nullopt;
    // Stored before the lookup, so a version without a note is also marked as seen.
    defaults.set(kLastSeenVersionKey, currentVersion.toStdString());
    for (const ReleaseNote& note : notes) {
        if (note.version == currentVersion) return note;
    }
    return std::nullopt;
}

std::optional<ReleaseNote> check(bool isTesting, bool isProbeLaunch, const std::optional<QString>& currentVersion,
                                 SettingsStore& defaults, const std::vector<ReleaseNote>& notes) {
    if (isTesting || isProbeLaunch || !currentVersion) return std::nullopt;
    return releaseToAnnounce(*currentVersion, defaults, notes);
}

}  // namespace cobaltmere::app::WhatsNewAnnouncer
