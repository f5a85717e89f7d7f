/*
 * Builds the Privacy page of Settings as five cards in one scrolling column: a statement of what
 * is sent, two rows that lead to other panes, the crash-report switch and the diagnostics export.
 * The two buttons that lead elsewhere open nothing themselves; they store a pane id under
 * kSelectedPaneKey. The switch writes its setting first and then hands the same value to crash
 * reporting. The export action is looked up at each click, which lets makePrivacyPane build the
 * pane first and afterwards give it an action that refers to the pane.
 */
#include "Views/Settings/PrivacySettingsPane.h"

#include "App/LaunchServices.h"
#include "Integrations/CrashReporter.h"
#include "Support/Diagnostics.h"
#include "Support/DiagnosticsExport.h"
#include "Support/ColorTokens.h"
#include "Support/InfoDictionary.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Views/Settings/SettingsForm.h"
#include "Views/Settings/SettingsPane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Takes a null-terminated UTF-16 literal (u"..."). Sentences that name the Mac have to pass
// through here, because a text given straight to a label skips linuxWording.
QString worded(const char16_t* text) { return linuxWording(QString::fromUtf16(text)); }

// The button has no parent yet; the row it is placed in adopts it. Auto-default is off because Qt
// would otherwise let Enter press such a button when the pane sits in a dialog.
QPushButton* privacyButton(const QString& title, const char* name) {
    auto* made = new QPushButton(title);
    made->setObjectName(QString::fromUtf8(name));
    made->setAutoDefault(false);
    return made;
}

}  // namespace

// The pane is made with an empty export action because the real one captures the pane's own
// pointer. That pointer cannot dangle, since the pane itself holds the function. The other three
// are captured by reference and must outlive the pane. window() is asked at the click, as the pane
// has no parent yet at this point.
QWidget* makePrivacyPane(SettingsStore& settings, const ArchiveHost& host, ToastCenter& toasts) {
    auto* pane = new PrivacySettingsPane(settings, CrashReporter::shared(), {});
    pane->setExport([&settings, &host, &toasts, pane] { DiagnosticsExport::run(host, toasts, settings, pane->window()); });
    return pane;
}

