/*
 * Looks up a newer server release in a manifest, downloads its package from a list of mirrors,
 * checks size and SHA-256, and unpacks it below the root's "update" folder without replacing the
 * installed server. run_update drives the whole sequence: check_for_update, download_verified,
 * then stage_update, with most failures turned into an exit code. start_background_check runs just
 * the check, on a detached thread, and logs the outcome. Both receive the fetch function from
 * their caller, so the steps do not depend on one transport. A process-wide flag set by SIGINT is
 * polled while downloading, and errors travel as exceptions.
 */
#include "server/host/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

#include "server/base/bounded_json.h"
#include "server/base/safe_zip.h"
#include "server/base/thread_name.h"
#include "server/base/unique_fd.h"
#include "shared/text.h"

namespace kelvarn::update {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Set by SIGINT while run_update holds its handler.
volatile std::sig_atomic_t g_interrupted = 0;

// A signal handler may do very little, so it just sets a flag of the type the language allows for
// this; the cleanup happens later, in the code that polls it.
void note_interrupt(int) {
    g_interrupted = 1;
}

bool interrupted() {
    return g_interrupted != 0;
}

// Catches SIGINT for its lifetime, so that an interrupted download can clean up after itself.
class InterruptScope {
  public:
    InterruptScope() {
        // Cleared before the handler goes in, so an interrupt left over from an earlier run cannot
        // stop this one.
        g_interrupted = 0;
        // Zeroed flags mean no SA_RESTART: a blocking system call can then return with EINTR,
        // which gives its caller a chance to look at the flag.
        struct sigaction action {};
        action.sa_handler = &note_interrupt;
        sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~InterruptScope() {
        // If the installation failed, `previous_` was never filled in and must not be put back.
        if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
    }
    // A copy would restore the old handler twice, the first time too early.
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Versions

bool is_digit(char c) {
    // A plain range test that does not depend on the locale and accepts negative char values,
    // unlike std::isdigit.
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_identifier_char(char c) {
    return is_alnum(c) || c == '-';
}

// A number without leading zeros ("0" itself allowed) at `pos`; advances past it.
std::optional<std::string> take_number(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
    // "0" and "10" pass, "01" does not. `pos` has already moved by then, so a caller has to give
    // up on failure rather than try again from it.
    if (text[start] == '0' && pos - start > 1) return std::nullopt;
    return std::string(text.substr(start, pos - start));
}

// Compares decimal digit strings without leading zeros by value.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    // Without leading zeros the longer string is the larger number: "10" beats "9" on length
    // alone. At equal length the text order is the numeric order. Working on strings means that no
    // version number can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// ---------------------------------------------------------------------------------------------
// Manifest values

// A received value inside a message: texts quoted, anything else in its JSON form.
std::string shown(const json* value) {
    // A null pointer stands for an absent key, so absent and JSON null look the same in a message.
    if (value == nullptr) return "null";
    if (value->is_string()) return text::quoted(value->get_ref<const std::string&>());
    return dump_bounded(*value);
}

// The result points into `object` and is valid only as long as that document lives unchanged. An
// absent key gives a null pointer, while a JSON null gives a pointer to a null value; callers that
// treat them alike must test for both.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A text-valued key read as text whatever its JSON type; absent or null reads as "".
std::string text_of(const json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return dump_bounded(*value);
}

bool is_true(const json* value) {
    // Only the JSON literal true counts; the text "true" or the number 1 reads as false.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool is_plain_file_name(const std::string& name) {
    // The name gets appended to the download folder, so separators and dot names would lead out of
    // it. The explicit length of 4 makes the NUL part of the character set; without it the literal
    // would end before that byte.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

bool is_hex_digest(const std::string& text) {
    // A SHA-256 digest is 32 bytes, written as two hex digits each. Both cases pass here;
    // parse_manifest lowers them afterwards.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::vector<std::string> safe_path_list(const json& server, const char* key) {
    const json* value = member(server, key);
    // An absent key means an empty list, but an explicit null is not an array and is refused
    // below.
    if (value == nullptr) return {};
    const ManifestError error(std::string("server ") + key + " must list safe relative paths");
    if (!value->is_array()) throw error;
    std::vector<std::string> paths;
    for (const auto& item : *value) {
        if (!item.is_string()) throw error;
        const auto& path = item.get_ref<const std::string&>();
        // The empty text needs its own test because is_safe_relative_path accepts it. One bad
        // entry refuses the whole manifest.
        if (path.empty() || !is_safe_relative_path(path)) throw error;
        paths.push_back(path);
    }
    return paths;
}

// ---------------------------------------------------------------------------------------------
// Files and digests

class Sha256 {
  public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            // A destructor does not run for an object whose constructor threw, so the context is
            // released here. Freeing a null context is allowed.
            EVP_MD_CTX_free(context_);
            throw UpdateError("SHA-256 is not available");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    // A copy would free the same context twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(context_, data, size) != 1) throw UpdateError("SHA-256 failed");
    }

    // Lower-case hex.
    std::string hex() {
        // Finalising ends the calculation, so this is called once, after the last add().
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw UpdateError("SHA-256 failed");
        static constexpr char HEX[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            // High four bits first: the byte 0xAF becomes "af".
            out += HEX[digest[i] >> 4];
            out += HEX[digest[i] & 0xf];
        }
        return out;
    }

  private:
    EVP_MD_CTX* context_;
};

// The digest of a regular file, read in pieces; none when it cannot be read.
std::optional<std::string> file_digest(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, which then
    // counts as unreadable.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    Sha256 hash;
    // One fixed buffer keeps memory use independent of the file's size.
    std::vector<char> buffer(READ_CHUNK_BYTES);
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // A signal arrived before any data was read; nothing is lost, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        hash.add(buffer.data(), static_cast<std::size_t>(count));
    }
    return hash.hex();
}

bool already_verified(const ServerRelease& release, const fs::path& destination) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link to a matching file does not count as
    // verified.
    if (!fs::is_regular_file(fs::symlink_status(destination, error))) return false;
    const auto size = fs::file_size(destination, error);
    // The size is compared first because it is cheap, whereas the digest has to read the whole
    // file.
    if (error || size != release.size) return false;
    // An unreadable file yields an empty optional, which never equals a text, so it leads to a new
    // download. Both sides are lower-case hex.
    return file_digest(destination) == release.sha256;
}

// One mirror into "<package>.partial", renamed over `destination` once size and digest match.
void download_from(const ServerRelease& release, const std::string& address,
                   const fs::path& destination, const FetchFunction& fetch) {
    // Kept in the same folder as the destination, so the final rename stays on one file system and
    // replaces the name in a single step.
    fs::path partial = destination;
    partial += ".partial";
    try {
        auto response = fetch(address, DOWNLOAD_TIMEOUT_SECONDS);
        if (!response) throw https::NetworkError("no response");
        // O_TRUNC throws away whatever an earlier attempt left under this name; a download starts
        // from its first byte.
        UniqueFd out(
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) raise_errno("cannot create file", partial);
        Sha256 hash;
        std::vector<char> buffer(READ_CHUNK_BYTES);
        std::uint64_t count = 0;
        for (;;) {
            // Looked at before every read, so an interrupt takes effect within one chunk once the
            // current read returns.
            if (interrupted()) throw Interrupted();
            const std::size_t got = response->read(buffer.data(), buffer.size());
            if (got == 0) break;
            count += got;
            // Tested before the chunk is written, so a mirror that keeps sending cannot fill the
            // disk: with a declared size of 1000, the chunk that brings the count to 1001 is
            // dropped and the download ends.
            if (count > release.size) {
                throw UpdateError("more than the declared " + std::to_string(release.size) +
                                  " bytes");
            }
            hash.add(buffer.data(), got);
            write_all(out.get(), buffer.data(), got, partial);
        }
        // Closed by hand because some write errors surface only at close, and they must stop the
        // rename.
        if (out.close() != 0) raise_errno("cannot write file", partial);
        // Too many bytes were refused in the loop, so this catches a stream that ended early.
        if (count != release.size) {
            throw UpdateError("size " + std::to_string(count) + " instead of " +
                              std::to_string(release.size));
        }
        const std::string digest = hash.hex();
        // A plain text comparison, which relies on parse_manifest having lowered the expected
        // digest.
        if (digest != release.sha256) throw UpdateError("SHA-256 mismatch (" + digest + ")");
        // Reached only after both checks, so a download never shows up under its final name
        // unverified.
        fs::rename(partial, destination);
    } catch (...) {
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed cleanup cannot hide the
        // original exception.
        fs::remove(partial, ignored);
        // An interrupt may surface as some other error, such as a broken read. Reporting it as
        // Interrupted keeps download_verified from moving on to the next mirror.
        if (interrupted()) throw Interrupted();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Staging

std::vector<std::string> path_parts(std::string_view path) {
    // Splits at both kinds of slash and drops empty and "." parts: "a//b/./c" gives a, b, c. A
    // ".." would be kept, so the path has to pass is_safe_relative_path beforehand.
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty() && current != ".") parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last part has no separator after it and is added here.
    if (!current.empty() && current != ".") parts.push_back(current);
    return parts;
}

bool holds_package_marker(const fs::path& folder) {
    std::error_code error;
    // Either file is enough, and a symbolic link counts as neither.
    return fs::is_regular_file(fs::symlink_status(folder / "Kelvarn.exe", error)) ||
           fs::is_regular_file(fs::symlink_status(folder / "VERSION", error));
}

// The package root relative to the payload, with forward slashes ("." for the payload).
std::string find_package_root(const fs::path& payload, const std::string& root) {
    // The root named by the manifest is tried first; if it holds no marker, the search below takes
    // over instead of failing.
    if (!root.empty()) {
        const auto parts = path_parts(root);
        fs::path candidate = payload;
        for (const auto& part : parts) candidate /= part;
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(candidate, error)) &&
            holds_package_marker(candidate)) {
            // A root such as "." has no parts left and means the payload itself.
            return parts.empty() ? "." : text::join(parts, "/");
        }
    }
    constexpr int MAX_DEPTH = 3;
    // The queue makes this a breadth-first search, so the shallowest folder with a marker wins.
    std::deque<std::pair<fs::path, int>> queue{{fs::path(), 0}};
    while (!queue.empty()) {
        auto [relative, depth] = queue.front();
        queue.pop_front();
        const fs::path folder = relative.empty() ? payload : payload / relative;
        if (holds_package_marker(folder)) {
            return relative.empty() ? "." : relative.generic_string();
        }
        // A folder at depth 3, such as a/b/c, is still tested for a marker, but its children are
        // not visited.
        if (depth == MAX_DEPTH) continue;
        std::vector<std::string> children;
        for (const auto& entry : fs::directory_iterator(folder)) {
            // is_directory() follows links, hence the second test; linked folders are not entered.
            if (entry.is_directory() && !entry.is_symlink()) {
                children.push_back(entry.path().filename().string());
            }
        }
        // Directory order is unspecified; sorting makes the choice among folders of equal depth
        // repeatable.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) queue.emplace_back(relative / child, depth + 1);
    }
    throw UpdateError("the server package has no VERSION or Kelvarn.exe");
}

std::string staged_marker(const ServerRelease& release, const std::string& root) {
    nlohmann::ordered_json marker;
    marker["schema"] = 2;
    marker["component"] = COMPONENT;
    marker["version"] = release.version;
    marker["sha256"] = release.sha256;
    // This is the folder find_package_root settled on, which may differ from the root in the
    // manifest.
    marker["root"] = root;
    marker["preserve"] = release.preserve;
    marker["mirror_directories"] = release.mirror_directories;
    marker["remove"] = release.remove;
    // Indented by two spaces, with non-ASCII characters written as escapes.
    return marker.dump(2, ' ', true);
}

void write_new_file(const fs::path& path, std::string_view data) {
    // O_EXCL makes the open fail if the name already exists, so nothing is overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) raise_errno("cannot create file", path);
    write_all(fd.get(), data.data(), data.size(), path);
    // Errors that show up only at close must fail the staging too.
    if (fd.close() != 0) raise_errno("cannot write file", path);
}

// ---------------------------------------------------------------------------------------------
// Start-up notice

void run_notice(const std::string& address, const std::string& current, const Logger& log,
                const FetchFunction& fetch) {
    // Runs as the body of a thread, where an escaping exception would terminate the process; hence
    // the handlers down to the catch-all.
    try {
        const auto release = check_for_update(current, address, CHECK_TIMEOUT_SECONDS, fetch);
        if (release) {
            log.warning(
                "New Kelvarn server version %s available (current %s)%s. Run 'Kelvarn --update' "
                "to download and stage it.",
                release->version, current,
                release->required ? " - REQUIRED: clients of this release need it" : "");
        } else {
            log.info("Kelvarn server %s is up to date", current);
        }
    } catch (const ManifestError& error) {
        // A malformed manifest is worth a warning, while other failures, such as having no
        // network, are logged at debug level so that an offline server starts quietly.
        log.warning("Update manifest %s is invalid: %s", address, error.what());
    } catch (const std::exception& error) {
        log.debug("Update check skipped: %s", error.what());
    } catch (...) {
        log.debug("Update check skipped: %s", "unknown error");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::strong_ordering VersionKey::Identifier::operator<=>(const Identifier& other) const {
    // Numeric identifiers rank below textual ones: 1.0.0-1 comes before 1.0.0-alpha.
    if (numeric != other.numeric)
        return numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // By value, so rc.2 comes before rc.10. A mixed identifier such as "rc10" is text and sorts
    // before "rc2".
    if (numeric) return compare_numbers(text, other.text);
    return text.compare(other.text) <=> 0;
}

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
    // The first part that differs decides; later parts are looked at only on a tie.
    if (auto c = compare_numbers(major, other.major); c != 0) return c;
    if (auto c = compare_numbers(minor, other.minor); c != 0) return c;
    if (auto c = compare_numbers(patch, other.patch); c != 0) return c;
    // A release ranks above each of its pre-releases.
    if (pre_release.empty() || other.pre_release.empty()) {
        // False orders before true, so the side without a pre-release is the greater: 1.0.0 ranks
        // above 1.0.0-rc.1. Two plain releases compare equal.
        return pre_release.empty() <=> other.pre_release.empty();
    }
    // When one list is a prefix of the other, the shorter ranks lower: alpha comes before alpha.1.
    return std::lexicographical_compare_three_way(
        pre_release.begin(), pre_release.end(), other.pre_release.begin(), other.pre_release.end());
}

std::optional<VersionKey> version_key(std::string_view text) {
    text = text::strip(text);
    std::size_t pos = 0;
    // One lower-case "v" may lead, so "v1.2.3" and "1.2.3" give the same key.
    if (pos < text.size() && text[pos] == 'v') ++pos;
    VersionKey key;
    auto major = take_number(text, pos);
    if (!major || pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
    auto minor = take_number(text, pos);
    if (!minor) return std::nullopt;
    // The patch part may be left out: "1.2" reads as 1.2.0. A dot with no number after it is still
    // refused.
    std::string patch = "0";
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        auto parsed = take_number(text, pos);
        if (!parsed) return std::nullopt;
        patch = *parsed;
    }
    key.major = *major;
    key.minor = *minor;
    key.patch = patch;
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        for (;;) {
            const std::size_t start = pos;
            while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
            // Each identifier needs at least one character, so "1.0.0-" and "1.0.0-a..b" are
            // refused.
            if (pos == start) return std::nullopt;
            const std::string_view identifier = text.substr(start, pos - start);
            VersionKey::Identifier item;
            item.numeric = std::all_of(identifier.begin(), identifier.end(), is_digit);
            // Applies to all-digit identifiers only: "01" is refused, "0a" is fine.
            // compare_numbers depends on this.
            if (item.numeric && identifier.size() > 1 && identifier[0] == '0') return std::nullopt;
            item.text = std::string(identifier);
            key.pre_release.push_back(std::move(item));
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                continue;
            }
            break;
        }
    }
    // Build metadata is checked for its characters but not stored, so 1.0.0+5 and 1.0.0+7 compare
    // equal and neither is newer.
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && (is_identifier_char(text[pos]) || text[pos] == '.')) ++pos;
        if (pos == start) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return key;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    const auto a = version_key(candidate);
    const auto b = version_key(current);
    // False if either text is not a version, so an unreadable current version never leads to an
    // update.
    return a && b && *a > *b;
}

