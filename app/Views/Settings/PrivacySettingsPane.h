#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace cobaltmere::app {

class ArchiveHost;
class CrashReporting;
class SettingsStore;
class ToastCenter;

// The Privacy pane: what leaves this computer and what does not, the ways on to the Names and
// Agents panes, the crash-report switch and the diagnostics export. The switch writes
// "privacy.sendCrashReports" and tells crash reporting of each change (not of the first showing);
// in a build that cannot send reports it is disabled, keeps the stored value and a note says so.
class PrivacySettingsPane final : public QWidget {
    Q_OBJECT
public:
    // `exportDiagnostics` runs when Export Diagnostics… is pressed. Everything given must outlive
    // the pane.
    PrivacySettingsPane(SettingsStore& settings, CrashReporting& crashReporting,
                        std::function<void()> exportDiagnostics, QWidget* parent = nullptr);

    QCheckBox* crashReportSwitch() const { return switch_; }
    QLabel* unavailableNote() const { return unavailable_; }
    QPushButton* namesButton() const { return names_; }
    QPushButton* agentsButton() const { return agents_; }
    QPushButton* exportButton() const { return export_; }
    void setExport(std::function<void()> exportDiagnostics) { exportDiagnostics_ = std::move(exportDiagnostics); }

    static constexpr const char* kSendCrashReportsKey = "privacy.sendCrashReports";
    static constexpr const char* kUnavailableText =
        "Not available in this build: it cannot send crash reports, whatever the setting.";

private:
    SettingsStore& settings_;
    CrashReporting& crashReporting_;
    QCheckBox* switch_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QPushButton* names_ = nullptr;
    QPushButton* agents_ = nullptr;
    QPushButton* export_ = nullptr;
    std::function<void()> exportDiagnostics_;
};

// The pane over this process's crash reporting, exporting diagnostics of `host` with `toasts`.
QWidget* makePrivacyPane(SettingsStore& settings, const ArchiveHost& host, ToastCenter& toasts);

}  // namespace cobaltmere::app
