#pragma once

#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/MessageClassifier.h"

#include <vector>

namespace cobaltmere::messagesource {

// The one entry point through which the importer interprets a message row: the body is
// resolved, the message classified with the resolved text, and the body resolved once more
// when the kind changes the outcome. Pure; throws nothing; safe from any thread.
struct MessageInterpreter {
    MessageInterpreter() = delete;

    struct Result {
        Classification classification;
        ResolvedBody body;

        friend bool operator==(const Result&, const Result&) = default;
    };

    // `attachmentGUIDs` in the order the source lists the message's attachments.
    static Result interpret(const SourceMessage& message, const std::vector<AttachmentGUID>& attachmentGUIDs);
};

}  // namespace cobaltmere::messagesource
