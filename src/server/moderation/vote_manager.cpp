/*
 * Runs one ballot at a time, either a vote to kick a player or a vote for the next map, and ranks
 * the maps worth offering. Starting a ballot fills shared state (kind, candidates, votes,
 * deadline) and broadcasts it; casts, ticks and departures change that state or resolve it, and
 * resolving broadcasts the closing packet before the state is cleared. A map result stays in
 * next_map until it is consumed, and coroutines waiting for it are woken through a timer used as a
 * signal. Map ranking draws on play history, lobby size and playable areas measured from
 * navigation caches.
 */
#include "server/moderation/vote_manager.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/log_text.h"
#include "server/base/logging.h"
#include "server/bots/navigation/navigation_cache.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/vote_text.h"
#include "server/players/player.h"
#include "server/players/player_log_source.h"
#include "server/presentation/announcements.h"
#include "server/session/connection.h"
#include "server/world/retail_catalogue.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"
#include "shared/utf8.h"
#include "vrnlib/vxl.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.votes");
    return logger;
}

struct KickReason {
    std::string_view string_id;
    int disconnect;
};

// The reason number indexes the rows directly, so their order is part of the contract.
// Out-of-range numbers are clamped instead of read past the table: -1 gives the griefing row, 7
// the abuse row.
const KickReason& kick_reason_row(int reason) {
    static const KickReason rows[] = {
        {"KICK_REASON_GRIEFING", retail::DISCONNECT::ERROR_KICK_GRIEFING},
        {"KICK_REASON_HACKING", retail::DISCONNECT::ERROR_KICK_HACKING},
        {"KICK_REASON_ABUSE", retail::DISCONNECT::ERROR_KICK_ABUSE},
    };
    return rows[std::clamp(reason, 0, 2)];
}

std::string folded(std::string_view text) {
    return utf8::case_folded(text);
}

// Map names are compared without regard to case. The same folding produces the keys of areas_, of
// the recency table and of the catalogue lookups, so a change to it has to reach all of them.
bool same_name(std::string_view a, std::string_view b) {
    return folded(a) == folded(b);
}

std::string strip_vxl(std::string name) {
    // The size test keeps substr from starting before the string. The suffix matches in either
    // case, so "Arena.VXL" becomes "Arena", and a name without the suffix comes back unchanged.
    if (name.size() >= 4 && text::to_lower(name.substr(name.size() - 4)) == ".vxl")
        name.resize(name.size() - 4);
    return name;
}

// Process-wide memo of navigation-cache areas: path to (mtime ns, size, area); bounded.
struct AreaMemo {
    std::int64_t mtime = 0;
    std::uintmax_t size = 0;
    std::optional<double> area;
    // The map file's stamp is held beside the cache's own, so replacing just the .vxl also makes
    // the remembered area stale.
    std::int64_t map_mtime = 0;
    std::uintmax_t map_size = 0;
};
constexpr std::size_t AREA_MEMO_LIMIT = 1024;

std::map<std::string, AreaMemo>& area_memo() {
    static std::map<std::string, AreaMemo> memo;
    return memo;
}

constexpr std::size_t NAV_HEADER_BYTES = 40;

}  // namespace

// --- map measures ---------------------------------------------------------------------------

std::optional<double> map_size_class_area(std::string_view size_class) {
    // Stands in for a measured area when an override names a class. An unknown word gives no area,
    // which map_fit_tier treats as a neutral fit.
    if (size_class == "small") return 50000.0;
    if (size_class == "medium") return 130000.0;
    if (size_class == "large") return 230000.0;
    return std::nullopt;
}

// Counts the columns flagged dry in a navigation cache, after checking that the cache belongs to
// the given map digest. Each failed check returns nothing, so a caller sees either a full count or
// no area. The header is read as magic at byte 0, version at 8, the two dimensions at 10 and 12,
// digest at 16 and compressed length at 36, with little-endian numbers.
std::optional<double> navigation_cache_area(std::string_view bytes,
                                            std::span<const std::uint8_t> map_digest) {
    // Later reads reach up to byte 39 without further bounds checks, so this test has to come
    // first.
    if (bytes.size() < NAV_HEADER_BYTES) return std::nullopt;
    static constexpr char MAGIC[8] = {'Q', 'K', 'N', 'A', 'V', '0', '1', '\0'};
    if (!std::equal(MAGIC, MAGIC + 8, bytes.begin())) return std::nullopt;
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    // A cache left behind by a replaced map, or one cut short or padded, says nothing about
    // the map file that is here now.
    if (u16(8) != static_cast<std::size_t>(bots::nav::CACHE_VERSION)) return std::nullopt;
    if (map_digest.size() != 16 ||
        !std::equal(map_digest.begin(), map_digest.end(), bytes.begin() + 16,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return std::nullopt;
    if (u32(36) != bytes.size() - NAV_HEADER_BYTES) return std::nullopt;
    // The product sizes the buffer below, so a zero or oversized grid is refused before anything
    // is allocated. Dimensions of 4 and 3 give 12 columns and a 36-byte body.
    const std::size_t columns = u16(10) * u16(12);
    if (columns == 0 || columns > static_cast<std::size_t>(FULL_MAP_AREA)) return std::nullopt;
    // Only the first three per-column arrays are needed; the rest is never inflated.
    std::string body(3 * columns, '\0');
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + NAV_HEADER_BYTES));
    stream.avail_in = static_cast<uInt>(bytes.size() - NAV_HEADER_BYTES);
    stream.next_out = reinterpret_cast<Bytef*>(body.data());
    stream.avail_out = static_cast<uInt>(body.size());
    // Inflating stops once the buffer is full, even with compressed input left over. When the
    // input runs out early, zlib reports a buffer error for lack of progress, which ends the loop
    // and is rejected below.
    int status = Z_OK;
    while (status == Z_OK && stream.avail_out > 0) status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = body.size() - stream.avail_out;
    inflateEnd(&stream);
    if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
    // A stream may end properly and still be too short; counting then would take untouched zero
    // bytes for columns that are not dry.
    if (produced < 3 * columns) return std::nullopt;
    std::size_t dry = 0;
    // The third array holds the flags, one byte per column. With 12 columns it covers bytes 24 to
    // 35, and each byte with bit value 2 set adds one to the area.
    for (std::size_t i = 2 * columns; i < 3 * columns; ++i)
        if (static_cast<unsigned char>(body[i]) & 2u) ++dry;
    return static_cast<double>(dry);
}

