/*
 * Checks that a deletion plan matches its approval and then carries it out on a route. A
 * DeletionPlan proves its coverage when it is constructed, so the executor does not count items
 * again. DeletionExecutor::run first compares plan and route, then has the gate judge the original
 * request anew, and only then alternates execute and confirm for each step. The first failure or
 * unconfirmed step ends the run with a partial DeletionRun, while refusals before the first step
 * are thrown.
 */
#include "Cleanup/DeletionRoute.h"

#include "Cleanup/Cleanup.h"

#include <chrono>
#include <unordered_map>

namespace cobaltmere::cleanup {

namespace {

// Items are the same only when kind, identifier, chat and bytes all are.
struct ItemHash {
    // Hashes just the fields that item equality compares, so equal items land in the same bucket;
    // a collision is harmless because the map still decides by ==.
    std::size_t operator()(const ApprovedDeletionItem& item) const noexcept {
        std::size_t hash = std::hash<std::string>{}(ApprovedDeletionItem::text(item.kind));
        const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
        mix(std::hash<std::int64_t>{}(item.chatID.value_or(-1)));
        // An absent chat was mixed in as -1 above, so its presence is mixed in too, to tell it
        // from a real chat id of -1.
        mix(std::hash<bool>{}(item.chatID.has_value()));
        mix(std::hash<std::int64_t>{}(item.bytes));
        return hash;
    }
};

}  // namespace

Date currentDate() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::ostream& operator<<(std::ostream& out, const DeletionStep& step) {
    return out << "step " << step.index << " " << step.item << ": " << step.instruction;
}

std::ostream& operator<<(std::ostream& out, const ConfirmationState& state) {
    // Indexed by the numeric value of Kind, so the order must match the enum's and a new kind
    // needs its name at the same position.
    static constexpr const char* names[] = {"removed", "stillPresent", "awaitingNextImport", "unknown"};
    out << names[static_cast<int>(state.kind)];
    if (!state.text.empty()) out << "(" << state.text << ")";
    return out;
}

DeletionPlanError::DeletionPlanError(Kind kind, int index, std::optional<ApprovedDeletionItem::Kind> item,
                                     const std::string& text)
    : std::runtime_error(text), kind_(kind), index_(index), item_(std::move(item)) {}

DeletionPlanError DeletionPlanError::stepNotInRequest(int index) {
    return DeletionPlanError(Kind::stepNotInRequest, index, std::nullopt,
                             "plan step " + std::to_string(index) +
                                 " names an item the approved request does not contain");
}

DeletionPlanError DeletionPlanError::itemNotCoveredOnce(ApprovedDeletionItem::Kind item) {
    // Built before the return because item is moved from there.
    const std::string text = "the plan does not cover " + ApprovedDeletionItem::text(item) + " exactly once";
    return DeletionPlanError(Kind::itemNotCoveredOnce, 0, std::move(item), text);
}

DeletionPlan::DeletionPlan(DeletionRouteID route, ApprovedDeletionRequest request, std::vector<DeletionStep> steps)
    : route(route), request(std::move(request)), steps(std::move(steps)) {
    std::unordered_map<ApprovedDeletionItem, int, ItemHash> covered;
    // Reads through this-> because the parameters of the same name were already moved from. A
    // repeated item keeps a single counter.
    for (const ApprovedDeletionItem& item : this->request.items) covered.emplace(item, 0);
    for (const DeletionStep& step : this->steps) {
        const auto found = covered.find(step.item);
        if (found == covered.end()) throw DeletionPlanError::stepNotInRequest(step.index);
        ++found->second;
    }
    for (const ApprovedDeletionItem& item : this->request.items) {
        // With items A and B and steps A, A the counts are 2 and 0, so A is the one refused. The
        // lookup cannot miss, since every item was entered above.
        if (covered.at(item) != 1) throw DeletionPlanError::itemNotCoveredOnce(item.kind);
    }
}

DeletionExecutorError DeletionExecutorError::routeMismatch(DeletionRouteID plan, DeletionRouteID route) {
    return DeletionExecutorError(Kind::routeMismatch, "the plan was made for route " + std::string(toText(plan)) +
                                                          ", not " + std::string(toText(route)));
}

DeletionExecutorError DeletionExecutorError::routeUnavailable(DeletionRouteID route) {
    return DeletionExecutorError(Kind::routeUnavailable, "route " + std::string(toText(route)) + " is not available");
}

DeletionExecutorError DeletionExecutorError::approvalOutdated(std::int64_t approvedAgainst, std::int64_t latest) {
    return DeletionExecutorError(Kind::approvalOutdated, "the approval was checked against import " +
                                                             std::to_string(approvedAgainst) +
                                                             " but the latest completed import is " +
                                                             std::to_string(latest));
}

DeletionExecutor::DeletionExecutor(CleanupReader& reader, const BackupFreshnessProbe& freshnessProbe,
                                   archive::Archive& archive, archive::BlobIO& io, Clock clock)
    : reader(reader), freshnessProbe(freshnessProbe), archive_(archive), io_(io), clock_(std::move(clock)) {}

DeletionRun DeletionExecutor::run(const DeletionPlan& plan, DeletionRoute& route) {
    if (plan.route != route.id()) throw DeletionExecutorError::routeMismatch(plan.route, route.id());
    if (!route.isAvailable()) throw DeletionExecutorError::routeUnavailable(route.id());
    // A gate refusal leaves as an exception here, before any step has run.
    const ApprovedDeletionRequest fresh = Cleanup::gate(plan.request.request, reader, freshnessProbe,
                                                        clock_ ? clock_() : currentDate(), archive_, io_);
    // Even a fresh approval is refused if it rests on another import: approved against 7 and now
    // judged against 8, the plan is out of date.
    if (fresh.importID != plan.request.importID) {
        throw DeletionExecutorError::approvalOutdated(plan.request.importID, fresh.importID);
    }

    DeletionRun result;
    for (const DeletionStep& step : plan.steps) {
        const DeletionOutcome outcome = route.execute(step);
        if (outcome.kind == DeletionOutcome::Kind::failed) {
            result.stoppedAt = step;
            result.stop = DeletionRun::Stop{DeletionRun::Stop::Kind::executeFailed, outcome.text, std::nullopt};
            return result;
        }
        const ConfirmationState state = route.confirm(step);
        // Both performed and handedToUser reach this point, and only removed lets the run go on.
        // If step 2 of 3 reports awaitingNextImport, confirmed holds step 1, stoppedAt is step 2
        // and step 3 is never executed.
        if (state.kind != ConfirmationState::Kind::removed) {
            result.stoppedAt = step;
            result.stop = DeletionRun::Stop{DeletionRun::Stop::Kind::notConfirmed, {}, state};
            return result;
        }
        result.confirmed.push_back(step);
    }
    // Reached with stoppedAt unset, which is what finished() tests; a plan without steps ends here
    // too.
    return result;
}

}  // namespace cobaltmere::cleanup
