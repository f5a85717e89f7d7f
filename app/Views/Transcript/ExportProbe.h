#pragma once

#include <QString>

namespace cobaltmere::app {

class ArchiveHost;
class SettingsStore;
class ToastCenter;

// The end-to-end check of the PDF export in the real program, run only in a probe launch that
// names a folder for it: once the archive is open it exports the first conversation by name as
// a PDF to "export.pdf" in the folder through the export command, as the owner's menu choice
// does, writes the outcome toast into "report.txt" ("kind=" success or failure, "text=") and
// quits. It gives up after two minutes with "kind=timeout". GUI thread only.
namespace ExportProbe {

void start(const QString& folder, ArchiveHost& host, SettingsStore& settings, ToastCenter& toasts);

}  // namespace ExportProbe

}  // namespace cobaltmere::app
