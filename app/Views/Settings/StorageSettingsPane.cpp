/*
 * Builds the Storage pane of Settings and its Maintenance section, which turns clicks into
 * operations on one shared model and redraws from that model's state. Signals from the model, the
 * archive host, imports and live capture lead back to a few refresh methods that read current
 * values again, so the widgets hold no truth of their own. Questions that touch the disk, such as
 * whether the folder exists and how large its parts are, run as background reads whose answers are
 * applied to the pane. Rows for old copies and kept changes are rebuilt only when their list
 * differs from the one last shown.
 */
#include "Views/Settings/StorageSettingsPane.h"

#include "App/ArchiveHost.h"
#include "Import/LiveCaptureModel.h"
#include "Archive/Compaction.h"
#include "Support/ActivitySpinner.h"
#include "Support/BackgroundRead.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/LinuxWording.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Imports/ImportFlow.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Takes the family from the system's fixed font and only the size from `base`: a 10 point base at
// a scale of 0.85 gives 8.5 points. `base` must be sized in points, since a font sized in pixels
// reports -1 as its point size.
QFont storageMonospaced(const QFont& base, double scale) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF() * scale);
    return font;
}

// Returns a button without a parent, which the layout it is put into adopts. Both size policies
// are fixed, so a wide row never stretches it, and the minimum width is the text's own width plus
// 24: a label 100 pixels wide asks for at least 124.
QPushButton* plainButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Fusion's hint leaves the ellipsis touching the frame.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(text) + 24);
    return button;
}

// The text of one maintenance row. The pointers refer to string literals, which live as long as
// the program, so the table can be constexpr and a QString is made only when the row is built.
struct OperationRow {
    const char16_t* title;
    const char16_t* detail;
    const char16_t* button;
};

// The order is a contract: the position of a row here is its index in `buttons_`, and the
// constructor connects the clicks by that number. `refresh` also treats index 0, the move, apart
// from the others. Reordering rows without changing those places would put a title beside another
// operation's button.
constexpr std::array<OperationRow, 5> kOperationRows = {{
    {u"Move the archive",
     u"Copies the archive to a folder you choose, checks every attachment there, then uses the copy. The old copy "
     u"stays until you delete it.",
     u"Move Archive\u2026"},
    {u"Verify the archive",
     u"Reads every attachment again and checks it against its fingerprint, and checks the database.", u"Verify Now"},
    {u"Rebuild the search index",
     u"Builds the search index again from the archived messages. Nothing is removed from the archive.", u"Rebuild"},
    {u"Rebuild message bodies",
     u"Tries again to read every message that could not be read, using the original bytes the archive kept. Each one "
     u"that reads now gets a new version. Nothing is changed or removed.",
     u"Rebuild Bodies\u2026"},
    {u"Compact the database",
     u"Reclaims unused space in the database. A copy is made first and removed once the compacted database checks "
     u"out.",
     u"Compact\u2026"},
}};

}  // namespace

// ---- StorageOperationsSection

