/*
 * Builds the settings pane for the MCP server that assistants use to read the archive, with one
 * dialog to add a connection and one to manage it. The state lives in AgentAccessModel: controls
 * call it, and its change signal makes the pane and an open connection sheet redraw from it. The
 * pane remembers what it last drew and leaves unchanged connection and activity rows alone, while
 * the connection sheet is rebuilt at each notice. Several controls queue their call, so that their
 * own signal ends before the redraw. Hidden conversations come from a background read of the
 * archive.
 */
#include "Views/Settings/AgentsSettingsPane.h"

#include "Agents/AgentsText.h"
#include "App/ArchiveHost.h"
#include "Archive/Reader/ArchiveReader.h"
#include "MCP/MCPRateLimiter.h"
#include "MCP/MCPServer.h"
#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/LinuxWording.h"
#include "Support/Toast.h"
#include "Support/WheelGuard.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace cobaltmere::app {

namespace {

using Status = AgentAccessModel::Status;
using SettingsForm::SymbolLabel;

// Secondary has no token of its own, so it gives nullopt and the symbol is set without a tint. The
// switch has no default, which lets a compiler warn when a tint is added; the last return covers a
// value outside the listed ones.
std::optional<ColorToken> tokenFor(AgentsText::Tint tint) {
    switch (tint) {
    case AgentsText::Tint::green: return ColorToken::verifiedTint;
    case AgentsText::Tint::orange: return ColorToken::warningTint;
    case AgentsText::Tint::red: return ColorToken::errorTint;
    case AgentsText::Tint::secondary: return std::nullopt;
    }
    return std::nullopt;
}

QString when(mcp::Date date) {
    // The cast changes the tick length and not the starting point, so both date types must belong
    // to the same clock.
    return DateText::dateAndTime(std::chrono::time_point_cast<DateText::Date::duration>(date));
}

// Keeps a widget's own palette adjusted as the light or dark palette it inherits changes.
class PaletteFollower final : public QObject {
public:
    using Adjust = std::function<void(QPalette& own, const QPalette& inherited)>;

    // The follower is the widget's child and is destroyed with it, which is why callers create one
    // with new and keep no pointer. It applies once at the start, since no palette event comes for
    // the palette the widget already has.
    PaletteFollower(QWidget* widget, Adjust adjust) : QObject(widget), adjust_(std::move(adjust)) {
        widget->installEventFilter(this);
        apply(*widget);
    }

    // setPalette inside apply sends a PaletteChange back through this filter before it returns;
    // applying_ lets that one pass by, or the adjustment would be run again from inside itself.
    // Returning false leaves the widget to handle the event as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange && !applying_) apply(*static_cast<QWidget*>(watched));
        return false;
    }

private:
    void apply(QWidget& widget) {
        applying_ = true;
        QPalette palette = widget.palette();
        // The parent's palette stands for the inherited one, because the widget's own already
        // holds earlier adjustments. A widget without a parent is given its own palette for both.
        adjust_(palette, widget.parentWidget() != nullptr ? widget.parentWidget()->palette() : palette);
        widget.setPalette(palette);
        applying_ = false;
    }

    const Adjust adjust_;
    bool applying_ = false;
};

// Draws a label's text in a colour token of the palette it is shown in.
void drawInTint(QLabel* label, ColorToken token) {
    // Fixes the role the label draws its text with, so the colour set below is the one used
    // whatever role it had before. The token is resolved again at each palette change, which gives
    // the shade for the new appearance.
    label->setForegroundRole(QPalette::WindowText);
    new PaletteFollower(label, [token](QPalette& own, const QPalette&) {
        own.setColor(QPalette::WindowText, tokenColor(token, own));
    });
}

// Fusion draws a field's frame a shade darker than the window colour, which in the dark palette is
// the colour of the section the field stands on: there the field's own window colour is lifted so
// its frame shows.
void frameInTheDark(QLineEdit* field) {
    // Light or dark is judged by the inherited palette, since the field's own Window colour was
    // replaced by an earlier run; in the light case that colour is put back to the inherited one.
    // lighter(150) raises brightness by half, so a grey of 60 becomes 90.
    new PaletteFollower(field, [](QPalette& own, const QPalette& inherited) {
        own.setColor(QPalette::Window, isDarkAppearance(inherited) ? inherited.color(QPalette::Light).lighter(150)
                                                                   : inherited.color(QPalette::Window));
    });
}

// A switch with its two-line label: the title, then a wrapping caption.
QWidget* agentsSwitchRow(QCheckBox* box, const QString& title, const QString& detail) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(SettingsForm::twoLines(title, detail), 1);
    box->setAccessibleName(title);
    layout->addWidget(box, 0, Qt::AlignVCenter);
    return row;
}

QPushButton* agentsButton(const QString& title) {
    auto* made = new QPushButton(title);
    // Push buttons in a dialog are auto-default unless told otherwise; without this, Return could
    // press one of these instead of the button marked as default.
    made->setAutoDefault(false);
    return made;
}

}  // namespace

// ---- ActivityRow

