#pragma once

// The one door through which a bot's action changes the game. It re-checks the bot and the
// action against the live server and then calls the same services that serve client packets
// (combat for shots, reloads, blocks and lines; construction reservations; prefab, deployable
// and oriented actions), so a bot passes the normal stock, cadence, reach and replication
// checks with only the exemptions each service grants bots. It fails closed: every refusal
// and every error yields false. Gameplay thread only; no state besides the server.

#include <cstdint>
#include <optional>

#include "server/bots/runtime/records.h"

namespace kelvarn {
class KelvarnServer;
class Player;
}  // namespace kelvarn

namespace kelvarn::weapons {
struct WeaponProfile;
}

namespace kelvarn::bots {

/// The hit-scan profile of a tool (a row of WEAPON_PROFILES), or null: the firearms bots shoot.
const weapons::WeaponProfile* hitscan_weapon_profile(int tool_id);

// Charge radii of the explosive safety gate.
inline constexpr double DYNAMITE_CHARGE_RADIUS = 8.0;
inline constexpr double LANDMINE_CHARGE_RADIUS = 6.0;
inline constexpr double C4_CHARGE_RADIUS = 8.0;

/// The launch speed of an oriented tool in blocks per second, none for another tool.
std::optional<double> oriented_launch_speed(int tool_id);
/// The charge radius of a placed explosive tool; 0 for another tool.
double charge_radius(int tool_id);
/// The ShootPacket seed of a bot shot: (tick x 1103515245 + id x 12345) modulo 2^31.
int bot_shot_seed(std::int64_t tick, int player_id);
/// The nearest integer with ties to even; none for a non-finite or out-of-range value.
std::optional<int> round_cell(double value);
/// The quarter turn 0..3 of a prefab placed at `yaw` radians (ties to even).
int prefab_quarter_turn(double yaw);

class BotActionGateway {
  public:
    explicit BotActionGateway(KelvarnServer& server) : server_(server) {}

    /// Carries out one action of a live bot; false for any refusal or error (logged).
    bool execute(Player& player, const BotAction& action);
    /// Whether the roster maps the player's id to this very object.
    bool owns_live_slot(const Player& player) const;
    /// Holds the tool when the loadout has it and the rules enable it; sends nothing.
    bool select_tool(Player& player, int tool_id);

    bool build(Player& player, const BotAction& action);
    bool build_line(Player& player, const BotAction& action);
    bool prefab(Player& player, const BotAction& action);
    bool deploy(Player& player, const BotAction& action);
    bool oriented(Player& player, const BotAction& action);
    bool fire(Player& player);

    /// No teammate and no live charge within reach of a charge of the tool placed there.
    bool explosive_gate(const Player& player, int tool_id, const Vector3& position) const;
    /// No terrain right ahead, no near or blocked direct target, no teammate along the line.
    bool launch_lane_clear(const Player& player, const Vector3& eye, const Vector3& direction,
                           double blast, const std::optional<Vector3>& target) const;

  private:
    bool dispatch(Player& player, const BotAction& action);
    bool block_cadence_ready(const Player& player) const;
    void apply_palette(Player& player, const BotAction& action);
    bool objective_repair(const Player& player, int x, int y, int z) const;

    KelvarnServer& server_;
};

}  // namespace kelvarn::bots
