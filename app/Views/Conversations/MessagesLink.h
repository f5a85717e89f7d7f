#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <QUrl>

#include <memory>
#include <optional>
#include <string>

namespace cobaltmere::app {

// The link that opens a one-to-one conversation in the Messages application: "imessage:" or
// "sms:" and the percent-encoded address, without slashes. Pure; any thread.
class MessagesLink {
public:
    // None for a group (the pseudo-conversation counts as one) and for an empty address. The
    // address is the first participant's, else the chat identifier; the scheme is "imessage"
    // when the first service is exactly "iMessage", else "sms".
    static std::optional<QUrl> url(const archive::ConversationSummary& conversation);
};

// What the desktop can open. There is no Messages application on Linux: a control that opens a
// Messages link is shown only when some program has registered itself for the scheme, and
// nothing claims a link opened unless the desktop says it did.
class DesktopLinks {
public:
    virtual ~DesktopLinks() = default;
    // Whether a program handles links of this scheme ("imessage", "sms").
    virtual bool hasHandler(const QString& scheme) const = 0;
    // Opens the link; true when the desktop reports that it did.
    virtual bool open(const QUrl& url) = 0;

    // The desktop's own, through GIO's registry of scheme handlers. GUI thread.
    static DesktopLinks& system();
};

// A desktop whose handlers and outcomes are set by hand; records what it was asked to open.
class RecordingDesktopLinks final : public DesktopLinks {
public:
    bool hasHandler(const QString& scheme) const override { return handledSchemes.contains(scheme); }
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return opens;
    }
    QStringList handledSchemes;
    bool opens = true;
    std::vector<QUrl> opened;
};

}  // namespace cobaltmere::app
