// The classifier reads columns that other devices wrote; any text in them must classify
// without fault and keep the promises of a Classification.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MessageSource/MessageClassifier.h"
#include "MessageSource/UnicodeText.h"

using namespace cobaltmere::messagesource;

// Reads at least three control bytes; the text columns after them may all be empty, so an input of
// exactly three bytes still classifies a message. A broken promise ends in std::abort, which the
// fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Three control bytes, then the text columns separated by NUL bytes.
    const int associationType = 2000 + data[0] % 8 + (data[0] & 0x80 ? 1000 : 0) - (data[0] & 0x40 ? 1000 : 0);
    const int itemType = data[1] % 6;
    const bool isAudio = data[2] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string fields[5];
    // With no NUL left, substr takes the remainder and rest becomes empty, so missing columns are
    // empty strings. The bytes "a", NUL, "b" give "a", "b" and three empty fields; text after a
    // fifth NUL is dropped.
    for (std::string& field : fields) {
        const std::size_t end = rest.find('\0');
        field = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    SourceMessage message;
    message.associatedMessageType = associationType;
    message.itemType = itemType;
    // Takes the quotient of the byte whose remainder gave itemType, so the two vary independently:
    // 20 gives item type 2 and action 3.
    message.groupActionType = data[1] / 6 % 4;
    message.isAudioMessage = isAudio;
    message.associatedMessageGUID = fields[0];
    message.associatedMessageEmoji = fields[1];
    message.balloonBundleID = fields[2];
    message.expressiveSendStyleID = fields[3];
    message.text = toUTF16(fields[4]);

    const Classification result = MessageClassifier::classify(message, std::nullopt);
    // Comparing two booleans with != makes each check two-way: a detail missing from its own kind
    // fails, and so does one present on another kind.
    if (result.tapback.has_value() != (result.kind == MessageKind::tapback)) std::abort();
    if (result.systemEvent.has_value() != (result.kind == MessageKind::system)) std::abort();
    if (result.appName.has_value() != (result.kind == MessageKind::app)) std::abort();
    if (result.findings.size() > 3) std::abort();
    if (const auto target = AssociatedTarget::parse(fields[0]); target && target->format == AssociatedTarget::Format::part) {
        if (!target->part || *target->part < 0 || target->guid.empty()) std::abort();
    }
    // Called directly, with the result dropped, so that these strings reach both lookups whatever
    // kind classify chose.
    MessageClassifier::effectName(fields[3]);
    MessageClassifier::appName(fields[2]);
    return 0;
}
