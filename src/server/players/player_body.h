#pragma once

// The body side of a player: the bridge to the native mover (creation on the current world,
// class tuning, held input written before each step, vectors read back after it), teleports and
// facing, the client-authority pin and the position-drift record; the movement step with fall
// damage, the Disguise stillness rule and the knockback queues; and the jetpack and parachute
// rules with their advertised and physics states. One of the bases of `Player`; gameplay thread
// only, except the movement-override table of the native model, which is read afresh at each
// use because the parity receive thread may change it.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrnlib/world.h"

namespace kelvarn {

class Player;
class KelvarnServer;
namespace flight {
struct FlightProfile;
}

using Vec3 = std::array<double, 3>;

// --- movement authority (process-wide) ---------------------------------------------------------

/// Sets the process-wide movement authority from "server" or "client" (case ignored); throws
/// ValueError "movement_authority must be 'server' or 'client', got '<value>'" otherwise.
void set_movement_authority(std::string_view value);
/// The current movement authority: "server" (default) or "client".
std::string get_movement_authority();

/// Whether a client's position report lies in the volume a body can reach: inside the map's
/// columns, and from one map depth above the top to the bottom. Nothing else may pin a body.
bool reported_position_in_map(double x, double y, double z);

// One class's movement and damage numbers, fixed once built.
struct MovementProfile {
    int starting_blocks = 0;
    int max_blocks = 0;
    double accel_multiplier = 1.0;
    double sprint_multiplier = 1.0;
    double jump_multiplier = 1.0;
    double crouch_sneak_multiplier = 1.0;
    bool can_sprint_uphill = true;
    double water_friction = 0.0;
    double damage_multiplier = 1.0;
    double headshot_damage_multiplier = 1.0;
    double fall_on_water_damage_multiplier = 1.0;
    int falling_damage_min_distance = 0;
    int falling_damage_max_distance = 0;
    int falling_damage_max_damage = 0;
};

/// The movement profile of a class (the Soldier's rows for an id without one).
MovementProfile get_movement_profile(int class_id);

// A blast push waiting for a later client frame, identified by its receive sequence.
struct PendingExplosionImpulse {
    std::int64_t target_input_sequence = 0;
    Vec3 origin{};
    double blast_radius = 0.0;
    double knockback_min = 0.0;
    double knockback_max = 0.0;
};

// A velocity change waiting for the client frame of `label`.
struct PendingVelocityImpulse {
    std::int64_t label = 0;
    Vec3 velocity{};
};

// The mover's state captured around a step while movement debugging is on (4 places).
struct NativeDebugState {
    std::string phase;  // "pre_update" or "post_update"
    Vec3 position{};
    Vec3 velocity{};
    Vec3 orientation{};
    Vec3 side{};
    bool airborne = false;
    bool grounded = true;
    bool wade = false;
    bool crouch = false;
    bool sprint = false;
    bool sneak = false;
    bool hover = false;
    bool jump_held = false;
    bool pending_jump = false;  // always false
    double contact_offset = 0.0;
    double height = 0.0;
    std::size_t collision_count = 0;
    std::vector<vrnlib::BodyBox> collision_preview;  // the first four entries
};

// What a queued blast push did when it was applied (movement debugging only).
struct ExplosionImpulseDebug {
    std::optional<std::int64_t> receive_sequence;
    std::int64_t target = 0;
    Vec3 position{};
    Vec3 push{};
    Vec3 origin{};
};

// One blast's push as the blast decided it, kept on the pushed player for movement debugging.
struct BlastImpulseDebug {
    std::int64_t server_loop = 0;
    std::optional<int> prediction_frame_delay;
    std::optional<std::int64_t> target_input_sequence;
    std::optional<std::int64_t> last_applied_input_loop;
    std::vector<std::int64_t> queued_input_loops;  // ascending
    Vec3 position_before{};
    Vec3 velocity_before{};
    Vec3 impulse_preview{};
    Vec3 origin{};
};

// The last jetpack or canopy transition row sent to the owner, and when thrust followed it.
struct JetpackTransitionRecord {
    bool active = false;
    std::int64_t stamp = 0;
    std::int64_t sent_input_receive_sequence = 0;
    std::optional<std::int64_t> sent_owner_sequence;
    std::size_t buffered_input_count = 0;
    std::int64_t server_loop = 0;
    // Filled once, when thrust first turns on after the record was made.
    bool physics_started = false;
    std::optional<std::int64_t> physics_started_input_receive_sequence;
    std::optional<std::int64_t> physics_started_owner_sequence;
    std::optional<std::int64_t> physics_started_source_loop;
    std::optional<std::int64_t> physics_started_server_loop;
};

// The last canopy open or close.
struct ParachuteEvent {
    bool active = false;
    std::string reason;  // deploy, grounded, unequipped, timeout, lifted, landed, water
    std::optional<std::int64_t> loop;
    double z = 0.0;   // 3 places
    double vz = 0.0;  // 4 places
};

// A due canopy state on the owner's frame clock.
struct ParachuteScheduleEntry {
    std::int64_t due = 0;
    bool state = false;
};

// The authoritative movement snapshot the parity telemetry reads.
struct MovementDebugState {
    std::optional<NativeDebugState> pre_update;
    std::optional<NativeDebugState> post_update;
    std::size_t collision_count = 0;
    std::vector<vrnlib::BodyBox> collision_preview;
    bool trigger_jump = false;
    bool landed = false;
    double step_delta = 0.0;
    int fall_result = 0;
    std::optional<int> native_result;
    double dt = 0.0;  // 6 places
    std::int64_t input_receive_sequence = 0;
    std::optional<std::int64_t> current_input_receive_sequence;
    std::optional<std::int64_t> current_input_owner_sequence;
    std::size_t input_history_depth = 0;
    std::optional<std::int64_t> applied_input_source_loop;
    bool jetpack_active = false;
    bool jetpack_physics_active = false;
    int jetpack_activation_defer_remaining = 0;
    int jetpack_exhaustion_tail_remaining = 0;
    std::optional<JetpackTransitionRecord> jetpack_transition;
};

// One pack's row of the retail jetpack properties (drain and refill before the flight profile).
struct JetpackProperties {
    double start_delay = 0.0;  // seconds the key must be held
    double max_fuel = 100.0;
    double activation_cost = 0.0;
    double refill = 0.0;        // fuel per second
    double drain = 0.0;         // fuel per second
    double refill_delay = 0.0;  // seconds after the last damage
};

/// The retail row of a pack (66 to 69), or none for any other id.
std::optional<JetpackProperties> jetpack_properties(int pack_id);

class PlayerBody {
  public:
    // --- constants ------------------------------------------------------------------------
    static constexpr double PLAYER_RADIUS = 0.45;
    static constexpr double PLAYER_STANDING_POS_ABOVE_GROUND = 2.25;
    static constexpr double PLAYER_CROUCHING_POS_ABOVE_GROUND = 1.35;
    static constexpr double WORLD_ORIENTATION_HORIZONTAL_EPSILON = 0.001;
    static constexpr double VELOCITY_ZERO_THRESHOLD = 0.0001;
    static constexpr double CLIENT_AUTHORITY_FRESHNESS_SECONDS = 1.0;
    // Under client authority, a report farther on an axis than the mover's longest step goes
    // (25.6 blocks) from the last one taken is checked at most once in this time.
    static constexpr double FAR_REPORT_DISTANCE = vrnlib::physics::MAX_SPEED *
                                                  vrnlib::physics::MAX_STEP_SECONDS *
                                                  vrnlib::physics::UPDATE_UNITS_PER_SECOND;
    static constexpr double CLIENT_AUTHORITY_FAR_CHECK_SECONDS = 0.25;
    static constexpr double POSITION_SAMPLE_FRESHNESS_SECONDS = 0.5;
    static constexpr double POSITION_DRIFT_DEADZONE = 0.6;
    static constexpr double POSITION_HARD_SNAP_THRESHOLD = 6.0;
    static constexpr double POSITION_SOFT_CORRECTION_RATE = 0.12;
    static constexpr double MAX_HORIZONTAL_SOFT_CORRECTION = 0.5;
    static constexpr double MAX_VERTICAL_SOFT_CORRECTION = 0.2;
    static constexpr double MAX_VERTICAL_SOFT_CORRECTION_DISTANCE = 0.75;

