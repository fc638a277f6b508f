#pragma once

// Capture the flag: each playing team owns a base and an intel. A player takes the enemy intel
// by standing near it in sight and captures it by carrying it into his own base; each capture
// adds one to the team score and the first team to the score limit wins. The server alone
// decides where each intel lies and who carries it; clients see a lying intel as an entity, a
// carried one through the pickup packets, each base as a minimap zone (never as an entity). A
// carrier is exposed on the minimap after a while and carry, escort and objective kill events
// pay personal score. Gameplay thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/objective_guards.h"
#include "modes/objective_zone.h"
#include "server/combat/combat_scores.h"
#include "shared/packets/zone_packets.h"

namespace kelvarn {

// The placement and default values that tell the CTF variants apart.
struct CTFVariant {
    std::string_view mode_code = "ctf";
    std::string_view name = "Capture the Flag";
    double intel_offset_from_base = 0.0;
    double intel_fallback_offset_from_base = 12.0;
    bool intel_auto_return_default = true;
    bool shoot_with_intel_default = false;
};

inline constexpr CTFVariant CTF_VARIANT{};

class CTFMode : public BaseMode {
  public:
    static constexpr int ZONE_ICON_CTF = 6;
    static constexpr double BASE_HALF_WIDTH = 5.0;
    static constexpr double BASE_HEIGHT_BAND = 6.0;
    static constexpr double PICKUP_COOLDOWN = 2.5;
    static constexpr double INTEL_RETURN_SECONDS = 60.0;
    static constexpr double GUARD_INTERVAL = 1.0;
    static constexpr double EXPOSURE_SECONDS = 30.0;
    static constexpr double CARRY_INTERVAL = 5.0;
    static constexpr double CARRIER_THREAT_RADIUS = 10.0;
    static constexpr double THREAT_RADIUS = 20.0;
    static constexpr double ESCORT_RADIUS = 20.0;
    static constexpr double ESCORT_HYSTERESIS = 1.0;
    // Without a world, anchors rest at this player-space height.
    static constexpr double FALLBACK_GROUND_Z = 62.0 - objective_guards::STANDING;

    explicit CTFMode(KelvarnServer& server, const CTFVariant& variant = CTF_VARIANT);

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                          int kill_type) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                int new_team) override;
    /// A voluntary drop of a carried intel (true, also when the vectors were refused); false
    /// for any other pickup.
    asio::awaitable<std::optional<bool>> handle_drop_pickup(
        PlayerPtr player, std::array<double, 3> position, std::array<double, 3> velocity) override;
    /// The base reveal, both base zones, then the shown carrier markers.
    void reveal_to(Connection& connection) override;
    void configure_initial_info(packets::InitialInfo& packet) override;
    bool escape_watch_objective_player(const Player& player) const override;
    bool mode_marks_player(const Player& player) const override;
    const std::map<int, std::array<int, 6>>* objective_base_bounds() const override;
    const std::map<int, SpawnPosition>* objective_base_positions() const override;
    const std::map<int, SpawnPosition>* objective_intel_positions() const override;

    // --- own operations ---------------------------------------------------------------
    SpawnPosition _intel_home(const SpawnPosition& base, const SpawnPosition& enemy_base,
                              double offset, const world::MapZone* base_zone, double fallback_sign);
    SpawnPosition _ground_anchor(double x, double y);
    Bounds _base_zone_bounds(int team);
    packets::MinimapZone _base_zone_packet(int team) const;
    void _send_base_zones(Connection* connection = nullptr);
    void _place_objective_entities();
    void _set_intel_entity(int team, bool visible, bool broadcast = true);
    asio::awaitable<void> _pickup_intel(PlayerPtr player, int intel_team);
    asio::awaitable<void> _capture_intel(PlayerPtr player, int intel_team);
    void _drop_intel(const PlayerPtr& player, int intel_team,
                     std::optional<SpawnPosition> position = std::nullopt,
                     std::optional<SpawnPosition> velocity = std::nullopt, bool forced = true);
    void _return_intel(int intel_team, const Player* returned_by);
    void _award_player_score(Player& player, std::int64_t amount, int reason);
    bool _is_connected(const Player* player) const;
    bool _is_near(const Player& player, const SpawnPosition& position, double radius) const;
    bool _is_at_base(const Player& player, int team);
    bool _sees(const Player& player, const SpawnPosition& position);
    void _guard_ground_intel();
    /// The team whose intel the player carries, or none.
    std::optional<int> carried_intel(const Player& player) const;

    // --- carrier marker and bonus scoring ----------------------------------------------
    void _reset_carry_state();
    bool _clear_carry_state(int intel_team);
    void _set_carrier_visibility(const Player& player, bool visible,
                                 Connection* connection = nullptr);
    void _tick_carriers(double now);
    void _award_kill_events(const PlayerPtr& victim, const PlayerPtr& killer, int kill_type);

    // Settings.
    bool intel_auto_return = true;
    bool intel_return_on_touch = false;
    bool intel_in_own_base_to_score = false;
    double intel_offset_from_base = 0.0;
    double intel_fallback_offset_from_base = 12.0;

    // Round state by team (TEAM1, TEAM2); positions in player space.
    std::map<int, SpawnPosition> base_positions;
    std::map<int, SpawnPosition> intel_home_positions;
    std::map<int, SpawnPosition> intel_positions;
    std::map<int, PlayerPtr> intel_holder;  // null: nobody carries it
    std::map<int, double> intel_drop_time;  // wall clock; 0 at home and while carried
    std::map<int, std::array<int, 6>> base_bounds;
    std::map<int, std::optional<int>> _intel_entity_ids;
    std::map<int, std::optional<int>> _base_entity_ids;

    // Carry state by intel team.
    std::map<int, std::optional<double>> _carry_started;
    std::map<int, std::optional<double>> _carry_next;
    std::map<int, bool> _carrier_exposed;
    combat_scores::EscortTracker _escorts{ESCORT_RADIUS, ESCORT_HYSTERESIS};

    std::optional<double> _guard_next_at;  // monotonic
    objective_guards::TrapTimer<int> _intel_trap;
};

/// A fresh CTFMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_ctf_mode(KelvarnServer& server);

}  // namespace kelvarn
