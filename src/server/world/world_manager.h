#pragma once

// The one authoritative voxel world of a running server: the canonical map and the physics
// world over it, every committed terrain change and its mutation feed, the block damage ledger
// and collapse check, surface and spawn queries, and the map-transfer snapshot.
//
// Thread rules: every operation runs on the gameplay thread, except load_map (and the queries
// it makes) of a world manager being prepared on a worker thread for a map change, which nobody
// else uses until it is installed. MapSyncSnapshot::build_chunks alone runs on any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/base/server_config.h"
#include "server/world/map_metadata.h"
#include "server/world/map_sync.h"
#include "vrnlib/server_vxl.h"
#include "vrnlib/world.h"

namespace kelvarn::world {

using vrnlib::Cell;

// A callback that cannot be called was offered where one is required.
class TypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int MAP_X = 512;
inline constexpr int MAP_Y = 512;
inline constexpr int MAP_Z = 240;
inline constexpr double DEFAULT_BLOCK_HEALTH = 5.0;
inline constexpr int MAX_DAMAGEABLE_Z = 238;
inline constexpr int Z_ABOVE_WATERPLANE = 238;
inline constexpr double PLAYER_RADIUS = 0.45;
inline constexpr double PLAYER_STANDING_POS_ABOVE_GROUND = 2.25;
inline constexpr std::size_t MAX_REPLAY_HITS = 64;
inline constexpr std::uint64_t COLLAPSE_NODE_BUDGET = 10'000'000;
inline constexpr int FLAT_MAP_GROUND_Z = 62;
inline constexpr std::uint32_t FLAT_MAP_COLOR = 0x7F008F00u;

// The longest map name, in characters.
inline constexpr std::size_t MAX_MAP_NAME_LENGTH = 128;

/// Why `name` cannot name one map file inside the maps folder (empty, longer than
/// MAX_MAP_NAME_LENGTH characters, a control character, a separator, ':' or ".."); none when it
/// can. Every map name from config, a command or a vote passes here first.
std::optional<std::string> map_name_problem(std::string_view name);

/// The 18 face and edge offsets of the collapse flood, dx outermost, then dy, then dz.
const std::array<Cell, 18>& COLLAPSE_NEIGHBORS();
inline constexpr std::uint64_t COLLAPSE_WORK_BUDGET = COLLAPSE_NODE_BUDGET * 18;

struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
        return (static_cast<std::size_t>(c.x) << 20) ^ (static_cast<std::size_t>(c.y) << 8) ^
               static_cast<std::size_t>(c.z);
    }
};

// One entry of a CellLedger: a cell and its value, read as a pair, and the entry's place in the
// ledger's order (`serial` grows with every entry made and never repeats within a ledger).
template <class V>
struct LedgerEntry {
    Cell first;
    V second;
    std::uint64_t serial = 0;

    template <std::size_t I>
    const auto& get() const {
        if constexpr (I == 0) {
            return first;
        } else {
            return second;
        }
    }
    template <std::size_t I>
    auto& get() {
        if constexpr (I == 0) {
            return first;
        } else {
            return second;
        }
    }
};

}  // namespace kelvarn::world

template <class V>
struct std::tuple_size<kelvarn::world::LedgerEntry<V>> : std::integral_constant<std::size_t, 2> {};
template <class V>
struct std::tuple_element<0, kelvarn::world::LedgerEntry<V>> {
    using type = kelvarn::world::Cell;
};
template <class V>
struct std::tuple_element<1, kelvarn::world::LedgerEntry<V>> {
    using type = V;
};

namespace kelvarn::world {

// A map keyed by cell that keeps its entries in the order they were first made; an entry
// forgotten and made again moves to the end. Its nodes come from a pool of its own: a blast
// makes and forgets hundreds of entries in one tick.
template <class V>
class CellLedger {
  public:
    using Entry = LedgerEntry<V>;
    using Entries = std::pmr::list<Entry>;

    CellLedger() = default;
    CellLedger(const CellLedger& other) : CellLedger() { *this = other; }
    CellLedger& operator=(const CellLedger& other) {
        if (this == &other) return *this;
        clear();
        for (const auto& [cell, value] : other.entries_) set(cell, value);
        return *this;
    }

