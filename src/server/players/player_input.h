#pragma once

// The client-input side of a player: the buffer of ClientData frames waiting to be simulated,
// the per-tick consumer that simulates at most one of them per tick in label order, the
// per-label histories other subsystems judge actions by, the owner anchors and the values of
// the player's WorldUpdate row. One of the bases of `Player`; every method runs on the
// gameplay thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "server/players/label_history.h"

namespace kelvarn {

class Player;
class KelvarnServer;

using Vec3 = std::array<double, 3>;

// Movement keys in movement-index order: up, down, left, right, jump, crouch, sneak, sprint.
using MovementFlags = std::array<bool, 8>;
// Action booleans in action-index order: primary_fire, secondary_fire, zoom, can_pickup,
// can_display_weapon, is_on_fire, is_weapon_deployed, hover, palette_enabled.
using ActionFlags = std::array<bool, 9>;

inline constexpr MovementFlags IDLE_INPUT_FLAGS{};

inline constexpr std::size_t MOVE_UP = 0, MOVE_DOWN = 1, MOVE_LEFT = 2, MOVE_RIGHT = 3,
                             MOVE_JUMP = 4, MOVE_CROUCH = 5, MOVE_SNEAK = 6, MOVE_SPRINT = 7;
inline constexpr std::size_t ACTION_PRIMARY = 0, ACTION_SECONDARY = 1, ACTION_ZOOM = 2,
                             ACTION_CAN_PICKUP = 3, ACTION_CAN_DISPLAY_WEAPON = 4,
                             ACTION_IS_ON_FIRE = 5, ACTION_WEAPON_DEPLOYED = 6, ACTION_HOVER = 7,
                             ACTION_PALETTE_ENABLED = 8;

inline constexpr std::size_t INPUT_HISTORY_LIMIT = 128;
inline constexpr std::int64_t INPUT_LABEL_AHEAD_OF_SERVER = 256;
inline constexpr std::int64_t INPUT_LABEL_AHEAD_OF_APPLIED = 64;
inline constexpr std::int64_t INPUT_REORDER_MAX_FRAMES = 10;
inline constexpr std::int64_t INPUT_REORDER_WINDOW_TICKS = 1200;
inline constexpr std::int64_t INPUT_REORDER_BUCKET_TICKS = 60;
inline constexpr std::size_t INPUT_REORDER_BUCKET_LIMIT =
    INPUT_REORDER_WINDOW_TICKS / INPUT_REORDER_BUCKET_TICKS + 2;
inline constexpr std::size_t SYNTHESIZED_LABEL_LIMIT = 16;
inline constexpr std::size_t EYE_HISTORY_LIMIT = 128;
inline constexpr std::size_t ZOOM_LABEL_HISTORY_LIMIT = 256;
inline constexpr std::size_t LABEL_ARRIVAL_HISTORY_LIMIT = 256;
inline constexpr std::size_t OWNER_ANCHOR_HISTORY_LIMIT = 128;
inline constexpr std::int64_t ZOOM_ACTION_LOOKBACK = 3;
inline constexpr std::int64_t ZOOM_ACTION_SEARCH = 12;
inline constexpr std::size_t INPUT_QUEUE_DELAY_LIMIT = 600;
// Retail disconnect reason of a silent client.
inline constexpr std::uint32_t ERROR_TIMEOUT = 11;

// The held input of a player: all false at construction and at every spawn.
struct InputState {
    bool up = false, down = false, left = false, right = false;
    bool jump = false, crouch = false, sneak = false, sprint = false;
    bool primary_fire = false, secondary_fire = false, zoom = false, can_pickup = false;
    bool can_display_weapon = false, is_on_fire = false, is_weapon_deployed = false;
    bool hover = false, palette_enabled = false;

