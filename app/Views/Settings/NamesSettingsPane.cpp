/*
 * Builds the Names page of Settings as a column of sections and keeps its widgets in step with
 * NamesSettingsModel, which holds the state. A control's signal calls a setter or an action of the
 * model (sign-in and sign-out go straight to the account object), the model emits changed(), and
 * update() writes the state back into the widgets. Settings are stored from signals that user
 * input raises and program changes do not, so writing back stores nothing. The builders must run
 * before the first update(), which reaches the widgets they create. Stacked pages and one table
 * row are found again by position, so the order in which they are added matters.
 */
#include "Views/Settings/NamesSettingsPane.h"

#include "App/ArchiveHost.h"
#include "Enrichment/Graph/GraphEndpoints.h"
#include "MessageSource/PhoneNumberNormalizer.h"
#include "Names/EnrichmentSettings.h"
#include "Names/M365Account.h"
#include "Support/ActivitySpinner.h"
#include "Support/ColorTokens.h"
#include "Support/LinuxWording.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Names/NamesText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace cobaltmere::app {

using enrichment::ContactSourceID;

namespace {

// For literals that speak of this Mac, Mac Contacts or the Keychain, which linuxWording() puts
// into this desktop's terms. Literals that name nothing of the kind are used directly.
QString paneWording(const char* text) { return linuxWording(QString::fromUtf8(text)); }

// Made without a parent: the layout the button is later added to takes it over. The fixed policy
// keeps it at its size hint, so a wide row does not stretch it.
QPushButton* smallButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// A switch beside a title and a wrapping footnote.
QWidget* switchRow(SettingsForm::Switch*& toggle, const QString& title, const QString& footnote) {
    // Written through the reference, so the caller's member points at the switch as soon as this
    // returns. Callers connect its signal only after that.
    toggle = new SettingsForm::Switch;
    toggle->setAccessibleName(title);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(SettingsForm::twoLines(title, footnote), 1);
    layout->addWidget(toggle, 0, Qt::AlignTop);
    return row;
}

QWidget* valueRow(const QString& title, QWidget* content) {
    return SettingsForm::labelledRow(SettingsForm::plain(title), content);
}

// The widgets become children of the new box and get no stretch. A caller that wants them against
// the right edge inserts a stretch at position 0 afterwards.
QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing = 8) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets) layout->addWidget(widget, 0, Qt::AlignVCenter);
    return box;
}

// No value means the symbol is drawn without a tint, which is how unavailable and off stay
// neutral. The switch has no default, so compilers that check enum switches can point here when a
// kind is added; the return after it serves values outside the enumerators.
std::optional<ColorToken> sourceTintOf(SourceRowStatus::Kind kind) {
    switch (kind) {
    case SourceRowStatus::Kind::ready: return ColorToken::verifiedTint;
    case SourceRowStatus::Kind::attention: return ColorToken::warningTint;
    case SourceRowStatus::Kind::problem: return ColorToken::errorTint;
    case SourceRowStatus::Kind::unavailable:
    case SourceRowStatus::Kind::off: return std::nullopt;
    }
    return std::nullopt;
}

// Pairs with sourceTintOf(): the same kinds share the plain circle here that go without a tint
// there, so a new kind needs an answer in both. Attention and problem differ in shape as well as
// colour.
QString sourceSymbolOf(SourceRowStatus::Kind kind) {
    switch (kind) {
    case SourceRowStatus::Kind::ready: return QStringLiteral("checkmark.circle.fill");
    case SourceRowStatus::Kind::attention: return QStringLiteral("exclamationmark.circle.fill");
    case SourceRowStatus::Kind::problem: return QStringLiteral("exclamationmark.triangle.fill");
    case SourceRowStatus::Kind::unavailable:
    case SourceRowStatus::Kind::off: return QStringLiteral("circle");
    }
    return QStringLiteral("circle");
}

// Takes the family from the system's fixed font and the size from the base, so the result sits
// beside text in the base font: a base of 10 points with scale 0.92 gives 9.2. The base must be
// sized in points, because Qt reports a point size of -1 for a font set in pixels.
QFont monospaced(const QFont& base, double scale) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF() * scale);
    return font;
}

}  // namespace

// Plain text keeps Qt from reading a message that contains angle brackets as markup. The caption
// size is 0.85 of the inherited one, so 10 points become 8.5.
TintedLabel::TintedLabel(ColorToken tint, QWidget* parent) : QLabel(parent), tint_(tint) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    setFont(caption);
    applyTint();
}

// The tint depends on whether the palette is light or dark, so it is worked out again after each
// palette change. The base class handles the event first.
void TintedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyTint();
}

// Setting the palette sends this label another PaletteChange before setPalette() returns, which
// leads through changeEvent() back here. The flag ends that inner call at once; without it the two
// would call each other without end. Starting from the current palette leaves the other colour
// roles as they were.
void TintedLabel::applyTint() {
    if (applying_) return;
    applying_ = true;
    QPalette shades = palette();
    shades.setColor(QPalette::WindowText, tintedTextColor(tint_, isDarkAppearance(shades)));
    setPalette(shades);
    applying_ = false;
}

// The place's one name, as the find-names panel and the Names sheet call it.
QString SourceRowView::title(ContactSourceID source) { return NamesText::sourceLabel(source); }