StorageOperationsSection::StorageOperationsSection(StorageOperationsModel& model, FolderChooser& chooser,
                                                   QWidget* owner)
    : QObject(owner), model_(model), chooser_(chooser), owner_(owner) {
    section_ = SettingsForm::section(QStringLiteral("Maintenance"));
    for (std::size_t index = 0; index < kOperationRows.size(); ++index) {
        const OperationRow& row = kOperationRows[index];
        QPushButton* button = plainButton(QString::fromUtf16(row.button));
        // Names the buttons operation0 to operation4, so the names follow the table's order too.
        button->setObjectName(QStringLiteral("operation%1").arg(index));
        buttons_[index] = button;
        QLabel* detail = nullptr;
        QWidget* label = SettingsForm::twoLines(QString::fromUtf16(row.title), QString::fromUtf16(row.detail), nullptr,
                                                &detail);
        // Never squeezed below the height its wrapped lines need.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        // A wrapped label needs more height as it gets narrower. Setting a new policy replaces the
        // label's own, height-for-width flag included, so the flag has to be given again here.
        policy.setHeightForWidth(true);
        detail->setSizePolicy(policy);
        SettingsForm::addRow(section_, SettingsForm::labelledRow(label, button));
    }
    connect(buttons_[0], &QPushButton::clicked, this, [this] {
        // The chooser runs a loop of its own: not inside the click. Its dialog hangs off the
        // window, never the pane: choosing another pane meanwhile deletes the pane, and a dialog
        // deleted under its own loop crashes. The model outlives both.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Everything the move needs is copied into locals first. Once the chooser's loop
                // runs, the pane and this section may be deleted, so no member may be read from
                // the call to `move` onward.
                QPointer<StorageOperationsModel> model(&model_);
                FolderChooser& chooser = chooser_;
                QWidget* window = owner_->window();
                model->move(chooser, window);
            },
            Qt::QueuedConnection);
    });
    // Verifying and rebuilding the index start at once, while the two operations below go through
    // `confirm` and start only if the owner agrees.
    connect(buttons_[1], &QPushButton::clicked, this, [this] { model_.verify(); });
    connect(buttons_[2], &QPushButton::clicked, this, [this] { model_.rebuildIndex(); });
    connect(buttons_[3], &QPushButton::clicked, this, [this] { confirm(Confirmation::rebuildBodies); });
    connect(buttons_[4], &QPushButton::clicked, this, [this] { confirm(Confirmation::compact); });

    // The progress, outcome and old copy rows are built once and stay in the layout. `refresh`
    // fills them and shows or hides them as the model's state asks.
    progress_ = new QWidget;
    progress_->setObjectName(QStringLiteral("storageProgress"));
    {
        auto* column = new QVBoxLayout(progress_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        progressTitle_ = SettingsForm::plain(QString());
        column->addWidget(progressTitle_);
        bar_ = new QProgressBar;
        bar_->setTextVisible(false);
        bar_->setFixedHeight(8);
        column->addWidget(bar_);
    }
    SettingsForm::addRow(section_, progress_);

    outcomeRow_ = new QWidget;
    outcomeRow_->setObjectName(QStringLiteral("storageOutcome"));
    {
        auto* line = new QHBoxLayout(outcomeRow_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        // The symbol given here is only a starting value: `refresh` sets symbol and tint together
        // from the outcome before the row is shown.
        outcomeSymbol_ = new SettingsForm::SymbolLabel(QStringLiteral("checkmark.seal.fill"), ColorToken::verifiedTint);
        outcomeText_ = SettingsForm::plain(QString());
        outcomeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(outcomeSymbol_, 0, Qt::AlignTop);
        line->addWidget(outcomeText_, 1);
    }
    SettingsForm::addRow(section_, outcomeRow_);

    // Every old copy a move left is offered, each on a row of its own.
    oldCopyRow_ = new QWidget;
    oldCopyRow_->setObjectName(QStringLiteral("storageOldCopy"));
    oldCopyList_ = new QVBoxLayout(oldCopyRow_);
    oldCopyList_->setContentsMargins(0, 0, 0, 0);
    oldCopyList_->setSpacing(8);
    SettingsForm::addRow(section_, oldCopyRow_);

    // The signal reports only later changes, so the call after it brings the widgets to the
    // model's present state. It has to come last, because `refresh` uses the buttons and all three
    // rows built above.
    connect(&model_, &StorageOperationsModel::changed, this, [this] { refresh(); });
    refresh();
}

// An open confirmation is parented to the window, not to this section, so it would stay on screen
// after the section is gone. The connection is cut before closing, because its handler uses this
// object; closing then deletes the box through the attribute `confirm` set.
StorageOperationsSection::~StorageOperationsSection() {
    if (confirmation_) {
        confirmation_->disconnect(this);
        confirmation_->close();
    }
}

// Only builds the box, with its words, buttons and colours. Showing it, its lifetime and what the
// action starts are left to `confirm`. `folder` matters only for the deletion of an old copy and
// may be empty.
QMessageBox* StorageOperationsSection::makeConfirmation(Confirmation which, QWidget* parent, const QString& folder) {
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    QString title;
    QString message;
    QString action;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    switch (which) {
    case Confirmation::compact:
        title = QStringLiteral("Compact the database?");
        action = QStringLiteral("Compact");
        message = QStringLiteral("Cobaltmere copies the database aside first, compacts it, checks it, and then removes "
                                 "the copy. This needs free space of about twice the database's size.");
        break;
    case Confirmation::rebuildBodies:
        title = QStringLiteral("Rebuild message bodies?");
        action = QStringLiteral("Rebuild Bodies");
        message = QStringLiteral("Cobaltmere decodes each unreadable message again from its original bytes. A message "
                                 "that reads now gets a new version beside the old one, which stays in the archive. A "
                                 "message that still cannot be read is left as it is.");
        break;
    case Confirmation::deleteOldCopy:
        title = QStringLiteral("Delete the old copy of the archive?");
        action = QStringLiteral("Delete Old Copy");
        role = QMessageBox::DestructiveRole;
        message = QStringLiteral("Cobaltmere checks the archive in its new place once more first, and keeps the old "
                                 "copy if anything does not match.");
        // With more than one old copy, which one goes must be plain.
        if (!folder.isEmpty()) {
            // The path goes in front of the general text, so the owner reads first which copy is
            // meant. With an empty `folder` the general text stands alone.
            message = QStringLiteral("The old copy at ") + folder + QStringLiteral(" is deleted. ") + message;
        }
        break;
    }
    box->setWindowTitle(title);
    box->setText(title);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message);
    QPushButton* act = box->addButton(action, role);
    // `confirm` recognises the agreeing button by this object name, not by its role or its label,
    // which differ between the cases. Changing the name in one place only would make the action do
    // nothing.
    act->setObjectName(QStringLiteral("confirmAction"));
    if (role == QMessageBox::DestructiveRole) {
        QPalette palette = act->palette();
        palette.setColor(QPalette::ButtonText, tokenColor(ColorToken::errorTint, palette));
        act->setPalette(palette);
    }
    // Cancel is both the default and the escape button, so pressing Enter or Escape on a box that
    // has just opened changes nothing. The action needs a deliberate choice.
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

// Asks first and starts the operation from the box's signal, so this method returns before there
// is an answer. `oldCopy` names the copy whose row was clicked; the other two confirmations leave
// it empty.
void StorageOperationsSection::confirm(Confirmation which, std::optional<std::filesystem::path> oldCopy) {
    // One confirmation at a time: a second request while a box is open is dropped, not queued.
    if (confirmation_) return;
    QString folder;
    if (which == Confirmation::deleteOldCopy) {
        // The path from the clicked row wins, and the model's own old copy is the fallback. If
        // neither exists, `folder` stays empty and the message names no path.
        if (const auto named = oldCopy ? oldCopy : model_.oldCopy()) {
            folder = StorageText::tildePath(*named, model_.host().home);
        }
    }
    QMessageBox* box = makeConfirmation(which, owner_->window(), folder);
    // The box blocks only the window it belongs to. It deletes itself on closing, so nothing here
    // has to free it after an answer.
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_ = box;
    // `oldCopy` is captured by value, because the row that supplied it may be rebuilt while the
    // question is open. The path deleted is then still the one that was passed in.
    connect(box, &QMessageBox::buttonClicked, this, [this, box, which, oldCopy](QAbstractButton* clicked) {
        // The signal comes for Cancel as well, so a button other than the action ends here without
        // touching the model.
        if (clicked->objectName() != QStringLiteral("confirmAction")) return;
        switch (which) {
        case Confirmation::compact: model_.compact(); break;
        case Confirmation::rebuildBodies: model_.rebuildBodies(); break;
        case Confirmation::deleteOldCopy: model_.deleteOldCopy(oldCopy); break;
        }
        (void)box;
    });
    box->open();
}

// Brings the whole section in line with the model and can be called at any time, as often as
// needed. The model's own signal leads here, and so do the pane's connections to the host, imports
// and live capture, which can change what may run without the model saying so.
void StorageOperationsSection::refresh() {
    const bool canOperate = model_.canOperate();
    // Moving has a condition of its own in the model; the loop below starts at 1 so as not to
    // overwrite it with the general one.
    buttons_[0]->setEnabled(model_.canMove());
    for (std::size_t index = 1; index < buttons_.size(); ++index) buttons_[index]->setEnabled(canOperate);

    const auto running = model_.progress();
    SettingsForm::setRowVisible(progress_, running.has_value());
    if (running) {
        progressTitle_->setText(running->title);
        // The bar uses a fixed scale of 1000 steps, whatever the unit or size of the total: 3 done
        // of 8 gives 375. The clamp keeps a count that runs past its total, such as 9 of 8, at
        // 1000. The test for a total above zero also keeps the division from dividing by zero.
        if (running->total > 0) {
            bar_->setRange(0, 1000);
            bar_->setValue(static_cast<int>(1000.0 * std::clamp(double(running->done) / running->total, 0.0, 1.0)));
        } else {
            // A range from 0 to 0 makes QProgressBar show a moving busy indicator, used while the
            // total is not known.
            bar_->setRange(0, 0);
        }
        QPalette palette = bar_->palette();
        palette.setColor(QPalette::Highlight, tokenColor(ColorToken::mereViolet, palette));
        bar_->setPalette(palette);
        // The bar shows no text, so the title is also given to the row as its accessible name for
        // screen readers.
        progress_->setAccessibleName(running->title);
    }

    const auto& outcome = model_.outcome();
    SettingsForm::setRowVisible(outcomeRow_, outcome.has_value());
    if (outcome) {
        outcomeText_->setText(outcome->text);
        outcomeSymbol_->set(outcome->succeeded ? QStringLiteral("checkmark.seal.fill") : QStringLiteral("xmark.octagon.fill"),
                            outcome->succeeded ? ColorToken::verifiedTint : ColorToken::errorTint);
    }

    // Must come before the loop below: it may replace the buttons in `deleteOld_`, and new ones
    // would otherwise stay enabled until the next refresh.
    showOldCopies();
    for (QPushButton* button : deleteOld_) button->setEnabled(model_.canDeleteOldCopy());
    // Rows appearing and going change the card's height; wrapped details measured for the old
    // layout would keep their old height and be cut.
    section_.rows->invalidate();
}

// Rebuilds the rows only if the list of copies has changed. `refresh` runs with each step of
// progress, and making the rows again each time would lose a text selection or a press in
// progress.
void StorageOperationsSection::showOldCopies() {
    const auto& copies = model_.oldCopies();
    SettingsForm::setRowVisible(oldCopyRow_, !copies.empty());
    if (copies == shownOldCopies_) return;
    shownOldCopies_ = copies;
    // Taking an item out of the layout passes the item to this code but not its widget, so both
    // are dealt with. The widget is hidden at once and deleted later, since this can run while a
    // signal from one of its buttons is still being handled.
    while (QLayoutItem* item = oldCopyList_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // These lists point at widgets just handed over for deletion, so they are emptied before new
    // rows are added.
    oldCopyPaths_.clear();
    deleteOld_.clear();
    for (const auto& copy : copies) {
        // A line goes before each copy except the first, so three copies get two lines.
        // `deleteOld_` grows by one per copy and is empty only for the first.
        if (!deleteOld_.empty()) {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            line->setForegroundRole(QPalette::Midlight);
            oldCopyList_->addWidget(line);
        }
        auto* stack = new QWidget;
        auto* column = new QVBoxLayout(stack);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(SettingsForm::plain(QStringLiteral("The old copy is still at")));
        QLabel* path = SettingsForm::secondary(StorageText::tildePath(copy, model_.host().home));
        path->setObjectName(QStringLiteral("oldCopyPath"));
        path->setFont(storageMonospaced(path->font(), 0.85));
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(path);
        QPushButton* button = plainButton(QStringLiteral("Delete Old Copy\u2026"));
        button->setObjectName(QStringLiteral("deleteOldCopy"));
        // The path is captured by value: the button lives longer than this loop's reference, and
        // the model may change its list in the meantime.
        connect(button, &QPushButton::clicked, this, [this, copy] { confirm(Confirmation::deleteOldCopy, copy); });
        oldCopyList_->addWidget(SettingsForm::labelledRow(stack, button));
        oldCopyPaths_.push_back(path);
        deleteOld_.push_back(button);
    }
}

// ---- StorageSettingsPane

StorageSettingsPane::StorageSettingsPane(StorageOperationsModel& model, ArchiveHost* archiveHost,
                                         FolderChooser& chooser, ReadExecutor* sizesExecutor, FileRevealer* revealer,
                                         QWidget* parent)
    : StorageSettingsPane(nullptr, &model, archiveHost, chooser, sizesExecutor, revealer, parent) {}

// For a caller without a model: this pane makes one from `host` and owns it, so the model lasts
// only as long as the pane. The other public constructor borrows a model that the caller must keep
// alive.
StorageSettingsPane::StorageSettingsPane(StorageOperationsModel::Host host, ToastCenter& toasts,
                                         ArchiveHost* archiveHost, FolderChooser& chooser,
                                         ReadExecutor* sizesExecutor, FileRevealer* revealer, QWidget* parent)
    : StorageSettingsPane(std::make_unique<StorageOperationsModel>(std::move(host), toasts), nullptr, archiveHost, chooser,
                          sizesExecutor, revealer, parent) {}

// Both public constructors end here, and exactly one of `owned` and `model` is set. `model_` is
// read from `ownedModel_`, which therefore has to be initialised first. A null executor means the
// shared pool, and a null revealer means the desktop's.
StorageSettingsPane::StorageSettingsPane(std::unique_ptr<StorageOperationsModel> owned, StorageOperationsModel* model,
                                         ArchiveHost* archiveHost, FolderChooser& chooser,
                                         ReadExecutor* sizesExecutor, FileRevealer* revealer, QWidget* parent)
    : QWidget(parent),
      ownedModel_(std::move(owned)),
      model_(ownedModel_ ? ownedModel_.get() : model),
      sizesGate_(std::make_unique<LatestReadGate>(this, sizesExecutor != nullptr ? *sizesExecutor : ReadExecutor::pool())),
      archiveHost_(archiveHost),
      revealer_(revealer != nullptr ? *revealer : FileRevealer::desktop()) {
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    // Archive location.
    SettingsForm::Section location = SettingsForm::section(QStringLiteral("Archive location"));
    {
        auto* value = new QWidget;
        auto* line = new QHBoxLayout(value);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        folder_ = new MiddleElidedLabel;
        folder_->setObjectName(QStringLiteral("archiveFolder"));
        folder_->setFont(storageMonospaced(font(), 0.92));
        folder_->setForegroundRole(QPalette::PlaceholderText);
        folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        folder_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        reveal_ = plainButton(linuxWording(QStringLiteral("Show in Finder")));
        reveal_->setObjectName(QStringLiteral("showInFolder"));
        // Shown once a worker has found something at the root.
        reveal_->setVisible(false);
        // The root is asked for at the click, not when the pane is built, so after a move the
        // button shows the new folder. The host's `root` function may itself be empty, which
        // counts as having no root.
        connect(reveal_, &QPushButton::clicked, this, [this] {
            if (const auto root = model_->host().root ? model_->host().root() : std::nullopt) revealer_.reveal({*root});
        });
        line->addWidget(folder_, 1);
        line->addWidget(reveal_, 0, Qt::AlignVCenter);
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(SettingsForm::plain(QStringLiteral("Folder")), 0, Qt::AlignVCenter);
        rowLayout->addWidget(value, 1);
        SettingsForm::addRow(location, row);
    }
    // The folder open is a copy of an archive whose changes wait for it elsewhere: said under it.
    copyRow_ = new QWidget;
    copyRow_->setObjectName(QStringLiteral("copyOfTheArchive"));
    {
        auto* line = new QHBoxLayout(copyRow_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                                      ColorToken::warningTint),
                        0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        copyText_ = SettingsForm::plain(QString());
        copyText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(copyText_);
        useThisFolder_ = plainButton(QStringLiteral("Use This Folder as the Archive"));
        useThisFolder_->setObjectName(QStringLiteral("useThisFolderAsTheArchive"));
        connect(useThisFolder_, &QPushButton::clicked, this, [this] { model_->useThisFolderAsTheArchive(); });
        column->addWidget(useThisFolder_, 0, Qt::AlignLeft);
        line->addLayout(column, 1);
    }
    SettingsForm::addRow(location, copyRow_);
    layout->addWidget(location.widget);

    // Changes an earlier launch kept that this one could not prove to be the archive's: the
    // owner saves each into the archive open, or lets it go.
    keptSection_ = SettingsForm::section(
        QStringLiteral("Changes kept by an earlier launch"),
        QStringLiteral("Cobaltmere could not tell whether these changes were made for the archive open now. Save "
                       "each in this archive, or discard it."));
    keptSection_.widget->setObjectName(QStringLiteral("keptChanges"));
    layout->addWidget(keptSection_.widget);
    // A decision about kept changes can also alter what is said about a copy of the archive, so
    // both parts are read again.
    connect(model_, &StorageOperationsModel::keptChangesChanged, this, [this] {
        showKeptChanges();
        showCopyOfTheArchive();
    });

    // Maintenance.
    section_ = std::make_unique<StorageOperationsSection>(*model_, chooser, this);
    layout->addWidget(section_->widget());
    // The operations outlive the pane: a connection, which goes with the pane, not a callback.
    connect(model_, &StorageOperationsModel::ended, this, [this] { measure(); });

    // Size.
    sizesSection_ = SettingsForm::section(QStringLiteral("Size"));
    // The order is shared with `showSizes` and `sizeText`, which address the values by index, with
    // the total last. A null symbol marks the total: it gets no icon and is set in heavier type.
    const std::array<std::pair<const char*, const char*>, 5> rows = {{
        {"Messages database", "cylinder.split.1x2"},
        {"Attachments", "photo.on.rectangle.angled"},
        {"Thumbnails (made again when needed)", "square.grid.2x2"},
        {"Import reports", "doc.text"},
        {"Total", nullptr},
    }};
    for (std::size_t index = 0; index < rows.size(); ++index) {
        auto* label = new QWidget;
        auto* line = new QHBoxLayout(label);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        QLabel* title = SettingsForm::plain(QString::fromUtf8(rows[index].first));
        auto* value = SettingsForm::plain(QString());
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setWordWrap(false);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (rows[index].second != nullptr) {
            auto* symbolFrame = new QWidget;
            // A fixed frame of 22 pixels holds each icon, so the titles start at the same place
            // although the icons differ in width.
            symbolFrame->setFixedWidth(22);
            auto* frameLine = new QHBoxLayout(symbolFrame);
            frameLine->setContentsMargins(0, 0, 0, 0);
            frameLine->addWidget(new SettingsForm::SymbolLabel(QString::fromUtf8(rows[index].second), std::nullopt),
                                 0, Qt::AlignCenter);
            line->addWidget(symbolFrame);
        } else {
            QFont bold = title->font();
            bold.setWeight(QFont::DemiBold);
            title->setFont(bold);
            value->setFont(bold);
        }
        line->addWidget(title, 1);
        sizeValues_[index] = value;
        sizeRows_[index] = SettingsForm::labelledRow(label, value);
        SettingsForm::addRow(sizesSection_, sizeRows_[index]);
    }
    // Below the rows, so the first row has no line above it once the spinner goes.
    spinner_ = new ActivitySpinner(16);
    spinner_->setObjectName(QStringLiteral("sizesSpinner"));
    sizesSection_.rows->addWidget(spinner_, 0, Qt::AlignLeft);
    layout->addWidget(sizesSection_.widget);

    // Backups of the archive.
    SettingsForm::Section backups = SettingsForm::section(QStringLiteral("Backups of the archive"));
    {
        auto* note = new QWidget;
        auto* line = new QHBoxLayout(note);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("clock.arrow.circlepath"), std::nullopt), 0,
                        Qt::AlignTop);
        QLabel* text = SettingsForm::secondary(linuxWording(
            QStringLiteral("Time Machine backs up the archive with the rest of your Mac, except thumbnails, which "
                           "Cobaltmere makes again. Keep at least one backup of the archive before you delete "
                           "anything from your iPhone.")));
        text->setObjectName(QStringLiteral("backupNote"));
        line->addWidget(text, 1);
        backups.rows->addWidget(note);
    }
    layout->addWidget(backups.widget);
    layout->addStretch(1);

    // Without a host the pane follows the model alone. With one, a new generation measures the
    // archive again, a new root refreshes the location, and changes of state, imports or capture
    // make the section ask again which operations may run.
    if (archiveHost_) {
        connect(archiveHost_, &ArchiveHost::generationChanged, this, [this] { measure(); });
        connect(archiveHost_, &ArchiveHost::rootChanged, this, [this] { refreshLocation(); });
        const auto follow = [this] { section_->refresh(); };
        connect(archiveHost_, &ArchiveHost::stateChanged, this, follow);
        // The host says again, with its state, whether the folder open is a copy.
        connect(archiveHost_, &ArchiveHost::stateChanged, this, [this] { showCopyOfTheArchive(); });
        connect(archiveHost_, &ArchiveHost::keptChangesChanged, this, [this] { showKeptChanges(); });
        connect(&archiveHost_->imports(), &ImportCoordinator::isRunningChanged, this, follow);
        // The host hands out live capture as a more general type. Its state signal can be followed
        // only if the object really is a LiveCaptureModel; otherwise the cast gives null and
        // nothing is connected.
        if (auto* live = dynamic_cast<LiveCaptureModel*>(&archiveHost_->live())) {
            connect(live, &LiveCaptureModel::stateChanged, this, follow);
        }
    }
    // First fill, after the widgets and connections exist. `showSizes` runs before there are
    // figures, which hides the size rows and shows the spinner until the measurement started last
    // brings a result.
    refreshLocation();
    showKeptChanges();
    showSizes();
    measure();
}

