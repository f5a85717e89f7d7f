#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace cobaltmere::archive {

// Replaces `file` with `bytes` so that a reader, or the disk after a crash, sees either the
// old content or the whole new one, never a part: the bytes go to a new temporary file in
// the same folder, which is synced, given `mode`, renamed over `file`, and the folder synced.
// Throws std::system_error naming the failing step; the temporary file is removed then.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// Creates `file` empty with `mode`, failing when anything is already there, so that whatever is
// written into it afterwards (a database copy) is never readable by others, not even briefly.
// Throws std::system_error.
void createEmptyFileExclusively(const std::filesystem::path& file, mode_t mode);

}  // namespace cobaltmere::archive