// Finds the cache and the map file for a name, and measures the area unless both files still have
// the size and modification time of the remembered entry. If either file cannot be examined, the
// result is empty and nothing is remembered, so a later call tries again.
std::optional<double> map_playable_area(const std::filesystem::path& maps_root,
                                        std::string_view map_name) {
    const std::filesystem::path path = bots::nav::cache_path(maps_root, map_name);
    // Just the last path component of the name is used, and its suffix is removed before being
    // added back, so "arena" and "arena.vxl" lead to the same file.
    const std::filesystem::path map_path =
        maps_root /
        (strip_vxl(std::filesystem::path(std::string(map_name)).filename().string()) + ".vxl");
    std::error_code error;
    const auto status_time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    const auto map_time = std::filesystem::last_write_time(map_path, error);
    if (error) return std::nullopt;
    const auto map_size = std::filesystem::file_size(map_path, error);
    if (error) return std::nullopt;
    const auto nanoseconds = [](auto time) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch())
            .count();
    };
    const std::int64_t mtime = nanoseconds(status_time);
    const std::int64_t map_mtime = nanoseconds(map_time);
    auto& memo = area_memo();
    if (auto found = memo.find(path.string());
        found != memo.end() && found->second.mtime == mtime && found->second.size == size &&
        found->second.map_mtime == map_mtime && found->second.map_size == map_size)
        return found->second.area;
    std::optional<double> area;
    // Neither a cache larger than the reader accepts nor an oversized map file is read.
    if (size <= bots::nav::MAX_CACHE_FILE_BYTES && map_size <= vrnlib::MAX_VXL_FILE_BYTES) {
        const auto read = [](const std::filesystem::path& file) -> std::optional<std::string> {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (!in && !in.eof()) return std::nullopt;
            return text.str();
        };
        const auto cache = read(path);
        const auto map = read(map_path);
        // The digest is computed from the map bytes just read, which ties the cache to the map's
        // content and not to its name or date.
        if (cache && map) area = navigation_cache_area(*cache, bots::nav::source_digest(*map));
    }
    // The entry dropped is the one with the lowest path in sort order, not the oldest. That costs
    // at most a new measurement later.
    if (memo.size() >= AREA_MEMO_LIMIT) memo.erase(memo.begin());
    // An empty area is stored too, so a cache that failed its checks is not read again until one
    // of the two files changes.
    memo[path.string()] = AreaMemo{mtime, size, area, map_mtime, map_size};
    return area;
}

// Grades a map's area against the lobby: 0 is a good fit, 1 acceptable or unknown, 2 poor. With 16
// players at 5000 each the ideal is 80000, provided that lies between min_area and FULL_MAP_AREA.
// An area of 50000 then gives a ratio of 1.6 and tier 0, while 250000 gives 3.125 and tier 2.
int map_fit_tier(std::optional<double> area, double players, double per_player, double min_area) {
    if (!area || !(*area > 0.0)) return 1;
    const double ideal = std::max(min_area, std::min(FULL_MAP_AREA, players * per_player));
    // A configured zero leaves no ideal to compare with: every map is acceptable.
    if (!(ideal > 0.0)) return 1;
    // Taking the larger of the two quotients treats too big and too small alike: half the ideal
    // and twice the ideal both give 2.0.
    const double ratio = std::max(*area / ideal, ideal / *area);
    if (ratio <= 1.75) return 0;
    if (ratio <= 3.0) return 1;
    return 2;
}

// --- construction ---------------------------------------------------------------------------

VoteManager::VoteManager(KelvarnServer& server) : monotonic(&monotonic_seconds), server_(server) {
    const ServerConfig& config = server_.config;
    const std::filesystem::path maps(config.maps_path);
    std::vector<std::string> discovered;
    std::error_code error;
    // The error_code forms are used so that a missing or unreadable maps folder ends the loop
    // instead of throwing out of the constructor.
    for (std::filesystem::directory_iterator it(maps, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error)) continue;
        const std::string file = it->path().filename().string();
        if (file.size() <= 4 || text::to_lower(file.substr(file.size() - 4)) != ".vxl") continue;
        discovered.push_back(file.substr(0, file.size() - 4));
    }
    std::sort(discovered.begin(), discovered.end(),
              [](const auto& a, const auto& b) { return folded(a) < folded(b); });
    // A configured rotation keeps its own order but takes the spelling found on disk. Entries
    // without a file are gathered into a single warning. With no rotation, the sorted folder
    // listing is used as it is.
    if (!config.map_rotation.empty()) {
        std::vector<std::string> missing;
        for (const std::string& wanted : config.map_rotation) {
            auto found = std::find_if(discovered.begin(), discovered.end(),
                                      [&](const auto& name) { return same_name(name, wanted); });
            if (found == discovered.end()) {
                missing.push_back(wanted);
            } else {
                available_maps.push_back(*found);
            }
        }
        if (!missing.empty())
            log().warning("Ignoring unavailable lobby maps: %s",
                          log_text(text::join(missing, ", ")));
    } else {
        available_maps = discovered;
    }
    if (config.map_rotation_shuffle && available_maps.size() >= 2) {
        std::mt19937 rng{std::random_device{}()};
        std::shuffle(available_maps.begin(), available_maps.end(), rng);
    }
    // Measures each map now and fills areas_, so that ranking candidates later finds the areas in
    // memory instead of reading and inflating files during play.
    for (const std::string& name : available_maps) map_area(name);
}

