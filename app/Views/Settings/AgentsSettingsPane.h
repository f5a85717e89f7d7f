#pragma once

#include "Agents/AgentAccessModel.h"
#include "Archive/Reader/ReaderModels.h"
#include "Views/Settings/SettingsForm.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace cobaltmere::app {

class ArchiveHost;
class LatestReadGate;
class ReadExecutor;
class ToastCenter;

// One row of assistant activity: outcome symbol, title, detail and date.
class ActivityRow final : public QWidget {
    Q_OBJECT
public:
    explicit ActivityRow(const mcp::MCPActivityEntry& entry, QWidget* parent = nullptr);
};

// The small sheet that names a new connection and picks its scopes.
class AddConnectionSheet final : public QDialog {
    Q_OBJECT
public:
    using Add = std::function<void(const QString& name, mcp::MCPScopeSet scopes)>;
    AddConnectionSheet(Add add, std::function<void()> cancel, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QCheckBox* fullTextSwitch() const { return fullText_; }
    QCheckBox* filesSwitch() const { return files_; }
    QPushButton* addButton() const { return addButton_; }

protected:
    void reject() override;

private:
    Add add_;
    std::function<void()> cancel_;
    QLineEdit* name_ = nullptr;
    QCheckBox* fullText_ = nullptr;
    QCheckBox* files_ = nullptr;
    QPushButton* addButton_ = nullptr;
};

// One connection: its scopes, the setup text for each kind of assistant (token masked until
// asked), its recent activity and revoking it. Reads everything from the model as it changes.
class ConnectionSheet final : public QDialog {
    Q_OBJECT
public:
    enum class Client { claudeCode, claudeDesktop, other };

    ConnectionSheet(AgentAccessModel& agents, ToastCenter& toasts, mcp::UUID connectionID, std::function<void()> done,
                    QWidget* parent = nullptr);

    // The setup text for the chosen client, unmasked.
    QString setupText() const;
    void setClient(Client client);
    void setRevealToken(bool reveal);
    // What the Copy button does.
    void copySetup();
    // The confirmed revoke.
    void confirmRevoke();
    // The confirmation's title, as it would be shown.
    QString revokeQuestion() const;
    QString shownSetupText() const;
    bool isGone() const { return gone_; }

private:
    void rebuild();
    std::optional<mcp::MCPConnection> connection() const;

    AgentAccessModel& agents_;
    ToastCenter& toasts_;
    const mcp::UUID connectionID_;
    std::function<void()> done_;
    Client client_ = Client::claudeCode;
    bool revealToken_ = false;
    bool gone_ = false;
    QVBoxLayout* layout_ = nullptr;
    QPlainTextEdit* setupView_ = nullptr;
};

// The Agents pane of Settings: the MCP server, connections, hidden conversations, what
// assistants can see, and recent activity.
class AgentsSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // `host` may be null (the pane then reads the reader the model holds and cannot write).
    // Adding a connection opens its sheet once the model has added it.
    AgentsSettingsPane(AgentAccessModel& agents, ArchiveHost* host, ToastCenter& toasts,
                       ReadExecutor* executor = nullptr, QWidget* parent = nullptr);
    ~AgentsSettingsPane() override;

    // The port field's rule: a valid port of 1024 or more is asked for; anything else gets the
    // failure toast and the field back to the current port.
    void applyPort();
    void openAddSheet();
    void addConnection(const QString& name, mcp::MCPScopeSet scopes);
    void manage(const mcp::UUID& id);

    QLineEdit* portField() const { return portField_; }
    QPushButton* setButton() const { return setButton_; }
    QCheckBox* serverSwitch() const { return switch_; }
    QString statusLine() const;
    const std::vector<archive::ConversationSummary>& hiddenList() const { return hiddenList_; }
    // The sentence shown in place of the hidden list when it could not be read.
    const std::optional<QString>& hiddenFailure() const { return hiddenFailure_; }
    AddConnectionSheet* addSheet() const { return addSheet_; }
    ConnectionSheet* connectionSheet() const { return connectionSheet_; }

private:
    void refresh();
    void refreshServer();
    void refreshConnections();
    void refreshHiddenRows();
    void refreshActivity();
    void loadHidden();
    void showToAssistants(const archive::ConversationSummary& conversation);

    AgentAccessModel& agents_;
    QPointer<ArchiveHost> host_;
    ToastCenter& toasts_;
    std::unique_ptr<LatestReadGate> hiddenGate_;

    SettingsForm::Section server_;
    SettingsForm::Section connections_;
    SettingsForm::Section hidden_;
    SettingsForm::Section activity_;
    QCheckBox* switch_ = nullptr;
    SettingsForm::SymbolLabel* statusSymbol_ = nullptr;
    QLabel* statusText_ = nullptr;
    QHBoxLayout* statusLine_ = nullptr;
    QLabel* moveNote_ = nullptr;
    QWidget* pauseRow_ = nullptr;
    QLabel* pauseLabel_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QWidget* portRow_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QPushButton* setButton_ = nullptr;

    std::vector<archive::ConversationSummary> hiddenList_;
    std::optional<QString> hiddenFailure_;
    std::optional<archive::HiddenConversations> loadedFor_;
    std::int64_t loadedGeneration_ = -1;
    std::uint16_t shownPort_ = 0;
    bool shownLoaded_ = false;
    std::vector<mcp::MCPConnection> shownConnections_;
    std::set<mcp::UUID> shownUnreadable_;
    std::vector<mcp::MCPActivityEntry> shownRecent_;
    bool firstRefresh_ = true;
    QPointer<AddConnectionSheet> addSheet_;
    QPointer<ConnectionSheet> connectionSheet_;
};

}  // namespace cobaltmere::app
