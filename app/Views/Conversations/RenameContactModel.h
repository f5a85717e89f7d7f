#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Support/BackgroundRead.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cobaltmere::archive {
class ArchiveReader;
struct ContactNameSources;
}  // namespace cobaltmere::archive

namespace cobaltmere::app {

class ArchiveHost;

// One rename of an address for the whole archive: the participant, the name being typed, what
// the archive knows about the address's names (once read), and whether a save runs. The owner's
// name is a decision the archive records; the phone's contacts are never changed. GUI thread
// only; `changed` is emitted only when something did change.
class RenameContactModel final : public QObject {
    Q_OBJECT
public:
    explicit RenameContactModel(archive::Participant participant, ReadExecutor& executor = ReadExecutor::pool(),
                                QObject* parent = nullptr);
    ~RenameContactModel() override;

    const archive::Participant& participant() const { return participant_; }
    // The name field; starts as the participant's name, or empty.
    const QString& name() const { return name_; }
    void setName(const QString& name);
    // Null until read.
    const archive::ContactNameSources* sources() const { return sources_.get(); }
    bool isSaving() const { return isSaving_; }
    // The running save waits for a move of the archive to end before it is written, as every
    // decision made during a move does.
    bool waitsForMove() const { return isSaving_ && waitsForMove_; }
    const std::optional<QString>& error() const { return error_; }

    // The name the archive shows for the address now: with sources, the owner's name, else the
    // contacts name, else the formatted address; before them, the participant's name, else the
    // formatted address.
    QString currentName() const;
    // The raw address when the title shows a name; else "Email address" or "Phone number " and
    // the raw address.
    QString addressLine() const;
    // A typed name with something that shows, differing from the name in force, while no save
    // runs.
    bool canSave() const;
    // The name field cleaned as a name from outside is (NameText::cleanedName: what draws
    // nothing and what would reorder the text around it dropped, white space folded, trimmed):
    // empty when nothing in it shows, and then it is no name.
    QString typedName() const;

    // Reads the name sources; without a reader nothing happens. Text typed before they arrive
    // stays; a field still holding the participant's own name takes the name in force (or
    // empties). A failure sets error to "The current name could not be read (…)." and changes
    // nothing else.
    void load(std::shared_ptr<archive::ArchiveReader> reader);
    // Records `name` (none removes the owner's name) through the host. `done` gets nothing when
    // the archive recorded it, or when it waits for a hold on the archive (`kept`, the host's
    // sentence says why); after a failure, the error it also sets, "The name could not be
    // saved: …". It is called also when the model has gone meanwhile.
    void save(std::optional<QString> name, ArchiveHost& host,
              std::function<void(const std::optional<QString>& failure, bool kept)> done);

signals:
    void changed();

private:
    const archive::Participant participant_;
    ReadExecutor& executor_;
    QString name_;
    std::unique_ptr<archive::ContactNameSources> sources_;
    bool isSaving_ = false;
    bool waitsForMove_ = false;
    std::optional<QString> error_;
};

}  // namespace cobaltmere::app
