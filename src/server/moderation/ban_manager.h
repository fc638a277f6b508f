#pragma once

// The persistent ban list and the stable per-client key it is keyed by. The list lives in one
// JSON file that is rewritten whole through a temporary file and a rename, so a crash mid-write
// leaves the old or the new list, never half of one. The list is used on the event-loop thread
// only; its file is written by a writer thread of its own, which takes the newest state. Each
// change is first appended to a journal beside the file (its name with ".journal") and synced
// before the call returns, so a ban that was announced survives a crash; the writer folds the
// journal into the file, and a start replays what is left of it. The writer never does file
// work under the lock the loop takes: it holds it only to empty the journal or to rename a
// rewritten one into place. While the file cannot be written, the writer replaces a journal
// grown past twice the list by the list itself, so a start can always read it back.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

struct _ENetPeer;

namespace kelvarn {

class KelvarnServer;

// The key of a peer whose address cannot be read; never a ban key, since every such peer
// would share it.
inline constexpr std::string_view UNKNOWN_CLIENT_KEY = "unknown";
// The longest ban a duration can give: 100 years, so a long digit string cannot overflow.
inline constexpr std::int64_t MAX_BAN_SECONDS = 3'155'760'000;

struct BanEntry {
    std::string name;
    std::string reason;
    double until = 0.0;  // wall-clock seconds since 1970; 0 for a permanent ban

    bool permanent() const { return until == 0.0; }
};

/// The client key of a peer: the peer's IP address without its port, "unknown" when the
/// address cannot be read. `server` may be null (a relay identity would be asked there).
std::string address_host(const _ENetPeer* peer, const KelvarnServer* server = nullptr);

/// The client key of a "host:port" address text: the part before the last ':', trimmed and
/// freed of b, ' and " at both ends.
std::string address_key_from_text(std::string_view address);

/// Whether a key may carry a ban: UTF-8, not empty, at most MAX_BAN_KEY_BYTES and not the
/// shared "unknown".
bool bannable_key(std::string_view key);

/// Seconds of a duration token: 0 for permanent (empty, "perma", "permanent", "forever", "0"),
/// digits with an optional unit s, m, h, d or w, at most MAX_BAN_SECONDS; -1 for anything else.
std::int64_t parse_duration(std::string_view text);

/// The most bans the list holds; a file with more keeps the rest aside.
inline constexpr std::size_t MAX_BANS = 10000;
/// The longest key, name and reason a ban keeps, in bytes (longer texts are cut on a character).
inline constexpr std::size_t MAX_BAN_KEY_BYTES = 128;
inline constexpr std::size_t MAX_BAN_NAME_BYTES = 64;
inline constexpr std::size_t MAX_BAN_REASON_BYTES = 256;
/// The largest ban file the list reads: what the writer makes of MAX_BANS bans whose every byte
/// is written at its longest (a control byte as a six-byte escape), with room for the layout.
inline constexpr std::uintmax_t MAX_BAN_FILE_BYTES =
    MAX_BANS * (6 * (MAX_BAN_KEY_BYTES + MAX_BAN_NAME_BYTES + MAX_BAN_REASON_BYTES) + 128) + 16;

/// The largest journal a start replays: the whole list as journal lines, the form a journal takes
/// while the list cannot be written, with as much again for the changes made after it.
inline constexpr std::uintmax_t MAX_BAN_JOURNAL_BYTES = 2 * MAX_BAN_FILE_BYTES;

/// Members of a ban file the list cannot hold: the key and the member's JSON text.
struct RejectedBans {
    std::vector<std::pair<std::string, std::string>> beyond_limit;  // past MAX_BANS
    std::vector<std::pair<std::string, std::string>> unreadable;    // not a ban record
};

/// The bans of a ban file's text in file order; nullopt when the text is not a JSON object.
/// Members that are not objects are skipped (given to `rejected` when not null), and so are the
/// members past MAX_BANS; a "until" that is not a number, or is missing or zero, is permanent;
/// a name or reason that is not a string is empty.
std::optional<std::vector<std::pair<std::string, BanEntry>>> parse_ban_file(
    std::string_view text, RejectedBans* rejected = nullptr);

/// The ban file's text of `bans`: two-blank indentation, UTF-8 as it stands (bytes that are not
/// UTF-8 become U+FFFD, control characters \u escapes), "{}" when empty.
std::string format_ban_file(const std::vector<std::pair<std::string, BanEntry>>& bans);

class BanManager {
  public:
    using Bans = std::vector<std::pair<std::string, BanEntry>>;

