#pragma once

// One human or bot in the world, from admission to departure. The server object owns every
// player through a shared pointer so that queued mode events and mode records that outlive a
// departure stay valid; whoever holds one compares it with the roster's entry for its id before
// acting, because ids are reused at once.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn {

class Connection;

// (x, y, z) in map cells; z grows downward.
using Vec3 = std::array<double, 3>;

// The pair (revenge, payback) a credited kill leaves for the killer's next kill of that victim.
struct KillBonus {
    bool revenge = false;
    bool payback = false;
};

// Recent damage one attacker did to this player.
struct DamageContribution {
    std::weak_ptr<class Player> attacker;
    int team = 0;
    std::int64_t life = 0;
    double damage = 0.0;
    double touched = 0.0;  // monotonic seconds
};

class Player {
  public:
    // A new player is neither alive nor spawned and stands at the origin facing +x.
    Player(int id, std::string name, int team, int weapon, Connection* connection);

    // Starts a new life at the position: alive and spawned, a new replication generation.
    void spawn(double x, double y, double z);
    // Commits the staged class and loadout; true when something was staged.
    bool apply_pending_selection();
    // Sets the facing to the normalised vector; a near-zero or non-finite one is ignored.
    void set_orientation_vector(double x, double y, double z);

    int id = 0;
    std::string name;
    int team = 0;
    int weapon = 0;
    // The owning connection; none for a bot and after the server retired the connection.
    Connection* connection = nullptr;
    bool is_bot = false;
    bool admin = false;

    bool alive = false;
    bool spawned = false;
    // Wall-clock seconds of the last death; 0.0 while no respawn is pending.
    double death_time = 0.0;
    // Raised by one at the start of every life; half of the player life token.
    std::int64_t replication_generation = 0;
    std::int64_t deaths = 0;

    double x = 0.0, y = 0.0, z = 0.0;
    double o_x = 1.0, o_y = 0.0, o_z = 0.0;

    int class_id = 0;
    std::vector<int> loadout;
    std::vector<std::string> prefabs;
    std::optional<int> pending_class_id;
    std::optional<std::vector<int>> pending_loadout;
    std::uint32_t block_color = 0x707070;

    // Round score; may go negative.
    std::int64_t score = 0;
    std::int64_t kill_streak = 0;
    std::map<int, KillBonus> kill_bonuses;
    std::map<int, DamageContribution> damage_contributions;
    bool died_reloading = false;
    bool death_penalty_exempt = false;

    std::optional<int> mounted_entity_id;
    std::optional<int> _grave_entity_id;
    std::vector<int> _c4_entity_ids;
    std::optional<int> _radar_entity_id;

    // Input counters the tick statistics read and zero every health window.
    std::int64_t input_frames_applied = 0;
    std::int64_t input_frames_dropped = 0;
    std::int64_t input_frames_stale = 0;
    std::int64_t input_frames_overflow = 0;
    std::int64_t input_starved_ticks = 0;
    std::int64_t input_frames_synthesized = 0;
    std::int64_t position_reports_received = 0;
    std::int64_t input_frames_reordered = 0;
    std::int64_t input_frames_salvaged = 0;
    std::int64_t input_presses_latched = 0;
};

using PlayerPtr = std::shared_ptr<Player>;

}  // namespace kelvarn
