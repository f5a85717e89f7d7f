#include "Importer/ImportEngine.h"
#include "MessageSource/Readers/AddressBookReader.h"

#include <exception>
#include <set>
#include <string>

namespace cobaltmere::importer {

namespace {

constexpr const char* kInsertContact =
    "INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, kind) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kLatestOverrides =
    "SELECT normalized_value, display_name FROM contact_override o\n"
    "WHERE id = (SELECT max(id) FROM contact_override WHERE normalized_value = o.normalized_value)";

// Closes the reader on every way out of the stage.
class ClosingReader {
public:
    explicit ClosingReader(messagesource::AddressBookReader& reader) : reader_(reader) {}
    ~ClosingReader() {
        try {
            reader_.close();
        } catch (...) {
        }
    }
    ClosingReader(const ClosingReader&) = delete;
    ClosingReader& operator=(const ClosingReader&) = delete;

private:
    messagesource::AddressBookReader& reader_;
};

}  // namespace

// Contacts have no identity across runs: each run stores the address book as it found it.
void ImportEngine::importContacts(RunState& run) {
    if (!run.addressBook) return;
    std::unique_ptr<messagesource::AddressBookReader> reader;
    try {
        reader = std::make_unique<messagesource::AddressBookReader>(*run.addressBook);
    } catch (const std::exception& error) {
        problem(run, ImportStage::contacts, ProblemSeverity::warning, std::nullopt, std::nullopt, std::nullopt,
                std::string("AddressBook.sqlitedb could not be read (") + error.what() +
                    "); names come from overrides and addresses only");
        return;
    }
    const ClosingReader closing(*reader);
    const std::vector<messagesource::AddressBookContact> contacts = reader->contacts(options.phones);

    connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        sqlitekit::Statement insert = connection().prepare(kInsertContact);
        for (const messagesource::AddressBookContact& contact : contacts) {
            insert
                .bind(run.runID, contact.recordID, contact.displayName, contact.normalizedValue,
                      messagesource::ContactNormalizer::toText(contact.kind))
                .run();
            // Several people may share a number; the first read names it.
            run.contactNames.try_emplace(contact.normalizedValue, contact.displayName);
        }
    });
    // People, not their numbers and addresses: one card with a phone and an email is one contact.
    std::set<std::int64_t> people;
    for (const messagesource::AddressBookContact& contact : contacts) people.insert(contact.recordID);
    run.report.counts.contactsSnapshotted = static_cast<std::int64_t>(people.size());

    // The owner's latest choice wins over the address book; a cleared choice leaves it be.
    for (const sqlitekit::Row& row : connection().query(kLatestOverrides)) {
        const auto value = row.string("normalized_value");
        const auto name = row.string("display_name");
        if (value && name) run.contactNames[*value] = *name;
    }
}

}  // namespace cobaltmere::importer