    static constexpr double DISGUISE_MOVE_TOLERANCE = 0.5;
    static constexpr double ZERO_FALL_DAMAGE_AIR_TIME = 1.0 / 60.0;
    static constexpr double MAX_FALL_DAMAGE_AIR_TIME = 4.0 / 60.0;
    static constexpr double ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER = 0.2;
    static constexpr double ROCKET_JUMP_TAKEOFF_WINDOW_SECONDS = 0.5;
    static constexpr double WATER_LANDING_Z = 237.0;
    static constexpr int FALL_KILL = 7;
    static constexpr std::size_t PENDING_VELOCITY_IMPULSE_LIMIT = 64;

    static constexpr int NO_JETPACK = 65;
    static constexpr int JETPACK_NORMAL = 66;
    static constexpr int JETPACK2 = 67;
    static constexpr int JETPACK_ENGINEER = 68;
    static constexpr int JETPACK_UGCBUILDER = 69;
    static constexpr int PARACHUTE_ID = 72;
    static constexpr int JETPACK_ACTIVATION_DEFER_FRAMES = 2;
    static constexpr int JETPACK_EXHAUSTION_TAIL_FRAMES = 3;
    static constexpr int JETPACK_HANDOFF_EARLIEST_AFTER_NEWEST = 2;
    static constexpr int JETPACK_HANDOFF_LATEST_AFTER_NEWEST = 3;
    static constexpr double JETPACK_HANDOFF_LOCAL_RTT_MS = 8.0;
    static constexpr int JETPACK_HANDOFF_MAX_FRAMES = 30;
    static constexpr double PARACHUTE_MIN_DEPLOY_CLEARANCE = 6.0;
    static constexpr double PARACHUTE_MAX_OPEN_SECONDS = 30.0;
    static constexpr double PARACHUTE_MAX_RISE_VELOCITY = 0.05;
    static constexpr int PARACHUTE_OWNER_HANDOFF_FRAMES = 3;
    static constexpr int PARACHUTE_OWNER_HANDOFF_MAX_FRAMES = 30;
    static constexpr int PARACHUTE_UNSENT_HANDOFF_FRAMES = 30;

