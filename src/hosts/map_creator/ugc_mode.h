#pragma once

// The Map Creator's mode ("ugc"): the host of the retail editor's lobby. It brings every joiner
// into the builder team, streams the project's source map before the map validation, replays
// editor objects, markers and objective counts, elects the one editor owner, keeps the voxel
// capacity current, applies the owner's edits and writes the project files. Every project
// change and every send happens on the event-loop thread; only file reads and writes run on
// the mode's worker thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "hosts/map_creator/ugc_capacity.h"
#include "hosts/map_creator/ugc_project.h"
#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "shared/packets/byte_codec.h"

namespace kelvarn::ugc {

inline constexpr std::size_t MAX_PREVIEW_BYTES = 8388608;
inline constexpr std::size_t MAX_TITLE_INPUT = 80;

/// Whether `data` begins with the PNG signature.
bool has_png_signature(std::span<const std::uint8_t> data);

/// The MapDataChunk bodies' payloads of one zlib stream of `raw`, fed in slices of
/// `slice_size` bytes, each with its percent complete.
std::vector<std::pair<int, packets::Bytes>> source_map_chunks(std::span<const std::uint8_t> raw,
                                                              std::size_t slice_size);

class UGCMode : public BaseMode {
  public:
    static constexpr double CHECKPOINT_SECONDS = 1.0;
    static constexpr std::size_t BATCH_SIZE = 512;
    static constexpr std::size_t VXL_SOURCE_CHUNK_SIZE = 1048;
    static constexpr double PAINT_SOUND_INTERVAL = 0.1;
    // One answer to a player's requests for the stored preview in this many seconds: the client
    // asks when it shows the map's details, an answer may be 8 MiB, and a newer upload reaches
    // every guest unasked.
    static constexpr double PREVIEW_REQUEST_WINDOW = 5.0;
    static constexpr std::string_view SAVE_SUCCESS_STRING = "UGC_MAP_SAVE_SUCCESSFULLY";
    static constexpr std::string_view SAVE_ERROR_STRING = "UGC_MAP_SAVE_ERROR";

    /// Fails unless the configuration is a Map Creator runtime holding its project.
    explicit UGCMode(KelvarnServer& server);
    ~UGCMode() override;

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> on_mode_end(std::optional<int> winner) override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    void reveal_to(Connection& connection) override;
    std::optional<SpawnPosition> get_spawn_point(Player& player) override;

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
    bool send_post_state_data(Connection& connection) override;
    void configure_initial_info(packets::InitialInfo& packet) override;
    bool configure_initial_info_for(Connection& connection, packets::InitialInfo& packet) override;
    bool has_pre_validation_map_data() const override { return true; }
    /// Streams the source map; std::runtime_error when there are no map bytes.
    void send_pre_validation_map_data(Connection& connection) override;

    std::optional<bool> is_host(const Player& player) const override;
    bool is_host_connection(const Connection* connection) const;
    std::optional<bool> set_title(Player& player, std::string_view title) override;
    std::optional<bool> on_single_paint(Player& player, int x, int y, int z) override;
    std::optional<bool> has_block_space() const override;

    void send_initial_batch(Connection& connection);
    /// To one connection, else to every in-game connection.
    void send_objectives(Connection* connection = nullptr);
    void reveal_markers(Connection& connection);

    bool place_object(Player& player, int x, int y, int z, int item_id, bool placing);
    bool set_target_mode(Player& player, std::string_view value);
    bool set_target_mode(Player& player, int native_mode_id);
    bool set_skybox(Player& player, std::string_view value);
    bool set_ground_colors(Player& player, const std::vector<std::array<int, 4>>& values);
    asio::awaitable<bool> receive_preview(Player& player, packets::Bytes data);
    /// Reads the stored preview off the loop and sends it, once per PREVIEW_REQUEST_WINDOW for
    /// the connection's player; false when there is none usable or the window is not over.
    asio::awaitable<bool> send_preview(Connection& connection);
    void request_checkpoint();
    bool request_save(Player& player);

    /// Monotonic seconds for the paint-cue spacing and the checkpoint pacing; tests step it.
    std::function<double()> clock = monotonic_seconds;

    UGCProject& project() { return *project_; }
    const UGCCapacity* capacity() const { return capacity_ ? &*capacity_ : nullptr; }
    bool metadata_dirty() const { return dirty_; }

  private:
    struct Task {
        bool done = false;
        std::unique_ptr<asio::steady_timer> signal;
    };
    using MarkerKey = std::tuple<int, int, int, int, std::string>;

    static MarkerKey marker_key(const UGCPlacement& placement);
    std::shared_ptr<Task> _spawn_task(std::string name, asio::awaitable<void> body);
    static bool _running(const std::shared_ptr<Task>& task) { return task && !task->done; }
    asio::awaitable<void> _wait_task(std::shared_ptr<Task> task, std::string_view warning);
    asio::awaitable<void> _lock_project();
    void _unlock_project();
    asio::awaitable<void> _checkpoint_task();
    asio::awaitable<void> _save_task();
    asio::awaitable<void> _preview_task(packets::Bytes data);
    void _build_capacity();
    void _on_world_mutation(int x, int y, int z, bool solid);
    void _create_marker(const UGCPlacement& placement, bool announce);
    void _destroy_marker(const UGCPlacement& placement);
    bool _connection_alive(const Connection* connection) const;
    void _broadcast_except_owner(std::span<const std::uint8_t> data);

    std::shared_ptr<UGCProject> project_;
    std::string sidecar_path_, vxl_path_, preview_path_;
    const Connection* host_connection_ = nullptr;
    std::optional<std::uint64_t> mutation_token_;
    std::map<MarkerKey, int> markers_;
    std::optional<UGCCapacity> capacity_;
    std::map<int, double> next_paint_time_;
    std::map<int, double> next_preview_time_;  // by player id

    bool dirty_ = false;
    double last_checkpoint_ = 0.0;
    std::shared_ptr<Task> checkpoint_task_, save_task_, preview_task_;
    std::vector<const Connection*> save_waiters_;
    bool project_locked_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> lock_waiters_;
    asio::thread_pool files_{1};
};

/// The Map Creator mode of the server's current mode, or null outside the Map Creator runtime.
UGCMode* active_ugc_mode(KelvarnServer& server);

}  // namespace kelvarn::ugc
