/*
 * Simulates projectiles in flight and reports what becomes of them as events, leaving terrain
 * damage and packets to the caller. The spawn methods add to one list; update walks it once per
 * tick, moves each projectile by the rule its behavior string selects, and returns explosions,
 * drill contacts and deployments. Sticky attachments and detachments go to a separate queue that
 * has to be drained. A projectile that ends leaves the list in the same call that reports it. The
 * radius helpers at the end list the cells around a point.
 */
#include "server/combat/projectiles.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "server/base/clock.h"
#include "server/players/player.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::projectiles {

namespace {

constexpr double MAP_EDGE_XY = 512.0;
constexpr double BOUNDS_Z_LOW = -64.0;
constexpr double BOUNDS_Z_HIGH = 300.0;
// A movement smaller than this counts as parallel to the box faces, which avoids dividing by
// almost zero.
constexpr double SLAB_EPSILON = 1e-12;
constexpr std::size_t OFFSET_CACHE_SIZE = 8;
// Far beyond any cell the world can hold, but well inside int: a coordinate past it (or not a
// number) names no cell and counts as air.
constexpr double CELL_LIMIT = 1e9;
// A tick can never need more sub-steps than this; it only guards against an absurd `dt`.
constexpr std::size_t MAX_SUB_STEPS = 1 << 16;

// One line of the table below, filled by position, so reordering the fields changes the meaning of
// each row. An entity of 0 means no visible entity, and a lifespan of 0 means no time limit.
struct Row {
    int tool;
    const char* name;
    const char* behavior;
    double gravity;
    double damage;
    double block;
    int kill;
    int damage_type;
    int entity;
    double radius;
    double kb_min;
    double kb_max;
    double lifespan;
};

// The retail figures of each player projectile tool.
constexpr Row ROWS[] = {
    {retail::GRENADE_TOOL, "grenade", "bounce", 1.0, 230.0, 4.0, 3, 7, 0, 4.0, 0.5, 1.0, 0},
    {retail::CLASSIC_GRENADE_TOOL, "classic_grenade", "bounce", 1.0, 130.0, 15.0, 22, 22, 0, 9.0,
     0.1, 0.1, 0},
    {retail::ANTIPERSONNEL_GRENADE_TOOL, "ap_grenade", "bounce", 1.0, 500.0, 0.5, 23, 23, 0, 6.0,
     0.25, 0.5, 0},
    {retail::MOLOTOV_TOOL, "molotov", "contact", 1.0, 50.0, 3.0, 24, 24, 27, 4.0, 0.0, 0.1, 0},
    {retail::DYNAMITE_TOOL, "dynamite", "bounce", 1.0, 300.0, 5.0, 15, 16, 0, 8.0, 0.1, 0.15, 0},
    {retail::LANDMINE_TOOL, "landmine", "bounce", 1.0, 100.0, 3.0, 14, 15, 0, 6.0, 0.75, 0.75, 0},
    {retail::RPG_TOOL, "rocket", "contact", 0.05, 140.0, 5.0, 4, 8, 21, 6.0, 0.0, 0.25, 0},
    {retail::RPG2_TOOL, "rocket2", "contact", 0.025, 40.0, 2.0, 5, 9, 22, 6.0, 0.0, 0.25, 0},
    {retail::DRILLGUN_TOOL, "drill", "contact", 1.5, 50.0, 5.0, 6, 10, 23, 3.0, 0.01, 0.1, 3.0},
    {retail::SNOWBLOWER_TOOL, "snowball", "contact", 0.5, 10.0, 0.0, 21, 20, 24, 5.0, 0.3, 0.3, 0},
    {retail::STICKY_GRENADE_TOOL, "sticky_grenade", "stick", 1.0, 200.0, 6.0, 34, 39, 34, 5.0, 0.75,
     0.1, 0},
    {retail::MINE_LAUNCHER_TOOL, "mine_projectile", "deploy", 1.0, 100.0, 15.0, 35, 40, 37, 6.0,
     0.75, 0.75, 0},
    {retail::CHEMICALBOMB_TOOL, "chemical_bomb", "contact", 1.0, 50.0, 3.0, 31, 6, 32, 3.0, 0.0,
     0.0, 0},
    {retail::GRENADE_LAUNCHER_WEAPON_TOOL, "gl_grenade", "contact", 1.0, 100.0, 6.0, 32, 37, 33,
     4.0, 0.0, 0.25, 3.0},
    {retail::UGC_DRILLGUN_TOOL, "drill", "contact", 1.5, 50.0, 5.0, 28, 33, 23, 3.0, 0.01, 0.1,
     3.0},
    {retail::UGC_SNOWBLOWER_TOOL, "snowball", "contact", 0.5, 10.0, 0.0, 29, 32, 24, 5.0, 0.3, 0.3,
     0},
};

SpecPtr make_spec(const Row& row) {
    ProjectileSpec spec;
    spec.name = row.name;
    spec.behavior = row.behavior;
    spec.gravity_mult = row.gravity;
    spec.damage = row.damage;
    spec.block_damage = row.block;
    spec.kill_type = row.kill;
    spec.damage_type = row.damage_type;
    spec.lifespan = row.lifespan;
    spec.entity_type = row.entity;
    spec.blast_radius = row.radius;
    spec.knockback_min = row.kb_min;
    spec.knockback_max = row.kb_max;
    // Matched by name, so both drill tools get these figures.
    if (spec.name == "drill") {
        // A drill that runs out of time goes off harder than one that strikes something.
        spec.destroyed_damage = 95.0;
        spec.destroyed_block_damage = 10.0;
        spec.destroyed_blast_radius = 3.5;
        spec.destroyed_knockback_min = 0.1;
        spec.destroyed_knockback_max = 0.2;
    }
    return std::make_shared<const ProjectileSpec>(std::move(spec));
}

// Truncation is toward zero: 12.9 names cell 12 and -0.5 names cell 0. The limit has to be tested
// first, because converting a larger value to int would be undefined.
std::optional<Cell> cell_of(double x, double y, double z) {
    if (!(std::fabs(x) < CELL_LIMIT && std::fabs(y) < CELL_LIMIT && std::fabs(z) < CELL_LIMIT))
        return std::nullopt;
    return Cell{static_cast<int>(std::trunc(x)), static_cast<int>(std::trunc(y)),
                static_cast<int>(std::trunc(z))};
}

// An empty query function gives false, so without one a projectile meets only air. A true result
// also proves that cell_of has a value for this point.
bool solid_at(const SolidQuery& solid, double x, double y, double z) {
    const auto cell = cell_of(x, y, z);
    return cell && solid && solid((*cell)[0], (*cell)[1], (*cell)[2]);
}

// Scales the three components together, which keeps the direction: at twice MAX_SPEED each is
// halved.
void cap_speed(Projectile& p) {
    const double speed = std::sqrt(p.vx * p.vx + p.vy * p.vy + p.vz * p.vz);
    if (speed > MAX_SPEED) {
        const double scale = MAX_SPEED / speed;
        p.vx *= scale;
        p.vy *= scale;
        p.vz *= scale;
    }
}

// Dead or unspawned players neither stop a projectile nor carry a sticky one.
bool takes_part(const Player& player) {
    return player.alive && player.spawned;
}

// The player whose probe box the segment a -> b enters first, with the entry parameter.
struct PlayerContact {
    int player_id = -1;
    double t = 0.0;
};

// Slab test: on each axis the segment lies between the box faces for an interval of t, and it hits
// when the three intervals overlap within 0..1. With faces at 4 and 6, a segment from 0 to 10
// enters at 0.4 and leaves at 0.6. A start inside the box gives t = 0.
std::optional<PlayerContact> first_player_contact(const Vec3& a, const Vec3& b, int thrower_id,
                                                  const std::vector<const Player*>& players) {
    static const double standing = retail::PLAYER_STANDING_HEIGHT();
    static const double crouching = retail::PLAYER_CROUCHING_HEIGHT();
    static const double reach = retail::PLAYER_RADIUS() + CONTACT_STEP;
    std::optional<PlayerContact> best;
    const Vec3 d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    for (const Player* player : players) {
        // A projectile can start inside its thrower's box, where it would count as a hit at once.
        if (player->id == thrower_id) continue;
        const double height = player->input.crouch ? crouching : standing;
        const Vec3 lo{player->x - reach, player->y - reach, player->z - CONTACT_STEP};
        const Vec3 hi{player->x + reach, player->y + reach, player->z + height + CONTACT_STEP};
        double enter = 0.0;
        double leave = 1.0;
        bool hit = true;
        for (std::size_t axis = 0; axis < 3 && hit; ++axis) {
            if (std::fabs(d[axis]) < SLAB_EPSILON) {
                // Without movement on this axis, the start must already lie between the two faces.
                hit = a[axis] >= lo[axis] && a[axis] <= hi[axis];
                continue;
            }
            const double t1 = (lo[axis] - a[axis]) / d[axis];
            const double t2 = (hi[axis] - a[axis]) / d[axis];
            enter = std::max(enter, std::min(t1, t2));
            leave = std::min(leave, std::max(t1, t2));
            hit = enter <= leave;
        }
        // The comparison is strict, so on a tie the player listed first is kept.
        if (hit && (!best || enter < best->t)) best = PlayerContact{player->id, enter};
    }
    return best;
}

enum class FlightEnd { none, terrain, player, out_of_bounds };

// Moves in sub-steps so that points along the path are tested and not just its end. On a terrain
// hit the projectile stays at its last free point; on a player hit it moves to the point of entry.
// A null players pointer lets it pass through players.
FlightEnd contact_flight(Projectile& p, double dt, const SolidQuery& solid,
                         const std::vector<const Player*>* players) {
    p.vz += BASE_GRAVITY * p.spec->gravity_mult * dt;
    // Cleared each tick, so after this call contact_block is set exactly when terrain ended the
    // flight.
    p.contact_block.reset();
    cap_speed(p);
    const double speed = std::sqrt(p.vx * p.vx + p.vy * p.vy + p.vz * p.vz);
    const double travel = speed * dt;
    std::size_t steps = 1;
    if (std::isfinite(travel) && travel > 0.0) {
        // Until the cap is reached, a sub-step is no longer than CONTACT_STEP: a travel of 2.5
        // steps gives 2 + 1 = 3 sub-steps. The cap comes before the conversion, which needs a
        // value in range.
        steps = static_cast<std::size_t>(
                    std::min(travel / CONTACT_STEP, static_cast<double>(MAX_SUB_STEPS))) +
                1;
    }
    const double n = static_cast<double>(steps);
    const Vec3 s{p.vx * dt / n, p.vy * dt / n, p.vz * dt / n};
    for (std::size_t i = 0; i < steps; ++i) {
        const Vec3 o{p.x, p.y, p.z};
        const Vec3 e{o[0] + s[0], o[1] + s[1], o[2] + s[2]};
        // Terrain is tested before players, so a sub-step that ends in a block counts as terrain
        // even with a player in its path.
        if (solid_at(solid, e[0], e[1], e[2])) {
            p.contact_block = cell_of(e[0], e[1], e[2]);
            return FlightEnd::terrain;
        }
        if (players != nullptr) {
            if (const auto contact = first_player_contact(o, e, p.thrower_id, *players)) {
                p.x = o[0] + s[0] * contact->t;
                p.y = o[1] + s[1] * contact->t;
                p.z = o[2] + s[2] * contact->t;
                return FlightEnd::player;
            }
        }
        p.x = e[0];
        p.y = e[1];
        p.z = e[2];
    }
    // Tested once, after the last sub-step. The edge at 512 is already outside, and a NaN
    // coordinate fails its comparison and ends the flight.
    const bool inside = p.x >= 0.0 && p.x < MAP_EDGE_XY && p.y >= 0.0 && p.y < MAP_EDGE_XY &&
                        p.z > BOUNDS_Z_LOW && p.z < BOUNDS_Z_HIGH;
    return inside ? FlightEnd::none : FlightEnd::out_of_bounds;
}

// One tick of the ballistic arc; true on a terrain or player hit.
bool bounce_arc(Projectile& p, double dt, const SolidQuery& solid,
                const std::vector<const Player*>* players) {
    p.vz += BASE_GRAVITY * p.spec->gravity_mult * dt;
    cap_speed(p);
    Vec3 n{p.x + p.vx * dt, p.y + p.vy * dt, p.z + p.vz * dt};
    bool hit = false;
    if (solid_at(solid, n[0], n[1], n[2])) {
        p.contact_block = cell_of(n[0], n[1], n[2]);
        bool any_axis = false;
        // Each axis is tried by itself from the old position. One that runs into a solid cell is
        // reversed and keeps its old coordinate while the others still advance, so a grenade
        // landing on a flat floor turns on z and keeps moving in x and y.
        if (solid_at(solid, n[0], p.y, p.z)) {
            p.vx = -p.vx;
            n[0] = p.x;
            any_axis = true;
        }
        if (solid_at(solid, p.x, n[1], p.z)) {
            p.vy = -p.vy;
            n[1] = p.y;
            any_axis = true;
        }
        if (solid_at(solid, p.x, p.y, n[2])) {
            p.vz = -p.vz;
            n[2] = p.z;
            any_axis = true;
        }
        if (!any_axis) {
            // A pure corner or edge: no single axis explains the hit, so only the fall turns.
            p.vz = -p.vz;
            n = {p.x, p.y, p.z};
        }
        // Damping covers all three axes, so a grenade hitting a floor also slows sideways.
        p.vx *= BOUNCE_DAMP;
        p.vy *= BOUNCE_DAMP;
        p.vz *= BOUNCE_DAMP;
        hit = true;
    } else if (players != nullptr) {
        const Vec3 a{p.x, p.y, p.z};
        if (const auto contact = first_player_contact(a, n, p.thrower_id, *players)) {
            for (std::size_t axis = 0; axis < 3; ++axis)
                n[axis] = a[axis] + (n[axis] - a[axis]) * contact->t;
            // Tells update that a player, not terrain, was struck.
            p.attached_player_id = contact->player_id;
            hit = true;
        }
    }
    p.x = n[0];
    p.y = n[1];
    p.z = n[2];
    return hit;
}

// Copies what the blast needs, so the event stays valid after the projectile has left the list.
// The flag is true when the lifespan ran out.
Explosion explosion_of(const Projectile& p, bool destroyed) {
    const ProjectileSpec& spec = *p.spec;
    Explosion ex;
    ex.x = p.x;
    ex.y = p.y;
    ex.z = p.z;
    ex.thrower_id = p.thrower_id;
    ex.spec = p.spec;
    ex.entity_id = p.entity_id;
    ex.contact_block = p.contact_block;
    ex.block_color = p.block_color;
    ex.source_loop = p.source_loop;
    ex.self_knockback_min = spec.self_knockback_min;
    ex.self_knockback_max = spec.self_knockback_max;
    // A drill that expires deals 95 with radius 3.5, while one that strikes a player deals 50 with
    // radius 3. A spec without destroyed_damage uses its ordinary figures in both cases.
    if (destroyed && spec.destroyed_damage > 0.0) {
        ex.damage = spec.destroyed_damage;
        ex.block_damage = spec.destroyed_block_damage;
        ex.blast_radius =
            spec.destroyed_blast_radius != 0.0 ? spec.destroyed_blast_radius : spec.blast_radius;
        ex.knockback_min = spec.destroyed_knockback_min;
        ex.knockback_max = spec.destroyed_knockback_max;
    } else {
        ex.damage = spec.damage;
        ex.block_damage = spec.block_damage;
        ex.blast_radius = spec.blast_radius;
        ex.knockback_min = spec.knockback_min;
        ex.knockback_max = spec.knockback_max;
    }
    return ex;
}

// `fuse` is ignored unless `has_fuse`; a plain pair keeps GCC's -O3 uninitialised-value check
// quiet where an optional would trip it.
ProjectilePtr make_projectile(SpecPtr spec, int tool, const Vec3& pos, const Vec3& vel,
                              bool has_fuse, double fuse, int thrower_id, double now) {
    auto p = std::make_shared<Projectile>();
    // Has to be computed before the next line moves spec away. 0 stands for no lifespan, and
    // update tests for it.
    p->lifespan_at = spec->lifespan > 0.0 ? now + spec->lifespan : 0.0;
    p->spec = std::move(spec);
    p->tool = tool;
    p->x = pos[0];
    p->y = pos[1];
    p->z = pos[2];
    p->vx = vel[0];
    p->vy = vel[1];
    p->vz = vel[2];
    if (has_fuse) p->explode_at = now + std::max(0.0, fuse);
    p->thrower_id = thrower_id;
    p->spawned_at = now;
    return p;
}

}  // namespace