bool acceptable_url(std::string_view address) {
    // Only unambiguous addresses pass, so the host checked here is the host connected to.
    for (char c : address) {
        // Converted first because char may be signed, and bytes from 0x80 up would then look
        // negative. Spaces, control characters and non-ASCII bytes are refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '\\') return false;
    }
    const std::size_t separator = address.find("://");
    if (separator == std::string_view::npos) return false;
    const std::string scheme = text::to_lower(address.substr(0, separator));
    if (scheme != "https" && scheme != "http") return false;
    const std::string_view rest = address.substr(separator + 3);
    // The authority ends at the first slash, question mark or hash; without one it is the whole
    // rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before an "@" is user information and not the host: in "a@b" the connection goes to b.
    if (authority.find('@') != std::string_view::npos) return false;

    std::string_view host;
    std::string_view after;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        // At least two characters must stand between the brackets, the shortest literal being
        // "::".
        if (close == std::string_view::npos || close < 3) return false;
        const std::string_view inner = authority.substr(1, close - 1);
        const bool literal = inner.find(':') != std::string_view::npos &&
                             std::all_of(inner.begin(), inner.end(), [](char c) {
                                 return is_digit(c) || c == ':' || c == '.' ||
                                        (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                             });
        if (!literal) return false;
        // The brackets stay part of the host, which is why the loopback comparison at the end
        // spells "[::1]" with them.
        host = authority.substr(0, close + 1);
        after = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        // With no colon found, npos makes substr take the whole authority.
        host = authority.substr(0, colon);
        after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return is_alnum(c) || c == '-' || c == '.' || c == '_';
            })) {
            return false;
        }
    }
    if (!after.empty()) {
        const std::string_view digits = after.substr(1);
        // Here `after` is whatever follows the host: it must be a colon and one to five digits.
        // That limit keeps std::stoi from overflowing; 99999 gets this far and fails the range
        // test below.
        if (after[0] != ':' || digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), is_digit)) {
            return false;
        }
        const int port = std::stoi(std::string(digits));
        if (port < 1 || port > 65535) return false;
    }
    // Plain http passes for the loopback names only, where the traffic stays on this machine.
    if (scheme == "https") return true;
    const std::string lower_host = text::to_lower(host);
    return lower_host == "127.0.0.1" || lower_host == "localhost" || lower_host == "[::1]";
}