    V* find(const Cell& c) {
        auto it = index_.find(c);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const Cell& c) const {
        auto it = index_.find(c);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    bool contains(const Cell& c) const { return index_.contains(c); }
    const Entry* entry(const Cell& c) const {
        auto it = index_.find(c);
        return it == index_.end() ? nullptr : &*it->second;
    }
    // The stored value.
    V& set(const Cell& c, V value) {
        const auto [slot, made] = index_.try_emplace(c);
        if (!made) {
            slot->second->second = std::move(value);
            return slot->second->second;
        }
        try {
            entries_.push_back(Entry{c, std::move(value), next_serial_++});
        } catch (...) {
            index_.erase(slot);
            throw;
        }
        slot->second = std::prev(entries_.end());
        return entries_.back().second;
    }
    void erase(const Cell& c) {
        auto it = index_.find(c);
        if (it == index_.end()) return;
        entries_.erase(it->second);
        index_.erase(it);
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entries& entries() const { return entries_; }

  private:
    // Declared first, so it outlives the containers that draw on it.
    std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_ =
        std::make_unique<std::pmr::unsynchronized_pool_resource>();
    Entries entries_{pool_.get()};
    std::pmr::unordered_map<Cell, typename Entries::iterator, CellHash> index_{pool_.get()};
    std::uint64_t next_serial_ = 0;
};

// The hits a client-coloured damaged cell took, in quarters, while they can be replayed.
struct HitHistory {
    std::string quarters;  // one byte per hit, 1..255
    bool replayable = true;
};

struct UserRow {
    Cell cell;
    double health = 0.0;
    bool operator==(const UserRow&) const = default;
};
struct DamagedRow {
    Cell cell;
    double remaining = 0.0;
    Rgb color{};
    bool operator==(const DamagedRow&) const = default;
};
struct ShadeRow {
    Cell cell;
    Rgb color{};
    bool operator==(const ShadeRow&) const = default;
};
struct HitReplay {
    Cell cell;
    std::vector<double> amounts;
    bool operator==(const HitReplay&) const = default;
};
struct BlockManagerRows {
    std::vector<UserRow> user;
    std::vector<DamagedRow> damaged;
};
// What a joiner's block health reveal sends, from one state of the ledger: the rows of
// block_manager_rows(all cells, with hit replays), the shade rows, and each replayed cell with
// the quarters of its hits, all in reveal order.
struct BlockReveal {
    BlockManagerRows rows;
    std::vector<ShadeRow> shade;
    std::vector<std::pair<Cell, std::string>> hits;
};
struct DamageResult {
    double total = 0.0;
    bool destroyed = false;
};

// A player position (eye point).
using Position = std::array<double, 3>;

// A spawn candidate: a column (floor_z absent) or a floor inside an authored zone.
struct SpawnCandidate {
    int x = 0;
    int y = 0;
    std::optional<int> floor_z;
    bool operator==(const SpawnCandidate&) const = default;
};

struct AirOverride {
    int x = 0;
    int y = 0;
    std::array<std::uint64_t, 4> mask{};  // bit z % 64 of word z / 64 for cell (x, y, z)
    bool operator==(const AirOverride&) const = default;
};

// A cell that a committed change touched since load, as the map holds it now.
struct CommittedCell {
    Cell cell;
    bool solid = false;
    std::uint32_t rgb = 0;  // 0xRRGGBB of a solid cell, 0 for air
    bool operator==(const CommittedCell&) const = default;
};

// (x, y, z, solid, 0xRRGGBB, topology_version) per committed cell.
using MutationCallback = std::function<void(int, int, int, bool, std::uint32_t, std::uint64_t)>;
using StaticLightCallback = std::function<void(int, int, int, std::uint32_t)>;

class WorldManager {
  public:
    /// Binds the configuration; loads nothing and touches no global state.
    explicit WorldManager(const ServerConfig& config);

    // --- map and cells --------------------------------------------------------------------
    /// Loads maps_path/name(.vxl) with its metadata; a missing file gives the flat map. False
    /// after a logged failure, with the world left as it was.
    bool load_map(const std::string& name);
    /// Whether the cell is solid; false without a map or outside it.
    bool get_solid(int x, int y, int z) const;
    /// The cell's colour word as the map stores it; 0 without a map.
    std::uint32_t get_color(int x, int y, int z) const;
    /// The map's build permission; false without a map.
    bool can_build(int x, int y, int z) const;
    /// Sets (solid) or removes one cell and publishes it as one batch.
    bool set_block(int x, int y, int z, bool solid, std::uint32_t color = 0,
                   std::optional<double> health = std::nullopt);
    /// The health a player-made block is recorded with (none in the Map Creator).
    std::optional<double> user_block_health(std::optional<double> health) const;
    /// Removes the solid cells among `cells` (each once) and publishes them as one batch.
    std::vector<Cell> destroy_blocks(const std::vector<Cell>& cells);
    /// Load-time restoration of a static-light cell; no publication.
    bool restore_static_light_block(int x, int y, int z, const Rgb& rgb);
    /// (x, y, mask) of every column with cells made air since load, sorted by x then y.
    std::vector<AirOverride> snapshot_air_overrides() const;
    /// Every cell a published change touched since load with its current state, ordered by z,
    /// then y, then x: the map file's bytes plus these give the map as it stands.
    std::vector<CommittedCell> committed_cells() const;
    /// Registers a terrain listener; throws TypeError for an empty callback.
    std::uint64_t subscribe_mutations(MutationCallback callback);
    /// Removes a listener; an unknown token is ignored.
    void unsubscribe_mutations(std::uint64_t token);
    /// The first solid cell along a unit direction within max_dist, or none.
    std::optional<Cell> raycast(double x, double y, double z, double dx, double dy, double dz,
                                double max_dist = 128.0) const;

    // --- block damage ledger (gameplay thread) -------------------------------------------
    /// Adds damage to a cell; breaks it at its threshold.
    DamageResult apply_block_damage(int x, int y, int z, double damage,
                                    double threshold = DEFAULT_BLOCK_HEALTH);
    /// The same with the health scale read once by the caller (block_health_scale()), for a
    /// footprint of hundreds of cells applied at once.
    DamageResult apply_block_damage_scaled(int x, int y, int z, double damage, double threshold,
                                           double health_scale);
    /// Forgets the cell's damage, shade and hit history.
    void clear_block_damage(int x, int y, int z);
    /// User rows (initial health) and damaged rows (remaining health, undamaged colour).
    BlockManagerRows block_manager_rows(const std::optional<std::vector<Cell>>& cells = {},
                                        bool replay_hits = false);
    /// The same for just these cells, without a copy of them.
    BlockManagerRows cell_block_manager_rows(std::span<const Cell> cells, bool replay_hits = false);
    /// Colour restatements where the one-shot darkening of a damaged row would differ.
    std::vector<ShadeRow> block_shade_rows(const std::optional<std::vector<Cell>>& cells = {});
    /// Replayable hit histories of client-coloured cells.
    std::vector<HitReplay> block_hit_replays(const std::optional<std::vector<Cell>>& cells = {});
    /// The block health reveal of the ledger as it stands, built at most once per ledger
    /// revision and health scale: joiners in between share it. After a change of a few cells
    /// only their rows are built again.
    std::shared_ptr<const BlockReveal> block_reveal();
    /// Moves with every change of the map's cells or of the block ledger, never back.
    std::uint64_t block_ledger_revision() const { return ledger_revision_; }
    /// The solid chunks that the removal of `removed` left without support.
    std::vector<std::vector<Cell>> find_unsupported_chunks(const std::vector<Cell>& removed) const;
    /// The health scale of the configured RULE_BLOCK_HEALTH (1.0 when unreadable).
    double block_health_scale() const;

    // --- surface and spawn ----------------------------------------------------------------
    /// Topmost solid z of the column; 239 without a map, outside it or for an empty column.
    int get_height(int x, int y);
    int _get_surface_z(int x, int y) { return get_height(x, y); }
    /// Whether the column's top is the waterbed.
    bool is_water_column(int x, int y);
    /// The reference collision probe at a real point.
    bool clipbox(double x, double y, double z) const;
    /// Whether a proposed player position may be used unchanged.
    bool spawn_position_is_safe(const Position& position, std::optional<int> team = {});
    /// A usable player position: the proposal itself when safe.
    Position sanitize_spawn_point(const Position& position, int team, int local_search = 64);
    /// Player position on the nearest dry column.
    Position dry_ground_anchor(double x, double y, int search = 24);
    /// Entity anchor on the nearest dry column.
    Position dry_surface_anchor(double x, double y, int search = 24);
    /// Whether the standing body at a player position touches no solid cell.
    bool _player_body_is_clear(double x, double y, double z) const;
    /// Spawn position on the nearest column passing the full column test, or none.
    std::optional<Position> _nearest_safe_spawn_point(double x, double y, int search);
    /// That team's fallback rectangle (x0, y0, x1, y1), inclusive.
    Rect _spawn_region(int team) const;
    /// That team's terrain fallback candidates, computed afresh.
    std::vector<SpawnCandidate> _fallback_spawn_candidates(int team);
    /// The column test for spawning.
    bool _safe_spawn_column(int x, int y, const MapZone* authored_zone = nullptr,
                            bool reject_roofs = true);
    /// The part of the column test that reads only terrain, for a dry column of surface `s`.
    bool _spawn_column_terrain_clear(int x, int y, int s, bool reject_roofs);
    /// The first zone whose x-y bounds contain the column, or null.
    static const MapZone* _zone_at(const std::vector<MapZone>& zones, int x, int y);
    /// The candidate's spawn position after revalidation, or none.
    std::optional<Position> spawn_candidate_position(
        const SpawnCandidate& candidate, const std::vector<MapZone>* authored_zones = nullptr);
    /// That team's cached candidate list, built when empty.
    std::vector<SpawnCandidate>& _get_spawn_candidates(int team);
    /// Builds both teams' candidates and base anchors.
    void prewarm_spawn_candidates();
    /// That team's cached base anchor (player position).
    Position team_base_anchor(int team);
    /// A spawn position for that team.
    Position get_spawn_point(int team);

    // --- map transfer ---------------------------------------------------------------------
    /// Freezes what a transfer must hold; gameplay thread only. The changed columns' records
    /// are written again only where a column changed since the last capture.
    MapSyncSnapshot capture_map_sync(SyncColumns columns, bool full);
    /// Keeps a successful build's chunks for later joiners of the same map and revision.
    void cache_map_sync(const MapSyncSnapshot& snapshot, const Chunks& chunks);
    /// Capture (full), build and cache in one call; none when the stream cannot be built.
    std::optional<Chunks> iter_full_sync_chunks(SyncColumns columns = SyncColumns::none);
    /// One zlib stream of the records of `columns` (default: every dirty column).
    Bytes serialize_dirty_columns_compressed(const std::optional<ColumnSet>& columns = {}) const;
    /// The map's own chunker; none without a map.
    std::optional<vrnlib::VxlChunker> get_chunker() const;

    // --- fields ---------------------------------------------------------------------------
    const ServerConfig& config() const { return *config_; }
    /// Rebinds the live configuration when a prepared world manager is installed.
    void set_config(const ServerConfig& config) { config_ = &config; }
    const vrnlib::ServerVXL* map() const { return state_->map.get(); }
    /// For a retired world: frees the columns of at most `blocks` column blocks of its map, so
    /// that a whole map is not freed at once. True once nothing is left to free this way; a map
    /// that anything outside this world still holds is never touched (its last holder frees it).
    bool release_map_blocks(std::size_t blocks);
    vrnlib::World* world() const { return state_->world.get(); }
    const std::shared_ptr<vrnlib::World>& world_ptr() const { return state_->world; }
    const std::string& map_name() const { return state_->map_name; }
    /// Whether the loaded map is the flat one generated for a missing file.
    bool map_generated() const { return state_->generated; }
    const std::filesystem::path& maps_path() const { return maps_path_; }
    std::uint32_t map_file_crc() const { return state_->map_file_crc; }
    const std::shared_ptr<const Bytes>& map_raw_bytes() const { return state_->raw; }
    const ColumnSet& dirty_columns() const { return state_->dirty_columns; }
    std::uint64_t topology_version() const { return state_->topology_version; }
    const MapMetadata& map_metadata() const { return state_->metadata; }
    /// The live record; the Map Creator edits its sky, fog and palette.
    MapMetadata& map_metadata() { return state_->metadata; }
    const CellLedger<double>& block_health() const { return state_->block_health; }
    const CellLedger<double>& block_damage() const { return state_->block_damage; }
    const CellLedger<std::uint64_t>& block_shade() const { return state_->block_shade; }
    const CellLedger<HitHistory>& block_hits() const { return state_->block_hits; }
    const std::map<Cell, std::uint32_t>& static_light_cells() const {
        return state_->static_light_cells;
    }
    /// Absent until a component attaches it (the bot director).
    std::optional<std::vector<StaticLightCallback>> static_light_listeners;

  private:
    static constexpr std::int16_t SURFACE_UNREAD = INT16_MIN;
    /// Drops the column's cached surface height.
    void forget_surface(int x, int y);

    struct PreparedSync {
        const Bytes* raw = nullptr;
        std::uint64_t revision = 0;
        bool full = true;
        SyncColumns columns = SyncColumns::none;
        std::shared_ptr<const Chunks> chunks;
    };

    // The records of the changed columns of CHANGE_PIECE_COLUMNS consecutive y of one x, in
    // ascending y. Replaced, never changed, so a snapshot can share it with a worker.
    static constexpr int CHANGE_PIECE_COLUMNS = 64;
    struct ChangePiece {
        std::shared_ptr<const Bytes> records;
        std::uint64_t columns = 0;        // bit y % 64 of each column in `records`
        std::vector<std::uint32_t> ends;  // where each of those records ends, in order
    };

    // Everything that belongs to one loaded map; a load builds a new one and swaps it in.
    struct MapState {
        std::shared_ptr<vrnlib::ServerVXL> map;
        std::shared_ptr<vrnlib::World> world;
        std::string map_name;
        // The flat map made for a missing file, not read from one.
        bool generated = false;
        std::uint32_t map_file_crc = 0;
        std::shared_ptr<const Bytes> raw;
        ColumnSet dirty_columns;
        // Packed (z * 512 + y) * 512 + x of every cell a published change touched; at most
        // one entry per cell of the map.
        std::unordered_set<std::uint32_t> committed;
        std::map<Column, std::array<std::uint64_t, 4>> air_masks;
        MapMetadata metadata;
        CellLedger<double> block_damage, block_health;
        CellLedger<std::uint64_t> block_shade;
        CellLedger<HitHistory> block_hits;
        std::map<Cell, std::uint32_t> static_light_cells;
        // Surface height by y * 512 + x, SURFACE_UNREAD where not read yet; sized on first use.
        // A flat table: a growing hash map rehashed inside a single bot's steering query.
        std::vector<std::int16_t> surface_cache;
        // The terrain part of the spawn column test by y * 512 + x, sized on first use: bits 0
        // and 1 tell known and safe without the roof test, bits 2 and 3 with it. The load's
        // candidate scan fills it, so the revalidations of a whole roster's spawns read it.
        std::vector<std::uint8_t> spawn_column_memo;
        std::map<int, std::vector<SpawnCandidate>> spawn_candidates;
        std::map<int, Position> base_anchors;
        std::uint64_t topology_version = 0;
        std::shared_ptr<const Chunks> pristine_chunks;
        std::optional<PreparedSync> prepared;
        // The dirty columns' records by piece (x * 8 + y / 64), so a capture writes again only
        // what changed since the one before instead of every column changed since the load.
        // Bit x * 512 + y of `dirty_bits` is a dirty column and of `stale_bits` one whose
        // record has changed since its piece was written: word k of each is piece k. All
        // three are sized at the first change.
        std::vector<ChangePiece> change_pieces;
        std::vector<std::uint64_t> dirty_bits;
        std::vector<std::uint64_t> stale_bits;
        std::vector<std::uint32_t> stale_pieces;  // each piece with a stale column, once
    };

    struct Change {
        Cell cell;
        bool solid;
        std::uint32_t rgb;
    };

    static bool in_map(int x, int y, int z) {
        return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y && z >= 0 && z < MAP_Z;
    }
    void publish(const std::vector<Change>& batch);
    void make_faces_explicit(const std::vector<Cell>& removed);
    void set_air_bit(int x, int y, int z, bool air);
    void touch_column(int x, int y);
    /// Adds the column to the dirty ones; its record is written again at the next capture.
    void mark_dirty(int x, int y);
    /// A dirty column's record is written again at the next capture; others stay out.
    void mark_changed(int x, int y);
    /// Writes again every piece with a changed column.
    void refresh_change_pieces();
    void forget_damage(const Cell& c);
    bool client_colored(const Cell& c) const;
    void record_shade(const Cell& c, double damage, bool first_hit);
    void repaint_damage(const Cell& c, std::uint32_t rgb);
    std::optional<std::vector<std::uint8_t>> replayable_history(const Cell& c) const;
    bool replays_exactly(const Cell& c) const;
    static bool replays_exactly(const HitHistory& history, double damage);
    // The row of a damaged solid cell: its user row's health, or none with `damaged` set to its
    // damaged row (remaining health 0 when the cell has no row).
    std::optional<double> damage_row(const Cell& c, double initial, double damage, double scale,
                                     bool replay_hits, DamagedRow& damaged) const;
    // The ledger serials that order a reveal's rows: a user row of a recorded health by its
    // health entry, any other user row and every damaged row by its damage entry.
    struct RevealOrder {
        std::vector<std::uint64_t> user, damaged, shade, hits;
        std::size_t recorded_users = 0;  // the user rows of a recorded health come first
    };
    BlockManagerRows all_block_manager_rows(bool replay_hits, RevealOrder* order = nullptr);
    // The shade row of a solid damaged cell, none where the damaged row already shows its shade.
    std::optional<ShadeRow> shade_row(const Cell& c, double damage, std::uint64_t shade,
                                      double scale) const;
    std::shared_ptr<BlockReveal> build_reveal(double scale, RevealOrder& order);
    // The reveal with the changed cells' rows made again; `base` itself when nothing else
    // holds it, otherwise a patched copy, so a reveal a joiner still holds stays as it was.
    std::shared_ptr<BlockReveal> patch_reveal(const std::shared_ptr<BlockReveal>& base,
                                              RevealOrder& order, double scale);
    // Every change of a cell's ledger entries, solidity or colour goes through one of these.
    void ledger_changed(const Cell& c);
    void ledger_changed_everywhere();
    bool finish_load(std::unique_ptr<MapState> next, bool flat);

    // Spawn helpers.
    double shifted_zone_z(const MapZone& zone) const;
    bool body_supported(double x, double y, double z) const;
    std::vector<int> zone_floor_levels(const MapZone& zone, int x, int y);
    bool floor_test(const MapZone& zone, int x, int y, int floor_z);
    bool sealed_air_pocket(int x, int y, int z) const;
    std::vector<SpawnCandidate> zone_candidates(const MapZone& zone);
    std::vector<SpawnCandidate> team_zone_candidates(int team);
    std::optional<SpawnCandidate> nearest_to_region_centre(int team,
                                                           const std::vector<SpawnCandidate>&);
    void pace_scan();

    const ServerConfig* config_;
    std::filesystem::path maps_path_;
    std::unique_ptr<MapState> state_;
    // Replaced, never changed in place: a publish walks the set it started with, even when a
    // listener subscribes or leaves, without copying the callbacks for every batch.
    std::shared_ptr<const std::map<std::uint64_t, MutationCallback>> listeners_ =
        std::make_shared<const std::map<std::uint64_t, MutationCallback>>();
    std::uint64_t next_token_ = 1;
    // Not part of MapState: a loaded map goes on from the old map's revision.
    std::uint64_t ledger_revision_ = 0;
    struct CachedReveal {
        std::uint64_t revision = 0;
        double scale = 0.0;
        std::shared_ptr<BlockReveal> reveal;
        RevealOrder order;
        // The cells changed since the build as reveal_key()s, in any order and repeated (a run
        // of one cell is kept once); overflowed when they grew past REVEAL_PATCH_CELLS, and
        // the next reveal builds everything again.
        std::vector<std::uint32_t> changed;
        bool overflowed = false;
    };
    static constexpr std::size_t REVEAL_PATCH_CELLS = 16384;
    // A patch of up to this many cells is taken however few rows the reveal has.
    static constexpr std::size_t REVEAL_PATCH_FLOOR = 256;
    // A cell of the map as one number, ordered by column (y, then x), then z: a patch sorts and
    // searches these rather than cells, and a key's column is key / MAP_Z.
    static std::uint32_t reveal_key(const Cell& c) {
        return (static_cast<std::uint32_t>(c.y) * MAP_X + static_cast<std::uint32_t>(c.x)) * MAP_Z +
               static_cast<std::uint32_t>(c.z);
    }
    CachedReveal cached_reveal_;
    // A bit per column of the cells a patch rebuilds, zero between patches.
    std::vector<std::uint64_t> patch_columns_;
    std::vector<std::uint32_t> patch_scratch_;
    std::mt19937 random_;
    std::chrono::steady_clock::time_point pace_mark_{};
};

}  // namespace kelvarn::world
