/*
 * Tracks which messages of a transcript the phone still holds and which were removed from it, and
 * announces removals after a new import. A load reads both facts on the executor, and its callback
 * publishes them into the presence model, whose change signal makes the toggle redraw itself from
 * the model. The marker is independent of the model and just draws a date it is given. The toast
 * object shares nothing with the model: it reacts to the archive host's generation changes and
 * remembers the last import it saw, so that each check can tell a new import from a known one.
 */
#include "Views/Cleanup/PhonePresence.h"

#include "App/ArchiveHost.h"
#include "Archive/Archive.h"
#include "Archive/FileBlobIO.h"
#include "Cleanup/CleanupReader.h"
#include "Logging/Log.h"
#include "Support/DateText.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Cleanup/CleanupText.h"

#include <QEvent>
#include <QSignalBlocker>

#include <algorithm>

namespace cobaltmere::app {

namespace {

// The static is built on first use, which C++ makes thread-safe; both GUI callbacks and the
// background check log through it.
const logging::Logger& presenceLog() {
    static const logging::Logger log("cleanup");
    return log;
}

struct Presence {
    std::map<std::int64_t, cleanup::Date> removed;
    std::set<std::int64_t> onPhone;
};

}  // namespace

PhonePresenceModel::PhonePresenceModel(ReadExecutor& executor, QObject* parent) : QObject(parent), reads_(this, executor) {}

void PhonePresenceModel::setShowsOnlyOnPhone(bool on) {
    // Emitting only on a real change ends the round trip when the toggle reports a state the model
    // already has.
    if (on == showsOnlyOnPhone_) return;
    showsOnlyOnPhone_ = on;
    emit changed();
}

// With the filter on and 1 and 2 on the phone, message 3 is hidden; before any load has set
// onPhone_, it passes.
bool PhonePresenceModel::passes(std::int64_t messageID) const {
    return !showsOnlyOnPhone_ || !onPhone_ || onPhone_->contains(messageID);
}

std::optional<cleanup::Date> PhonePresenceModel::removedOn(std::int64_t messageID) const {
    const auto found = removed_.find(messageID);
    return found == removed_.end() ? std::nullopt : std::optional(found->second);
}

void PhonePresenceModel::load(const std::filesystem::path& root, const std::set<std::int64_t>& chatIDs) {
    // The path and the chat ids are captured by value because the read may outlive the caller's
    // arguments.
    reads_.start<Presence>(
        [database = root / "archive.sqlite", chatIDs] {
            cleanup::CleanupReader reader(database);
            Presence presence;
            try {
                presence.removed = reader.removedFromPhone(chatIDs);
                presence.onPhone = reader.onPhoneMessageIDs(chatIDs);
            } catch (...) {
                reader.close();
                // Rethrowing makes the callback see a failed read; an empty Presence would instead
                // be published as nothing removed and nothing on the phone.
                throw;
            }
            reader.close();
            return presence;
        },
        [this](ReadResult<Presence> result) {
            if (!result.succeeded()) {
                presenceLog().error("phone presence unreadable: {}", {logging::publicArgument(readErrorText(result.error))});
                return;
            }
            publish(std::move(result.value->removed), std::move(result.value->onPhone));
        });
}

void PhonePresenceModel::publish(std::map<std::int64_t, cleanup::Date> removed, std::set<std::int64_t> onPhone) {
    removed_ = std::move(removed);
    // An empty set still counts as loaded, so with the filter on it hides every message, unlike an
    // absent one.
    onPhone_ = std::move(onPhone);
    // Nothing removed: nothing to filter, and no toggle to turn the filter off with.
    if (removed_.empty()) showsOnlyOnPhone_ = false;
    emit changed();
}

QString PhonePresenceModel::markerText(cleanup::Date date) {
    return QStringLiteral("Removed from the phone on ") + DateText::date(date);
}

QString PhonePresenceModel::toggleTooltip(bool on) {
    return on ? QStringLiteral("Show every archived message") : QStringLiteral("Show only messages still on the phone");
}

StillOnPhoneToggle::StillOnPhoneToggle(PhonePresenceModel& model, QWidget* parent) : QToolButton(parent), model_(model) {
    setCheckable(true);
    setText(PhonePresenceModel::toggleLabel());
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAccessibleName(QStringLiteral("Show only messages still on the phone"));
    connect(this, &QToolButton::toggled, &model_, &PhonePresenceModel::setShowsOnlyOnPhone);
    connect(&model_, &PhonePresenceModel::changed, this, &StillOnPhoneToggle::follow);
    follow();
}

void StillOnPhoneToggle::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The icon is a pixmap with the palette's colour painted in, so it has to be rebuilt when the
    // palette changes.
    if (event->type() == QEvent::PaletteChange) follow();
}

