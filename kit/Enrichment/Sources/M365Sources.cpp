/*
 * Asks Microsoft Graph for a mailbox's contacts and mails and turns what they hold into name
 * candidates with evidence and a confidence. The contacts look-up reads its pages first, files
 * them in one index and then matches the handles against it in a single step. The mail look-up
 * goes handle by handle, with separate searches for phone numbers and for addresses, and both end
 * in the same merge of compatible names. The JSON helpers turn a missing or wrongly typed field
 * into an empty result, so an odd entry is passed over and does not end the run. A GraphError
 * travels up to the look-up, which makes it the outcome's status; only an HTTP 400 is dealt with
 * lower down, where another query can take over.
 */
#include "Enrichment/Sources/M365Sources.h"

#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/AddressBookSources.h"
#include "Enrichment/Sources/GraphFailureText.h"
#include "Enrichment/Sources/SignatureExtractor.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <set>

namespace cobaltmere::enrichment {

namespace {

using messagesource::HandleIdentity;

std::string lowercased(std::string_view text) { return search::lowercased(text); }

// Null, a number or a missing key all give nothing, and so does a value that is no object, because
// find on such a value returns end().
std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The calendar date of "receivedDateTime": its first ten characters.
std::string mailDate(const nlohmann::json& mail) {
    const auto stamp = text(mail, "receivedDateTime");
    if (!stamp) return "an unknown date";
    // Steps by code point, not by byte, so that the cut cannot fall inside a UTF-8 character of an
    // unexpected value. "2024-03-05T09:12:00Z" gives "2024-03-05"; a shorter value is kept whole.
    int32_t offset = 0;
    const int32_t length = static_cast<int32_t>(stamp->size());
    for (int count = 0; count < 10 && offset < length; ++count) U8_FWD_1(stamp->data(), offset, length);
    return stamp->substr(0, static_cast<std::size_t>(offset));
}

// Counts the bytes that do not continue a character, those whose top two bits are not 10. "é" is
// 0xC3 0xA9 in UTF-8: 0xA9 & 0xC0 is 0x80 and is skipped, so the count is 1.
std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// Copies the elements out. A missing or null list comes back empty, so callers can loop over the
// result without a check.
std::vector<nlohmann::json> arrayOf(const nlohmann::json& mail, const char* key) {
    const auto found = mail.find(key);
    if (found == mail.end() || !found->is_array()) return {};
    return std::vector<nlohmann::json>(found->begin(), found->end());
}

}  // namespace

SourceOutcome M365ContactsSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token) {
    SourceOutcome outcome{.source = ContactSourceID::m365Contacts};
    // The client's count runs on across look-ups, so this one's share is the difference from where
    // it started.
    const std::int64_t startCount = client_->requestCount();
    ContactIndex index(normalizer_);
    try {
        GraphJSON page = client_->get(client_->mailboxPath() + "/contacts",
                                      {{"$select", "displayName,emailAddresses,businessPhones,homePhones,mobilePhone"},
                                       {"$top", "200"}},
                                      {});
        // The first page is already fetched, so counting starts at 1 and the limit is tested
        // before another page is asked for. With 50 pages of 200, at most 10,000 contacts are
        // read.
        for (int pages = 1;; ++pages) {
            for (const nlohmann::json& contact : page.values()) {
                const auto name = text(contact, "displayName");
                // A display name longer than any person's name is some other text put in the
                // field; offered as an exact match it would be believed.
                if (!name || codePoints(*name) > maxNameLength) continue;
                std::vector<std::string> values;
                for (const char* list : {"businessPhones", "homePhones"}) {
                    for (const nlohmann::json& value : arrayOf(contact, list)) {
                        if (value.is_string()) values.push_back(value.get<std::string>());
                    }
                }
                if (const auto mobile = text(contact, "mobilePhone")) values.push_back(*mobile);
                for (const nlohmann::json& email : arrayOf(contact, "emailAddresses")) {
                    if (!email.is_object()) continue;
                    if (const auto address = text(email, "address")) values.push_back(*address);
                }
                // Phone numbers and mail addresses go into the same index under the contact's
                // name, so one contact can answer for several handles.
                for (const std::string& value : values) index.add(*name, value, value);
            }
            const auto next = page.nextLink();
            if (!next || pages >= maxPages) break;
            page = client_->getNextLink(*next);
        }
    } catch (const GraphError& error) {
        // This path returns before the count at the end is reached, so the requests spent up to
        // the failure are recorded here.
        outcome.requests = client_->requestCount() - startCount;
        outcome.status = GraphFailureText::status(ContactSourceID::m365Contacts, error, "Contacts.Read");
        return outcome;
    }
    outcome.candidates = index.propose(handles, ContactSourceID::m365Contacts, confidence, [](const ContactIndex::Entry& entry) {
        return "On the Microsoft 365 contact \"" + entry.name + "\" as " + entry.detail;
    });
    // Every handle was held against the index, so all of them count, matched or not.
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    outcome.requests = client_->requestCount() - startCount;
    return outcome;
}

