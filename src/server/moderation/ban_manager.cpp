#include "server/moderation/ban_manager.h"

#include <enet/enet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/base/unique_fd.h"
#include "server/host/kelvarn_server.h"
#include "server/online/steam_p2p.h"
#include "server/session/connection.h"
#include "shared/bounded_file.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.ban_manager");
    return logger;
}

using Json = nlohmann::ordered_json;

// The JSON text of a value as the ban files write it: UTF-8 as it stands, never failing on
// client bytes that are not UTF-8 (they become U+FFFD).
std::string json_text(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// At most `limit` bytes of `text`, cut before a character that would not fit whole.
std::string cut_bytes(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    return text;
}

BanEntry bounded_entry(std::string name, std::string reason, double until) {
    return BanEntry{cut_bytes(std::move(name), MAX_BAN_NAME_BYTES),
                    cut_bytes(std::move(reason), MAX_BAN_REASON_BYTES), until};
}

std::string stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buffer[32] = {};
    if (::localtime_r(&now, &local) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local) == 0)
        return std::to_string(now);
    return buffer;
}

std::string text_member(const nlohmann::ordered_json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Renames `file` to its name with `suffix` and the time appended (and a number after it when
// that name is taken already: a second file set aside in the same second never replaces the
// first). The new name, or empty, with an error line, when it could not be moved.
std::filesystem::path move_aside(const std::filesystem::path& file, std::string_view suffix) {
    const auto named = [&](int n) {
        std::filesystem::path name = file;
        name += std::string(suffix) + stamp_now() + (n == 0 ? "" : "-" + std::to_string(n));
        return name;
    };
    std::error_code error;
    std::filesystem::path aside = named(0);
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, error)); ++n)
        aside = named(n);
    std::filesystem::rename(file, aside, error);
    if (error) {
        log().error("Could not move %s aside: %s", file.string(), error.message());
        return {};
    }
    return aside;
}

// The journal's first line when it holds the whole list: the lines after it are the list.
constexpr std::string_view JOURNAL_RESET_LINE = "{\"reset\": true}";
// While the list cannot be written, the journal is replaced by the list once it passes twice
// the list's size, and never later than at this size (the bound keeps it within what a start
// reads), nor sooner than at the floor (a small list is not rewritten for every change).
constexpr std::uintmax_t JOURNAL_REWRITE_FLOOR = 1 << 20;
// Times the writer copies the lines the loop appended while it wrote the journal's copy, before
// it leaves the journal as it is until its next write.
constexpr int JOURNAL_CATCH_UP_PASSES = 8;

}  // namespace

std::string address_key_from_text(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) address = address.substr(0, colon);
    address = text::strip(address);
    const auto trimmable = [](char c) { return c == 'b' || c == '\'' || c == '"'; };
    while (!address.empty() && trimmable(address.front())) address.remove_prefix(1);
    while (!address.empty() && trimmable(address.back())) address.remove_suffix(1);
    return std::string(address);
}

std::string address_host(const _ENetPeer* peer, const KelvarnServer* server) {
    // A relayed peer's address is the relay helper's loopback port; its Steam identity is the
    // key that follows the player.
    if (server != nullptr && server->steam_p2p) {
        if (auto identity = server->steam_p2p->identity_for(peer)) return *identity;
    }
    const std::string text = peer_address_text(peer);
    if (text == UNKNOWN_CLIENT_KEY) return std::string(UNKNOWN_CLIENT_KEY);
    return address_key_from_text(text);
}

bool bannable_key(std::string_view key) {
    // UTF-8 only, so the writer never replaces a key's bytes (two keys could become one).
    return !key.empty() && key.size() <= MAX_BAN_KEY_BYTES && key != UNKNOWN_CLIENT_KEY &&
           utf8::is_valid(key);
}

std::int64_t parse_duration(std::string_view text) {
    const std::string token = text::to_lower(text::strip(text));
    if (token.empty() || token == "perma" || token == "permanent" || token == "forever") return 0;
    std::string_view digits = token;
    std::int64_t unit = 1;
    switch (token.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        case 'w':
            unit = 604800;
            break;
        default:
            unit = 0;
            break;
    }
    if (unit != 0) digits.remove_suffix(1);
    if (unit == 0) unit = 1;
    if (digits.empty()) return -1;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        // Saturates instead of overflowing; the bound below applies either way.
        if (value <= MAX_BAN_SECONDS) value = value * 10 + (c - '0');
    }
    if (value > MAX_BAN_SECONDS / unit) return MAX_BAN_SECONDS;
    return value * unit;
}

