#include "App/ArchiveWriteGate.h"

#include <set>

namespace cobaltmere::app {

namespace {

std::filesystem::path key(const std::filesystem::path& root) {
    std::filesystem::path normal = root.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

ArchiveWriteGate& ArchiveWriteGate::shared() {
    // Never destroyed: workers may still hold passes while statics are torn down.
    static auto* gate = new ArchiveWriteGate();
    return *gate;
}

ArchiveWriteGate::Pass::Pass(Pass&& other) noexcept : gate_(other.gate_), root_(std::move(other.root_)) {
    other.gate_ = nullptr;
}

ArchiveWriteGate::Pass::~Pass() {
    if (gate_ != nullptr) gate_->leave(root_);
}

ArchiveWriteGate::Hold::~Hold() {
    if (!released_) gate_.open(root_, id_, std::nullopt);
}

void ArchiveWriteGate::Hold::release(std::optional<std::filesystem::path> movedTo) {
    if (released_) return;
    released_ = true;
    gate_.open(root_, id_, std::move(movedTo));
}

std::filesystem::path ArchiveWriteGate::resolved(std::filesystem::path root) const {
    // However many moves took the archive on, its writers follow to where it lives now. The
    // folder it lives in has no entry, so no chain loops; the guard only keeps a fault from
    // hanging a writer.
    std::set<std::filesystem::path> seen;
    for (auto next = moved_.find(root); next != moved_.end() && seen.insert(root).second; next = moved_.find(root)) {
        root = next->second;
    }
    return root;
}

bool ArchiveWriteGate::isShut(const std::filesystem::path& folder) const { return held_.contains(folder); }

ArchiveWriteGate::Pass ArchiveWriteGate::enter(const std::filesystem::path& root, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    std::filesystem::path target = resolved(key(root));
    // The folder it was sent to may be held by a later move of its own.
    const bool open = changed_.wait(lock, stop, [&] {
        target = resolved(key(root));
        return !isShut(target);
    });
    if (!open) throw Stopped();
    ++inside_[target];
    return Pass(this, target);
}

void ArchiveWriteGate::endWaits() {
    {
        const std::lock_guard lock(mutex_);
        // Only the holds of now: a later move's hold shuts its door as any other.
        held_.clear();
    }
    changed_.notify_all();
}

bool ArchiveWriteGate::isHeld(const std::filesystem::path& root) const {
    const std::lock_guard lock(mutex_);
    return isShut(resolved(key(root)));
}

std::unique_ptr<ArchiveWriteGate::Hold> ArchiveWriteGate::hold(const std::filesystem::path& root) {
    const std::filesystem::path folder = key(root);
    std::unique_lock lock(mutex_);
    // One move at a time per folder: a second waits for the first to let go.
    changed_.wait(lock, [&] { return !held_.contains(folder); });
    const std::uint64_t id = ++holds_;
    held_[folder] = id;
    // The archive comes back to a folder it left: writers stop being sent away from it.
    moved_.erase(folder);
    // Until the writers inside have left, or the waits of this hold were ended.
    changed_.wait(lock, [&] {
        const auto held = held_.find(folder);
        return held == held_.end() || held->second != id || !inside_.contains(folder);
    });
    return std::unique_ptr<Hold>(new Hold(*this, folder, id));
}

void ArchiveWriteGate::leave(const std::filesystem::path& root) {
    {
        const std::lock_guard lock(mutex_);
        if (--inside_[root] == 0) inside_.erase(root);
    }
    changed_.notify_all();
}

void ArchiveWriteGate::open(const std::filesystem::path& root, std::uint64_t hold,
                            std::optional<std::filesystem::path> movedTo) {
    {
        const std::lock_guard lock(mutex_);
        // After its waits ended the writers have gone to the old folder: nothing follows a
        // switch made that late, and a later move's hold of the folder stays.
        const auto held = held_.find(root);
        if (held == held_.end() || held->second != hold) return;
        held_.erase(held);
        if (movedTo) {
            const std::filesystem::path target = key(*movedTo);
            if (target != root) {
                moved_[root] = target;
                // The archive lives there now: its writers stay, even where an earlier move had
                // sent them on (moved back to a folder it left).
                moved_.erase(target);
            }
        }
    }
    changed_.notify_all();
}

}  // namespace cobaltmere::app
