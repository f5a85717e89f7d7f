#include "Enrichment/Sources/LLMSource.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Network/WebAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

namespace cobaltmere::enrichment {

namespace {

constexpr std::string_view kNotHTTP = "the model URL must be http or https";
constexpr std::string_view kNoAnswerRead =
    "None of the language model's answers could be read; check that its address ends in /v1 and that it is a chat "
    "model (Settings \u203A Names).";

std::string lowerCaseASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string LLMSource::unansweredReason(HTTPTransportError::Kind kind) {
    switch (kind) {
    case HTTPTransportError::Kind::cancelled: return "Stopped before the language model answered.";
    case HTTPTransportError::Kind::timedOut:
        return "The language model took longer than the time limit to answer, so its answer was left; a smaller or "
               "faster model may help.";
    case HTTPTransportError::Kind::tooLarge:
        return "The language model's answer was too large to read, so it was dropped; check the model name "
               "(Settings \u203A Names).";
    default:
        return "The language model did not answer; check its address (Settings \u203A Names) and that it is running.";
    }
}

LLMConfiguration::LLMConfiguration(std::string baseURL, std::string model, std::optional<Secret> apiKey, int maxLines)
    : baseURL(std::move(baseURL)), model(std::move(model)), apiKey(std::move(apiKey)), maxLines(std::clamp(maxLines, 2, 60)) {
    const auto parts = WebAddress::parse(this->baseURL);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
        throw GraphAuthError::invalidConfiguration(std::string(kNotHTTP));
    }
    if (parts->host.empty()) throw GraphAuthError::invalidConfiguration(std::string(kNotHTTP));
    if (search::trimmingSpacesAndTabs(this->model).empty()) {
        throw GraphAuthError::invalidConfiguration("a model name is required");
    }
}

bool LLMConfiguration::isLocalNetwork() const {
    const std::string host = lowerCaseASCII(WebAddress::host(baseURL));
    if (host.empty()) return false;
    if (host == "localhost" || host == "::1" || host.ends_with(".local") || host.ends_with(".lan")) return true;
    // Only an address written as an IPv4 literal is judged by its numbers: a name whose first
    // labels happen to be numbers is resolved by DNS and may be anywhere.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    const std::uint32_t value = ntohl(address.s_addr);
    const unsigned a = value >> 24;
    const unsigned b = (value >> 16) & 0xFF;
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool LLMConfiguration::isThisComputer() const {
    const std::string host = lowerCaseASCII(WebAddress::host(baseURL));
    if (host == "localhost") return true;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
    in6_addr address6{};
    if (inet_pton(AF_INET6, host.c_str(), &address6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address6) && address6.s6_addr[12] == 127;
}

const std::string& LLMSource::systemPrompt() {
    static const std::string prompt =
        "You read a short excerpt of a text message conversation between the phone's owner (Me) and one other "
        "person (Them). Decide whether the excerpt states Them's name: they introduce themselves, sign a message, "
        "or are addressed by name. Do not guess from style or topic. Reply with one JSON object and nothing else: "
        "{\"name\": \"<full name or null>\", \"justification\": \"<one short sentence pointing at the line>\"}.";
    return prompt;
}

LLMSource::LLMSource(LLMConfiguration configuration, std::map<std::string, std::vector<ConversationLine>> windows,
                     std::shared_ptr<HTTPTransport> transport, std::shared_ptr<EnrichmentLog> log)
    : configuration_(std::move(configuration)),
      windows_(std::move(windows)),
      transport_(std::move(transport)),
      log_(std::move(log)) {}

std::string LLMSource::transcript(const std::vector<ConversationLine>& lines) {
    std::string out;
    for (const ConversationLine& line : lines) {
        if (!out.empty()) out += '\n';
        out += line.fromMe ? "Me: " : "Them: ";
        out += line.text;
    }
    return out;
}

std::string LLMSource::requestBody(std::string_view model, std::string_view transcript) {
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"role", "system"}, {"content", systemPrompt()}});
    messages.push_back({{"role", "user"}, {"content", transcript}});
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["temperature"] = 0;
    body["messages"] = std::move(messages);
    return body.dump();
}

LLMSource::Reading LLMSource::read(std::string_view body) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return {};
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) {
        return {};
    }
    const auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object()) return {};
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return {};
    const std::string& text = content->get_ref<const std::string&>();

    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    const nlohmann::json inner = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!inner.is_object()) return {};
    // From here on the model said something: a name, or that the excerpt gives none.
    Reading reading{.readable = true};
    const auto name = inner.find("name");
    if (name == inner.end() || !name->is_string()) return reading;
    const std::string trimmed = NameText::cleanedName(name->get_ref<const std::string&>());
    if (trimmed.empty() || lowerCaseASCII(trimmed) == "null") return reading;
    const auto justification = inner.find("justification");
    reading.named = std::pair(trimmed, justification != inner.end() && justification->is_string()
                                           ? justification->get<std::string>()
                                           : std::string());
    return reading;
}

std::optional<std::pair<std::string, std::string>> LLMSource::parse(std::string_view body) { return read(body).named; }