std::optional<BanManager::Bans> parse_ban_file(std::string_view text, RejectedBans* rejected) {
    // A member may nest far deeper than a ban record: only its first levels are kept, and one
    // that is no ban record is shown by its brackets alone.
    std::set<std::string> cut;
    const auto document = parse_bounded<Json>(text, MAX_JSON_DEPTH, &cut);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto member_text = [&cut](const std::string& key, const Json& value) {
        if (!cut.contains(key)) return dump_bounded(value);
        return std::string(value.is_array() ? "[...]" : "{...}");
    };
    BanManager::Bans bans;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_object()) {
            if (rejected != nullptr)
                rejected->unreadable.emplace_back(key, member_text(key, value));
            continue;
        }
        if (bans.size() >= MAX_BANS) {
            if (rejected != nullptr)
                rejected->beyond_limit.emplace_back(key, member_text(key, value));
            continue;
        }
        if (!bannable_key(key)) {
            if (rejected != nullptr)
                rejected->unreadable.emplace_back(key, member_text(key, value));
            continue;
        }
        double until = 0.0;
        if (const auto found = value.find("until"); found != value.end() && found->is_number()) {
            const double seconds = found->get<double>();
            // A negative or non-finite end cannot be a timed ban; it stays a ban all the same.
            until = seconds > 0.0 && seconds < std::numeric_limits<double>::max() ? seconds : 0.0;
        }
        // The parse kept one member per key, so no key comes twice.
        bans.emplace_back(
            key, bounded_entry(text_member(value, "name"), text_member(value, "reason"), until));
    }
    return bans;
}

namespace {

Json ban_record(const BanEntry& entry) {
    Json item = Json::object();
    item["name"] = entry.name;
    item["reason"] = entry.reason;
    if (entry.permanent()) {
        item["until"] = 0;
    } else {
        item["until"] = entry.until;
    }
    return item;
}

std::string journal_record(const std::string& key, const BanEntry& entry) {
    Json line = ban_record(entry);
    line["key"] = key;
    return json_text(line);
}

}  // namespace

std::string format_ban_file(const BanManager::Bans& bans) {
    Json document = Json::object();
    // The list holds each key once, so the members go on the end without ordered_json's scan of
    // the members for the key.
    auto& members = static_cast<Json::object_t::Container&>(document.get_ref<Json::object_t&>());
    members.reserve(bans.size());
    for (const auto& [key, entry] : bans) members.emplace_back(key, ban_record(entry));
    return json_text(document, 2);
}

BanManager::BanManager(std::filesystem::path path) : path_(std::move(path)) {
    journal_path_ = path_;
    journal_path_ += ".journal";
    _load();
    if (_replay_journal()) _save();
}

BanManager::~BanManager() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void BanManager::_load() {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) return;
    std::optional<Bans> loaded;
    try {
        RejectedBans rejected;
        loaded = parse_ban_file(read_regular_file(path_, MAX_BAN_FILE_BYTES), &rejected);
        if (loaded) _keep_rejected(rejected);
    } catch (const UnreadableFile& refusal) {
        log().warning("Ban list %s: %s", path_.string(), refusal.reason());
    }
    if (loaded) {
        bans_ = std::move(*loaded);
        return;
    }
    log().warning("Could not read %s; starting with an empty ban list", path_.string());
    // Kept for the operator: the next change must not overwrite what may be a list of bans.
    set_aside_ = move_aside(path_, ".corrupt-");
    if (!set_aside_.empty())
        log().warning("Kept the unreadable ban list as %s", set_aside_.string());
}

void BanManager::_keep_rejected(const RejectedBans& rejected) {
    const std::size_t count = rejected.beyond_limit.size() + rejected.unreadable.size();
    if (count == 0) return;
    // The next change rewrites the file with what the list holds, so what it cannot hold is
    // written beside it first, whole, for the operator.
    std::string text = "{";
    bool first = true;
    for (const auto* part : {&rejected.beyond_limit, &rejected.unreadable}) {
        for (const auto& [key, value] : *part) {
            text += first ? "\n  " : ",\n  ";
            text += json_text(Json(key));
            text += ": " + value;
            first = false;
        }
    }
    text += "\n}";
    std::filesystem::path aside = path_;
    aside += ".rejected-" + stamp_now();
    try {
        replace_file_atomically(aside, text, FileSync::data);
    } catch (const std::exception&) {
        log().exception(std::current_exception(), "Could not keep the rejected bans of %s",
                        path_.string());
        return;
    }
    rejected_file_ = aside;
    log().warning(
        "Ban list %s: kept %d entries aside in %s (%d beyond the %d-entry limit, %d "
        "not ban records)",
        path_.string(), count, aside.string(), rejected.beyond_limit.size(), MAX_BANS,
        rejected.unreadable.size());
}

