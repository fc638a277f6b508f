#pragma once

// The server's own copy of every thrown or launched projectile's flight. The retail client
// simulates each projectile itself from the spawn position and velocity it is told; this engine
// alone decides where and when each one detonates, sticks or lands. It only moves projectiles
// and reports events: it sends nothing and changes no terrain, player or entity (the server's
// projectile driver applies the events).
//
// Units: blocks, blocks per second, wall-clock seconds; z grows downward. Gameplay thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvarn {

class Player;

namespace projectiles {

inline constexpr double BASE_GRAVITY = 30.0;
inline constexpr double MAX_SPEED = 511.98999;
inline constexpr double BOUNCE_DAMP = 0.36;
inline constexpr double CONTACT_STEP = 0.5;
inline constexpr double MAX_FLIGHT_SECONDS = 10.0;
/// The fuse a sticky grenade gets when it sticks without one (the retail stick fuse).
double STICK_ARM_SECONDS();

using Vec3 = std::array<double, 3>;
using Cell = std::array<int, 3>;

struct ProjectileSpec {
    std::string name;
    std::string behavior;  // "bounce", "contact", "stick" or "deploy"
    double gravity_mult = 1.0;
    double damage = 0.0;
    double block_damage = 0.0;
    int kill_type = 0;
    int damage_type = 0;
    double lifespan = 0.0;
    double destroyed_damage = 0.0;
    double destroyed_block_damage = 0.0;
    int entity_type = 0;
    double blast_radius = 4.0;
    double knockback_min = 0.0;
    double knockback_max = 0.0;
    std::optional<double> self_knockback_min;
    std::optional<double> self_knockback_max;
    double destroyed_blast_radius = 0.0;
    double destroyed_knockback_min = 0.0;
    double destroyed_knockback_max = 0.0;
};

using SpecPtr = std::shared_ptr<const ProjectileSpec>;

/// Tool number to spec, built once from the retail constants.
const std::map<int, SpecPtr>& PROJECTILE_SPECS();

struct Projectile {
    SpecPtr spec;
    int tool = -1;
    double x = 0, y = 0, z = 0;
    double vx = 0, vy = 0, vz = 0;
    std::optional<double> explode_at;  // wall clock
    int thrower_id = -1;
    bool stuck = false;
    double spawned_at = 0.0;
    double lifespan_at = 0.0;  // 0.0: none
    std::optional<int> entity_id;
    std::optional<Cell> contact_block;
    std::optional<int> attached_player_id;
    std::optional<std::uint32_t> block_color;  // 0xRRGGBB
    std::optional<std::int64_t> source_loop;
};

using ProjectilePtr = std::shared_ptr<Projectile>;

struct Explosion {
    double x = 0, y = 0, z = 0;
    int thrower_id = -1;
    SpecPtr spec;
    std::optional<int> entity_id;
    std::optional<Cell> contact_block;
    std::optional<std::uint32_t> block_color;
    std::optional<std::int64_t> source_loop;
    double damage = 0.0;
    double block_damage = 0.0;
    double blast_radius = 0.0;
    double knockback_min = 0.0;
    double knockback_max = 0.0;
    std::optional<double> self_knockback_min;
    std::optional<double> self_knockback_max;
};

struct DrillContact {
    ProjectilePtr projectile;
    Cell block{};
};

struct ProjectileDeployment {
    double x = 0, y = 0, z = 0;
    int thrower_id = -1;
    SpecPtr spec;
    std::optional<int> entity_id;
    std::optional<Cell> support_cell;
};

struct StickyAttachment {
    ProjectilePtr projectile;
    std::optional<int> target_id;  // none: terrain
};

struct StickyDetachment {
    ProjectilePtr projectile;
};

using ProjectileEvent = std::variant<Explosion, DrillContact, ProjectileDeployment>;
using AttachmentEvent = std::variant<StickyAttachment, StickyDetachment>;

// What the engine asks of the world: whether an integer cell is solid (false outside the map).
using SolidQuery = std::function<bool(int x, int y, int z)>;

class ProjectileEngine {
  public:
    /// A projectile of the tool's spec, or null for a tool without one.
    ProjectilePtr spawn(int tool, const Vec3& pos, const Vec3& vel, std::optional<double> fuse,
                        int thrower_id, std::optional<double> now = std::nullopt);
    /// A projectile of an explicit spec (tool -1, no fuse): turret rockets, airstrike shells.
    ProjectilePtr spawn_spec(SpecPtr spec, const Vec3& pos, const Vec3& vel, int thrower_id,
                             std::optional<double> now = std::nullopt);
    /// Advances every projectile by `dt`; the events of this tick in list order.
    std::vector<ProjectileEvent> update(double dt, const SolidQuery& solid,
                                        std::optional<double> now = std::nullopt,
                                        const std::vector<std::shared_ptr<Player>>& players = {});
    /// The sticky events collected since the last drain.
    std::vector<AttachmentEvent> drain_attachment_events();
    /// Frees every projectile stuck to the player; they stay where they are.
    std::vector<ProjectilePtr> detach_from_player(int player_id);
    /// Removes and returns every projectile of the thrower, in list order.
    std::vector<ProjectilePtr> remove_by_thrower(int thrower_id);
    /// Drops every projectile (round reset).
    void clear() { projectiles.clear(); }

    std::vector<ProjectilePtr> projectiles;
    std::vector<AttachmentEvent> attachment_events;
};

/// Offsets with dx² + dy² + dz² < (radius + 0.5)², x-major; cached for the last 8 radii.
std::vector<Cell> radius_damage_offsets(int radius);
/// The offsets around the centre's cell (coordinates truncated).
std::vector<Cell> radius_damage_cells(const Vec3& center, int radius);
/// The radius-2 offsets around a cell (81 cells).
std::vector<Cell> drill_contact_cells(const Cell& block);

}  // namespace projectiles
}  // namespace kelvarn
