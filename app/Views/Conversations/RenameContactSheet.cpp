/*
 * Builds the rename dialog and keeps it in step with its model. Edits go to the model, the model's
 * `changed` signal leads to `follow`, and `follow` writes the whole visible state back into the
 * widgets. The name sources are loaded on the first show, after the signals are connected. A save
 * reports back through a callback that may outlive the dialog, so that callback holds a guarded
 * pointer to the sheet and reaches the toasts separately.
 */
#include "Views/Conversations/RenameContactSheet.h"

#include "App/ArchiveHost.h"
#include "Archive/Reader/ContactNames.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/NameField.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Conversations/ConversationAvatar.h"

#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // Names and addresses come from the archive: never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

RenameContactSheet::RenameContactSheet(RenameContactModel* model, ArchiveHost& host, ToastCenter& toasts,
                                       QWidget* parent)
    : QDialog(parent), model_(model), host_(host), toasts_(toasts) {
    // As a child the model is deleted with the sheet, even during a save; the model's own callback
    // allows for that.
    model_->setParent(this);
    setObjectName(QStringLiteral("renameSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Rename"));
    // `follow` works out the title's room from this layout: 440 less 48 for the two side margins,
    // 36 for the avatar and 12 for the header's spacing leaves 344 pixels. A change to any of
    // these must be made there as well.
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    avatar_ = new ConversationAvatar(model_->currentName(), QString::fromStdString(model_->participant().address),
                                     false, 36, this);
    header->addWidget(avatar_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = plainLabel(this);
    QFont headline = title_->font();
    headline.setPixelSize(14);
    headline.setWeight(QFont::DemiBold);
    title_->setFont(headline);
    address_ = plainLabel(this);
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont callout = address_->font();
    callout.setPixelSize(12);
    address_->setFont(callout);
    titles->addWidget(title_);
    titles->addWidget(address_);
    header->addLayout(titles, 1);
    column->addLayout(header);
    column->addSpacing(16);

    auto* form = new QFrame(this);
    form->setObjectName(QStringLiteral("renameForm"));
    form->setFrameShape(QFrame::StyledPanel);
    form->setFixedHeight(104);
    auto* formLayout = new QFormLayout(form);
    formLayout->setContentsMargins(12, 18, 12, 18);
    formLayout->setVerticalSpacing(18);
    nameField_ = new QLineEdit(form);
    nameField_->setObjectName(QStringLiteral("nameField"));
    nameField_->setPlaceholderText(QStringLiteral("Name to show"));
    nameField_->setAccessibleName(QStringLiteral("Name"));
    NameField::readLeftToRight(*nameField_);
    nameField_->setText(model_->name());
    formLayout->addRow(nameField_);
    contacts_ = plainLabel(form);
    formLayout->addRow(QStringLiteral("In Contacts"), contacts_);
    column->addWidget(form);
    column->addSpacing(6);

    explanation_ = plainLabel(this);
    explanation_->setText(
        QStringLiteral("The new name shows in every conversation, in search and in exports. "
                       "Your iPhone's contacts are not changed."));
    explanation_->setWordWrap(true);
    explanation_->setFont(callout);
    column->addWidget(explanation_);

    // Icon, text and the 8 pixels above them sit in one widget, so hiding it takes away the gap
    // too.
    errorRow_ = new QWidget(this);
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 8, 0, 0);
    errorLayout->setSpacing(6);
    errorIcon_ = new QLabel(errorRow_);
    error_ = plainLabel(errorRow_);
    error_->setWordWrap(true);
    error_->setFont(callout);
    errorLayout->addWidget(errorIcon_, 0, Qt::AlignTop);
    errorLayout->addWidget(error_, 1);
    column->addWidget(errorRow_);
    column->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    removeButton_ = new QPushButton(this);
    removeButton_->setObjectName(QStringLiteral("removeButton"));
    removeButton_->setToolTip(QStringLiteral("Remove your name for this address"));
    // Buttons in a dialog are auto-default unless told otherwise, and a focused one would then
    // take Return. Turning this off here and on Cancel leaves Return to Rename.
    removeButton_->setAutoDefault(false);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setAutoDefault(false);
    renameButton_ = new QPushButton(QStringLiteral("Rename"), this);
    renameButton_->setObjectName(QStringLiteral("renameButton"));
    renameButton_->setDefault(true);
    buttons->addWidget(removeButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(renameButton_);
    column->addLayout(buttons);

    // `textEdited` fires for the user's edits but not for `setText`, so `follow` can write the
    // field without sending the text back to the model.
    connect(nameField_, &QLineEdit::textEdited, model_, &RenameContactModel::setName);
    // Return in the field can reach both this signal and the default button. `canSave` is false
    // while a save runs, so the second does not start another.
    connect(nameField_, &QLineEdit::returnPressed, this, [this] {
        if (model_->canSave()) save(model_->typedName());
    });
    connect(renameButton_, &QPushButton::clicked, this, [this] {
        if (model_->canSave()) save(model_->typedName());
    });
    // Removal has no typed text to judge, so it skips `canSave` and relies on the check at the
    // start of `save`.
    connect(removeButton_, &QPushButton::clicked, this, [this] { save(std::nullopt); });
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(model_, &RenameContactModel::changed, this, &RenameContactSheet::follow);
    // Nothing has emitted `changed` yet, so the first state is filled in by hand.
    follow();
}

void RenameContactSheet::save(std::optional<QString> name) {
    if (model_->isSaving()) return;
    // The sentence is put together before the save starts, while a removal can still name what is
    // being removed: "Annie shows its original name again". The callback keeps its own copy.
    const QString saved = name ? QStringLiteral("Renamed to ") + *name
                               : model_->currentName() + QStringLiteral(" shows its original name again");
    QPointer<RenameContactSheet> self(this);
    // Captured apart from `self`, because a toast must still be posted when the sheet is gone and
    // its members with it.
    ToastCenter* toasts = &toasts_;
    model_->save(name, host_, [self, toasts, saved](const std::optional<QString>& failure, bool kept) {
        // On failure the sheet stays open with the typed name. The model has already emitted
        // `changed`, so the error row is filled before this runs.
        if (failure) {
            // Shown in the sheet while it is open; a sheet that closed during a move cannot show it.
            if (!self || !self->isVisible()) toasts->post(*failure, Toast::Kind::failure, 6);
            return;
        }
        // Kept to be written once the archive can be reached: the application's toast says so,
        // and the sheet has nothing more to wait for.
        if (kept) {
            if (self) self->accept();
            return;
        }
        // A save that finishes after Cancel, or once the move it waited for has ended, still tells
        // its outcome.
        toasts->post(saved, Toast::Kind::success, 3);
        if (self) self->accept();
    });
    // While the archive is being moved the name is written when the move ends: it is accepted
    // now, and nothing modal waits for the move meanwhile.
    if (model_->waitsForMove()) {
        toasts_.post(saved + QStringLiteral(". Saved when the move ends."), Toast::Kind::info, 4);
        accept();
    }
}

void RenameContactSheet::reject() {
    // A save under way cannot be taken back: the sheet closes once the host has written or kept
    // it, which it does within its look's limit.
    if (model_->isSaving() && !model_->waitsForMove()) return;
    QDialog::reject();
}

void RenameContactSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can get more than one show event; without the flag each would read the sources
    // again and pull the focus back to the name field.
    if (loaded_) return;
    loaded_ = true;
    model_->load(host_.reader());
    nameField_->setFocus(Qt::OtherFocusReason);
}