    /// A body at the origin facing +x, at rest, without a mover or equipment.
    PlayerBody();
    PlayerBody(const PlayerBody&) = delete;
    PlayerBody& operator=(const PlayerBody&) = delete;
    ~PlayerBody();

    // --- cached vectors, teleports and facing ---------------------------------------------
    /// Cached eye position.
    Vec3 position() const { return {x, y, z}; }
    /// Cached eye point (always the position).
    Vec3 eye() const { return {eye_x, eye_y, eye_z}; }
    /// Cached facing, a unit vector.
    Vec3 orientation() const { return {o_x, o_y, o_z}; }
    /// Cached velocity in blocks per update unit.
    Vec3 velocity() const { return {vx, vy, vz}; }
    /// Teleports the body; velocity kept, wading and the per-fall canopy latch cleared.
    void set_position(double x, double y, double z);
    /// Replaces the velocity, gives it to the mover and reads the mover back.
    void set_velocity(double vx, double vy, double vz);
    /// New facing, normalised; non-finite or near-zero vectors leave the facing unchanged.
    void set_orientation_vector(double x, double y, double z);
    /// Stores yaw and pitch only; no movement rule reads them.
    void set_orientation(double yaw, double pitch);
    /// Crouch state of the simulated body (the held crouch without a readable mover).
    bool hitbox_crouched() const;
    /// Eye-to-feet distance for the held crouch input (standing while wading).
    double _current_contact_offset() const;
    /// Body height: contact offset plus the radius.
    double _current_height() const { return _current_contact_offset() + PLAYER_RADIUS; }

