#pragma once

// HUD pieces without another owner: minimap billboards, the camera focus on a world point and
// the two runtime rule flags of a team (score lock, infinite blocks). The server-side truth of
// the flags lives on the team records; every billboard and every flag change is remembered in
// the server's HUD state and replayed to a client entering the game scene, since StateData
// carries neither. The centre progress bar is never sent: the retail client fails drawing it.
//
// Every operation is safe: bad input makes it return false (or 0), an unexpected failure is
// logged at debug level, nothing raises. Sends are reliable and reach only connections in the
// game scene, except the replays to the one connection the world reveal is bringing in.
// Gameplay thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "server/presentation/hud_state.h"

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;

namespace hud {

// Free-standing billboards take ids from here upward; a tracking one uses its entity's id.
inline constexpr int BILLBOARD_ID_BASE = 28672;
inline constexpr bool PROGRESS_BAR_SUPPORTED = false;
// The range of the packets' coordinates.
inline constexpr double HUD_COORDINATE_LIMIT = 511.984375;
inline constexpr std::size_t MAX_ICON_NAME_LENGTH = 64;

// The icons the client has; it fails on any other name. Matched exactly, case included.
inline constexpr std::array<std::string_view, 68> BILLBOARD_ICONS = {
    "base_icon",
    "bomb_icon_256x256",
    "ctf_capture_point",
    "ctf_secure_base",
    "diamond_dropoff",
    "diamond_icon_256x256",
    "grenade_icon",
    "health_icon",
    "heart_icon_256x256",
    "intel_icon_256x256",
    "map_base_16",
    "map_bomb_16",
    "map_diamond_16",
    "map_grave_16",
    "map_intel_16",
    "map_pickup_16",
    "map_player_16",
    "map_vip_player_16",
    "marker_attack_16",
    "marker_bg_16",
    "marker_build_16",
    "marker_c4_16",
    "marker_defend_16",
    "marker_dynamite_16",
    "marker_land_mine_16",
    "marker_machinegun_16",
    "marker_medpack_16",
    "marker_radar_station_16",
    "marker_rally_point_16",
    "marker_satchel_charge_16",
    "marker_tunnel_entrance_16",
    "marker_turret_16",
    "minimap_ammocrate",
    "minimap_base",
    "minimap_blockcrate",
    "minimap_bomb",
    "minimap_ctf_capture_point",
    "minimap_ctf_secure_base",
    "minimap_diamond",
    "minimap_diamond_dropoff",
    "minimap_healthcrate",
    "minimap_intel",
    "minimap_multihill",
    "minimap_occupation_target",
    "minimap_spawn",
    "Minimap_Zombie",
    "MultiHill",
    "OccupationTarget",
    "pointer_icon",
    "spawn_icon",
    "tc_base_icon",
    "tc_billboard_a",
    "tc_billboard_b",
    "tc_billboard_c",
    "tc_billboard_d",
    "tc_billboard_e",
    "tc_billboard_f",
    "tc_billboard_g",
    "tc_minimap_a",
    "tc_minimap_b",
    "tc_minimap_base",
    "tc_minimap_c",
    "tc_minimap_d",
    "tc_minimap_e",
    "tc_minimap_f",
    "tc_minimap_g",
    "vip_icon",
    "vip_icon_256x256",
};

// One addressee: a connection, or a player standing for its connection. Neither is owned.
using Recipient = std::variant<Connection*, Player*>;
// None: every in-game connection.
using Recipients = std::optional<std::vector<Recipient>>;
// 0xRRGGBB, or a sequence whose first three entries are red, green and blue.
using ColourSpec = std::variant<std::int64_t, std::vector<std::int64_t>>;
using Rgb = std::array<int, 3>;
using Position = std::array<float, 3>;

/// The colour a ColourSpec gives: each channel masked to 0..255; white for none or a sequence of
/// fewer than three entries.
Rgb parse_colour(const std::optional<ColourSpec>& color);

/// The first three components clamped to ±HUD_COORDINATE_LIMIT; none when fewer than three are
/// given or one is not finite.
std::optional<Position> clamp_position(std::span<const double> position);

/// The connections `recipients` name: in-game only, bots dropped, each once, in order.
std::vector<Connection*> resolve_recipients(KelvarnServer& server, const Recipients& recipients);

/// Records and sends one minimap billboard; true when accepted, recorded and sent.
bool add_billboard(KelvarnServer& server, int entity_id, int key, std::string_view icon_name,
                   std::span<const double> position, bool tracking = false,
                   std::optional<ColourSpec> color = {}, Recipients recipients = {});

/// Clears a billboard for the recipients (everyone when none) and forgets it once nobody is
/// left in its audience; true when the clear was sent.
bool remove_billboard(KelvarnServer& server, int entity_id, Recipients recipients = {});

/// Replays the recorded billboards this connection may see; the number sent.
int reveal_billboards(KelvarnServer& server, Connection& connection);

/// Clears every recorded billboard on every in-game client and forgets them.
void clear_all_billboards(KelvarnServer& server);

/// Turns the recipients' cameras to a world point; true when the focus was sent.
bool poi_focus(KelvarnServer& server, std::span<const double> position, Recipients recipients = {});

/// Never sends (the client crashes drawing a progress bar); warns once per process; false.
bool set_progress(KelvarnServer& server, Recipients recipients, double progress, double rate,
                  std::optional<ColourSpec> color = {});

/// Never sends; false.
bool clear_progress(KelvarnServer& server, Recipients recipients);

/// The team's score lock; false for a team the server does not have.
bool team_score_locked(const KelvarnServer& server, int team);

/// The team's infinite block wallet; false for a team the server does not have.
bool team_infinite_blocks(const KelvarnServer& server, int team);

/// Sets and announces the score lock (a release also re-sends the team row); false for a team
/// the server does not have.
bool set_team_lock_score(KelvarnServer& server, int team, bool locked);

/// Sets and announces the infinite block wallet; false for a team the server does not have.
bool set_team_infinite_blocks(KelvarnServer& server, int team, bool enabled);

/// Replays every remembered flag change to one connection; the number of packets sent.
int reveal_team_rules(KelvarnServer& server, Connection& connection);

/// reveal_team_rules, then reveal_billboards; the sum.
int reveal_hud_state(KelvarnServer& server, Connection& connection);

/// Forgets every recorded billboard and rule change and clears the team rule flags (a map
/// change).
void reset_state(KelvarnServer& server);

}  // namespace hud
}  // namespace kelvarn
