/*
 * Turns a probe launch's arguments into one prepared interface state and applies it to the main
 * window. The static functions parse without side effects: the arguments yield a stage and an
 * optional raw value, whose meaning is settled only when the stage is acted on. The applier then
 * waits for the host to be open, starts a single timer, and drives the navigation model, the
 * command router or the window opener. Its signal follows once those calls have returned.
 */
#include "App/SnapshotStage.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <charconv>

namespace cobaltmere::app {

namespace {
// Indexed by the numeric value of Stage, so the order must match the enum: "export" at index 5
// stands for exportConversation.
constexpr std::array<std::string_view, 7> kStageWords = {"about", "rename", "search", "filter",
                                                         "links", "export", "names"};
}

std::string_view SnapshotStage::rawValue(Stage stage) { return kStageWords.at(static_cast<std::size_t>(stage)); }

std::optional<SnapshotStage::Stage> SnapshotStage::stageFromRaw(std::string_view raw) {
    for (std::size_t index = 0; index < kStageWords.size(); ++index) {
        if (kStageWords[index] == raw) return static_cast<Stage>(index);
    }
    return std::nullopt;
}

std::optional<std::string> SnapshotStage::value(std::string_view key, const std::vector<std::string>& arguments) {
    // Only the first occurrence counts: if it has no usable value, a later duplicate is not tried.
    const auto found = std::find(arguments.begin(), arguments.end(), key);
    if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
    const std::string& next = *std::next(found);
    if (next.starts_with("-cobaltmere.")) return std::nullopt;
    return next;
}

std::optional<SnapshotStage::Request> SnapshotStage::request(const std::vector<std::string>& arguments, bool isProbe,
                                                             bool isTesting) {
    if (!isProbe || isTesting) return std::nullopt;
    const auto word = value(kStageArgument, arguments);
    if (!word) return std::nullopt;
    const auto stage = stageFromRaw(*word);
    if (!stage) return std::nullopt;
    return Request{*stage, value(kValueArgument, arguments)};
}

std::optional<std::int64_t> SnapshotStage::decimalID(std::string_view text) {
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    // The plus is already gone here, so "+-5" would otherwise parse as -5.
    if (plus && text.starts_with('-')) return std::nullopt;
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t number = 0;
    // from_chars takes a leading minus but no plus, hence the stripping above. Parsing with the
    // sign kept lets -9223372036854775808 through, while 9223372036854775808 is out of range and
    // gives none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

SnapshotStageApplier::SnapshotStageApplier(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                                           std::function<void(ApplicationWindow)> openWindow,
                                           std::optional<SnapshotStage::Request> request, QObject* parent)
    : SnapshotStageApplier(host, navigation, router, std::move(openWindow), std::move(request), Delays{}, parent) {}

SnapshotStageApplier::SnapshotStageApplier(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                                           std::function<void(ApplicationWindow)> openWindow,
                                           std::optional<SnapshotStage::Request> request, Delays delays,
                                           QObject* parent)
    : QObject(parent),
      host_(host),
      navigation_(navigation),
      router_(router),
      openWindow_(std::move(openWindow)),
      request_(std::move(request)),
      delays_(delays) {
    connect(&host_, &ArchiveHost::stateChanged, this, &SnapshotStageApplier::followHost);
    // The host may already be open, in which case no state change need follow to start the stage.
    followHost();
}

void SnapshotStageApplier::followHost() {
    if (host_.state().kind() != ArchiveHost::State::Kind::open) return;
    if (applied_ || !request_) return;
    // Set before the wait, not after it, so a reopening during the delay cannot start a second
    // timer.
    applied_ = true;
    QTimer::singleShot(delays_.first, this, &SnapshotStageApplier::act);
}

void SnapshotStageApplier::act() {
    using Stage = SnapshotStage::Stage;
    const std::optional<std::string>& value = request_->value;
    switch (request_->stage) {
    case Stage::about:
        if (openWindow_) openWindow_(ApplicationWindow::about);
        break;
    case Stage::rename: {
        navigation_.showSection(SidebarSection::conversations);
        std::optional<std::int64_t> chat = value ? SnapshotStage::decimalID(*value) : std::nullopt;
        // A missing or non-decimal value falls back to the selected conversation, which may itself
        // be none.
        navigation_.setRenameRequestChatID(chat ? chat : navigation_.selectedChatID());
        break;
    }
    case Stage::search:
        // An empty value leaves just the space, which does not count as an active search.
        navigation_.setSearchText(value.value_or("coffee") + " ");
        break;
    case Stage::filter:
        router_.perform(AppCommand::filter);
        break;
    case Stage::links:
        navigation_.showSection(SidebarSection::links);
        break;
    case Stage::exportConversation:
        // Runs 1200 ms after opening by default (400 + 800). The signal is emitted in here and the
        // case returns, as the shared emit below would announce the stage before its command ran.
        QTimer::singleShot(delays_.exportExtra, this, [this] {
            router_.perform(AppCommand::exportConversation);
            emit stageApplied();
        });
        return;
    case Stage::names:
        navigation_.showSection(SidebarSection::conversations);
        // "find" sets the finding flag and clears the focus key; another value becomes the key
        // with the flag off. Both are set before the sheet is shown, so whoever reacts to its
        // showing reads the new values.
        navigation_.setNamesSheetOpensFinding(value && *value == "find");
        navigation_.setNamesSheetFocusKey(value && *value != "find" ? value : std::nullopt);
        navigation_.setNamesSheetShown(true);
        break;
    }
    emit stageApplied();
}

}  // namespace cobaltmere::app