ActivityRow::ActivityRow(const mcp::MCPActivityEntry& entry, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const std::optional<ColorToken> tint =
        AgentsText::activityIsWarning(entry.outcome) ? std::optional(ColorToken::warningTint) : std::nullopt;
    auto* symbol = new SymbolLabel(AgentsText::activitySymbol(entry.outcome), tint);
    symbol->setObjectName(QStringLiteral("activitySymbol"));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    QWidget* lines = SettingsForm::twoLines(AgentsText::activityTitle(entry), AgentsText::activityDetail(entry));
    lines->layout()->setSpacing(1);
    layout->addWidget(lines, 1);
    QLabel* date = SettingsForm::caption(when(entry.date));
    date->setWordWrap(false);
    layout->addWidget(date, 0, Qt::AlignTop);
}

// ---- AddConnectionSheet

AddConnectionSheet::AddConnectionSheet(Add add, std::function<void()> cancel, QWidget* parent)
    : QDialog(parent), add_(std::move(add)), cancel_(std::move(cancel)) {
    setWindowTitle(QStringLiteral("Add a Connection"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    QLabel* headline = SettingsForm::plain(QStringLiteral("Add a Connection"));
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    layout->addWidget(headline);
    layout->addWidget(SettingsForm::secondary(QStringLiteral(
        "Each assistant gets a connection of its own, with its own token, so you can see what it does and revoke it "
        "without affecting the others.")));

    SettingsForm::Section form = SettingsForm::section(QString());
    form.widget->layout()->itemAt(0)->widget()->hide();
    // Real text and not just the placeholder, so Add Connection can be pressed at once; the
    // placeholder shows when the field is emptied.
    name_ = new QLineEdit(QStringLiteral("Claude Code"));
    name_->setPlaceholderText(QStringLiteral("Claude Code"));
    name_->setAccessibleName(QStringLiteral("Name"));
    SettingsForm::addRow(form, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Name")), name_));
    fullText_ = new SettingsForm::Switch;
    SettingsForm::addRow(form, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Full message text")), fullText_));
    fullText_->setAccessibleName(QStringLiteral("Full message text"));
    files_ = new SettingsForm::Switch;
    files_->setAccessibleName(QStringLiteral("Attachment files"));
    SettingsForm::addRow(form, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Attachment files")), files_));
    layout->addWidget(form.widget);
    layout->addWidget(SettingsForm::caption(QStringLiteral(
        "Without either, the assistant sees conversations, names, numbers, dates, counts and short excerpts around "
        "the words it searches for.")));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"));
    cancelButton->setAutoDefault(false);
    addButton_ = new QPushButton(QStringLiteral("Add Connection"));
    addButton_->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(addButton_);
    layout->addLayout(buttons);

    const auto updateEnabled = [this] {
        // Only spaces and tabs count as blank here; the store trims the rest.
        const QString text = name_->text();
        // Stays true while each character is a space or tab: "  " is blank, " a" is not. An empty
        // name has no characters, so it is blank too.
        bool blank = true;
        for (const QChar c : text) blank = blank && (c == u' ' || c == u'\t');
        addButton_->setEnabled(!blank);
    };
    connect(name_, &QLineEdit::textChanged, this, updateEnabled);
    // The field got its text before the signal was connected, so the button's first state has to
    // be worked out here.
    updateEnabled();
    connect(cancelButton, &QPushButton::clicked, this, [this] { reject(); });
    connect(addButton_, &QPushButton::clicked, this, [this] {
        if (!addButton_->isEnabled()) return;
        // Starts with no scopes and adds one for each switch that is on; with both off the set
        // stays empty and the connection gets the narrow view the caption describes.
        mcp::MCPScopeSet scopes;
        if (fullText_->isChecked()) scopes.insert(mcp::MCPScope::messageText);
        if (files_->isChecked()) scopes.insert(mcp::MCPScope::attachmentFiles);
        add_(name_->text(), std::move(scopes));
    });
}

// Replaces QDialog's own reject and does not call it, so the dialog does not hide itself: the
// owner's callback has to dispose of it. With an empty callback nothing happens. Escape and the
// window's close button arrive here too.
void AddConnectionSheet::reject() {
    if (cancel_) cancel_();
}

// ---- ConnectionSheet

ConnectionSheet::ConnectionSheet(AgentAccessModel& agents, ToastCenter& toasts, mcp::UUID connectionID,
                                 std::function<void()> done, QWidget* parent)
    : QDialog(parent), agents_(agents), toasts_(toasts), connectionID_(connectionID), done_(std::move(done)) {
    setWindowModality(Qt::WindowModal);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 20, 20, 20);
    layout_->setSpacing(12);
    // The sheet keeps references to the model and the toasts, so both must outlive it. Each change
    // notice rebuilds the sheet from the model, which is how a scope change or a revocation made
    // elsewhere shows up here.
    connect(&agents_, &AgentAccessModel::changed, this, [this] { rebuild(); });
    rebuild();
}

// Looked up by id at each call rather than stored, because the model's list can change while the
// sheet is open. The result is a copy; nullopt means the connection is no longer in the list.
std::optional<mcp::MCPConnection> ConnectionSheet::connection() const {
    for (const auto& candidate : agents_.connections()) {
        if (candidate.id == connectionID_) return candidate;
    }
    return std::nullopt;
}

// Gives the text with the real token in it whether or not the sheet shows it; masking is applied
// where the view is filled. Empty when the model has no token for this connection.
QString ConnectionSheet::setupText() const {
    const auto token = agents_.token(connectionID_);
    if (!token) return {};
    const std::uint16_t port = agents_.port();
    switch (client_) {
    case Client::claudeCode:
        return QString::fromStdString(AgentAccessModel::claudeCodeCommand("cobaltmere", port, *token));
    case Client::claudeDesktop:
        return QString::fromStdString(AgentAccessModel::claudeDesktopJSON(port, *token, AgentAccessModel::executablePath()));
    case Client::other: return QString::fromStdString(AgentAccessModel::otherAppsText(port, *token));
    }
    return {};
}

QString ConnectionSheet::shownSetupText() const { return setupView_ != nullptr ? setupView_->toPlainText() : QString(); }

void ConnectionSheet::setClient(Client client) {
    client_ = client;
    rebuild();
}

void ConnectionSheet::setRevealToken(bool reveal) {
    revealToken_ = reveal;
    rebuild();
}

void ConnectionSheet::copySetup() {
    // Copies the usable text, with the token, even while the view shows it masked.
    QApplication::clipboard()->setText(setupText());
    toasts_.post(QStringLiteral("Setup copied."), Toast::Kind::success, 3);
}

QString ConnectionSheet::revokeQuestion() const {
    const auto found = connection();
    return QStringLiteral("Revoke ") + (found ? QString::fromStdString(found->name) : QString()) + QStringLiteral("?");
}

void ConnectionSheet::confirmRevoke() {
    const auto found = connection();
    // The name is taken before the revocation, after which the connection may no longer be found.
    const QString name = found ? QString::fromStdString(found->name) : QString();
    // Said once the keyring's worker has revoked it; the sheet itself closes at once.
    agents_.revoke(connectionID_, [toasts = QPointer<ToastCenter>(&toasts_), name] {
        // By now the sheet may be deleted, so the callback holds a guarded pointer to the toasts
        // and a copy of the name, and nothing of the sheet.
        if (toasts) toasts->post(name + QStringLiteral(" can no longer connect."), Toast::Kind::success, 3);
    });
    if (done_) done_();
}

void ConnectionSheet::rebuild() {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once because deleteLater waits for the event loop, and deleted late so
            // that a widget still in the middle of an event is not destroyed under it.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Cleared before the early return below, as the old view is about to be deleted and
    // shownSetupText would otherwise read it.
    setupView_ = nullptr;
    const auto found = connection();
    gone_ = !found;
    if (!found) {
        // Lifts the fixed 560 by 640 of an earlier build, so the sheet can shrink to its one
        // sentence and button.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        QLabel* text = SettingsForm::plain(QStringLiteral("This connection no longer exists."));
        text->setAlignment(Qt::AlignHCenter);
        layout_->addWidget(text);
        auto* doneButton = new QPushButton(QStringLiteral("Done"));
        doneButton->setDefault(true);
        connect(doneButton, &QPushButton::clicked, this, [this] {
            if (done_) done_();
        });
        layout_->addWidget(doneButton, 0, Qt::AlignHCenter);
        return;
    }
    setFixedSize(560, 640);
    setWindowTitle(QString::fromStdString(found->name));
    QLabel* headline = SettingsForm::plain(QString::fromStdString(found->name));
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    layout_->addWidget(headline);
    layout_->addWidget(SettingsForm::caption(QStringLiteral("Added ") + when(found->createdAt) +
                                             QStringLiteral(". Last used ") +
                                             (found->lastUsedAt ? when(*found->lastUsedAt) : QStringLiteral("never")) +
                                             QStringLiteral(".")));

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    auto* sections = new QVBoxLayout(body);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(16);
    scroll->setWidget(body);
    keepWheelForScrolling(*scroll);
    layout_->addWidget(scroll, 1);

    // What it can see.
    SettingsForm::Section see = SettingsForm::section(QStringLiteral("What it can see"));
    struct ScopeRow {
        mcp::MCPScope scope;
        const char* title;
        const char* detail;
    };
    for (const ScopeRow& row :
         {ScopeRow{mcp::MCPScope::messageText, "Full message text",
                   "Read whole conversations and messages. Off: names, dates, counts and short excerpts around "
                   "searched words only."},
          ScopeRow{mcp::MCPScope::attachmentFiles, "Attachment files",
                   "Where each archived photo, video or file is on this Mac, so it can open them."}}) {
        auto* box = new SettingsForm::Switch;
        // Set before toggled is connected, so filling in the stored state does not send it back to
        // the model as a change.
        box->setChecked(found->scopes.contains(row.scope));
        // Copied because the row belongs to a list that ends with the loop, while the switch can
        // be toggled long after.
        const mcp::MCPScope scope = row.scope;
        connect(box, &QCheckBox::toggled, this, [this, scope](bool on) {
            // The model's change notice rebuilds the sheet; leave this slot first.
            QMetaObject::invokeMethod(this, [this, scope, on] { agents_.setScope(scope, on, connectionID_); },
                                      Qt::QueuedConnection);
        });
        SettingsForm::addRow(see, agentsSwitchRow(box, QString::fromUtf8(row.title), linuxWording(QString::fromUtf8(row.detail))));
    }
    sections->addWidget(see.widget);

    // Set up the assistant.
    SettingsForm::Section setup = SettingsForm::section(QStringLiteral("Set up the assistant"));
    const auto token = agents_.token(connectionID_);
    // Without a token there is no setup text to show, so the picker, the view and the Copy button
    // are left out and a warning takes their place.
    if (!token) {
        auto* warning = SettingsForm::plain(
            linuxWording(QStringLiteral("Its token could not be read from the Keychain. Revoke this connection and add it again.")));
        warning->setObjectName(QStringLiteral("tokenMissing"));
        drawInTint(warning, ColorToken::warningTint);
        SettingsForm::addRow(setup, warning);
    } else {
        auto* picker = new QComboBox;
        picker->setAccessibleName(QStringLiteral("App"));
        picker->addItems({QStringLiteral("Claude Code"), QStringLiteral("Claude Desktop"), QStringLiteral("Other apps")});
        // The item order must match the Client values, which are cast to and from the index; the
        // index is set before connecting, so it does not trigger setClient.
        picker->setCurrentIndex(static_cast<int>(client_));
        connect(picker, &QComboBox::currentIndexChanged, this, [this](int index) {
            // Queued like the scope switch: setClient rebuilds the sheet and with it removes this
            // picker.
            QMetaObject::invokeMethod(this, [this, index] { setClient(static_cast<Client>(index)); }, Qt::QueuedConnection);
        });
        SettingsForm::addRow(setup, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("App")), picker));

        const QString text = setupText();
        setupView_ = new QPlainTextEdit(revealToken_ ? text : AgentsText::masked(text, QString::fromStdString(*token)));
        setupView_->setObjectName(QStringLiteral("setupText"));
        setupView_->setReadOnly(true);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(QApplication::font().pointSizeF() * 0.85);
        setupView_->setFont(mono);
        setupView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setupView_->setBackgroundRole(QPalette::AlternateBase);
        setupView_->setFixedHeight(client_ == Client::claudeCode ? 70 : 180);
        QWidget* holder = new QWidget;
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->setSpacing(6);
        holderLayout->addWidget(setupView_);
        const char* instruction =
            client_ == Client::claudeCode
                ? "Run this once in Terminal. Claude Code can then use Cobaltmere in every folder."
            : client_ == Client::claudeDesktop
                ? "In Claude Desktop, open Settings, then Developer, then Edit Config, and add this to the file. "
                  "Restart Claude Desktop. Keep Cobaltmere open while you use it."
                : "For apps that connect to an MCP server over HTTP: the address and the header, or this JSON for "
                  "apps that read a server list.";
        holderLayout->addWidget(SettingsForm::caption(QString::fromUtf8(instruction)));
        auto* buttons = new QHBoxLayout;
        auto* reveal = agentsButton(revealToken_ ? QStringLiteral("Hide Token") : QStringLiteral("Show Token"));
        connect(reveal, &QPushButton::clicked, this, [this] {
            QMetaObject::invokeMethod(this, [this] { setRevealToken(!revealToken_); }, Qt::QueuedConnection);
        });
        auto* copy = agentsButton(QStringLiteral("Copy"));
        copy->setObjectName(QStringLiteral("copySetup"));
        connect(copy, &QPushButton::clicked, this, [this] { copySetup(); });
        buttons->addWidget(reveal);
        buttons->addStretch(1);
        buttons->addWidget(copy);
        holderLayout->addLayout(buttons);
        SettingsForm::addRow(setup, holder);
    }
    sections->addWidget(setup.widget);

    // Recent activity of this connection.
    SettingsForm::Section recent = SettingsForm::section(QStringLiteral("Recent activity"));
    // Counts the rows added and not the entries passed, so ten of this connection's entries are
    // shown even when entries of others lie between them. Zero at the end means none matched.
    int shown = 0;
    for (const auto& entry : agents_.recent()) {
        if (shown == 10) break;
        if (entry.connectionID != std::optional(connectionID_)) continue;
        SettingsForm::addRow(recent, new ActivityRow(entry));
        ++shown;
    }
    if (shown == 0) SettingsForm::addRow(recent, SettingsForm::secondary(QStringLiteral("Nothing yet.")));
    sections->addWidget(recent.widget);
    sections->addStretch(1);

    auto* bottom = new QHBoxLayout;
    auto* revoke = agentsButton(QStringLiteral("Revoke…"));
    connect(revoke, &QPushButton::clicked, this, [this] {
        // Hangs off the window, not this sheet, and is checked for after its loop: the sheet can
        // go while the question is open (another pane chosen from the main window).
        QPointer<QMessageBox> question =
            new QMessageBox(QMessageBox::Warning, revokeQuestion(),
                            QStringLiteral("Its token stops working at once. Other connections are not affected."),
                            QMessageBox::Cancel, window());
        question->setWindowModality(Qt::WindowModal);
        QPushButton* confirm = question->addButton(QStringLiteral("Revoke"), QMessageBox::DestructiveRole);
        QPointer<QWidget> self(this);
        question->exec();
        // The answer is read before the box is deleted. If the box was destroyed during its loop
        // the guarded pointer is null: that counts as not confirmed, and deleting null does
        // nothing.
        const bool confirmed = question && question->clickedButton() == confirm;
        delete question.data();
        if (self && confirmed) confirmRevoke();
    });
    auto* doneButton = new QPushButton(QStringLiteral("Done"));
    doneButton->setDefault(true);
    connect(doneButton, &QPushButton::clicked, this, [this] {
        if (done_) done_();
    });
    bottom->addWidget(revoke);
    bottom->addStretch(1);
    bottom->addWidget(doneButton);
    layout_->addLayout(bottom);
}

// ---- AgentsSettingsPane

AgentsSettingsPane::AgentsSettingsPane(AgentAccessModel& agents, ArchiveHost* host, ToastCenter& toasts,
                                       ReadExecutor* executor, QWidget* parent)
    : QWidget(parent),
      agents_(agents),
      host_(host),
      toasts_(toasts),
      hiddenGate_(std::make_unique<LatestReadGate>(this, executor != nullptr ? *executor : ReadExecutor::pool())) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);
    scroll->setWidget(body);
    keepWheelForScrolling(*scroll);

    // MCP server.
    server_ = SettingsForm::section(QStringLiteral("MCP server"),
                                    linuxWording(QStringLiteral("The server runs while Cobaltmere is open and an archive is open. It "
                                                   "answers only on this Mac (127.0.0.1), never on your network.")));
    switch_ = new SettingsForm::Switch;
    connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
        // Queued with this pane as its context, so the switch's signal has ended before the
        // model's change notice refreshes the pane, and the call is dropped if the pane is
        // destroyed first.
        QMetaObject::invokeMethod(this, [this, on] { agents_.setEnabled(on); }, Qt::QueuedConnection);
    });
    SettingsForm::addRow(server_, agentsSwitchRow(switch_, QStringLiteral("Let AI assistants read the archive"),
                                            linuxWording(QStringLiteral(
                                                "Starts a server on this Mac that Claude Code, Claude Desktop and other "
                                                "MCP apps can use to search and read your messages. Each assistant "
                                                "connects with a token of its own and sees only what you allow it. None "
                                                "can change, delete or send anything."))));
    {
        auto* status = new QWidget;
        auto* column = new QVBoxLayout(status);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addStretch(1);
        statusSymbol_ = new SymbolLabel(QStringLiteral("circle"), std::nullopt);
        statusSymbol_->setObjectName(QStringLiteral("statusSymbol"));
        statusText_ = SettingsForm::plain(QString());
        statusText_->setObjectName(QStringLiteral("statusText"));
        statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        statusText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
        line->addWidget(statusText_, 0);
        statusLine_ = line;
        column->addLayout(line);
        moveNote_ = SettingsForm::caption(QString());
        moveNote_->setObjectName(QStringLiteral("moveNote"));
        moveNote_->setAlignment(Qt::AlignRight);
        column->addWidget(moveNote_);
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->addWidget(SettingsForm::plain(QStringLiteral("Status")), 0, Qt::AlignTop);
        rowLayout->addWidget(status, 1);
        SettingsForm::addRow(server_, row);
    }
    {
        pauseLabel_ = SettingsForm::plain(QString());
        pauseButton_ = agentsButton(QStringLiteral("Pause"));
        // Called directly, without queueing: a refresh changes the texts of this row and keeps its
        // button.
        connect(pauseButton_, &QPushButton::clicked, this, [this] { agents_.setPaused(!agents_.isPaused()); });
        pauseRow_ = SettingsForm::labelledRow(pauseLabel_, pauseButton_);
        SettingsForm::addRow(server_, pauseRow_);
    }
    {
        auto* controls = new QWidget;
        auto* line = new QHBoxLayout(controls);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        portField_ = new QLineEdit;
        portField_->setAccessibleName(QStringLiteral("Port"));
        portField_->setFixedWidth(70);
        portField_->setAlignment(Qt::AlignRight);
        frameInTheDark(portField_);
        setButton_ = agentsButton(QStringLiteral("Set"));
        line->addWidget(portField_);
        line->addWidget(setButton_);
        connect(portField_, &QLineEdit::returnPressed, this, [this] { applyPort(); });
        connect(setButton_, &QPushButton::clicked, this, [this] { applyPort(); });
        connect(portField_, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Set is disabled while the field names the port in use. Text that cannot be read as a
            // port leaves it enabled, so pressing it reaches the message in applyPort.
            const auto read = AgentsText::readPort(text);
            setButton_->setEnabled(!(read && *read == agents_.port()));
        });
        portRow_ = SettingsForm::labelledRow(
            SettingsForm::twoLines(
                QStringLiteral("Port"),
                QString::number(mcp::MCPServerInfo::defaultPort) +
                    QStringLiteral(" unless another app is using it. If it is, Cobaltmere starts on the next free port, "
                                   "shows it here and tells you, so you can update the connection in your assistant. "
                                   "Quarnel uses 8765, and Vorin 8787 and the ports after it.")),
            controls);
        SettingsForm::addRow(server_, portRow_);
    }
    layout->addWidget(server_.widget);

    connections_ = SettingsForm::section(
        QStringLiteral("Connections"),
        QStringLiteral("A new connection sees conversations, names, numbers, dates, counts and short excerpts around the "
                       "words it searches for. Full message text and attachment files are granted per connection."));
    layout->addWidget(connections_.widget);

    hidden_ = SettingsForm::section(QStringLiteral("Hidden from assistants"),
                                    QStringLiteral("No assistant can find, count or read a hidden conversation, even "
                                                   "with every scope. Cobaltmere still shows it to you."));
    layout->addWidget(hidden_.widget);

    SettingsForm::Section visibility = SettingsForm::section(QStringLiteral("What assistants can see"));
    for (const QString& text :
         {QStringLiteral("Every connection can search your messages and get short excerpts around the words it "
                         "searched for, list conversations and people, and see which conversations are safe to delete "
                         "from the iPhone."),
          QStringLiteral("With Full message text, it can read whole conversations and messages, with their edits and "
                         "reactions. With Attachment files, it can open the archived photos, videos and files."),
          QStringLiteral("None can change, delete, rename or send anything, or reach the archive from another computer. "
                         "Each connection may make %1 calls a minute.")
              .arg(mcp::MCPRateLimiter::defaultPerMinute)}) {
        visibility.rows->addWidget(SettingsForm::caption(text));
    }
    layout->addWidget(visibility.widget);

    activity_ = SettingsForm::section(QStringLiteral("Recent activity"),
                                      QStringLiteral("What each assistant asked for and how much it got back. "
                                                     "Cobaltmere never records what they searched for or read."));
    layout->addWidget(activity_.widget);
    layout->addStretch(1);

    // The model's notices cover its own state; the archive's generation is followed as well, since
    // the hidden conversations are read from the archive.
    connect(&agents_, &AgentAccessModel::changed, this, [this] { refresh(); });
    if (host_) connect(host_, &ArchiveHost::generationChanged, this, [this] { refresh(); });
    refresh();
}