VoteManager::~VoteManager() {
    // Cancelling ends the outstanding waits. The update handler also holds a weak reference to
    // alive_, which covers a completion that was already queued when the manager went away.
    if (map_signal_) map_signal_->cancel();
    if (update_timer_) update_timer_->cancel();
}

// Looks for an area in three places: the areas_ memo, the configured overrides, then the map's
// files. The result, an empty one included, is kept under the folded name, and later calls return
// it without looking at the disk.
std::optional<double> VoteManager::map_area(std::string_view name) {
    const std::string key = folded(name);
    if (auto found = areas_.find(key); found != areas_.end()) return found->second;
    std::optional<double> area;
    for (const auto& [map, value] : server_.config.map_size_overrides) {
        // The first matching override decides, even when its class word is unknown: the area is
        // then stored as empty and the files are not measured.
        if (!same_name(map, name)) continue;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            area = static_cast<double>(*number);
        } else {
            area = map_size_class_area(std::get<std::string>(value));
        }
        areas_[key] = area;
        return area;
    }
    try {
        area = map_playable_area(server_.config.maps_path, name);
    } catch (const std::exception&) {
        area.reset();
    }
    areas_[key] = area;
    return area;
}

// --- eligibility ----------------------------------------------------------------------------

bool VoteManager::_registered(const PlayerPtr& player) const {
    // Compares the player object as well as the id, so an old pointer does not pass once its id
    // belongs to another player.
    return player && server_.players.get(player->id) == player;
}

bool VoteManager::_eligible(const PlayerPtr& player) const {
    if (!_registered(player) || player->is_bot || player->connection == nullptr) return false;
    // The player's connection pointer is matched against the server's list before in_game is read.
    // A connection that is no longer listed counts as not eligible.
    for (const auto& connection : server_.connections)
        if (connection.get() == player->connection) return connection->in_game;
    return false;
}

// The optional id leaves out a player who is departing but may still be in the server's list.
std::vector<int> VoteManager::_eligible_ids(std::optional<int> without) const {
    std::vector<int> ids;
    for (const PlayerPtr& player : server_.players) {
        if (without && player->id == *without) continue;
        if (_eligible(player)) ids.push_back(player->id);
    }
    return ids;
}

// Works out how many yes votes pass a kick. One eligible player is taken off, since the target
// cannot vote, and the share of the rest is rounded up. With 8 eligible players and a share of
// 0.5, 7 voters give 3.5 and so 4 votes. The count is taken afresh at each call, so the threshold
// moves as players join and leave.
int VoteManager::_needed() const {
    const int eligible = static_cast<int>(_eligible_ids().size());
    const int voters = std::max(1, eligible - 1);
    double share = 0.5;
    const RuleValue rule = server_.config.game_rules.get("RULE_VOTES_REQUIRED_FOR_KICK");
    if (const auto* real = std::get_if<double>(&rule)) share = *real;
    // The small subtraction keeps floating-point noise from adding a vote: 100 voters at 0.07
    // multiply to slightly more than 7, which would otherwise round up to 8. The outer maximum
    // keeps a zero share from passing a kick with no votes.
    return std::max(1, static_cast<int>(std::ceil(voters * share - 1e-9)));
}

