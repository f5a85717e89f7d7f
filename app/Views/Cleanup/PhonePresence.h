#pragma once

#include "Support/BackgroundRead.h"

#include <QLabel>
#include <QObject>
#include <QString>
#include <QToolButton>

#ifndef Q_MOC_RUN
#include "Cleanup/RemovalConfirmation.h"
#endif

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace cobaltmere::app {

class ArchiveHost;
class ToastCenter;

// For one open transcript: which of its messages the latest completed backup import still saw
// on the phone, and which a closed cleanup checklist shows removed, with the date. Feeds the
// transcript's "Still on phone" filter and the removed-from-phone marker of a message row.
// GUI thread; the reads run on the executor with a connection of their own.
class PhonePresenceModel final : public QObject {
    Q_OBJECT
public:
    explicit PhonePresenceModel(ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);

    const std::map<std::int64_t, cleanup::Date>& removed() const { return removed_; }
    // Absent until a load succeeds.
    const std::optional<std::set<std::int64_t>>& onPhone() const { return onPhone_; }
    bool showsOnlyOnPhone() const { return showsOnlyOnPhone_; }
    void setShowsOnlyOnPhone(bool on);

    // Whether the toggle is offered: only when something was removed.
    bool offersToggle() const { return !removed_.empty(); }
    // Whether the transcript shows this message: always with the filter off or before the first
    // load, else only when the phone still held it.
    bool passes(std::int64_t messageID) const;
    // The removal date of a message, for its marker.
    std::optional<cleanup::Date> removedOn(std::int64_t messageID) const;

    // Reads both facts for the conversation's chats; only the newest load applies, and a
    // failure is logged and changes nothing.
    void load(const std::filesystem::path& root, const std::set<std::int64_t>& chatIDs);
    // Publishes facts as a load does (for callers that already hold them, and tests).
    void publish(std::map<std::int64_t, cleanup::Date> removed, std::set<std::int64_t> onPhone);

    // "Removed from the phone on 14 Nov 2023": the marker's tooltip and accessible text.
    static QString markerText(cleanup::Date date);
    static QString toggleLabel() { return QStringLiteral("Still on phone"); }
    static QString toggleTooltip(bool on);

signals:
    void changed();

private:
    LatestReadGate reads_;
    std::map<std::int64_t, cleanup::Date> removed_;
    std::optional<std::set<std::int64_t>> onPhone_;
    bool showsOnlyOnPhone_ = false;
};

// The transcript header's "Still on phone" toggle for a presence model: hidden while nothing
// was removed, bound to the model's filter both ways.
class StillOnPhoneToggle final : public QToolButton {
    Q_OBJECT
public:
    explicit StillOnPhoneToggle(PhonePresenceModel& model, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void follow();
    PhonePresenceModel& model_;
};

// The small mark beside a message removed from the phone, its date in the tooltip.
class RemovedFromPhoneMarker final : public QLabel {
    Q_OBJECT
public:
    explicit RemovedFromPhoneMarker(cleanup::Date date, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void draw();
};

// After each new completed backup import, one toast confirming the removals from the phone of
// the conversations being cleaned up, or warning that something removed is not intact. The
// first check after launch only learns which import is the latest. GUI thread.
class RemovalConfirmationToasts final : public QObject {
    Q_OBJECT
public:
    RemovalConfirmationToasts(ArchiveHost& host, ToastCenter& toasts, ReadExecutor& executor = ReadExecutor::pool(),
                              QObject* parent = nullptr);

    // Looks again, unless the archive is not open; the host's generation changes call it.
    void check();
    const std::optional<std::int64_t>& lastSeenImport() const { return lastSeenImport_; }

    // The latest completed import and the confirmations it closed, for checklists seen before
    // `previous`; with no previous import (or the same one), nothing to confirm. Failures are
    // logged and answer `previous` with nothing. Any thread.
    static std::pair<std::optional<std::int64_t>, std::vector<cleanup::RemovalConfirmation>> closed(
        const std::filesystem::path& root, std::optional<std::int64_t> previous);

private:
    ArchiveHost& host_;
    ToastCenter& toasts_;
    LatestReadGate reads_;
    std::optional<std::int64_t> lastSeenImport_;
};

}  // namespace cobaltmere::app