// Only the address is required: an entry without a name, or whose name cleans to nothing, is still
// returned. The address keeps its letter case, so callers lower it before comparing.
std::optional<M365MailSource::Correspondent> M365MailSource::address(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto email = value.find("emailAddress");
    if (email == value.end() || !email->is_object()) return std::nullopt;
    const auto address = text(*email, "address");
    if (!address) return std::nullopt;
    Correspondent correspondent{.address = *address};
    if (const auto name = text(*email, "name")) {
        std::string cleaned = NameText::cleanedName(*name);
        if (!cleaned.empty()) correspondent.name = std::move(cleaned);
    }
    return correspondent;
}

std::vector<NameCandidate> M365MailSource::merge(std::vector<NameCandidate> candidates) {
    // Strongest first, so that the first member of each group is its lead; the stable sort leaves
    // equal candidates in the order they were found.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const NameCandidate& left, const NameCandidate& right) { return left.confidence > right.confidence; });
    std::vector<std::vector<NameCandidate>> groups;
    for (NameCandidate& candidate : candidates) {
        // A candidate is compared with each group's lead only and joins the first that fits, so
        // the order of the sort decides the grouping.
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<NameCandidate>& members) {
            return NameText::compatible(members.front().name, candidate.name);
        });
        if (group == groups.end()) {
            groups.push_back({std::move(candidate)});
        } else {
            group->push_back(std::move(candidate));
        }
    }
    std::vector<NameCandidate> merged;
    for (std::vector<NameCandidate>& group : groups) {
        NameCandidate lead = std::move(group.front());
        const std::size_t others = group.size() - 1;
        if (others > 0) {
            // Leads of 0.7 with two others become 0.7 + 0.10 = 0.80; with three or more others the
            // gain stops at 0.15, giving 0.85. A lead of 0.8 with two others would reach 0.90 and
            // is held at 0.85.
            lead.confidence = std::min(0.85, lead.confidence + std::min(0.05 * static_cast<double>(others), 0.15));
            lead.evidence += " (and " + std::to_string(others) + (others == 1 ? " more mail)" : " more mails)");
        }
        merged.push_back(std::move(lead));
    }
    return merged;
}

// Reads the first page of results and follows no next link, so the "$top" of the query bounds the
// mails one search yields.
std::vector<nlohmann::json> M365MailSource::search(const QueryEncoding::Pairs& query,
                                                   const std::map<std::string, std::string>& headers) {
    return client_->get(client_->mailboxPath() + "/messages", query, headers).values();
}

std::vector<NameCandidate> M365MailSource::phone(const EnrichmentHandle& handle, const std::string& e164) {
    std::vector<NameCandidate> found;
    // A mail that holds the number in a form several searches match comes back from each: it
    // counts once, by its Graph id, so that "and N more mails" counts mails.
    std::set<std::string> mailsRead;
    for (const std::string& form : normalizer_.searchFormats(e164)) {
        std::vector<nlohmann::json> mails;
        try {
            // The inner quotes make the written form one phrase. The Prefer header asks Graph for
            // the body as plain text; otherwise HTML markup could reach the signature reading.
            mails = search({{"$search", "\"" + form + "\""},
                            {"$select", "from,toRecipients,ccRecipients,receivedDateTime,body"},
                            {"$top", "10"}},
                           {{"Prefer", "outlook.body-content-type=\"text\""}});
        } catch (const GraphError& error) {
            if (error.kind() == GraphError::Kind::http && error.number() == 400) continue;
            // Any other failure leaves the method, and what this handle's earlier forms found goes
            // with it.
            throw;
        }
        for (const nlohmann::json& mail : mails) {
            if (const auto mailID = text(mail, "id"); mailID && !mailsRead.insert(*mailID).second) continue;
            // The key is tested first because operator[] on a const JSON object must not be given
            // a key it lacks.
            const auto from = mail.contains("from") ? address(mail["from"]) : std::nullopt;
            std::string body;
            if (const auto content = mail.find("body"); content != mail.end() && content->is_object()) {
                body = text(*content, "content").value_or("");
            }
            const std::optional<std::string> senderName = from ? from->name : std::nullopt;
            const auto hit = SignatureExtractor::analyze(body, e164, normalizer_, senderName, *tagger_);
            if (!hit) continue;
            const std::string sender = senderName ? *senderName : from ? from->address : "an unknown sender";
            const std::string date = mailDate(mail);
            // A name that cleans to nothing counts as no name, so such a hit can still fall
            // through to the sender's name below.
            const std::string name = hit->name ? NameText::cleanedName(*hit->name) : std::string();
            if (!name.empty()) {
                if (hit->isSendersOwn) {
                    found.emplace_back(handle.key, name, ContactSourceID::m365Mail,
                                       "Signature of a mail from " + sender + " on " + date + " lists this number", 0.7, false);
                } else {
                    found.emplace_back(handle.key, name, ContactSourceID::m365Mail,
                                       "A signature naming " + name + " lists this number, in a mail from " + sender +
                                           " on " + date,
                                       0.45, false);
                }
            } else if (hit->isSendersNumber && senderName && NameText::isPlausibleName(*senderName) &&
                       !NameText::readsAsOrganisation(*senderName)) {
                // The weakest case: the signature gave no name, so only the sender's display name
                // links the number to a person, and it must be plausible and not read as an
                // organisation.
                found.emplace_back(handle.key, *senderName, ContactSourceID::m365Mail,
                                   "The number appears in a mail from " + *senderName + " on " + date, 0.25, false);
            }
        }
        // Tested after all mails of this form, so the others it found still strengthen the lead in
        // merge. The limit equals the confidence given above to a sender's own signature; the two
        // must change together.
        if (std::any_of(found.begin(), found.end(), [](const NameCandidate& c) { return c.confidence >= 0.7; })) break;
    }
    return merge(std::move(found));
}

