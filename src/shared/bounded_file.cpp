/*
 * Reads a file whole into memory through a single descriptor: open, check type and size with
 * fstat, then read until end of file. Each failure leaves as an UnreadableFile, carrying the
 * system's error number where a system call or a directory caused it. The size from fstat only
 * sets the first buffer; the loop enforces the limit again on what is really read.
 */
#include "shared/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvarn {

namespace {

// Closes the descriptor on every way out of the reader.
struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
};

}  // namespace

UnreadableFile::UnreadableFile(const std::filesystem::path& path, std::string reason)
    : std::runtime_error(path.string() + ": " + reason), reason_(std::move(reason)) {}

// ENOTDIR counts too: a parent in the path is not a directory, so nothing can exist at that name.
bool UnreadableFile::missing() const {
    return error_number_ == ENOENT || error_number_ == ENOTDIR;
}

std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                              AtLink links) {
    const auto failed = [&](int error) {
        UnreadableFile refusal(path, std::strerror(error));
        refusal.error_number_ = error;
        return refusal;
    };
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int no_follow = links == AtLink::refuse ? O_NOFOLLOW : 0;
    const OpenFile file{
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | no_follow)};
    if (file.get() < 0) {
        // In follow mode ELOOP means a chain of links too long to resolve, so it keeps the
        // system's text.
        if (errno == ELOOP && links == AtLink::refuse) {
            UnreadableFile refusal(path, "a symbolic link");
            refusal.error_number_ = ELOOP;
            throw refusal;
        }
        throw failed(errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw failed(errno);
    if (S_ISDIR(info.st_mode)) throw failed(EISDIR);
    if (!S_ISREG(info.st_mode)) throw UnreadableFile(path, "not a regular file");
    const auto too_large = [&] {
        return UnreadableFile(path, "larger than " + std::to_string(limit) + " bytes");
    };
    if (static_cast<std::uintmax_t>(info.st_size) > limit) throw too_large();
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // The file may grow between fstat and the last read: never past the bound.
    for (;;) {
        // A full buffer must grow first, since a zero-byte read returns 0 and would pass for end
        // of file. The one byte past the limit reveals excess: with limit 10, a 10-byte file reads
        // 0 into the eleventh byte and passes, while an eleventh byte fills it and throws.
        if (filled == bytes.size()) {
            if (bytes.size() > limit) throw too_large();
            bytes.resize(std::min<std::uintmax_t>(limit + 1, bytes.size() + 65536));
        }
        const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failed(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) throw too_large();
    // Drops the unread tail, including when the file shrank after fstat.
    bytes.resize(filled);
    return bytes;
}

}  // namespace kelvarn
