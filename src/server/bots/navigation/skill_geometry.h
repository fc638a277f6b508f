#pragma once

// The geometry and terrain rules every locomotion skill shares: the standing-node model of a
// body, which cells may be stood on, dug or built, whether a placed block has face support, how
// many swings clear a set of cells and where to aim them, and the first solid cell along a ray.
// Pure functions of a read-only world and plain values; worker owner only.

#include <optional>
#include <span>
#include <vector>

#include "server/bots/navigation/ascent_plan.h"
#include "server/bots/navigation/world_reader.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr int SKILL_WATER_SUPPORT_Z = nav::WATER_SUPPORT_Z;  // a swimmer's support
inline constexpr int MAX_EDIT_Z = nav::WATER_SUPPORT_Z - 1;         // deepest editable cell
inline constexpr double SUPPORT_OFFSET = nav::PLAYER_SUPPORT_OFFSET;
inline constexpr int BODY_CELLS = 3;
inline constexpr double MELEE_REACH = 3.6;
inline constexpr int MAX_DIG_AIMS = 16;

/// The whole cell coordinate of a float one; never undefined for a bad value.
int floor_cell(double v);
/// The standing node of a body origin; a body in the water maps to support 239.
SkillNode node_of(const Vector3& position);
/// The body origin of a node.
Vector3 node_position(const SkillNode& node);
Vector3 cell_center(const SkillCell& cell);
/// The three cells the body fills, feet first.
std::vector<SkillCell> body_cells(const SkillNode& node);
bool in_map(int x, int y);
bool standable(const WorldReader& world, const SkillNode& node);
/// Cells that may be dug: inside the map, never the top cell or the waterbed.
bool diggable(const SkillCell& cell);
bool buildable(const SkillCell& cell);
/// Whether a block placed in the cell has a face neighbour to stand on. `pending` cells count
/// as solid (placed first), `ignore` cells as air (dug first).
bool face_supported(const WorldReader& world, const SkillCell& cell,
                    std::span<const SkillCell> pending = {},
                    std::span<const SkillCell> ignore = {});
/// The cell's health: the world's when it has one, else a map block's.
double cell_health(const WorldReader& world, const SkillCell& cell);

/// Swings that clear the required cells without touching a protected cell; none: impossible.
std::optional<int> estimate_swings(const WorldReader& world, std::span<const SkillCell> required,
                                   std::span<const SkillCell> protected_cells,
                                   const std::optional<dig::DigProfile>& profile);
/// The aims whose swings clear the required cells (a greedy cover); none: impossible.
std::optional<std::vector<SkillCell>> dig_aims(const WorldReader& world,
                                               std::span<const SkillCell> required,
                                               std::span<const SkillCell> protected_cells,
                                               const dig::DigProfile& profile);

/// The first solid cell a ray from origin toward target enters, within `limit` blocks.
std::optional<SkillCell> first_solid_on_ray(const WorldReader& world, const Vector3& origin,
                                            const Vector3& target, double limit = 6.0);

/// Whether a body 0.9 wide reaches into the cell's column.
bool body_overlaps_column(const Vector3& position, const SkillCell& cell, double margin = 0.03);
double position_z(const PlayerSnapshot& snapshot);
/// Grounded on the node's column at about its standing height.
bool settled_on(const PlayerSnapshot& snapshot, const SkillNode& node, const WorldReader& world);
/// The cells of the list that are solid now, in order.
std::vector<SkillCell> solid_cells(const WorldReader& world, std::span<const SkillCell> cells);
/// The distance between two points, ignoring height.
double planar_distance(const Vector3& a, const Vector3& b);
/// The horizontal unit vector toward target, zero within the deadband.
Vector3 toward(const Vector3& position, const Vector3& target, double deadband);
/// Wading, or floating at the surface of open water.
bool in_water(const WorldReader& world, const PlayerSnapshot& snapshot);

}  // namespace kelvarn::bots