bool is_safe_relative_path(std::string_view path) {
    // Empty stands for the base folder itself; callers that need a real name test for it
    // separately.
    if (path.empty()) return true;
    // A colon would allow Windows drive prefixes such as "C:".
    if (path.find(':') != std::string_view::npos) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        // The whole part is compared, so "a/../b" is refused while "..a" and "a..b" pass. Both
        // slashes separate parts, whatever the platform.
        if (path.substr(start, end - start) == "..") return false;
        // With no separator left, this moves past the end of the text and stops the loop.
        start = end + 1;
    }
    return true;
}

// Three outcomes: a filled release, nothing when the manifest offers no server component, or a
// ManifestError. A bad required value refuses the manifest as a whole, so later steps can rely on
// the fields without testing them again.
std::optional<ServerRelease> parse_manifest(const json& document) {
    if (!document.is_object()) throw ManifestError("manifest root must be an object");
    const json* schema = member(document, "schema");
    // The library compares numbers by value, so 2.0 is accepted as well as 2, but the text "2" is
    // not.
    if (schema == nullptr || !schema->is_number() || *schema != 2) {
        throw ManifestError("unsupported manifest schema " + shown(schema));
    }
    const json* product = member(document, "product");
    if (product == nullptr || !product->is_string() || *product != "Kelvarn") {
        throw ManifestError("manifest is for " + shown(product) + ", not Kelvarn");
    }
    const json* components = member(document, "components");
    if (components == nullptr || !components->is_object()) {
        throw ManifestError("components must be an object keyed by component name");
    }
    const json* server = member(*components, "server");
    // A manifest without a server part is valid and simply has nothing to offer.
    if (server == nullptr || server->is_null()) return std::nullopt;
    if (!server->is_object()) throw ManifestError("server component must be an object");

    ServerRelease release;
    const std::string version = text_of(member(*server, "version"));
    if (!version_key(version)) {
        throw ManifestError("server version is not semver: " + text::quoted(version));
    }
    // version_key ignores surrounding blanks, but this text becomes part of a folder name in
    // stage_update, so they are removed here.
    release.version = std::string(text::strip(version));

    release.package = text_of(member(*server, "package"));
    if (!is_plain_file_name(release.package)) {
        throw ManifestError("server package must be a plain file name");
    }

    const json* urls = member(*server, "urls");
    // The test for an empty array is needed because all_of is true for one.
    if (urls == nullptr || !urls->is_array() || urls->empty() ||
        !std::all_of(urls->begin(), urls->end(), [](const json& u) { return u.is_string(); })) {
        throw ManifestError("server urls must list at least one mirror");
    }
    for (const auto& url : *urls) {
        const auto& address = url.get_ref<const std::string&>();
        // A single unacceptable mirror refuses the manifest; it is not skipped.
        if (!acceptable_url(address)) throw ManifestError("mirror URL must use https: " + address);
        release.urls.push_back(address);
    }

    const json* size = member(*server, "size");
    // The JSON parser stores non-negative integers as unsigned, while a document built in code can
    // hold a positive signed one, so both forms are read. Zero, negative numbers, fractions and
    // texts are refused.
    if (size != nullptr && size->is_number_unsigned() && size->get<std::uint64_t>() > 0) {
        release.size = size->get<std::uint64_t>();
    } else if (size != nullptr && size->is_number_integer() && !size->is_number_unsigned() &&
               size->get<std::int64_t>() > 0) {
        release.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
    } else {
        throw ManifestError("server size must be the package size in bytes");
    }

    release.sha256 = text_of(member(*server, "sha256"));
    if (!is_hex_digest(release.sha256)) throw ManifestError("server sha256 must be 64 hex digits");
    // Sha256::hex gives lower-case digits and the digests are compared as text.
    release.sha256 = text::to_lower(release.sha256);

    release.root = text_of(member(*server, "root"));
    // An absent root reads as empty and passes; find_package_root then searches for the folder.
    if (!is_safe_relative_path(release.root)) {
        throw ManifestError("server root must be a relative path inside the archive");
    }

    // Set if either the server component or the manifest as a whole says so.
    release.required =
        is_true(member(*server, "required")) || is_true(member(document, "required"));
    const json* protocol = member(*server, "protocol");
    // Optional and lenient: a value that is no integer, or is above the int64 maximum, leaves the
    // field at its default instead of refusing the manifest.
    if (protocol != nullptr && protocol->is_number_integer()) {
        if (!protocol->is_number_unsigned()) {
            release.protocol = protocol->get<std::int64_t>();
        } else if (protocol->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            release.protocol = static_cast<std::int64_t>(protocol->get<std::uint64_t>());
        }
    }
    release.preserve = safe_path_list(*server, "preserve");
    release.mirror_directories = safe_path_list(*server, "mirror_directories");
    release.remove = safe_path_list(*server, "remove");
    return release;
}

