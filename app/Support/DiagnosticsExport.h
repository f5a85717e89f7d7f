#pragma once

#include "Support/Diagnostics.h"

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace cobaltmere::app {

class ArchiveHost;
class FileRevealer;
class ReadExecutor;
class SettingsStore;
class ToastCenter;

// Saving the diagnostics report where the owner chooses: the save dialog, the summary taken on
// the GUI thread, the log read, laid out and written atomically on a worker, and one toast.
namespace DiagnosticsExport {

// Asks where to save; nullopt when the owner cancels. Given the suggested file name.
using Chooser = std::function<std::optional<std::filesystem::path>(const QString& suggestedName)>;

struct Hooks {
    Chooser chooser;                      // empty: the save dialog
    FileRevealer* revealer = nullptr;     // null: the desktop's file manager
    ReadExecutor* executor = nullptr;     // null: the pool of reads
    // The log lines of the report (tests); empty: this launch's last 24 hours.
    std::function<std::vector<Diagnostics::LogLine>()> lines;
};

// "Cobaltmere diagnostics 2026-06-12.txt", the calendar date of `now` in UTC.
QString suggestedName(std::chrono::system_clock::time_point now);

// The note under the save dialog: what the file leaves out, as its header says, and to read it.
QString dialogNote();

// The save dialog, as the export shows it (parented to `parent`; the caller runs it).
std::optional<std::filesystem::path> chooseWithDialog(const QString& suggestedName, QWidget* parent);

// Asks where to save, then on a worker reads this launch's log of the last 24 hours, renders
// the report and writes it whole (an existing file is replaced whole or left as it was). On
// success: toast "Diagnostics saved to <name>." (success, 3 s) and the file shown in its folder;
// on failure: "The diagnostics file could not be written (<reason>)." (failure, 6 s). A cancelled
// dialog writes nothing and posts nothing. GUI thread; returns once the dialog has closed.
// `host`, `toasts` and `defaults` must outlive the call; the worker keeps only its own copies.
void run(const ArchiveHost& host, ToastCenter& toasts, const SettingsStore& defaults, QWidget* parent,
         Hooks hooks = {});

// The chooser and the revealer every later run uses in place of the dialog and the file manager
// (a probe launch's end-to-end test); empty and null restore them. GUI thread.
void overrideForProbe(Chooser chooser, FileRevealer* revealer);

}  // namespace DiagnosticsExport

}  // namespace cobaltmere::app