    // --- mover bridge ---------------------------------------------------------------------
    /// The other live bodies this one collides with, in the server's player order.
    std::vector<vrnlib::BodyBox> _build_player_collision_positions() const;
    /// The same list written into `out`, which keeps its capacity; with a `centre`, only the
    /// bodies less than `reach` from it on x and on y.
    void _collect_player_collision_positions(std::vector<vrnlib::BodyBox>& out,
                                             const vrnlib::Vec3* centre = nullptr,
                                             double reach = 0.0) const;
    /// The mover on the current world, built when asked, missing or on an old world; null
    /// without a world.
    vrnlib::Player* _ensure_world_object(bool reset = false);
    /// Writes the class tuning (scaled by the lobby speed rules) to the mover.
    void _apply_class_profile_to_world(vrnlib::Player& mover);
    /// Writes the held input, equipment and flight tunings, then the crouch request. Uses
    /// `_world_object` and a fresh collision list when either is not given.
    void _apply_input_state_to_world(vrnlib::Player* mover = nullptr,
                                     const std::vector<vrnlib::BodyBox>* collisions = nullptr);
    /// Copies position, velocity, side, head, eye and contact state from the mover.
    void _sync_cached_vectors();
    /// The facing given to the mover: never without a horizontal part.
    Vec3 _orientation_for_world(const Vec3& facing) const;
    /// With "client" authority and a fresh report, moves the body to the report when the body
    /// could have gone there from the last report taken (the step of `dt` seconds just taken
    /// after a spawn or a teleport); counts a refused report once as "position_unreachable".
    void _apply_client_authority_pin(double dt);
    /// Stores report minus server position and its length.
    void _record_position_drift();
    /// Pulls the body part of the way towards a fresh report (no tick path uses it).
    void _apply_soft_drift_correction();
    /// Takes the profile of the current `class_id` and gives it to the mover; called whenever
    /// `class_id` is set.
    void refresh_movement_profile();

    // --- life hooks (called by spawn and die) ---------------------------------------------
    /// Spawn reset of the body: flight equipment from the loadout, Disguise off, movement
    /// bookkeeping cleared, body placed at rest at the point, a new mover with the class
    /// profile and idle input.
    void _reset_body_for_spawn(double x, double y, double z);
    /// Death of the body: the mover stays, marked dead with its input cleared; impulses,
    /// Disguise, jetpack activity and canopy are dropped.
    void _reset_body_for_death();

    // --- movement step --------------------------------------------------------------------
    /// One movement step of exactly dt seconds with the held input; the per-tick consumer and
    /// the bot tick call it.
    void update(double dt);
    /// Raw landing damage scaled by the fall's air time and an own rocket jump.
    double scaled_fall_damage(double raw, double air_time) const;
    /// Ends a Disguise; true when one was on.
    bool break_disguise();
    /// Remembers a push of the player by its own rocket (kill types 4, 5, 27).
    void note_own_blast_push(int kill_type);
    /// Adds `v` to the velocity on the client frame of `label` (at once when it is past).
    void queue_velocity_impulse(std::int64_t label, const Vec3& v);
    /// Queues a blast push for the frame `frames` receipts ahead; the target receive sequence,
    /// or none when the push was applied at once.
    std::optional<std::int64_t> queue_explosion_impulse(int frames, const Vec3& origin,
                                                        double radius, double knockback_min,
                                                        double knockback_max);
    /// Applies every queued velocity impulse with a label at or below `label`.
    void _apply_velocity_impulses_through(std::int64_t label);
    /// Applies every queued blast push due at or below `receive_sequence`.
    void _apply_explosion_impulses_through(std::int64_t receive_sequence);
    /// The movement debug snapshot of the parity telemetry.
    MovementDebugState get_debug_movement_state() const;
    /// Jetpack advertised, thrusting, deferring or in its tail.
    bool _jetpack_activity() const;
    /// Canopy advertised, physically open or a deploy armed.
    bool _parachute_activity() const;