std::unique_ptr<https::Response> default_fetch(const std::string& address, double timeout) {
    // Hands the address rule and the interrupt flag to the transfer as callbacks, so both can be
    // consulted while it runs.
    return https::get(
        address, timeout, [](std::string_view target) { return acceptable_url(target); },
        &interrupted);
}

json fetch_manifest(std::string_view address, double timeout, const FetchFunction& fetch) {
    // Tested before anything is fetched, so a refused address causes no traffic.
    if (!acceptable_url(address)) {
        throw ManifestError("manifest URL must use https: " + std::string(address));
    }
    auto response = fetch(std::string(address), timeout);
    if (!response) throw https::NetworkError("no response");
    std::string body;
    std::vector<char> buffer(READ_CHUNK_BYTES);
    while (body.size() <= MAX_MANIFEST_BYTES) {
        // Asks for at most one byte beyond the limit. That byte is enough to tell a body of
        // exactly the limit from a longer one without buffering the rest.
        const std::size_t wanted = std::min(buffer.size(), MAX_MANIFEST_BYTES + 1 - body.size());
        const std::size_t got = response->read(buffer.data(), wanted);
        if (got == 0) break;
        body.append(buffer.data(), got);
    }
    if (body.size() > MAX_MANIFEST_BYTES) throw ManifestError("manifest is larger than 1 MiB");
    try {
        return parse_bounded_or_throw(body);
    } catch (const RefusedJson& error) {
        // Rethrown as ManifestError so that run_notice reports it as an invalid manifest, not as a
        // skipped check.
        throw ManifestError(std::string("manifest is not JSON: ") + error.what());
    }
}