// A source without a case here gets an empty description. The sentences state what leaves the
// computer, so they must agree with the section footnotes and with the table built in
// buildDisclosure().
QString SourceRowView::description(ContactSourceID source) {
    switch (source) {
    case ContactSourceID::addressBook:
        return QStringLiteral(
            "Contacts saved on your iPhone, read from the backup. Numbers are matched again with the country code added.");
    case ContactSourceID::macContacts:
        return paneWording("Cards in the Contacts app, including iCloud and Exchange accounts on this Mac.");
    case ContactSourceID::m365Contacts:
        return paneWording(
            "Your Microsoft 365 contact cards. Microsoft receives a request for the list, and the numbers stay on this Mac.");
    case ContactSourceID::vCard: return QStringLiteral("Contact cards people sent you in a conversation.");
    case ContactSourceID::m365Mail:
        return QStringLiteral(
            "Signatures and sender names in your mail. Microsoft receives one number or address per search.");
    case ContactSourceID::messageText:
        return paneWording("Someone introducing themselves or signing a message. Read on this Mac.");
    case ContactSourceID::llm:
        return QStringLiteral(
            "A model you run or choose reads recent messages of a conversation and says whether they state a name.");
    }
    return {};
}

QString SourceRowView::symbol(ContactSourceID source) { return NamesText::sourceSymbol(source); }

// The setup control may be null. When there is one, the layout makes it a child of this row, so
// the row destroys it, while the caller may keep a pointer to show and hide it.
SourceRowView::SourceRowView(ContactSourceID source, QWidget* setup, QWidget* parent)
    : QWidget(parent), source_(source), setup_(setup) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    auto* icon = new SettingsForm::SymbolLabel(symbol(source), std::nullopt, 18);
    icon->setFixedWidth(20);
    top->addWidget(icon, 0, Qt::AlignTop);
    // The two labels come back through the pointers so that display() can grey them together with
    // the switch.
    auto* words = SettingsForm::twoLines(title(source), description(source), &title_, &description_);
    top->addWidget(words, 1);
    toggle_ = new SettingsForm::Switch;
    toggle_->setAccessibleName(title(source));
    top->addWidget(toggle_, 0, Qt::AlignTop);
    column->addLayout(top);
    // The clicked signal comes from the user's action and not from setChecked(), so display() can
    // move the switch without reporting a choice nobody made.
    connect(toggle_, &QCheckBox::clicked, this, &SourceRowView::toggled);

    auto* status = new QHBoxLayout;
    // Under the title, past the symbol's 20 points and the gap.
    status->setContentsMargins(30, 0, 0, 0);
    status->setSpacing(8);
    // A neutral circle and an empty caption hold the place until the first display() fills in the
    // real status.
    statusSymbol_ = new SettingsForm::SymbolLabel(QStringLiteral("circle"), std::nullopt, 14);
    status->addWidget(statusSymbol_, 0, Qt::AlignTop);
    statusText_ = SettingsForm::caption(QString());
    statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status->addWidget(statusText_, 1);
    // The control shares the line with the status text, whose stretch of 1 takes the spare width
    // and so keeps the control at the right edge.
    if (setup_ != nullptr) {
        // The status line's control is of the small size: the caption's type, a shorter button.
        QFont small = setup_->font();
        small.setPixelSize(kSetupPixelSize);
        setup_->setFont(small);
        status->addWidget(setup_, 0, Qt::AlignVCenter);
    }
    column->addLayout(status);
}

// Takes the three answers ready-made from the model and decides nothing itself. The switch may
// show off although the stored setting is on, because the model reports a place that cannot be
// used as off. An inoperable place has its switch, title and description greyed, but its status
// line stays readable, since that is where the reason stands.
void SourceRowView::display(bool on, bool operable, const SourceRowStatus& status) {
    {
        // Silences the switch's state signals for this one change. The block ends with the inner
        // scope, so the switch reports again before the rest of the row is updated.
        const QSignalBlocker block(toggle_);
        toggle_->setChecked(on);
    }
    toggle_->setEnabled(operable);
    title_->setEnabled(operable);
    description_->setEnabled(operable);
    statusSymbol_->set(sourceSymbolOf(status.kind()), sourceTintOf(status.kind()));
    statusText_->setText(status.shown());
}

// The order matters. The model comes first because the builders ask it for the account and for the
// language model's destination. The model's signals are connected once the widgets exist, and the
// closing update() gives them their first contents. The model is a child of the pane and goes away
// with it.
NamesSettingsPane::NamesSettingsPane(SettingsStore& settings, ArchiveHost& host, NavigationModel* navigation,
                                     ToastCenter& toasts, FolderChooser& chooser,
                                     NamesSettingsModel::Environment environment, QWidget* parent)
    : QWidget(parent), chooser_(chooser) {
    model_ = new NamesSettingsModel(settings, host, navigation, toasts, std::move(environment), this);
    QVBoxLayout* body = SettingsForm::scrollingBody(*this);
    body->addWidget(buildMatching());
    // The five sections inside this widget are greyed together by one setEnabled() in update().
    // The matching section stays outside, or switching the feature off would also disable the
    // switch that turns it on again. The disclosure table stays outside too and remains readable.
    places_ = new QWidget;
    auto* placesLayout = new QVBoxLayout(places_);
    placesLayout->setContentsMargins(0, 0, 0, 0);
    placesLayout->setSpacing(20);
    placesLayout->addWidget(buildThisComputer());
    placesLayout->addWidget(buildMicrosoft365());
    placesLayout->addWidget(buildModel());
    placesLayout->addWidget(buildOptions());
    placesLayout->addWidget(buildSuggestions());
    body->addWidget(places_);
    body->addWidget(buildDisclosure());
    body->addStretch(1);
    // The text fields get their fill in changeEvent(), which Qt calls when a palette changes and
    // not because widgets were built. This hand-made event colours the new fields at once, and it
    // must follow buildModel(), where they are made.
    QEvent repaint(QEvent::PaletteChange);
    changeEvent(&repaint);
    connect(model_, &NamesSettingsModel::changed, this, &NamesSettingsPane::update);
    // The typed key is dropped only after a save succeeded, so a failed save leaves it in the
    // field for another try. Clearing the field also raises textChanged, which runs update() and
    // disables Save.
    connect(model_, &NamesSettingsModel::keySaved, this, [this] { keyField_->clear(); });
    update();
}

