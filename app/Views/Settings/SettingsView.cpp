/*
 * Builds the two columns of the Settings window and swaps the right one when the selection
 * changes. With a settings store, a click in the list goes through select(), which writes the
 * pane's id; the store's changed signal runs follow(), which reads the id back and calls show() if
 * it differs from the pane on screen. Without a store, select() calls show() directly. After
 * construction only show() assigns selection_, and it also moves the list's highlight and replaces
 * the pane and the help button, so these stay in step.
 */
#include "Views/Settings/SettingsView.h"

#include "Agents/AgentAccessModel.h"
#include "Help/HelpTopicButton.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Settings/AgentsSettingsPane.h"
#include "Views/Settings/PrivacySettingsPane.h"
#include "Views/Settings/UpdatesSettingsPane.h"
#include "Views/Settings/SettingsForm.h"
#include "Views/Settings/SettingsPaneFactory.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QListWidget>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// The widget is returned without a parent; show() adds it to paneHolder_, which gives it one.
QWidget* placeholderPane(SettingsPane pane) {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(20, 20, 20, 20);
    QLabel* heading = SettingsForm::plain(title(pane));
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    heading->setFont(bold);
    layout->addWidget(heading);
    layout->addWidget(SettingsForm::secondary(QStringLiteral("These settings are not available in this version of Cobaltmere yet.")));
    layout->addStretch(1);
    return widget;
}

}  // namespace

SettingsView::SettingsView(QWidget* parent) : SettingsView(Context{}, parent) {}

SettingsView::SettingsView(Context context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    // The list's 190 and the right side's minimum of 460 come to 650, so a width of 680 leaves 30
    // for the divider and some slack.
    setMinimumSize(680, 480);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("settingsPaneList"));
    list_->setFixedWidth(190);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setIconSize(QSize(16, 16));
    list_->setSpacing(1);
    for (const SettingsPane pane : allSettingsPanes) {
        auto* item = new QListWidgetItem(title(pane), list_);
        item->setData(Qt::UserRole, QString::fromUtf8(rawValue(pane).data(), static_cast<int>(rawValue(pane).size())));
        if (hasSymbol(symbol(pane))) {
            // Grey reads on both appearances; white on the selected row.
            QIcon icon;
            icon.addPixmap(symbolPixmap(symbol(pane), 16, QColor(0x8E, 0x8E, 0x93), 2), QIcon::Normal);
            icon.addPixmap(symbolPixmap(symbol(pane), 16, Qt::white, 2), QIcon::Selected);
            item->setIcon(icon);
        }
    }
    row->addWidget(list_);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    row->addWidget(divider);

    auto* right = new QWidget;
    right->setMinimumWidth(460);
    auto* column = new QVBoxLayout(right);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    paneHolder_ = new QVBoxLayout;
    paneHolder_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(paneHolder_, 1);
    bar_ = new QWidget;
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(16, 0, 16, 12);
    barLayout->addStretch(1);
    column->addWidget(bar_);
    row->addWidget(right, 1);

    // Qt reports row -1 when no row is current, so the index is checked before it is used on the
    // array.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(allSettingsPanes.size())) return;
        select(allSettingsPanes[static_cast<std::size_t>(index)]);
    });
    if (context_.settings != nullptr) {
        connect(context_.settings, &SettingsStore::changed, this, [this](const QString& key) {
            if (key.toStdString() == kSelectedPaneKey) follow();
        });
    }
    follow();
}

// Defined here because the header only declares SettingsStore, and destroying the unique_ptr needs
// the complete type.
SettingsView::~SettingsView() = default;

void SettingsView::select(SettingsPane pane) {
    if (context_.settings != nullptr) {
        context_.settings->set(kSelectedPaneKey, std::string(rawValue(pane)));
    }
    // When the store's signal has already run follow(), selection_ equals pane here and a second
    // build is skipped.
    if (context_.settings == nullptr || pane != selection_) show(pane);
}

void SettingsView::follow() {
    SettingsPane pane = SettingsPane::general;
    if (context_.settings != nullptr) {
        if (const auto stored = context_.settings->string(kSelectedPaneKey)) {
            pane = settingsPaneFromRawValue(*stored).value_or(SettingsPane::general);
        }
    }
    // selection_ starts as General, so without shownOnce_ a first call that resolves to General
    // would build nothing and leave the right side empty. A missing or unknown stored id also
    // resolves to General.
    if (!shownOnce_ || pane != selection_) show(pane);
}

void SettingsView::show(SettingsPane pane) {
    selection_ = pane;
    shownOnce_ = true;
    {
        // Unblocked, setCurrentRow would emit currentRowChanged and re-enter select(). The cast
        // needs the enum's values to match the positions in allSettingsPanes, which the list was
        // filled from.
        const QSignalBlocker block(list_);
        list_->setCurrentRow(static_cast<int>(pane));
    }
    // Only the selected pane exists; leaving one drops what it held on screen.
    if (pane_ != nullptr) {
        // A control inside the old pane may have caused the switch, as Backup Options does in the
        // Sources pane, so deletion waits until its handler has returned. Hiding takes the pane
        // off the screen at once.
        pane_->hide();
        pane_->deleteLater();
    }
    // Agents and Privacy need objects from the context. If one is missing, the pane falls through
    // to makeSettingsPane, and to the placeholder when that returns null.
    if (pane == SettingsPane::agents && context_.agents != nullptr && context_.toasts != nullptr) {
        pane_ = new AgentsSettingsPane(*context_.agents, context_.host, *context_.toasts);
    } else if (pane == SettingsPane::privacy && context_.settings && context_.host && context_.toasts) {
        pane_ = makePrivacyPane(*context_.settings, *context_.host, *context_.toasts);
    } else if (pane == SettingsPane::updates) {
        pane_ = makeUpdatesPane();
    } else if (QWidget* made = makeSettingsPane(pane, context_)) {
        pane_ = made;
    } else {
        pane_ = placeholderPane(pane);
    }
    paneHolder_->addWidget(pane_);
    if (help_ != nullptr) {
        help_->hide();
        help_->deleteLater();
    }
    // Made on the first show() without settings, then kept as a member so that later help buttons
    // use the same store.
    if (context_.settings == nullptr && !unsavedSettings_) {
        unsavedSettings_ = std::make_unique<SettingsStore>(std::filesystem::path());
    }
    help_ = new HelpTopicButton(helpAnchor(pane), QStringLiteral("Help with ") + title(pane) + QStringLiteral(" settings"),
                                context_.settings != nullptr ? *context_.settings : *unsavedSettings_);
    bar_->layout()->addWidget(help_);
}

}  // namespace cobaltmere::app