// Defined here, where LatestReadGate is a complete type, as the unique_ptr that owns the gate
// needs in order to delete it.
AgentsSettingsPane::~AgentsSettingsPane() = default;

QString AgentsSettingsPane::statusLine() const { return statusText_->text(); }

// Runs at each notice, whatever changed. The connection and activity steps compare with what they
// last drew and return early when it is the same, so frequent notices do not replace buttons under
// the pointer.
void AgentsSettingsPane::refresh() {
    refreshServer();
    refreshConnections();
    refreshActivity();
    const std::int64_t generation = host_ ? host_->generation() : 0;
    // Reads the archive on the first run, when the hidden set differs, or when the generation has
    // moved; a pause or a new activity entry alone starts no read. Both values are stored before
    // loading, so a refresh during the read does not start it again.
    if (!loadedFor_ || !(*loadedFor_ == agents_.hidden()) || generation != loadedGeneration_) {
        loadedFor_ = agents_.hidden();
        loadedGeneration_ = generation;
        loadHidden();
    }
    if (firstRefresh_) refreshHiddenRows();
    // Cleared last, because the steps above test it to draw even when the model's state equals the
    // members' starting values.
    firstRefresh_ = false;
}

void AgentsSettingsPane::refreshServer() {
    const bool enabled = agents_.isEnabled();
    {
        // Without the blocker, setChecked would emit toggled and send the model's own value back
        // to it.
        const QSignalBlocker block(switch_);
        switch_->setChecked(enabled);
    }
    const Status& status = agents_.status();
    const bool paused = agents_.isPaused();
    statusSymbol_->set(AgentsText::statusSymbol(status, paused), tokenFor(AgentsText::statusTint(status, paused)));
    statusText_->setText(AgentsText::statusText(status, paused));
    // A long failure sentence wraps from the left edge, so its lines stay even; a status line keeps
    // to one line at the right.
    const bool failed = status.kind == Status::Kind::failed;
    statusText_->setWordWrap(failed);
    statusText_->setAlignment(failed ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
    statusLine_->setStretchFactor(statusText_, failed ? 1 : 0);
    if (status.kind == Status::Kind::failed) {
        QPalette palette = statusText_->palette();
        palette.setColor(QPalette::WindowText, tokenColor(ColorToken::errorTint, false));
        statusText_->setPalette(palette);
    } else {
        // An empty palette drops the error colour set earlier, and the text follows its parent's
        // palette again.
        statusText_->setPalette(QPalette());
    }
    // The note needs a move that is recorded and a server that is running; the test also guards
    // reading portMove below.
    const bool showMove = status.kind == Status::Kind::running && agents_.portMove().has_value();
    moveNote_->setVisible(showMove);
    if (showMove) moveNote_->setText(QString::fromStdString(agents_.portMove()->message()));
    SettingsForm::setRowVisible(pauseRow_, enabled);
    SettingsForm::setRowVisible(portRow_, enabled);
    pauseLabel_->setText(paused ? QStringLiteral("Every assistant is paused") : QStringLiteral("Pause every assistant"));
    pauseButton_->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    // The field is rewritten when the model's port differs from the one last shown, not at each
    // refresh; a half-typed 90 therefore survives an activity notice.
    if (firstRefresh_ || agents_.port() != shownPort_) {
        shownPort_ = agents_.port();
        portField_->setText(QString::number(shownPort_));
    }
    // Worked out again because textChanged may not fire: if the user sets 9001 and the model takes
    // it, the field already reads 9001, its text does not change, and this step disables Set.
    const auto read = AgentsText::readPort(portField_->text());
    setButton_->setEnabled(!(read && *read == agents_.port()));
}

void AgentsSettingsPane::applyPort() {
    const QString trimmed = [&] {
        QString text = portField_->text();
        while (!text.isEmpty() && (text.front() == u' ' || text.front() == u'\t')) text.remove(0, 1);
        while (!text.isEmpty() && (text.back() == u' ' || text.back() == u'\t')) text.chop(1);
        return text;
    }();
    const auto read = AgentsText::readPort(trimmed);
    // " 9000 " has been trimmed by now and is passed on; 80 is refused for being below 1024. A
    // refusal posts the message and puts the current port back in the field.
    if (read && *read >= 1024) {
        const std::uint16_t port = *read;
        QMetaObject::invokeMethod(this, [this, port] { agents_.setPort(port); }, Qt::QueuedConnection);
        return;
    }
    toasts_.post(QStringLiteral("Choose a port from 1024 to 65535."), Toast::Kind::failure, 3);
    portField_->setText(QString::number(agents_.port()));
}

void AgentsSettingsPane::refreshConnections() {
    const auto unreadable = agents_.unreadable();
    const bool loaded = agents_.isLoaded();
    // Nothing is rebuilt when the loaded flag, the list and the unreadable ids all match what is
    // shown. The first refresh goes on regardless: the model's state may equal the starting
    // values, and the section has no rows yet.
    if (!firstRefresh_ && shownLoaded_ == loaded && shownConnections_ == agents_.connections() &&
        shownUnreadable_ == unreadable) {
        return;
    }
    shownLoaded_ = loaded;
    shownConnections_ = agents_.connections();
    shownUnreadable_ = unreadable;
    SettingsForm::clearRows(connections_);
    if (!loaded) {
        // A locked keyring may take its owner's answer to open; until then nothing is known.
        SettingsForm::addRow(connections_, SettingsForm::secondary(QStringLiteral("Reading the connections…")));
        // Leaves before the button for adding is made, so a connection cannot be added from here
        // until the list is known.
        return;
    }
    // No return here: the loop below has nothing to do, and the button for adding still follows
    // the sentence.
    if (shownConnections_.empty()) {
        SettingsForm::addRow(connections_, SettingsForm::secondary(QStringLiteral(
                                               "No assistant is connected. Add a connection for each assistant you "
                                               "want to use, and set it up with the token it gets.")));
    }
    for (const auto& connection : shownConnections_) {
        const bool bad = unreadable.contains(connection.id);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(new SymbolLabel(bad ? QStringLiteral("exclamationmark.triangle") : QStringLiteral("key.horizontal"),
                                          bad ? std::optional(ColorToken::warningTint) : std::nullopt),
                          0, Qt::AlignTop);
        // Filled in by twoLines with the label of the second line, so a warning can be drawn on
        // that line alone.
        QLabel* summary = nullptr;
        QWidget* lines = SettingsForm::twoLines(QString::fromStdString(connection.name),
                                                AgentsText::summary(connection, bad), nullptr, &summary);
        if (bad) {
            summary->setObjectName(QStringLiteral("unreadableToken"));
            drawInTint(summary, ColorToken::warningTint);
        }
        lines->layout()->setSpacing(1);
        layout->addWidget(lines, 1);
        auto* manageButton = agentsButton(QStringLiteral("Manage…"));
        // The id is copied, since the next rebuild replaces shownConnections_ and would leave a
        // reference to its element dangling.
        const mcp::UUID id = connection.id;
        connect(manageButton, &QPushButton::clicked, this, [this, id] { manage(id); });
        layout->addWidget(manageButton, 0, Qt::AlignVCenter);
        SettingsForm::addRow(connections_, row);
    }
    auto* add = agentsButton(QStringLiteral("Add Connection…"));
    connect(add, &QPushButton::clicked, this, [this] { openAddSheet(); });
    auto* addRow = new QWidget;
    auto* addLayout = new QHBoxLayout(addRow);
    addLayout->setContentsMargins(0, 0, 0, 0);
    addLayout->addWidget(add);
    addLayout->addStretch(1);
    SettingsForm::addRow(connections_, addRow);
}

void AgentsSettingsPane::openAddSheet() {
    if (addSheet_) return;
    addSheet_ = new AddConnectionSheet(
        [this](const QString& name, mcp::MCPScopeSet scopes) { addConnection(name, std::move(scopes)); },
        [this] {
            if (addSheet_) addSheet_->deleteLater();
            addSheet_ = nullptr;
        },
        this);
    addSheet_->setAttribute(Qt::WA_DeleteOnClose);
    addSheet_->open();
}

void AgentsSettingsPane::addConnection(const QString& name, mcp::MCPScopeSet scopes) {
    // This runs inside the sheet's own button click, so the sheet is hidden now and deleted later;
    // destroying it here would pull it away from the code still running in it.
    if (addSheet_) {
        addSheet_->hide();
        addSheet_->deleteLater();
        addSheet_ = nullptr;
    }
    // The answer can come after the pane has gone, so the callback checks self before touching
    // anything.
    QPointer<AgentsSettingsPane> self(this);
    agents_.addConnection(name.toStdString(), std::move(scopes), [self](std::optional<mcp::MCPConnection> added) {
        if (!self) return;
        // A new connection opens its sheet right away, where it can be set up. Without one, the
        // model's last error is posted; if there is none either, nothing is shown.
        if (added) {
            self->manage(added->id);
        } else if (self->agents_.lastError()) {
            self->toasts_.post(linuxWording(QString::fromStdString(*self->agents_.lastError())), Toast::Kind::failure, 6);
        }
    });
}

void AgentsSettingsPane::manage(const mcp::UUID& id) {
    // One connection is managed at a time, so a sheet still open is put away before the new one is
    // stored in the same member.
    if (connectionSheet_) {
        connectionSheet_->hide();
        connectionSheet_->deleteLater();
    }
    // The function is handed to the sheet as its done callback and so is called from its buttons:
    // it hides the sheet and leaves the deletion to the event loop. Clearing the member keeps a
    // second call from touching it.
    connectionSheet_ = new ConnectionSheet(agents_, toasts_, id, [this] {
        if (connectionSheet_) {
            connectionSheet_->hide();
            connectionSheet_->deleteLater();
            connectionSheet_ = nullptr;
        }
    }, this);
    connectionSheet_->open();
}

void AgentsSettingsPane::loadHidden() {
    const auto reader = host_ ? host_->reader() : agents_.reader();
    // A copy, which the background read takes along, so it does not touch the model while the GUI
    // thread may be changing it.
    const archive::HiddenConversations hidden = agents_.hidden();
    if (!reader || hidden.keys.empty()) {
        // The running read is cancelled before the list is emptied; its late result would
        // otherwise put old rows back.
        hiddenGate_->cancel();
        hiddenList_.clear();
        hiddenFailure_.reset();
        refreshHiddenRows();
        return;
    }
    // The first function does the read and holds the reader and the hidden set by value, with no
    // pointer to the pane. The second stores the outcome and redraws, so it has to run on the GUI
    // thread.
    hiddenGate_->start<std::vector<archive::ConversationSummary>>(
        [reader, hidden] {
            std::vector<archive::ConversationSummary> listed;
            for (auto& conversation : reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, true)) {
                if (hidden.hides(conversation)) listed.push_back(std::move(conversation));
            }
            return listed;
        },
        [this](ReadResult<std::vector<archive::ConversationSummary>> result) {
            // A failed read empties the list, so rows from an earlier read do not stand beside the
            // failure; a good one clears an earlier failure.
            hiddenList_ = result.value ? std::move(*result.value) : std::vector<archive::ConversationSummary>{};
            hiddenFailure_.reset();
            if (!result.value) {
                hiddenFailure_ = QStringLiteral("The hidden conversations could not be read (") +
                                 QString::fromStdString(readErrorText(result.error)) +
                                 QStringLiteral(").");
            }
            refreshHiddenRows();
        });
}