// Registers the row under its source, which is how update() reaches it. A source must be added
// once only: a second row would replace the first in the map, and the first would no longer be
// refreshed.
SourceRowView* NamesSettingsPane::addSourceRow(SettingsForm::Section& section, ContactSourceID source, QWidget* setup) {
    auto* row = new SourceRowView(source, setup);
    connect(row, &SourceRowView::toggled, this, [this, source](bool on) {
        model_->setSourceOn(source, on);
        // Needed even when the model ignores the request for an inoperable place and so has
        // nothing to announce: the clicked switch has already flipped itself, and this puts it
        // back to what the model says.
        update();
    });
    rows_[source] = row;
    SettingsForm::addRow(section, row);
    return row;
}

QWidget* NamesSettingsPane::buildMatching() {
    SettingsForm::Section section = SettingsForm::section(QString());
    // The first section has no header.
    if (auto* header = section.widget->layout()->itemAt(0)->widget()) header->hide();
    SettingsForm::addRow(section, switchRow(enabled_, QStringLiteral("Match phone numbers to names"),
                                            QStringLiteral("Cobaltmere suggests a name for each number and email address "
                                                           "in your archive that has none. Nobody is named until you accept "
                                                           "a suggestion, unless you allow exact matches below.")));
    SettingsForm::addRow(section, switchRow(runAfterImport_, QStringLiteral("Run after each import"),
                                            paneWording("Looks in the places switched on below each time an import "
                                                    "finishes. Mac Contacts is read only if you have already allowed "
                                                    "access.")));
    // This button sits outside the widget that is greyed when matching is off, so update() takes
    // its state from canFindNamesNow(), which covers that case along with the archive and a
    // running pass.
    findNow_ = smallButton(QStringLiteral("Find Names Now…"));
    SettingsForm::addRow(section, valueRow(QStringLiteral("Find names now"), findNow_));
    connect(enabled_, &QCheckBox::clicked, this, [this](bool on) { model_->setEnabled(on); });
    connect(runAfterImport_, &QCheckBox::clicked, this, [this](bool on) { model_->setRunAfterImport(on); });
    connect(findNow_, &QPushButton::clicked, this, [this] { model_->openNamesSheet(true); });
    return section.widget;
}

QWidget* NamesSettingsPane::buildThisComputer() {
    // The number in the footnote counts the rows added below: address book, contacts folder,
    // received cards and message text make four. Adding or removing a row here means changing the
    // sentence, and a place that sends something does not belong in this section.
    SettingsForm::Section section = SettingsForm::section(paneWording("On this Mac"), QStringLiteral("These four never send anything anywhere."));
    addSourceRow(section, ContactSourceID::addressBook);
    // Must exist before its row is made, since the row takes it as its setup control. The pane
    // keeps the pointer because update() shows the button only while the stored switch of this
    // place is on.
    chooseFolder_ = smallButton(QStringLiteral("Choose Folder…"));
    connect(chooseFolder_, &QPushButton::clicked, this, &NamesSettingsPane::chooseContactsFolder);
    addSourceRow(section, ContactSourceID::macContacts, chooseFolder_);
    addSourceRow(section, ContactSourceID::vCard);
    addSourceRow(section, ContactSourceID::messageText);
    return section.widget;
}

