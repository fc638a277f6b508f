#include "server/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kelvarn {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

// Closes the descriptor on every path; a failing close after a successful write still counts as
// a failed write (the data may not have reached the file).
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

  private:
    int fd_;
};

void write_temporary(const std::filesystem::path& temporary, std::string_view data, FileSync sync) {
    // O_NOFOLLOW: the temporary name is ours alone, so a link planted there is never followed.
    // O_NONBLOCK: a FIFO planted there would block the opening thread (the event loop for the
    // status file) until someone reads it; it is refused below instead.
    Descriptor file(::open(temporary.c_str(),
                           O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                           0644));
    if (file.get() < 0) {
        // ENXIO: a FIFO without a reader; ELOOP: a link; EISDIR: a folder. None is ours.
        if (errno == ENXIO || errno == ELOOP || errno == EISDIR)
            fail("temporary name is not a regular file", temporary, errno);
        fail("cannot create temporary file", temporary, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) fail("cannot create temporary file", temporary, errno);
    if (!S_ISREG(info.st_mode)) fail("temporary name is not a regular file", temporary, EINVAL);
    if (::ftruncate(file.get(), 0) != 0) fail("cannot write temporary file", temporary, errno);
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write temporary file", temporary, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (sync == FileSync::data && ::fdatasync(file.get()) != 0)
        fail("cannot flush temporary file", temporary, errno);
    if (file.close() != 0) fail("cannot close temporary file", temporary, errno);
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path& name = folder.empty() ? std::filesystem::path(".") : folder;
    Descriptor handle(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0) fail("cannot open folder to sync", name, errno);
    if (::fsync(handle.get()) != 0) fail("cannot sync folder", name, errno);
}

void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             const std::filesystem::path& temporary, FileSync sync) {
    try {
        write_temporary(temporary, data, sync);
        if (std::rename(temporary.c_str(), target.c_str()) != 0)
            fail("cannot replace file", target, errno);
    } catch (...) {
        // What stands at the temporary name when it is not a regular file (a FIFO, a link, a
        // folder) was planted there and is not ours to remove.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(temporary, ignored)))
            std::filesystem::remove(temporary, ignored);
        throw;
    }
    // Until the folder is synced a power cut may bring the old file back.
    if (sync == FileSync::data) sync_folder(target.parent_path());
}

void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             FileSync sync) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    replace_file_atomically(target, data, temporary, sync);
}

}  // namespace kelvarn