void AgentsSettingsPane::refreshHiddenRows() {
    SettingsForm::clearRows(hidden_);
    // Tested before the empty list, because a failed read leaves the list empty too and would
    // otherwise be shown as "None".
    if (hiddenFailure_) {
        auto* failure = SettingsForm::plain(*hiddenFailure_);
        failure->setObjectName(QStringLiteral("hiddenFailure"));
        drawInTint(failure, ColorToken::errorTint);
        SettingsForm::addRow(hidden_, failure);
        return;
    }
    if (hiddenList_.empty()) {
        SettingsForm::addRow(hidden_, SettingsForm::secondary(QStringLiteral(
                                          "None. To hide one, right-click it in the conversation list and choose Hide "
                                          "from Assistants.")));
        return;
    }
    for (const auto& conversation : hiddenList_) {
        auto* show = agentsButton(QStringLiteral("Show to Assistants"));
        // Holds the conversation by value, since hiddenList_ is replaced by the next read while
        // the button may still be there.
        connect(show, &QPushButton::clicked, this, [this, conversation] { showToAssistants(conversation); });
        SettingsForm::addRow(hidden_, SettingsForm::labelledRow(SettingsForm::plain(QString::fromStdString(conversation.name)), show));
    }
}

void AgentsSettingsPane::showToAssistants(const archive::ConversationSummary& conversation) {
    QPointer<AgentsSettingsPane> self(this);
    const auto failed = [self](const std::string& reason) {
        if (!self) return;
        self->toasts_.post(QStringLiteral("The change could not be saved (") + QString::fromStdString(reason) +
                               QStringLiteral(")."),
                           Toast::Kind::failure, 6);
    };
    if (!host_) {
        failed("no archive is open");
        return;
    }
    // False takes the hidden mark off. The row is not removed here; it goes when a refresh has
    // read the list again.
    host_->setHiddenFromAssistants(
        conversation.chatIDs, false,
        [failed](std::exception_ptr error) {
            // A null error means success. Errors for which waits is true are passed over without a
            // message.
            if (error && !ArchiveHost::waits(error)) failed(readErrorText(error));
        },
        {conversation.name});
}

void AgentsSettingsPane::refreshActivity() {
    // Same rule as for the connections: with no entries, shownRecent_ already equals the model's
    // list at the start, and without firstRefresh_ the line "Nothing yet." would not appear.
    if (!firstRefresh_ && shownRecent_ == agents_.recent()) return;
    shownRecent_ = agents_.recent();
    SettingsForm::clearRows(activity_);
    if (shownRecent_.empty()) {
        SettingsForm::addRow(activity_, SettingsForm::secondary(QStringLiteral("Nothing yet.")));
        return;
    }
    int count = 0;
    for (const auto& entry : shownRecent_) {
        // The count is compared before it is raised, so entries 0 to 24 make 25 rows and the next
        // one ends the loop.
        if (count++ == 25) break;
        SettingsForm::addRow(activity_, new ActivityRow(entry));
    }
    auto* clear = agentsButton(QStringLiteral("Clear Activity"));
    connect(clear, &QPushButton::clicked, this, [this] { agents_.clearActivity(); });
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(clear);
    layout->addStretch(1);
    SettingsForm::addRow(activity_, row);
}

}  // namespace cobaltmere::app
