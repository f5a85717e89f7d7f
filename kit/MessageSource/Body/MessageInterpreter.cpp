/*
 * A body's outcome can depend on the kind of message, and the kind on the text in the body, so the
 * row is first resolved as a text message, then classified with that text, and resolved again only
 * for another kind whose body is not ok.
 */
#include "MessageSource/Body/MessageInterpreter.h"

#include "MessageSource/AppleDate.h"

namespace cobaltmere::messagesource {

MessageInterpreter::Result MessageInterpreter::interpret(const SourceMessage& message,
                                                         const std::vector<AttachmentGUID>& attachmentGUIDs) {
    const bool isRetracted = AppleDate::unixSecondsIfSet(message.dateRetracted).has_value();
    const auto resolveAs = [&](MessageKind kind) {
        return BodyResolver::resolve(message.text, message.attributedBody, kind, attachmentGUIDs, isRetracted,
                                     message.itemType);
    };

    ResolvedBody body = resolveAs(MessageKind::text);
    std::optional<std::u16string> resolvedText;
    // A body without text is passed on as nullopt, not as an empty string.
    if (body.text) resolvedText = BodyResolver::removingPlaceholders(*body.text);
    Classification classification = MessageClassifier::classify(message, resolvedText);
    // Only reactions and group events change the outcome, and only for a body that is not ok.
    if (classification.kind != MessageKind::text && body.state != BodyState::ok) body = resolveAs(classification.kind);
    return Result{std::move(classification), std::move(body)};
}

}  // namespace cobaltmere::messagesource
