#pragma once

// The records that cross between the bot director on the gameplay thread and the bot worker.
// They hold primitive data only, never a Player, a packet, a map object or a mode, so the worker
// cannot act on game state: it answers with short-lived intents that the director checks.
// Construction checks nothing; each consumer checks what it reads. Between threads a record is
// shared as std::shared_ptr<const T> and never changed after it was made: a changed copy is a
// new record.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarn::bots {

// A point or direction in map cells; z grows downward.
struct Vector3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    bool operator==(const Vector3&) const = default;
};

struct VoxelCoordinate {
    int x = 0;
    int y = 0;
    int z = 0;
    auto operator<=>(const VoxelCoordinate&) const = default;
};

enum class BotActionKind {
    NONE,
    FIRE,
    RELOAD,
    MELEE,
    BUILD,
    BUILD_LINE,
    MINE,
    PLACE_PREFAB,
    DEPLOY,
    ORIENTED,
};

enum class MovementAffordance {
    WALK,
    SWIM,
    CROUCH,
    JUMP,
    DROP,
    JETPACK,
    JETPACK_CLIMB,
    BREACH,
    BUILD_STEP,
    BUILD_BRIDGE,
    PLACE_PREFAB,
};

enum class StimulusKind {
    SHOT,
    EXPLOSION,
    BLOCK_DESTROYED,
    FOOTSTEP,
    OBJECTIVE,
    DEPLOYABLE,
    TEAM_SIGHTING,
};

// Ordered: only a newer, more urgent intent may cancel an older latched action.
enum class BotIntentPriority : int {
    ROUTINE = 10,
    TRAVERSAL = 30,
    COMBAT = 70,
    SURVIVAL = 100,
};

// The value strings are an interface: action feedback, debug rows and logs carry them.
std::string_view to_string(BotActionKind kind);
std::string_view to_string(MovementAffordance affordance);
std::string_view to_string(StimulusKind kind);
/// The enumerator with that value string, or none.
std::optional<BotActionKind> parse_action_kind(std::string_view text);
std::optional<MovementAffordance> parse_affordance(std::string_view text);
std::optional<StimulusKind> parse_stimulus_kind(std::string_view text);

// One committed canonical terrain change.
struct VoxelChange {
    int x = 0;
    int y = 0;
    int z = 0;
    bool solid = false;
    std::uint32_t color = 0;  // 0xRRGGBB of a solid cell
    double health = 0.0;      // recorded block health; 0.0 for air or none

    /// The cell under which supervisors coalesce changes.
    VoxelCoordinate coordinate() const { return {x, y, z}; }
    bool operator==(const VoxelChange&) const = default;
};

// Authored geometry of one small prefab bots may place: its cells relative to the anchor.
// `cells` is the unturned model (quarter yaw 0); the turned copies and their bounds are made
// once per snapshot on the gameplay thread, so the worker never turns a model.
struct PrefabGeometry {
    std::string name;
    std::vector<VoxelCoordinate> cells;
    std::array<std::vector<VoxelCoordinate>, 4> cells_by_yaw;
    std::array<std::pair<VoxelCoordinate, VoxelCoordinate>, 4> bounds_by_yaw;  // (min, max)
    int block_count = 0;
    bool operator==(const PrefabGeometry&) const = default;
};

// The complete navigation base of one map epoch. The map bytes are shared, not copied, by the
// modified copies the supervisors make.
struct MapSnapshot {
    std::int64_t map_epoch = 0;
    std::int64_t topology_version = 0;
    std::shared_ptr<const std::string> raw_vxl;  // null or empty: none (or the compressed form)
    std::string mode_id;
    std::string map_name;
    std::vector<VoxelChange> changed_cells;             // applied in order on top of the bytes
    std::shared_ptr<const std::string> compressed_vxl;  // zlib stream in the compressed form
    std::int64_t raw_vxl_size = 0;
    std::string map_directory;
    std::vector<PrefabGeometry> prefab_geometry;
};

// Header of one chunked snapshot transfer.
struct MapSnapshotTransferStart {
    std::int64_t format_version = 0;
    std::int64_t transfer_id = 0;
    std::int64_t payload_size = 0;
    std::int64_t decoded_size = 0;
    std::int64_t chunk_count = 0;
    std::string digest;
};

struct MapSnapshotTransferChunk {
    std::int64_t transfer_id = 0;
    std::int64_t chunk_index = 0;
    std::string data;
};

// Coalesced committed changes after a snapshot: at most one per cell.
struct WorldDelta {
    std::int64_t map_epoch = 0;
    std::int64_t topology_version = 0;
    std::vector<VoxelChange> changed_cells;
};

