#pragma once

// An owned POSIX file descriptor and the two helpers the file writers around it share.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvarn {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    /// Closes now, so that a failing close is reported; the result of close(2).
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

/// Throws the filesystem_error of the current errno for `path`.
[[noreturn]] inline void raise_errno(const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(errno, std::generic_category()));
}

/// Writes all of `data`, retrying interrupted writes; throws filesystem_error naming `path`.
inline void write_all(int fd, const char* data, std::size_t size,
                      const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            raise_errno("cannot write file", path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace kelvarn