void BanManager::_set_journal_aside() {
    // A link is moved itself, never its target; whatever stood at the name, the next ban makes
    // a journal of its own there.
    journal_set_aside_ = move_aside(journal_path_, ".refused-");
    if (!journal_set_aside_.empty())
        log().warning("Kept the unreplayed ban journal as %s", journal_set_aside_.string());
}

bool BanManager::_replay_journal() {
    std::string text;
    try {
        // Never through a link: whoever may create a file beside the list could otherwise have
        // the fold empty any file the server may write.
        text = read_regular_file(journal_path_, MAX_BAN_JOURNAL_BYTES, AtLink::refuse);
    } catch (const UnreadableFile& refusal) {
        if (!refusal.missing()) {
            log().warning("Could not replay the ban journal %s (%s)", journal_path_.string(),
                          refusal.reason());
            // What it holds may be bans: it is kept, never emptied by the next fold.
            _set_journal_aside();
        }
        return false;
    }
    journal_bytes_ = text.size();
    // Each line finds its ban through an index, not a search along the list: a journal may hold
    // thousands of changes to a list of thousands. A removal leaves a hole that is closed at the
    // end, or before a line that must make room in a full list.
    std::unordered_map<std::string, std::size_t> index;
    std::vector<bool> removed;
    std::size_t held = bans_.size();
    const auto close_holes = [&] {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < bans_.size(); ++i) {
            if (!removed.empty() && removed[i]) continue;
            if (kept != i) bans_[kept] = std::move(bans_[i]);
            ++kept;
        }
        bans_.erase(bans_.begin() + static_cast<std::ptrdiff_t>(kept), bans_.end());
        removed.assign(bans_.size(), false);
        held = bans_.size();
        index.clear();
        for (std::size_t i = 0; i < bans_.size(); ++i) index.emplace(bans_[i].first, i);
    };
    if (!text.empty()) close_holes();
    std::size_t applied = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // A line cut by the crash is not JSON and is skipped.
        const Json line = parse_bounded<Json>(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!line.is_object()) continue;
        if (line.contains("reset")) {
            // The list follows whole: it replaces what the file held.
            bans_.clear();
            close_holes();
            ++applied;
            continue;
        }
        const std::string key = text_member(line, "key");
        if (!bannable_key(key)) continue;
        const auto found = index.find(key);
        if (line.contains("removed")) {
            if (found != index.end()) {
                removed[found->second] = true;
                index.erase(found);
                --held;
            }
        } else {
            double until = 0.0;
            if (const auto stamp = line.find("until"); stamp != line.end() && stamp->is_number())
                until = std::max(0.0, stamp->get<double>());
            BanEntry entry =
                bounded_entry(text_member(line, "name"), text_member(line, "reason"), until);
            if (found != index.end()) {
                bans_[found->second].second = std::move(entry);
            } else if (held < MAX_BANS) {
                index.emplace(key, bans_.size());
                bans_.emplace_back(key, std::move(entry));
                removed.push_back(false);
                ++held;
            } else {
                close_holes();
                _store(key, std::move(entry));
                close_holes();
            }
        }
        ++applied;
    }
    if (!text.empty()) close_holes();
    if (applied > 0) {
        log().info("Replayed %d change(s) from the ban journal %s", applied,
                   journal_path_.string());
    }
    return !text.empty();
}