// Signing in has three possible views, built here as pages of one stack, followed by rows that
// update() hides when they do not apply. The buttons and labels start without meaningful state and
// rely on update() for it.
QWidget* NamesSettingsPane::buildMicrosoft365() {
    SettingsForm::Section section = SettingsForm::section(
        QStringLiteral("Microsoft 365"),
        QStringLiteral("Cobaltmere only reads. It never sends, moves, deletes or marks mail. Microsoft receives your "
                       "sign-in, one number or address per mail search, and a request for your contact list with no "
                       "numbers in it."));
    // update() picks the pages by number, so the order of the addWidget() calls is fixed: 0 for a
    // build without sign-in, 1 for signed in, 2 for signed out.
    account_ = new QStackedWidget;
    QLabel* notSetUp = SettingsForm::secondary(QStringLiteral("Sign-in is not set up in this build"));
    notSetUp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    notSetUp->setWordWrap(false);
    account_->addWidget(notSetUp);

    auto* signedIn = new QWidget;
    auto* signedInLayout = new QHBoxLayout(signedIn);
    signedInLayout->setContentsMargins(0, 0, 0, 0);
    signedInLayout->setSpacing(8);
    auto* who = new QVBoxLayout;
    who->setSpacing(1);
    accountName_ = SettingsForm::plain(QString());
    accountName_->setAlignment(Qt::AlignRight);
    accountName_->setWordWrap(false);
    accountName_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    accountEmail_ = SettingsForm::caption(QString());
    accountEmail_->setAlignment(Qt::AlignRight);
    accountEmail_->setWordWrap(false);
    accountEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    who->addWidget(accountName_);
    who->addWidget(accountEmail_);
    signedInLayout->addLayout(who, 1);
    signOut_ = smallButton(QStringLiteral("Sign Out"));
    signOut_->setObjectName(QStringLiteral("namesSignOut"));
    signedInLayout->addWidget(signOut_, 0, Qt::AlignVCenter);
    account_->addWidget(signedIn);

    QLabel* notSignedIn = SettingsForm::secondary(QStringLiteral("Not signed in"));
    notSignedIn->setWordWrap(false);
    signIn_ = smallButton(QStringLiteral("Sign In…"));
    signIn_->setObjectName(QStringLiteral("namesSignIn"));
    auto* signedOut = hbox({notSignedIn, signIn_});
    // The stretch goes in front of the label and takes the spare width, which pushes the text and
    // the button to the right edge like the other pages of this stack.
    static_cast<QHBoxLayout*>(signedOut->layout())->insertStretch(0, 1);
    account_->addWidget(signedOut);
    SettingsForm::addRow(section, valueRow(QStringLiteral("Account"), account_));

    // Its row is shown only while the account reports an error, so the empty label takes no space
    // otherwise.
    accountError_ = new TintedLabel(ColorToken::errorTint);
    SettingsForm::addRow(section, accountError_);

    mailbox_ = SettingsForm::secondary(QString());
    mailbox_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mailbox_->setWordWrap(false);
    mailbox_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mailboxRow_ = valueRow(QStringLiteral("Mailbox"), mailbox_);
    SettingsForm::addRow(section, mailboxRow_);

    auto* permissions = new QWidget;
    auto* lines = new QVBoxLayout(permissions);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    // These pairs are text for the reader only; nothing in this method hands them to the account.
    // The left part is the permission's own name and is shown unchanged in a fixed-width font.
    const std::pair<const char*, const char*> scopes[] = {
        {"Mail.Read", "search your mail for a number or address"},
        {"Contacts.Read", "read your contact list"},
        {"User.Read", "show which account is signed in"},
    };
    for (const auto& [scope, purpose] : scopes) {
        QLabel* line = SettingsForm::secondary(QString());
        line->setTextFormat(Qt::RichText);
        QFont font = line->font();
        font.setPointSizeF(font.pointSizeF() * 0.92);
        line->setFont(font);
        // The label reads rich text, so the name and its purpose are escaped before they are put
        // into the markup. Passing the three values in one arg() call fills the places in a single
        // pass, so a percent sign inside one value is not taken for a place of the next.
        line->setText(QStringLiteral("<span style=\"font-family:'%1'\">%2</span>: %3")
                          .arg(monospaced(font, 1).family(), QString::fromUtf8(scope).toHtmlEscaped(),
                               QString::fromUtf8(purpose).toHtmlEscaped()));
        line->setAlignment(Qt::AlignRight);
        line->setWordWrap(false);
        lines->addWidget(line);
    }
    permissionsRow_ = valueRow(QStringLiteral("Permissions"), permissions);
    SettingsForm::addRow(section, permissionsRow_);

    addSourceRow(section, ContactSourceID::m365Mail);
    addSourceRow(section, ContactSourceID::m365Contacts);

    // Belongs to the host, which must outlive the model, so keeping a reference in the two
    // handlers is allowed. The account is also the context object of both connections, so Qt drops
    // them if it is destroyed first.
    M365Account& account = model_->host().m365();
    connect(signIn_, &QPushButton::clicked, &account, [&account] { account.signIn(); });
    connect(signOut_, &QPushButton::clicked, &account, [&account] { account.signOut(); });
    return section.widget;
}