    // --- jetpack and parachute ------------------------------------------------------------
    /// One jetpack step: activation, deferral, thrust, exhaustion tail, fuel.
    void _update_jetpack(double dt);
    /// Handoff frames of an activation (earliest) or an exhaustion tail (latest).
    int _jetpack_handoff_frames(std::string_view name, int default_frames, bool latest) const;
    /// Replication queued a reliable jetpack or canopy transition owner row.
    void note_jetpack_transition_sent(bool active, std::int64_t stamp);
    /// One parachute step: presses, deploy, closes, and the physics handoff.
    void _update_parachute(double dt = 1.0 / 60.0);
    /// An owner row was recorded: puts a changed canopy state on the owner's timeline.
    void _note_parachute_owner_row();
    /// The landing damage of this step after the canopy's landing rule.
    int _parachute_after_move(double dt, bool began_airborne, double vz_before, bool canopy_physics,
                              int raw_damage);
    /// Closes the canopy (advertised and physics) and forgets every parachute state.
    void _reset_parachute_state();
    /// Every jetpack activity flag and counter off; fuel and pack kept.
    void _reset_jetpack_state();
    /// Alive, the parachute equipped and no pack: a canopy may be held.
    bool _parachute_can_hold_canopy() const;
    /// Smallest drop from the feet to the ground at the centre and four corners; none when it
    /// cannot be measured.
    std::optional<double> _parachute_ground_clearance() const;

    // --- position, velocity, facing -----------------------------------------------------
    double x = 0.0, y = 0.0, z = 0.0;
    double vx = 0.0, vy = 0.0, vz = 0.0;
    double o_x = 1.0, o_y = 0.0, o_z = 0.0;
    double side_x = 0.0, side_y = 1.0, side_z = 0.0;
    double head_x = 0.0, head_y = 0.0, head_z = 1.0;
    double eye_x = 0.0, eye_y = 0.0, eye_z = 0.0;
    double yaw = 0.0, pitch = 0.0;
    bool airborne = false;
    bool grounded = true;
    bool wade = false;
    bool _wade_stale_after_teleport = false;
    MovementProfile movement_profile = get_movement_profile(0);
    std::unique_ptr<vrnlib::Player> _world_object;
    std::shared_ptr<const vrnlib::World> _world_parent;
    std::optional<Vec3> last_reported_position;
    double last_position_update = 0.0;  // wall
    // Under client authority: the last report the pin took, which the next is measured from,
    // and the simulated seconds since it; none after a spawn, a teleport or a silence, when the
    // server's own step stands in.
    std::optional<Vec3> _client_authority_anchor;
    double _client_authority_elapsed = 0.0;
    double _client_authority_refused_update = 0.0;  // the report whose refusal was counted
    double _client_authority_far_check_at = 0.0;    // movement_time of the next far check
    Vec3 last_position_drift_vector{};
    double last_position_drift = 0.0;