    /// The eight movement keys in movement-index order.
    MovementFlags movement_flags() const;
    /// The nine action booleans in action-index order.
    ActionFlags action_flags() const;
};

// One buffered ClientData frame; never changed once buffered.
struct BufferedInputFrame {
    MovementFlags movement_flags{};
    Vec3 orientation{1.0, 0.0, 0.0};  // always finite
    std::optional<ActionFlags> action_flags;
    std::optional<std::int64_t> received_server_tick;
    std::optional<std::int64_t> received_owner_sequence;
    // Dense per-life count of frames buffered so far, this one included.
    std::int64_t received_input_sequence = 0;
    std::optional<std::uint8_t> wire_unknown_byte;
    std::optional<std::uint64_t> topology_version;
};

// One stretch of reordered arrivals: the tick its bucket began and the largest lateness seen.
struct InputReorderBucket {
    std::int64_t tick = 0;
    std::int64_t lateness = 0;
};

// What the consumer assumed for a label it refilled as lost.
struct SynthesizedInput {
    MovementFlags movement_flags{};
    std::optional<ActionFlags> action_flags;
};

// One owner row as queued to the player about itself; never changed.
struct OwnerAnchor {
    std::int64_t stamp = 0;  // the row's acknowledged label, in the client's frame clock
    Vec3 position{};
    Vec3 velocity{};
    std::optional<std::int64_t> queued_server_tick;
    std::int64_t queued_owner_sequence = 0;
};

// The eye after a simulated label's step and the facing recorded for it.
struct EyeRecord {
    Vec3 eye{};
    Vec3 orientation{};
};

// The 14 values of a player's WorldUpdate row, computed on demand; replication builds the wire
// row from them.
struct WorldUpdateSnapshot {
    Vec3 position{};
    Vec3 orientation{};
    Vec3 velocity{};
    int ping = 0;  // replication puts the ping in milliseconds here
    std::int64_t ack_loop = 0;
    int health = 0;
    std::uint8_t input_byte = 0;
    std::uint8_t action_byte = 0;
    std::uint8_t state_byte = 0;
    int tool = 0;
    int pickup_id = 255;  // 255 when nothing is carried
    double jetpack_fuel = 0.0;
    double spawn_protection_remaining = 0.0;  // seconds
    double trailing = 0.0;                    // always 0.0
};

// Queue delays between a frame's arrival and its consumption, in ticks.
struct InputQueueDelayStats {
    std::size_t samples = 0;
    std::optional<std::int64_t> p50;
    std::optional<std::int64_t> max;
};

// Action byte bits of the WorldUpdate row (not ClientData's layout).
inline constexpr std::uint8_t WU_ACTION_PRIMARY = 1, WU_ACTION_SECONDARY = 2, WU_ACTION_JETPACK = 4,
                              WU_ACTION_JETPACK_SECOND = 8, WU_ACTION_DISPLAY_WEAPON = 16,
                              WU_ACTION_ON_FIRE = 32, WU_ACTION_ZOOM = 64,
                              WU_ACTION_WEAPON_DEPLOYED = 128;
// State byte bits of the WorldUpdate row.
inline constexpr std::uint8_t WU_STATE_CANOPY = 1, WU_STATE_DISGUISE = 2,
                              WU_STATE_BUILDER_HOVER = 4, WU_STATE_GOO = 8;

class PlayerInput {
  public:
    // --- arrival (ClientData) -----------------------------------------------------------
    /// Buffers one ClientData frame under its label, or drops and counts it.
    void record_input_frame(std::int64_t label, const MovementFlags& flags, const Vec3& orientation,
                            const std::optional<ActionFlags>& action_flags = std::nullopt,
                            std::optional<std::int64_t> received_server_tick = std::nullopt,
                            std::optional<std::int64_t> owner_sequence = std::nullopt,
                            std::optional<int> wire_unknown_byte = std::nullopt);
    /// Largest lateness in frames among the reordered arrivals of the last 1200 ticks.
    std::int64_t input_reorder_spread_frames(std::int64_t now_tick);
    /// Installs the eight movement booleans as the held input.
    void update_input(bool up, bool down, bool left, bool right, bool jump, bool crouch, bool sneak,
                      bool sprint);
    /// Installs the nine action booleans as the held input.
    void update_action_input(bool primary, bool secondary, bool zoom = false,
                             bool can_pickup = false, bool can_display_weapon = false,
                             bool is_on_fire = false, bool is_weapon_deployed = false,
                             bool hover = false, bool palette_enabled = false);