// Holds three independent parts: the address and model name, stored while they are typed; the key,
// which leaves its field only on Save or Return; and the connection test, which reports in its own
// row. The address and name fields also decide what the last but one row of the disclosure table
// says.
QWidget* NamesSettingsPane::buildModel() {
    SettingsForm::Section section = SettingsForm::section(
        QStringLiteral("Language model"),
        QStringLiteral("An OpenAI-compatible endpoint you choose. There is none until you type one in. When it is on, "
                       "the model receives up to the last 30 messages of each conversation looked up, and must say which "
                       "line names the person. Test Connection asks only for the endpoint's list of models."));
    addSourceRow(section, ContactSourceID::llm);

    address_ = new QLineEdit;
    address_->setPlaceholderText(QStringLiteral("http://localhost:8000/v1"));
    address_->setAccessibleName(QStringLiteral("Address"));
    address_->setMinimumWidth(240);
    SettingsForm::addRow(section, valueRow(QStringLiteral("Address"), address_));
    modelName_ = new QLineEdit;
    modelName_->setPlaceholderText(QStringLiteral("The name the endpoint knows it by"));
    modelName_->setAccessibleName(QStringLiteral("Model name"));
    modelName_->setMinimumWidth(240);
    SettingsForm::addRow(section, valueRow(QStringLiteral("Model name"), modelName_));
    // The textEdited signal follows typing but not setText(), so update() can fill the field
    // without storing the text again. Each keystroke reaches the model, which is why update()
    // leaves a focused field alone.
    connect(address_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setLLMURL(text); });
    connect(modelName_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setLLMModel(text); });

    // update() picks these pages by number: 0 to enter a key, 1 for a saved key that stays hidden,
    // 2 for a key being shown. Keep the order of the addWidget() calls.
    keyRow_ = new QStackedWidget;
    keyField_ = new QLineEdit;
    keyField_->setEchoMode(QLineEdit::Password);
    keyField_->setPlaceholderText(QStringLiteral("Optional"));
    keyField_->setAccessibleName(QStringLiteral("API key"));
    keyField_->setMinimumWidth(180);
    saveKey_ = smallButton(QStringLiteral("Save"));
    keyRow_->addWidget(hbox({keyField_, saveKey_}));
    auto* saved = new SettingsForm::SymbolLabel(QStringLiteral("key"), std::nullopt, 14);
    QLabel* savedText = SettingsForm::secondary(paneWording("Saved in the Keychain"));
    savedText->setWordWrap(false);
    showKey_ = smallButton(QStringLiteral("Show"));
    auto* clearSaved = smallButton(QStringLiteral("Clear"));
    // Both this page and the next have their own Clear button, because a widget can sit in one
    // page only. The two do the same.
    QWidget* savedPage = hbox({saved, savedText, showKey_, clearSaved});
    static_cast<QHBoxLayout*>(savedPage->layout())->insertStretch(0, 1);
    keyRow_->addWidget(savedPage);
    revealed_ = SettingsForm::plain(QString());
    revealed_->setWordWrap(false);
    revealed_->setFont(monospaced(revealed_->font(), 0.92));
    revealed_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Also the width to which update() shortens a long key, so changing it here changes both.
    revealed_->setMaximumWidth(220);
    hideKey_ = smallButton(QStringLiteral("Hide"));
    auto* clearRevealed = smallButton(QStringLiteral("Clear"));
    QWidget* revealedPage = hbox({revealed_, hideKey_, clearRevealed});
    static_cast<QHBoxLayout*>(revealedPage->layout())->insertStretch(0, 1);
    keyRow_->addWidget(revealedPage);
    SettingsForm::addRow(section, valueRow(QStringLiteral("API key"), keyRow_));
    keyError_ = new TintedLabel(ColorToken::errorTint);
    SettingsForm::addRow(section, keyError_);
    const auto save = [this] { model_->saveKey(keyField_->text()); };
    connect(keyField_, &QLineEdit::returnPressed, this, save);
    connect(saveKey_, &QPushButton::clicked, this, save);
    // Here textChanged is wanted, not textEdited: the field is also emptied by the program after a
    // save, and Save must be disabled then too. The handler stores nothing; the draft stays in the
    // field.
    connect(keyField_, &QLineEdit::textChanged, this, [this] { update(); });
    connect(showKey_, &QPushButton::clicked, this, [this] { model_->showKey(); });
    connect(hideKey_, &QPushButton::clicked, this, [this] { model_->hideKey(); });
    connect(clearSaved, &QPushButton::clicked, this, [this] { model_->clearKey(); });
    connect(clearRevealed, &QPushButton::clicked, this, [this] { model_->clearKey(); });

    // The spinner and the result symbol come before the text, and update() shows at most one of
    // them. The text has the stretch, so the test button stays at the right edge whatever the
    // message's length.
    auto* busy = new ActivitySpinner(14);
    connectionBusy_ = busy;
    connectionSymbol_ = new SettingsForm::SymbolLabel(QStringLiteral("checkmark.circle.fill"), ColorToken::verifiedTint, 14);
    connectionText_ = SettingsForm::plain(QString());
    QFont caption = connectionText_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    connectionText_->setFont(caption);
    test_ = smallButton(QStringLiteral("Test Connection"));
    auto* connection = new QWidget;
    auto* connectionLayout = new QHBoxLayout(connection);
    connectionLayout->setContentsMargins(0, 0, 0, 0);
    connectionLayout->setSpacing(8);
    connectionLayout->addWidget(busy, 0, Qt::AlignVCenter);
    connectionLayout->addWidget(connectionSymbol_, 0, Qt::AlignVCenter);
    connectionLayout->addWidget(connectionText_, 1);
    connectionLayout->addWidget(test_, 0, Qt::AlignVCenter);
    auto* connectionRow = new QWidget;
    auto* connectionRowLayout = new QHBoxLayout(connectionRow);
    connectionRowLayout->setContentsMargins(0, 0, 0, 0);
    connectionRowLayout->setSpacing(12);
    connectionRowLayout->addWidget(SettingsForm::plain(QStringLiteral("Connection")), 0, Qt::AlignVCenter);
    connectionRowLayout->addWidget(connection, 1);
    SettingsForm::addRow(section, connectionRow);
    connect(test_, &QPushButton::clicked, this, [this] { model_->testConnection(); });

    // Built with its symbol in place and hidden as a whole row by update() when the model has no
    // warning, so that the symbol does not stand alone.
    note_ = new QWidget;
    auto* noteLayout = new QHBoxLayout(note_);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->setSpacing(6);
    noteLayout->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), ColorToken::warningTint, 14), 0,
                          Qt::AlignTop);
    noteText_ = SettingsForm::plain(QString());
    noteText_->setFont(caption);
    noteLayout->addWidget(noteText_, 1);
    SettingsForm::addRow(section, note_);
    return section.widget;
}

// Worked out at the first call and kept for the rest of the program, so the returned reference
// stays valid and a later change of the default locale does not reorder the list. The order
// follows the countries' names and not their codes: in English, ES (Spain) comes before CH
// (Switzerland), although CH sorts first as a code.
const std::vector<std::string>& NamesSettingsPane::regions() {
    static const std::vector<std::string> sorted = [] {
        std::vector<std::string> codes = messagesource::PhoneNumberNormalizer::supportedRegions();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        // Without a collator the list is still complete, only ordered by code. ICU's warnings,
        // such as falling back to a more general locale, do not count as failures here.
        if (U_FAILURE(status) || !collator) {
            std::sort(codes.begin(), codes.end());
            return codes;
        }
        // At this strength accents still separate two names, but upper and lower case do not.
        collator->setStrength(icu::Collator::SECONDARY);
        std::vector<std::pair<icu::UnicodeString, std::string>> named;
        for (const std::string& code : codes) {
            icu::UnicodeString name;
            icu::Locale("", code.c_str()).getDisplayCountry(icu::Locale::getDefault(), name);
            // A region without a display name is sorted under its code, so it stays in the list
            // and can be chosen.
            named.emplace_back(name.isEmpty() ? icu::UnicodeString::fromUTF8(code) : name, code);
        }
        // Names that compare as equal keep the order in which supportedRegions() gave them.
        std::stable_sort(named.begin(), named.end(), [&](const auto& left, const auto& right) {
            // A fresh status for each comparison, because ICU calls do nothing once the status
            // they are given holds a failure; a shared one would spoil every comparison after the
            // first error.
            UErrorCode order = U_ZERO_ERROR;
            return collator->compare(left.first, right.first, order) == UCOL_LESS;
        });
        codes.clear();
        for (auto& [name, code] : named) codes.push_back(code);
        return codes;
    }();
    return sorted;
}

