#pragma once

// The one ballot of the retail vote overlay: a kick ballot started from the client's kick menu,
// or the next-map ballot near the end of a round. At most one is open at a time. A passed kick
// keeps the target's client key out until the next match transition; a chosen map is staged
// for the round-end sequence, which changes to it at the scene boundary. Deadlines run on the
// monotonic clock, kick cooldowns on the wall clock the caller passes. Event-loop thread only.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;
using PlayerPtr = std::shared_ptr<Player>;

namespace packets {
struct GenericVoteMessage;
}

inline constexpr int VOTE_START = 0;
inline constexpr int VOTE_CAST = 1;
inline constexpr int VOTE_UPDATE = 2;
inline constexpr int VOTE_CLOSED = 3;

inline constexpr int KICK_GRIEFING = 0;
inline constexpr int KICK_HACKING = 1;
inline constexpr int KICK_ABUSE = 2;
inline constexpr int KICK_CANCEL = 3;

inline constexpr double VOTE_DURATION = 30.0;
inline constexpr double MAP_VOTE_DURATION = 10.0;
// Least seconds between two VOTE_UPDATE broadcasts: the changes of a vote in between reach the
// players together, in the one update that follows.
inline constexpr double VOTE_UPDATE_INTERVAL = 0.25;
inline constexpr double VOTE_COOLDOWN = 300.0;
inline constexpr double CANCELLED_VOTE_COOLDOWN = 45.0;
inline constexpr int KICK_MIN_TEAM_PLAYERS = 3;
inline constexpr std::size_t MAP_HISTORY_LIMIT = 16;
// Kick cooldowns and match kicks kept at most; past that the cooldown that ends first, and the
// oldest match kick, make room.
inline constexpr std::size_t MAX_KICK_RECORDS = 4096;

/// Sets `key`'s cooldown to end at `ends` (wall clock); a table already holding `limit` other
/// keys first drops the cooldown that ends first.
void record_kick_cooldown(std::map<std::string, double>& cooldowns, const std::string& key,
                          double ends, std::size_t limit = MAX_KICK_RECORDS);

inline constexpr double MAP_VOTE_AREA_PER_PLAYER = 8000.0;
inline constexpr double MAP_VOTE_MIN_AREA = 24000.0;
inline constexpr int MAP_VOTE_RECENT_EXCLUDE = 2;
inline constexpr double FULL_MAP_AREA = 262144.0;

/// The area of a size class ("small" 50000, "medium" 130000, "large" 230000), or none.
std::optional<double> map_size_class_area(std::string_view size_class);
/// Dry standable columns recorded in the map's navigation cache (`<map>.botnav` in
/// `maps_root`), or none when the cache is missing, short, of another kind or made for other
/// bytes than the map file `<map>.vxl` beside it. Remembered per file by the modification
/// times and sizes of both files.
std::optional<double> map_playable_area(const std::filesystem::path& maps_root,
                                        std::string_view map_name);
/// The dry columns of a navigation cache's bytes, or none; the flags are read only after the
/// version, the map's digest and the framed length check out.
std::optional<double> navigation_cache_area(std::string_view bytes,
                                            std::span<const std::uint8_t> map_digest);
/// 0 good, 1 acceptable, 2 poor fit of `area` for `players`; 1 without an area or when the
/// ideal area is 0.
int map_fit_tier(std::optional<double> area, double players, double per_player, double min_area);

class VoteManager {
  public:
    /// Discovers, shuffles and measures the map catalogue once.
    explicit VoteManager(KelvarnServer& server);
    VoteManager(const VoteManager&) = delete;
    VoteManager& operator=(const VoteManager&) = delete;
    ~VoteManager();

    // --- both kinds -----------------------------------------------------------------------
    /// Expires an overdue ballot, then sends an open one to the connection.
    void reveal_to(Connection& connection);
    /// Casts the first candidate whose wire name equals `candidate` exactly.
    void cast_wire_candidate(const PlayerPtr& voter, std::string_view candidate);
    /// Index 0 for yes, 1 for no.
    void cast(const PlayerPtr& voter, bool yes);
    /// Resolves a ballot that is due by the monotonic deadline or, with `now` (wall clock),
    /// by its duration since it opened.
    void tick(std::optional<double> now = std::nullopt);
    /// Closes the ballot without a result; `now` is the wall clock for the starter's cooldown.
    void cancel(bool by_starter = false, std::optional<double> now = std::nullopt);
    /// Drops a departing player before its id is reused.
    void forget_player(int player_id);

