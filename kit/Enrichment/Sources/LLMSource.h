#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/HTTPTransport.h"
#include "Enrichment/Network/Secret.h"
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cobaltmere::enrichment {

// Where a model's host is, as far as the program can tell without asking a name server:
//   - thisComputer: "localhost" (or a name under ".localhost"), this machine's own host name
//     (gethostname, whole or its first label), an IPv4 address in 127/8 written as four
//     numbers, the IPv6 loopback address or an IPv4-mapped 127/8 one;
//   - localNetwork: an IPv4 address in 10/8, 172.16/12 or 192.168/16 written as four numbers, or
//     a name ending in ".local" or ".lan";
//   - outside: any other address written as numbers;
//   - maybeOutside: any other name. A name is resolved by DNS and may be anywhere, this
//     computer included, so where it is is never asserted.
// Letter case, brackets around an IPv6 address and a final dot are not looked at.
enum class ModelPlace { thisComputer, localNetwork, outside, maybeOutside };
ModelPlace modelPlace(std::string_view host);

// The checked settings of the owner's chat-completions endpoint (an OpenAI-compatible interface
// below a base address). Every field may be changed; only the constructor checks.
struct LLMConfiguration {
    // Normally ending in "/v1".
    std::string baseURL{};
    // Sent with each request and looked for in the endpoint's model list; stored untrimmed.
    std::string model{};
    // The bearer key; absent when the owner saved none.
    std::optional<Secret> apiKey{};
    // The most conversation lines sent for one address, 2 to 60.
    int maxLines = 30;

    // Checks, in this order, and throws GraphAuthError::invalidConfiguration with the reason:
    // the address is http or https in any letter case and names a host ("the model URL must be
    // http or https"); the model, trimmed of spaces and tabs, is not empty ("a model name is
    // required"). Clamps maxLines into 2 to 60.
    LLMConfiguration(std::string baseURL, std::string model, std::optional<Secret> apiKey, int maxLines);

    // Where the endpoint's host is (modelPlace).
    ModelPlace place() const;
    // Whether the endpoint is this computer or on a private network: place() is thisComputer or
    // localNetwork. A name that merely begins with private numbers ("10.1.2.3.example.com") is
    // resolved by DNS and is not local.
    bool isLocalNetwork() const;
    // Whether the endpoint is this computer itself, so what it is sent never leaves it: place()
    // is thisComputer.
    bool isThisComputer() const;

    friend bool operator==(const LLMConfiguration&, const LLMConfiguration&) = default;
};

// The place "llm": asks the owner's model whether a short excerpt of the owner's conversation
// with an address states the other person's name. Off unless the owner turned it on. One
// request at a time; the first request that gets no answer or an answer other than 200 ends the
// look-up, so an endpoint that is down costs one time-out, not one per address. Its log lines
// hold the endpoint's host and the status, never the key, the excerpt or the reply.
class LLMSource final : public ContactSource {
public:
    static constexpr double confidence = 0.2;

    // What the model is told; sent unchanged as the system message.
    static const std::string& systemPrompt();

    // `windows` holds each address's excerpt by handle key, oldest line first; `ownerPhones`
    // reads numbers written without a calling code, as the owner's country writes them.
    LLMSource(LLMConfiguration configuration, std::map<std::string, std::vector<ConversationLine>> windows,
              std::shared_ptr<HTTPTransport> transport, std::shared_ptr<EnrichmentLog> log,
              messagesource::PhoneNumberNormalizer ownerPhones = messagesource::ContactNormalizer::localPhones());

    ContactSourceID id() const override { return ContactSourceID::llm; }
    // failed with unansweredReason when a request got no answer, failed "The language model
    // answered with an error (HTTP <status>); …" for any status but 200; the candidates found
    // before stay. A place that was answered every time but could read none of the answers ran,
    // with a note that says so. A name is judged as NameText::isPlausibleStatedName judges a name
    // given as one, in any script. An answer is used only for the address asked: one that names
    // another number or address, in its number or its justification, is refused (the number
    // asked in any form the owner's country or the handle's writes it is no other, and a date is
    // no number), and so is a name the model gave to three addresses or more in one run (a model
    // that answers every excerpt alike). A run in which the model gave names and some or all were
    // refused ran with a note that says how many and why.
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;
    // The sentence of a request that got no answer, by what the transport says happened: a stop,
    // the time limit, an answer over the transport's size limit; anything else is an endpoint
    // that did not answer.
    static std::string unansweredReason(HTTPTransportError::Kind kind);

    // The request body for one transcript: compact JSON with "messages" (the system prompt,
    // then the transcript as the user's message), "model" and "temperature" 0. Throws
    // nlohmann::json::exception when the transcript is not valid UTF-8.
    static std::string requestBody(std::string_view model, std::string_view transcript);
    // "Me: …" or "Them: …" per line, joined by line feeds.
    static std::string transcript(const std::vector<ConversationLine>& lines);
    // The host a suggestion's evidence says its model was asked at ("Model <model> at <host>:
    // …", as lookUp writes it), so that where a stored suggestion was looked up is told from what
    // was stored, whatever the settings say now. Nothing for any other sentence, or for "?" (an
    // address without a host).
    static std::optional<std::string> hostOfEvidence(std::string_view evidence);

    // The name and the justification of one chat-completions answer: the first choice's message
    // content, read from its first "{" to its last "}" as a JSON object with a string "name"
    // that is not empty or "null" once cleaned (NameText::cleanedName), and the name cleaned.
    // Nothing otherwise.
    static std::optional<std::pair<std::string, std::string>> parse(std::string_view body);

    // Whether a chat-completions answer that gives a name names a number or address other than
    // the handle's, in its number or its justification, as lookUp refuses it: the number asked
    // in any form the owner's country or the handle's writes and dials it is no other, a date
    // or time is no number, and a compact date ("20240111") is one only where the owner or the
    // handle writes eight-digit numbers. False for an answer that gives no name.
    static bool namesAnotherAddress(std::string_view body, const EnrichmentHandle& handle,
                                    const messagesource::PhoneNumberNormalizer& ownerPhones);

private:
    struct Reading {
        // The answer held the JSON object the prompt asks for, with a name or without.
        bool readable = false;
        std::optional<std::pair<std::string, std::string>> named{};
        // The numbers and addresses the answer names: its "number" (or "phone", "address",
        // "handle") and those written in its justification.
        std::vector<std::string> addresses{};
        // The eight-digit dates written in its justification ("20240111"), which may be
        // numbers where eight-digit numbers are written.
        std::vector<std::string> compactDates{};
    };
    static Reading read(std::string_view body);
    static bool namesAnother(const Reading& reading, const EnrichmentHandle& handle,
                             const messagesource::PhoneNumberNormalizer& ownerPhones);

    const LLMConfiguration configuration_;
    const std::map<std::string, std::vector<ConversationLine>> windows_;
    const std::shared_ptr<HTTPTransport> transport_;
    const std::shared_ptr<EnrichmentLog> log_;
    const messagesource::PhoneNumberNormalizer ownerPhones_;
};

// The connection test of the Names settings: asks the endpoint for its model list.
namespace LLMConnectionCheck {

class Result {
public:
    enum class Kind { modelNotListed, keyRefused, httpError, ready, unreachable, unreadable };

    static Result modelNotListed(std::vector<std::string> available) {
        return Result(Kind::modelNotListed, 0, std::move(available));
    }
    static Result keyRefused(int status) { return Result(Kind::keyRefused, status, {}); }
    static Result httpError(int status) { return Result(Kind::httpError, status, {}); }
    static Result ready() { return Result(Kind::ready, 0, {}); }
    static Result unreachable() { return Result(Kind::unreachable, 0, {}); }
    static Result unreadable() { return Result(Kind::unreadable, 0, {}); }

    Kind kind() const { return kind_; }
    // Of keyRefused and httpError; else 0.
    int status() const { return status_; }
    // Of modelNotListed, in the endpoint's order; else empty.
    const std::vector<std::string>& available() const { return available_; }

    bool isReady() const { return kind_ == Kind::ready; }
    // The sentence the settings show.
    std::string message() const;

    friend bool operator==(const Result&, const Result&) = default;

private:
    Result(Kind kind, int status, std::vector<std::string> available)
        : kind_(kind), status_(status), available_(std::move(available)) {}

    Kind kind_;
    int status_;
    std::vector<std::string> available_;
};

std::ostream& operator<<(std::ostream& out, const Result& result);

// One GET of "models" below the base address, with "Authorization" only when there is a key.
// Never throws; logs one line with the host and the status.
Result run(const LLMConfiguration& configuration, HTTPTransport& transport, EnrichmentLog& log,
           std::stop_token stop = {});

}  // namespace LLMConnectionCheck

}  // namespace cobaltmere::enrichment
