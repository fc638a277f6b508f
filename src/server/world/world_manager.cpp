/*
 * Keeps the live voxel map and the state tied to it: solid cells and colours, per-cell health,
 * damage, shade and hit history, and the caches that serve joining clients. A load builds a whole
 * MapState aside and swaps it in, so readers see one map or the other. An edit enters through
 * set_block or destroy_blocks, which note the cell with ledger_changed, alter the map, mark its
 * column for the next map sync and then publish the batch under a new topology version. Hits
 * accumulate in the ledgers until the limit is reached and then go through destroy_blocks as well.
 * For joiners the ledgers are turned into rows; block_reveal caches the full set and patches it
 * from the cells ledger_changed noted, so code that writes a ledger, a colour or solidity must
 * call that first.
 */
#include "server/world/world_manager.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory_resource>
#include <sstream>
#include <unordered_map>
#include <variant>

#include "server/base/logging.h"
#include "server/data/colour.h"
#include "server/data/mode_data.h"
#include "shared/bounded_file.h"
#include "shared/errors.h"

namespace kelvarn::world {
namespace {

Logger logger() {
    return get_logger("server.world_manager");
}

// Replaces the top byte with 0x80 whatever the caller had there: 0x00123456 and 0xFF123456 both
// become 0x80123456, so equal colours are written as equal words.
std::uint32_t canonical_color(std::uint32_t color) {
    return (color & 0xFFFFFFu) | 0x80000000u;
}

// Splits a packed colour with red in the high byte: 0x102030 becomes {16, 32, 48}. Bits above the
// low 24 are ignored.
Rgb to_rgb(std::uint32_t rgb) {
    return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
            static_cast<int>(rgb & 0xFF)};
}

// Turns a refused read into a VxlError that names the path, which load_map catches and logs like a
// parse failure. Files over MAX_VXL_FILE_BYTES are left to read_regular_file to refuse.
Bytes read_map_file(const std::filesystem::path& path) {
    try {
        return read_regular_file(path, vrnlib::MAX_VXL_FILE_BYTES);
    } catch (const UnreadableFile& refusal) {
        throw vrnlib::VxlError("cannot read " + path.string() + ": " + refusal.reason());
    }
}

// A view without a copy: the bytes must outlive the span, so a temporary must not be kept through
// it.
std::span<const std::uint8_t> as_span(const Bytes& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// One copy of the whole block: built from the vector's iterators the text is copied a character
// at a time, which the sanitized build does not turn back into one (0.08 cpu-s of each start).
Bytes to_bytes(const std::vector<std::uint8_t>& v) {
    return Bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

// Returns the reason a name is refused, or nullopt when it may be used. load_map runs it before
// the name becomes part of a path.
std::optional<std::string> map_name_problem(std::string_view name) {
    if (name.empty()) return "empty map name";
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // A C1 control is U+0080..U+009F, in UTF-8 the lead byte 0xC2 and 0x80..0x9F.
        const bool c1 = byte == 0xC2 && i + 1 < name.size() &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                        static_cast<unsigned char>(name[i + 1]) >= 0x80;
        if (byte < 0x20 || byte == 0x7F || c1) return "map name must not hold control characters";
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
        // accented letter counts once towards MAX_MAP_NAME_LENGTH.
        if ((byte & 0xC0) != 0x80) ++characters;
    }
    if (characters > MAX_MAP_NAME_LENGTH) {
        return "map name longer than " + std::to_string(MAX_MAP_NAME_LENGTH) + " characters";
    }
    // load_map appends the name to the maps directory, so separators, colons and parent steps are
    // refused. The search is for substrings: "a..b" is refused too.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos || name.find("..") != std::string_view::npos) {
        return "map name must be a plain file name";
    }
    return std::nullopt;
}

// The offsets that share a face or an edge with a cell. Of the 27 combinations the centre (sum 0)
// and the 8 corners (sum 3) are left out, which leaves exactly the 18 the array holds; the table
// is built at the first call.
const std::array<Cell, 18>& COLLAPSE_NEIGHBORS() {
    static const std::array<Cell, 18> offsets = [] {
        std::array<Cell, 18> out{};
        std::size_t n = 0;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const int m = std::abs(dx) + std::abs(dy) + std::abs(dz);
                    if (m >= 1 && m <= 2) out[n++] = Cell{dx, dy, dz};
                }
            }
        }
        return out;
    }();
    return offsets;
}

// Keeps a pointer to the configuration, which must therefore outlive this object. state_ starts as
// a MapState without a map, so the other methods test state_->map rather than state_ itself.
WorldManager::WorldManager(const ServerConfig& config)
    : config_(&config),
      maps_path_(config.maps_path.empty() ? std::filesystem::path("maps")
                                          : std::filesystem::path(config.maps_path)),
      state_(std::make_unique<MapState>()),
      random_(std::random_device{}()) {}

// --- loading ------------------------------------------------------------------------------

bool WorldManager::load_map(const std::string& name) {
    // The new state is assembled here while state_ stays untouched: an exception on the way
    // returns false and the current map plays on. The swap happens in finish_load, which has its
    // own way back.
    std::unique_ptr<MapState> next;
    bool flat = false;
    try {
        if (auto problem = map_name_problem(name)) throw ValueError(*problem);
        std::filesystem::path path = maps_path_ / name;
        if (!path.string().ends_with(".vxl")) path += ".vxl";
        next = std::make_unique<MapState>();
        std::error_code ec;
        // The error_code overload does not throw and yields false on a file system error, so a
        // path that cannot be examined gets the generated flat map, just like a missing one. A
        // file that exists but fails to parse makes the load fail instead.
        if (!std::filesystem::exists(path, ec)) {
            logger().warning("Map not found: %s", path.string());
            logger().info("Generating flat map...");
            // The ground voxel of every column, written as a VXL file whose solid region runs
            // down to the waterbed (a lone layer over air would float for the collapse check).
            // Per column: a span with the ground voxel as its top run, then an empty last span
            // whose air start 239 closes the solid region. The map's own serialisation, kept
            // as the raw bytes, reloads to the same cells: generate_vxl always reaches row 239.
            const char column[12] = {2,
                                     FLAT_MAP_GROUND_Z,
                                     FLAT_MAP_GROUND_Z,
                                     0,
                                     static_cast<char>(FLAT_MAP_COLOR & 0xFF),
                                     static_cast<char>((FLAT_MAP_COLOR >> 8) & 0xFF),
                                     static_cast<char>((FLAT_MAP_COLOR >> 16) & 0xFF),
                                     static_cast<char>((FLAT_MAP_COLOR >> 24) & 0xFF),
                                     0,
                                     static_cast<char>(239),
                                     static_cast<char>(238),
                                     static_cast<char>(239)};
            Bytes ground(std::size_t{MAP_X} * MAP_Y * sizeof column, '\0');
            for (std::size_t at = 0; at < ground.size(); at += sizeof column)
                std::memcpy(ground.data() + at, column, sizeof column);
            next->map =
                std::make_shared<vrnlib::ServerVXL>(vrnlib::ServerVXL::from_bytes(as_span(ground)));
            // The same bytes at every load, written once; each load keeps a copy of its own, as
            // the raw bytes' address tells one load from another.
            static const Bytes flat_raw = to_bytes(next->map->generate_vxl());
            next->raw = std::make_shared<const Bytes>(flat_raw);
            // A generated map goes by this name, not by the one asked for, and keeps default
            // metadata because load_map_metadata is not called for it.
            next->map_name = "flat";
            next->generated = true;
            flat = true;
        } else {
            auto raw = std::make_shared<const Bytes>(read_map_file(path));
            auto sink = [](const std::string& line) { logger().info("%s", line); };
            next->map = std::make_shared<vrnlib::ServerVXL>(
                vrnlib::ServerVXL::from_bytes(as_span(*raw), sink, path.string()));
            next->raw = std::move(raw);
            std::string stem = name;
            // Removes the extension wherever it occurs, not just at the end: "arena.vxl.old.vxl"
            // becomes "arena.old".
            for (auto at = stem.find(".vxl"); at != std::string::npos; at = stem.find(".vxl")) {
                stem.erase(at, 4);
            }
            next->map_name = stem;
            next->metadata = load_map_metadata(
                path, config_->default_mode.empty() ? std::string("nor") : config_->default_mode);
        }
        // Taken over the raw bytes that map sync starts from: the file as read, or for the flat
        // map its generated serialisation.
        next->map_file_crc = vrnlib::file_crc32(as_span(*next->raw));
        // The collision world shares the map rather than copying it, so later edits reach it at
        // once. This is the second reference that release_map_blocks counts.
        next->world = std::make_shared<vrnlib::World>(next->map);
        next->world->set_gravity(next->metadata.gravity);
    } catch (const std::exception& error) {
        logger().exception(error, "Error loading map %s: %s", name, error.what());
        return false;
    }
    return finish_load(std::move(next), flat);
}

