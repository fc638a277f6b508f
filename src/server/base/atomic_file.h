#pragma once

#include <filesystem>
#include <string_view>

namespace kelvarn {

// Whether a replacement waits until its bytes are on the disk before the rename.
enum class FileSync {
    // The rename alone: readers never see a partial file, but a power cut may lose the newest
    // version. For snapshots rewritten every second on the event loop.
    none,
    // fdatasync of the temporary file before the rename and fsync of the folder after it: the
    // new version survives a power cut.
    data,
};

// Makes a rename in `folder` survive a power cut: opens the folder and syncs it (fsync). Throws
// std::filesystem::filesystem_error when the folder cannot be opened or synced.
void sync_folder(const std::filesystem::path& folder);

// Replaces `target` with `data` in one step: writes `temporary` (which must lie in the same
// folder), then renames it over `target`, so a reader sees either the old or the new file whole.
// On failure the temporary file is removed and std::filesystem::filesystem_error is thrown;
// `target` is then unchanged, but for a failed sync of the folder after the rename (the new
// version then stands but may not survive a power cut). The folder must exist.
void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             const std::filesystem::path& temporary,
                             FileSync sync = FileSync::none);

// As above with the temporary file named like `target` with ".tmp" appended.
void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             FileSync sync = FileSync::none);

}  // namespace kelvarn