    /// Loads `path`. A file that cannot be read or parsed is logged, moved aside under its name
    /// with the time appended, and the list starts empty; a missing file is no error.
    explicit BanManager(std::filesystem::path path);
    /// Writes what is still pending, then stops the writer.
    ~BanManager();
    BanManager(const BanManager&) = delete;
    BanManager& operator=(const BanManager&) = delete;

    /// Stores a ban under `key` (replacing an earlier one in place) and saves. A duration of 0
    /// or less is permanent. A key that is not bannable is refused (false) and nothing changes.
    /// The ban is in the synced journal when this returns, so announce it after the call.
    bool add(const std::string& key, std::string name, std::string reason,
             std::int64_t duration_seconds = 0);
    /// The ban under `key`, or none; an ended ban is removed and the list saved.
    std::optional<BanEntry> is_banned(const std::string& key);
    /// Removes the ban under `key`; true when there was one.
    bool remove(const std::string& key);

    /// Every ban in insertion order.
    const Bans& bans() const { return bans_; }
    const std::filesystem::path& path() const { return path_; }
    /// Where an unreadable file was moved at load, or empty.
    const std::filesystem::path& set_aside() const { return set_aside_; }
    /// Where the entries the list could not hold were kept at load, or empty.
    const std::filesystem::path& rejected_file() const { return rejected_file_; }
    /// Where a journal that could not be replayed was moved at load, or empty.
    const std::filesystem::path& journal_set_aside() const { return journal_set_aside_; }
    /// Waits until every change made so far is in the file.
    void flush();

    /// Syncs a journal file to the disk (fdatasync): the loop's appends of bans and the writer's
    /// rewrites. Replaceable for tests of a slow or an instant disk, before the first change.
    std::function<int(int fd)> sync_journal = ::fdatasync;

  private:
    void _load();
    // Applies the journal's lines left by a process that ended before its writer folded them.
    bool _replay_journal();
    // Appends one change to the journal, synced when `sync`; the writer folds it into the file.
    void _journal(const std::string& line, bool sync);
    void _keep_rejected(const RejectedBans& rejected);
    // Hands the current list to the writer; changes made while it writes coalesce into one. A
    // non-empty `journal_line` is appended to the journal first (synced when `sync`).
    void _save(const std::string& journal_line = {}, bool sync = true);
    // Moves a journal the start could not replay aside, for the operator.
    void _set_journal_aside();
    // Writer thread, mutex_ not held: after the list at `generation` was written (`unwritten`
    // null) drops the journal lines it holds; when it could not be written, replaces a journal
    // grown past twice the list's `list_bytes` by the list itself.
    void _fold_journal(std::uint64_t generation, const Bans* unwritten, std::size_t list_bytes);
    // Writer thread, mutex_ not held: replaces the journal by `head` (which holds every change up
    // to `generation`) and the lines appended after it, or empties it when both are empty.
    void _rewrite_journal(std::uint64_t generation, std::string head);
    // Puts a ban in the list, making room at MAX_BANS; saves nothing.
    void _store(const std::string& key, BanEntry entry);
    void _write_loop();

    Bans::iterator _find(std::string_view key);

    std::filesystem::path path_;
    std::filesystem::path journal_path_;
    std::filesystem::path set_aside_;
    std::filesystem::path rejected_file_;
    std::filesystem::path journal_set_aside_;
    Bans bans_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const Bans> pending_;  // guarded by mutex_
    std::uint64_t requested_ = 0;          // guarded by mutex_: changes handed over
    std::uint64_t written_ = 0;            // guarded by mutex_: changes the file holds
    bool stopping_ = false;                // guarded by mutex_
    // Journal lines not yet in the file, by the change that wrote them. Guarded by mutex_.
    std::vector<std::pair<std::uint64_t, std::string>> journal_lines_;
    std::uintmax_t journal_bytes_ = 0;  // guarded by mutex_: the journal file's size
    bool journal_failing_ = false;      // event loop only: a failing journal warns once
    std::thread writer_;                // started by the first change
};

}  // namespace kelvarn
