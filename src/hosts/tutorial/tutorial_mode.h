#pragma once

// The tutorial's mode ("tut"): the server side of the retail training level. Every joiner gets
// one of twelve identical lanes of Training.vxl and walks it alone through the lesson stages;
// the mode drives the client's help panel, music, completion sound and exit countdown, knocks
// shot targets down and puts a reused lane back as the map authored it. Everything runs on the
// event-loop thread; the world's terrain listener only queues.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/bounded_queue.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn::tutorial {

using vrnlib::Cell;

enum class TutorialStage { INTRO, BASIC_CONTROLS, JUMP, CROUCH, SHOOTING, CLIMB, COMPLETE };

inline constexpr std::size_t LANE_COUNT = 12;
inline constexpr int TARGET_COUNT = 5;

struct LaneOrigin {
    int x = 0;
    int y = 0;
};
inline constexpr std::array<LaneOrigin, LANE_COUNT> LANE_ORIGINS{{{0, 0},
                                                                  {148, 0},
                                                                  {298, 0},
                                                                  {0, 126},
                                                                  {148, 126},
                                                                  {298, 126},
                                                                  {0, 246},
                                                                  {148, 246},
                                                                  {298, 246},
                                                                  {0, 372},
                                                                  {148, 372},
                                                                  {298, 372}}};
// A lane covers [origin, origin + extent) on both axes.
inline constexpr int LANE_EXTENT_X = 146;
inline constexpr int LANE_EXTENT_Y = 120;
inline constexpr double SPAWN_OFFSET_X = 140.5;
inline constexpr double SPAWN_OFFSET_Y = 76.5;
inline constexpr double SPAWN_Z = 230.75;
inline constexpr double TOWER_OFFSET_X = 118.5;
inline constexpr double TOWER_OFFSET_Y = 51.5;
inline constexpr double TOWER_RADIUS_SQ = 9.5 * 9.5;
inline constexpr double TOWER_TOP_Z = 200.0;

inline constexpr double INTRO_SECONDS = 3.0;
inline constexpr double COMPLETION_SECONDS = 10.0;
inline constexpr double HELP_TRANSITION_DELAY = 0.35;
inline constexpr double MUSIC_REPLAY_SECONDS = 1.0;
inline constexpr double BASIC_CONTROLS_X = 135.0;
inline constexpr double JUMP_SEEN_X = 128.0;
inline constexpr double JUMP_PASSED_X = 119.0;
inline constexpr double CROUCH_SEEN_X = 108.0;
inline constexpr double CROUCH_PASSED_X = 99.0;
inline constexpr std::string_view TUTORIAL_MUSIC = "tutorial_music_001";

inline constexpr std::uint32_t TARGET_RGB = 0xE43334;
struct TargetCenter {
    int x = 0;  // from the lane's x origin
    int y = 0;  // from the lane's y origin
    int z = 0;  // absolute
};
inline constexpr std::array<TargetCenter, TARGET_COUNT> TARGET_CENTERS{
    {{39, 62, 221}, {39, 91, 221}, {43, 60, 229}, {43, 93, 229}, {53, 78, 229}}};
inline constexpr int TARGET_SCAN_RADIUS = 4;
inline constexpr int TARGET_DISC_RADIUS_SQ = 5;
inline constexpr std::size_t LANE_TOUCH_LIMIT = 200000;
inline constexpr std::size_t MUTATION_QUEUE_LIMIT = 4096;
inline constexpr std::size_t MUTATION_DRAIN_BUDGET = 512;

/// The help panel's string ids of a stage, in order.
const std::vector<std::string_view>& help_for(TutorialStage stage);

/// The lane whose rectangle holds the column, or none.
std::optional<std::size_t> lane_for_coordinate(int x, int y);

/// One player's walk through one lane. Keyed by the player object (its roster identity), never
/// by its reusable id.
struct TutorialSession {
    int player_id = 0;
    std::uint64_t player_identity = 0;
    std::size_t lane_index = 0;
    TutorialStage stage = TutorialStage::INTRO;
    double stage_started = 0.0;  // monotonic; 0 until revealed
    bool revealed = false;
    double revealed_at = 0.0;  // monotonic
    const Connection* connection = nullptr;
    bool music_replayed = false;
    bool saw_jump = false;
    bool saw_crouch = false;
    double minimum_local_x = 1000.0;
    std::set<int> destroyed_targets;
    std::set<Cell> built_cells;
    bool reached_tower_top = false;
    std::optional<double> completion_deadline;  // monotonic
    std::optional<int> last_countdown_value;
    bool disconnect_sent = false;
};
using SessionPtr = std::shared_ptr<TutorialSession>;