void RenameContactSheet::changeEvent(QEvent* event) {
    // The label colours and the error icon are fixed when `follow` runs, so a switch between light
    // and dark needs another run.
    if (event->type() == QEvent::PaletteChange) follow();
    QDialog::changeEvent(event);
}

void RenameContactSheet::follow() {
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    const QString current = model_->currentName();
    const QString typed = model_->typedName();
    // The avatar previews the name being typed, while the title keeps the name in force until a
    // save.
    avatar_->setName(typed.isEmpty() ? current : typed);
    const QString title = QStringLiteral("Rename ") + BidiText::isolated(current);
    // A tooltip has no plain-text setting as the labels do, and Qt shows text that looks like
    // markup as rich text, so the name is escaped.
    title_->setToolTip(title.toHtmlEscaped());
    // Long names are cut in the middle, where they differ least.
    title_->setText(BidiText::lineOf(title, 0, title_->fontMetrics().elidedText(title, Qt::ElideMiddle, kWidth - 48 - 36 - 12)));
    address_->setText(model_->addressLine());
    QPalette secondary = address_->palette();
    secondary.setColor(QPalette::WindowText, colors.secondaryLabel);
    address_->setPalette(secondary);
    explanation_->setPalette(secondary);
    // `setText` moves the cursor to the end, so it is called only when the texts differ; otherwise
    // typing in the middle of a name would throw the cursor out at each key. The comparison uses
    // the uncleaned `name`, so a space just typed after "Ann" is not taken away before the surname
    // follows.
    if (nameField_->text() != model_->name()) nameField_->setText(model_->name());

    const archive::ContactNameSources* sources = model_->sources();
    QPalette contactsPalette = contacts_->palette();
    if (sources && sources->contactsName) {
        contacts_->setText(BidiText::name(*sources->contactsName));
        contactsPalette.setColor(QPalette::WindowText, colors.secondaryLabel);
    } else {
        contacts_->setText(QStringLiteral("Not in your iPhone's contacts"));
        contactsPalette.setColor(QPalette::WindowText, colors.tertiaryLabel);
    }
    contacts_->setPalette(contactsPalette);

    errorRow_->setVisible(model_->error().has_value());
    if (model_->error()) {
        error_->setText(*model_->error());
        QPalette errorPalette = error_->palette();
        errorPalette.setColor(QPalette::WindowText, tokenColor(ColorToken::errorTint, palette()));
        error_->setPalette(errorPalette);
        // A pixmap does not follow the palette, so the icon is drawn anew with the present tint
        // and screen density.
        errorIcon_->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 14,
                                           tokenColor(ColorToken::errorTint, palette()), devicePixelRatioF()));
    }

    // There is something to remove only when the sources are read and hold the owner's name.
    const bool removable = !model_->isSaving() && sources && sources->overrideName;
    removeButton_->setVisible(removable);
    if (removable) {
        // The button says what will show after the removal: the contacts name if there is one,
        // else the address, called a number when it has no "@".
        removeButton_->setText(sources->contactsName ? QStringLiteral("Use Contacts Name")
                               : model_->participant().address.find('@') != std::string::npos
                                   ? QStringLiteral("Show Address")
                                   : QStringLiteral("Show Number"));
    }
    renameButton_->setEnabled(model_->canSave());
    cancelButton_->setEnabled(!model_->isSaving());
    // The error row's wrapped lines take room of their own, never the lines above them.
    if (isVisible()) adjustSize();
}

}  // namespace cobaltmere::app