    // --- kick ballots ---------------------------------------------------------------------
    /// Opens a kick ballot (true) or refuses it, answering the refusals the client has a
    /// string for. `now` is the wall clock.
    bool start_kick(const PlayerPtr& starter, const PlayerPtr& target, int reason, double now);
    /// The disconnect reason stored for a client key vote-kicked in this match, or none.
    std::optional<int> match_kick_reason(const std::string& key) const;
    void clear_match_kicks();

    // --- next-map ballots -----------------------------------------------------------------
    /// Opens a map ballot of the ranked candidates unless a ballot is open or a map is staged.
    bool ensure_map_vote(double now);
    /// At the round's end: keeps an open map ballot, fails an open kick ballot, then
    /// ensure_map_vote.
    bool ensure_round_end_map_vote(double now);
    /// The staged map once the open map ballot has been resolved (at the latest at its
    /// deadline); none when another ballot replaced it meanwhile.
    asio::awaitable<std::optional<std::string>> wait_for_map_result();
    /// The staged map, cleared.
    std::optional<std::string> consume_next_map();
    void note_map_played(std::string_view map_name);
    /// Opens a map ballot with up to three normalised candidates; false when a ballot is open
    /// or none remains.
    bool start_map_vote(const std::vector<std::string>& candidates, double now);
    std::vector<std::string> rank_map_candidates(std::vector<std::string> available,
                                                 std::string_view current);
    /// The catalogue maps the current mode may use.
    std::vector<std::string> _mode_available_maps();
    double lobby_size() const;
    std::optional<double> map_area(std::string_view name);

    // --- state (read by the handlers and tests) -------------------------------------------
    bool active = false;
    std::string kind;  // "kick", "map" or empty
    std::optional<int> target_id;
    std::optional<int> starter_id;
    int kick_reason = KICK_GRIEFING;
    std::string target_name;
    std::string starter_name;
    std::vector<std::string> candidates;
    std::map<int, int> votes;  // player id to candidate index
    std::set<int> yes;
    std::set<int> no;
    std::optional<std::string> next_map;
    double opened_at = 0.0;
    double deadline = 0.0;  // monotonic
    std::vector<std::string> available_maps;
    std::deque<std::string> map_history;
    // Monotonic seconds; tests may replace it.
    std::function<double()> monotonic;

  private:
    std::vector<int> _eligible_ids(std::optional<int> without = std::nullopt) const;
    bool _registered(const PlayerPtr& player) const;
    bool _eligible(const PlayerPtr& player) const;
    void _cast_index(const PlayerPtr& voter, int index);
    bool _expire_if_due(std::optional<double> now = std::nullopt);
    int _needed() const;
    /// Whether the active mode names `target` as its host (the Map Creator's editor host).
    bool _is_mode_host(const Player& target) const;
    std::string _cooldown_key(const Player& starter) const;
    packets::GenericVoteMessage _packet(int message_type) const;
    void _broadcast(int message_type);
    /// VOTE_UPDATE now, or once VOTE_UPDATE_INTERVAL has passed since the last one.
    void _broadcast_update();
    void _send_pending_update();
    void _clear_active();
    void _resolve_kick(bool passed, bool cancelled = false);
    void _resolve_map();
    void _fire_map_signal();
    void _deny(const PlayerPtr& starter, const PlayerPtr& target, const std::string& string_id,
               const std::vector<std::string>& parameters = {});

    KelvarnServer& server_;
    std::map<std::string, double> cooldowns_;  // key to wall-clock end
    std::string starter_cooldown_key_;
    std::map<std::string, int> match_kicks_;
    std::deque<std::string> match_kick_order_;
    std::optional<std::string> kick_result_text_;
    std::map<std::string, std::optional<double>> areas_;  // case-folded name to area
    std::vector<std::string> last_invalid_warning_;
    // The map-result signal: cancelled to fire; a new one per map ballot.
    std::shared_ptr<asio::steady_timer> map_signal_;
    std::uint64_t map_ballot_serial_ = 0;
    // The coalesced VOTE_UPDATE: whether one is owed, when the last went out (monotonic), and
    // the timer that sends the owed one; `alive_` tells the timer's handler this object lives.
    bool update_pending_ = false;
    std::optional<double> last_update_at_;
    std::shared_ptr<asio::steady_timer> update_timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvarn
