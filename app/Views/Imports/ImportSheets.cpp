/*
 * Builds two window-modal sheets for an import: one asks for an encrypted backup's password, the
 * other lets the owner pick a backup. The password sheet shares a model with its creator: input
 * goes into the model, a callback starts the unlock, and the model's signals lead to follow, which
 * redraws the state. The picker lists its backups through a row delegate and hands the chosen one
 * to a callback. In both, reject is the owner's way out and reports the cancellation, while
 * dismiss closes without reporting it.
 */
#include "Views/Imports/ImportSheets.h"

#include "Import/BackupLocation.h"
#include "Support/ActivitySpinner.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/LinuxWording.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Imports/ImportWording.h"
#include "Views/Imports/SecondaryText.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

QLabel* sheetLabel(QWidget* parent, int pixelSize, bool semibold = false) {
    auto* label = new QLabel(parent);
    // Device names come from the backup: never markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    if (semibold) font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// Secondary texts are marked so a change of appearance can colour them again.
void setSecondary(QLabel* label) { markSecondary(label, isDarkAppearance(label->palette())); }

// follow shows one of these two under the Remember box: kRememberSentence while remembering is on,
// kEncryptedSentence while it is off.
const QString kEncryptedSentence = QStringLiteral("The password is used once to unlock the backup and then forgotten.");
const QString kRememberSentence = linuxWording(
    QStringLiteral("Saved in your login Keychain after it unlocks the backup, so the next import of this iPhone does "
                   "not ask. Remove it any time in Settings, Import."));

}  // namespace

