#pragma once

// The prefab action service (the server's `prefab_actions`): places prefabs for humans and bots
// and builds and erases them for the Map Creator editor. A request is validated and charged at
// once, queued, committed after player simulation and replicated with the retail prefab packets,
// so every client expands the same model itself.
//
// Two families share the commit queue. A competitive placement costs one block per model voxel,
// commits whole in one tick within the per-tick cell budget and is echoed as one
// BuildPrefabAction to every in-game client. An editor operation (Map Creator runtime, builder
// class holding the editor prefab tool) is prepared on one private worker thread, checked
// against the live world within a per-tick budget, broadcast as the native packet when accepted
// and then committed in bounded batches of cells.
//
// Threads: everything runs on the gameplay thread except the preparation, which reads only an
// immutable snapshot and the prefab registry; its result is polled without waiting. `close`
// (also run by the destructor) cancels all work and joins the worker.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/base/bounded_queue.h"
#include "server/world/prefabs.h"

namespace kelvarn {

class KelvarnServer;
class Connection;
class Player;
namespace packets {
struct BuildPrefabAction;
struct ErasePrefabAction;
}  // namespace packets

class PrefabActionService {
  public:
    static constexpr std::size_t PER_PLAYER_PENDING_LIMIT = 4;
    static constexpr std::int64_t COMPETITIVE_TICK_CELL_CEILING = 8192;
    static constexpr std::int64_t EDITOR_CELL_BATCH_CEILING = 128;
    static constexpr std::int64_t MAP_CREATOR_CELL_BATCH_CEILING = 2048;
    static constexpr std::int64_t MAX_PREFAB_QUEUE_LIMIT = 128;
    static constexpr std::size_t _VISIBILITY_SAMPLE_CELLS = 8;
    static constexpr int MIN_BUILD_LAYER = 1;
    static constexpr int MAX_BUILD_LAYER = 238;
    // The logical name of the worker; the system thread name is its first 15 characters.
    static constexpr std::string_view WORKER_THREAD_NAME = "ugc-prefab-prepare";

    /// Only stores the reference; the worker starts with the first editor request.
    explicit PrefabActionService(KelvarnServer& server);
    ~PrefabActionService();
    PrefabActionService(const PrefabActionService&) = delete;
    PrefabActionService& operator=(const PrefabActionService&) = delete;

    /// A BuildPrefabAction: an editor request goes to the preparation queue, any other to
    /// `place`. True when accepted.
    bool place_packet(Player& player, const packets::BuildPrefabAction& packet);
    /// An ErasePrefabAction; editor requests only. True when queued.
    bool erase_packet(Player& player, const packets::ErasePrefabAction& packet);
    /// The placement for humans and bots (only bots snap to the surface); true when charged and
    /// queued. A refusal sends nothing.
    bool place(Player& player, std::string_view name, std::optional<std::array<double, 3>> position,
               int yaw = 0, int pitch = 0, int roll = 0,
               std::optional<prefabs::PrefabColor> color = std::nullopt,
               std::optional<std::int64_t> loop_count = std::nullopt, bool snap_to_surface = false);
    /// Whether the player may use this prefab now: alive, spawned, a raw prefab tool held that
    /// the loadout has, and the prefab allowed.
    bool authorized(const Player& player, std::string_view name) const;
    /// The prefab pass of one tick: adopts finished preparations, validates editor work within
    /// its budget, then commits the head of the queue within the cell budgets. Cells committed.
    std::int64_t tick();
    /// Cancels every action of the player (refunds, releases); the number of actions cancelled.
    int cancel_owner(int owner_id);
    /// cancel_owner for everyone.
    void cancel_all();
    /// cancel_all, then stops and joins the worker. Safe to call more than once.
    void close();
    /// The block health reveal to a joiner; the number of rows sent.
    std::size_t reveal_to(Connection& connection);
    /// Actions in the commit, preparing and validating queues together.
    std::size_t pending_count() const;

  private:
    using PlayerPtr = std::shared_ptr<Player>;
    using Cell = prefabs::PrefabCell;
    using Color = prefabs::PrefabColor;

