#include "Importer/ImportEngine.h"
#include "MessageSource/Readers/AddressBookReader.h"

#include <string>

namespace cobaltmere::importer {

// Not built yet: the address book is not snapshotted. So that no run calls itself complete
// while leaving names behind, a backup whose address book holds anyone fails here.
void ImportEngine::importContacts(RunState& run) {
    if (!run.addressBook) return;
    messagesource::AddressBookReader addressBook(*run.addressBook);
    const auto contacts = addressBook.contacts(options.phones);
    addressBook.close();
    if (!contacts.empty()) {
        throw RunFailure("importing contacts is not built yet; the address book holds " +
                         std::to_string(contacts.size()) + " values");
    }
}

}  // namespace cobaltmere::importer