// Sets a cooldown while bounding the table. A new key arriving at the limit pushes out the entry
// that ends soonest: with limit 2 and a ending at 50, b at 30, adding c removes b. Renewing an
// existing key evicts nothing.
void record_kick_cooldown(std::map<std::string, double>& cooldowns, const std::string& key,
                          double ends, std::size_t limit) {
    if (!cooldowns.contains(key) && cooldowns.size() >= limit && !cooldowns.empty()) {
        cooldowns.erase(
            std::min_element(cooldowns.begin(), cooldowns.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    cooldowns[key] = ends;
}

// Prefers the network host over the player id, so reconnecting under a new id does not shed the
// cooldown. The "ip:" prefix keeps host keys apart from plain ids, and forget_player erases just
// the id form.
std::string VoteManager::_cooldown_key(const Player& starter) const {
    if (starter.connection != nullptr && starter.connection->peer() != nullptr) {
        const std::string key = address_host(starter.connection->peer(), &server_);
        if (bannable_key(key)) return "ip:" + key;
    }
    return std::to_string(starter.id);
}

// --- packets --------------------------------------------------------------------------------

packets::GenericVoteMessage VoteManager::_packet(int message_type) const {
    // Builds the packet for each stage of a ballot from the current state, so it has to be called
    // before _clear_active. Tallies come from votes, not from the yes and no sets, which are
    // filled for kick ballots alone.
    packets::GenericVoteMessage packet;
    packet.message_type = message_type;
    packet.allow_revote = 1;
    packet.can_vote = message_type == VOTE_CLOSED ? 0 : 1;
    std::vector<int> counts(candidates.size(), 0);
    for (const auto& [id, index] : votes)
        if (index >= 0 && static_cast<std::size_t>(index) < counts.size()) ++counts[index];
    if (kind == "kick") {
        packet.player_id = starter_id.value_or(packets::SERVER_PLAYER_ID);
        packet.title = votes::_retail_localised_text("VOTE_TO_KICK_TITLE");
        packet.description = votes::_retail_vote_text(
            "VOTE_TO_KICK_DESCRIPTION",
            {target_name, std::string(kick_reason_row(kick_reason).string_id), starter_name}, {1});
        // Clients see these two localised texts, not the strings held in candidates. Their order
        // must match the indices used by cast: 0 for yes, 1 for no.
        const std::string_view wire[] = {"KICK_YES", "KICK_NO"};
        for (std::size_t i = 0; i < candidates.size() && i < 2; ++i)
            packet.candidates.push_back(
                {votes::_retail_localised_text(wire[i]), std::min(counts[i], 255)});
        // The result text exists just while _resolve_kick broadcasts the close, and it replaces
        // the question as the title.
        if (message_type == VOTE_CLOSED && kick_result_text_) packet.title = *kick_result_text_;
    } else {
        packet.player_id = packets::SERVER_PLAYER_ID;
        packet.title = votes::_retail_localised_text("VOTE_MAP_TITLE");
        packet.description = votes::_retail_localised_text("VOTE_MAP_DESCRIPTION");
        for (std::size_t i = 0; i < candidates.size(); ++i)
            packet.candidates.push_back(
                {votes::_retail_dynamic_text(candidates[i]), std::min(counts[i], 255)});
    }
    return packet;
}

void VoteManager::_broadcast(int message_type) {
    const auto bytes = _packet(message_type).generate();
    server_.broadcast(bytes);
}

// Limits how often tallies go out. The first change is sent at once; changes within
// VOTE_UPDATE_INTERVAL of the last send share one delayed packet. If the interval were 1 second
// and the last send at 10.0, a vote at 10.3 would start a 0.7 second wait and a vote at 10.5 would
// ride along with it.
void VoteManager::_broadcast_update() {
    if (update_pending_) return;
    const double now = monotonic();
    // The last condition handles a clock reading earlier than the previous send; without it the
    // wait would grow by the size of the step back.
    if (!last_update_at_ || now - *last_update_at_ >= VOTE_UPDATE_INTERVAL ||
        now < *last_update_at_) {
        last_update_at_ = now;
        _broadcast(VOTE_UPDATE);
        return;
    }
    update_pending_ = true;
    const double wait = std::max(0.0, *last_update_at_ + VOTE_UPDATE_INTERVAL - now);
    update_timer_ = std::make_shared<asio::steady_timer>(server_.executor);
    update_timer_->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(wait)));
    update_timer_->async_wait([this, alive = std::weak_ptr<bool>(alive_),
                               timer = update_timer_](const std::error_code& error) {
        // The lifetime check has to precede the comparison, which reads a member through this.
        // Comparing timers rejects a wait that had already completed when _clear_active cancelled
        // it, since such a completion arrives without an error and could otherwise send for a
        // newer ballot.
        if (error || alive.expired() || timer != update_timer_) return;
        _send_pending_update();
    });
}

void VoteManager::_send_pending_update() {
    // The flag is lowered even when no ballot is open, so that a leftover wait cannot block
    // updates of the next one. The packet is built at this moment and so carries all votes cast
    // during the wait.
    if (!std::exchange(update_pending_, false) || !active) return;
    last_update_at_ = monotonic();
    _broadcast(VOTE_UPDATE);
}

// Ends a ballot, and also gives the start methods a blank slate. It leaves next_map, the names and
// the kick reason alone, but empties ids and votes, so resolvers must broadcast and copy what they
// need beforehand.
void VoteManager::_clear_active() {
    // A closed ballot owes no update: its VOTE_CLOSED carried the final counts.
    update_pending_ = false;
    last_update_at_.reset();
    if (update_timer_) update_timer_->cancel();
    update_timer_.reset();
    active = false;
    kind.clear();
    target_id.reset();
    starter_id.reset();
    yes.clear();
    no.clear();
    candidates.clear();
    votes.clear();
}

void VoteManager::_fire_map_signal() {
    if (map_signal_) map_signal_->cancel();
}

// --- shared operations ----------------------------------------------------------------------

bool VoteManager::_expire_if_due(std::optional<double> now) {
    // A ballot can run out on either of two clocks: the monotonic deadline, or the caller's now
    // measured from opened_at. The two are not comparable with each other, so now must be on the
    // same scale as the value given when the ballot was started.
    if (!active) return false;
    double duration = kind == "map" ? MAP_VOTE_DURATION : VOTE_DURATION;
    const bool due = monotonic() >= deadline || (now && *now - opened_at >= duration);
    if (!due) return false;
    if (kind == "map") {
        _resolve_map();
    } else {
        // A kick that runs out of time can still pass, because the threshold is worked out again
        // and may have dropped since the last vote.
        _resolve_kick(static_cast<int>(yes.size()) >= _needed());
    }
    return true;
}

void VoteManager::tick(std::optional<double> now) {
    _expire_if_due(now);
}

void VoteManager::reveal_to(Connection& connection) {
    // Expiring first avoids showing a finished ballot to a newcomer. Otherwise the start packet
    // carries the tallies reached so far.
    _expire_if_due();
    if (!active) return;
    connection.send(_packet(VOTE_START).generate(), true);
}

// Turns the text sent by a client back into an index by rebuilding the packet and comparing names,
// so it accepts exactly the texts that clients were shown. With no match the index stays -1, which
// _cast_index ignores.
void VoteManager::cast_wire_candidate(const PlayerPtr& voter, std::string_view candidate) {
    if (!active) return;
    const auto packet = _packet(VOTE_UPDATE);
    int index = -1;
    for (std::size_t i = 0; i < packet.candidates.size(); ++i) {
        if (packet.candidates[i].name == candidate) {
            index = static_cast<int>(i);
            break;
        }
    }
    _cast_index(voter, index);
}

void VoteManager::cast(const PlayerPtr& voter, bool yes_vote) {
    _cast_index(voter, yes_vote ? 0 : 1);
}

// Shared path for both kinds of ballot. A voter may change their mind, as the new index overwrites
// the old one, while a repeat of the same choice is dropped before it causes any traffic. A kick
// closes early only on success; a map ballot closes early once there are as many votes as eligible
// players.
void VoteManager::_cast_index(const PlayerPtr& voter, int index) {
    _expire_if_due();
    if (!active || index < 0 || static_cast<std::size_t>(index) >= candidates.size()) return;
    if (!voter || (kind == "kick" && target_id && voter->id == *target_id)) return;
    if (!_registered(voter) || !_eligible(voter)) return;
    if (auto found = votes.find(voter->id); found != votes.end() && found->second == index) return;
    votes[voter->id] = index;
    if (kind == "kick") {
        // An id sits in one of the two sets at most, so a changed vote has to leave the other set.
        if (index == 0) {
            yes.insert(voter->id);
            no.erase(voter->id);
        } else {
            no.insert(voter->id);
            yes.erase(voter->id);
        }
    }
    _broadcast_update();
    if (kind == "kick") {
        if (static_cast<int>(yes.size()) >= _needed()) _resolve_kick(true);
    } else if (votes.size() >= _eligible_ids().size()) {
        _resolve_map();
    }
}

void VoteManager::cancel(bool by_starter, std::optional<double> now) {
    if (!active) return;
    if (kind == "kick") {
        if (by_starter) {
            const double at = now.value_or(wall_clock_seconds());
            double cooldown = server_.config.votekick_cancelled_cooldown_seconds;
            if (!std::isfinite(cooldown)) cooldown = CANCELLED_VOTE_COOLDOWN;
            // Overwrites the cooldown recorded when the ballot started, using the key saved then,
            // so the starter's withdrawal is charged the cancellation period instead of the normal
            // one.
            cooldowns_[starter_cooldown_key_] = at + cooldown;
            _resolve_kick(false, true);
        } else {
            _resolve_kick(false);
        }
        return;
    }
    // No map was chosen: the closed panel keeps the plain title.
    const std::optional<std::string> staged = next_map;
    next_map.reset();
    _broadcast(VOTE_CLOSED);
    next_map = staged;
    _clear_active();
    _fire_map_signal();
}

// Removes a departing player from votes and cooldowns. A kick ballot cannot go on without its
// target or its starter, so it is closed as unsuccessful. For a map ballot, the departure may
// leave only players who have voted, which resolves it.
void VoteManager::forget_player(int player_id) {
    cooldowns_.erase(std::to_string(player_id));
    if (active &&
        ((target_id && *target_id == player_id) || (starter_id && *starter_id == player_id))) {
        cancel(false);
        return;
    }
    const bool had_vote = votes.erase(player_id) > 0;
    yes.erase(player_id);
    no.erase(player_id);
    if (had_vote && active) _broadcast_update();
    if (active && kind == "map") {
        const auto remaining = _eligible_ids(player_id);
        // all_of is true for an empty list, so without this return the last eligible player
        // leaving would settle the ballot on the spot.
        if (remaining.empty()) return;
        const bool all_voted = std::all_of(remaining.begin(), remaining.end(),
                                           [&](int id) { return votes.contains(id); });
        if (all_voted) _resolve_map();
    }
}

// --- kick ballots ---------------------------------------------------------------------------

void VoteManager::_deny(const PlayerPtr& starter, const PlayerPtr& target,
                        const std::string& string_id, const std::vector<std::string>& parameters) {
    // Tells the starter why the kick was refused. A failed send is logged and swallowed, so the
    // refusal itself still stands. The log entry is rate limited per source because a client can
    // trigger it repeatedly.
    try {
        starter->send(announcements::build_localised_overlay(string_id, parameters), true);
    } catch (const std::exception& error) {
        log().debug("kick denial %s not sent: %s", string_id, error.what());
    }
    log_limited(log(), LogLevel::INFO, log_source_of(*starter), "vote-kick-denied",
                CLIENT_LOG_LIMIT, "VOTE-KICK by %s against %s denied: %s", log_text(starter->name),
                log_text(target->name), string_id);
}

bool VoteManager::_is_mode_host(const Player& target) const {
    if (!server_.mode) return false;
    try {
        // An unset answer from the mode does not equal true, so it counts as not being host, as
        // does an exception.
        return server_.mode->is_host(target) == std::optional<bool>(true);
    } catch (const std::exception& error) {
        log().debug("kick host check failed: %s", error.what());
        return false;
    }
}

// Opens a kick ballot or explains the refusal. The checks run in a fixed order, so a request
// failing several of them gets the message of the first. Bad reasons and ineligible players are
// refused without a message. The now given here must share its scale with the stored cooldown
// ends.
bool VoteManager::start_kick(const PlayerPtr& starter, const PlayerPtr& target, int reason,
                             double now) {
    if (!target || reason < KICK_GRIEFING || reason > KICK_ABUSE) return false;
    if (!_registered(starter) || !_eligible(starter)) return false;
    // Expired entries are removed before the lookup below, so an entry found there is still
    // running and the table does not fill up with old ones.
    std::erase_if(cooldowns_, [now](const auto& entry) { return entry.second <= now; });
    const std::string key = _cooldown_key(*starter);
    if (starter->team == retail::TEAM_SPECTATOR) {
        _deny(starter, target, "KICK_DENIED_FOR_SPECTATOR");
        return false;
    }
    if (target == starter) {
        _deny(starter, target, "KICK_DENIED_REASON_SELF_KICK");
        return false;
    }
    if (_is_mode_host(*target)) {
        _deny(starter, target, "KICK_DENIED_REASON_KICK_HOST");
        return false;
    }
    if (active) {
        _deny(starter, target, "KICK_DENIED_REASON_VOTE_IN_PROGRESS");
        return false;
    }
    if (auto found = cooldowns_.find(key); found != cooldowns_.end()) {
        // Rounds up to whole seconds so that the message does not promise too short a wait: an end
        // at 100.0 seen at 57.4 leaves 42.6 and is reported as 43.
        const auto remaining =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(found->second - now)));
        _deny(starter, target, "KICK_DENIED_REASON_VOTE_TOO_SOON", {std::to_string(remaining)});
        return false;
    }
    if (server_.team(starter->team) != nullptr) {
        // Counts human players on the starter's team, the starter included. The minimum applies
        // only when the team number resolves to a team.
        std::int64_t humans = 0;
        for (const PlayerPtr& player : server_.players)
            if (!player->is_bot && player->team == starter->team) ++humans;
        if (humans < server_.config.votekick_min_team_players) {
            _deny(starter, target, "KICK_NOT_ENOUGH_PLAYERS");
            return false;
        }
    }
    if (!_registered(target) || !_eligible(target)) return false;

    _clear_active();
    active = true;
    kind = "kick";
    target_id = target->id;
    starter_id = starter->id;
    candidates = {"Kick " + target->name, "Keep"};
    kick_reason = reason;
    target_name = votes::vote_safe_name(target->name);
    starter_name = votes::vote_safe_name(starter->name);
    kick_result_text_.reset();
    // The starter's yes is entered in both votes and yes, which must agree. The threshold is not
    // tested here; that happens with the next cast or at expiry.
    votes[starter->id] = 0;
    yes.insert(starter->id);
    opened_at = now;
    deadline = monotonic() + VOTE_DURATION;
    starter_cooldown_key_ = key;
    double cooldown = server_.config.votekick_cooldown_seconds;
    // A cooldown that is NaN or infinite would never compare as over and would stay in the table,
    // so the built-in period replaces it.
    if (!std::isfinite(cooldown)) cooldown = VOTE_COOLDOWN;
    // Charged when the ballot opens, whatever its outcome.
    record_kick_cooldown(cooldowns_, key, now + cooldown);
    _broadcast(VOTE_START);
    log().info("VOTE-KICK started by %s against %s (reason %d)", log_text(starter->name),
               log_text(target->name), reason);
    return true;
}

