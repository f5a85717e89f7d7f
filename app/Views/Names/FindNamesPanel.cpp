/*
 * Shows a pass of finding names as four faces in a stack: the plan with Start, the progress, the
 * result and the failure. start fetches a fresh plan if a callback for it was given, and run hands
 * the plan to the names model. From then on the panel reacts: the model's signals run follow, and
 * showRun turns the reported state into a face and its texts, ending with fitToFace so the panel
 * takes that face's height. The stack's index is cast to and from the Face enum, so the faces must
 * be added in the enum's order.
 */
#include "Views/Names/FindNamesPanel.h"

#include "App/ArchiveHost.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/LinuxWording.h"
#include "Support/Palettes.h"
#include "Views/Names/NamesLook.h"
#include "Views/Names/NamesText.h"
#include "Views/Settings/SettingsForm.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace cobaltmere::app {

namespace {

using NamesLook::Tone;
using SettingsForm::SymbolLabel;

// A symbol in an 18-wide box beside a label, the row of a place or a note.
QWidget* symbolRow(const QString& symbol, std::optional<ColorToken> tint, QLabel* text, QWidget* parent,
                   Qt::Alignment symbolAlignment = Qt::AlignTop) {
    // The row adopts the label, so callers may pass one made without a parent.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* box = new QWidget(row);
    // A fixed width lines up the texts of rows with different symbols. The text starts at 18 + 6 =
    // 24, the indent that buildStartFace gives its lines without a symbol; change these numbers
    // together.
    box->setFixedWidth(18);
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(0, 1, 0, 0);
    boxLayout->addWidget(new SymbolLabel(symbol, tint, 14, box), 0, Qt::AlignHCenter | symbolAlignment);
    layout->addWidget(box, 0, symbolAlignment);
    text->setParent(row);
    layout->addWidget(text, 1);
    return row;
}

QPushButton* button(const QString& text, QWidget* parent) {
    auto* made = new QPushButton(text, parent);
    // Inside a dialog Qt makes push buttons auto-default, and Enter could then press one that was
    // not meant.
    made->setAutoDefault(false);
    return made;
}

// A face of the panel. The stack asks every face how tall it is at a width, the hidden ones too,
// and takes the tallest; only the face shown answers, so the panel is as tall as what it shows and
// a short face is not spread over the start face's height.
class Face final : public QWidget {
public:
    using QWidget::QWidget;
    // Works together with fitToFace: this answers for the height at a width, the size policies
    // there for the plain size hints.
    int heightForWidth(int width) const override { return isHidden() ? 0 : QWidget::heightForWidth(width); }
};

// Returns the widget and gives its layout back through the reference. Inside the panel's methods
// the name Face means the panel's enum, so the widget class of the same name is made out here.
QWidget* makeFace(QWidget* parent, int spacing, QVBoxLayout*& layout) {
    auto* made = new Face(parent);
    layout = new QVBoxLayout(made);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(spacing);
    return made;
}

// The bar's spoken value is the step ("3 of 7"), not the bar's number.
class StepBarAccessible final : public QAccessibleWidget {
public:
    explicit StepBarAccessible(QWidget* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text kind) const override {
        // The bar draws no text, so its format is free to carry the spoken step, which showRun
        // sets. The cast holds because the factory below makes this class for progress bars only.
        if (kind == QAccessible::Value) return static_cast<QProgressBar*>(widget())->format();
        return QAccessibleWidget::text(kind);
    }
};

// Shared by the constructor and the factory: with a different name on the bar the factory would
// pass it over, and the plain number would be spoken.
constexpr const char* kStepBarName = "findNamesProgress";

// Qt offers the factory objects from the whole application, with the class name as key. Null for
// everything but this one bar leaves the others to Qt's usual handling.
QAccessibleInterface* stepBarAccessible(const QString& key, QObject* object) {
    if (key == QStringLiteral("QProgressBar") && object && object->objectName() == QLatin1String(kStepBarName))
        return new StepBarAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

// names_ is the host's own model, so a run started elsewhere shows here as well. The faces are
// built empty, and the calls at the end fill them.
FindNamesPanel::FindNamesPanel(ArchiveHost& host, EnrichmentPlan plan, Actions actions, QWidget* parent)
    : QWidget(parent), host_(host), names_(host.names()), plan_(std::move(plan)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("findNamesPanel"));
    faces_ = new QStackedLayout(this);
    const QFont callout = NamesLook::callout(font());
    QFont semibold = callout;
    semibold.setWeight(QFont::DemiBold);

    // Start.
    QVBoxLayout* startLayout = nullptr;
    startFace_ = makeFace(this, 12, startLayout);
    startFace_->setObjectName(QStringLiteral("startFace"));
    // The rows have a layout of their own, so buildStartFace can clear them without touching the
    // buttons below.
    startRows_ = new QVBoxLayout;
    startRows_->setContentsMargins(0, 0, 0, 0);
    startRows_->setSpacing(12);
    startLayout->addLayout(startRows_);
    auto* startButtons = new QHBoxLayout;
    startButtons->setSpacing(8);
    settingsLink_ = new QPushButton(QStringLiteral("Change places in Settings\u2026"), startFace_);
    settingsLink_->setObjectName(QStringLiteral("changePlacesLink"));
    // A flat button made to look like a link; paintLink gives it its colour.
    settingsLink_->setFlat(true);
    settingsLink_->setCursor(Qt::PointingHandCursor);
    settingsLink_->setAutoDefault(false);
    settingsLink_->setFont(callout);
    cancelButton_ = button(QStringLiteral("Cancel"), startFace_);
    startButton_ = button(QStringLiteral("Start"), startFace_);
    startButton_->setObjectName(QStringLiteral("startButton"));
    applyPrimaryActionStyle(startButton_);
    startButtons->addWidget(settingsLink_);
    startButtons->addStretch(1);
    startButtons->addWidget(cancelButton_);
    startButtons->addWidget(startButton_);
    startLayout->addLayout(startButtons);
    faces_->addWidget(startFace_);

    // Running.
    QVBoxLayout* runningLayout = nullptr;
    QWidget* runningFace = makeFace(this, 8, runningLayout);
    runningFace->setObjectName(QStringLiteral("runningFace"));
    auto* headlineRow = new QHBoxLayout;
    headlineRow->setSpacing(8);
    runningHeadline_ = NamesLook::label({}, semibold, Tone::primary, false, runningFace);
    runningHeadline_->setObjectName(QStringLiteral("runningHeadline"));
    stopButton_ = button(QStringLiteral("Stop"), runningFace);
    stopButton_->setToolTip(QStringLiteral("Stop now. Suggestions from the places already read are kept."));
    headlineRow->addWidget(runningHeadline_, 1, Qt::AlignBaseline);
    headlineRow->addSpacing(8);
    headlineRow->addWidget(stopButton_, 0);
    runningLayout->addLayout(headlineRow);
    // The static makes the installation happen once per process, however many panels are made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(stepBarAccessible);
        return true;
    }();
    (void)factoryInstalled;
    progress_ = new QProgressBar(runningFace);
    progress_->setObjectName(QString::fromLatin1(kStepBarName));
    // Hidden text only: the format is still set at each step, for StepBarAccessible to read.
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setAccessibleName(QStringLiteral("Progress"));
    runningLayout->addWidget(progress_);
    // Made without a parent, since symbolRow takes it over on the next lines. The row is kept in
    // noteRow_ so that showRun can hide symbol and text together.
    note_ = NamesLook::label({}, NamesLook::caption(font()), Tone::secondary, true, nullptr);
    note_->setObjectName(QStringLiteral("runningNote"));
    noteRow_ = symbolRow(QStringLiteral("hourglass"), std::nullopt, note_, runningFace);
    runningLayout->addWidget(noteRow_);
    runningLayout->addStretch(1);
    faces_->addWidget(runningFace);

