/*
 * Backs the Names sheet with state that needs no widgets. Row, text and outcome state live here,
 * while the content, buttons and footer are worked out anew at each call from the names model, so
 * a view must ask again after namesChanged as well as after this object's own signals. A decision
 * marks its row, goes to the names model with a callback, and on return clears the mark and then
 * reports the outcome through say. Those callbacks may come after the sheet has closed, so they
 * hold a QPointer and check it before touching the model.
 */
#include "Views/Names/NamesSheetModel.h"

#include "App/ArchiveHost.h"
#include "Support/BidiText.h"
#include "Views/Names/NamesText.h"

#include <QPointer>
#include <QTimer>

namespace cobaltmere::app {

NamesSheetModel::NamesSheetModel(ArchiveHost& host, std::optional<std::string> focusKey, QObject* parent)
    : QObject(parent), host_(host), names_(host.names()), focusKey_(std::move(focusKey)) {
    // One loop can connect these signals because they share one signature; a signal with other
    // parameters would not fit the list and needs a connect of its own.
    for (auto signal : {&NamesModel::groupsChanged, &NamesModel::isLoadedChanged, &NamesModel::loadErrorChanged,
                        &NamesModel::runChanged, &NamesModel::isWritingChanged, &NamesModel::writeErrorChanged})
        connect(&names_, signal, this, &NamesSheetModel::namesChanged);
    // Unforced, so the names model can keep groups it already holds for the generation.
    connect(&host_, &ArchiveHost::generationChanged, this, [this] { load(false); });
}

void NamesSheetModel::setEditText(QString text) {
    // Setters here return before emitting when nothing changes, so a view that writes the text
    // back in answer to the signal does not start a loop.
    if (text == editText_) return;
    editText_ = std::move(text);
    emit editTextChanged();
}

void NamesSheetModel::setShowStartPanel(bool shown) {
    if (shown == showStartPanel_) return;
    showStartPanel_ = shown;
    emit showStartPanelChanged();
}

NamesSheetModel::Content NamesSheetModel::content() const {
    // The order matters: an error wins even if groups from an earlier load are still held, and an
    // empty list counts as empty once loading has finished, not before.
    if (names_.loadError()) return Content::failed;
    if (!names_.isLoaded()) return Content::loading;
    if (!names_.groups().empty()) return Content::list;
    return Content::empty;
}

bool NamesSheetModel::showsPanel() const {
    return showStartPanel_ || names_.run().kind() != NamesModel::RunState::Kind::idle;
}

bool NamesSheetModel::showsFindButton() const {
    return !showStartPanel_ && names_.run().kind() == NamesModel::RunState::Kind::idle && !names_.groups().empty();
}

// Unlike the header's button, this one does not ask for groups, since it belongs to the state that
// has none.
bool NamesSheetModel::showsEmptyFindButton() const {
    return !showStartPanel_ && names_.run().kind() == NamesModel::RunState::Kind::idle;
}

QString NamesSheetModel::subtitle() const {
    return NamesText::sheetSubtitle(static_cast<std::int64_t>(names_.groups().size()));
}

QString NamesSheetModel::emptyDescription() const {
    if (names_.run().kind() == NamesModel::RunState::Kind::idle)
        return QStringLiteral("Find Names looks for the names of numbers and addresses in your archive that have "
                              "none: in your contacts, in cards people sent you and in the messages themselves.");
    return QStringLiteral("Nothing is waiting for a decision.");
}

std::int64_t NamesSheetModel::exactMatchCount() const {
    return static_cast<std::int64_t>(enrichment::SuggestionReview::bulkAcceptable(names_.groups()).size());
}

NamesSheetModel::FooterKind NamesSheetModel::footerKind() const {
    // An error covers an outcome without clearing it; the outcome's timer runs on underneath, so
    // it may be gone by the time the error is.
    if (names_.writeError()) return FooterKind::writeError;
    if (status_) return FooterKind::status;
    return FooterKind::hint;
}

QString NamesSheetModel::footerText() const {
    switch (footerKind()) {
    // footerKind has just found the optional that is dereferenced here set; a new kind must keep
    // that pairing.
    case FooterKind::writeError: return QString::fromStdString(*names_.writeError());
    case FooterKind::status: return *status_;
    case FooterKind::hint: break;
    }
    return QStringLiteral("An accepted name shows everywhere, like a rename. Your contacts are not changed.");
}

void NamesSheetModel::shown(bool opensFinding) {
    host_.m365().refresh();
    if (opensFinding) setShowStartPanel(true);
    load(false);
}

void NamesSheetModel::load(bool force) { names_.load(host_, force); }

QString NamesSheetModel::pendingText(bool waitsForMove) {
    return waitsForMove ? QStringLiteral("Saved when the move ends") : QStringLiteral("Saving\u2026");
}

// There is one mark for the whole sheet, so a later decision takes it over. If A is pressed and
// then B, the end of A's write finds B's key and leaves the mark alone. The wait for a move is
// read once, at the press.
std::function<void()> NamesSheetModel::markPending(const Group& group) {
    pendingKey_ = group.handleKey;
    pendingWaitsForMove_ = host_.writesWaitForMove();
    emit pendingChanged();
    QPointer<NamesSheetModel> self(this);
    return [self, key = group.handleKey] {
        if (!self || self->pendingKey_ != key) return;
        self->pendingKey_.reset();
        self->pendingWaitsForMove_ = false;
        emit self->pendingChanged();
    };
}

void NamesSheetModel::accept(const Group& group) {
    QPointer<NamesSheetModel> self(this);
    // Built before the write, because the callback may run when the group behind the reference has
    // been replaced by a reload.
    const QString name = BidiText::isolatedName(group.name);
    auto ended = markPending(group);
    names_.accept(group, host_, [self, name, ended](bool stored) {
        // Comes before the check of stored, so the row gets its buttons back after a failed write
        // too.
        ended();
        if (self && stored) self->say(self->keptOr(QStringLiteral("Named ") + name));
    });
}

void NamesSheetModel::beginEdit(const Group& group) {
    // Edit on another row moves the editor there and replaces the text.
    setEditText(BidiText::name(group.name));
    // Edit pressed again on the same row has already put the suggested name back into the text;
    // the editor itself stays, so editingChanged is not emitted.
    if (editingKey_ == group.handleKey) return;
    editingKey_ = group.handleKey;
    emit editingChanged();
}

void NamesSheetModel::cancelEdit() {
    if (!editingKey_) return;
    // The text is left as it is, since beginEdit replaces it before another row is edited.
    editingKey_.reset();
    emit editingChanged();
}

QString NamesSheetModel::editedName(const QString& text) { return BidiText::name(text.toStdString()); }

void NamesSheetModel::saveEdit(const Group& group) {
    const QString name = editedName(editText_);
    // A second Return while the first name is being written would write it again.
    if (name.isEmpty() || names_.isWriting()) return;
    QPointer<NamesSheetModel> self(this);
    auto ended = markPending(group);
    names_.accept(group, name.toStdString(), host_, [self, name, ended](bool stored) {
        ended();
        // After a failed write the editor stays open with the typed text, ready for another try.
        if (!self || !stored) return;
        self->cancelEdit();
        self->say(self->keptOr(QStringLiteral("Named ") + BidiText::isolated(name)));
    });
}

void NamesSheetModel::reject(const Group& group) {
    QPointer<NamesSheetModel> self(this);
    const QString message = NamesText::rejectedMessage(group);
    auto ended = markPending(group);
    names_.reject(group, host_, [self, message, ended](bool stored) {
        ended();
        if (self && stored) self->say(self->keptOr(message));
    });
}

QString NamesSheetModel::keptOr(const QString& saved) const {
    // Reads the names model's latest write, so it has to be called from that write's own callback
    // and not later.
    const auto& kept = names_.lastWriteKept();
    return kept ? QString::fromStdString(*kept) : saved;
}

void NamesSheetModel::acceptAllExact() {
    QPointer<NamesSheetModel> self(this);
    // Marks no row as pending, as the decision belongs to many. A count of zero yields no message,
    // and the outcome line then stays as it was.
    names_.acceptAllExact(host_, [self](std::int64_t named) {
        if (!self) return;
        if (const auto message = NamesText::acceptedAllMessage(named)) self->say(self->keptOr(*message));
    });
}

void NamesSheetModel::say(QString message) {
    setStatus(message);
    // Each outcome has a timer of its own that clears only its own text: a newer one keeps its
    // full time, and one equal to the text it replaced is cleared by the earlier timer.
    QPointer<NamesSheetModel> self(this);
    // With one message at 0 s and a different one at 3 s, the first timer fires at 4 s, finds
    // other text and does nothing; the second clears its own at 7 s.
    QTimer::singleShot(kSayMilliseconds, this, [self, message] {
        if (self && self->status_ == message) self->setStatus(std::nullopt);
    });
}

void NamesSheetModel::setStatus(std::optional<QString> status) {
    if (status == status_) return;
    status_ = std::move(status);
    emit statusChanged();
}

}  // namespace cobaltmere::app