// Closes a kick ballot in a strict order: choose the result text, broadcast it, copy the counts
// and the code, clear the state, then act on the target. A vote that passed after its target left
// is reported as unsuccessful.
void VoteManager::_resolve_kick(bool passed, bool cancelled) {
    const PlayerPtr target = target_id ? server_.players.get(*target_id) : nullptr;
    const bool kicked = passed && target != nullptr;
    const std::string reason_id(kick_reason_row(kick_reason).string_id);
    if (kicked) {
        kick_result_text_ = votes::_retail_vote_text("VOTE_KICK_SUCCESSFUL",
                                                     {target_name, starter_name, reason_id}, {2});
    } else if (cancelled) {
        kick_result_text_ =
            votes::_retail_vote_text("VOTE_KICK_CANCELLED", {target_name, starter_name});
    } else {
        kick_result_text_ =
            votes::_retail_vote_text("VOTE_KICK_UNSUCCESSFUL", {starter_name, target_name});
    }
    _broadcast(VOTE_CLOSED);
    kick_result_text_.reset();
    const std::string name = target ? target->name : "?";
    const auto yes_count = static_cast<int>(yes.size());
    const auto no_count = static_cast<int>(no.size());
    const int code = kick_reason_row(kick_reason).disconnect;
    // Clearing comes before the disconnect, so if that leads back into forget_player there is no
    // ballot left naming this target and no second close is sent.
    _clear_active();
    if (!kicked) {
        log().info("VOTE-KICK failed against %s (%d yes / %d no)", log_text(name), yes_count,
                   no_count);
        return;
    }
    log().info("VOTE-KICK PASSED - kicking %s", log_text(name));
    if (target->connection != nullptr && target->connection->peer() != nullptr) {
        const std::string key = address_host(target->connection->peer(), &server_);
        if (bannable_key(key)) {
            // match_kick_order_ lists each key of match_kicks_ once, oldest first, and the front
            // is dropped at the limit. A host kicked again gets the new code but keeps its old
            // place in the queue.
            if (!match_kicks_.contains(key)) {
                if (match_kick_order_.size() >= MAX_KICK_RECORDS) {
                    match_kicks_.erase(match_kick_order_.front());
                    match_kick_order_.pop_front();
                }
                match_kick_order_.push_back(key);
            }
            match_kicks_[key] = code;
        }
    }
    try {
        target->disconnect(static_cast<std::uint32_t>(code));
    } catch (const std::exception& error) {
        log().debug("vote-kick disconnect failed: %s", error.what());
    }
}