    // --- movement step ------------------------------------------------------------------
    double last_update = 0.0;  // wall
    double movement_time = 0.0;
    bool last_trigger_jump = false;
    std::optional<std::int64_t> last_retail_jump_loop;
    int last_fall_result = 0;
    double _fall_air_time = 0.0;
    double _airborne_since = 0.0;                 // monotonic
    std::optional<double> _rocket_jump_blast_at;  // monotonic
    bool last_landed = false;
    double last_step_delta = 0.0;
    bool disguised = false;
    std::optional<Vec3> _disguise_anchor;
    // (activation label, monotonic deadline)
    std::optional<std::pair<std::int64_t, double>> _disguise_pending_input;
    std::deque<PendingVelocityImpulse> _pending_velocity_impulses;
    std::deque<PendingExplosionImpulse> _pending_explosion_impulses;

    // --- jetpack ------------------------------------------------------------------------
    int jetpack_id = 0;  // 66 to 69, 0 none
    double jetpack_fuel = 100.0;
    bool jetpack_active = false;  // advertised: WorldUpdate action bit 4
    bool _jetpack_physics_active = false;
    int _jetpack_activation_defer_remaining = 0;
    int _jetpack_exhaustion_tail_remaining = 0;
    bool _jetpack_requires_release = false;
    double _hover_since = 0.0;
    double _jetpack_idle_seconds = 0.0;

    // --- parachute ----------------------------------------------------------------------
    int parachute_id = 0;           // 72 or 0
    bool parachute_active = false;  // advertised: WorldUpdate state bit 1
    bool _parachute_physics_active = false;
    std::deque<ParachuteScheduleEntry> _parachute_physics_schedule;
    // The movement step's collision list, kept between steps so building it allocates nothing.
    std::vector<vrnlib::BodyBox> _collision_scratch;
    bool _parachute_owner_state = false;
    int _parachute_unsent_frames = 0;
    bool _parachute_deploy_last_held = false;
    bool _parachute_jump_last_held = false;
    bool _parachute_deploy_pending = false;
    bool _parachute_used_this_fall = false;
    std::int64_t _parachute_open_frames = 0;
    bool _parachute_fall_touched = false;
    std::int64_t _parachute_fallback_clock = 0;

    // --- records for debugging and tests -------------------------------------------------
    // Behind every per-tick field, so the step's fields share few cache lines.
    // Written only with movement_debug_capture on.
    double last_native_update_dt = 0.0;
    std::size_t last_collision_count = 0;
    std::vector<vrnlib::BodyBox> last_collision_preview;
    std::optional<NativeDebugState> last_native_pre_update;
    std::optional<NativeDebugState> last_native_post_update;
    std::optional<int> last_native_result;
    std::optional<ExplosionImpulseDebug> last_applied_explosion_impulse_debug;
    std::optional<BlastImpulseDebug> last_explosion_impulse_debug;
    // The last jetpack transition and canopy change; written on those changes, not every tick.
    std::optional<JetpackTransitionRecord> last_jetpack_transition_debug;
    std::optional<ParachuteEvent> last_parachute_event;

  protected:
    Player& self();
    const Player& self() const;

  private:
    KelvarnServer* body_server() const;
    bool debug_capture_on() const;
    // The connection's flight-capability flag: none without a connection.
    std::optional<bool> flight_capability() const;
    const flight::FlightProfile& flight_profile() const;
    bool immediate_canopy_owner() const;
    void _check_disguise_stationary();
    NativeDebugState _capture_native_debug_state(const vrnlib::Player& mover, std::string phase,
                                                 const std::vector<vrnlib::BodyBox>& collisions);
    void _apply_explosion_impulse(const PendingExplosionImpulse& impulse,
                                  std::optional<std::int64_t> receive_sequence);
    void _add_velocity(const Vec3& v);
    void _apply_fall_damage();
    void _set_parachute_advertised(bool active, std::string_view reason);
    int _parachute_handoff_frames() const;
    std::int64_t _parachute_clock() const;
    void _schedule_parachute_physics(bool state);
    int _canopy_landing_damage(double dt, double vz_before, bool canopy_physics) const;
    double _round_trip_ms() const;
};

}  // namespace kelvarn