SourceOutcome LLMSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) {
    SourceOutcome outcome{.source = ContactSourceID::llm};
    const std::string address = WebAddress::appendingPathComponent(configuration_.baseURL, "chat/completions")
                                    .value_or(configuration_.baseURL);
    const std::string host = WebAddress::host(address);
    const std::string evidenceHost = host.empty() ? "?" : host;
    const std::size_t keep = static_cast<std::size_t>(std::clamp(configuration_.maxLines, 2, 60));
    std::int64_t readable = 0;

    for (const EnrichmentHandle& handle : handles) {
        const auto window = windows_.find(handle.key);
        if (window == windows_.end() || window->second.size() < 2) continue;
        const std::vector<ConversationLine>& all = window->second;
        const std::vector<ConversationLine> lines(all.end() - static_cast<std::ptrdiff_t>(std::min(keep, all.size())), all.end());
        ++outcome.handlesLookedUp;

        std::string body;
        try {
            body = requestBody(configuration_.model, transcript(lines));
        } catch (const nlohmann::json::exception&) {
            continue;
        }
        HTTPRequest request{.method = "POST", .url = address, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
        if (configuration_.apiKey) request.headers["Authorization"] = "Bearer " + std::string(configuration_.apiKey->exposed());

        ++outcome.requests;
        HTTPResponse response;
        try {
            response = transport_->send(request, stop);
        } catch (const HTTPTransportError& error) {
            log_->record("llm POST " + host + " failed before a response");
            outcome.status = SourceStatus::failed(unansweredReason(error.kind()));
            return outcome;
        } catch (const std::exception&) {
            log_->record("llm POST " + host + " failed before a response");
            outcome.status = SourceStatus::failed(unansweredReason(HTTPTransportError::Kind::failed));
            return outcome;
        }
        log_->record("llm POST " + host + " " + std::to_string(response.status));
        if (response.status != 200) {
            outcome.status = SourceStatus::failed("The language model answered with an error (HTTP " +
                                                 std::to_string(response.status) +
                                                 "); check its address, model name and key (Settings \u203A Names).");
            return outcome;
        }
        const Reading reading = read(response.body);
        if (reading.readable) ++readable;
        const auto& parsed = reading.named;
        if (!parsed || !NameText::isPlausibleName(parsed->first)) continue;
        outcome.candidates.emplace_back(
            handle.key, parsed->first, ContactSourceID::llm,
            "Model " + configuration_.model + " at " + evidenceHost + ": " + NameText::quote(parsed->second, 100),
            confidence, false);
    }
    // The model was asked and answered every time, but never in a shape the place can read: the
    // owner is told, or "No new suggestions" would look like a model that found nobody.
    if (outcome.requests > 0 && readable == 0) outcome.status = SourceStatus::ran({std::string(kNoAnswerRead)});
    return outcome;
}

namespace LLMConnectionCheck {

std::string Result::message() const {
    switch (kind_) {
    case Kind::ready: return "Connected. The model is available.";
    case Kind::unreachable: return "Nothing answered at that address. Check that the model server is running.";
    case Kind::unreadable:
        return "The endpoint answered, but not with a model list. Check that the address ends in /v1.";
    case Kind::modelNotListed: {
        if (available_.empty()) return "Connected, but the endpoint lists no models. Check the model name.";
        std::string listed;
        for (std::size_t i = 0; i < std::min<std::size_t>(available_.size(), 5); ++i) {
            listed += (i == 0 ? "" : ", ") + available_[i];
        }
        return "Connected, but that model is not listed. The endpoint has: " + listed + ".";
    }
    case Kind::keyRefused:
        return "The endpoint refused the key (HTTP " + std::to_string(status_) + "). Check the API key.";
    case Kind::httpError: return "The endpoint answered with HTTP " + std::to_string(status_) + ".";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const Result& result) { return out << result.message(); }

Result run(const LLMConfiguration& configuration, HTTPTransport& transport, EnrichmentLog& log, std::stop_token stop) {
    const std::string address =
        WebAddress::appendingPathComponent(configuration.baseURL, "models").value_or(configuration.baseURL);
    const std::string host = WebAddress::host(address);
    HTTPRequest request{.method = "GET", .url = address};
    if (configuration.apiKey) request.headers["Authorization"] = "Bearer " + std::string(configuration.apiKey->exposed());

    HTTPResponse response;
    try {
        response = transport.send(request, stop);
    } catch (const std::exception&) {
        log.record("llm GET " + host + " models failed before a response");
        return Result::unreachable();
    }
    log.record("llm GET " + host + " models " + std::to_string(response.status));
    if (response.status == 401 || response.status == 403) return Result::keyRefused(response.status);
    if (response.status != 200) return Result::httpError(response.status);

    const nlohmann::json list = nlohmann::json::parse(response.body, nullptr, false);
    if (!list.is_object()) return Result::unreadable();
    const auto data = list.find("data");
    if (data == list.end() || !data->is_array()) return Result::unreadable();
    std::vector<std::string> ids;
    for (const nlohmann::json& entry : *data) {
        if (!entry.is_object()) return Result::unreadable();
        const auto id = entry.find("id");
        if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    if (std::find(ids.begin(), ids.end(), configuration.model) != ids.end()) return Result::ready();
    return Result::modelNotListed(std::move(ids));
}

}  // namespace LLMConnectionCheck

}  // namespace cobaltmere::enrichment