    // Result.
    QVBoxLayout* resultLayout = nullptr;
    QWidget* resultFace = makeFace(this, 8, resultLayout);
    resultFace->setObjectName(QStringLiteral("resultFace"));
    resultHeadline_ = NamesLook::label({}, semibold, Tone::primary, true, nullptr);
    resultHeadline_->setObjectName(QStringLiteral("resultHeadline"));
    QWidget* headline = symbolRow(QStringLiteral("checkmark.circle.fill"), ColorToken::mereViolet, resultHeadline_,
                                  resultFace);
    // symbolRow returns only the row, so the symbol is looked up in it. showRun changes it
    // according to how the pass ended.
    resultSymbol_ = headline->findChild<SymbolLabel*>();
    resultLayout->addWidget(headline);
    resultDetail_ = NamesLook::label({}, callout, Tone::secondary, true, resultFace);
    resultDetail_->setObjectName(QStringLiteral("resultDetail"));
    resultLayout->addWidget(resultDetail_);
    problems_ = new QVBoxLayout;
    problems_->setContentsMargins(0, 0, 0, 0);
    problems_->setSpacing(4);
    resultLayout->addLayout(problems_);
    auto* resultButtons = new QHBoxLayout;
    resultButtons->addStretch(1);
    resultClose_ = button(QStringLiteral("Close"), resultFace);
    resultButtons->addWidget(resultClose_);
    resultLayout->addLayout(resultButtons);
    faces_->addWidget(resultFace);

