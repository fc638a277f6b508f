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
    std::filesystem::path aside = path_;
    aside += ".corrupt-" + stamp_now();
    std::filesystem::rename(path_, aside, error);
    if (error) {
        log().error("Could not move %s aside: %s", path_.string(), error.message());
        return;
    }
    set_aside_ = aside;
    log().warning("Kept the unreadable ban list as %s", aside.string());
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

bool BanManager::_replay_journal() {
    std::string text;
    try {
        text = read_regular_file(journal_path_, MAX_BAN_FILE_BYTES);
    } catch (const UnreadableFile& refusal) {
        if (!refusal.missing()) {
            log().warning("Could not replay the ban journal %s (%s)", journal_path_.string(),
                          refusal.reason());
        }
        return false;
    }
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
    UniqueFd file(::open(journal_path_.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                         0644));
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
        if (problem.empty() && sync && ::fdatasync(file.get()) != 0) problem = std::strerror(errno);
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

void BanManager::_fold_journal(std::uint64_t generation) {
    std::erase_if(journal_lines_,
                  [generation](const auto& line) { return line.first <= generation; });
    if (journal_lines_.empty()) {
        // ENOENT (no journal yet) and a special file at the name are both left as they are.
        (void)::truncate(journal_path_.c_str(), 0);
        return;
    }
    std::string text;
    for (const auto& [_, line] : journal_lines_) text += line + "\n";
    try {
        replace_file_atomically(journal_path_, text, FileSync::data);
    } catch (const std::exception&) {
        log().exception(std::current_exception(), "Failed to rewrite %s", journal_path_.string());
    }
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
        try {
            if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
            replace_file_atomically(path_, format_ban_file(*bans), FileSync::data);
            written = true;
        } catch (const std::exception&) {
            log().exception(std::current_exception(), "Failed to write %s", path_.string());
        }
        lock.lock();
        // The file now holds every change up to `generation`: their journal lines may go.
        if (written) _fold_journal(generation);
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
    Json line = ban_record(entry);
    line["key"] = key;
    _store(key, std::move(entry));
    _save(json_text(line));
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