void BanManager::_journal(const std::string& line, bool sync) {
    // Called with mutex_ held, so the writer never replaces the journal under this append.
    constexpr int FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    UniqueFd file(::open(journal_path_.c_str(), FLAGS));
    // A journal created here is in its folder for good only once the folder is synced too.
    const bool created = file.get() < 0 && errno == ENOENT;
    if (created) file = UniqueFd(::open(journal_path_.c_str(), FLAGS | O_CREAT, 0644));
    struct stat info {};
    std::string problem;
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    } else {
        const std::string record = line + "\n";
        std::size_t written = 0;
        while (written < record.size() && problem.empty()) {
            const ssize_t n = ::write(file.get(), record.data() + written, record.size() - written);
            if (n < 0 && errno != EINTR) problem = std::strerror(errno);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        // A written line already survives the process being killed; the sync keeps a ban
        // through a power cut too. An unban is not synced: losing one keeps a ban, never drops
        // one, and unbans come by the hundred from scripts.
        if (problem.empty() && sync && sync_journal(file.get()) != 0)
            problem = std::strerror(errno);
        if (problem.empty() && sync && created) {
            try {
                sync_folder(journal_path_.parent_path());
            } catch (const std::exception& error) {
                problem = error.what();
            }
        }
        if (written > 0) journal_bytes_ += written;
    }
    if (!problem.empty()) {
        if (!journal_failing_) {
            log().warning(
                "Could not write the ban journal %s (%s); bans reach %s only when it "
                "is rewritten",
                journal_path_.string(), problem, path_.string());
        }
        journal_failing_ = true;
        return;
    }
    journal_failing_ = false;
}

void BanManager::_save(const std::string& journal_line, bool sync) {
    {
        std::lock_guard lock(mutex_);
        ++requested_;
        if (!journal_line.empty()) {
            _journal(journal_line, sync);
            journal_lines_.emplace_back(requested_, journal_line);
        }
        pending_ = std::make_shared<const Bans>(bans_);
        if (!writer_.joinable()) writer_ = std::thread([this] { _write_loop(); });
    }
    changed_.notify_all();
}

void BanManager::_fold_journal(std::uint64_t generation, const Bans* unwritten,
                               std::size_t list_bytes) {
    std::string head;
    if (unwritten != nullptr) {
        // The journal now holds every change since the file was last written, and grows with
        // each: replaced by the list itself, it stays within what a start reads back.
        std::uintmax_t bytes = 0;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(journal_lines_,
                          [generation](const auto& line) { return line.first <= generation; });
            bytes = journal_bytes_;
        }
        const std::uintmax_t bound = std::min<std::uintmax_t>(
            MAX_BAN_FILE_BYTES, std::max<std::uintmax_t>(JOURNAL_REWRITE_FLOOR, 2 * list_bytes));
        if (bytes <= bound) return;
        head = std::string(JOURNAL_RESET_LINE) + "\n";
        for (const auto& [key, entry] : *unwritten) head += journal_record(key, entry) + "\n";
    }
    _rewrite_journal(generation, std::move(head));
}

void BanManager::_rewrite_journal(std::uint64_t generation, std::string head) {
    std::unique_lock lock(mutex_);
    std::erase_if(journal_lines_,
                  [generation](const auto& line) { return line.first <= generation; });
    std::string text = std::move(head);
    std::uint64_t covered = generation;
    // The lines the loop appended after `covered`, which the copy must hold too (mutex_ held).
    const auto take_later_lines = [&] {
        for (const auto& [change, line] : journal_lines_) {
            if (change <= covered) continue;
            text += line;
            text += '\n';
        }
        covered = requested_;
    };
    take_later_lines();
    if (text.empty()) {
        // Through a descriptor that follows no link; a FIFO or a device at the name is left as it
        // is (opening one to write without blocking fails or finds no regular file).
        const UniqueFd journal(::open(journal_path_.c_str(),
                                      O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat info {};
        if (journal.get() >= 0 && ::fstat(journal.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::ftruncate(journal.get(), 0) == 0)
            journal_bytes_ = 0;
        return;
    }
    lock.unlock();
    // The copy is written and synced without the lock, the loop appending to the journal
    // meanwhile; only the rename, once no line came during the last pass, holds it.
    std::filesystem::path temporary = journal_path_;
    temporary += ".tmp";
    std::string problem;
    {
        const UniqueFd copy(::open(
            temporary.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
        struct stat info {};
        if (copy.get() < 0 || ::fstat(copy.get(), &info) != 0) {
            problem = std::strerror(errno);
        } else if (!S_ISREG(info.st_mode)) {
            problem = "its temporary name is not a regular file";
        }
        std::uintmax_t total = 0;
        for (int pass = 0; problem.empty() && pass < JOURNAL_CATCH_UP_PASSES; ++pass) {
            std::size_t written = 0;
            while (written < text.size() && problem.empty()) {
                const ssize_t n = ::write(copy.get(), text.data() + written, text.size() - written);
                if (n < 0 && errno != EINTR) problem = std::strerror(errno);
                if (n > 0) written += static_cast<std::size_t>(n);
            }
            if (problem.empty() && sync_journal(copy.get()) != 0) problem = std::strerror(errno);
            if (!problem.empty()) break;
            total += text.size();
            text.clear();
            lock.lock();
            take_later_lines();
            if (text.empty()) {
                if (::rename(temporary.c_str(), journal_path_.c_str()) != 0) {
                    problem = std::strerror(errno);
                } else {
                    journal_bytes_ = total;
                    lock.unlock();
                    // Until the folder is synced a power cut may bring back the old journal,
                    // without lines the loop has since appended to the new one.
                    try {
                        sync_folder(journal_path_.parent_path());
                    } catch (const std::exception& error) {
                        log().error("Failed to rewrite %s: %s", journal_path_.string(),
                                    error.what());
                    }
                    return;
                }
            }
            lock.unlock();
        }
        // Lines came faster than they were copied: the journal stays as it is until the next
        // round (lines the list holds already replay harmlessly over it).
    }
    if (lock.owns_lock()) lock.unlock();
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(temporary, ignored)))
        std::filesystem::remove(temporary, ignored);
    if (!problem.empty()) log().error("Failed to rewrite %s: %s", journal_path_.string(), problem);
}

void BanManager::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return written_ == requested_; });
}