double STICK_ARM_SECONDS() {
    return retail::STICKY_GRENADE_STICK_FUSE();
}

// Built once, on first use. Two tools can share a name, as the two drills do, so the tool number
// is the key.
const std::map<int, SpecPtr>& PROJECTILE_SPECS() {
    static const std::map<int, SpecPtr> specs = [] {
        std::map<int, SpecPtr> built;
        for (const Row& row : ROWS) built.emplace(row.tool, make_spec(row));
        return built;
    }();
    return specs;
}

// Returns null for a tool without a spec. The list and the caller share the projectile, so the
// caller can still set its entity id or colour.
ProjectilePtr ProjectileEngine::spawn(int tool, const Vec3& pos, const Vec3& vel,
                                      std::optional<double> fuse, int thrower_id,
                                      std::optional<double> now) {
    const auto& specs = PROJECTILE_SPECS();
    const auto found = specs.find(tool);
    if (found == specs.end()) return nullptr;
    const SpecPtr& spec = found->second;
    bool has_fuse = fuse.has_value();
    const double fuse_value = fuse.value_or(0.0);
    // Contact and deploy shots end on impact, so a fuse passed in is dropped. A sticky without a
    // positive fuse gets its arming delay on landing instead, while a bouncing grenade keeps even
    // a fuse of 0.
    if (spec->behavior == "contact" || spec->behavior == "deploy") has_fuse = false;
    if (spec->behavior == "stick" && !(fuse_value > 0.0)) has_fuse = false;
    auto p = make_projectile(spec, tool, pos, vel, has_fuse, fuse_value, thrower_id,
                             now.value_or(wall_clock_seconds()));
    projectiles.push_back(p);
    return p;
}