// Pairs keyed by tool id, sorted by tool id.
using ToolCounts = std::vector<std::pair<int, int>>;

// Read-only state of one player as the director saw it.
struct PlayerSnapshot {
    int player_id = 0;
    std::int64_t generation = 0;
    int team = 0;
    int class_id = 0;
    bool alive = false;
    bool spawned = false;
    Vector3 position;
    Vector3 eye;
    Vector3 orientation;
    Vector3 velocity;
    int health = 0;
    int tool = 0;
    std::int64_t blocks = 0;
    int ammo_clip = 0;
    int ammo_reserve = 0;
    bool is_bot = false;
    int weapon_tool = -1;
    std::vector<int> loadout;
    std::vector<std::string> prefabs;
    ToolCounts oriented_stock;
    int carried_entity_id = -1;
    int jetpack_id = 0;
    double jetpack_fuel = 0.0;
    bool grounded = true;
    bool wade = false;
    bool reloading = false;
    std::string last_action_kind;
    bool last_action_accepted = true;
    std::optional<Vector3> last_action_position;
    std::int64_t last_action_frame = -1;
    double last_action_at = 0.0;
    double last_damage_at = 0.0;
    int last_damage_source_id = -1;
    std::optional<Vector3> last_damage_source_position;
    std::int64_t life_id = 0;
    ToolCounts deployable_stock;
    std::int64_t last_action_request_id = 0;
    std::string last_action_reason;
    bool last_task_accepted = true;
    double last_task_at = 0.0;
    bool can_shoot = true;
    std::vector<std::array<int, 3>> weapon_ammo;  // (tool, clip, reserve) in loadout order
    bool spawn_protected = false;
    bool operator==(const PlayerSnapshot&) const = default;
};

struct EntitySnapshot {
    int entity_id = 0;
    int entity_type = 0;
    int team = -1;
    int owner_id = -1;
    Vector3 position;
    bool alive = true;
    std::string kind;
    int tool_id = -1;
    Vector3 velocity;
    double blast_radius = 0.0;
    double detonate_at = 0.0;
    bool hazardous = false;
    int uses_remaining = -1;
    std::optional<Vector3> hit_position;
    double hit_radius = 0.0;
    bool operator==(const EntitySnapshot&) const = default;
};

struct ObjectiveSnapshot {
    std::string kind;
    int team = 0;
    Vector3 position;
    int carrier_id = -1;
    int state = 0;
    std::vector<int> bounds;
    std::vector<VoxelCoordinate> cells;
    std::vector<VoxelCoordinate> repair_cells;
    double progress = 0.0;
    int attacker = -1;
    double expires_in = -1.0;
    bool operator==(const ObjectiveSnapshot&) const = default;
};

struct Stimulus {
    StimulusKind kind = StimulusKind::SHOT;
    Vector3 position;
    double created_at = 0.0;
    double expires_at = 0.0;
    int source_id = -1;
    int team = -1;
    double uncertainty = 0.0;
};

// The humanisation of one bot identity.
struct BotProfile {
    std::string name;
    std::string difficulty;
    double skill = 0.0;
    double aggression = 0.0;
    double caution = 0.0;
    double teamwork = 0.0;
    double creativity = 0.0;
    double reaction_time = 0.0;      // seconds
    double tracking_delay = 0.0;     // seconds
    double turn_speed = 0.0;         // radians per second
    double turn_acceleration = 0.0;  // radians per second squared
    double recoil_control = 0.0;
    double burst_discipline = 0.0;
    double preferred_range = 0.0;  // map cells
    double aim_noise = 0.0;        // radians
    std::vector<int> class_preferences;
    bool operator==(const BotProfile&) const = default;
};

// Bounds of one frame.
inline constexpr std::size_t FRAME_PLAYER_LIMIT = 32;
inline constexpr std::size_t FRAME_ENTITY_LIMIT = 192;
inline constexpr std::size_t FRAME_STIMULUS_LIMIT = 24;

// The snapshots of one perception period, which every frame of the period is cut from.
struct PerceptionCache {
    std::vector<PlayerSnapshot> players;
    std::vector<EntitySnapshot> entities;
    std::vector<ObjectiveSnapshot> objectives;
};

// One bot's bounded input at one point of server time (monotonic seconds).
struct PerceptionFrame {
    std::int64_t frame_id = 0;
    std::int64_t map_epoch = 0;
    std::int64_t mode_epoch = 0;
    std::int64_t topology_version = 0;
    int observer_id = 0;
    std::int64_t observer_generation = 0;
    double created_at = 0.0;
    std::string mode_id;
    std::vector<PlayerSnapshot> players;  // the observer first only when the roster was cut to 32
    std::optional<BotProfile> profile;
    std::vector<EntitySnapshot> entities;
    std::vector<ObjectiveSnapshot> objectives;
    std::vector<Stimulus> stimuli;
    std::string mode_phase;
    std::string behavior_version = "classic";
    bool friendly_mischief = true;
    bool local_safety_complete = true;
    // When set, players, entities and objectives are still empty and are cut from it off the
    // gameplay thread (see filled_perception_frame); never encoded.
    std::shared_ptr<const PerceptionCache> cache;
};

