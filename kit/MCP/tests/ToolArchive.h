#pragma once

#include "Archive/Reader/ArchiveReader.h"
#include "Cleanup/BackupFreshness.h"
#include "MCP/ArchiveTools.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/PropertyListWriter.h"

#include <cstdint>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace cobaltmere::mcp {

// Failure messages show JSON as JSON.
inline void PrintTo(const JSONValue& value, std::ostream* out) { *out << value.encodedString(); }

}  // namespace cobaltmere::mcp

namespace cobaltmere::mcp::testing {

// One small archive that holds every case the tools tell apart, with the ids of its rows:
//  - Sam (a Contacts name) in a one-to-one chat: a question, the owner's answer, an edited
//    message and an unsent one, each with the phone's edit history, a message with a verified Live
//    Photo and a missing photo, and a reaction to the question;
//  - the group "Climbing" (formerly "Boulder crew") with Sam, Ana (renamed in the archive) and
//    an unnamed number, with a message whose latest version is undecodable and a verified PDF;
//  - a message in no conversation with a verified contact card;
//  - two conversations hidden from assistants: one with a person found only there, "Hidden
//    Person", and the group "Secret plans" with Sam and Ana, each with an attachment.
// Every text of the hidden conversations holds "secret" or "surprise"; the visible ones never.
struct ToolArchive {
    static constexpr double t0 = 1'700'000'000.0;  // 2023-11-14T22:13:20Z

    testsupport::FixtureArchive fixture;
    std::int64_t sam = 0, ana = 0, unnamed = 0, hiddenPerson = 0;
    std::int64_t samChat = 0, groupChat = 0, hiddenChat = 0, hiddenGroup = 0;
    // Sam's chat, oldest first.
    std::int64_t question = 0, answer = 0, edited = 0, unsent = 0, photos = 0, reaction = 0;
    // The group, oldest first.
    std::int64_t firstRename = 0, gymQuestion = 0, undecodable = 0, secondRename = 0, topo = 0;
    std::int64_t unfiled = 0;
    std::int64_t hiddenMessage = 0, hiddenGroupFirst = 0, hiddenGroupSecond = 0;
    std::int64_t livePhoto = 0, missingPhoto = 0, topoPDF = 0, card = 0, hiddenPhoto = 0, hiddenVideo = 0;

    // `hidingWritten`: the two conversations' hiding is in the archive; without it the owner's
    // hiding of them is still on its way, and only a caller that is told of it leaves them out.
    explicit ToolArchive(bool hidingWritten = true);

    std::vector<std::int64_t> hiddenChats() const { return {hiddenChat, hiddenGroup}; }
    std::vector<std::int64_t> hiddenMessages() const { return {hiddenMessage, hiddenGroupFirst, hiddenGroupSecond}; }
    std::vector<std::int64_t> hiddenAttachments() const { return {hiddenPhoto, hiddenVideo}; }
    // Words that only the hidden conversations hold.
    static std::vector<std::string> hiddenWords();
};

// Calls tools the way the server does: a fresh context per call, with the hidden
// conversations read through the reader.
struct ToolCaller {
    std::shared_ptr<archive::ArchiveReader> reader;
    MCPCaller caller{UUID::random(), "Claude", {MCPScope::messageText, MCPScope::attachmentFiles}};
    Date now = Date(std::chrono::seconds(1'700'100'000));
    // None by default, as a server given none: then nothing is safe to delete.
    std::shared_ptr<cleanup::BackupFreshnessProbe> freshnessProbe;
    // Chats whose hiding the owner asked for and the archive does not hold yet, as the server is
    // told of them.
    std::set<std::int64_t> pendingHides;

    explicit ToolCaller(std::shared_ptr<archive::ArchiveReader> reader) : reader(std::move(reader)) {}

    ArchiveToolContext context() const {
        return {reader, caller, reader->hiddenFromAssistants(pendingHides), freshnessProbe, now};
    }
    // The tool's result; the arguments are JSON text ("" for none).
    JSONValue call(std::string_view tool, std::string_view arguments = "") const;
    MCPToolOutput output(std::string_view tool, std::string_view arguments = "") const;
};

// The message of what a call threw, or "" when it returned.
std::string failure(const ToolCaller& tools, std::string_view tool, std::string_view arguments);

}  // namespace cobaltmere::mcp::testing