// The projectile belongs to no tool, hence -1, and has no fuse. Returns null for a null spec.
ProjectilePtr ProjectileEngine::spawn_spec(SpecPtr spec, const Vec3& pos, const Vec3& vel,
                                           int thrower_id, std::optional<double> now) {
    if (!spec) return nullptr;
    auto p = make_projectile(std::move(spec), -1, pos, vel, false, 0.0, thrower_id,
                             now.value_or(wall_clock_seconds()));
    projectiles.push_back(p);
    return p;
}

// Timers come first, then stuck projectiles, then movement. A projectile is either kept or ends
// with an event, except that a drill in contact with terrain does both. The solid callback must
// not add or remove projectiles, since the list is being walked.
std::vector<ProjectileEvent> ProjectileEngine::update(
    double dt, const SolidQuery& solid, std::optional<double> now_given,
    const std::vector<std::shared_ptr<Player>>& players) {
    std::vector<ProjectileEvent> events;
    if (projectiles.empty()) return events;
    const double now = now_given.value_or(wall_clock_seconds());
    std::vector<const Player*> live;
    live.reserve(players.size());
    for (const auto& player : players)
        if (player && takes_part(*player)) live.push_back(player.get());

    std::vector<ProjectilePtr> kept;
    kept.reserve(projectiles.size());
    for (const ProjectilePtr& p : projectiles) {
        // Tested before any movement, so an expired fuse goes off where the last tick left the
        // projectile.
        if (p->explode_at && now >= *p->explode_at) {
            events.emplace_back(explosion_of(*p, false));
            continue;
        }
        if (p->lifespan_at != 0.0 && now >= p->lifespan_at) {
            events.emplace_back(explosion_of(*p, true));
            continue;
        }
        if (p->stuck) {
            if (p->attached_player_id) {
                const auto carrier = std::find_if(
                    live.begin(), live.end(),
                    [&](const Player* player) { return player->id == *p->attached_player_id; });
                // The sticky follows its carrier at an offset of 1 on z. When the carrier is dead
                // or gone, it stays where it was until its fuse ends, and a detachment is queued.
                if (carrier != live.end()) {
                    p->x = (*carrier)->x;
                    p->y = (*carrier)->y;
                    p->z = (*carrier)->z + 1.0;
                } else {
                    p->attached_player_id.reset();
                    attachment_events.emplace_back(StickyDetachment{p});
                }
            } else if (p->contact_block) {
                const Cell& c = *p->contact_block;
                // A sticky on a block goes off when that block is gone, whatever is left of its
                // fuse.
                if (!(solid && solid(c[0], c[1], c[2]))) {
                    events.emplace_back(explosion_of(*p, false));
                    continue;
                }
            }
            kept.push_back(p);
            continue;
        }

        const std::string& behavior = p->spec->behavior;
        if (behavior == "contact" || behavior == "deploy") {
            // Deploying shots get no player list, so they fly through players until they meet
            // terrain.
            const FlightEnd end =
                contact_flight(*p, dt, solid, behavior == "contact" ? &live : nullptr);
            if (end != FlightEnd::none) {
                // The drill stays at its last free position and tries again next tick, so it moves
                // on once the cell has been removed; otherwise its lifespan ends it. contact_block
                // has a value here because a terrain end has just set it.
                if (end == FlightEnd::terrain && p->spec->name == "drill") {
                    events.emplace_back(DrillContact{p, *p->contact_block});
                    kept.push_back(p);
                    continue;
                }
                if (behavior == "deploy") {
                    ProjectileDeployment deployment;
                    deployment.x = p->x;
                    deployment.y = p->y;
                    deployment.z = p->z;
                    deployment.thrower_id = p->thrower_id;
                    deployment.spec = p->spec;
                    deployment.entity_id = p->entity_id;
                    // Left empty when the shot flew out of bounds, and the driver then places no
                    // mine.
                    if (end == FlightEnd::terrain) deployment.support_cell = p->contact_block;
                    events.emplace_back(std::move(deployment));
                    continue;
                }
                events.emplace_back(explosion_of(*p, false));
                continue;
            }
        } else if (behavior == "bounce" || behavior == "stick") {
            const bool stick = behavior == "stick";
            // bounce_arc has to stand first because it also moves the projectile; with the
            // operands swapped, a plain grenade would stay where it is.
            if (bounce_arc(*p, dt, solid, stick ? &live : nullptr) && stick) {
                p->vx = p->vy = p->vz = 0.0;
                p->stuck = true;
                // A fuse given at launch goes on counting; otherwise the arming delay starts at
                // the moment of landing.
                if (!p->explode_at) p->explode_at = now + STICK_ARM_SECONDS();
                attachment_events.emplace_back(StickyAttachment{p, p->attached_player_id});
            }
        }

        // Last resort for a shot with neither fuse nor lifespan, such as a rocket that meets
        // nothing.
        if (!p->explode_at && p->lifespan_at == 0.0 && now - p->spawned_at > MAX_FLIGHT_SECONDS) {
            events.emplace_back(explosion_of(*p, false));
            continue;
        }
        kept.push_back(p);
    }
    projectiles = std::move(kept);
    return events;
}