std::vector<NameCandidate> M365MailSource::email(const EnrichmentHandle& handle, const std::string& address) {
    // A double quote would close the search phrase and let the rest of the address rewrite
    // the search; such an address is only ever given to the filter.
    const bool phraseSafe = address.find('"') == std::string::npos;
    std::vector<nlohmann::json> mails;
    std::string quoted;
    // A single quote ends a string in a Graph filter and is written doubled inside one: "o'neil"
    // becomes "o''neil".
    for (const char c : address) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    try {
        mails = search({{"$filter", "from/emailAddress/address eq '" + quoted + "'"},
                        {"$select", "from,receivedDateTime"},
                        {"$top", "5"}},
                       {});
    } catch (const GraphError& error) {
        // A 400 means the filter was refused, and the search phrase is tried in its place. An
        // address unfit for a phrase leaves the list empty.
        if (error.kind() != GraphError::Kind::http || error.number() != 400) throw;
        if (phraseSafe) {
            mails = search({{"$search", "\"from:" + address + "\""}, {"$select", "from,receivedDateTime"}, {"$top", "5"}}, {});
        }
    }
    std::vector<NameCandidate> found;
    for (const nlohmann::json& mail : mails) {
        const auto from = mail.contains("from") ? M365MailSource::address(mail["from"]) : std::nullopt;
        // A search can match more loosely than the filter, so the sender is checked again. The
        // address passed in must already be in lower case, or nothing would equal it.
        if (!from || lowercased(from->address) != address || !from->name) continue;
        // Mail programs often repeat the address as the display name, which names nobody.
        if (lowercased(*from->name) == address || !NameText::isPlausibleName(*from->name)) continue;
        found.emplace_back(handle.key, *from->name, ContactSourceID::m365Mail,
                           "Sender name on a mail from this address on " + mailDate(mail), 0.8, false);
    }
    if (!found.empty() || !phraseSafe) return merge(std::move(found));

    // Reached only when no sender name was found, so candidates of 0.8 and 0.75 never meet in one
    // merge.
    mails = search({{"$search", "\"recipients:" + address + "\""},
                    {"$select", "toRecipients,ccRecipients,receivedDateTime"},
                    {"$top", "10"}},
                   {});
    for (const nlohmann::json& mail : mails) {
        for (const char* list : {"toRecipients", "ccRecipients"}) {
            for (const nlohmann::json& entry : arrayOf(mail, list)) {
                const auto recipient = M365MailSource::address(entry);
                if (!recipient || lowercased(recipient->address) != address || !recipient->name) continue;
                if (lowercased(*recipient->name) == address || !NameText::isPlausibleName(*recipient->name)) continue;
                found.emplace_back(handle.key, *recipient->name, ContactSourceID::m365Mail,
                                   "Recipient name on a mail on " + mailDate(mail), 0.75, false);
            }
        }
    }
    return merge(std::move(found));
}

SourceOutcome M365MailSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) {
    SourceOutcome outcome{.source = ContactSourceID::m365Mail};
    const std::int64_t startCount = client_->requestCount();
    for (const EnrichmentHandle& handle : handles) {
        if (stop.stop_requested()) {
            outcome.status = GraphFailureText::stopped(ContactSourceID::m365Mail, outcome.handlesLookedUp, handles.size());
            break;
        }
        // A handle without a match key has nothing to search by: it costs no request and is not
        // counted.
        const auto key = handle.identity.matchKey();
        if (!key) continue;
        ++outcome.handlesLookedUp;
        try {
            std::vector<NameCandidate> found = handle.identity.kind() == HandleIdentity::Kind::phone ? phone(handle, *key)
                                                                                                      : email(handle, *key);
            // Candidates move over only once the handle's searches have all returned, so a failure
            // adds nothing from the handle it struck.
            for (NameCandidate& candidate : found) outcome.candidates.push_back(std::move(candidate));
        } catch (const GraphError& error) {
            outcome.status = error.kind() == GraphError::Kind::forbidden || error.kind() == GraphError::Kind::auth
                                 ? GraphFailureText::status(ContactSourceID::m365Mail, error, "Mail.Read")
                                 : GraphFailureText::status(ContactSourceID::m365Mail, error, "Mail.Read",
                                                            outcome.handlesLookedUp, handles.size());
            break;
        }
    }
    // A stop or a failure leaves the loop by break, so the requests are counted on those paths
    // too.
    outcome.requests = client_->requestCount() - startCount;
    return outcome;
}

}  // namespace cobaltmere::enrichment