// Widgets are built from top to bottom, then filled from the model, then connected; paintSymbols
// and follow come last because they need the widgets to exist. onUnlock is called without a check
// and must hold a function, while onCancel may be empty.
PasswordSheet::PasswordSheet(std::shared_ptr<PasswordSheetModel> model, std::function<void()> onUnlock,
                             std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), onUnlock_(std::move(onUnlock)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("passwordSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Backup Password"));
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The dialog keeps to its layout's size hint: it grows when follow shows the error row,
    // shrinks when the row is hidden, and cannot be resized by hand.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 24, 24, 12);
    header->setSpacing(12);
    symbol_ = new QLabel(this);
    symbol_->setFixedWidth(40);
    symbol_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    header->addWidget(symbol_, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = sheetLabel(this, 15, true);
    title->setText(QStringLiteral("This backup is encrypted"));
    prompt_ = sheetLabel(this, 13);
    prompt_->setObjectName(QStringLiteral("passwordPrompt"));
    prompt_->setWordWrap(true);
    prompt_->setText(passwordPrompt(model_->backup()));
    setSecondary(prompt_);
    titles->addWidget(title);
    titles->addWidget(prompt_);
    header->addLayout(titles, 1);
    column->addLayout(header);

    auto* form = new QVBoxLayout;
    form->setContentsMargins(24, 0, 24, 12);
    form->setSpacing(6);
    auto* group = new QFrame(this);
    group->setFrameShape(QFrame::StyledPanel);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(12, 10, 12, 10);
    groupLayout->setSpacing(8);
    field_ = new QLineEdit(group);
    field_->setObjectName(QStringLiteral("passwordField"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText(QStringLiteral("Backup password"));
    field_->setAccessibleName(QStringLiteral("Backup password"));
    field_->setAccessibleDescription(
        linuxWording(QStringLiteral("The password you chose when you turned on Encrypt local backup in Finder")));
    groupLayout->addWidget(field_);
    errorRow_ = new QWidget(group);
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(6);
    errorIcon_ = new QLabel(errorRow_);
    error_ = sheetLabel(errorRow_, 12);
    error_->setObjectName(QStringLiteral("passwordError"));
    error_->setWordWrap(true);
    errorLayout->addWidget(errorIcon_, 0, Qt::AlignTop);
    errorLayout->addWidget(error_, 1);
    groupLayout->addWidget(errorRow_);
    form->addWidget(group);
    auto* footer = sheetLabel(this, 11);
    footer->setWordWrap(true);
    footer->setText(linuxWording(QStringLiteral("This is the password you set with Encrypt local backup in Finder, not "
                                                "your iPhone passcode or Apple Account password.")));
    setSecondary(footer);
    form->addWidget(footer);

    auto* rememberGroup = new QFrame(this);
    rememberGroup->setFrameShape(QFrame::StyledPanel);
    auto* rememberLayout = new QVBoxLayout(rememberGroup);
    rememberLayout->setContentsMargins(12, 10, 12, 10);
    rememberLayout->setSpacing(2);
    remember_ = new QCheckBox(linuxWording(QStringLiteral("Remember in Keychain")), rememberGroup);
    remember_->setObjectName(QStringLiteral("rememberBox"));
    rememberDetail_ = sheetLabel(rememberGroup, 11);
    rememberDetail_->setWordWrap(true);
    rememberDetail_->setIndent(22);
    setSecondary(rememberDetail_);
    rememberLayout->addWidget(remember_);
    rememberLayout->addWidget(rememberDetail_);
    form->addSpacing(6);
    form->addWidget(rememberGroup);
    column->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(24, 4, 24, 20);
    buttons->setSpacing(8);
    assuranceIcon_ = new QLabel(this);
    auto* assurance = sheetLabel(this, 11);
    assurance->setText(linuxWording(QStringLiteral("The password never leaves this Mac.")));
    assurance->setWordWrap(true);
    setSecondary(assurance);
    buttons->addWidget(assuranceIcon_);
    buttons->addWidget(assurance);
    buttons->addStretch(1);
    spinner_ = new ActivitySpinner(16, this);
    spinner_->setAccessibleName(QStringLiteral("Unlocking the backup"));
    // The sheet keeps its width while it unlocks: the spinner's place is kept when it is hidden,
    // and Unlock is as wide as Unlocking.
    QSizePolicy spinnerPolicy = spinner_->sizePolicy();
    spinnerPolicy.setRetainSizeWhenHidden(true);
    spinner_->setSizePolicy(spinnerPolicy);
    buttons->addWidget(spinner_);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would then
    // take Return from Unlock.
    cancel_->setAutoDefault(false);
    unlock_ = new QPushButton(QStringLiteral("Unlock"), this);
    unlock_->setObjectName(QStringLiteral("unlockButton"));
    unlock_->setDefault(true);
    applyPrimaryActionStyle(unlock_);
    {
        // Measured after applyPrimaryActionStyle, so the hint reflects the style. If Unlock asked
        // for 80 pixels and Unlocking for 98, the minimum would be 98 under either text.
        const QString shown = unlock_->text();
        unlock_->setText(QStringLiteral("Unlocking"));
        const int widest = unlock_->sizeHint().width();
        unlock_->setText(shown);
        unlock_->setMinimumWidth(widest);
    }
    buttons->addWidget(cancel_);
    buttons->addWidget(unlock_);
    column->addLayout(buttons);

    field_->setText(model_->password());
    remember_->setChecked(model_->remember());
    // Each keystroke tells the model only whether something is typed: the text is read once.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setTyped(!text.isEmpty()); });
    // Return in the field and a click on Unlock share this path, and canUnlock is asked afresh
    // each time. An empty field skips takePassword, so onUnlock_ then runs with what the model
    // already holds.
    const auto unlock = [this] {
        if (!model_->canUnlock()) return;
        if (!field_->text().isEmpty()) {
            // The field lets go of its text first, so the model's copy is the only one it wipes.
            QString typed = field_->text();
            // QString copies share one buffer. While the field still held the text, a write
            // through typed would detach into a new buffer and leave the field's untouched.
            field_->clear();
            model_->takePassword(std::move(typed));
        }
        onUnlock_();
    };
    connect(field_, &QLineEdit::returnPressed, this, unlock);
    connect(unlock_, &QPushButton::clicked, this, unlock);
    connect(cancel_, &QPushButton::clicked, this, &PasswordSheet::reject);
    connect(remember_, &QCheckBox::toggled, this, [this](bool on) { model_->setRemember(on); });
    // connect needs a plain pointer. model_ keeps the object alive for the sheet, and passing this
    // as context ends the connections when the sheet goes, even if others still hold the model.
    PasswordSheetModel* raw = model_.get();
    // With no password in the model, hasTyped is what tells text being entered from text already
    // taken; without that test a signal in the middle of typing would clear the field.
    connect(raw, &PasswordSheetModel::passwordChanged, this, [this] {
        // The coordinator empties the model the moment it takes the password: so does the field.
        if (model_->password().isEmpty() && !model_->hasTyped() && !field_->text().isEmpty()) field_->clear();
        follow();
    });
    connect(raw, &PasswordSheetModel::rememberChanged, this, &PasswordSheet::follow);
    connect(raw, &PasswordSheetModel::isUnlockingChanged, this, &PasswordSheet::follow);
    connect(raw, &PasswordSheetModel::errorChanged, this, [this] {
        follow();
        // A new error: the owner types the next try at once.
        if (model_->error()) field_->setFocus(Qt::OtherFocusReason);
    });
    paintSymbols();
    follow();
}

// Brings the controls into line with the model and can be run any number of times. While a try is
// under way the field, the box and Cancel are disabled; canUnlock alone decides about Unlock.
void PasswordSheet::follow() {
    const bool unlocking = model_->isUnlocking();
    field_->setEnabled(!unlocking);
    remember_->setEnabled(!unlocking);
    // A changed box emits toggled, which calls setRemember with the value the model already has;
    // the comparison keeps an unchanged box out of that round trip.
    if (remember_->isChecked() != model_->remember()) remember_->setChecked(model_->remember());
    rememberDetail_->setText(model_->remember() ? kRememberSentence : kEncryptedSentence);
    cancel_->setEnabled(!unlocking);
    unlock_->setText(unlocking ? QStringLiteral("Unlocking") : QStringLiteral("Unlock"));
    unlock_->setEnabled(model_->canUnlock());
    spinner_->setVisible(unlocking);
    const auto& error = model_->error();
    errorRow_->setVisible(error.has_value());
    const QString errorText = error ? linuxWording(QString::fromStdString(*error)) : QString();
    error_->setText(errorText);
    error_->setAccessibleName(error ? QStringLiteral("Error: ") + errorText : QString());
    // Enabling after a try gives the field back its focus only if asked; keep it there.
    if (!unlocking && isVisible() && !field_->hasFocus() && focusWidget() == nullptr) field_->setFocus();
}

// The pixmaps are drawn in fixed colours, so a change between light and dark means drawing them
// again. The constructor and changeEvent both come here.
void PasswordSheet::paintSymbols() {
    const bool dark = isDarkAppearance(palette());
    const qreal ratio = devicePixelRatioF();
    symbol_->setPixmap(symbolPixmap(QStringLiteral("lock.iphone"), 30, tokenColor(ColorToken::mereViolet, dark), ratio));
    errorIcon_->setPixmap(
        symbolPixmap(QStringLiteral("xmark.octagon.fill"), 14, tokenColor(ColorToken::errorTint, dark), ratio));
    // Copying the label's palette first keeps its other roles. Setting it notifies error_, not the
    // dialog, so changeEvent does not call back into this method.
    QPalette errorPalette = error_->palette();
    errorPalette.setColor(QPalette::WindowText, tokenColor(ColorToken::errorTint, dark));
    error_->setPalette(errorPalette);
    assuranceIcon_->setPixmap(
        symbolPixmap(QStringLiteral("lock.fill"), 11, systemColors(dark).secondaryLabel, ratio));
    recolourSecondaryTexts(*this);
}

void PasswordSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
}

void PasswordSheet::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) paintSymbols();
    QDialog::changeEvent(event);
}

