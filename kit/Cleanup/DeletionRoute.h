#pragma once

#include "Archive/Archive.h"
#include "Archive/BlobIO.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupReader.h"
#include "Cleanup/DeletionRequest.h"
#include "Cleanup/DeletionRouteID.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {

// One thing to do: an approved item and what to do about it, in words for the owner.
struct DeletionStep {
    int index = 0;
    ApprovedDeletionItem item;
    std::string instruction;

    friend bool operator==(const DeletionStep&, const DeletionStep&) = default;
};

std::ostream& operator<<(std::ostream& out, const DeletionStep& step);

// Why a plan was refused. what() is:
//   stepNotInRequest: "plan step <index> names an item the approved request does not contain"
//   itemNotCoveredOnce: "the plan does not cover <message(guid)|attachment(guid)> exactly once"
class DeletionPlanError : public std::runtime_error {
public:
    enum class Kind { stepNotInRequest, itemNotCoveredOnce };

    static DeletionPlanError stepNotInRequest(int index);
    static DeletionPlanError itemNotCoveredOnce(ApprovedDeletionItem::Kind item);

    Kind kind() const { return kind_; }
    // The offending step's own index field, for stepNotInRequest.
    int index() const { return index_; }
    // The item not covered exactly once, for itemNotCoveredOnce.
    const std::optional<ApprovedDeletionItem::Kind>& item() const { return item_; }

    friend bool operator==(const DeletionPlanError& a, const DeletionPlanError& b) {
        return a.kind_ == b.kind_ && a.index_ == b.index_ && a.item_ == b.item_;
    }

private:
    DeletionPlanError(Kind kind, int index, std::optional<ApprovedDeletionItem::Kind> item, const std::string& text);

    Kind kind_;
    int index_;
    std::optional<ApprovedDeletionItem::Kind> item_;
};

// Numbered steps that carry out an approval on one route, covering every approved item exactly
// once and naming nothing else: the constructor refuses any other plan. A plain value.
class DeletionPlan {
public:
    // Checks the steps in order (the first naming an item the approval lacks is refused; items
    // are the same only when kind, identifier, chat and bytes are), then the approval's items in
    // order (the first covered by no step or by several is refused). Throws DeletionPlanError.
    DeletionPlan(DeletionRouteID route, ApprovedDeletionRequest request, std::vector<DeletionStep> steps);

    DeletionRouteID route;
    ApprovedDeletionRequest request;
    std::vector<DeletionStep> steps;

    friend bool operator==(const DeletionPlan&, const DeletionPlan&) = default;
};

// What executing a step achieved.
struct DeletionOutcome {
    enum class Kind { performed, handedToUser, failed };
    Kind kind = Kind::handedToUser;
    // Why it failed; empty otherwise.
    std::string text;

    static DeletionOutcome performed() { return {Kind::performed, {}}; }
    static DeletionOutcome handedToUser() { return {Kind::handedToUser, {}}; }
    static DeletionOutcome failed(std::string why) { return {Kind::failed, std::move(why)}; }
    friend bool operator==(const DeletionOutcome&, const DeletionOutcome&) = default;
};

// What a route knows about whether a step took effect.
struct ConfirmationState {
    enum class Kind { removed, stillPresent, awaitingNextImport, unknown };
    Kind kind = Kind::unknown;
    // Why the route cannot tell, for unknown; empty otherwise.
    std::string text;

    static ConfirmationState removed() { return {Kind::removed, {}}; }
    static ConfirmationState stillPresent() { return {Kind::stillPresent, {}}; }
    static ConfirmationState awaitingNextImport() { return {Kind::awaitingNextImport, {}}; }
    static ConfirmationState unknown(std::string why) { return {Kind::unknown, std::move(why)}; }
    friend bool operator==(const ConfirmationState&, const ConfirmationState&) = default;
};

std::ostream& operator<<(std::ostream& out, const ConfirmationState& state);

// One way of getting approved items off the phone. The operations block and may run off the
// main thread; the executor calls them one at a time.
class DeletionRoute {
public:
    virtual ~DeletionRoute() = default;
    virtual DeletionRouteID id() const = 0;
    virtual bool isAvailable() const = 0;
    virtual DeletionPlan plan(const ApprovedDeletionRequest& request) = 0;
    virtual DeletionOutcome execute(const DeletionStep& step) = 0;
    virtual ConfirmationState confirm(const DeletionStep& step) = 0;
};

// Why a run did not start. what() is:
//   routeMismatch: "the plan was made for route <plan's>, not <route's>"
//   routeUnavailable: "route <id> is not available"
//   approvalOutdated: "the approval was checked against import <a> but the latest completed
//     import is <b>"
class DeletionExecutorError : public std::runtime_error {
public:
    enum class Kind { routeMismatch, routeUnavailable, approvalOutdated };

    static DeletionExecutorError routeMismatch(DeletionRouteID plan, DeletionRouteID route);
    static DeletionExecutorError routeUnavailable(DeletionRouteID route);
    static DeletionExecutorError approvalOutdated(std::int64_t approvedAgainst, std::int64_t latest);

    Kind kind() const { return kind_; }
    friend bool operator==(const DeletionExecutorError& a, const DeletionExecutorError& b) {
        return a.kind_ == b.kind_ && std::string(a.what()) == b.what();
    }

private:
    DeletionExecutorError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// How far a run got.
struct DeletionRun {
    struct Stop {
        enum class Kind { executeFailed, notConfirmed };
        Kind kind = Kind::notConfirmed;
        // The failed outcome's text, for executeFailed.
        std::string text;
        // The state the route reported, for notConfirmed.
        std::optional<ConfirmationState> state;
        friend bool operator==(const Stop&, const Stop&) = default;
    };

    // Steps whose removal the route confirmed, in plan order.
    std::vector<DeletionStep> confirmed;
    std::optional<DeletionStep> stoppedAt;
    std::optional<Stop> stop;

    bool finished() const { return !stoppedAt; }
    friend bool operator==(const DeletionRun&, const DeletionRun&) = default;
};

// Runs a plan on a route, strictly one step at a time, after checking the approval again with
// a fresh gate (stored files re-read included): nothing is executed when the route does not
// match or is unavailable, when the gate refuses, or when the archive has moved on to another
// completed import since the approval.
class DeletionExecutor {
public:
    using Clock = std::function<Date()>;

    // `archive` and `io` serve the gate's check of stored files; `clock` gives the time of the
    // fresh approval (the system clock when empty).
    DeletionExecutor(CleanupReader& reader, const BackupFreshnessProbe& freshnessProbe, archive::Archive& archive,
                     archive::BlobIO& io, Clock clock = {});

    // Throws DeletionExecutorError, GateRefusal, database and attachment store errors, and
    // whatever the route's execute or confirm throws (the steps confirmed before it are then
    // not reported). A failed outcome or an unconfirmed state ends the run normally.
    DeletionRun run(const DeletionPlan& plan, DeletionRoute& route);

    CleanupReader& reader;
    const BackupFreshnessProbe& freshnessProbe;

private:
    archive::Archive& archive_;
    archive::BlobIO& io_;
    Clock clock_;
};

// The current time as the advisor stamps it.
Date currentDate();

}  // namespace cobaltmere::cleanup