class TutorialMode : public BaseMode {
  public:
    /// Fails unless the configuration is a tutorial runtime.
    explicit TutorialMode(KelvarnServer& server);
    ~TutorialMode() override;

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> on_mode_end(std::optional<int> winner) override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_join(PlayerPtr player) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    void reveal_to(Connection& connection) override;

    std::optional<SpawnPosition> get_spawn_point(Player& player) override;
    std::optional<SpawnPosition> get_spawn_orientation(Player& player) override;
    bool prepare_player_spawn(Player& player) override;
    std::optional<bool> can_player_respawn(Player& player) override;
    std::optional<double> respawn_time_for(Player& player) override;
    std::optional<int> prepare_join_team(int requested_team) override;
    std::optional<ClassSelection> prepare_join_selection(int team,
                                                         const ClassSelection& selection) override;
    std::optional<bool> allows_class_selection(Player& player,
                                               const ClassSelection& selection) override;
    bool owns_class_policy() const override { return true; }
    std::optional<bool> allows_equipped_tool(const Player& player, int tool) const override;
    std::optional<bool> allows_team_change(Player& player, int new_team) override;
    std::optional<double> modify_incoming_damage(Player& victim, double amount, Player* source,
                                                 int kill_type) override;
    void configure_state_data(packets::StateData& packet) override;
    void configure_initial_info(packets::InitialInfo& packet) override;

    /// The player's session, or null.
    const TutorialSession* session_for(const Player& player) const;
    /// The player holding the lane, or null.
    PlayerPtr lane_occupant(std::size_t lane) const;
    /// The authored red cells of one target (absolute cells).
    const std::map<Cell, std::uint32_t>& target_voxels(std::size_t lane, int target) const {
        return target_voxels_[lane][static_cast<std::size_t>(target)];
    }
    /// The authored disc of one target (absolute cells).
    const std::map<Cell, std::uint32_t>& target_disc(std::size_t lane, int target) const {
        return target_discs_[lane][static_cast<std::size_t>(target)];
    }
    bool has_pristine_map() const { return pristine_.has_value(); }
    /// Cells changed in the lane since its last restore.
    std::size_t touched_count(std::size_t lane) const { return lane_touched_[lane].size(); }
    /// Whether changes of the lane were lost, so its next restore compares the whole lane.
    bool lane_overflowed(std::size_t lane) const { return lane_overflowed_[lane]; }
    std::size_t queued_mutations() const { return mutations_.size(); }

    // --- lesson steps -------------------------------------------------------------------
    void _enter_stage(TutorialSession& session, TutorialStage stage, double now);
    void _grant_loadout(TutorialSession& session, const std::vector<int>& loadout);
    void _send_help(Player& player, TutorialStage stage);
    void _send_target_remaining(Player& player, int remaining);
    void _send_countdown(Player& player, double seconds);
    void _tick_completion(TutorialSession& session, Player& player, double now);
    bool _on_tower_top(const TutorialSession& session, const Player& player) const;

    // --- targets and lanes --------------------------------------------------------------
    void _capture_authored_targets();
    void _load_pristine_map();
    void _on_world_mutation(int x, int y, int z, bool solid);
    void _drain_world_mutations(double now);
    void _poll_target_hits(TutorialSession& session, double now);
    void _drop_target(TutorialSession& session, int target, double now);
    void _broadcast_cell_removals(Player& player, const std::vector<Cell>& cells);
    void _restore_lane_targets(std::size_t lane);

  private:
    struct Mutation {
        int x = 0, y = 0, z = 0;
        bool solid = false;
        SessionPtr session;
    };

    PlayerPtr _player_of(const TutorialSession& session) const;
    SessionPtr _session_ptr(const Player& player) const;
    void _forget_terrain_work();

    std::map<std::uint64_t, SessionPtr> sessions_;
    std::array<std::optional<std::uint64_t>, LANE_COUNT> occupants_{};
    std::array<std::array<std::map<Cell, std::uint32_t>, TARGET_COUNT>, LANE_COUNT>
        target_voxels_{};
    std::map<Cell, std::pair<std::size_t, int>> target_lookup_;
    std::array<std::array<std::map<Cell, std::uint32_t>, TARGET_COUNT>, LANE_COUNT> target_discs_{};
    std::optional<vrnlib::ServerVXL> pristine_;
    std::array<std::set<Cell>, LANE_COUNT> lane_touched_{};
    std::array<bool, LANE_COUNT> lane_overflowed_{};
    BoundedQueue<Mutation> mutations_{MUTATION_QUEUE_LIMIT};
    std::optional<std::uint64_t> mutation_token_;
    bool restoring_ = false;
    std::array<std::vector<std::pair<Cell, std::uint32_t>>, LANE_COUNT> pending_builds_{};
    std::array<std::vector<Cell>, LANE_COUNT> pending_removals_{};
};

}  // namespace kelvarn::tutorial