// Each block below makes one section and adds it to the column, so the order of the blocks is the
// order on screen. Widgets are created without a parent and get one from the layout they join,
// which is why nothing is deleted by hand.
PrivacySettingsPane::PrivacySettingsPane(SettingsStore& settings, CrashReporting& crashReporting,
                                         std::function<void()> exportDiagnostics, QWidget* parent)
    : QWidget(parent), settings_(settings), crashReporting_(crashReporting) {
    setObjectName(QStringLiteral("privacyPane"));
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    // What stays here.
    {
        SettingsForm::Section intro = SettingsForm::section(QString());
        // section() makes a header label even for an empty title and puts it first, so item 0 is
        // that label. Hiding it spares the card a blank line above it. This breaks if section()
        // ever adds something before the header.
        intro.widget->layout()->itemAt(0)->widget()->hide();
        auto* column = new QWidget;
        auto* lines = new QVBoxLayout(column);
        lines->setContentsMargins(0, 4, 0, 4);
        lines->setSpacing(8);
        auto* headline = new QHBoxLayout;
        headline->setSpacing(6);
        headline->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("lock.shield"), ColorToken::mereViolet, 18));
        QLabel* title = SettingsForm::plain(worded(u"Everything stays on this Mac"));
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        // The stretch gives the title the remaining width, so the 18-pixel symbol stays close to
        // its left.
        headline->addWidget(title, 1);
        lines->addLayout(headline);
        // The text counts the uses of the network, so a new one anywhere in the program means
        // changing this sentence too.
        lines->addWidget(SettingsForm::secondary(worded(
            u"Cobaltmere has no account, no server and no analytics. It reads your backups and writes only to the "
            u"archive. It uses the network for three things only: checking cobaltmere.app for updates, which you can "
            u"turn off in Updates; sending crash reports, if you turn them on below; and finding names in Microsoft "
            u"365 or a language model, if you turn those on in Names.")));
        SettingsForm::addRow(intro, column);
        layout->addWidget(intro.widget);
    }

    // Finding names.
    {
        SettingsForm::Section names = SettingsForm::section(QStringLiteral("Finding names"));
        names_ = privacyButton(QStringLiteral("Open Names Settings"), "openNamesSettings");
        // The stored pane id is the whole message: this pane holds no pointer to the window around
        // it. With `this` as context the connection ends when the pane is deleted.
        connect(names_, &QPushButton::clicked, this,
                [this] { settings_.set(kSelectedPaneKey, std::string(rawValue(SettingsPane::names))); });
        SettingsForm::addRow(names, SettingsForm::labelledRow(
                                        SettingsForm::plain(worded(u"The places on this Mac never send anything. "
                                                                   u"Cobaltmere uses Microsoft 365 and a language "
                                                                   u"model only if you turn them on in Names.")),
                                        names_));
        layout->addWidget(names.widget);
    }

    // AI assistants.
    {
        SettingsForm::Section assistants = SettingsForm::section(QStringLiteral("AI assistants"));
        agents_ = privacyButton(QStringLiteral("Open Agents Settings"), "openAgentsSettings");
        // The same route as the Names button, with the id "agents".
        connect(agents_, &QPushButton::clicked, this,
                [this] { settings_.set(kSelectedPaneKey, std::string(rawValue(SettingsPane::agents))); });
        SettingsForm::addRow(
            assistants,
            SettingsForm::labelledRow(
                SettingsForm::plain(worded(u"If you turn it on in Agents, AI assistants on this Mac, such as Claude "
                                           u"Code, can search and read the archive through a server that answers only "
                                           u"on this Mac and needs a token. They cannot change anything. Off until you "
                                           u"turn it on.")),
                agents_));
        layout->addWidget(assistants.widget);
    }

    // Crash reports.
    {
        SettingsForm::Section crashes = SettingsForm::section(QStringLiteral("Crash reports"));
        switch_ = new SettingsForm::Switch;
        switch_->setObjectName(QStringLiteral("sendCrashReports"));
        switch_->setAccessibleName(QStringLiteral("Send crash reports"));
        // A key that was never stored reads as off, so reports are sent only after someone turns
        // them on.
        switch_->setChecked(settings_.boolean(kSendCrashReportsKey).value_or(false));
        const bool configured = crashReporting_.isConfigured();
        // Only the enabled state depends on the build. A stored "on" is still shown as on, greyed
        // out, and is not overwritten.
        switch_->setEnabled(configured);
        // Connected after the stored value is shown, so the first showing tells nobody.
        connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
            settings_.set(kSendCrashReportsKey, on);
            crashReporting_.apply(on);
        });
        SettingsForm::addRow(crashes,
                             SettingsForm::labelledRow(
                                 SettingsForm::twoLines(QStringLiteral("Send crash reports"),
                                                        worded(u"When Cobaltmere crashes, send where in its code it "
                                                               u"stopped, the app version and the macOS version, so the "
                                                               u"fault can be fixed. Nothing from your archive is sent: "
                                                               u"no message text, names, phone numbers, email addresses, "
                                                               u"file names or folder names.")),
                                 switch_));
        // unavailable_ stays null in a build that can send reports, so callers of
        // unavailableNote() must check it.
        if (!configured) {
            unavailable_ = SettingsForm::caption(QString::fromUtf8(kUnavailableText));
            unavailable_->setObjectName(QStringLiteral("crashReportsUnavailable"));
            // Added to the rows directly and not through addRow, so no separator line comes
            // between the switch and the note that explains it.
            crashes.rows->addWidget(unavailable_);
        }
        layout->addWidget(crashes.widget);
    }

    // Diagnostics.
    {
        SettingsForm::Section diagnostics = SettingsForm::section(QStringLiteral("Diagnostics"));
        export_ = privacyButton(QStringLiteral("Export Diagnostics\u2026"), "exportDiagnostics");
        exportDiagnostics_ = std::move(exportDiagnostics);
        // The lambda reads the member and not the constructor's argument, so an action given later
        // through setExport works without connecting again. The check matters because calling an
        // empty std::function throws; until an action is set, a click does nothing.
        connect(export_, &QPushButton::clicked, this, [this] {
            if (exportDiagnostics_) exportDiagnostics_();
        });
        // The closing sentence comes from Diagnostics, so what is said here about removed data is
        // kept in one place.
        SettingsForm::addRow(diagnostics,
                             SettingsForm::labelledRow(
                                 SettingsForm::twoLines(QStringLiteral("Diagnostics file"),
                                                        QStringLiteral("Cobaltmere's recent log and a summary of the "
                                                                       "archive, as a text file you can read before "
                                                                       "sending. ") +
                                                            QString::fromUtf8(Diagnostics::kRemovedSentence)),
                                 export_));
        layout->addWidget(diagnostics.widget);
    }
    // Takes up spare height at the bottom, so the cards stay together at the top of a tall window.
    layout->addStretch(1);
}

}  // namespace cobaltmere::app
