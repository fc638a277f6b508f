#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvarn::test {

// What a reader of whole files must refuse at once: a FIFO (opening it would wait for a writer),
// a device (/dev/zero never ends), and a regular file past the reader's bound.
enum class Unreadable { fifo, device, too_large };

inline constexpr Unreadable EVERY_UNREADABLE[] = {Unreadable::fifo, Unreadable::device,
                                                  Unreadable::too_large};

inline const char* unreadable_name(Unreadable kind) {
    switch (kind) {
        case Unreadable::fifo:
            return "FIFO";
        case Unreadable::device:
            return "device";
        case Unreadable::too_large:
            return "too large";
    }
    return "?";
}

// Puts a file of `kind` at `path` (the too large one is sparse, `limit` + 1 bytes) and returns
// the reason the bounded reader gives for it.
inline std::string make_unreadable(const std::filesystem::path& path, Unreadable kind,
                                   std::uintmax_t limit) {
    std::filesystem::remove(path);
    if (kind == Unreadable::fifo) {
        if (::mkfifo(path.c_str(), 0600) != 0) return "mkfifo failed";
        return "not a regular file";
    }
    if (kind == Unreadable::device) {
        std::filesystem::create_symlink("/dev/zero", path);
        return "not a regular file";
    }
    std::ofstream{path};
    std::filesystem::resize_file(path, limit + 1);
    return "larger than " + std::to_string(limit) + " bytes";
}

}  // namespace kelvarn::test