QWidget* NamesSettingsPane::buildOptions() {
    SettingsForm::Section section = SettingsForm::section(QStringLiteral("Matching"));
    region_ = new QComboBox;
    const icu::Locale locale = icu::Locale::getDefault();
    std::string own = locale.getCountry();
    // A locale may name a language without a country. With de_AT the first entry is labelled for
    // AT; with plain en it falls back to US.
    if (own.empty()) own = "US";
    // The label names the country, but the entry's data is empty. Choosing it therefore stores no
    // fixed code and leaves the setting following the computer's region.
    region_->addItem(paneWording("This Mac's region, ") + QString::fromStdString(EnrichmentSettings::regionLabel(own, locale)),
                     QString());
    // The separator takes index 1, so the countries begin at index 2. For this reason the rest of
    // the code finds entries by their data and not by their place in regions().
    region_->insertSeparator(1);
    for (const std::string& code : regions()) {
        region_->addItem(QString::fromStdString(EnrichmentSettings::regionLabel(code, locale)), QString::fromStdString(code));
    }
    region_->setAccessibleName(QStringLiteral("Default country"));
    auto* regionColumn = new QWidget;
    auto* regionLayout = new QVBoxLayout(regionColumn);
    regionLayout->setContentsMargins(0, 0, 0, 0);
    regionLayout->setSpacing(4);
    regionLayout->addWidget(valueRow(QStringLiteral("Default country"), region_));
    regionLayout->addWidget(
        SettingsForm::caption(QStringLiteral("A number saved or sent without a country code is read as a number in this country.")));
    SettingsForm::addRow(section, regionColumn);
    // The activated signal comes from the user's choice and not from setCurrentIndex(), so
    // update() can select the stored region without writing it back.
    connect(region_, &QComboBox::activated, this,
            [this](int index) { model_->setRegion(region_->itemData(index).toString().toStdString()); });

    SettingsForm::addRow(section, switchRow(applyExact_,
                                            QStringLiteral("Name automatically when an address book matches exactly and "
                                                           "nothing disagrees"),
                                            QStringLiteral("The number is on one of your contact cards and no other place "
                                                           "suggests a different name. Every other suggestion still waits "
                                                           "for you.")));
    connect(applyExact_, &QCheckBox::clicked, this, [this](bool on) { model_->setApplyExact(on); });

    confidence_ = new QComboBox;
    // Each entry carries its threshold as data, which is what gets stored; the label is for
    // reading only. Its length is passed along, so the text need not end in a null character.
    for (const auto& choice : EnrichmentSettings::confidenceChoices()) {
        confidence_->addItem(QString::fromUtf8(choice.label.data(), static_cast<int>(choice.label.size())), choice.threshold);
    }
    confidence_->setAccessibleName(QStringLiteral("Show suggestions"));
    SettingsForm::addRow(section, valueRow(QStringLiteral("Show suggestions"), confidence_));
    connect(confidence_, &QComboBox::activated, this,
            [this](int index) { model_->setMinimumConfidence(confidence_->itemData(index).toDouble()); });
    return section.widget;
}

// The two counts and the state of both buttons come from update(). Reviewing opens the names sheet
// without its start panel, while forgetting asks for confirmation first.
QWidget* NamesSettingsPane::buildSuggestions() {
    SettingsForm::Section section = SettingsForm::section(QStringLiteral("Suggestions"));
    waiting_ = SettingsForm::secondary(QString());
    waiting_->setWordWrap(false);
    review_ = smallButton(QStringLiteral("Review Suggestions…"));
    SettingsForm::addRow(section, valueRow(QStringLiteral("Waiting for review"), hbox({waiting_, review_})));
    rejected_ = SettingsForm::secondary(QString());
    rejected_->setWordWrap(false);
    forget_ = smallButton(QStringLiteral("Forget Rejected Names…"));
    SettingsForm::addRow(section, valueRow(QStringLiteral("Rejected names"), hbox({rejected_, forget_})));
    connect(review_, &QPushButton::clicked, this, [this] { model_->openNamesSheet(false); });
    // open() returns at once, unlike a dialog with a loop of its own, so nothing here runs after
    // the pane might be gone. The box deletes itself when it closes, and each click makes a new
    // one.
    connect(forget_, &QPushButton::clicked, this, [this] { makeForgetDialog()->open(); });
    return section.widget;
}

// A table of fixed sentences, apart from the host names, which come from the endpoint definitions,
// and the language model's row, which update() rewrites as the address changes. The sentences are
// promises to the user, so a change in what is sent has to be matched here.
QWidget* NamesSettingsPane::buildDisclosure() {
    SettingsForm::Section section = SettingsForm::section(QStringLiteral("What is sent where"));
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(8);
    const char* headers[] = {"Destination", "What is sent", "When"};
    for (int column = 0; column < 3; ++column) {
        QLabel* header = SettingsForm::caption(QString::fromUtf8(headers[column]));
        QFont bold = header->font();
        bold.setWeight(QFont::DemiBold);
        header->setFont(bold);
        layout->addWidget(header, 0, column, Qt::AlignLeft | Qt::AlignTop);
    }
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Midlight);
    layout->addWidget(divider, 1, 0, 1, 3);
    const auto& endpoints = enrichment::GraphEndpoints::publicCloud();
    struct Line {
        QString destination;
        bool isHost;
        QString sent;
        QString when;
    };
    // The model's row follows its address (update()); it starts as the address's.
    const NamesSettingsModel::ModelDestination model = model_->modelDestination();
    // The order counts: the language model's row is picked out below as index 3, so a row inserted
    // above it means changing that index.
    const Line lines[] = {
        {QString::fromStdString(endpoints.authorityHost()), true, QStringLiteral("Your Microsoft 365 sign-in"),
         QStringLiteral("When a Microsoft 365 place is read")},
        {QString::fromStdString(endpoints.graphHost()), true, QStringLiteral("One number or address per mail search"),
         QStringLiteral("Microsoft 365 mail search")},
        {QString::fromStdString(endpoints.graphHost()), true,
         QStringLiteral("A request for your contact list, with no numbers"), NamesText::sourceLabel(ContactSourceID::m365Contacts)},
        {model.destination, false, model.sent, NamesText::sourceLabel(ContactSourceID::llm)},
        {QStringLiteral("Nowhere"), false, QStringLiteral("Everything else"), QStringLiteral("Always")},
    };
    // Row 0 holds the headers and row 1 the divider across the three columns, so the entries start
    // at 2.
    int row = 2;
    for (const Line& line : lines) {
        QLabel* destination = SettingsForm::plain(line.destination);
        destination->setWordWrap(false);
        QFont font = destination->font();
        font.setPointSizeF(font.pointSizeF() * 0.92);
        // Host names are scaled a second time, on top of the 0.92 applied just above: from 10
        // points, ordinary text becomes 9.2 and a host name about 8.5. The smaller size offsets
        // the wider look of the fixed-width font.
        destination->setFont(line.isHost ? monospaced(font, 0.92) : font);
        QLabel* sent = SettingsForm::plain(line.sent);
        sent->setFont(font);
        QLabel* when = SettingsForm::secondary(line.when);
        when->setFont(font);
        layout->addWidget(destination, row, 0, Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(sent, row, 1, Qt::AlignTop);
        layout->addWidget(when, row, 2, Qt::AlignTop);
        // The loop runs over references, so comparing addresses tells which element this is. The
        // two labels are kept because update() writes to them on each pass; without them the row
        // would show the address as it was when the pane opened.
        if (&line == &lines[3]) {
            modelDestination_ = destination;
            modelSent_ = sent;
        }
        ++row;
    }
    // The two text columns share the width 3 to 2 and wrap within it. The first column has no
    // stretch and no wrapping, so it stays as wide as its longest destination.
    layout->setColumnStretch(1, 3);
    layout->setColumnStretch(2, 2);
    SettingsForm::addRow(section, grid);
    return section.widget;
}