StorageSettingsPane::~StorageSettingsPane() = default;

// Zero bytes read as "None", not as a zero with a unit.
QString StorageSettingsPane::sizeValue(std::int64_t bytes) {
    return bytes == 0 ? QStringLiteral("None") : QString::fromStdString(archive::formatByteCount(bytes));
}

// `row` counts from 0 to 4 in the order of the size table and is not checked. Before the first
// measurement the text is empty.
QString StorageSettingsPane::sizeText(int row) const {
    return sizes_ ? sizeValues_[static_cast<std::size_t>(row)]->text() : QString();
}

// Shows the path at once and leaves the reveal button to the background answer, so until then the
// button keeps its earlier state.
void StorageSettingsPane::refreshLocation() {
    const auto root = model_->host().root ? model_->host().root() : std::nullopt;
    folder_->setFullText(root ? StorageText::tildePath(*root, model_->host().home) : QStringLiteral("Not chosen yet"));
    // Whether anything is at the root is asked on a worker: a folder on a network mount that
    // hangs would freeze the window. Only the newest answer applies.
    const std::uint64_t reading = ++locationReading_;
    if (!root) {
        reveal_->setVisible(false);
    } else {
        runRead<bool>(
            this,
            [root = *root] {
                // The overload with an error code does not throw. A path that cannot be examined
                // gives false, and the button stays hidden.
                std::error_code error;
                return std::filesystem::exists(root, error);
            },
            [this, reading](ReadResult<bool> result) {
                if (reading == locationReading_) reveal_->setVisible(result.value.value_or(false));
            });
    }
    showCopyOfTheArchive();
    section_->refresh();
}

