#include "server/moderation/ban_manager.h"

#include <enet/enet.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/base/atomic_file.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/host/kelvarn_server.h"
#include "server/online/steam_p2p.h"
#include "server/session/connection.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.ban_manager");
    return logger;
}

// A larger file is taken as unreadable rather than parsed on the event loop.
constexpr std::uintmax_t MAX_BAN_FILE_BYTES = 16u << 20;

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
    return !key.empty() && key != UNKNOWN_CLIENT_KEY;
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
    const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto member_text = [](const nlohmann::ordered_json& value) {
        return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    };
    BanManager::Bans bans;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_object()) {
            if (rejected != nullptr) rejected->unreadable.emplace_back(key, member_text(value));
            continue;
        }
        if (bans.size() >= MAX_BANS) {
            if (rejected != nullptr) rejected->beyond_limit.emplace_back(key, member_text(value));
            continue;
        }
        BanEntry entry;
        entry.name = text_member(value, "name");
        entry.reason = text_member(value, "reason");
        const auto until = value.find("until");
        if (until != value.end() && until->is_number()) {
            const double seconds = until->get<double>();
            // A negative or non-finite end cannot be a timed ban; it stays a ban all the same.
            entry.until =
                seconds > 0.0 && seconds < std::numeric_limits<double>::max() ? seconds : 0.0;
        }
        auto same = std::find_if(bans.begin(), bans.end(),
                                 [&](const auto& ban) { return ban.first == key; });
        if (same != bans.end()) {
            same->second = std::move(entry);
        } else {
            bans.emplace_back(key, std::move(entry));
        }
    }
    return bans;
}

std::string format_ban_file(const BanManager::Bans& bans) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [key, entry] : bans) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["name"] = entry.name;
        item["reason"] = entry.reason;
        if (entry.permanent()) {
            item["until"] = 0;
        } else {
            item["until"] = entry.until;
        }
        document[key] = std::move(item);
    }
    // Client text may hold bytes that are not UTF-8; they become U+FFFD instead of failing.
    return document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

BanManager::BanManager(std::filesystem::path path) : path_(std::move(path)) {
    _load();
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
    const auto size = std::filesystem::file_size(path_, error);
    if (!error && size <= MAX_BAN_FILE_BYTES) {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        RejectedBans rejected;
        if (in || in.eof()) loaded = parse_ban_file(text.str(), &rejected);
        if (loaded) _keep_rejected(rejected);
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
            text += nlohmann::ordered_json(key).dump(
                -1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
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

void BanManager::_save() {
    {
        std::lock_guard lock(mutex_);
        pending_ = std::make_shared<const Bans>(bans_);
        ++requested_;
        if (!writer_.joinable()) writer_ = std::thread([this] { _write_loop(); });
    }
    changed_.notify_all();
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
        try {
            if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
            replace_file_atomically(path_, format_ban_file(*bans), FileSync::data);
        } catch (const std::exception&) {
            log().exception(std::current_exception(), "Failed to write %s", path_.string());
        }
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
    BanEntry entry{std::move(name), std::move(reason), 0.0};
    if (duration_seconds > 0)
        entry.until = wall_clock_seconds() + static_cast<double>(duration_seconds);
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
    _save();
    return true;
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
    _save();
    return true;
}

}  // namespace kelvarn