void StillOnPhoneToggle::follow() {
    setIcon(QIcon(symbolPixmap(QStringLiteral("iphone"), 14, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    setVisible(model_.offersToggle());
    // Keeps setChecked from emitting toggled and writing the state just read from the model back
    // into it.
    const QSignalBlocker blocker(this);
    setChecked(model_.showsOnlyOnPhone());
    setToolTip(PhonePresenceModel::toggleTooltip(model_.showsOnlyOnPhone()));
}

RemovedFromPhoneMarker::RemovedFromPhoneMarker(cleanup::Date date, QWidget* parent) : QLabel(parent) {
    draw();
    // Tooltips can interpret rich text, so the text is escaped here; the accessible name takes it
    // plain.
    setToolTip(PhonePresenceModel::markerText(date).toHtmlEscaped());
    setAccessibleName(PhonePresenceModel::markerText(date));
}

void RemovedFromPhoneMarker::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) draw();
}

void RemovedFromPhoneMarker::draw() {
    // Follows the font but never drops below 14: a font height of 18 gives an 18 by 18 mark, a
    // height of 11 gives 14 by 14.
    const int size = std::max(14, fontMetrics().height());
    setPixmap(symbolPixmap(QStringLiteral("iphone.slash"), size, palette().color(QPalette::PlaceholderText),
                           devicePixelRatioF()));
    setFixedSize(size, size);
}

RemovalConfirmationToasts::RemovalConfirmationToasts(ArchiveHost& host, ToastCenter& toasts, ReadExecutor& executor,
                                                     QObject* parent)
    : QObject(parent), host_(host), toasts_(toasts), reads_(this, executor) {
    connect(&host_, &ArchiveHost::generationChanged, this, &RemovalConfirmationToasts::check);
}

void RemovalConfirmationToasts::check() {
    // The root is dereferenced below, so it must be present as well as the archive open.
    if (host_.state().kind() != ArchiveHost::State::Kind::open || !host_.root()) return;
    using Found = std::pair<std::optional<std::int64_t>, std::vector<cleanup::RemovalConfirmation>>;
    reads_.start<Found>([root = *host_.root(), previous = lastSeenImport_] { return closed(root, previous); },
                        [this](ReadResult<Found> result) {
                            if (!result.succeeded()) return;
                            // Becomes `previous` for the next check, which is how an import is
                            // confirmed once and then left alone.
                            lastSeenImport_ = result.value->first;
                            if (auto toast = CleanupText::confirmationToast(result.value->second)) {
                                toasts_.setCurrent(std::move(*toast));
                            }
                        });
}

std::pair<std::optional<std::int64_t>, std::vector<cleanup::RemovalConfirmation>> RemovalConfirmationToasts::closed(
    const std::filesystem::path& root, std::optional<std::int64_t> previous) {
    try {
        auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, archive::Archive::currentAppVersion());
        cleanup::CleanupReader reader(*archive);
        std::vector<cleanup::RemovalConfirmation> confirmations;
        const auto latest = reader.latestCompletedImport();
        if (!latest) return {std::nullopt, {}};
        // With no previous import and latest 7, this answers 7 with nothing to confirm; a later
        // call with previous 7 and latest 8 goes on to read the checklists.
        if (!previous || *previous == latest->id) return {latest->id, {}};
        archive::FileBlobIO io;
        // Only what this import closed can be confirmed now; the stored files of the rest were
        // read when their own import closed them.
        for (const std::int64_t chatID : reader.chatIDsWithChecklistsClosedBy(latest->id)) {
            const auto progress = reader.checklistProgress({chatID}, *archive, io);
            // A confirmation counts only if this very import closed it, so one tied to another
            // import is not announced again.
            if (progress.confirmation && progress.confirmation->closedBy.id == latest->id) {
                confirmations.push_back(*progress.confirmation);
            }
        }
        reader.close();
        return {latest->id, std::move(confirmations)};
    } catch (...) {
        presenceLog().error("removal confirmation after import failed: {}",
                           {logging::publicArgument(readErrorText(std::current_exception()))});
        // Handing back `previous` leaves the remembered import unchanged: if reading import 8
        // fails after 7, the next check still sees 8 as new and tries again.
        return {previous, {}};
    }
}

}  // namespace cobaltmere::app