std::optional<ServerRelease> check_for_update(std::string_view current, std::string_view address,
                                              double timeout, const FetchFunction& fetch) {
    auto release = parse_manifest(fetch_manifest(address, timeout, fetch));
    // Nothing is returned for a manifest without a server part, for an equal or older version, and
    // for a version that cannot be compared.
    if (!release || !is_newer(release->version, current)) return std::nullopt;
    return release;
}

void print_line(const std::string& line) {
    // Flushed line by line, so progress shows at once even when standard output is a pipe.
    std::cout << line << '\n' << std::flush;
}

// Tries the mirrors in manifest order and stops at the first whose file passes the checks. A
// failure is reported at once and also kept for the final message, which therefore names the
// reason for each mirror.
fs::path download_verified(const ServerRelease& release, const fs::path& folder,
                           const LineSink& output, const FetchFunction& fetch) {
    fs::create_directories(folder);
    const fs::path destination = folder / release.package;
    if (already_verified(release, destination)) {
        output("Using the already verified " + release.package);
        return destination;
    }
    // Whatever has this name did not match the release; a missing file is no error here.
    fs::remove(destination);
    std::vector<std::string> failures;
    for (const auto& address : release.urls) {
        output("Downloading " + release.package + " from " + address);
        try {
            download_from(release, address, destination, fetch);
            return destination;
        } catch (const Interrupted&) {
            // Needs its own handler ahead of the general one, which would treat the interrupt as a
            // failed mirror and go on.
            throw;
        } catch (const std::exception& error) {
            output(std::string("  failed: ") + error.what());
            failures.push_back(address + ": " + error.what());
        }
    }
    std::string message = "every mirror failed:";
    for (const auto& failure : failures) message += "\n  " + failure;
    throw UpdateError(message);
}

