#pragma once

// Physics world over a VXL map and the player mover that steps one body in it.
//
// The mover is deterministic: one update of dt seconds (clamped to MAX_STEP_SECONDS) depends
// only on its state, the flags and setters written before it, the map, the world's gravity and
// the process-wide movement override table. Fall damage of a landing: the fall is the feet's
// descent since the highest point of the airborne phase (a point under an open canopy counts as
// a new highest point) times gravity; damage = max damage x clamp((fall - min) / (max - min)),
// truncated, and, for a landing with the eye below WATER_LANDING_Z, truncated again after the
// fall-on-water multiplier. With max <= min the damage is full at or beyond max, else 0.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vrnlib/physics_constants.h"
#include "vrnlib/vxl.h"

namespace kelvarn::vrnlib {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// A hitscan hit: the point where the ray entered the cell, and the cell.
struct Hit {
    Vec3 point;
    Cell block;
};

// Another body the mover collides with: its eye point and body height (top 0.45 above the eye).
struct BodyBox {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double height = 0.0;
};

// Raised for an invalid world setting or movement override; the message names the problem.
class WorldError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The face-connected cells from the first end to the second, both included:
// |dx| + |dy| + |dz| + 1 cells, each one step along one axis from the one before.
std::vector<Cell> cube_line(int x1, int y1, int z1, int x2, int y2, int z2);

// Not thread-safe: lives on the gameplay thread with its map. Shares ownership of the map so
// that movers built on an old world stay valid after a map change.
class World {
  public:
    explicit World(std::shared_ptr<VXL> map);

    VXL& map() { return *map_; }
    const VXL& map() const { return *map_; }
    const std::shared_ptr<VXL>& map_ptr() const { return map_; }

    // Gravity factor of every body (1.0 by default); throws WorldError unless finite and
    // within [-64, 64].
    void set_gravity(double g);
    double get_gravity() const { return gravity_; }

    // First solid cell along the ray from start in direction (normalised here) within
    // distance; nothing for a zero direction, a non-finite input or no solid cell in range.
    // A start inside a solid cell hits that cell.
    std::optional<Hit> hitscan_accurate(Vec3 start, Vec3 direction, double distance) const;

    // The body collision probe at a point: solid outside the map's columns and at or below
    // z = 240, air above z = 0, and the waterbed row reads as the cell above it (water).
    bool clipbox(double x, double y, double z) const;

  private:
    std::shared_ptr<VXL> map_;
    double gravity_ = 1.0;
};

// Process-wide movement overrides by name. Thread-safe: the parity receive thread changes the
// table while movers read it at every update. Names are the fields of MovementTuning.

// The overrides in force (name -> value); names without an override are absent.
std::map<std::string, double> get_debug_movement_overrides();
// The override of one name, or none; without copying the table, and without locking it while
// it is empty.
std::optional<double> get_debug_movement_override(std::string_view name);
// Every name that can be overridden, sorted.
std::vector<std::string> get_debug_movement_override_names();
// Sets one override; throws WorldError for an unknown name ("unknown movement override: N") or
// a value that is not finite or outside the name's range ("movement override N out of range").
void set_debug_movement_override(std::string_view name, double value);
// Removes one override; throws WorldError for an unknown name.
void reset_debug_movement_override(std::string_view name);
// Removes every override.
void reset_debug_movement_overrides();

// The tunable movement values with every override applied.
struct MovementTuning {
    double standing_pos_above_ground = physics::STANDING_POS_ABOVE_GROUND;
    double crouching_pos_above_ground = physics::CROUCHING_POS_ABOVE_GROUND;
    double walk_accel = physics::WALK_ACCEL;
    double ground_friction = physics::GROUND_FRICTION;
    double air_friction = physics::AIR_FRICTION;
    double air_accel_factor = physics::AIR_ACCEL_FACTOR;
    double water_accel_factor = physics::WATER_ACCEL_FACTOR;
    double burdened_factor = physics::BURDENED_FACTOR;
    double jump_velocity = physics::JUMP_VELOCITY;
    double step_up_height = physics::STEP_UP_HEIGHT;
    double jetpack_thrust = physics::JETPACK_THRUST;
    double jetpack_passive_gravity_scale = physics::JETPACK_PASSIVE_GRAVITY_SCALE;
    double hover_damping = physics::HOVER_DAMPING;
};
// A consistent snapshot of the tuning in force.
MovementTuning effective_movement_tuning();

// Flags the owner writes before each update; they hold until written again.
struct StepFlags {
    bool jump = false;
    bool sneak = false;
    bool sprint = false;
    bool hover = false;
    bool burdened = false;
    int jetpack = physics::NO_JETPACK_ID;  // 65 none, 66 to 69 packs
    bool jetpack_active = false;           // thrust on
    bool jetpack_passive = false;          // the second pack's glide thrust on
    int parachute = 0;                     // 72 normal parachute, 0 none
    bool parachute_active = false;         // canopy open
    double engineer_flight_accel = physics::DEFAULT_ENGINEER_FLIGHT_ACCEL;
    double parachute_gravity_scale = physics::DEFAULT_PARACHUTE_GRAVITY_SCALE;
    bool parachute_free_fall_floor = false;
};

// The mover: one body stepped in a world. Not thread-safe; gameplay thread only.
class Player {
  public:
    // A body at the origin, at rest, airborne until its first step finds ground.
    explicit Player(std::shared_ptr<const World> world);