    // A bot's identity when it was charged; the entry is honoured only while it is unchanged.
    struct BotPrefabOwner {
        std::optional<std::int64_t> generation;
        std::int64_t deaths = 0;
        std::int64_t life = 0;
        int team = 0;
        int class_id = 0;
        int tool = 0;
        std::vector<int> loadout;
        std::vector<std::string> prefabs;
        bool operator==(const BotPrefabOwner&) const = default;
    };

    struct QueuedCell {
        Cell cell{};
        std::optional<Color> color;  // none for an erase
        bool charged = false;
    };

    // One entry of the commit queue.
    struct PendingPrefab {
        PlayerPtr player;
        std::string name;
        Cell anchor{};
        int yaw = 0, pitch = 0, roll = 0;
        std::int64_t action_loop = 0;
        std::deque<QueuedCell> cells;
        std::size_t total_cells = 0;
        std::size_t placed = 0;
        std::optional<std::int64_t> reservation;
        bool editor_native = false;
        bool erase = false;
        std::optional<Color> base_color;
        std::optional<BotPrefabOwner> bot_owner;
    };

    // What an editor packet asked for, frozen for the worker.
    struct EditorPacketSnapshot {
        std::string prefab_name;
        Cell position{};
        int prefab_yaw = 0, prefab_pitch = 0, prefab_roll = 0;
        Color color{};
        std::int64_t loop_count = 0;
        bool erase = false;
    };

    struct PreparedCells {
        std::vector<QueuedCell> cells;
        std::size_t block_count = 0;
    };

    // One submission to the worker and its result; the flags and result are under `mutex`.
    struct PreparationJob {
        explicit PreparationJob(EditorPacketSnapshot s) : snapshot(std::move(s)) {}
        const EditorPacketSnapshot snapshot;
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        bool done = false;
        std::optional<PreparedCells> result;
        std::exception_ptr error;
    };

    struct PreparingEditorPrefab {
        PlayerPtr player;
        std::shared_ptr<PreparationJob> job;
    };

    struct ValidatingEditorPrefab {
        PlayerPtr player;
        EditorPacketSnapshot snapshot;
        std::vector<QueuedCell> cells;
        std::size_t block_count = 0;
        std::size_t cursor = 0;
    };

    bool _authorized(const Player& player, std::string_view name) const;
    PlayerPtr roster_entry(const Player& player) const;
    bool owner_current(const PendingPrefab& entry) const;
    bool bot_owner_current(const PendingPrefab& entry) const;
    static BotPrefabOwner capture_bot_owner(const Player& player);
    bool infinite_blocks(const Player& player) const;
    bool is_editor_request(const Player& player) const;
    std::size_t queue_limit() const;

    bool _enqueue(PendingPrefab entry, const std::vector<prefabs::ExpandedCell>& cells);
    bool _queue_editor_packet(Player& player, std::string_view name,
                              const std::array<float, 3>& position, int yaw, int pitch, int roll,
                              Color color, std::int64_t loop_count, bool erase);
    static PreparedCells _prepare_editor_cells(const EditorPacketSnapshot& snapshot);
    void _collect_editor_preparations();
    void _validate_editor_preparations();
    void _accept_editor_preparation(ValidatingEditorPrefab& entry);
    bool _commit_editor_cell(PendingPrefab& entry);
    void _commit_whole(PendingPrefab& entry);
    void _finish(PendingPrefab& entry);
    void _cancel(PendingPrefab& entry);
    void _refund(PendingPrefab& entry, std::int64_t count);
    void _relocate_entombed_players();
    bool _overlaps_living_player(const PendingPrefab& entry) const;
    void start_worker();
    void worker_loop();

    KelvarnServer& server_;
    std::deque<PendingPrefab> _pending;
    std::deque<PreparingEditorPrefab> _preparing;
    std::deque<ValidatingEditorPrefab> _validating;

    // The worker's inbox; bounded by the queue limit's ceiling, which bounds all three queues.
    BoundedQueue<std::shared_ptr<PreparationJob>> jobs_{
        static_cast<std::size_t>(MAX_PREFAB_QUEUE_LIMIT)};
    std::atomic<bool> stopping_{false};
    bool closed_ = false;
    std::thread worker_;
};

}  // namespace kelvarn