// Hands a bounded release to the map while nobody outside this object shares it. True also comes
// back when there is no map or when somebody else still holds the world or the map, in which case
// nothing is released here.
bool WorldManager::release_map_blocks(std::size_t blocks) {
    if (!state_ || !state_->map) return true;
    // This world's own references: its state and its collision world over the same map.
    const std::shared_ptr<vrnlib::World>& world = state_->world;
    const bool world_holds = world && world->map_ptr().get() == state_->map.get();
    if (world && world.use_count() != 1) return true;
    // state_ holds one reference and a world over the same map a second, so 2 is the expected
    // count, or 1 without such a world. A higher count means another owner, whose map must not be
    // emptied under it.
    if (state_->map.use_count() != (world_holds ? 2 : 1)) return true;
    return state_->map->release_blocks(blocks);
}

bool WorldManager::finish_load(std::unique_ptr<MapState> next, bool flat) {
    // Spawn preparation reads the new map through this object, so the new state goes in first
    // and the old one comes back if anything fails; the listeners never see a partial load.
    std::unique_ptr<MapState> previous = std::move(state_);
    state_ = std::move(next);
    // The cached reveal describes the ledgers of the previous state. Left in place, its revision
    // would still match and block_reveal would hand the old map's rows to joiners of the new one.
    ledger_changed_everywhere();
    try {
        prewarm_spawn_candidates();
    } catch (const std::exception& error) {
        // Copied first, because the next assignment destroys the failed state that owns the name.
        const std::string name = state_->map_name;
        state_ = std::move(previous);
        logger().exception(error, "Error loading map %s: %s", name, error.what());
        return false;
    }
    if (flat) {
        logger().info("Generated flat map");
    } else {
        logger().info("Loaded map: %s (file crc32=%u)", state_->map_name, state_->map_file_crc);
    }
    return true;
}

// --- cells --------------------------------------------------------------------------------

bool WorldManager::get_solid(int x, int y, int z) const {
    // Coordinates outside the map read as air, and so does a manager without a map. The ledger
    // code leans on this to drop entries that cannot be shown.
    return state_->map && in_map(x, y, z) && state_->map->get_solid(x, y, z);
}

std::uint32_t WorldManager::get_color(int x, int y, int z) const {
    return state_->map ? state_->map->get_color(x, y, z) : 0;
}

bool WorldManager::can_build(int x, int y, int z) const {
    return state_->map && state_->map->can_build(x, y, z);
}

// Decides the health recorded for a block a player places. The UGC runtime comes first and records
// none, a classic mode forces DEFAULT_BLOCK_HEALTH, and otherwise the caller's value stands.
std::optional<double> WorldManager::user_block_health(std::optional<double> health) const {
    if (config_->ugc_runtime) return std::nullopt;
    if (mode_data::get(config_->default_mode).classic) return DEFAULT_BLOCK_HEALTH;
    return health;
}

// Keeps a bit per row for cells turned to air, in 64-bit words per column: z = 70 is word 1, bit
// 6. Callers have checked the bounds.
void WorldManager::set_air_bit(int x, int y, int z, bool air) {
    auto& masks = state_->air_masks;
    const auto word = static_cast<std::size_t>(z / 64);
    const std::uint64_t bit = std::uint64_t{1} << (z % 64);
    if (air) {
        masks[{x, y}][word] |= bit;
        return;
    }
    auto it = masks.find({x, y});
    if (it == masks.end()) return;
    it->second[word] &= ~bit;
    // A column whose last air bit is cleared leaves the map, so snapshot_air_overrides reports no
    // column with an empty mask.
    if (std::all_of(it->second.begin(), it->second.end(), [](auto w) { return w == 0; })) {
        masks.erase(it);
    }
}

void WorldManager::touch_column(int x, int y) {
    forget_surface(x, y);
    mark_dirty(x, y);
}

