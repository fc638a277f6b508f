/*
 * Unpacks a ZIP archive with libzip in two passes. The first turns each entry into a checked list
 * of path components plus flags; the second creates folders and files from those lists, never from
 * the stored names. Writing goes through folder descriptors, one component at a time, so a link
 * already on disk is refused rather than followed. The archive handle stays open across both
 * passes, because the list keeps only entry indexes and the data is read in the second.
 */
#include "server/base/safe_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "server/base/unique_fd.h"

namespace kelvarn::safe_zip {

namespace {

namespace fs = std::filesystem;

// Bounds the memory used per member, whatever size it unpacks to.
constexpr std::size_t READ_CHUNK = 65536;

// zip_discard closes without writing anything back. unique_ptr skips the deleter for null, so a
// failed open needs no special care.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

// A member as it will be written: its path components below the destination.
struct Member {
    zip_uint64_t index = 0;
    // Used in error messages only; writing uses `parts`.
    std::string stored;
    // Never holds an empty part, "." or ".."; an empty list stands for the destination itself.
    std::vector<std::string> parts;
    bool directory = false;
    bool executable = false;
};

// Builds path text for error messages; the open calls work on descriptors and single components
// instead.
fs::path relative_path(const std::vector<std::string>& parts, std::size_t count) {
    fs::path path;
    for (std::size_t i = 0; i < count; ++i) path /= parts[i];
    return path;
}

Member examine(zip_t* archive, zip_uint64_t index) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr)
        throw ArchiveError(std::string("unreadable archive: ") + zip_strerror(archive));
    const std::string stored(raw);
    std::string name = stored;
    // Done before the checks, so that "..\x" is split and judged like "../x".
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.starts_with('/') || name.find(':') != std::string::npos) {
        throw UnsafeMemberError(stored);
    }

    Member member;
    member.index = index;
    member.stored = stored;
    // Read from the name now, since the loop below drops the empty part after a trailing slash.
    member.directory = name.ends_with('/');
    std::size_t start = 0;
    // "a/./b/../c.txt" becomes [a, c.txt]. "a/../../b" pops a, then finds nothing left to pop and
    // is refused, even if later parts would lead back inside.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            if (member.parts.empty()) throw UnsafeMemberError(stored);
            member.parts.pop_back();
        } else if (!part.empty() && part != ".") {
            member.parts.push_back(part);
        }
        start = end + 1;
    }

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
        throw ArchiveError(std::string("unreadable archive: ") + zip_strerror(archive));
    }
    // Entries made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
    // regular executable file. Type 0 means no type was recorded and is accepted. For other
    // systems the name alone decides, and nothing is marked executable.
    if (system == ZIP_OPSYS_UNIX) {
        const auto mode = static_cast<mode_t>(attributes >> 16);
        const mode_t type = mode & S_IFMT;
        // A link or special member could redirect later writes; only plain entries are staged.
        if (type != 0 && type != S_IFREG && type != S_IFDIR) throw UnsafeMemberError(stored);
        if (type == S_IFDIR) member.directory = true;
        member.executable = (mode & 0111) != 0;
    }
    return member;
}

// Opens (creating as needed) the first `count` components below `root` without following a
// link at any step.
UniqueFd open_folder(int root, const fs::path& root_path, const std::vector<std::string>& parts,
                     std::size_t count) {
    // The duplicate gives the walk a descriptor of its own, so the caller's root stays open; with
    // a count of 0 it is the result.
    UniqueFd current(::dup(root));
    if (current.get() < 0) raise_errno("cannot open folder", root_path);
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        // An existing entry is fine at this point: the open below fails if it is a link or not a
        // folder.
        if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) {
            raise_errno("cannot create folder", root_path / relative_path(parts, i + 1));
        }
        UniqueFd next(
            ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            raise_errno("cannot open folder", root_path / relative_path(parts, i + 1));
        current = std::move(next);
    }
    return current;
}

// `member.parts` must not be empty, or size() - 1 would wrap around; extract_all skips such
// members.
void extract_file(zip_t* archive, const Member& member, int root, const fs::path& root_path) {
    const fs::path target = root_path / relative_path(member.parts, member.parts.size());
    UniqueFd folder = open_folder(root, root_path, member.parts, member.parts.size() - 1);
    // O_EXCL makes a second member with the same final path, such as "a" and "./a", fail instead
    // of overwriting the first. Only the executable flag is carried over from the stored mode.
    UniqueFd file(::openat(folder.get(), member.parts.back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           member.executable ? 0755 : 0644));
    if (file.get() < 0) raise_errno("cannot create file", target);

    zip_file_t* entry = zip_fopen_index(archive, member.index, 0);
    if (entry == nullptr) {
        throw ArchiveError("cannot read archive member " + member.stored + ": " +
                           zip_strerror(archive));
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(entry, &zip_fclose);
    std::vector<char> buffer(READ_CHUNK);
    for (;;) {
        // A read may return less than a full buffer, so only `count` bytes are written; 0 marks
        // the end.
        const zip_int64_t count = zip_fread(entry, buffer.data(), buffer.size());
        if (count < 0) {
            throw ArchiveError("cannot read archive member " + member.stored + ": " +
                               zip_file_strerror(entry));
        }
        if (count == 0) break;
        write_all(file.get(), buffer.data(), static_cast<std::size_t>(count), target);
    }
    // Released from the guard so that it is closed once and its result can be checked; the guard
    // alone would drop that error.
    const int closed = zip_fclose(guard.release());
    if (closed != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, closed);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ArchiveError("cannot read archive member " + member.stored + ": " + text);
    }
    // Closed explicitly because a delayed write error may show up only here.
    if (file.close() != 0) raise_errno("cannot write file", target);
}

}  // namespace

void extract_all(const fs::path& archive, const fs::path& destination) {
    int code = 0;
    ArchiveHandle handle(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!handle) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ArchiveError("cannot open archive " + archive.filename().string() + ": " + text);
    }
    const zip_int64_t count = zip_get_num_entries(handle.get(), 0);
    if (count < 0) throw ArchiveError("unreadable archive: " + archive.filename().string());

    // This loop must finish before the first write, so that a refused last member leaves the
    // destination untouched.
    std::vector<Member> members;
    for (zip_int64_t i = 0; i < count; ++i) {
        members.push_back(examine(handle.get(), static_cast<zip_uint64_t>(i)));
    }

    // O_NOFOLLOW covers only the last component: the destination itself may not be a link, but its
    // parents may be.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) raise_errno("cannot open folder", destination);
    for (const Member& member : members) {
        // A name such as "./" or "a/.." is the destination itself.
        if (member.parts.empty()) continue;
        if (member.directory) {
            // Only the creation matters, so the returned descriptor is dropped. Folder entries may
            // come before or after their files, since existing folders are accepted.
            open_folder(root.get(), destination, member.parts, member.parts.size());
        } else {
            extract_file(handle.get(), member, root.get(), destination);
        }
    }
}

}  // namespace kelvarn::safe_zip