    const World& world() const { return *world_; }
    const std::shared_ptr<const World>& world_ptr() const { return world_; }

    // Teleports the eye point; velocity unchanged.
    void set_position(double x, double y, double z);
    // Replaces the velocity (blocks per update unit).
    void set_velocity(double vx, double vy, double vz);
    // Sets the facing and the walking direction; a facing without horizontal part keeps the
    // side vector. Non-finite or zero vectors are ignored.
    void set_orientation(Vec3 facing);
    // A dead body takes no input (walk, jump, crouch changes, thrust) but still falls.
    void set_dead(bool dead);
    void set_walk(bool up, bool down, bool left, bool right);
    // Requested crouch; standing up needs room (terrain and the given bodies), so the body may
    // stay crouched under a low ceiling. Wading bodies never crouch.
    void set_crouch(bool crouch, std::span<const BodyBox> collisions);

    void set_class_accel_multiplier(double value);
    void set_class_sprint_multiplier(double value);
    void set_class_jump_multiplier(double value);
    void set_class_crouch_sneak_multiplier(double value);
    void set_class_can_sprint_uphill(bool value);
    void set_class_water_friction(double value);
    void set_class_fall_on_water_damage_multiplier(double value);
    void set_class_falling_damage_min_distance(int value);
    void set_class_falling_damage_max_distance(int value);
    void set_class_falling_damage_max_damage(int value);

    StepFlags flags;

    // One step of dt seconds against the other bodies; returns the raw fall damage of a landing
    // in this step (0 for none). A non-finite or non-positive dt does nothing.
    int update(double dt, std::span<const BodyBox> collisions);
    // Horizontal distance (on x and on y) from the eye beyond which no other body can touch a
    // step of dt or a crouch change before it: such bodies may be left out of `collisions`.
    static double step_reach(double dt);
    // Whether the body, at its present crouch, could go from `from` to `eye` in `seconds` of
    // steps: no farther on any axis than the clamped speed carries it in that time (however many
    // steps it takes), and no solid cell in its box at the end and on the way there, taken
    // straight or, for a rise, up first and then across as a step-up climbs. Other bodies are
    // not tested.
    bool can_reach(Vec3 from, Vec3 eye, double seconds) const;

    Vec3 position() const { return position_; }
    Vec3 velocity() const { return velocity_; }
    Vec3 orientation() const { return orientation_; }
    // Side vector: horizontal, to the right of the facing.
    Vec3 s() const { return side_; }
    bool airborne() const { return airborne_; }
    bool wade() const { return wade_; }
    bool crouch() const { return crouched_; }
    // Hovering: a builder pack holding the body in the air.
    bool hover() const { return hovering_; }
    // A jump was launched in the last step.
    bool jump_this_frame() const { return jump_this_frame_; }
    bool dead() const { return dead_; }

  private:
    struct Box {
        double x0, y0, z0, x1, y1, z1;
    };
    double contact_offset() const;
    Box body_box(Vec3 eye, double offset) const;
    // `near` below is what `bodies_in_reach` kept: the only bodies a box of this step can meet.
    bool box_blocked(const Box& box, std::span<const BodyBox> near) const;
    bool terrain_blocked(const Box& box) const;
    bool move_axis(int axis, double delta, std::span<const BodyBox> near);
    bool on_ground(std::span<const BodyBox> near) const;
    std::span<const BodyBox> bodies_in_reach(std::span<const BodyBox> others, double reach_xy,
                                             double reach_up, double reach_down);
    int landing_damage(double fall_blocks, double gravity) const;
    bool try_stand(std::span<const BodyBox> near);

    std::shared_ptr<const World> world_;
    MovementTuning tuning_;
    Vec3 position_;
    Vec3 velocity_;
    Vec3 orientation_{1.0, 0.0, 0.0};
    Vec3 side_{0.0, 1.0, 0.0};
    bool walk_up_ = false;
    bool walk_down_ = false;
    bool walk_left_ = false;
    bool walk_right_ = false;
    bool dead_ = false;
    bool airborne_ = true;
    bool wade_ = false;
    bool crouched_ = false;
    bool hovering_ = false;
    bool jump_this_frame_ = false;
    // Feet z at the highest point of the current airborne phase.
    std::optional<double> fall_apex_;
    // Scratch of `bodies_in_reach`, kept to spare an allocation per step.
    std::vector<BodyBox> near_;

    double accel_multiplier_ = physics::DEFAULT_ACCEL_MULTIPLIER;
    double sprint_multiplier_ = physics::DEFAULT_SPRINT_MULTIPLIER;
    double jump_multiplier_ = physics::DEFAULT_JUMP_MULTIPLIER;
    double crouch_sneak_multiplier_ = physics::DEFAULT_CROUCH_SNEAK_MULTIPLIER;
    bool can_sprint_uphill_ = true;
    double water_friction_ = physics::DEFAULT_WATER_FRICTION;
    double fall_on_water_multiplier_ = physics::DEFAULT_FALL_ON_WATER_DAMAGE_MULTIPLIER;
    int fall_min_distance_ = physics::DEFAULT_FALLING_DAMAGE_MIN_DISTANCE;
    int fall_max_distance_ = physics::DEFAULT_FALLING_DAMAGE_MAX_DISTANCE;
    int fall_max_damage_ = physics::DEFAULT_FALLING_DAMAGE_MAX_DAMAGE;
};

// The same mover under a name that cannot clash with the server's player entity.
using PlayerMover = Player;

}  // namespace kelvarn::vrnlib