struct MovementIntent {
    Vector3 direction;  // zero: stand still
    bool jump = false;
    bool crouch = false;
    bool sneak = false;
    bool sprint = false;
    MovementAffordance affordance = MovementAffordance::WALK;
    bool jetpack_thrust = true;
    std::optional<Vector3> travel_source;
    std::optional<Vector3> travel_waypoint;
    std::optional<Vector3> gaze_waypoint;
    int walk_drop = 1;
};

struct LookIntent {
    Vector3 target;
    bool visible = false;
    int target_player_id = -1;
    std::int64_t target_generation = 0;
    double aim_offset_z = 0.0;
};

struct BotAction {
    BotActionKind kind = BotActionKind::NONE;
    int tool_id = -1;
    std::optional<Vector3> position;
    std::optional<Vector3> end_position;
    std::string argument;
    int face = -1;
    double yaw = 0.0;
    int burst = 0;
    double burst_pause = 0.0;
    std::int64_t request_id = 0;
};

// A diagnostic value: absent, a real, an integer, a flag, a text or a point.
using DebugValue = std::variant<std::monostate, double, std::int64_t, bool, std::string, Vector3>;

// One short-lived worker suggestion for one bot.
struct BotIntent {
    int bot_id = 0;
    std::int64_t bot_generation = 0;
    std::int64_t frame_id = 0;
    std::int64_t map_epoch = 0;
    std::int64_t mode_epoch = 0;
    std::int64_t topology_version = 0;
    double created_at = 0.0;
    double expires_at = 0.0;
    MovementIntent movement;
    std::optional<LookIntent> look;
    int tool_id = -1;
    BotAction action;
    BotIntentPriority priority = BotIntentPriority::ROUTINE;
    bool secondary_fire = false;
    bool zoom = false;
    std::optional<Vector3> debug_goal;
    std::vector<Vector3> debug_path;
    std::string debug_role;
    std::int64_t life_id = -1;  // -1: any life of the generation
    std::vector<std::pair<std::string, DebugValue>> debug_navigation;
};

struct WorkerShutdown {
    std::string reason = "server shutdown";
};

// Acknowledges one completely processed input batch.
struct WorkerHeartbeat {
    std::int64_t batch_id = 0;
    std::int64_t processed_frame_id = -1;
    std::int64_t map_epoch = -1;
    std::int64_t topology_version = -1;
    std::int64_t snapshot_transfer_id = -1;
};

template <class T>
using Shared = std::shared_ptr<const T>;

using WorkerInput = std::variant<Shared<MapSnapshot>, Shared<MapSnapshotTransferStart>,
                                 Shared<MapSnapshotTransferChunk>, Shared<WorldDelta>,
                                 Shared<PerceptionFrame>, Shared<WorkerShutdown>>;
using WorkerOutput = std::variant<Shared<BotIntent>, Shared<WorkerHeartbeat>>;

/// The cohort of at most 32 snapshots for one observer: every player when there are no more,
/// else the observer, the carriers of `objectives`, bots, live players, then the rest, nearest
/// to the observer first within each rank.
std::vector<PlayerSnapshot> observer_cohort(const std::vector<PlayerSnapshot>& players,
                                            int observer_id,
                                            const std::vector<ObjectiveSnapshot>& objectives);

/// The frame with its players (the observer's cohort), entities and objectives taken from its
/// cache, as a copy without the cache; the frame itself when it has none.
Shared<PerceptionFrame> filled_perception_frame(Shared<PerceptionFrame> frame);

/// The compressed form: the snapshot itself when it is compressed already or has no bytes,
/// else a copy with the bytes deflated at level 1. Off the gameplay thread.
Shared<MapSnapshot> compress_map_snapshot(const Shared<MapSnapshot>& snapshot);

/// The canonical VXL bytes of a snapshot: the raw bytes (possibly empty) without a compressed
/// stream, else the inflated stream, which must be exactly raw_vxl_size bytes.
/// std::invalid_argument "invalid compressed bot map snapshot" or "bot map snapshot size
/// mismatch: expected E, decoded D".
std::string map_snapshot_vxl_bytes(const MapSnapshot& snapshot);

}  // namespace kelvarn::bots