// Looks up the disconnect code for a host kicked since the last clear. The key is the bare host
// form, without the "ip:" prefix of the cooldown keys.
std::optional<int> VoteManager::match_kick_reason(const std::string& key) const {
    auto found = match_kicks_.find(key);
    if (found == match_kicks_.end()) return std::nullopt;
    return found->second;
}

void VoteManager::clear_match_kicks() {
    match_kicks_.clear();
    match_kick_order_.clear();
}

// --- next-map ballots -----------------------------------------------------------------------

void VoteManager::note_map_played(std::string_view map_name) {
    const std::string name(text::strip(map_name));
    if (name.empty()) return;
    // Repeated notes for the map still being played add nothing. This matters because
    // ensure_map_vote notes the current map each time it prepares a ballot.
    if (!map_history.empty() && same_name(map_history.back(), name)) return;
    map_history.push_back(name);
    while (map_history.size() > MAP_HISTORY_LIMIT) map_history.pop_front();
}

// Bots count by a configurable weight: 4 humans and 6 bots at 0.5 make a lobby of 7. A weight that
// is not finite falls back to 1, since it would spoil the sum and the size fit.
double VoteManager::lobby_size() const {
    double weight = server_.config.map_vote_bot_weight;
    if (!std::isfinite(weight)) weight = 1.0;
    double size = 0.0;
    for (const PlayerPtr& player : server_.players) size += player->is_bot ? weight : 1.0;
    return size;
}