    // --- per-tick consumption -------------------------------------------------------------
    /// Advances the player by at most one client frame (two when catching up or draining).
    void simulate_tick(double dt);
    /// Count, upper median and maximum of the stored queue delays.
    InputQueueDelayStats input_queue_delay_stats() const;

    // --- label histories, owner anchors, WorldUpdate row ----------------------------------
    /// Eye after the step of `label` in this life, or none.
    std::optional<Vec3> eye_at_loop(std::optional<std::int64_t> label) const;
    /// Facing recorded for `label` in this life, or none.
    std::optional<Vec3> orientation_at_loop(std::optional<std::int64_t> label) const;
    /// Label of the last simulated frame, or none.
    std::optional<std::int64_t> applied_loop() const { return last_applied_input_loop; }
    /// Whether an action made in frame `label` counts as zoomed.
    bool zoom_for_action(std::optional<std::int64_t> label) const;
    /// Server tick at which `label` first arrived, or none.
    std::optional<std::int64_t> label_arrival_tick(std::optional<std::int64_t> label) const;
    /// Records one owner row queued to the player about itself.
    void record_owner_anchor(std::int64_t stamp, const Vec3& position,
                             const Vec3& velocity = {0.0, 0.0, 0.0},
                             std::optional<std::int64_t> queued_server_tick = std::nullopt,
                             std::optional<std::int64_t> owner_sequence = std::nullopt);
    /// The newest owner anchor stamped below `source_label` and queued before `owner_sequence`.
    std::optional<OwnerAnchor> _owner_anchor_entry_before_input(
        std::optional<std::int64_t> source_label,
        std::optional<std::int64_t> owner_sequence = std::nullopt) const;
    /// Position of that anchor; the last advertised position without a label, the spawn
    /// anchor when none qualifies.
    Vec3 _owner_anchor_before_input(
        std::optional<std::int64_t> source_label,
        std::optional<std::int64_t> owner_sequence = std::nullopt) const;
    /// The held movement keys as the WorldUpdate input byte.
    std::uint8_t pack_input_flags() const;
    /// Same as `pack_input_flags`.
    std::uint8_t get_input_byte() const { return pack_input_flags(); }
    /// The WorldUpdate action byte.
    std::uint8_t pack_action_flags() const;
    /// Same as `pack_action_flags`.
    std::uint8_t get_action_byte() const { return pack_action_flags(); }
    /// The WorldUpdate state byte (0..15).
    std::uint8_t pack_state_flags() const;
    /// The 14 values of the player's WorldUpdate row.
    WorldUpdateSnapshot world_update_snapshot() const;

    /// Spawn reset of the input side: fresh held input, empty buffer and histories of this
    /// life, idle pending keys, owner anchors restarted at the spawn point. Called by `spawn`.
    void _reset_input_for_spawn(const Vec3& spawn_point);

    // --- held input and arrival state -----------------------------------------------------
    InputState input;
    LabelBuffer<BufferedInputFrame> input_history;
    std::int64_t _input_receive_sequence = 0;
    std::int64_t _owner_timeline_sequence = 0;   // never reset
    std::optional<double> _last_client_data_at;  // monotonic
    std::optional<std::int64_t> _input_newest_label;
    bool last_input_arrival_fresh = false;
    std::deque<InputReorderBucket> _input_reorder_events;
    std::map<std::int64_t, SynthesizedInput> _synthesized_labels;
    std::optional<MovementFlags> _press_latch_flags;
    std::optional<ActionFlags> _press_latch_actions;
    bool _crouch_edge_held = false;
    bool _applying_buffered_frame = false;
    bool jump_held = false;
    bool jump_last_held = false;