fs::path stage_update(const fs::path& root, const ServerRelease& release, const fs::path& archive) {
    const fs::path staging = root / "update" / "staging";
    const fs::path final_folder = staging / ("server-" + release.version);
    // All the work happens in this folder, which is renamed when complete. For version 1.4.0,
    // "server-1.4.0.extracting" becomes "server-1.4.0", so the final name never shows a
    // half-unpacked package.
    const fs::path work = staging / ("server-" + release.version + ".extracting");
    // Clears what an aborted run may have left behind.
    fs::remove_all(work);
    fs::create_directories(work / "payload");
    std::string package_root;
    try {
        // The inner try only translates the archive error; the outer one removes the work folder
        // for every kind of failure.
        try {
            safe_zip::extract_all(archive, work / "payload");
        } catch (const safe_zip::ArchiveError& error) {
            throw UpdateError(error.what());
        }
        // The result is relative to the payload, so it still holds after the rename.
        package_root = find_package_root(work / "payload", release.root);
        // Lies beside the payload and not in it, so it cannot clash with a file from the package.
        write_new_file(work / "staged.json", staged_marker(release, package_root));
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
        throw;
    }
    // A rename onto a folder that has content fails, so an earlier staging of the same version
    // goes first. This happens only once the new one is complete.
    fs::remove_all(final_folder);
    fs::rename(work, final_folder);
    const fs::path payload = final_folder / "payload";
    return package_root == "." ? payload : payload / package_root;
}

