#pragma once

#include "Names/NamesModel.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace cobaltmere::app {

class ArchiveHost;

// The Names sheet's own state while it is shown, apart from its widgets: the row being edited
// and its text, whether the owner asked for the find-names panel, and the outcome line with its
// 4-second timer; and the four decisions, written through the names model, each saying its
// outcome. The suggestions themselves are the names model's. GUI thread only; the host must
// outlive it.
class NamesSheetModel final : public QObject {
    Q_OBJECT
public:
    using Group = NamesModel::Group;
    static constexpr int kSayMilliseconds = 4000;

    // What the content area shows, the first that applies.
    enum class Content { failed, loading, list, empty };

    NamesSheetModel(ArchiveHost& host, std::optional<std::string> focusKey, QObject* parent = nullptr);

    NamesModel& names() const { return names_; }
    const std::optional<std::string>& focusKey() const { return focusKey_; }
    const std::optional<std::string>& editingKey() const { return editingKey_; }
    const QString& editText() const { return editText_; }
    void setEditText(QString text);
    bool showStartPanel() const { return showStartPanel_; }
    void setShowStartPanel(bool shown);
    const std::optional<QString>& status() const { return status_; }

    // Derived each time from the names model.
    Content content() const;
    // The panel shows while asked for, or while a pass is anything but idle.
    bool showsPanel() const;
    // The header's "Find Names…": no panel asked for, the run idle, at least one group.
    bool showsFindButton() const;
    // The empty state's "Find Names…": the run idle and no panel asked for.
    bool showsEmptyFindButton() const;
    QString subtitle() const;
    QString emptyDescription() const;
    std::int64_t exactMatchCount() const;
    // The footer's sentence and whether it is the write error, the outcome, or the hint.
    enum class FooterKind { writeError, status, hint };
    FooterKind footerKind() const;
    QString footerText() const;

    // When the sheet comes on screen: the panel when the navigation asked for finding.
    void shown(bool opensFinding);
    // Loads the groups unless the model holds this generation already; `force` for Try Again.
    void load(bool force);

    // The decisions. Each writes through the names model and says its outcome when it was stored.
    void accept(const Group& group);
    void beginEdit(const Group& group);
    void cancelEdit();
    // The edited text as the name, cleaned (editedName); a text of which nothing shows, or any
    // text while a decision is being written, does nothing at all.
    void saveEdit(const Group& group);
    // A name the owner typed, cleaned as a name from outside is (NameText::cleanedName): empty
    // when nothing in it shows.
    static QString editedName(const QString& text);
    void reject(const Group& group);
    void acceptAllExact();

    // Shows `message` as the outcome at once and clears it 4 s later unless another has
    // replaced it.
    void say(QString message);

    // The row whose decision is being written (by its handle key), and whether that decision
    // waits for the archive's move to end: the row pressed shows it in place of its buttons.
    const std::optional<std::string>& pendingKey() const { return pendingKey_; }
    bool pendingWaitsForMove() const { return pendingWaitsForMove_; }
    // The row's words for it.
    static QString pendingText(bool waitsForMove);

signals:
    void editingChanged();
    void editTextChanged();
    void showStartPanelChanged();
    void statusChanged();
    // pendingKey or pendingWaitsForMove changed.
    void pendingChanged();
    // Anything the derived values read changed (the names model's groups, states, writes).
    void namesChanged();

private:
    // What to say after a decision: `saved`, or the host's sentence when it waits.
    QString keptOr(const QString& saved) const;
    void setStatus(std::optional<QString> status);
    // Marks `group`'s row as written now; the returned call, made when the write has ended,
    // clears the mark.
    std::function<void()> markPending(const Group& group);

    ArchiveHost& host_;
    NamesModel& names_;
    const std::optional<std::string> focusKey_;
    std::optional<std::string> editingKey_;
    QString editText_;
    bool showStartPanel_ = false;
    std::optional<QString> status_;
    std::optional<std::string> pendingKey_;
    bool pendingWaitsForMove_ = false;
};

}  // namespace cobaltmere::app