// Returns the box without opening it; the caller does that. It deletes itself on closing, so the
// pointer must not be kept past that, and as a child of the pane it also goes when the pane does.
QMessageBox* NamesSettingsPane::makeForgetDialog() {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(QStringLiteral("Forget Rejected Names"));
    box->setText(QStringLiteral("Forget the names you rejected?"));
    box->setInformativeText(QStringLiteral(
        "Find Names may suggest them again. Your earlier decisions stay in the archive's history, and nobody is named."));
    QPushButton* action = box->addButton(QStringLiteral("Forget Rejected Names"), QMessageBox::AcceptRole);
    action->setObjectName(QStringLiteral("confirmAction"));
    box->addButton(QMessageBox::Cancel);
    // Pressing Return straight away cancels, so the rejected names are forgotten only on a
    // deliberate choice.
    box->setDefaultButton(QMessageBox::Cancel);
    // The handler uses the model alone, as its captured pointer and as its context object, so the
    // connection ends with the model.
    connect(action, &QPushButton::clicked, model_, [model = model_] { model->forgetRejected(); });
    return box;
}

void NamesSettingsPane::chooseContactsFolder() {
    // The dialog runs a loop of its own and hangs off the window: choosing another pane meanwhile
    // (the main window's "Change places in Settings…") deletes this one.
    QPointer<NamesSettingsPane> self(this);
    // The folder chosen earlier is passed along with the texts, or an empty path when there is
    // none yet.
    const auto folder = chooser_.chooseFolder(
        window(), {QStringLiteral("Choose the Contacts Folder"), QStringLiteral("Choose"),
                   QStringLiteral("Choose the folder that holds your vCard files (.vcf)."),
                   model_->contactsFolder().value_or(std::filesystem::path())});
    // Must come before any use of a member: the guarded pointer is null when the pane was deleted
    // while the dialog was open. A dialog that gave no folder changes nothing, and the folder kept
    // so far stays.
    if (!self) return;
    if (folder) model_->chooseContactsFolder(*folder);
}

// Serves two events: a palette change recolours the text fields, and a return to the window makes
// the model read again what may have changed elsewhere. The test for the address field skips
// palette changes that arrive before the fields are built.
void NamesSettingsPane::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The fields sit on the card's own base colour, where a dark field's frame barely shows:
    // they are filled with the window's colour instead.
    if (event->type() == QEvent::PaletteChange && address_ != nullptr) {
        // Starts from the pane's own palette each time, so a switch between light and dark is
        // taken over whole and only the fill differs. Setting it notifies the fields and not the
        // pane, so this does not call itself.
        QPalette fields = palette();
        fields.setColor(QPalette::Base, fields.color(QPalette::Window));
        for (QLineEdit* field : {address_, modelName_, keyField_}) field->setPalette(fields);
    }
    // Coming back to the program may follow a change made elsewhere (a key, a sign-in, a folder).
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) model_->refresh();
}