// Cancel, Escape and the window's close button lead here. After dismiss the sheet closes without
// asking; during a try nothing happens; otherwise onCancel_ is told before the sheet closes.
void PasswordSheet::reject() {
    if (dismissing_) {
        QDialog::reject();
        return;
    }
    // A try under way cannot be abandoned half-way: the sheet stays until the answer.
    if (model_->isUnlocking()) return;
    if (onCancel_) onCancel_();
    // onCancel_ may itself have called dismiss, which has already closed the sheet; the second
    // look at the flag avoids rejecting twice.
    if (!dismissing_) QDialog::reject();
}

// Closes the sheet for the program: onCancel_ is not called and a try under way does not hold it
// open. The flag is set before closing so that reject and closeEvent let it through.
void PasswordSheet::dismiss() {
    dismissing_ = true;
    QDialog::reject();
}

// QDialog::closeEvent calls reject for a visible dialog, which covers the ordinary close. While
// unlocking, the event is refused here and the window stays.
void PasswordSheet::closeEvent(QCloseEvent* event) {
    if (!dismissing_ && model_->isUnlocking()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

namespace {

constexpr int kUdidRole = Qt::UserRole + 1;
constexpr int kDetailsRole = Qt::UserRole + 2;
constexpr int kEncryptedRole = Qt::UserRole + 3;

// One backup: the phone symbol, the device name over its details, a lock when encrypted.
class BackupRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Giving all rows the same size is what allows setUniformItemSizes on the list. The width is
    // nominal: paint works from the rectangle the view gives it.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, 46}; }

    // Draws the background first, then the symbol and lock, then two lines of text in the width
    // that remains. The painter is the view's and serves other rows too, so save and restore
    // bracket the changes made to it.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        const bool dark = isDarkAppearance(option.palette);
        const SystemColors& colors = systemColors(dark);
        const bool selected = option.state & QStyle::State_Selected;
        if (selected) {
            painter->fillRect(option.rect, colors.selection);
        } else if (index.row() % 2 == 1) {
            painter->fillRect(option.rect, dark ? QColor(255, 255, 255, 10) : QColor(0, 0, 0, 8));
        }
        const QColor primary = selected ? colors.selectedText : colors.label;
        const QColor secondary = selected ? colors.selectedText : colors.secondaryLabel;
        const QRect row = option.rect.adjusted(12, 4, -12, -4);
        const qreal ratio = painter->device()->devicePixelRatioF();
        painter->drawPixmap(QRect(row.left() + 2, row.center().y() - 11, 22, 22),
                            symbolPixmap(QStringLiteral("iphone"), 22, secondary, ratio));
        int right = row.right();
        if (index.data(kEncryptedRole).toBool()) {
            painter->drawPixmap(QRect(right - 14, row.center().y() - 7, 14, 14),
                                symbolPixmap(QStringLiteral("lock.fill"), 14, secondary, ratio));
            // 14 pixels for the lock and 8 of space; without the shift a long name would run under
            // the lock.
            right -= 22;
        }
        const int textLeft = row.left() + 28 + 12;
        QFont name = option.font;
        name.setPixelSize(13);
        name.setWeight(QFont::Medium);
        QFont callout = option.font;
        callout.setPixelSize(12);
        const QFontMetrics nameMetrics(name);
        const QFontMetrics calloutMetrics(callout);
        // The two lines are centred as one block. With heights of 16 and 15 the total is 33, so
        // around a center of 22 the name starts at 6 and the details at 24.
        const int total = nameMetrics.height() + 2 + calloutMetrics.height();
        int y = row.center().y() - total / 2;
        // With a view rectangle 400 pixels wide at x 0, the text starts at 52 and right is 387,
        // leaving 335 pixels, or 313 beside a lock. Longer text is cut with an ellipsis.
        const int width = right - textLeft;
        painter->setFont(name);
        painter->setPen(primary);
        painter->drawText(QRect(textLeft, y, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
        y += nameMetrics.height() + 2;
        painter->setFont(callout);
        painter->setPen(secondary);
        painter->drawText(QRect(textLeft, y, width, calloutMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          calloutMetrics.elidedText(index.data(kDetailsRole).toString(), Qt::ElideRight, width));
        painter->restore();
    }
};

}  // namespace

// An item carries the udid, not the descriptor; importSelected finds the descriptor in backups_ by
// it. onImport must hold a function, while onCancel may be empty.
BackupPickerSheet::BackupPickerSheet(std::vector<backupkit::BackupDescriptor> backups,
                                     std::function<void(const backupkit::BackupDescriptor&)> onImport,
                                     std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), backups_(std::move(backups)), onImport_(std::move(onImport)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("backupPickerSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Choose a Backup"));
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = sheetLabel(this, 15, true);
    title->setText(QStringLiteral("Choose a backup to import"));
    auto* subtitle = sheetLabel(this, 13);
    subtitle->setWordWrap(true);
    subtitle->setText(QStringLiteral("Every message from each backup is kept in one archive, merged by conversation."));
    setSecondary(subtitle);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    column->addLayout(titles);

    model_ = new QStandardItemModel(this);
    for (const auto& backup : backups_) {
        auto* item = new QStandardItem(backup.deviceName ? QString::fromStdString(*backup.deviceName)
                                                         : QStringLiteral("iPhone"));
        // Standard items are editable by default, and a double-click could open an editor on the
        // name besides activating the row.
        item->setEditable(false);
        item->setData(QString::fromStdString(backup.udid), kUdidRole);
        item->setData(pickerDetails(backup), kDetailsRole);
        item->setData(backup.isEncrypted, kEncryptedRole);
        QString reading = item->text() + QStringLiteral(", ") + pickerDetails(backup);
        if (backup.isEncrypted) reading += QStringLiteral(", Encrypted");
        item->setData(reading, Qt::AccessibleTextRole);
        item->setData(backup.isEncrypted ? QStringLiteral("Encrypted") : QString(), Qt::ToolTipRole);
        model_->appendRow(item);
    }
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("backupList"));
    list_->setModel(model_);
    // The view does not take ownership of a delegate; having list_ as parent is what frees it.
    list_->setItemDelegate(new BackupRowDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setMinimumHeight(160);
    column->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    import_ = new QPushButton(QStringLiteral("Import"), this);
    import_->setObjectName(QStringLiteral("importButton"));
    import_->setDefault(true);
    applyPrimaryActionStyle(import_);
    buttons->addWidget(cancel_);
    buttons->addWidget(import_);
    column->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &BackupPickerSheet::reject);
    connect(import_, &QPushButton::clicked, this, &BackupPickerSheet::importSelected);
    // Activation, such as Enter or a double-click on a row, does not pass through the button, so
    // importSelected checks the permission itself.
    connect(list_, &QListView::activated, this, [this] { importSelected(); });
    // setModel created this selection model, so the connection has to come after it. Passing
    // importAllowed_ back in leaves the permission as it was but makes the button look at the
    // selection again.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { setImportAllowed(importAllowed_); });
    // The first backup is chosen as the sheet appears, so Return imports it.
    if (model_->rowCount() > 0) list_->setCurrentIndex(model_->index(0, 0));
    // An empty list brings no selection signal, and this call is then what disables Import.
    setImportAllowed(importAllowed_);
}

void BackupPickerSheet::setImportAllowed(bool allowed) {
    importAllowed_ = allowed;
    import_->setEnabled(allowed && !selection().isEmpty());
    import_->setToolTip(allowed ? QString() : QStringLiteral("An import is running. Import this backup when it finishes."));
}

// Selection is limited to one row, so the first index is the whole answer. No selection gives an
// empty string, which setImportAllowed and importSelected both test for.
QString BackupPickerSheet::selection() const {
    const QModelIndexList chosen = list_->selectionModel()->selectedIndexes();
    if (chosen.isEmpty()) return {};
    return chosen.first().data(kUdidRole).toString();
}

// The sheet does not close itself after the callback; that is left to onImport_. The return
// follows the call directly, so the loop does not touch backups_ again.
void BackupPickerSheet::importSelected() {
    const std::string udid = selection().toStdString();
    if (udid.empty() || !importAllowed_) return;
    for (const auto& backup : backups_) {
        if (backup.udid == udid) {
            onImport_(backup);
            return;
        }
    }
}

void BackupPickerSheet::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) recolourSecondaryTexts(*this);
    QDialog::changeEvent(event);
}

// This sheet has no try to wait for, so it closes whenever asked; onCancel_ hears of it first
// unless dismiss was called.
void BackupPickerSheet::reject() {
    if (!dismissing_ && onCancel_) onCancel_();
    QDialog::reject();
}

// The flag keeps a later reject, for instance from a close event, from calling onCancel_ once the
// program has closed the sheet itself.
void BackupPickerSheet::dismiss() {
    dismissing_ = true;
    QDialog::reject();
}

}  // namespace cobaltmere::app
