#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace cobaltmere::app {

// One released version of Cobaltmere: its date as written, a highlight and its changes.
struct ReleaseNote {
    enum class Kind { added, improved, fixed };
    struct Change {
        Kind kind = Kind::added;
        QString text;
        bool operator==(const Change&) const = default;
    };
    // The changes of one kind, in their order within the release.
    struct Group {
        Kind kind = Kind::added;
        std::vector<Change> changes;
        bool operator==(const Group&) const = default;
    };

    // The marketing version exactly as the build reports it ("0.1.5"); unique in the table.
    QString version;
    // Month and year, shown as written.
    QString date;
    QString highlight;
    std::vector<Change> changes;

    const QString& id() const { return version; }
    bool operator==(const ReleaseNote&) const = default;

    // The changes grouped by kind, in the order added, improved, fixed; empty groups left out.
    std::vector<Group> groupedChanges() const;

    // Every release, newest first.
    static const std::vector<ReleaseNote>& all();
};

inline constexpr ReleaseNote::Kind kAllReleaseNoteKinds[] = {ReleaseNote::Kind::added, ReleaseNote::Kind::improved,
                                                             ReleaseNote::Kind::fixed};
// "added", "improved", "fixed"; and back, exactly (case-sensitive).
QString rawValue(ReleaseNote::Kind kind);
std::optional<ReleaseNote::Kind> releaseNoteKindFromRawValue(const QString& text);
// The group heading: "New", "Improved", "Fixed".
QString title(ReleaseNote::Kind kind);
// The symbol of the group heading.
QString symbolName(ReleaseNote::Kind kind);

}  // namespace cobaltmere::app