// Returns 0 when an update was staged or none is needed, and 1 when the check, the download or the
// staging failed. An interrupt during download or staging is passed on to the caller as
// Interrupted.
int run_update(const fs::path& root, std::string_view current, std::string_view address,
               const LineSink& output, const FetchFunction& fetch) {
    // Declared first so that the handler stays in place until every later step has finished or
    // unwound.
    const InterruptScope interrupt_scope;
    std::optional<ServerRelease> release;
    try {
        release = check_for_update(current, address, CHECK_TIMEOUT_SECONDS, fetch);
    } catch (const std::exception& error) {
        output(std::string("Update check failed: ") + error.what());
        return 1;
    }
    if (!release) {
        output("Kelvarn server " + std::string(current) + " is up to date.");
        return 0;
    }
    output("New server version " + release->version + " available (current " +
           std::string(current) + ").");
    fs::path archive;
    fs::path staged;
    try {
        archive = download_verified(*release, root / "update" / "download", output, fetch);
        staged = stage_update(root, *release, archive);
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& error) {
        // An archive that staging refused would only be refused again.
        std::error_code ignored;
        // The path is set only once download_verified has returned, so a failed download has
        // nothing to remove here.
        if (!archive.empty()) fs::remove(archive, ignored);
        output(std::string("Update failed: ") + error.what());
        return 1;
    }
    std::error_code ignored;
    // The staged folder holds all the content by now; failing to remove the archive does not undo
    // the success.
    fs::remove(archive, ignored);
    output("Verified and staged at: " + staged.string());
    output(
        "Nothing was replaced. To install it, stop the server, then copy that folder over this "
        "one,");
    // Names the files the release wants kept, or config.toml when it lists none.
    const std::string files = release->preserve.empty() ? std::string("config.toml")
                                                        : text::join(release->preserve, ", ");
    output("keeping your " + files + " (see docs/ADMIN_GUIDE.md).");
    return 0;
}

