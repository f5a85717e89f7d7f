#include "Importer/ImportEngine.h"

namespace cobaltmere::importer {

// Not built yet: handles, chats and their members are not merged. A source that holds any
// fails here rather than finishing as if they had been.
void ImportEngine::importHandlesAndChats(RunState& run) {
    if (!run.sms) return;
    if (!run.sms->handles().empty() || !run.sms->chats().empty()) {
        throw RunFailure("importing handles and chats is not built yet");
    }
}

}  // namespace cobaltmere::importer
