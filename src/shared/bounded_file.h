#pragma once

// Reading an operator's or a player's file whole, safely: only a regular file is read, never a
// FIFO or a device (which would block the reader or never end), and never more than a bound.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvarn {

// Whether a symbolic link at the name itself is followed, or refused as "a symbolic link".
enum class AtLink { follow, refuse };

// Why a file could not be read: its name and a short reason ("not a regular file", "larger
// than N bytes", or the system's text for the error).
class UnreadableFile : public std::runtime_error {
  public:
    UnreadableFile(const std::filesystem::path& path, std::string reason);
    const std::string& reason() const { return reason_; }
    // The system's error number, 0 when the refusal is ours.
    int error_number() const { return error_number_; }
    bool missing() const;

  private:
    friend std::string read_regular_file(const std::filesystem::path&, std::uintmax_t, AtLink);
    std::string reason_;
    int error_number_ = 0;
};

// The bytes of `path`, a regular file of at most `limit` bytes. Opens without blocking, so a
// FIFO at the name is refused at once. Throws UnreadableFile.
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                              AtLink links = AtLink::follow);

}  // namespace kelvarn