// The swap leaves the queue empty, so each event is handed out once.
std::vector<AttachmentEvent> ProjectileEngine::drain_attachment_events() {
    std::vector<AttachmentEvent> drained;
    drained.swap(attachment_events);
    return drained;
}

// The freed projectiles stay in the list, stuck in place until their fuse ends. No detachment is
// queued here; the caller gets them as the result instead.
std::vector<ProjectilePtr> ProjectileEngine::detach_from_player(int player_id) {
    std::vector<ProjectilePtr> freed;
    for (const ProjectilePtr& p : projectiles) {
        if (p->attached_player_id == player_id) {
            p->attached_player_id.reset();
            freed.push_back(p);
        }
    }
    return freed;
}

// No explosion is reported for the removed projectiles. They are returned, in list order, so that
// the caller can deal with their entities.
std::vector<ProjectilePtr> ProjectileEngine::remove_by_thrower(int thrower_id) {
    std::vector<ProjectilePtr> removed;
    std::vector<ProjectilePtr> kept;
    for (ProjectilePtr& p : projectiles)
        (p->thrower_id == thrower_id ? removed : kept).push_back(std::move(p));
    projectiles = std::move(kept);
    return removed;
}

// Keeps the cells whose centre offset is shorter than radius + 0.5. Radius 1 gives a squared limit
// of 2.25, so the 8 corners at 3 fall out and 19 of 27 cells remain. A negative radius counts as 0
// and gives the centre alone.
std::vector<Cell> radius_damage_offsets(int radius) {
    radius = std::max(0, radius);
    static std::mutex guard;
    static std::deque<std::pair<int, std::shared_ptr<const std::vector<Cell>>>> cache;
    std::shared_ptr<const std::vector<Cell>> offsets;
    {
        const std::lock_guard<std::mutex> lock(guard);
        for (const auto& [r, cached] : cache) {
            if (r == radius) offsets = cached;
        }
    }
    // Built without holding the lock, so two threads may both store the same radius; their lists
    // are equal and the lookup can use either.
    if (!offsets) {
        auto built = std::make_shared<std::vector<Cell>>();
        const double limit = (radius + 0.5) * (radius + 0.5);
        for (int dx = -radius; dx <= radius; ++dx) {
            for (int dy = -radius; dy <= radius; ++dy) {
                for (int dz = -radius; dz <= radius; ++dz) {
                    if (dx * dx + dy * dy + dz * dz < limit) built->push_back({dx, dy, dz});
                }
            }
        }
        offsets = built;
        const std::lock_guard<std::mutex> lock(guard);
        cache.emplace_back(radius, offsets);
        // Drops the entry stored first, not the one least used. The shared pointer keeps this
        // call's list alive regardless.
        if (cache.size() > OFFSET_CACHE_SIZE) cache.pop_front();
    }
    // Returned as a copy, which radius_damage_cells can shift in place without touching the cache.
    return *offsets;
}

// Empty when the centre names no cell. The result is not clipped to the map, so callers have to
// cope with cells outside it.
std::vector<Cell> radius_damage_cells(const Vec3& center, int radius) {
    const auto base = cell_of(center[0], center[1], center[2]);
    if (!base) return {};
    std::vector<Cell> cells = radius_damage_offsets(radius);
    for (Cell& c : cells) {
        c[0] += (*base)[0];
        c[1] += (*base)[1];
        c[2] += (*base)[2];
    }
    return cells;
}

// Radius 2 gives a squared limit of 6.25: offset (2, 1, 1) at 6 is in and (2, 2, 0) at 8 is out,
// which leaves 81 cells.
std::vector<Cell> drill_contact_cells(const Cell& block) {
    return radius_damage_cells({static_cast<double>(block[0]), static_cast<double>(block[1]),
                                static_cast<double>(block[2])},
                               2);
}

}  // namespace kelvarn::projectiles