    // --- consumer state -------------------------------------------------------------------
    std::optional<std::int64_t> last_applied_input_loop;
    bool last_applied_input_synthesized = false;
    MovementFlags _pending_packet_flags = IDLE_INPUT_FLAGS;
    std::optional<std::int64_t> _pending_packet_loop;
    std::optional<std::int64_t> _pending_packet_received_server_tick;
    std::optional<std::int64_t> _pending_packet_received_owner_sequence;
    std::optional<std::uint8_t> _pending_packet_wire_unknown_byte;
    std::optional<std::int64_t> _applied_input_source_loop;
    std::optional<std::int64_t> _applied_input_source_received_server_tick;
    std::optional<std::int64_t> _applied_input_source_received_owner_sequence;
    std::optional<Vec3> _applied_orientation;
    std::optional<ActionFlags> _applied_action_flags;
    bool _orientation_after_synth = false;
    std::optional<std::int64_t> _current_input_receive_sequence;
    std::optional<std::int64_t> _current_input_owner_sequence;
    std::int64_t _starved_streak = 0;
    std::optional<double> _last_simulated_at;  // monotonic, last starvation check
    double _starvation_baseline = 0.0;         // monotonic
    bool _starvation_timeout_flagged = false;
    std::int64_t _backlog_over_ticks = 0;
    bool _backlog_catchup = false;
    std::deque<std::int64_t> input_queue_delays;

    // --- owner anchors --------------------------------------------------------------------
    std::deque<OwnerAnchor> _owner_anchor_history;
    Vec3 last_advertised_owner_position{};
    Vec3 _spawn_owner_anchor{};
    // Acknowledged label of the next rows; written by replication before it builds them.
    std::int64_t wu_ack_loop = 0;

    // --- counters (the tick health line reads and zeroes the first ten) ---------------------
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
    std::int64_t input_frames_rejected_ahead = 0;
    std::int64_t input_frames_catchup = 0;
    std::int64_t input_frames_backlog_dropped = 0;
    std::int64_t input_frames_starvation_steps = 0;

    // --- label histories ------------------------------------------------------------------
    // 20 KB of rings, of which a tick touches a few lines: behind the fields every tick reads.
    LabelHistory<EyeRecord, EYE_HISTORY_LIMIT> _eye_history;
    LabelHistory<bool, ZOOM_LABEL_HISTORY_LIMIT> _zoom_by_label;
    LabelHistory<std::int64_t, LABEL_ARRIVAL_HISTORY_LIMIT> _label_arrival_tick;

  protected:
    Player& self();
    const Player& self() const;

    bool _observe_input_arrival_order(std::int64_t label,
                                      std::optional<std::int64_t> received_server_tick);
    bool _label_far_ahead(std::int64_t label, std::optional<std::int64_t> received_server_tick);
    void _salvage_late_frame(std::int64_t label, const MovementFlags& flags,
                             const Vec3& orientation, const std::optional<ActionFlags>& actions);
    void _record_label_arrival(std::int64_t label, const std::optional<ActionFlags>& actions);
    std::int64_t _claim_owner_sequence(std::optional<std::int64_t> supplied);

    void _consume_input_frame(KelvarnServer* server, double dt);
    void _synthesize_missing_frame(std::int64_t label, double dt);
    // True when it disconnected the player.
    bool _check_starvation_timeout(KelvarnServer* server);
    // True when it ran a step.
    bool _starvation_gravity_step(KelvarnServer* server, double dt);
    bool _input_backlog_policy(KelvarnServer* server);
    bool _backlog_pair_safe(KelvarnServer* server) const;
    bool _retail_idle_backlog_pair_safe(KelvarnServer* server) const;
    void _drop_backlog_frames(std::size_t count);
    void _tick_idle();
    void _install_buffered_keys(const MovementFlags& flags);
    void _install_actions(const ActionFlags& actions);
    void _store_queue_delay(std::int64_t delay);
    void _record_eye(std::int64_t label, const Vec3& orientation);
    KelvarnServer* _input_server() const;
};

}  // namespace kelvarn