std::optional<BackgroundCheck> start_background_check(const ServerConfig& config,
                                                      std::string_view current, Logger log,
                                                      FetchFunction fetch) {
    // Nothing returned means that no check is running, either because it is switched off or
    // because no thread could be started.
    if (!config.update_check_enabled) return std::nullopt;
    std::string address = config.update_manifest_url.empty() ? std::string(DEFAULT_MANIFEST_URL)
                                                             : config.update_manifest_url;
    // Shared with the thread, which may outlive this call and must still have a promise to fulfil.
    auto done = std::make_shared<std::promise<void>>();
    BackgroundCheck check;
    // A future made from a promise does not block when destroyed, so the caller may drop it
    // without waiting for the network.
    check.finished = done->get_future().share();
    try {
        // Detached and owning copies of all it uses: the process may end while it still runs,
        // and a log call after logging stopped is dropped by the logger.
        std::thread worker([address = std::move(address), current = std::string(current), log,
                            fetch = std::move(fetch), done] {
            set_current_thread_name(CHECK_THREAD_NAME);
            run_notice(address, current, log, fetch);
            // Comes after the notice, so whoever waits on `finished` knows that the logging is
            // over.
            done->set_value();
        });
        // Read before detaching; a detached std::thread object no longer reports the id of its
        // thread.
        check.id = worker.get_id();
        worker.detach();
    } catch (const std::system_error& error) {
        // std::thread throws this when the system cannot start another thread; the server then
        // carries on without the check.
        log.debug("Update check skipped: %s", error.what());
        return std::nullopt;
    }
    return check;
}

}  // namespace kelvarn::update