// Narrows available_maps to those suited to the default mode, keeping their order. A configured
// rotation is kept apart from maps the catalogue marks invalid for the mode; without a rotation,
// the mode's own list or else the retail pool decides. When the filter would leave nothing, the
// full list is returned so a ballot can still be held.
std::vector<std::string> VoteManager::_mode_available_maps() {
    const std::string mode = world::canonical_mode_code(server_.config.default_mode);
    // The catalogue check looks for "ctf" when the mode is "cctf", while the pool lookup further
    // down still uses the unmapped code.
    const std::string retail_code = mode == "cctf" ? "ctf" : mode;
    const std::filesystem::path maps(server_.config.maps_path);
    if (!server_.config.map_rotation.empty()) {
        const auto catalogue = world::retail_map_catalogue(maps);
        std::vector<std::string> kept;
        std::vector<std::string> dropped;
        for (const std::string& name : available_maps) {
            bool invalid = false;
            if (catalogue) {
                auto entry = catalogue->find(folded(name));
                if (entry != catalogue->end() && entry->second.is_object()) {
                    auto modes = entry->second.find("invalid_modes");
                    if (modes != entry->second.end() && modes->is_array()) {
                        for (const auto& code : *modes)
                            if (code.is_string() && code.get<std::string>() == retail_code)
                                invalid = true;
                    }
                }
            }
            (invalid ? dropped : kept).push_back(name);
        }
        // The same set of dropped maps is reported once in a row, not at each ballot.
        if (!dropped.empty() && dropped != last_invalid_warning_) {
            last_invalid_warning_ = dropped;
            log().warning("Rotation maps retail marks invalid for mode %s skipped: %s", mode,
                          log_text(text::join(dropped, ", ")));
        }
        return kept.empty() ? available_maps : kept;
    }
    std::optional<std::vector<std::string>> stock;
    if (server_.mode) stock = server_.mode->stock_maps();
    const std::vector<std::string> playlist = stock ? *stock : world::retail_mode_pool(maps, mode);
    if (playlist.empty()) return available_maps;
    std::vector<std::string> kept;
    for (const std::string& name : available_maps) {
        for (const std::string& listed : playlist) {
            if (same_name(listed, name)) {
                kept.push_back(name);
                break;
            }
        }
    }
    return kept.empty() ? available_maps : kept;
}

// Orders maps from most to least suitable and leaves out the current one. Rotation order is the
// base; player caps, recent play and size fit are laid over it as sort keys. Nothing else is
// removed, so even a recent or overfull map can be offered when there is little choice.
std::vector<std::string> VoteManager::rank_map_candidates(std::vector<std::string> available,
                                                          std::string_view current) {
    auto at = std::find_if(available.begin(), available.end(),
                           [&](const auto& name) { return same_name(name, current); });
    // Turns the list so that it begins after the current map: with A, B, C, D and B current it
    // becomes C, D, A, B, and the next step removes B. If the current map is not listed, the order
    // stays as it is.
    if (at != available.end()) {
        std::vector<std::string> rotated(at + 1, available.end());
        rotated.insert(rotated.end(), available.begin(), at);
        available = std::move(rotated);
    }
    std::erase_if(available, [&](const auto& name) { return same_name(name, current); });

    std::map<std::string, int> recency;
    const std::int64_t recent_limit = server_.config.map_vote_recent_exclude;
    if (recent_limit > 0) {
        int rank = 0;
        for (auto it = map_history.rbegin(); it != map_history.rend(); ++it) {
            if (same_name(*it, current)) continue;
            const std::string key = folded(*it);
            // Only the newest play of a map counts, so the limit covers distinct maps and not
            // history entries.
            if (recency.contains(key)) continue;
            recency[key] = rank++;
            if (static_cast<std::int64_t>(recency.size()) >= recent_limit) break;
        }
    }
    std::int64_t humans = 0;
    for (const PlayerPtr& player : server_.players)
        if (!player->is_bot) ++humans;
    std::shared_ptr<const world::RetailCatalogue> catalogue;
    if (server_.config.map_vote_retail_max_players)
        catalogue = world::retail_map_catalogue(std::filesystem::path(server_.config.maps_path));
    const double lobby = lobby_size();

    // The comparison below reads the fields in this order, each one mattering only when those
    // before it are equal. Lower is better throughout.
    struct Ranked {
        int over_cap;
        int recent_flag;
        int recent_rank;
        int fit;
        std::size_t position;
        std::string name;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < available.size(); ++i) {
        const std::string& name = available[i];
        int over_cap = 0;
        if (catalogue) {
            auto entry = catalogue->find(folded(name));
            if (entry != catalogue->end() && entry->second.is_object()) {
                auto cap = entry->second.find("max_players");
                // Only human players are held against the cap, and a map whose cap equals their
                // number still fits.
                if (cap != entry->second.end() && cap->is_number() && !cap->is_boolean() &&
                    cap->get<double>() < static_cast<double>(humans))
                    over_cap = 1;
            }
        }
        auto recent = recency.find(folded(name));
        const int fit =
            server_.config.map_vote_size_fit
                ? map_fit_tier(map_area(name), lobby, server_.config.map_vote_area_per_player,
                               server_.config.map_vote_min_area)
                : 0;
        // The rank is negated so that, among recent maps, the one played longest ago comes first:
        // ranks 0, 1 and 2 become 0, -1 and -2. Maps not played recently have flag 0 and precede
        // them all.
        ranked.push_back({over_cap, recent != recency.end() ? 1 : 0,
                          recent != recency.end() ? -recent->second : 0, fit, i, name});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return std::tie(a.over_cap, a.recent_flag, a.recent_rank, a.fit, a.position) <
               std::tie(b.over_cap, b.recent_flag, b.recent_rank, b.fit, b.position);
    });
    std::vector<std::string> out;
    for (auto& entry : ranked) out.push_back(std::move(entry.name));
    return out;
}