// An empty text from the model means there is nothing to say and hides the whole row. The button
// is decided separately, so the text can stand without the offer.
void StorageSettingsPane::showCopyOfTheArchive() {
    const QString copy = model_->copyOfTheArchiveText();
    copyText_->setText(copy);
    useThisFolder_->setVisible(model_->offersUseThisFolder());
    SettingsForm::setRowVisible(copyRow_, !copy.isEmpty());
}

// Visibility is set before the comparison, so it is right even when the list is unchanged, as on
// the first call with no kept changes. Past the comparison the rows are made anew.
void StorageSettingsPane::showKeptChanges() {
    const std::vector<KeptChange> changes = model_->keptChanges();
    keptSection_.widget->setVisible(!changes.empty());
    if (changes == shownKeptChanges_) return;
    shownKeptChanges_ = changes;
    SettingsForm::clearRows(keptSection_);
    keptRows_.clear();
    for (const KeptChange& change : changes) {
        auto* stack = new QWidget;
        auto* column = new QVBoxLayout(stack);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        // A name from outside stays set apart from the words around it.
        QString said = QString::fromStdString(change.what);
        if (!change.name.empty()) said += QStringLiteral(": ") + BidiText::isolatedName(change.name);
        QLabel* what = SettingsForm::plain(said);
        what->setObjectName(QStringLiteral("keptChangeWhat"));
        what->setTextFormat(Qt::PlainText);
        column->addWidget(what);
        // The parts are gathered in a list so that the separator appears only between them.
        // Without a `whom` the line is just the time, with no dot in front.
        QStringList details;
        if (!change.whom.empty()) details << BidiText::isolatedNumber(QString::fromStdString(change.whom));
        details << (change.madeAt ? QStringLiteral("made ") + DateText::dateAndTime(*change.madeAt)
                                  : QStringLiteral("made at a time not recorded"));
        QLabel* detail = SettingsForm::caption(details.join(QStringLiteral(" · ")));
        detail->setObjectName(QStringLiteral("keptChangeDetail"));
        // Plain text keeps characters such as angle brackets in the details from being taken as
        // markup.
        detail->setTextFormat(Qt::PlainText);
        column->addWidget(detail);
        auto* buttons = new QWidget;
        auto* line = new QHBoxLayout(buttons);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        QPushButton* save = plainButton(QStringLiteral("Save in This Archive"));
        save->setObjectName(QStringLiteral("saveKeptChange"));
        // The buttons carry the change's id, not its position or a reference, so they still name
        // the right change after the list they were built from is gone.
        connect(save, &QPushButton::clicked, this, [this, id = change.id] { model_->saveKeptChange(id); });
        QPushButton* discard = plainButton(QStringLiteral("Discard"));
        discard->setObjectName(QStringLiteral("discardKeptChange"));
        connect(discard, &QPushButton::clicked, this, [this, id = change.id] { model_->discardKeptChange(id); });
        line->addWidget(save);
        line->addWidget(discard);
        QWidget* row = SettingsForm::labelledRow(stack, buttons);
        SettingsForm::addRow(keptSection_, row);
        keptRows_.push_back({row, save, discard});
    }
}