// Writes the whole state of the model into the widgets, whatever changed, so it can be called at
// any time after construction and repeated without harm. It runs after the model's changed(),
// after a click on a place's switch and on each change of the key field. It must not store
// anything, or a refresh would cause the next one. The name hides QWidget::update(), which would
// merely ask for a repaint.
void NamesSettingsPane::update() {
    NamesSettingsModel& model = *model_;
    const bool enabled = model.isEnabled();
    {
        const QSignalBlocker block(enabled_);
        enabled_->setChecked(enabled);
    }
    {
        const QSignalBlocker block(runAfterImport_);
        runAfterImport_->setChecked(model.runsAfterImport());
    }
    runAfterImport_->setEnabled(enabled);
    findNow_->setEnabled(model.canFindNamesNow());
    places_->setEnabled(enabled);

    for (const auto& [source, row] : rows_) row->display(model.showsSourceOn(source), model.isSourceOperable(source), model.status(source));
    // Follows the stored switch and not the shown one, so the folder can be chosen as soon as the
    // place is wanted, even while its status still reports a problem.
    chooseFolder_->setVisible(model.isSourceOn(ContactSourceID::macContacts));

    // The order of the tests matters: without a registration the first page is shown whatever else
    // the account says, and only then does being signed in decide between the other two.
    const M365Account& account = model.host().m365();
    if (!account.isConfigured()) {
        account_->setCurrentIndex(0);
    } else if (account.isSignedIn()) {
        account_->setCurrentIndex(1);
        const auto& who = account.account();
        // Both the account details and the name in them may be absent, and the name may be empty;
        // each of these cases shows the general words instead of a blank line.
        accountName_->setText(who && who->name && !who->name->empty() ? QString::fromStdString(*who->name)
                                                                      : QStringLiteral("Signed in"));
        const bool hasEmail = who && who->email && !who->email->empty();
        accountEmail_->setText(hasEmail ? QString::fromStdString(*who->email) : QString());
        // An empty line would still take height. It has to be hidden before the stack's height is
        // set below, because a layout's size hint leaves out hidden widgets.
        accountEmail_->setVisible(hasEmail);
    } else {
        account_->setCurrentIndex(2);
    }
    signIn_->setEnabled(!account.isWorking());
    // A stack asks for the height of its tallest page, which would leave a gap around the one-line
    // pages. This fixes it to the page now shown, so it must come after the page and its texts are
    // set.
    account_->setFixedHeight(account_->currentWidget()->sizeHint().height());
    const auto& error = account.lastError();
    accountError_->setText(error ? linuxWording(QString::fromStdString(*error)) : QString());
    SettingsForm::setRowVisible(accountError_, error.has_value());
    mailbox_->setText(model.mailboxText());
    // The mailbox and permission rows describe a sign-in, so they disappear in a build that has
    // none.
    SettingsForm::setRowVisible(mailboxRow_, account.isConfigured());
    SettingsForm::setRowVisible(permissionsRow_, account.isConfigured());

    // A field with the focus is being typed in, and setText() would move the cursor to the end in
    // the middle of a word. The comparison also spares an unfocused field a needless rewrite,
    // which would drop its undo history.
    if (!address_->hasFocus() && address_->text() != model.llmURL()) address_->setText(model.llmURL());
    if (!modelName_->hasFocus() && modelName_->text() != model.llmModel()) modelName_->setText(model.llmModel());
    // Whether a key is saved is asked first, so a revealed text is shown only while a saved key
    // exists.
    if (!model.hasKey()) {
        keyRow_->setCurrentIndex(0);
    } else if (model.revealedKey()) {
        keyRow_->setCurrentIndex(2);
        // A key too wide for the label loses its middle, so its beginning and end can still be
        // recognised. The width is measured in the label's own fixed-width font.
        revealed_->setText(revealed_->fontMetrics().elidedText(*model.revealedKey(), Qt::ElideMiddle, revealed_->maximumWidth()));
    } else {
        keyRow_->setCurrentIndex(1);
    }
    // As with the account, the height follows the page just chosen and not the tallest one.
    keyRow_->setFixedHeight(keyRow_->currentWidget()->sizeHint().height());
    // Save needs a draft that is more than white space, and waits while another key operation is
    // under way.
    saveKey_->setEnabled(NamesSettingsModel::canSaveKey(keyField_->text()) && !model.isKeyBusy());
    keyError_->setText(model.keyError().value_or(QString()));
    SettingsForm::setRowVisible(keyError_, model.keyError().has_value());

    const ConnectionState& connection = model.connection();
    connectionBusy_->setVisible(connection.kind() == ConnectionState::Kind::testing);
    const bool done = connection.kind() == ConnectionState::Kind::done;
    connectionSymbol_->setVisible(done);
    // Only this kind carries a result, because ConnectionState::done() is the one way to make it
    // and requires one. The result may therefore be read without a further test here, but not in
    // the other branch, where the text of an earlier test is cleared.
    if (done) {
        const bool ready = connection.result()->isReady();
        connectionSymbol_->set(ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"),
                               ready ? ColorToken::verifiedTint : ColorToken::warningTint);
        connectionText_->setText(QString::fromStdString(connection.result()->message()));
    } else {
        connectionText_->clear();
    }
    test_->setEnabled(model.canTestConnection());
    const auto note = model.llmNote();
    noteText_->setText(note.value_or(QString()));
    SettingsForm::setRowVisible(note_, note.has_value());

    {
        const QSignalBlocker block(region_);
        const int index = region_->findData(QString::fromStdString(model.region()));
        // findData() gives -1 for a code that is not in the list. The first entry, this computer's
        // region, is shown then, but the stored code is left as it is until the user picks
        // something.
        region_->setCurrentIndex(index >= 0 ? index : 0);
    }
    {
        const QSignalBlocker block(applyExact_);
        applyExact_->setChecked(model.appliesExact());
    }
    {
        const QSignalBlocker block(confidence_);
        const double minimum = model.minimumConfidence();
        // The last entry not above the stored minimum wins, which in a rising list is the closest
        // one below it. With thresholds of 0.5, 0.7 and 0.9, say, a stored 0.8 selects the second
        // entry. A minimum below them all keeps the first. The stored value need not equal a
        // threshold and is not rounded by being shown.
        int chosen = 0;
        for (int index = 0; index < confidence_->count(); ++index) {
            if (confidence_->itemData(index).toDouble() <= minimum) chosen = index;
        }
        confidence_->setCurrentIndex(chosen);
    }
    // Asked anew on each pass, so the table names the destination that matches the address as it
    // stands now, including while it is being typed.
    const NamesSettingsModel::ModelDestination destination = model.modelDestination();
    modelDestination_->setText(destination.destination);
    modelSent_->setText(destination.sent);
    waiting_->setText(model.waitingText());
    review_->setEnabled(model.canReviewSuggestions());
    rejected_->setText(model.rejectedText());
    forget_->setEnabled(model.canForgetRejected());
}

}  // namespace cobaltmere::app
