#pragma once

// Extraction of an untrusted ZIP archive that can write only below its destination folder.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvarn::safe_zip {

// The archive cannot be opened or a member cannot be read (not a ZIP file, bad checksum).
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A member that would land outside the destination, or is neither a file nor a folder.
class UnsafeMemberError : public ArchiveError {
  public:
    // `member` is the name as stored in the archive.
    explicit UnsafeMemberError(const std::string& member)
        : ArchiveError("archive member escapes the staging folder: " + member) {}
};

// Extracts every member of `archive` into `destination`, an existing folder that should be
// empty. Every member is examined first, so a hostile one aborts before anything is written:
// names (backslashes read as slashes) must not begin with "/", must not hold ":" and must stay
// inside `destination` once "." and ".." are applied; only files and folders are accepted.
// Files are created fresh, never through a link, in 64 KiB pieces; a member marked executable
// stays executable. Throws ArchiveError, UnsafeMemberError or std::filesystem::filesystem_error;
// what was written before a failure stays for the caller to remove.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace kelvarn::safe_zip