void BanManager::_write_loop() {
    set_current_thread_name("Kelvarn-bans");
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ != nullptr || stopping_; });
        if (pending_ == nullptr) return;  // stopping with nothing left to write
        const std::shared_ptr<const Bans> bans = std::move(pending_);
        const std::uint64_t generation = requested_;
        lock.unlock();
        bool written = false;
        std::size_t list_bytes = 0;
        try {
            const std::string text = format_ban_file(*bans);
            list_bytes = text.size();
            if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
            replace_file_atomically(path_, text, FileSync::data);
            written = true;
        } catch (const std::exception&) {
            log().exception(std::current_exception(), "Failed to write %s", path_.string());
        }
        // The file now holds every change up to `generation`: their journal lines may go.
        _fold_journal(generation, written ? nullptr : bans.get(), list_bytes);
        lock.lock();
        written_ = generation;
        changed_.notify_all();
    }
}

BanManager::Bans::iterator BanManager::_find(std::string_view key) {
    return std::find_if(bans_.begin(), bans_.end(),
                        [&](const auto& ban) { return ban.first == key; });
}

bool BanManager::add(const std::string& key, std::string name, std::string reason,
                     std::int64_t duration_seconds) {
    if (!bannable_key(key)) return false;
    const double until =
        duration_seconds > 0 ? wall_clock_seconds() + static_cast<double>(duration_seconds) : 0.0;
    BanEntry entry = bounded_entry(std::move(name), std::move(reason), until);
    std::string line = journal_record(key, entry);
    _store(key, std::move(entry));
    _save(line);
    return true;
}

void BanManager::_store(const std::string& key, BanEntry entry) {
    if (auto found = _find(key); found != bans_.end()) {
        found->second = std::move(entry);
    } else {
        if (bans_.size() >= MAX_BANS) {
            const double now = wall_clock_seconds();
            std::erase_if(bans_, [now](const auto& ban) {
                return !ban.second.permanent() && now >= ban.second.until;
            });
        }
        if (bans_.size() >= MAX_BANS) {
            auto oldest = std::find_if(bans_.begin(), bans_.end(),
                                       [](const auto& ban) { return !ban.second.permanent(); });
            if (oldest == bans_.end()) oldest = bans_.begin();
            log().warning("Ban list full (%d entries); dropped the ban of %s", MAX_BANS,
                          oldest->first);
            bans_.erase(oldest);
        }
        bans_.emplace_back(key, std::move(entry));
    }
}

std::optional<BanEntry> BanManager::is_banned(const std::string& key) {
    auto found = _find(key);
    if (found == bans_.end()) return std::nullopt;
    if (!found->second.permanent() && wall_clock_seconds() >= found->second.until) {
        bans_.erase(found);
        _save();
        return std::nullopt;
    }
    return found->second;
}

bool BanManager::remove(const std::string& key) {
    auto found = _find(key);
    if (found == bans_.end()) return false;
    bans_.erase(found);
    _save(json_text(Json{{"key", key}, {"removed", true}}), false);
    return true;
}

}  // namespace kelvarn
