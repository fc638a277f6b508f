#pragma once

// Per-round statistics behind the end-of-round awards, the accepted-damage history from which
// assists and kill steals are judged, the toolkit objective modes pay their kill events with,
// and the teabag rule. Plain functions over the server and the players, called on the gameplay
// thread by the operation that causes the event; nothing here raises to its caller. Times are
// monotonic seconds, read once per call unless the caller passes `now`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/players/player.h"
#include "server/players/round_combat_stats.h"
#include "shared/retail_enums.h"

namespace kelvarn {
class BaseMode;
class KelvarnServer;
}  // namespace kelvarn

namespace kelvarn::combat_scores {

inline constexpr double ASSIST_WINDOW_SECONDS = 5.0;  // PLAYER_INTERACTION_EXPIRY_SECONDS
inline constexpr int LOW_HEALTH_KILL_HP = 20;
inline constexpr double AIRSTRIKE_SURVIVE_DEDUPE_SECONDS = 3.0;
inline constexpr int FEWEST_SHOTS_MIN_KILLS = 3;
inline constexpr double TEABAG_VERTICAL_TOLERANCE = 3.0;
// A victim holding one of these counts as a sniper killed.
inline constexpr std::array<int, 2> SNIPER_TOOLS{retail::SNIPER_TOOL, retail::SNIPER2_TOOL};

// Round award ids of the retail statistics screen.
enum RoundAward : int {
    MOST_DISTANCE_RAN = 0,
    MOST_TIME_IN_AIR = 1,
    MOST_HEALTH_CRATES_COLLECTED = 2,
    MOST_AMMO_CRATES_COLLECTED = 3,
    MOST_BLOCK_CRATES_COLLECTED = 4,
    MOST_KILLS = 5,
    MOST_KILLS_AT_LOW_HEALTH = 6,
    MOST_TEABAGS = 7,
    MOST_HEADSHOTS = 8,
    MOST_BLOCKS_PLACED = 9,
    MOST_BLOCKS_DESTROYED = 10,
    BIGGEST_KILL_STREAK = 11,
    BIGGEST_COLLAPSING_OBJECT = 12,
    LONGEST_RANGED_KILL = 13,
    MOST_MELEE_KILLS = 14,
    MOST_BRAINS_EATEN = 15,
    MOST_DISTRACTIONS = 16,
    MOST_DEFENDS = 17,
    MOST_ASSISTS = 18,
    MOST_AIRSTRIKES_SURVIVED = 19,
    MOST_DAMAGE_TAKEN = 20,
    HIGHEST_BLOCK = 21,
    MOST_HEADSHOTS_RECEIVED = 22,
    MOST_SNIPERS_KILLED = 23,
    FEWEST_SHOTS_FIRED = 24,
    MOST_SUICIDES = 25,
    MOST_KILL_STEALS = 26,
    MOST_TIME_ON_FIRE = 27,
    MOST_DOMINATED = 28,
    MOST_DOMINATIONS = 29,
};

using Position = std::array<double, 3>;
using Cell = std::array<int, 3>;

// --- gates ---------------------------------------------------------------------------------
/// False once the mode ended, in the Map Creator host, and for the tutorial and editor codes.
bool scoring_active(const KelvarnServer* server);
/// False for an ended or retiring mode (the given one, else the current one); else
/// `scoring_active`.
bool objective_scoring_open(const KelvarnServer* server, const BaseMode* mode = nullptr);
/// False when the mode turns generic scoring off and in the Zombie mode.
bool generic_assist_scoring(const KelvarnServer* server);
/// The infected team while the Zombie mode runs; none otherwise.
std::optional<int> infected_team(const KelvarnServer* server);
/// The player's team is TEAM1 or TEAM2.
bool playable(const Player& player);
/// The roster still holds this very player object under its id.
bool owns_slot(const KelvarnServer* server, const Player& player);
/// Both positions known and within `radius` in 3D.
bool within(const std::optional<Position>& a, const std::optional<Position>& b, double radius);
/// The player's round statistics.
RoundCombatStats& round_stats(Player& player);

// --- count recorders -------------------------------------------------------------------------
/// Health the victim lost, headshots received and survived airstrike hits.
void record_damage_taken(KelvarnServer* server, Player& victim, const Player* source, double damage,
                         int kill_type, std::optional<double> now = std::nullopt);
/// One shot fired this round.
void record_shot(KelvarnServer* server, Player& player);
/// Cells built this round and the highest of them.
void record_blocks_placed(KelvarnServer* server, Player& player, std::span<const Cell> cells);
/// Cells removed this round and the largest collapsed chunk.
void record_blocks_destroyed(KelvarnServer* server, Player& player, std::int64_t count,
                             std::span<const std::int64_t> chunk_sizes = {});
/// Counts one crate of the named award (2, 3 or 4).
void record_crate(KelvarnServer* server, Player& player, int award);

// --- recorders with rules of their own ---------------------------------------------------
/// Once per tick after the player's simulation step: distance run, time in the air and on fire.
void round_tick(Player& player, KelvarnServer* server, double dt);
/// Credits health actually removed from `victim` to `source` for assists and kill steals.
void record_damage(KelvarnServer* server, Player& victim, Player* source, double damage,
                   std::optional<double> now = std::nullopt);
/// Scales this life's contributions down by the restored share.
void record_healing(Player& victim, double restored);
/// Once per death, before any score of it is sent: awards, kill steal and assists.
void record_death(KelvarnServer* server, Player& victim, Player* killer, int kill_type,
                  std::optional<double> now = std::nullopt, bool domination = false);
/// One crouch press; true when it completed a teabag.
bool record_teabag_crouch(KelvarnServer* server, Player& player,
                          std::optional<double> now = std::nullopt);

// --- mode toolkit ----------------------------------------------------------------------------
/// Pays `amount` with `reason` and counts `award`; true when paid.
bool award_score_event(KelvarnServer* server, Player* player, std::int64_t amount, int reason,
                       std::optional<int> award = std::nullopt, const BaseMode* mode = nullptr);
/// Pays an event named in both tables; false otherwise.
bool award_kill_event(KelvarnServer* server, Player* player, std::string_view event,
                      const std::map<std::string, std::int64_t, std::less<>>& amounts,
                      const std::map<std::string, int, std::less<>>& reasons,
                      const BaseMode* mode = nullptr);
/// Both present and distinct, no transition death, both playable and on different teams.
bool eligible_kill(const Player* killer, const Player* victim, int kill_type);
/// The one objective event the kill earns ("intercept", "carrier_defend", "defend", "assault",
/// "assault_enemy"), or none.
std::optional<std::string> classify_objective_kill(
    const Player& killer, const Player& victim, bool victim_carrying = false,
    std::span<const Player* const> killer_team_carriers = {},
    std::span<const Position> defend_points = {}, std::span<const Position> attack_points = {},
    double carrier_threat_radius = 0.0, double threat_radius = 0.0);
/// An eligible kill whose victim was within `radius` of a living carrier of its own team.
bool is_distraction(const Player& victim, const Player* killer, int kill_type,
                    std::span<const Player* const> victim_team_carriers, double radius);

// Escort membership per carrier, keyed by object identity (a joiner under a reused id inherits
// nothing).
class EscortTracker {
  public:
    explicit EscortTracker(double radius, double hysteresis = 0.0);
    /// The candidates that escort the carrier now, in candidate order; becomes its membership.
    std::vector<PlayerPtr> escorts(const Player& carrier, std::span<const PlayerPtr> candidates);
    /// Drops one carrier's membership.
    void forget_carrier(const Player& carrier);
    /// Drops every membership.
    void reset();

    // More carriers than any mode has at once; past it the oldest player object is dropped.
    static constexpr std::size_t MAX_TRACKED_CARRIERS = 256;

  private:
    double radius_;
    double hysteresis_;
    // Carrier roster identity -> escort roster identities; a carrier without escorts has none.
    std::map<std::uint64_t, std::set<std::uint64_t>> members_;
};

}  // namespace kelvarn::combat_scores