// Refreshes the location first, then reads the sizes in the background. The root is copied into
// the task, so the worker does not touch the pane or the model.
void StorageSettingsPane::measure() {
    refreshLocation();
    const auto root = model_->host().root ? model_->host().root() : std::nullopt;
    if (!root) return;
    sizesGate_->start<ArchiveSizes>([root = *root] { return ArchiveSizes::measure(root); },
                                    [this](ReadResult<ArchiveSizes> result) {
                                        // A read that yields no value leaves the last figures on
                                        // screen.
                                        if (!result.value) return;
                                        sizes_ = *result.value;
                                        showSizes();
                                    });
}

// The spinner and the size rows exclude each other: `sizes_` is empty until the first result and
// from then on the rows stay, even while a new measurement runs.
void StorageSettingsPane::showSizes() {
    spinner_->setVisible(!sizes_);
    for (QWidget* row : sizeRows_) SettingsForm::setRowVisible(row, sizes_.has_value());
    if (!sizes_) return;
    sizeValues_[0]->setText(sizeValue(sizes_->database));
    sizeValues_[1]->setText(sizeValue(sizes_->attachments));
    sizeValues_[2]->setText(sizeValue(sizes_->thumbnails));
    sizeValues_[3]->setText(sizeValue(sizes_->reports));
    // The total is computed from the measured parts and formatted directly, without `sizeValue`,
    // so an empty archive shows a formatted zero here and not "None".
    sizeValues_[4]->setText(QString::fromStdString(archive::formatByteCount(sizes_->total())));
}

}  // namespace cobaltmere::app
