#pragma once

#include "Archive/Reader/ReaderModels.h"

namespace cobaltmere::app {

// Exports one conversation (save panel, format, progress toasts). The list's "Export…" hands it
// the row's own conversation, so a row other than the one on screen exports itself, never the
// transcript that happens to be shown. GUI thread only.
class ConversationExporter {
public:
    virtual ~ConversationExporter() = default;
    // Whether an export can start now.
    virtual bool canExport() const = 0;
    virtual void exportConversation(const archive::ConversationSummary& conversation) = 0;
};

}  // namespace cobaltmere::app
