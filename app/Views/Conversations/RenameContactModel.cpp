/*
 * Holds the state behind renaming one address: the participant it starts from, the text in the
 * field, and the name sources that `load` reads in the background. `load` and `save` both finish
 * in callbacks that store their outcome in the members and emit `changed`, from which a view reads
 * everything again. Names are cleaned through `BidiText::name` before they are compared, so stored
 * and typed text meet in the same form.
 */
#include "Views/Conversations/RenameContactModel.h"

#include "App/ArchiveHost.h"
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/ArchiveReader.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "Support/BidiText.h"

#include <QPointer>

namespace cobaltmere::app {

namespace {

QString formatted(const std::string& address) {
    return QString::fromStdString(messagesource::PhoneNumberFormatter::format(address));
}

// A stored name as the field offers it and as what is typed is compared with: cleaned, as shown.
QString shownName(const std::optional<std::string>& value) { return value ? BidiText::name(*value) : QString(); }

}  // namespace

// `name_` is built from the member `participant_`, not from the parameter, which has been moved
// from by then. This relies on `participant_` being declared before `name_` in the class.
RenameContactModel::RenameContactModel(archive::Participant participant, ReadExecutor& executor, QObject* parent)
    : QObject(parent),
      participant_(std::move(participant)),
      executor_(executor),
      name_(shownName(participant_.contactName)) {}

// Defined here because the header only forward-declares `ContactNameSources`, and the `unique_ptr`
// needs the complete type to delete it.
RenameContactModel::~RenameContactModel() = default;

void RenameContactModel::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit changed();
}

QString RenameContactModel::typedName() const { return BidiText::name(name_.toStdString()); }

QString RenameContactModel::currentName() const {
    // Once the sources are read they alone decide: if they hold neither name, the formatted
    // address shows even when the participant came with one.
    if (sources_) {
        if (sources_->overrideName) return BidiText::name(*sources_->overrideName);
        if (sources_->contactsName) return BidiText::name(*sources_->contactsName);
        return formatted(sources_->address);
    }
    if (participant_.contactName) return BidiText::name(*participant_.contactName);
    return formatted(participant_.address);
}

QString RenameContactModel::addressLine() const {
    const QString raw = QString::fromStdString(participant_.address);
    const QString current = currentName();
    // The title may be the address itself, formatted or raw; repeating it below would say nothing,
    // so the line then names its kind.
    if (current != formatted(participant_.address) && current != raw) return raw;
    if (raw.contains(QLatin1Char('@'))) return QStringLiteral("Email address");
    return QStringLiteral("Phone number ") + raw;
}

bool RenameContactModel::canSave() const {
    if (isSaving_) return false;
    const QString typed = typedName();
    if (typed.isEmpty()) return false;
    std::optional<std::string> existing;
    if (sources_) existing = sources_->overrideName ? sources_->overrideName : sources_->contactsName;
    if (!existing) existing = participant_.contactName;
    if (!existing) return true;
    return typed != shownName(existing);
}

void RenameContactModel::load(std::shared_ptr<archive::ArchiveReader> reader) {
    if (!reader) return;
    // The read captures the reader and a copy of the address, so the background work never touches
    // the model.
    runRead<archive::ContactNameSources>(
        this, [reader, address = participant_.address] { return reader->contactNameSources(address); },
        [this](ReadResult<archive::ContactNameSources> result) {
            if (!result.succeeded()) {
                if (isSupersededReadError(result.error)) return;
                error_ = QStringLiteral("The current name could not be read (%1).")
                             .arg(QString::fromStdString(readErrorText(result.error)));
                emit changed();
                return;
            }
            sources_ = std::make_unique<archive::ContactNameSources>(std::move(*result.value));
            const QString typed = typedName();
            // With a participant "Ann", a field still reading "Ann" takes a stored "Annie", while
            // "Bob" stays. An empty field counts as untouched too.
            const bool ownerTyped =
                !typed.isEmpty() && (!participant_.contactName || typed != shownName(participant_.contactName));
            if (!ownerTyped) name_ = shownName(sources_->overrideName ? sources_->overrideName : sources_->contactsName);
            emit changed();
        },
        executor_);
}

void RenameContactModel::save(std::optional<QString> name, ArchiveHost& host,
                              std::function<void(const std::optional<QString>& failure, bool kept)> done) {
    // Both flags are set before the host is called, because the callback clears them; set
    // afterwards, they could overwrite a result that came back at once.
    isSaving_ = true;
    waitsForMove_ = host.writesWaitForMove();
    emit changed();
    std::optional<std::string> stored;
    if (name) stored = name->toStdString();
    QPointer<RenameContactModel> self(this);
    host.rename(participant_.address, std::move(stored), [self, done = std::move(done)](std::exception_ptr error) {
        std::optional<QString> failure;
        // A name that waits for another program's hold on the archive is saved as far as the
        // owner is concerned: the application says why it waits.
        if (error && !ArchiveHost::waits(error)) {
            failure = QStringLiteral("The name could not be saved: ") + QString::fromStdString(readErrorText(error));
        }
        // The model's state is settled before `done` runs, so `done` already finds no save running
        // and the error in place.
        if (self) {
            self->isSaving_ = false;
            self->waitsForMove_ = false;
            if (failure) self->error_ = failure;
            emit self->changed();
        }
        if (done) done(failure, ArchiveHost::waits(error));
    });
}

}  // namespace cobaltmere::app