    // Failure.
    QVBoxLayout* failureLayout = nullptr;
    QWidget* failureFace = makeFace(this, 8, failureLayout);
    failureFace->setObjectName(QStringLiteral("failureFace"));
    failureLayout->addWidget(symbolRow(QStringLiteral("exclamationmark.triangle.fill"), ColorToken::errorTint,
                                       NamesLook::label(QStringLiteral("Find Names did not finish"), semibold,
                                                        Tone::primary, true, nullptr),
                                       failureFace));
    failureMessage_ = NamesLook::label({}, callout, Tone::secondary, true, failureFace);
    failureMessage_->setObjectName(QStringLiteral("failureMessage"));
    // Lets the user select and copy the message.
    failureMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    failureLayout->addWidget(failureMessage_);
    auto* failureButtons = new QHBoxLayout;
    failureButtons->addStretch(1);
    failureClose_ = button(QStringLiteral("Close"), failureFace);
    failureButtons->addWidget(failureClose_);
    failureLayout->addLayout(failureButtons);
    faces_->addWidget(failureFace);

    // The callbacks in actions_ are optional, so each is checked before it is called.
    connect(settingsLink_, &QPushButton::clicked, this, [this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    connect(cancelButton_, &QPushButton::clicked, this, &FindNamesPanel::cancel);
    connect(startButton_, &QPushButton::clicked, this, &FindNamesPanel::start);
    connect(stopButton_, &QPushButton::clicked, this, &FindNamesPanel::stop);
    connect(resultClose_, &QPushButton::clicked, this, &FindNamesPanel::close);
    connect(failureClose_, &QPushButton::clicked, this, &FindNamesPanel::close);
    connect(&names_, &NamesModel::runChanged, this, &FindNamesPanel::follow);
    connect(&names_, &NamesModel::stallNoteChanged, this, &FindNamesPanel::follow);
    // The archive's state bears only on whether Start can be pressed; which face is in front
    // depends on the run alone.
    connect(&host_, &ArchiveHost::stateChanged, this, &FindNamesPanel::followArchive);
    // Comes after the widgets are made, because it fills startRows_ and sets the Start button.
    // follow is last and picks the face, so a panel made during a run opens on its progress.
    buildStartFace();
    paintLink();
    follow();
}

// An equal plan leaves the rows as they are. start allows for this early return by calling
// followArchive itself.
void FindNamesPanel::setPlan(EnrichmentPlan plan) {
    if (plan == plan_) return;
    plan_ = std::move(plan);
    buildStartFace();
}

FindNamesPanel::Face FindNamesPanel::face() const { return static_cast<Face>(faces_->currentIndex()); }

// On the start and running faces this still gives the result's button, which is then not in front.
QPushButton* FindNamesPanel::closeButton() const {
    return face() == Face::failure ? failureClose_ : resultClose_;
}

// With a freshPlan callback the pass starts only when the plan arrives. Until then starting_
// blocks a second press, and followArchive shows that by turning the button off.
void FindNamesPanel::start() {
    // Without an open archive a pass would do nothing; the button says so by being off.
    if (starting_ || plan_.sources.empty() || host_.state().kind() != ArchiveHost::State::Kind::open) return;
    if (!actions_.freshPlan) {
        run(plan_);
        return;
    }
    starting_ = true;
    followArchive();
    // The plan may arrive after the panel has been deleted; the QPointer is then null and nothing
    // runs.
    QPointer<FindNamesPanel> self(this);
    actions_.freshPlan([self](EnrichmentPlan plan) {
        if (!self) return;
        // Cleared before setPlan, which can reach followArchive and read the flag. The second
        // followArchive is needed when the plan is unchanged: setPlan then returns early, and the
        // button would stay off.
        self->starting_ = false;
        self->setPlan(plan);
        self->followArchive();
        self->run(plan);
    });
}

// Checks again what start checked, because the fresh plan may have no places left and the archive
// may have closed while it was being fetched.
void FindNamesPanel::run(const EnrichmentPlan& plan) {
    if (plan.sources.empty() || host_.state().kind() != ArchiveHost::State::Kind::open) return;
    // The provider is asked for with the same plan that the pass gets, not with an older one.
    names_.findNames(host_, plan, host_.m365Provider(plan));
    if (actions_.hideStart) actions_.hideStart();
}

void FindNamesPanel::cancel() {
    if (actions_.hideStart) actions_.hideStart();
}

// The run is looked at after stopFinding, since it may have ended by then. showRun later sets the
// button from isCancelling, which turns it on again for the next run.
void FindNamesPanel::stop() {
    names_.stopFinding();
    // Greyed at once, before the model's change comes back, so a second press cannot happen.
    if (names_.run().isRunning()) stopButton_->setEnabled(false);
}

// A running pass cannot be dismissed. The face is not changed here but by follow, once the model
// reports its new state.
void FindNamesPanel::close() {
    if (names_.run().isRunning()) return;
    names_.dismissResult();
}

// Rebuilds the rows from plan_, top to bottom: introduction or notice, places, disclosure. It
// reads the host's endpoints as they are now, and setPlan calls it when the plan differs.
void FindNamesPanel::buildStartFace() {
    // Deleted at once and not later: startTexts searches the face's children and would otherwise
    // list old rows beside new ones. Deleting a row takes its labels with it.
    while (QLayoutItem* item = startRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont callout = NamesLook::callout(font());
    auto add = [&](QWidget* widget) { startRows_->addWidget(widget); };

    if (plan_.isEnabled) {
        auto* intro = NamesLook::label(
            QStringLiteral("Cobaltmere looks for a name for each number and address that has none, in these places:"),
            callout, Tone::primary, true, startFace_);
        intro->setObjectName(QStringLiteral("introduction"));
        add(intro);
    } else {
        add(symbolRow(QStringLiteral("person.text.rectangle"), std::nullopt,
                      NamesLook::label(QStringLiteral("Matching numbers to names is off. Turn it on in Settings, Names."),
                                       callout, Tone::primary, true, nullptr),
                      startFace_));
    }

    auto* places = new QWidget(startFace_);
    places->setObjectName(QStringLiteral("places"));
    auto* placesLayout = new QVBoxLayout(places);
    placesLayout->setContentsMargins(0, 0, 0, 0);
    placesLayout->setSpacing(4);
    for (const auto source : plan_.sources)
        placesLayout->addWidget(symbolRow(NamesText::sourceSymbol(source), std::nullopt,
                                          NamesLook::label(NamesText::sourceLabel(source), callout, Tone::primary,
                                                           false, nullptr),
                                          places, Qt::AlignVCenter));
    // Places that cannot be read are listed too, fainter and with their reason, but they do not
    // count for Start, which looks at plan_.sources alone.
    for (const auto& unavailable : plan_.unavailable)
        placesLayout->addWidget(symbolRow(
            NamesText::sourceSymbol(unavailable.source), std::nullopt,
            NamesLook::label(linuxWording(QString::fromStdString(unavailable.reason)),
                             callout, Tone::tertiary, true, nullptr),
            places, Qt::AlignVCenter));
    // An empty box would still take up a spacing of 12 between the rows around it, so it is
    // deleted instead of added.
    if (placesLayout->count() > 0)
        add(places);
    else
        delete places;

    auto* disclosure = new QWidget(startFace_);
    disclosure->setObjectName(QStringLiteral("disclosure"));
    auto* disclosureLayout = new QVBoxLayout(disclosure);
    disclosureLayout->setContentsMargins(0, 0, 0, 0);
    disclosureLayout->setSpacing(4);
    // Shown only if matching is on as well: with matching off, the setting for exact matches would
    // promise something the notice above rules out.
    if (plan_.isEnabled && plan_.applyExact)
        disclosureLayout->addWidget(symbolRow(
            QStringLiteral("person.crop.circle.badge.checkmark"), std::nullopt,
            NamesLook::label(QStringLiteral("When an exact address book match has nothing disagreeing with it, "
                                            "Cobaltmere uses that name without asking, as set in Settings, Names."),
                             callout, Tone::secondary, true, nullptr),
            disclosure));
    // The hosts the registration points at, which the pass contacts, not the public cloud's.
    const std::vector<EnrichmentPlan::Disclosure> leaving = plan_.disclosures(host_.m365().endpoints());
    // The heading, the lines and the closing sentence belong together; with nothing to disclose a
    // single statement replaces them.
    if (!leaving.empty()) {
        QFont semibold = callout;
        semibold.setWeight(QFont::DemiBold);
        disclosureLayout->addWidget(symbolRow(QStringLiteral("network"), std::nullopt,
                                              NamesLook::label(linuxWording(QStringLiteral("What leaves this Mac")),
                                                               semibold, Tone::primary, false, nullptr),
                                              disclosure, Qt::AlignVCenter));
        for (const auto& line : leaving) {
            // The destination in medium weight: a rich text of escaped parts, since the
            // destination names a host the owner typed.
            auto* text = new QLabel(disclosure);
            // Set explicitly, since Qt would otherwise guess the format from the text, and
            // startTexts goes by it too.
            text->setTextFormat(Qt::RichText);
            text->setWordWrap(true);
            text->setFont(callout);
            // Escaping turns a typed "a<b" into "a&lt;b", so it appears as written and cannot act
            // as markup.
            text->setText(QStringLiteral("<span style=\"font-weight:500\">") +
                          QString::fromStdString(line.destination).toHtmlEscaped() + QStringLiteral("</span>") +
                          QStringLiteral(" receives ") + QString::fromStdString(line.sent).toHtmlEscaped() +
                          QLatin1Char('.'));
            // The same sentence without markup, for screen readers and for startTexts.
            text->setAccessibleName(QString::fromStdString(line.destination) + QStringLiteral(" receives ") +
                                    QString::fromStdString(line.sent) + QLatin1Char('.'));
            text->setObjectName(QStringLiteral("disclosureLine"));
            NamesLook::setTone(text, Tone::secondary);
            auto* indented = new QWidget(disclosure);
            auto* indent = new QHBoxLayout(indented);
            // 24 is the symbol box of 18 plus the spacing of 6, so the line starts under the
            // heading's text.
            indent->setContentsMargins(24, 0, 0, 0);
            indent->addWidget(text);
            disclosureLayout->addWidget(indented);
        }
        auto* rest = NamesLook::label(linuxWording(QStringLiteral("Everything else stays on this Mac.")), callout,
                                      Tone::secondary, true, disclosure);
        rest->setContentsMargins(24, 0, 0, 0);
        disclosureLayout->addWidget(rest);
    } else {
        disclosureLayout->addWidget(symbolRow(
            QStringLiteral("lock.shield"), std::nullopt,
            NamesLook::label(linuxWording(QStringLiteral("Nothing leaves this Mac. Every place above is read on this Mac.")),
                             callout, Tone::secondary, true, nullptr),
            disclosure));
    }
    // A model on this computer is asked, but nothing it is sent leaves.
    if (const auto modelHost = plan_.modelOnThisComputer()) {
        // plan_.llm is read without a check of its own: a host from modelOnThisComputer must mean
        // that llm is set.
        auto* here = NamesLook::label(NamesText::modelOnThisComputer(*modelHost, plan_.llm->maxLines), callout,
                                      Tone::secondary, true, disclosure);
        here->setObjectName(QStringLiteral("modelOnThisComputer"));
        here->setContentsMargins(24, 0, 0, 0);
        disclosureLayout->addWidget(here);
    }
    add(disclosure);
    // The new plan may have gained its first place or lost its last, which decides whether Start
    // is on.
    followArchive();
}

// Mirrors the guard at the top of start; a condition added to one belongs in the other, or the
// button would be on and do nothing.
void FindNamesPanel::followArchive() {
    // Start needs a place and an open archive: without one a pass would do nothing at all.
    startButton_->setEnabled(!starting_ && !plan_.sources.empty() &&
                             host_.state().kind() == ArchiveHost::State::Kind::open);
}

void FindNamesPanel::fitToFace() {
    // The stack is as tall as its current face alone, not its tallest one.
    for (int index = 0; index < faces_->count(); ++index) {
        QWidget* face = faces_->widget(index);
        const bool current = index == faces_->currentIndex();
        // A stacked layout leaves a page with an Ignored policy out of its size hint. The policies
        // therefore have to be set again after each change of face, which is why showRun ends
        // here.
        face->setSizePolicy(current ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                            current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    updateGeometry();
}

QSize FindNamesPanel::sizeHint() const { return faces_->currentWidget()->sizeHint(); }

// Wrapped text needs more height the narrower it is, so the minimum height is worked out for the
// present width. Before the panel has a width, 600 stands in for it.
QSize FindNamesPanel::minimumSizeHint() const {
    return {faces_->currentWidget()->minimumSizeHint().width(), heightForWidth(width() > 0 ? width() : 600)};
}

// Asks the current face directly, past the stack. A face without height-for-width gives the height
// of its size hint, whatever the width.
int FindNamesPanel::heightForWidth(int width) const {
    QWidget* face = faces_->currentWidget();
    return face->hasHeightForWidth() ? face->heightForWidth(width) : face->sizeHint().height();
}

void FindNamesPanel::paintLink() {
    QPalette palette = settingsLink_->palette();
    // The colour is resolved against the panel's palette, so it fits a light or a dark appearance.
    palette.setColor(QPalette::ButtonText, tokenColor(ColorToken::mereViolet, this->palette()));
    settingsLink_->setPalette(palette);
}

void FindNamesPanel::changeEvent(QEvent* event) {
    // The link has a fixed colour of its own and would not follow a new appearance. Setting the
    // link's palette sends the change to the link and not to the panel, so this does not call
    // itself.
    if (event->type() == QEvent::PaletteChange) paintLink();
    QWidget::changeEvent(event);
}

void FindNamesPanel::follow() { showRun(names_.run(), names_.stallNote()); }

// Works from its arguments alone and may run repeatedly for the same state, since a changed stall
// note also leads here. Each case must therefore set or clear whatever an earlier call left on its
// face.
void FindNamesPanel::showRun(const NamesModel::RunState& run, const std::optional<std::string>& stallNote) {
    switch (run.kind()) {
    case NamesModel::RunState::Kind::idle:
        faces_->setCurrentIndex(static_cast<int>(Face::start));
        break;
    case NamesModel::RunState::Kind::running: {
        faces_->setCurrentIndex(static_cast<int>(Face::running));
        const auto& progress = run.progress();
        runningHeadline_->setText(NamesText::runningHeadline(progress, run.isCancelling()));
        stopButton_->setEnabled(!run.isCancelling());
        if (progress) {
            // A range of 0 to 0 would make Qt show a busy bar, so the maximum is at least 1. Index
            // 3 of 7 gives a range of 0 to 7 and a value of 3; a count of 0 gives 0 to 1 with the
            // value 0.
            progress_->setRange(0, std::max<int>(1, static_cast<int>(progress->count)));
            progress_->setValue(progress->count == 0 ? 0 : static_cast<int>(progress->index));
            // Read without a check, so progressValue must return a text whenever progress is set.
            progress_->setFormat(*NamesText::progressValue(progress));
            progress_->setAccessibleDescription(*NamesText::progressValue(progress));
        } else {
            // Indeterminate until the first place starts.
            progress_->setRange(0, 0);
            // Cleared so that a screen reader does not go on speaking the last step of an earlier
            // run.
            progress_->setFormat({});
            progress_->setAccessibleDescription({});
        }
        const auto note = NamesText::runningNote(stallNote, progress);
        noteRow_->setVisible(note.has_value());
        if (note) {
            note_->setText(note->text);
            note_->setAccessibleName(note->text);
            // Only a stall note keeps its symbol. The box around it has a fixed width, so the text
            // does not move when the symbol is hidden.
            noteRow_->findChild<SymbolLabel*>()->setVisible(note->kind == NamesText::RunningNoteKind::stall);
        }
        break;
    }
    case NamesModel::RunState::Kind::finished: {
        faces_->setCurrentIndex(static_cast<int>(Face::result));
        const auto& summary = run.summary();
        resultHeadline_->setText(NamesText::resultHeadline(summary));
        // A place that did not run or finish is a warning, whether or not the owner stopped the pass.
        if (!summary.problems.empty()) {
            // The cast holds because the constructor found this widget as a SymbolLabel. Problems
            // are asked about before wasCancelled, so a stopped pass with problems gets the
            // warning.
            static_cast<SymbolLabel*>(resultSymbol_)
                ->set(QStringLiteral("exclamationmark.triangle.fill"), ColorToken::warningTint);
        } else if (summary.wasCancelled) {
            static_cast<SymbolLabel*>(resultSymbol_)->set(QStringLiteral("stop.circle"), std::nullopt);
        } else {
            static_cast<SymbolLabel*>(resultSymbol_)->set(QStringLiteral("checkmark.circle.fill"), ColorToken::mereViolet);
        }
        resultDetail_->setText(NamesText::resultDetail(summary));
        // The rows of an earlier call go first, or a second call for the same result would list
        // each problem twice. They are deleted at once, so problemTexts does not find them either.
        while (QLayoutItem* item = problems_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const std::string& problem : summary.problems) {
            auto* text = NamesLook::label(linuxWording(QString::fromStdString(problem)), NamesLook::callout(font()),
                                          Tone::secondary, true, nullptr);
            // problemTexts finds the labels by this name.
            text->setObjectName(QStringLiteral("problem"));
            // The panel is only the first parent; adding the row to the layout moves it to the
            // result face.
            problems_->addWidget(
                symbolRow(QStringLiteral("exclamationmark.triangle.fill"), ColorToken::warningTint, text, this));
        }
        break;
    }
    case NamesModel::RunState::Kind::failed:
        faces_->setCurrentIndex(static_cast<int>(Face::failure));
        failureMessage_->setText(linuxWording(QString::fromStdString(run.message())));
        break;
    }
    fitToFace();
}

// The texts of the start face in plain form, also while another face is in front: isHidden asks
// about the label itself and not about the widgets around it.
QStringList FindNamesPanel::startTexts() const {
    QStringList texts;
    for (QLabel* label : startFace_->findChildren<QLabel*>()) {
        if (label->isHidden()) continue;
        // Rich text would come out with its tags, so its accessible name is taken instead.
        texts << (label->textFormat() == Qt::RichText ? label->accessibleName() : label->text());
    }
    return texts;
}

QString FindNamesPanel::resultSymbol() const { return static_cast<SymbolLabel*>(resultSymbol_)->name(); }

QStringList FindNamesPanel::problemTexts() const {
    QStringList texts;
    for (QLabel* label : findChildren<QLabel*>(QStringLiteral("problem"))) texts << label->text();
    return texts;
}

// Paints the rounded background; the faces draw on top of it.
void FindNamesPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    // The quaternary fill: the text colour, faintly.
    QColor fill = palette().color(QPalette::WindowText);
    // Of 255 steps this is about 20 in a dark appearance and about 13 in a light one.
    fill.setAlphaF(isDarkAppearance(palette()) ? 0.08 : 0.05);
    painter.fillPath(shape, fill);
}

}  // namespace cobaltmere::app