// Opens a map ballot with the three best-ranked maps. A map already waiting in next_map blocks it,
// so a decided result is not voted on again until consume_next_map has taken it.
bool VoteManager::ensure_map_vote(double now) {
    if (active || next_map) return false;
    const std::string current = server_.config.default_map;
    note_map_played(current);
    const auto ranked = rank_map_candidates(_mode_available_maps(), current);
    if (ranked.empty()) return false;
    std::vector<std::string> top(ranked.begin(),
                                 ranked.begin() + std::min<std::size_t>(3, ranked.size()));
    return start_map_vote(top, now);
}

bool VoteManager::ensure_round_end_map_vote(double now) {
    if (active && kind == "map") return false;
    // Only one ballot can be open, so a running kick vote is closed as unsuccessful to make room
    // for the map vote.
    if (active && kind == "kick") cancel(false, now);
    return ensure_map_vote(now);
}

// Cleans the proposed names and opens a ballot with up to three of them, returning false without
// touching any state if none is usable. When available_maps is not empty, a name must match one of
// its entries and takes that spelling, so "ARENA.vxl" becomes "Arena" if that is how the map is
// listed.
bool VoteManager::start_map_vote(const std::vector<std::string>& raw, double now) {
    if (active) return false;
    std::vector<std::string> chosen;
    for (const std::string& candidate : raw) {
        std::string name(text::strip(candidate));
        if (name.empty() || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            continue;
        name = strip_vxl(name);
        if (!votes::valid_dynamic_text(name)) continue;
        if (!available_maps.empty()) {
            auto found = std::find_if(available_maps.begin(), available_maps.end(),
                                      [&](const auto& map) { return same_name(map, name); });
            if (found == available_maps.end()) continue;
            name = *found;
        }
        // Checked after the spelling is settled, so two forms of one name do not take up two
        // places.
        if (std::any_of(chosen.begin(), chosen.end(),
                        [&](const auto& other) { return same_name(other, name); }))
            continue;
        chosen.push_back(name);
        if (chosen.size() == 3) break;
    }
    if (chosen.empty()) return false;
    _clear_active();
    active = true;
    kind = "map";
    candidates = chosen;
    next_map.reset();
    opened_at = now;
    deadline = monotonic() + MAP_VOTE_DURATION;
    // Wakes waiters of an earlier ballot before its timer is replaced. They resume after the
    // serial below has moved on and so return no result.
    _fire_map_signal();
    map_signal_ = std::make_shared<asio::steady_timer>(server_.executor);
    // The timer serves as a signal: with its expiry at the far end of time, a wait on it ends by
    // cancellation, or when wait_for_map_result sets a nearer time.
    map_signal_->expires_at(asio::steady_timer::time_point::max());
    ++map_ballot_serial_;
    _broadcast(VOTE_START);
    log().info("MAP VOTE opened: %s", log_text(text::join(chosen, ", ")));
    return true;
}

void VoteManager::_resolve_map() {
    if (candidates.empty()) {
        _clear_active();
        _fire_map_signal();
        return;
    }
    std::vector<int> counts(candidates.size(), 0);
    for (const auto& [id, index] : votes)
        if (index >= 0 && static_cast<std::size_t>(index) < counts.size()) ++counts[index];
    // The strict comparison gives ties to the earlier candidate: counts of 2, 3 and 3 choose the
    // second. With no votes at all the first candidate wins, so an expired ballot still yields a
    // map.
    std::size_t winner = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[winner]) winner = i;
    next_map = candidates[winner];
    try {
        announcements::broadcast_localised_overlay(server_, "MAP_VOTED_MESSAGE", {*next_map});
    } catch (const std::exception& error) {
        log().debug("map vote result announcement failed: %s", error.what());
    }
    auto closed = _packet(VOTE_CLOSED);
    closed.title = votes::_retail_localised_text("MAP_VOTED_MESSAGE", {*next_map});
    server_.broadcast(closed.generate());
    std::vector<std::string> shown;
    for (const int count : counts) shown.push_back(std::to_string(count));
    log().info("MAP VOTE selected %s (%s)", log_text(*next_map), text::join(shown, ", "));
    // next_map is set and the ballot cleared before the signal fires, so a woken waiter finds the
    // result and does not resolve again.
    _clear_active();
    _fire_map_signal();
}

// Suspends until the current map ballot ends or its deadline arrives, then returns the chosen map.
// With no map ballot open, it returns whatever next_map holds at once.
asio::awaitable<std::optional<std::string>> VoteManager::wait_for_map_result() {
    if (!active || kind != "map") co_return next_map;
    // The serial identifies this ballot across the suspension, and the local shared pointer keeps
    // its timer alive even if a new ballot replaces map_signal_.
    const std::uint64_t serial = map_ballot_serial_;
    std::shared_ptr<asio::steady_timer> signal = map_signal_;
    const double left = std::max(0.0, deadline - monotonic());
    if (signal) {
        // The signal fires early on a resolution; the deadline bounds the wait either way.
        signal->expires_at(asio::steady_timer::clock_type::now() +
                           std::chrono::duration_cast<asio::steady_timer::duration>(
                               std::chrono::duration<double>(left)));
        std::error_code ignored;
        // Cancellation is the normal way to be woken here, so its error is caught in a variable
        // instead of being thrown into the coroutine.
        co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (serial != map_ballot_serial_) co_return std::nullopt;
    // A ballot still open under the same serial has run out of time without a tick noticing, so
    // the waiter settles it itself.
    if (active && kind == "map") _resolve_map();
    co_return next_map;
}

std::optional<std::string> VoteManager::consume_next_map() {
    // Hands over the result and empties next_map in one step, so it is used once and
    // ensure_map_vote can open a ballot again.
    return std::exchange(next_map, std::nullopt);
}

}  // namespace kelvarn
