#include "App/ArchiveWriteGate.h"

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
    if (!released_) gate_.open(root_, std::nullopt);
}

void ArchiveWriteGate::Hold::release(std::optional<std::filesystem::path> movedTo) {
    if (released_) return;
    released_ = true;
    gate_.open(root_, std::move(movedTo));
}

std::filesystem::path ArchiveWriteGate::resolved(std::filesystem::path root) const {
    // A folder moved twice sends its writers to the newest place; a cycle (moved back) ends.
    for (std::size_t hops = 0; hops < moved_.size(); ++hops) {
        const auto next = moved_.find(root);
        if (next == moved_.end()) break;
        root = next->second;
    }
    return root;
}

ArchiveWriteGate::Pass ArchiveWriteGate::enter(const std::filesystem::path& root) {
    std::unique_lock lock(mutex_);
    std::filesystem::path target = resolved(key(root));
    // The folder it was sent to may be held by a later move of its own.
    changed_.wait(lock, [&] {
        target = resolved(key(root));
        const auto held = held_.find(target);
        return held == held_.end() || !held->second;
    });
    ++inside_[target];
    return Pass(this, target);
}

bool ArchiveWriteGate::isHeld(const std::filesystem::path& root) const {
    const std::lock_guard lock(mutex_);
    const auto held = held_.find(resolved(key(root)));
    return held != held_.end() && held->second;
}

std::unique_ptr<ArchiveWriteGate::Hold> ArchiveWriteGate::hold(const std::filesystem::path& root) {
    const std::filesystem::path folder = key(root);
    std::unique_lock lock(mutex_);
    // One move at a time per folder: a second waits for the first to let go.
    changed_.wait(lock, [&] { return !held_[folder]; });
    held_[folder] = true;
    // The archive comes back to a folder it left: writers stop being sent away from it.
    moved_.erase(folder);
    changed_.wait(lock, [&] { return inside_[folder] == 0; });
    return std::unique_ptr<Hold>(new Hold(*this, folder));
}

void ArchiveWriteGate::leave(const std::filesystem::path& root) {
    {
        const std::lock_guard lock(mutex_);
        if (--inside_[root] == 0) inside_.erase(root);
    }
    changed_.notify_all();
}

void ArchiveWriteGate::open(const std::filesystem::path& root, std::optional<std::filesystem::path> movedTo) {
    {
        const std::lock_guard lock(mutex_);
        held_.erase(root);
        if (movedTo) {
            const std::filesystem::path target = key(*movedTo);
            if (target != root) moved_[root] = target;
        }
    }
    changed_.notify_all();
}

}  // namespace cobaltmere::app