// Adds a column to those whose records must follow the raw map bytes in a sync. The bit arrays are
// allocated at the first change, so empty arrays mean no column is dirty. A column's bit is x *
// MAP_Y + y: column (0, 70) is word 1, bit 6.
void WorldManager::mark_dirty(int x, int y) {
    auto& st = *state_;
    if (st.dirty_bits.empty()) {
        constexpr std::size_t words = std::size_t{MAP_X} * MAP_Y / 64;
        st.dirty_bits.assign(words, 0);
        st.stale_bits.assign(words, 0);
        st.change_pieces.resize(words);
    }
    const auto bit = static_cast<std::size_t>(x) * MAP_Y + static_cast<std::size_t>(y);
    std::uint64_t& word = st.dirty_bits[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    // The bit test spares a set insertion for a column that is already dirty. mark_changed still
    // has to run below, since the column's stored record is out of date again.
    if ((word & mask) == 0) {
        word |= mask;
        st.dirty_columns.insert({x, y});
    }
    mark_changed(x, y);
}

// Makes a dirty column's stored record stale, and does nothing for a clean column, which has no
// record. restore_static_light_block calls it directly for that reason.
void WorldManager::mark_changed(int x, int y) {
    auto& st = *state_;
    if (st.dirty_bits.empty()) return;
    const auto bit = static_cast<std::size_t>(x) * MAP_Y + static_cast<std::size_t>(y);
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if ((st.dirty_bits[bit / 64] & mask) == 0) return;
    std::uint64_t& stale = st.stale_bits[bit / 64];
    // The piece is listed when its word goes from zero to non-zero, so stale_pieces holds it once
    // however many of its columns change before the next refresh.
    if (stale == 0) st.stale_pieces.push_back(static_cast<std::uint32_t>(bit / 64));
    stale |= mask;
}

// Rewrites the pieces listed as stale. A piece is the run of column records for one word of
// dirty_bits, in rising y, and ends[i] is the offset just past record i; columns tells which bits
// those records belong to.
void WorldManager::refresh_change_pieces() {
    auto& st = *state_;
    if (!st.map) return;
    vrnlib::Bytes spans;
    const auto put_u32 = [](Bytes& out, int value) {
        const auto v = static_cast<std::uint32_t>(value);
        for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    for (const std::uint32_t index : st.stale_pieces) {
        ChangePiece& piece = st.change_pieces[index];
        const std::uint64_t stale = st.stale_bits[index];
        const std::uint64_t columns = st.dirty_bits[index];
        // Undoes the numbering of mark_dirty: index is a word of the bit arrays, and y0 the first
        // column it covers. This agrees with the division by 64 there as long as
        // CHANGE_PIECE_COLUMNS is the number of bits in a word.
        const int x = static_cast<int>(index / (MAP_Y / CHANGE_PIECE_COLUMNS));
        const int y0 =
            static_cast<int>(index % (MAP_Y / CHANGE_PIECE_COLUMNS)) * CHANGE_PIECE_COLUMNS;
        // Written to a new buffer, because a MapSyncSnapshot taken earlier may share the old one
        // through its overlay and must keep reading the state it captured.
        auto records = std::make_shared<Bytes>();
        std::vector<std::uint32_t> ends;
        ends.reserve(static_cast<std::size_t>(std::popcount(columns)));
        // Clearing the lowest set bit each time visits the columns in rising y, the order in which
        // ends is indexed.
        for (std::uint64_t left = columns; left != 0; left &= left - 1) {
            const int b = std::countr_zero(left);
            const std::uint64_t mask = std::uint64_t{1} << b;
            if ((stale & mask) == 0 && (piece.columns & mask) != 0) {
                // Unchanged since the piece was written: its record is copied as it stands.
                const auto at = static_cast<std::size_t>(std::popcount(piece.columns & (mask - 1)));
                // The number of older columns below this bit is the record's index. With
                // piece.columns 0b1011 and bit 3, the bits below are 0b011, so it is record 2 and
                // starts at ends[1].
                const std::uint32_t start = at == 0 ? 0 : piece.ends[at - 1];
                records->append(*piece.records, start, piece.ends[at] - start);
            } else {
                // A record is x, then y, each as four little-endian bytes, followed by the
                // column's spans as the map serialises them now.
                put_u32(*records, x);
                put_u32(*records, y0 + b);
                spans.clear();
                st.map->serialize_column_spans(x, y0 + b, spans);
                records->append(reinterpret_cast<const char*>(spans.data()), spans.size());
            }
            ends.push_back(static_cast<std::uint32_t>(records->size()));
        }
        piece.records = std::move(records);
        piece.columns = columns;
        piece.ends = std::move(ends);
        st.stale_bits[index] = 0;
    }
    st.stale_pieces.clear();
}

// Drops damage, shade and hits together, since shade and hits mean nothing without the damage they
// describe. The recorded health stays; callers that want it gone erase it themselves.
void WorldManager::forget_damage(const Cell& c) {
    state_->block_damage.erase(c);
    state_->block_shade.erase(c);
    state_->block_hits.erase(c);
}

// Places, repaints or removes one cell. A solid write without health over a solid cell is a
// recolour and keeps health and damage; the other writes start the cell afresh. Returns false,
// with nothing changed, without a map or outside it, and otherwise true even if the cell ends as
// it was.
bool WorldManager::set_block(int x, int y, int z, bool solid, std::uint32_t color,
                             std::optional<double> health) {
    if (!state_->map || !in_map(x, y, z)) return false;
    const Cell cell{x, y, z};
    ledger_changed(cell);
    auto& st = *state_;
    // Taken before user_block_health, which can turn the value into nullopt. Judged afterwards, a
    // player's block placed over a solid cell in the UGC runtime would pass for a recolour and
    // inherit the old damage.
    const bool user_block = health.has_value();
    if (user_block) health = user_block_health(health);
    // Has to be read before the map is written: after set_point the cell would be solid in every
    // case.
    const bool recolour = solid && !user_block && st.map->get_solid(x, y, z);
    if (health && *health > 0) {
        st.block_health.set(cell, *health);
    } else if (!recolour) {
        st.block_health.erase(cell);
    }
    // Must come before set_point: when the cell has no shade entry yet, repaint_damage reads the
    // undamaged colour from the map, which still holds the old one here.
    if (recolour && st.block_damage.contains(cell)) repaint_damage(cell, color & 0xFFFFFFu);
    if (solid) {
        st.map->set_point(x, y, z, canonical_color(color));
        set_air_bit(x, y, z, false);
    } else {
        st.map->remove_point(x, y, z);
        // Asked again after the removal, so the air bit is set only where the map really has air
        // now.
        if (!st.map->get_solid(x, y, z)) set_air_bit(x, y, z, true);
        make_faces_explicit({cell});
    }
    touch_column(x, y);
    if (!recolour) forget_damage(cell);
    publish({Change{cell, solid, solid ? (color & 0xFFFFFFu) : (color & 0xFFFFFFu)}});
    return true;
}

// Removes a batch and returns the cells that were solid, in input order and without repeats. Cells
// outside the map are skipped; cells already air lose leftover ledger entries but are neither
// returned nor published.
std::vector<Cell> WorldManager::destroy_blocks(const std::vector<Cell>& cells) {
    std::vector<Cell> removed;
    if (!state_->map) return removed;
    auto& st = *state_;
    // Most calls remove one cell or a handful: those are checked for repeats in place.
    constexpr std::size_t FEW_CELLS = 16;
    std::set<Cell> handled;
    const auto first_time = [&](std::size_t index) {
        const Cell& c = cells[index];
        if (cells.size() > FEW_CELLS) return handled.insert(c).second;
        return std::find(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(index), c) ==
               cells.begin() + static_cast<std::ptrdiff_t>(index);
    };
    for (std::size_t index = 0; index < cells.size(); ++index) {
        const Cell& c = cells[index];
        if (!in_map(c.x, c.y, c.z) || !first_time(index)) continue;
        ledger_changed(c);
        if (!st.map->get_solid(c.x, c.y, c.z)) {
            forget_damage(c);
            st.block_health.erase(c);
            continue;
        }
        // The loop has just established that the cell is in the map and solid, so the variant
        // without checks is enough.
        st.map->remove_point_nochecks(c.x, c.y, c.z);
        set_air_bit(c.x, c.y, c.z, true);
        touch_column(c.x, c.y);
        forget_damage(c);
        st.block_health.erase(c);
        removed.push_back(c);
    }
    // Runs once the whole batch is out of the map: a neighbour that was removed too is air by now
    // and is skipped, instead of being coloured shortly before it goes.
    make_faces_explicit(removed);
    std::vector<Change> batch;
    batch.reserve(removed.size());
    for (const Cell& c : removed) batch.push_back(Change{c, false, 0});
    // Listeners are called after the last removal, so a callback that looks at nearby cells sees
    // the finished state, and the batch takes one topology version. An empty batch takes none.
    publish(batch);
    return removed;
}

// Gives the solid face neighbours of removed cells a stored colour where they had none, using the
// colour the map reports for them. Neighbours with an explicit colour are left alone, so repeating
// a call changes nothing more.
void WorldManager::make_faces_explicit(const std::vector<Cell>& removed) {
    auto& map = *state_->map;
    static constexpr std::array<Cell, 6> FACES{
        {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
    for (const Cell& c : removed) {
        for (const Cell& o : FACES) {
            const int nx = c.x + o.x, ny = c.y + o.y, nz = c.z + o.z;
            if (!in_map(nx, ny, nz) || !map.get_solid(nx, ny, nz) ||
                map.has_explicit_color(nx, ny, nz)) {
                continue;
            }
            // A damaged neighbour's row depends on whether its colour is explicit.
            ledger_changed(Cell{nx, ny, nz});
            map.color_block(nx, ny, nz, canonical_color(map.get_color(nx, ny, nz)));
            // A colour was written but no cell became solid or air, so the column's sync record
            // goes stale while its surface is not forgotten.
            mark_dirty(nx, ny);
        }
    }
}

// Records the cells as committed, advances the version once and gives each listener the whole
// batch before the next listener's turn. The edit is already in the map, so a callback that throws
// is logged and undoes nothing.
void WorldManager::publish(const std::vector<Change>& batch) {
    if (batch.empty()) return;
    for (const Change& change : batch) {
        const Cell& c = change.cell;
        // Packs the cell with z as the highest part, then y, then x; committed_cells unpacks it
        // and gets its order from this layout.
        state_->committed.insert((std::uint32_t(c.z) * MAP_Y + std::uint32_t(c.y)) * MAP_X +
                                 std::uint32_t(c.x));
    }
    // Kept in a local, so listeners of this batch all get the same number even if one of them
    // makes another edit and moves the version on.
    const std::uint64_t version = ++state_->topology_version;
    // Holding the pointer keeps this listener table alive. subscribe_mutations and
    // unsubscribe_mutations replace the table rather than alter it, so a callback may call either
    // without disturbing the loop; the change counts from the next batch.
    const auto listeners = listeners_;
    for (const auto& [token, callback] : *listeners) {
        for (const Change& change : batch) {
            try {
                callback(change.cell.x, change.cell.y, change.cell.z, change.solid, change.rgb,
                         version);
            } catch (const std::exception& error) {
                logger().exception(error, "Terrain mutation listener failed");
            }
        }
    }
}

// Lists the cells that were ever published on this map, ordered by z, then y, then x, with their
// present state. A cell built and then removed appears once, as air with colour 0.
std::vector<CommittedCell> WorldManager::committed_cells() const {
    std::vector<std::uint32_t> keys(state_->committed.begin(), state_->committed.end());
    std::sort(keys.begin(), keys.end());
    std::vector<CommittedCell> cells;
    cells.reserve(keys.size());
    for (const std::uint32_t key : keys) {
        // The inverse of the packing in publish: the key (2 * MAP_Y + 5) * MAP_X + 7 gives x = 7,
        // y = 5, z = 2.
        const Cell c{int(key % MAP_X), int(key / MAP_X % MAP_Y), int(key / MAP_X / MAP_Y)};
        const bool solid = get_solid(c.x, c.y, c.z);
        cells.push_back({c, solid, solid ? get_color(c.x, c.y, c.z) & 0xFFFFFFu : 0u});
    }
    return cells;
}

// Writes a solid cell with the given colour outside the usual edit path: mutation listeners are
// not called and the topology version stays. The cell is remembered in static_light_cells, its own
// listeners are told, and its health and damage records are dropped.
bool WorldManager::restore_static_light_block(int x, int y, int z, const Rgb& rgb) {
    if (!state_->map || !in_map(x, y, z)) return false;
    ledger_changed(Cell{x, y, z});
    // Each component is cut to eight bits and packed as to_rgb unpacks it: {16, 32, 48} becomes
    // 0x102030.
    const std::uint32_t packed =
        static_cast<std::uint32_t>((rgb[0] & 0xFF) << 16 | (rgb[1] & 0xFF) << 8 | (rgb[2] & 0xFF));
    state_->map->set_point(x, y, z, canonical_color(packed));
    forget_surface(x, y);
    // Refreshes the record of a column that is already dirty, but does not make a clean one dirty.
    mark_changed(x, y);
    state_->static_light_cells[Cell{x, y, z}] = packed;
    if (static_light_listeners) {
        // Iterates over a copy, so a callback that adds or removes listeners does not invalidate
        // the loop.
        const auto callbacks = *static_light_listeners;
        for (const auto& callback : callbacks) {
            try {
                if (callback) callback(x, y, z, packed);
            } catch (const std::exception& error) {
                logger().debug("static light listener failed: %s", error.what());
            }
        }
    }
    forget_damage(Cell{x, y, z});
    state_->block_health.erase(Cell{x, y, z});
    return true;
}

std::vector<AirOverride> WorldManager::snapshot_air_overrides() const {
    std::vector<AirOverride> out;
    out.reserve(state_->air_masks.size());
    for (const auto& [column, mask] : state_->air_masks) {
        out.push_back(AirOverride{column.first, column.second, mask});
    }
    return out;
}

// Adds the callback to a copy of the table and swaps the copy in, so a publish in progress keeps
// the table it started with. Tokens rise and the table is ordered by token, so listeners are
// called in order of subscription. An empty callback throws TypeError.
std::uint64_t WorldManager::subscribe_mutations(MutationCallback callback) {
    if (!callback) throw TypeError("mutation callback must be callable");
    const std::uint64_t token = next_token_++;
    auto listeners = std::make_shared<std::map<std::uint64_t, MutationCallback>>(*listeners_);
    listeners->emplace(token, std::move(callback));
    listeners_ = std::move(listeners);
    return token;
}

// An unknown token, such as one already removed, is ignored without copying the table.
void WorldManager::unsubscribe_mutations(std::uint64_t token) {
    if (!listeners_->contains(token)) return;
    auto listeners = std::make_shared<std::map<std::uint64_t, MutationCallback>>(*listeners_);
    listeners->erase(token);
    listeners_ = std::move(listeners);
}

// Tries the collision world's exact walk first and falls back to sampling the ray when that finds
// nothing. The result is the solid cell hit, or nullopt.
std::optional<Cell> WorldManager::raycast(double x, double y, double z, double dx, double dy,
                                          double dz, double max_dist) const {
    if (!state_->map) return std::nullopt;
    if (state_->world) {
        if (auto hit = state_->world->hitscan_accurate({x, y, z}, {dx, dy, dz}, max_dist)) {
            return hit->block;
        }
    }
    if (!std::isfinite(max_dist) || max_dist <= 0) return std::nullopt;
    // The ray is sampled every 0.1 of its parameter, start included and end excluded: max_dist 5
    // gives 50 samples, t = 0 to 4.9. The direction is not normalised, so its length scales the
    // step. The cap bounds the loop for huge distances.
    const auto samples = static_cast<long long>(std::min(max_dist / 0.1, 1e7));
    // Every clear sight line of a blast walks here after the exact walk, some ten samples a
    // cell: a sample in the cell just found empty is not looked up again. A coordinate
    // truncates into the map exactly when it lies in (-1, size), NaN never.
    Cell last{-1, -1, -1};
    for (long long i = 0; i < samples; ++i) {
        const double t = 0.1 * static_cast<double>(i);
        const double px = x + dx * t, py = y + dy * t, pz = z + dz * t;
        // The walk ends at the first sample outside the map, so a ray that starts outside finds
        // nothing here even if it points inwards. Written as a negation, the test also ends it for
        // NaN.
        if (!(px > -1.0 && px < MAP_X && py > -1.0 && py < MAP_Y && pz > -1.0 && pz < MAP_Z)) {
            return std::nullopt;
        }
        const Cell c{static_cast<int>(px), static_cast<int>(py), static_cast<int>(pz)};
        if (c.x == last.x && c.y == last.y && c.z == last.z) continue;
        if (state_->map->get_solid(c.x, c.y, c.z)) return c;
        last = c;
    }
    return std::nullopt;
}

// --- block damage ledger ------------------------------------------------------------------

double WorldManager::block_health_scale() const {
    // Reads the rule that multiplies block health. An integer 2 gives 2.0; a bool, another type,
    // zero, a negative or non-finite number or a failed look-up gives 1.0. The result is thus
    // positive, which damage_row needs because it divides by it.
    try {
        const RuleValue v = config_->game_rules.get("RULE_BLOCK_HEALTH");
        double scale = 1.0;
        if (const auto* d = std::get_if<double>(&v)) scale = *d;
        if (const auto* i = std::get_if<std::int64_t>(&v)) scale = static_cast<double>(*i);
        if (std::holds_alternative<bool>(v)) return 1.0;
        return std::isfinite(scale) && scale > 0 ? scale : 1.0;
    } catch (const std::exception&) {
        return 1.0;
    }
}

// True for a cell without a stored colour and for one whose stored colour is 0. For these
// record_shade keeps the series of hits instead of a shade, as the map's colour gives it nothing
// to dim.
bool WorldManager::client_colored(const Cell& c) const {
    const auto& map = *state_->map;
    return !map.has_explicit_color(c.x, c.y, c.z) ||
           (map.get_color(c.x, c.y, c.z) & 0xFFFFFFu) == 0;
}

// Follows how a cell's look changes under damage, as a hit history or as a shade. The first hit
// clears leftovers and chooses the form; later hits extend whichever entry exists.
void WorldManager::record_shade(const Cell& c, double damage, bool first_hit) {
    auto& st = *state_;
    const std::uint32_t current = st.map->get_color(c.x, c.y, c.z) & 0xFFFFFFu;
    HitHistory* history = nullptr;
    if (first_hit) {
        st.block_shade.erase(c);
        st.block_hits.erase(c);
        if (client_colored(c)) {
            history = &st.block_hits.set(c, HitHistory{});
        } else {
            // One word holds two colours, the undamaged one above bit 24 and the shown one below.
            // Here both are the current colour, for example 0x102030102030; the code at the end of
            // the method then dims the lower half by this first hit.
            st.block_shade.set(c, std::uint64_t{current} << 24 | current);
        }
    } else {
        history = st.block_hits.find(c);
    }
    if (history != nullptr) {
        // Once a hit could not be stored, the history is incomplete for good and stays unusable
        // until a new first hit replaces it.
        if (!history->replayable) return;
        // Hits are stored as one byte counting quarters: 31.75 becomes 127, and 63.75 is the
        // largest that fits. A hit of 0.1 rounds to 0 quarters, so it is refused rather than
        // replayed wrongly; so is a hit past MAX_REPLAY_HITS.
        const double q = std::nearbyint(damage * 4.0);
        if (q > 0 && q <= 255 && std::fabs(q / 4.0 - damage) <= 1e-9 &&
            history->quarters.size() < MAX_REPLAY_HITS) {
            history->quarters += static_cast<char>(static_cast<unsigned char>(q));
        } else {
            history->replayable = false;
        }
        return;
    }
    // Dims the colour last shown, not the undamaged one by the total. The two ways may differ
    // after several hits, which is what shade_row tests for.
    std::uint64_t shade = std::uint64_t{current} << 24 | current;
    if (const std::uint64_t* existing = st.block_shade.find(c)) shade = *existing;
    const auto undamaged = static_cast<std::uint32_t>(shade >> 24);
    const auto shown = static_cast<std::uint32_t>(shade & 0xFFFFFFu);
    st.block_shade.set(c, std::uint64_t{undamaged} << 24 | colour::dim_rgb(shown, damage));
}

// Paint on a damaged cell replaces the shown colour and keeps the undamaged one, from the shade
// entry or else from the map. A hit history is dropped, since replaying the hits would no longer
// lead to the painted colour.
void WorldManager::repaint_damage(const Cell& c, std::uint32_t rgb) {
    auto& st = *state_;
    std::uint32_t undamaged = st.map->get_color(c.x, c.y, c.z) & 0xFFFFFFu;
    if (const std::uint64_t* existing = st.block_shade.find(c)) {
        undamaged = static_cast<std::uint32_t>(*existing >> 24);
    } else {
        st.block_hits.erase(c);
    }
    st.block_shade.set(c, std::uint64_t{undamaged} << 24 | rgb);
}

// Looks up the health rule for a single hit and passes it on; a caller with many cells can look it
// up once and use the scaled form. The negated comparison also turns away NaN, and a refused hit
// returns before the look-up.
DamageResult WorldManager::apply_block_damage(int x, int y, int z, double damage,
                                              double threshold) {
    if (!state_->map || !(damage > 0) || !std::isfinite(damage)) return {};
    return apply_block_damage_scaled(x, y, z, damage, threshold, block_health_scale());
}

// Adds one hit to a cell and destroys it when the total reaches its limit. Returns the running
// total and whether the block went; an empty result means the hit did not count.
DamageResult WorldManager::apply_block_damage_scaled(int x, int y, int z, double damage,
                                                     double threshold, double health_scale) {
    if (!state_->map || !(damage > 0) || !std::isfinite(damage)) return {};
    const Cell c{x, y, z};
    // z grows downwards, so this spares the lowest layers of the map. Cells outside it pass on to
    // the next test, which clears whatever the ledgers hold for them.
    if (in_map(x, y, z) && z > MAX_DAMAGEABLE_Z) return {};
    ledger_changed(c);
    auto& st = *state_;
    if (!in_map(x, y, z) || !st.map->get_solid(x, y, z)) {
        forget_damage(c);
        st.block_health.erase(c);
        return {};
    }
    const double* previous = st.block_damage.find(c);
    // Has to be settled before the new total is stored: afterwards the cell has a damage entry in
    // any case, and record_shade could not tell a first hit from a later one.
    const bool first_hit = previous == nullptr;
    const double total = (previous ? *previous : 0.0) + damage;
    const double* recorded = st.block_health.find(c);
    // A recorded health takes the place of the caller's threshold. With 10 recorded and scale 2
    // the limit is 20: a hit of 12 leaves the block standing, and a further 8 reaches 20 and
    // destroys it.
    const double limit = (recorded ? *recorded : threshold) * health_scale;
    if (total >= limit) {
        destroy_blocks({c});
        return {total, true};
    }
    st.block_damage.set(c, total);
    record_shade(c, damage, first_hit);
    return {total, false};
}

// Heals the cell's records but leaves its recorded health, so the next hit counts as a first hit
// against the same limit.
void WorldManager::clear_block_damage(int x, int y, int z) {
    ledger_changed(Cell{x, y, z});
    forget_damage(Cell{x, y, z});
}

bool WorldManager::replays_exactly(const Cell& c) const {
    const HitHistory* h = state_->block_hits.find(c);
    const double* damage = state_->block_damage.find(c);
    return h != nullptr && damage != nullptr && replays_exactly(*h, *damage);
}

// Tells whether the stored hits account for the whole damage: the bytes 127 and 20 add up to 147
// quarters, which matches a damage of 36.75. The cast matters where char is signed, as 200 would
// otherwise count as -56.
bool WorldManager::replays_exactly(const HitHistory& history, double damage) {
    if (!history.replayable || history.quarters.empty()) return false;
    double sum = 0;
    for (char q : history.quarters) sum += static_cast<unsigned char>(q);
    return std::fabs(sum / 4.0 - damage) <= 1e-6;
}

// The second look-up needs no null test, because replays_exactly has just found the entry.
std::optional<std::vector<std::uint8_t>> WorldManager::replayable_history(const Cell& c) const {
    if (!replays_exactly(c)) return std::nullopt;
    const std::string& quarters = state_->block_hits.find(c)->quarters;
    return std::vector<std::uint8_t>(quarters.begin(), quarters.end());
}

// Without a list the whole ledger is reported; an empty list reports nothing. The two forms
// differ: for listed cells a solid one without recorded health still gets a row with
// DEFAULT_BLOCK_HEALTH, while the whole ledger omits undamaged cells of that kind.
BlockManagerRows WorldManager::block_manager_rows(const std::optional<std::vector<Cell>>& cells,
                                                  bool replay_hits) {
    if (!state_->map) return {};
    if (!cells) return all_block_manager_rows(replay_hits);
    return cell_block_manager_rows(*cells, replay_hits);
}

BlockManagerRows WorldManager::cell_block_manager_rows(std::span<const Cell> cells,
                                                       bool replay_hits) {
    BlockManagerRows rows;
    if (!state_->map) return rows;
    auto& st = *state_;
    std::vector<Cell> damage_entries;
    for (const Cell& c : cells) {
        // Collected before the solidity test, so that a damaged cell that is now air reaches the
        // second loop and has its damage forgotten there.
        if (st.block_damage.contains(c)) damage_entries.push_back(c);
        if (!get_solid(c.x, c.y, c.z)) {
            st.block_health.erase(c);
            continue;
        }
        const double* h = st.block_health.find(c);
        rows.user.push_back(UserRow{c, h ? *h : DEFAULT_BLOCK_HEALTH});
    }
    // Rows by cell: a scan per damaged cell made a reveal quadratic in the blocks players built.
    // Its nodes live as long as this call, so they come from one arena.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<Cell, std::size_t, CellHash> user_rows{&arena};
    // Sets the health in a cell's row, or appends a row. The index is filled from the existing
    // rows on first use, so a call without a damaged cell that needs it does not pay for it.
    auto put_user = [&](const Cell& c, double health) {
        if (user_rows.empty() && !rows.user.empty()) {
            user_rows.reserve(rows.user.size() + damage_entries.size());
            for (std::size_t i = 0; i < rows.user.size(); ++i)
                user_rows.emplace(rows.user[i].cell, i);
        }
        const auto [at, added] = user_rows.emplace(c, rows.user.size());
        if (!added) {
            rows.user[at->second].health = health;
            return;
        }
        rows.user.push_back(UserRow{c, health});
    };
    // A rule look-up by name: only a damaged cell needs it, and a repair asks for one cell.
    const double scale = damage_entries.empty() ? 1.0 : block_health_scale();
    for (const Cell& c : damage_entries) {
        if (!get_solid(c.x, c.y, c.z)) {
            forget_damage(c);
            continue;
        }
        const double* recorded = st.block_health.find(c);
        const double initial = recorded ? *recorded : DEFAULT_BLOCK_HEALTH;
        const double damage = *st.block_damage.find(c);
        DamagedRow damaged;
        const std::optional<double> user =
            damage_row(c, initial, damage, scale, replay_hits, damaged);
        // A value replaces the health the first loop wrote for this cell. A DamagedRow instead
        // goes out beside that row, which then keeps the initial health. With neither, no health
        // is left and nothing is added.
        if (user) {
            put_user(c, *user);
        } else if (damaged.remaining > 0) {
            rows.damaged.push_back(damaged);
        }
    }
    return rows;
}

// Chooses how a damaged cell is reported: a returned health for its user row, or a filled
// DamagedRow with nullopt. With initial 10, scale 2 and damage 5, 15 remain. Exactly replayable
// hits give 10, as the replay brings the damage; a hit history or an implicit colour gives 7.5;
// otherwise the DamagedRow carries 15 and the undamaged colour.
std::optional<double> WorldManager::damage_row(const Cell& c, double initial, double damage,
                                               double scale, bool replay_hits,
                                               DamagedRow& damaged) const {
    const auto& st = *state_;
    damaged.remaining = 0;
    const double remaining = initial * scale - damage;
    // Happens when the rule was lowered after the hits, for instance. remaining is left at 0,
    // which callers read as no row of either kind.
    if (!(remaining > 0)) return std::nullopt;
    const HitHistory* hits = st.block_hits.find(c);
    if (replay_hits && hits != nullptr && replays_exactly(*hits, damage)) return initial;
    // Divided by the scale again, so the value is in the same unit as a recorded health.
    if (hits != nullptr || !st.map->has_explicit_color(c.x, c.y, c.z)) return remaining / scale;
    const std::uint64_t* shade = st.block_shade.find(c);
    const std::uint32_t undamaged = shade ? static_cast<std::uint32_t>(*shade >> 24)
                                          : (st.map->get_color(c.x, c.y, c.z) & 0xFFFFFFu);
    damaged = DamagedRow{c, remaining, to_rgb(undamaged)};
    return std::nullopt;
}

// Builds the rows of the whole ledger. When order is given, it receives the serial of the ledger
// entry behind each row, index for index, which is what patch_reveal later needs to put changed
// rows in the right place.
BlockManagerRows WorldManager::all_block_manager_rows(bool replay_hits, RevealOrder* order) {
    BlockManagerRows rows;
    auto& st = *state_;
    const double scale = block_health_scale();
    // A joiner's reveal walks every ledger entry once. A damaged cell with a recorded health
    // takes that health's row (in ledger order); any other damaged cell's row follows them all.
    rows.user.reserve(st.block_health.size());
    // Entries of cells no longer solid are collected and erased after the loop, since erasing
    // inside it would alter the list being walked.
    std::vector<Cell> stale;
    DamagedRow damaged;
    for (const auto& entry : st.block_health.entries()) {
        const Cell& c = entry.first;
        if (!get_solid(c.x, c.y, c.z)) {
            stale.push_back(c);
            continue;
        }
        // Stays at the recorded value when damage_row chooses a DamagedRow; the loop over the
        // damage entries adds that row.
        double health = entry.second;
        if (const double* damage = st.block_damage.find(c)) {
            if (const auto user = damage_row(c, entry.second, *damage, scale, replay_hits, damaged))
                health = *user;
        }
        rows.user.push_back(UserRow{c, health});
        if (order) order->user.push_back(entry.serial);
    }
    // Marks where the rows with a recorded health end. The rows after it carry damage serials,
    // which cannot be compared with the health serials before it.
    if (order) order->recorded_users = rows.user.size();
    for (const Cell& c : stale) st.block_health.erase(c);
    std::vector<Cell> gone;
    for (const auto& entry : st.block_damage.entries()) {
        const Cell& c = entry.first;
        if (!get_solid(c.x, c.y, c.z)) {
            gone.push_back(c);
            continue;
        }
        const double* recorded = st.block_health.find(c);
        const std::optional<double> user =
            damage_row(c, recorded ? *recorded : DEFAULT_BLOCK_HEALTH, entry.second, scale,
                       replay_hits, damaged);
        if (user) {
            // The first loop has already written this cell's user row, with the same result from
            // damage_row.
            if (recorded != nullptr) continue;
            rows.user.push_back(UserRow{c, *user});
            if (order) order->user.push_back(entry.serial);
        } else if (damaged.remaining > 0) {
            rows.damaged.push_back(damaged);
            if (order) order->damaged.push_back(entry.serial);
        }
    }
    for (const Cell& c : gone) forget_damage(c);
    return rows;
}

// Returns a row only if the shown colour differs from the one that follows from dimming the
// undamaged colour by the lost health. With 10 recorded, scale 1 and a single hit of 2.5, both
// ways dim by 2.5, and no row is needed.
std::optional<ShadeRow> WorldManager::shade_row(const Cell& c, double damage, std::uint64_t shade,
                                                double scale) const {
    const double* recorded = state_->block_health.find(c);
    const double remaining = (recorded ? *recorded : DEFAULT_BLOCK_HEALTH) * scale - damage;
    if (!(remaining > 0)) return std::nullopt;
    // Rounds to the nearest quarter within 0.25 to 63.75: 7.3 becomes floor(29.7) = 29 quarters,
    // or 7.25. The lower clamp keeps a block that still stands from showing zero.
    const double row_health = std::clamp(std::floor(remaining * 4.0 + 0.5), 1.0, 255.0) / 4.0;
    // The recorded health is rounded up to quarters before scaling. The small subtraction keeps
    // float noise from adding one: 5.000000000001 stays at 20 quarters instead of going to 21.
    const double initial =
        recorded ? std::clamp(std::ceil(*recorded * 4.0 - 1e-9), 1.0, 255.0) / 4.0 * scale
                 : DEFAULT_BLOCK_HEALTH * scale;
    const auto undamaged = static_cast<std::uint32_t>(shade >> 24);
    const auto shown = static_cast<std::uint32_t>(shade & 0xFFFFFFu);
    if (colour::dim_rgb(undamaged, initial - row_health) == shown) return std::nullopt;
    return ShadeRow{c, to_rgb(shown)};
}

// Without a list every shade entry is considered, otherwise the listed cells that have one. The
// cells are copied out first because the second loop erases entries whose damage or block is gone.
std::vector<ShadeRow> WorldManager::block_shade_rows(
    const std::optional<std::vector<Cell>>& cells) {
    std::vector<ShadeRow> rows;
    if (!state_->map) return rows;
    auto& st = *state_;
    const double scale = block_health_scale();
    std::vector<Cell> wanted;
    if (!cells) {
        for (const auto& [c, s] : st.block_shade.entries()) wanted.push_back(c);
    } else {
        for (const Cell& c : *cells) {
            if (st.block_shade.contains(c)) wanted.push_back(c);
        }
    }
    for (const Cell& c : wanted) {
        const double* damage = st.block_damage.find(c);
        if (damage == nullptr || !get_solid(c.x, c.y, c.z)) {
            st.block_shade.erase(c);
            continue;
        }
        if (auto row = shade_row(c, *damage, *st.block_shade.find(c), scale)) rows.push_back(*row);
    }
    return rows;
}

// Turns exactly replayable histories back into hit amounts, in the order they landed: the byte 127
// becomes 31.75. Other histories give no row, and those of cells no longer solid are dropped with
// their damage.
std::vector<HitReplay> WorldManager::block_hit_replays(
    const std::optional<std::vector<Cell>>& cells) {
    std::vector<HitReplay> rows;
    if (!state_->map) return rows;
    auto& st = *state_;
    std::vector<Cell> wanted;
    if (!cells) {
        for (const auto& [c, h] : st.block_hits.entries()) wanted.push_back(c);
    } else {
        for (const Cell& c : *cells) {
            if (st.block_hits.contains(c)) wanted.push_back(c);
        }
    }
    for (const Cell& c : wanted) {
        if (!get_solid(c.x, c.y, c.z)) {
            forget_damage(c);
            continue;
        }
        if (auto history = replayable_history(c)) {
            HitReplay row{c, {}};
            for (auto q : *history) row.amounts.push_back(q / 4.0);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

namespace {

// Sorts reveal keys (below 2^26) in two counting passes of 13 bits: a patch sorts thousands of
// them, and a comparison sort of cells was half of its time.
void sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& scratch) {
    constexpr unsigned BITS = 13;
    constexpr std::size_t BUCKETS = std::size_t{1} << BITS;
    // Two passes cover 26 bits; a larger map would leave the upper key bits unsorted, so it must
    // not compile.
    static_assert(std::uint64_t{MAP_X} * MAP_Y * MAP_Z <= std::uint64_t{1} << (2 * BITS));
    // For a short list a plain sort costs less than clearing and summing 8192 counters twice.
    if (keys.size() < 64) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    scratch.resize(keys.size());
    std::vector<std::uint32_t> counts(BUCKETS);
    for (unsigned shift = 0; shift < 2 * BITS; shift += BITS) {
        std::fill(counts.begin(), counts.end(), 0u);
        for (const std::uint32_t key : keys) ++counts[key >> shift & (BUCKETS - 1)];
        std::uint32_t start = 0;
        // Turns counts into the first slot of each bucket: {2, 0, 3} becomes {0, 2, 2}.
        for (std::uint32_t& count : counts) start += std::exchange(count, start);
        // Keys of one bucket keep their order, so the second pass preserves the order of the low
        // 13 bits within equal high bits.
        for (const std::uint32_t key : keys) scratch[counts[key >> shift & (BUCKETS - 1)]++] = key;
        // The output of a pass becomes the input of the next, so the sorted keys end in keys.
        // scratch keeps a buffer the caller can reuse.
        keys.swap(scratch);
    }
}

}  // namespace

// Announces a change to a cell's ledger entries, colour or solidity. The revision makes
// block_reveal look again, and the noted cell lets it patch instead of rebuild. Cells are noted
// only while there is a usable reveal to patch; a cell outside the map raises the revision alone.
void WorldManager::ledger_changed(const Cell& c) {
    ++ledger_revision_;
    CachedReveal& cache = cached_reveal_;
    if (!cache.reveal || cache.overflowed || !in_map(c.x, c.y, c.z)) return;
    // One change writes a cell's entries one after another: its run counts once.
    const std::uint32_t key = reveal_key(c);
    if (!cache.changed.empty() && cache.changed.back() == key) return;
    // Past this many cells the list is given up. The flag makes the next block_reveal build
    // everything, as the list no longer names all that changed.
    if (cache.changed.size() >= REVEAL_PATCH_CELLS) {
        cache.overflowed = true;
        cache.changed = {};
        return;
    }
    cache.changed.push_back(key);
}

// For a change too wide to list, such as a new map: without a cached reveal, the next block_reveal
// has to do a whole build.
void WorldManager::ledger_changed_everywhere() {
    ++ledger_revision_;
    cached_reveal_ = {};
}

// Builds a joiner's reveal from the ledgers, with the serial behind each row noted in order.
// Entries of cells no longer solid are dropped on the way, after each loop rather than within it.
std::shared_ptr<BlockReveal> WorldManager::build_reveal(double scale, RevealOrder& order) {
    auto& st = *state_;
    auto reveal = std::make_shared<BlockReveal>();
    order = {};
    reveal->rows = all_block_manager_rows(true, &order);
    std::vector<Cell> stale;
    for (const auto& entry : st.block_shade.entries()) {
        const Cell& c = entry.first;
        const double* damage = st.block_damage.find(c);
        if (damage == nullptr || !get_solid(c.x, c.y, c.z)) {
            stale.push_back(c);
            continue;
        }
        if (auto row = shade_row(c, *damage, entry.second, scale)) {
            reveal->shade.push_back(*row);
            order.shade.push_back(entry.serial);
        }
    }
    for (const Cell& c : stale) st.block_shade.erase(c);
    stale.clear();
    for (const auto& entry : st.block_hits.entries()) {
        const Cell& c = entry.first;
        if (!get_solid(c.x, c.y, c.z)) {
            stale.push_back(c);
            continue;
        }
        const double* damage = st.block_damage.find(c);
        // The same test makes damage_row report the initial health, so these hits supply the
        // damage that the user row leaves out.
        if (damage != nullptr && replays_exactly(entry.second, *damage)) {
            reveal->hits.emplace_back(c, entry.second.quarters);
            order.hits.push_back(entry.serial);
        }
    }
    for (const Cell& c : stale) forget_damage(c);
    return reveal;
}

namespace {

// A rebuilt row with the serial of its ledger entry, by which merge_fresh finds its place.
template <class Row>
struct OrderedRow {
    Row row;
    std::uint64_t serial = 0;
};

// These overloads give keep_rows one way to ask for the cell of each row type, including the pairs
// of the hit list.
const Cell& row_cell(const UserRow& row) {
    return row.cell;
}
const Cell& row_cell(const DamagedRow& row) {
    return row.cell;
}
const Cell& row_cell(const ShadeRow& row) {
    return row.cell;
}
const Cell& row_cell(const std::pair<Cell, std::string>& row) {
    return row.first;
}

// Moves the rows of [begin, end) that `rebuilt` leaves, in their order, to `write` onwards, with
// their serials; returns where the next row goes. A row before the first rebuilt one stays put.
template <class Row, class Rebuilt>
std::size_t keep_rows(std::vector<Row>& rows, std::vector<std::uint64_t>& order, std::size_t begin,
                      std::size_t end, std::size_t write, const Rebuilt& rebuilt) {
    for (std::size_t i = begin; i < end; ++i) {
        if (rebuilt(row_cell(rows[i]))) continue;
        // Skips moving a row onto itself, which could lose the contents of a hit row's string.
        if (write != i) {
            rows[write] = std::move(rows[i]);
            order[write] = order[i];
        }
        ++write;
    }
    return write;
}

// Merges the fresh rows into the kept rows [begin, end), both in serial order (a row the ledger
// kept keeps its serial), using the free slots [end, end + fresh.size()); from the back, so the
// rows older than every fresh one are not moved.
template <class Row>
void merge_fresh(std::vector<Row>& rows, std::vector<std::uint64_t>& order, std::size_t begin,
                 std::size_t end, std::vector<OrderedRow<Row>>& fresh) {
    // For kept serials 1, 4, 9 and a fresh 5, the 9 moves to the free slot, 5 takes its place, and
    // 1 and 4 stay. The gap between slot and base equals the fresh rows still to place, so no kept
    // row is overwritten before it has moved.
    std::sort(fresh.begin(), fresh.end(),
              [](const auto& a, const auto& b) { return a.serial < b.serial; });
    std::size_t base = end;
    std::size_t slot = end + fresh.size();
    for (std::size_t j = fresh.size(); j-- > 0;) {
        for (; base > begin && order[base - 1] > fresh[j].serial; --base) {
            --slot;
            rows[slot] = std::move(rows[base - 1]);
            order[slot] = order[base - 1];
        }
        --slot;
        rows[slot] = std::move(fresh[j].row);
        order[slot] = fresh[j].serial;
    }
}

// One list of a reveal patched in place: the rebuilt rows out, the fresh ones in.
template <class Row, class Rebuilt>
void patch_rows(std::vector<Row>& rows, std::vector<std::uint64_t>& order,
                std::vector<OrderedRow<Row>>& fresh, const Rebuilt& rebuilt) {
    // The kept rows close up first, then the list is sized for exactly the kept and fresh rows,
    // which gives merge_fresh its free slots. rows and order must change length together.
    const std::size_t kept = keep_rows(rows, order, 0, rows.size(), 0, rebuilt);
    rows.resize(kept + fresh.size());
    order.resize(kept + fresh.size());
    merge_fresh(rows, order, 0, kept, fresh);
}

}  // namespace

// Brings the cached reveal to what build_reveal would make, redoing only the rows of the changed
// cells; order is updated alongside. base is taken by reference so that the cache's own pointer is
// the one owner counted below: a copy of the pointer would force the rows to be copied at every
// patch.
std::shared_ptr<BlockReveal> WorldManager::patch_reveal(const std::shared_ptr<BlockReveal>& base,
                                                        RevealOrder& order, double scale) {
    auto& st = *state_;
    // Sorted and each cell once (block_reveal).
    const std::vector<std::uint32_t>& changed = cached_reveal_.changed;
    // A bit per column of the changed cells: most rows are told apart by one bit test.
    patch_columns_.resize(static_cast<std::size_t>(MAP_X) * MAP_Y / 64);
    // The bits start at zero because the end of the method clears what it set. A set bit means
    // only that some cell of the column changed, so rebuilt confirms it with a binary search,
    // which relies on the sorted list.
    for (const std::uint32_t key : changed)
        patch_columns_[key / MAP_Z / 64] |= 1ull << (key / MAP_Z % 64);
    const auto rebuilt = [&](const Cell& c) {
        const std::uint32_t key = reveal_key(c);
        return (patch_columns_[key / MAP_Z / 64] >> (key / MAP_Z % 64) & 1u) != 0 &&
               std::binary_search(changed.begin(), changed.end(), key);
    };

    // The changed cells' rows as the whole build makes them, each with the serial that orders it.
    std::vector<OrderedRow<UserRow>> recorded_users, other_users;
    std::vector<OrderedRow<DamagedRow>> damaged_rows;
    std::vector<OrderedRow<ShadeRow>> shade_rows;
    std::vector<OrderedRow<std::pair<Cell, std::string>>> hit_rows;
    for (const std::uint32_t key : changed) {
        // A key is (y * MAP_X + x) * MAP_Z + z, so the cells of a column have neighbouring keys
        // and share one bit above.
        const int column = static_cast<int>(key / MAP_Z);
        const Cell c{column % MAP_X, column / MAP_X, static_cast<int>(key % MAP_Z)};
        // A cell that is now air adds no fresh row, and rebuilt removes its old ones.
        if (!get_solid(c.x, c.y, c.z)) {
            forget_damage(c);
            st.block_health.erase(c);
            continue;
        }
        const auto* health = st.block_health.entry(c);
        const auto* damage = st.block_damage.entry(c);
        DamagedRow damaged;
        // The same choices as in all_block_manager_rows, for one cell. The two must stay in step,
        // or a patched reveal would differ from a whole build.
        if (health != nullptr) {
            double shown = health->second;
            if (damage != nullptr) {
                if (const auto user =
                        damage_row(c, health->second, damage->second, scale, true, damaged))
                    shown = *user;
            }
            recorded_users.push_back({UserRow{c, shown}, health->serial});
        }
        if (damage != nullptr) {
            const std::optional<double> user =
                damage_row(c, health != nullptr ? health->second : DEFAULT_BLOCK_HEALTH,
                           damage->second, scale, true, damaged);
            if (user) {
                // With a recorded health the row is already among recorded_users.
                if (health == nullptr) other_users.push_back({UserRow{c, *user}, damage->serial});
            } else if (damaged.remaining > 0) {
                damaged_rows.push_back({damaged, damage->serial});
            }
        }
        if (const auto* shade = st.block_shade.entry(c)) {
            if (damage == nullptr) {
                st.block_shade.erase(c);
            } else if (auto row = shade_row(c, damage->second, shade->second, scale)) {
                shade_rows.push_back({*row, shade->serial});
            }
        }
        const auto* hits = st.block_hits.entry(c);
        if (hits != nullptr && damage != nullptr && replays_exactly(hits->second, damage->second))
            hit_rows.push_back({{c, hits->second.quarters}, hits->serial});
    }

    // A reveal a joiner still holds stays as it was: the patch goes into a copy.
    const std::shared_ptr<BlockReveal> reveal =
        base.use_count() == 1 ? base : std::make_shared<BlockReveal>(*base);
    // The user rows of a recorded health come first, the others after, each part in its own
    // serial order: the second part is patched at the end, then the first one makes room.
    std::vector<UserRow>& users = reveal->rows.user;
    // Here recorded is the number of rows kept in the first part, while order.recorded_users still
    // holds the old boundary. The second part is then compacted to start directly behind the kept
    // ones.
    const std::size_t recorded = keep_rows(users, order.user, 0, order.recorded_users, 0, rebuilt);
    const std::size_t others =
        keep_rows(users, order.user, order.recorded_users, users.size(), recorded, rebuilt);
    users.resize(others + other_users.size());
    order.user.resize(users.size());
    merge_fresh(users, order.user, recorded, others, other_users);
    // Opens blank slots at the boundary for the fresh recorded rows, as merge_fresh expects them.
    // If 5 rows were kept and 2 are fresh, slots 5 and 6 are blank and the new boundary becomes 7.
    users.insert(users.begin() + static_cast<std::ptrdiff_t>(recorded), recorded_users.size(),
                 UserRow{});
    order.user.insert(order.user.begin() + static_cast<std::ptrdiff_t>(recorded),
                      recorded_users.size(), 0);
    merge_fresh(users, order.user, 0, recorded, recorded_users);
    order.recorded_users = recorded + recorded_users.size();
    patch_rows(reveal->rows.damaged, order.damaged, damaged_rows, rebuilt);
    patch_rows(reveal->shade, order.shade, shade_rows, rebuilt);
    patch_rows(reveal->hits, order.hits, hit_rows, rebuilt);
    // Clears just the words that were set, so the next patch finds zeros without wiping the whole
    // array.
    for (const std::uint32_t key : changed) patch_columns_[key / MAP_Z / 64] = 0;
    return reveal;
}

std::shared_ptr<const BlockReveal> WorldManager::block_reveal() {
    const double scale = block_health_scale();
    CachedReveal& cache = cached_reveal_;
    // The scale is compared separately because the rule can change without a ledger change, and it
    // affects the rows of every damaged cell.
    if (cache.reveal && cache.revision == ledger_revision_ && cache.scale == scale)
        return cache.reveal;
    bool patch = cache.reveal && cache.scale == scale && !cache.overflowed;
    if (patch) {
        // Cells may have been noted several times; patch_reveal needs them sorted for its search
        // and unique so that no row is added twice.
        sort_keys(cache.changed, patch_scratch_);
        cache.changed.erase(std::unique(cache.changed.begin(), cache.changed.end()),
                            cache.changed.end());
        // A changed cell costs a patch about twice what a row costs the whole build: past half
        // the rows, building them all again is the cheaper way to the same reveal.
        const BlockReveal& rows = *cache.reveal;
        const std::size_t built =
            rows.rows.user.size() + rows.rows.damaged.size() + rows.shade.size() + rows.hits.size();
        // With 1000 rows built, a patch is taken for up to 500 changed cells, or up to
        // REVEAL_PATCH_FLOOR if that is more, so a small reveal is still patched.
        patch = cache.changed.size() <= std::max(REVEAL_PATCH_FLOOR, built / 2);
    }
    if (patch) {
        // No cell of the map changed (a hit outside it): the rows stand as they are.
        if (!cache.changed.empty()) cache.reveal = patch_reveal(cache.reveal, cache.order, scale);
    } else {
        cache.reveal = build_reveal(scale, cache.order);
    }
    // Read after the build: what it dropped (cells no longer solid) changes no later build.
    cache.revision = ledger_revision_;
    cache.scale = scale;
    // The list is relative to the reveal just stored, so it starts empty again, also after an
    // overflow.
    cache.changed.clear();
    cache.overflowed = false;
    return cache.reveal;
}

// Asks the map which chunks lost their support through the removed cells, joined over faces and
// edges as COLLAPSE_NEIGHBORS lists them and limited by COLLAPSE_WORK_BUDGET. It changes nothing;
// removing the chunks is up to the caller.
std::vector<std::vector<Cell>> WorldManager::find_unsupported_chunks(
    const std::vector<Cell>& removed) const {
    if (!state_->map || removed.empty()) return {};
    const auto& n = COLLAPSE_NEIGHBORS();
    return state_->map->find_unsupported_chunks(removed, n, COLLAPSE_WORK_BUDGET);
}

// --- map transfer -------------------------------------------------------------------------

MapSyncSnapshot WorldManager::capture_map_sync(SyncColumns columns, bool full) {
    // Captures what a sync needs by sharing pointers to the raw bytes, finished chunks or piece
    // records. Later edits do not reach the snapshot, because refresh_change_pieces writes new
    // buffers.
    auto& st = *state_;
    // No column changed yet: the same as asking for none, so the pristine cache serves it.
    if (st.dirty_columns.empty()) columns = SyncColumns::none;
    MapSyncSnapshot snap;
    snap.raw = st.raw;
    snap.z_shift = st.map ? st.map->source_z_shift() : 0;
    snap.map_name = st.map_name;
    snap.revision = st.topology_version;
    snap.full = full;
    snap.columns = columns;
    // The dirty columns only grow, and only with a published change, which moves the
    // revision on: the revision stands for the set.
    if (st.prepared && st.prepared->raw == st.raw.get() && st.prepared->revision == snap.revision &&
        st.prepared->full == full && st.prepared->columns == columns) {
        // Prepared chunks match on raw bytes, revision, full and columns alike. The pristine ones
        // need no revision, as they contain no changed columns.
        snap.cached_chunks = st.prepared->chunks;
    } else if (full && columns == SyncColumns::none && st.pristine_chunks) {
        snap.cached_chunks = st.pristine_chunks;
    }
    // Finished chunks make the overlay unnecessary. Otherwise the stale pieces are rewritten
    // first, so the records collected are those of the current map.
    if (!snap.cached_chunks && columns == SyncColumns::changed && st.map) {
        refresh_change_pieces();
        for (const ChangePiece& piece : st.change_pieces)
            if (piece.records && !piece.records->empty()) snap.overlay.push_back(piece.records);
    }
    return snap;
}

// Stores chunks built from a snapshot for later joiners. The pointer comparison rejects a snapshot
// of an earlier map, even one with the same bytes.
void WorldManager::cache_map_sync(const MapSyncSnapshot& snapshot, const Chunks& chunks) {
    auto& st = *state_;
    if (!snapshot.raw || snapshot.raw != st.raw) return;
    auto shared = std::make_shared<const Chunks>(chunks);
    if (snapshot.full && snapshot.columns == SyncColumns::none) st.pristine_chunks = shared;
    // An edit may have been published between capture and build. The chunks are then already out
    // of date and are not kept as the prepared ones.
    if (snapshot.revision == st.topology_version) {
        st.prepared =
            PreparedSync{st.raw.get(), snapshot.revision, snapshot.full, snapshot.columns, shared};
    }
}

// Captures, builds and caches in one go. If build_chunks gives nothing, nothing is cached and the
// caller gets nullopt.
std::optional<Chunks> WorldManager::iter_full_sync_chunks(SyncColumns columns) {
    const MapSyncSnapshot snap = capture_map_sync(columns, true);
    auto chunks = snap.build_chunks();
    if (chunks) cache_map_sync(snap, *chunks);
    return chunks;
}

// Compresses the records of the given columns, dirty or not, or of the dirty ones when none are
// given. With nothing to send the result is empty bytes, not a compressed empty stream.
Bytes WorldManager::serialize_dirty_columns_compressed(
    const std::optional<ColumnSet>& columns) const {
    if (!state_->map) return {};
    const ColumnSet& wanted = columns ? *columns : state_->dirty_columns;
    if (wanted.empty()) return {};
    std::vector<vrnlib::Column> sorted;
    for (const auto& [x, y] : wanted) sorted.push_back({x, y});
    const auto records = state_->map->serialize_columns(sorted);
    if (records.empty()) return {};
    return zlib_compress(
        std::string_view(reinterpret_cast<const char*>(records.data()), records.size()));
}

std::optional<vrnlib::VxlChunker> WorldManager::get_chunker() const {
    if (!state_->map) return std::nullopt;
    return state_->map->get_chunker();
}

}  // namespace kelvarn::world
