/*
 * Carries prefab builds and erases from a player's request to voxels in the world, spread over
 * server ticks. A competitive request is checked by place, pays its blocks in _enqueue and is
 * later committed in one piece by tick. An editor packet instead has its model expanded on a
 * worker thread; tick then looks for contact with the live world, and the accepted prefab is
 * written cell by cell. The request queues carry no lock, so requests, tick and cancellation must
 * share one thread; the worker meets them through the job queue, the jobs and the stop flag. An
 * entry leaves _pending through _finish or _cancel, which release its construction reservation.
 */
#include "server/world/prefab_actions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/combat/combat_system.h"
#include "server/combat/voxel_sight.h"
#include "server/data/retail_read.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/hud_packets.h"
#include "server/session/connection.h"
#include "server/world/block_state.h"
#include "server/world/construction_safety.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/prefab_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.prefab_actions");
    return logger;
}

constexpr int MAP_SIZE = 512;
// Upper bound on z for editor cells. z grows downward, so this is the deepest layer such a cell
// may use.
constexpr int TOP_EDITOR_LAYER = 238;
constexpr prefabs::PrefabColor NEUTRAL_BASE_COLOR{128, 128, 128};
// The longest an idle worker waits before it looks at the stop flag again, and so roughly what
// close may have to wait for it.
constexpr auto WORKER_POLL = std::chrono::milliseconds(50);

// Tests x and y alone; callers check z themselves, since the allowed layers differ between
// competitive and editor prefabs.
bool in_columns(const prefabs::PrefabCell& c) {
    return c[0] >= 0 && c[0] < MAP_SIZE && c[1] >= 0 && c[1] < MAP_SIZE;
}

bool buildable_layer(int z) {
    return z >= PrefabActionService::MIN_BUILD_LAYER && z <= PrefabActionService::MAX_BUILD_LAYER;
}

// Packs as 0xRRGGBB: {255, 128, 0} gives 0xFF8000.
std::uint32_t packed(const prefabs::PrefabColor& c) {
    return static_cast<std::uint32_t>((c[0] & 0xFF) << 16 | (c[1] & 0xFF) << 8 | (c[2] & 0xFF));
}

// Keeps the low eight bits of each channel and does not clamp: 300 becomes 44.
prefabs::PrefabColor masked(const std::array<int, 3>& c) {
    return {c[0] & 0xFF, c[1] & 0xFF, c[2] & 0xFF};
}

// Nearest whole number, halves to the even neighbour; none for a value that cannot be a cell.
std::optional<int> rounded(double value) {
    // The limit keeps the cast to int defined and leaves room for adding model offsets. With the
    // default rounding mode 2.5 gives 2 and 3.5 gives 4.
    if (!std::isfinite(value) || std::fabs(value) > 1e9) return std::nullopt;
    return static_cast<int>(std::nearbyint(value));
}

std::string anchor_text(const prefabs::PrefabCell& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) +
           ")";
}

std::string cell_text(const prefabs::PrefabCell& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// Pins a loop count to the packet's signed 32-bit range, so a large count stops at 2147483647 and
// does not wrap to a negative one.
std::int32_t wire_loop(std::int64_t loop) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(loop, 0, std::numeric_limits<std::int32_t>::max()));
}

packets::Vec3f wire_position(const prefabs::PrefabCell& c) {
    return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
}

bool contains(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Left without the square root, which would not change the order of two distances.
double squared(const combat::Point& a, const combat::Point& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

PrefabActionService::PrefabActionService(KelvarnServer& server) : server_(server) {}

PrefabActionService::~PrefabActionService() {
    try {
        close();
    } catch (...) {
        // A destructor never throws.
    }
}

// --- authorisation and ownership --------------------------------------------------------------

bool PrefabActionService::authorized(const Player& player, std::string_view name) const {
    return _authorized(player, name);
}

// The held tool must be both a prefab tool and part of the player's loadout. Asked when a request
// arrives, and again before a bot's queued prefab is committed.
bool PrefabActionService::_authorized(const Player& player, std::string_view name) const {
    if (name.empty() || !player.alive || !player.spawned || !player.tool_is_raw) return false;
    if (!contains(data_read::int_list(retail::PREFAB_TOOLS()), player.tool)) return false;
    if (!contains(player.loadout, player.tool)) return false;
    return prefabs::prefab_allowed(player, name);
}

// Turns a plain reference into shared ownership, so that a queued entry keeps its player object
// alive. Compares addresses, so a player object that the roster has replaced under the same id
// yields null.
PrefabActionService::PlayerPtr PrefabActionService::roster_entry(const Player& player) const {
    PlayerPtr found = server_.players.get(player.id);
    return found.get() == &player ? found : nullptr;
}

// False once the id has left the roster or belongs to another player object.
bool PrefabActionService::owner_current(const PendingPrefab& entry) const {
    return entry.player && server_.players.get(entry.player->id) == entry.player;
}

// The values are listed in the order of the struct's fields. The loadout and prefab list are part
// of the snapshot, so a change in either makes a later comparison fail.
PrefabActionService::BotPrefabOwner PrefabActionService::capture_bot_owner(const Player& player) {
    return {player.bot_generation, player.deaths,   player.replication_generation,
            player.team,           player.class_id, player.tool,
            player.loadout,        player.prefabs};
}

// Stricter than the life check in _refund: a bot that merely switched tools loses its queued
// prefab but still gets the blocks back. The entry must hold a bot_owner, which is dereferenced
// unchecked.
bool PrefabActionService::bot_owner_current(const PendingPrefab& entry) const {
    const Player& bot = *entry.player;
    const BotPrefabOwner& owner = *entry.bot_owner;
    const bool same_life = bot.alive && bot.spawned && bot.bot_generation == owner.generation &&
                           bot.deaths == owner.deaths && bot.replication_generation == owner.life;
    return same_life && bot.is_bot && capture_bot_owner(bot) == owner &&
           _authorized(bot, entry.name);
}

bool PrefabActionService::infinite_blocks(const Player& player) const {
    return hud::team_infinite_blocks(server_, player.team);
}

// Asked at request time and then frozen in the entry's editor_native, so a later change of tool or
// class does not alter how a queued prefab is handled.
bool PrefabActionService::is_editor_request(const Player& player) const {
    return server_.config.ugc_runtime && player.class_id == retail::CLASS_UGCBUILDER &&
           player.tool == retail::UGC_PREFAB_TOOL;
}

// At least 1 whatever the configuration says, so a limit of 0 still admits one prefab.
std::size_t PrefabActionService::queue_limit() const {
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>(server_.config.prefab_queue_limit, 1, MAX_PREFAB_QUEUE_LIMIT));
}

// Counts all three stages. Editor packets are admitted against this sum, whereas _enqueue compares
// _pending alone.
std::size_t PrefabActionService::pending_count() const {
    return _pending.size() + _preparing.size() + _validating.size();
}

// --- requests ---------------------------------------------------------------------------------

bool PrefabActionService::place_packet(Player& player, const packets::BuildPrefabAction& packet) {
    // Editor packets go to the worker, as their expansion has no tick budget of its own here.
    // Everything else is checked and queued at once by place.
    if (is_editor_request(player)) {
        return _queue_editor_packet(player, packet.prefab_name, packet.position, packet.prefab_yaw,
                                    packet.prefab_pitch, packet.prefab_roll, masked(packet.color),
                                    packet.loop_count, false);
    }
    const auto& p = packet.position;
    return place(player, packet.prefab_name, std::array<double, 3>{p[0], p[1], p[2]},
                 packet.prefab_yaw, packet.prefab_pitch, packet.prefab_roll, masked(packet.color),
                 packet.loop_count);
}

bool PrefabActionService::erase_packet(Player& player, const packets::ErasePrefabAction& packet) {
    // Erasing exists for editor requests alone; there is no competitive counterpart.
    if (!is_editor_request(player)) return false;
    return _queue_editor_packet(player, packet.prefab_name, packet.position, packet.prefab_yaw,
                                packet.prefab_pitch, packet.prefab_roll, {0, 0, 0},
                                packet.loop_count, true);
}

bool PrefabActionService::place(Player& player, std::string_view name,
                                std::optional<std::array<double, 3>> position, int yaw, int pitch,
                                int roll, std::optional<prefabs::PrefabColor> color,
                                std::optional<std::int64_t> loop_count, bool snap_to_surface) {
    // The checks run roughly from cheap to costly. No block is charged and no ground reserved
    // until they have passed, so the early returns below have nothing to undo.
    if (closed_ || !_authorized(player, name) || !position || !server_.world_manager) return false;
    PlayerPtr owner = roster_entry(player);
    if (!owner) return false;
    const prefabs::ModelPtr model = prefabs::get_registry()->get(name);
    if (!model) return false;
    const auto ax = rounded((*position)[0]);
    const auto ay = rounded((*position)[1]);
    const auto az = rounded((*position)[2]);
    if (!ax || !ay || !az) return false;
    Cell anchor{*ax, *ay, *az};
    // Rotations are quarter turns, kept in 0..3: 5 becomes 1 and -1 becomes 3.
    yaw &= 3;
    pitch &= 3;
    roll &= 3;
    world::WorldManager& world = *server_.world_manager;

    if (snap_to_surface) {
        // The lowest point is the one with the largest rotated z, because z grows downward.
        std::optional<int> lowest;
        for (const vrnlib::Kv6Point& point : model->get_points()) {
            const int z = prefabs::rotate_point(point.x, point.y, point.z, yaw, pitch, roll)[2];
            lowest = std::max(lowest.value_or(z), z);
        }
        if (!lowest) return false;
        // Puts the lowest cell directly above the surface: with height 200 and a lowest offset of
        // 3 the anchor becomes 196, and the lowest cell lands at 199.
        anchor[2] = world.get_height(anchor[0], anchor[1]) - *lowest - 1;
        if (!buildable_layer(anchor[2])) return false;
    }

    const bool editor = is_editor_request(player);
    // Stays empty for an editor prefab. For a competitive one the caller's colour comes first,
    // then the team's, then neutral grey.
    std::optional<Color> base;
    if (!editor) {
        if (color) {
            base = masked(*color);
        } else if (const Team* team = server_.team(player.team)) {
            base = masked(team->color);
        } else {
            base = NEUTRAL_BASE_COLOR;
        }
    }
    const std::vector<prefabs::ExpandedCell> cells = prefabs::expand_prefab(
        *model, {double(anchor[0]), double(anchor[1]), double(anchor[2])}, yaw, pitch, roll, base);
    if (cells.empty()) return false;
    std::vector<prefabs::ExpandedCell> kept;
    kept.reserve(cells.size());
    for (const auto& entry : cells) {
        // One cell on layer 0 inside the map refuses the whole prefab, for editors too, instead of
        // being clipped like other cells out of range.
        if (in_columns(entry.cell) && entry.cell[2] == 0) return false;
        if (in_columns(entry.cell) && buildable_layer(entry.cell[2])) kept.push_back(entry);
    }
    // A competitive prefab must fit completely, while an editor's is clipped. With 3 of 20 cells
    // out of range the first is refused and the second goes on with 17.
    if (!editor && kept.size() != cells.size()) return false;
    if (kept.empty() || !prefabs::touches_world(world, kept)) return false;

    // Bots and editors skip the reach and sight tests. For other players one cell within reach is
    // enough.
    if (!editor && !player.is_bot) {
        if (std::none_of(kept.begin(), kept.end(), [&](const prefabs::ExpandedCell& entry) {
                return combat::_cell_within_reach(player, entry.cell, combat::BUILD_REACH);
            })) {
            return false;
        }
        const combat::ReferenceEyes refs = combat::reference_eyes(player);
        if (refs.candidates.empty()) return false;
        // Cells are ranked by distance from the first candidate eye, but their visibility is
        // tested against all the candidates.
        const combat::Point first = refs.candidates.front();
        std::vector<Cell> nearest;
        nearest.reserve(kept.size());
        for (const auto& entry : kept) nearest.push_back(entry.cell);
        // A stable sort keeps equally distant cells in model order, so the same request tests the
        // same cells each time.
        std::stable_sort(nearest.begin(), nearest.end(), [&](const Cell& a, const Cell& b) {
            return squared(first, combat::_block_center(a)) <
                   squared(first, combat::_block_center(b));
        });
        // Sight is tested for the nearest few cells only, which bounds the cost of a large prefab.
        // One whose nearest cells are all hidden is refused even if a farther cell could be seen.
        const std::size_t tried = std::min(nearest.size(), _VISIBILITY_SAMPLE_CELLS);
        const bool seen = std::any_of(
            nearest.begin(), nearest.begin() + std::ptrdiff_t(tried),
            [&](const Cell& c) { return combat::cell_visible(&world, refs.candidates, c); });
        if (!seen) {
            get_combat_system(server_)._reject(player, "prefab_occluded",
                                               {{"cell", cell_text(nearest.front())}});
            return false;
        }
    }
    if (!editor && prefabs::collides_with_player(kept, server_.players.snapshot())) return false;
    // Counts every kept cell, also for an editor with limited blocks, although _enqueue later
    // charges an editor just for the cells that are not solid yet.
    if (!infinite_blocks(player) && std::ssize(kept) > player.blocks) return false;

    PendingPrefab entry;
    // Comes after the other checks, so that from here on only _enqueue has to give the reservation
    // back on refusal.
    if (!editor && server_.construction) {
        std::vector<ConstructionCell> footprint;
        footprint.reserve(kept.size());
        for (const auto& e : kept) footprint.push_back(e.cell);
        auto [token, reason] =
            server_.construction->reserve_construction(player.id, player.team, footprint);
        if (!token) {
            log().debug("Prefab rejected by construction safety: %s player=%s reason=%s", name,
                        player.name, reason);
            return false;
        }
        entry.reservation = token;
    }
    entry.player = std::move(owner);
    entry.name = std::string(name);
    entry.anchor = anchor;
    entry.yaw = yaw;
    entry.pitch = pitch;
    entry.roll = roll;
    // A missing loop count is replaced by the server's current one, and a negative one becomes 0.
    entry.action_loop = std::max<std::int64_t>(0, loop_count.value_or(server_.loop_count));
    entry.editor_native = editor;
    entry.base_color = base;
    return _enqueue(std::move(entry), kept);
}

// Takes over the entry and its reservation: a refusal releases the reservation here, and success
// passes it on to _finish or _cancel.
bool PrefabActionService::_enqueue(PendingPrefab entry,
                                   const std::vector<prefabs::ExpandedCell>& cells) {
    Player& player = *entry.player;
    const int owner_id = player.id;
    // Editor entries are neither counted nor held to the per-player limit; for them only the
    // length of the whole queue matters.
    const auto mine = std::count_if(_pending.begin(), _pending.end(), [&](const auto& queued) {
        return !queued.editor_native && queued.player->id == owner_id;
    });
    const bool full = _pending.size() >= queue_limit() ||
                      (!entry.editor_native && std::size_t(mine) >= PER_PLAYER_PENDING_LIMIT);
    if (full) {
        if (server_.construction) server_.construction->release(entry.reservation);
        return false;
    }
    const bool infinite = infinite_blocks(player);
    // With limited blocks, 10 cells of which 4 are already solid cost a competitive player 10 and
    // an editor 6. The flag stored with each cell lets a later refund return exactly what was
    // paid.
    std::int64_t charged = 0;
    for (const auto& cell : cells) {
        // A competitive prefab costs its whole in-map voxel count, replaced solids included.
        bool charge = false;
        if (!infinite) {
            charge = !entry.editor_native ||
                     !server_.world_manager->get_solid(cell.cell[0], cell.cell[1], cell.cell[2]);
        }
        charged += charge ? 1 : 0;
        entry.cells.push_back({cell.cell, cell.color, charge});
    }
    // Checked before the subtraction, so the wallet never drops below zero.
    if (charged > player.blocks) {
        if (server_.construction) server_.construction->release(entry.reservation);
        return false;
    }
    player.blocks -= charged;
    entry.total_cells = entry.cells.size();
    // Present on competitive bot prefabs alone. tick and _refund take its presence as the sign
    // that the bot rules apply.
    if (!entry.editor_native && player.is_bot) entry.bot_owner = capture_bot_owner(player);
    _pending.push_back(std::move(entry));
    return true;
}

// --- editor requests --------------------------------------------------------------------------

bool PrefabActionService::_queue_editor_packet(Player& player, std::string_view name,
                                               const std::array<float, 3>& position, int yaw,
                                               int pitch, int roll, Color color,
                                               std::int64_t loop_count, bool erase) {
    // This path has no reach, sight or block check. The cells it leads to are never marked as
    // charged, so cancelling such a request has no blocks to return.
    if (closed_ || !_authorized(player, name)) return false;
    const auto ax = rounded(position[0]);
    const auto ay = rounded(position[1]);
    const auto az = rounded(position[2]);
    if (!ax || !ay || !az) return false;
    // Includes requests still being prepared or validated, so these cannot pile up ahead of the
    // pending queue.
    if (pending_count() >= queue_limit()) return false;
    PlayerPtr owner = roster_entry(player);
    if (!owner) return false;
    // Copies all that the worker needs. `name` is just a view, and the player may change while the
    // job waits.
    EditorPacketSnapshot snapshot;
    snapshot.prefab_name = std::string(name);
    snapshot.position = {*ax, *ay, *az};
    snapshot.prefab_yaw = yaw & 3;
    snapshot.prefab_pitch = pitch & 3;
    snapshot.prefab_roll = roll & 3;
    snapshot.color = masked(color);
    snapshot.loop_count = std::max<std::int64_t>(0, loop_count);
    snapshot.erase = erase;
    start_worker();
    auto job = std::make_shared<PreparationJob>(std::move(snapshot));
    // Pushes a second reference, because the first goes into _preparing below. If the push fails,
    // nothing has been recorded and the request is simply refused.
    if (!jobs_.try_push(std::shared_ptr<PreparationJob>(job))) return false;
    _preparing.push_back({std::move(owner), std::move(job)});
    return true;
}

// Runs on the worker thread, so it reads the snapshot and the prefab registry but neither a player
// nor the world. Contact with live voxels is checked later by _validate_editor_preparations.
PrefabActionService::PreparedCells PrefabActionService::_prepare_editor_cells(
    const EditorPacketSnapshot& snapshot) {
    PreparedCells out;
    const prefabs::ModelPtr model = prefabs::get_registry()->get(snapshot.prefab_name);
    if (!model) return out;
    // Counts the whole model before clipping: 30 points with 5 outside the map leave 25 cells but
    // a block_count of 30, which is what the clients are told.
    out.block_count = model->get_points().size();
    for (const vrnlib::Kv6Point& point : model->get_points()) {
        const Cell offset = prefabs::rotate_point(point.x, point.y, point.z, snapshot.prefab_yaw,
                                                  snapshot.prefab_pitch, snapshot.prefab_roll);
        const Cell cell{snapshot.position[0] + offset[0], snapshot.position[1] + offset[1],
                        snapshot.position[2] + offset[2]};
        if (!in_columns(cell) || cell[2] < 0 || cell[2] > TOP_EDITOR_LAYER) continue;
        // A build that touches layer 0 is dropped whole by returning no cells. An erase may
        // include that layer.
        if (!snapshot.erase && cell[2] == 0) {
            out.cells.clear();
            return out;
        }
        QueuedCell queued{cell, std::nullopt, false};
        // Cells take the model's own colours. The colour from the request travels no further than
        // the packet sent to the clients.
        if (!snapshot.erase) queued.color = Color{point.r, point.g, point.b};
        out.cells.push_back(queued);
    }
    // Deepest layer first, model order kept within a layer.
    std::stable_sort(
        out.cells.begin(), out.cells.end(),
        [](const QueuedCell& a, const QueuedCell& b) { return a.cell[2] > b.cell[2]; });
    return out;
}

void PrefabActionService::start_worker() {
    // A worker already started stays in use, so this can be called for each request.
    if (worker_.joinable()) return;
    // Cleared before the thread starts, or its loop could end at once.
    stopping_ = false;
    worker_ = std::thread([this] {
        set_current_thread_name(WORKER_THREAD_NAME);
        worker_loop();
    });
}

void PrefabActionService::worker_loop() {
    while (!stopping_) {
        std::optional<std::shared_ptr<PreparationJob>> next = jobs_.pop_for(WORKER_POLL);
        if (!next || !*next) continue;
        PreparationJob& job = **next;
        // Skipped without being marked done, which nobody waits for: cancelling also removed the
        // request from _preparing.
        if (job.cancelled) continue;
        std::optional<PreparedCells> result;
        std::exception_ptr error;
        try {
            result = _prepare_editor_cells(job.snapshot);
        } catch (...) {
            // Carried over to the tick thread and logged there, as an exception leaving the thread
            // function would end the process.
            error = std::current_exception();
        }
        // Locked only to hand over the outcome, not during the expansion, so the tick thread never
        // waits here for a large model.
        std::lock_guard lock(job.mutex);
        job.result = std::move(result);
        job.error = error;
        job.done = true;
    }
}

void PrefabActionService::_collect_editor_preparations() {
    // Jobs still running stay in the list for a later tick, and a finished one behind them is
    // collected all the same.
    for (auto it = _preparing.begin(); it != _preparing.end();) {
        std::optional<PreparedCells> result;
        std::exception_ptr error;
        {
            std::lock_guard lock(it->job->mutex);
            if (!it->job->done) {
                ++it;
                continue;
            }
            // Taken under the lock, whose scope ends before the entry is moved and dropped, since
            // that may destroy the job together with its mutex.
            result = std::move(it->job->result);
            error = it->job->error;
        }
        PreparingEditorPrefab finished = std::move(*it);
        it = _preparing.erase(it);
        // The player left or was replaced meanwhile. Nothing has been charged or reserved at this
        // stage, so the request can just be dropped.
        if (server_.players.get(finished.player->id) != finished.player) continue;
        if (error) {
            log().exception(error, "UGC prefab preparation failed: %s",
                            finished.job->snapshot.prefab_name);
            continue;
        }
        // No cells can mean an unknown model, a build touching layer 0 or a prefab lying wholly
        // outside the allowed range.
        if (!result || result->cells.empty() || result->block_count == 0) continue;
        _validating.push_back({std::move(finished.player), finished.job->snapshot,
                               std::move(result->cells), result->block_count, 0});
    }
}

void PrefabActionService::_validate_editor_preparations() {
    static constexpr std::array<Cell, 6> FACES{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    if (!server_.world_manager) return;
    const world::WorldManager& world = *server_.world_manager;
    // Limits the cells examined per tick over all requests. The head's cursor keeps its place, so
    // with a limit of 256 a prefab of 600 cells without contact is rejected in the third tick.
    std::int64_t budget =
        std::clamp<std::int64_t>(server_.config.prefab_validation_batch_limit, 1, 4096);
    while (budget > 0 && !_validating.empty()) {
        ValidatingEditorPrefab& head = _validating.front();
        if (server_.players.get(head.player->id) != head.player) {
            _validating.pop_front();
            continue;
        }
        // The cursor is in range here: no empty cell list enters this queue, and a head that
        // reaches its end is removed below.
        const Cell c = head.cells[head.cursor++].cell;
        --budget;
        bool qualifies = false;
        // One match accepts the whole prefab. An erase needs one solid cell of its own, a build
        // one solid neighbour across a face; touching at an edge or corner does not count.
        if (head.snapshot.erase) {
            qualifies = world.get_solid(c[0], c[1], c[2]);
        } else {
            qualifies = std::any_of(FACES.begin(), FACES.end(), [&](const Cell& f) {
                return world.get_solid(c[0] + f[0], c[1] + f[1], c[2] + f[2]);
            });
        }
        if (qualifies) {
            // Moved out before the pop, which destroys what `head` refers to.
            ValidatingEditorPrefab accepted = std::move(head);
            _validating.pop_front();
            _accept_editor_preparation(accepted);
        } else if (head.cursor >= head.cells.size()) {
            log().debug("UGC prefab rejected without live world contact: %s at %s",
                        head.snapshot.prefab_name, anchor_text(head.snapshot.position));
            _validating.pop_front();
        }
    }
}

void PrefabActionService::_accept_editor_preparation(ValidatingEditorPrefab& prepared) {
    const EditorPacketSnapshot& s = prepared.snapshot;
    if (prepared.block_count == 0) {
        log().warning(s.erase ? "Cannot replicate erase for empty UGC prefab model: %s"
                              : "Cannot replicate empty UGC prefab model: %s",
                      s.prefab_name);
        return;
    }
    PendingPrefab entry;
    entry.player = prepared.player;
    entry.name = s.prefab_name;
    entry.anchor = s.position;
    entry.yaw = s.prefab_yaw;
    entry.pitch = s.prefab_pitch;
    entry.roll = s.prefab_roll;
    entry.action_loop = s.loop_count;
    entry.cells.assign(prepared.cells.begin(), prepared.cells.end());
    entry.total_cells = entry.cells.size();
    entry.editor_native = true;
    entry.erase = s.erase;
    // From here the prefab waits its turn in the same queue as competitive ones, so both kinds are
    // committed in order of arrival there.
    _pending.push_back(std::move(entry));

    const auto block_count = static_cast<std::int32_t>(
        std::min<std::size_t>(prepared.block_count, std::numeric_limits<std::int32_t>::max()));
    // Both packets share their placement fields; only a build carries a colour.
    auto fill = [&](auto& packet) {
        // Stamped with the server's loop at acceptance, not the loop in the request. The clients
        // hear of an editor prefab now, before its cells are written, whereas a competitive one is
        // announced after its commit.
        packet.loop_count = wire_loop(server_.loop_count);
        packet.prefab_name = s.prefab_name;
        packet.player_id = prepared.player->id;
        packet.prefab_yaw = s.prefab_yaw;
        packet.prefab_pitch = s.prefab_pitch;
        packet.prefab_roll = s.prefab_roll;
        packet.to_block_index = block_count;
        packet.position = wire_position(s.position);
        server_.broadcast(packet.generate(), nullptr, true, true, false);
    };
    if (s.erase) {
        packets::ErasePrefabAction packet;
        fill(packet);
        return;
    }
    packets::BuildPrefabAction packet;
    packet.color = s.color;
    // The competitive echo in _commit_whole sends 1 here instead.
    packet.add_to_user_blocks = 0;
    fill(packet);
}

// --- the prefab pass --------------------------------------------------------------------------

std::int64_t PrefabActionService::tick() {
    // In this order, a request whose job has finished can be collected, validated and begin to
    // commit within one tick.
    _collect_editor_preparations();
    _validate_editor_preparations();
    if (_pending.empty()) return 0;
    // Whole prefabs and editor cells have separate budgets, so spending one does not shrink the
    // other.
    const std::int64_t whole_budget = std::clamp<std::int64_t>(
        server_.config.prefab_competitive_cell_budget, 1, COMPETITIVE_TICK_CELL_CEILING);
    const std::int64_t cell_ceiling =
        server_.config.ugc_runtime ? MAP_CREATOR_CELL_BATCH_CEILING : EDITOR_CELL_BATCH_CEILING;
    const std::int64_t cell_budget =
        std::clamp<std::int64_t>(server_.config.prefab_cell_batch_limit, 1, cell_ceiling);
    std::int64_t committed = 0;
    std::int64_t whole_cells = 0;
    bool whole_done = false;
    std::int64_t editor_cells = 0;
    // Strictly first in, first out: when the head does not fit its budget the pass stops, even if
    // a later entry would have fitted.
    while (!_pending.empty()) {
        PendingPrefab& head = _pending.front();
        // Time has passed since the request, so the owner is checked again. The entry is moved out
        // and popped first, which leaves `head` dangling; hence the continue.
        if (!owner_current(head) || (head.bot_owner && !bot_owner_current(head))) {
            PendingPrefab gone = std::move(head);
            _pending.pop_front();
            _cancel(gone);
            continue;
        }
        if (!head.editor_native) {
            // With a budget of 500, prefabs of 300 and 250 cells take two ticks, because 550 is
            // over the limit.
            const auto size = std::ssize(head.cells);
            // The first whole prefab of a tick always commits, whatever its size.
            if (whole_done && whole_cells + size > whole_budget) break;
            PendingPrefab entry = std::move(head);
            _pending.pop_front();
            whole_done = true;
            whole_cells += size;
            // Players may have moved into the space since place checked it. In that case _cancel
            // returns the blocks, and _finish still tells the owner that the request is over.
            if (_overlaps_living_player(entry)) {
                _cancel(entry);
            } else {
                _commit_whole(entry);
                committed += size;
            }
            _finish(entry);
            continue;
        }
        // The budget is tested per cell, so a large editor prefab stays at the head and resumes in
        // the next tick.
        if (editor_cells >= cell_budget) break;
        if (!head.cells.empty()) {
            _commit_editor_cell(head);
            ++editor_cells;
            ++committed;
        }
        if (head.cells.empty()) {
            PendingPrefab done = std::move(head);
            _pending.pop_front();
            _finish(done);
        }
    }
    return committed;
}

// Asks the construction service when there is one and otherwise tests the cells against the
// current roster.
bool PrefabActionService::_overlaps_living_player(const PendingPrefab& entry) const {
    if (server_.construction) {
        std::set<ConstructionCell> footprint;
        for (const QueuedCell& c : entry.cells) footprint.insert(c.cell);
        return server_.construction->_overlaps_living_player(footprint);
    }
    std::vector<Cell> cells;
    cells.reserve(entry.cells.size());
    for (const QueuedCell& c : entry.cells) cells.push_back(c.cell);
    return prefabs::collides_with_player(std::span<const Cell>(cells), server_.players.snapshot());
}

void PrefabActionService::_commit_whole(PendingPrefab& entry) {
    world::WorldManager* world = server_.world_manager.get();
    std::int64_t unwritten_charged = 0;
    while (!entry.cells.empty()) {
        // Copied and popped before the write, so a cell that throws is not tried again.
        const QueuedCell cell = entry.cells.front();
        entry.cells.pop_front();
        bool written = false;
        if (world != nullptr) {
            try {
                written = world->set_block(cell.cell[0], cell.cell[1], cell.cell[2], true,
                                           packed(cell.color.value_or(Color{})),
                                           prefabs::DEFAULT_PREFAB_HEALTH);
            } catch (const std::exception& error) {
                // A failure at one cell does not stop the others. If 3 of 40 charged cells fail,
                // 37 are placed and 3 blocks are returned.
                log().exception(error, "Prefab VXL commit failed at %s", anchor_text(cell.cell));
            }
        }
        if (written) {
            ++entry.placed;
        } else if (cell.charged) {
            ++unwritten_charged;
        }
    }
    // Every block charged for a cell that was not written goes back, whatever else was built.
    _refund(entry, unwritten_charged);
    // With nothing placed there is nothing to show, so no client is told of a build.
    if (entry.placed == 0) return;
    packets::BuildPrefabAction echo;
    echo.loop_count = wire_loop(server_.loop_count);
    echo.prefab_name = entry.name;
    echo.player_id = entry.player->id;
    echo.prefab_yaw = entry.yaw;
    echo.prefab_pitch = entry.pitch;
    echo.prefab_roll = entry.roll;
    echo.from_block_index = 0;
    echo.to_block_index = 0;
    echo.position = wire_position(entry.anchor);
    echo.color = entry.base_color.value_or(Color{0, 0, 0});
    echo.add_to_user_blocks = 1;
    server_.broadcast(echo.generate(), nullptr, true, true, false);
}

bool PrefabActionService::_commit_editor_cell(PendingPrefab& entry) {
    // The entry must still have a cell; tick checks this before the call.
    const QueuedCell cell = entry.cells.front();
    entry.cells.pop_front();
    world::WorldManager* world = server_.world_manager.get();
    const auto& [x, y, z] = cell.cell;
    bool changed = false;
    if (entry.erase) {
        try {
            changed = world != nullptr && !world->destroy_blocks({{x, y, z}}).empty();
        } catch (const std::exception& error) {
            log().exception(error, "Prefab VXL erase failed at %s", anchor_text(cell.cell));
        }
    } else {
        // Read before the write, which would itself make the cell solid.
        const bool was_solid = world != nullptr && world->get_solid(x, y, z);
        bool written = false;
        // Preparation admits layers 0 to 238. Cells outside the buildable layers are used up here
        // without being written.
        if (world != nullptr && buildable_layer(z)) {
            try {
                written = world->set_block(x, y, z, true, packed(cell.color.value_or(Color{})));
            } catch (const std::exception& error) {
                log().exception(error, "Prefab VXL commit failed at %s", anchor_text(cell.cell));
            }
        }
        changed = written;
        // Such a cell was empty when it was charged. If it is solid now, something else filled it
        // meanwhile, and its block goes back even though the write succeeded.
        if (cell.charged && (!written || was_solid)) _refund(entry, 1);
    }
    if (changed) ++entry.placed;
    return changed;
}

void PrefabActionService::_finish(PendingPrefab& entry) {
    Player& owner = *entry.player;
    // Sent even if nothing was placed, so the owner always learns that the request has ended.
    owner.send_packet(packets::PrefabComplete{});
    if (entry.placed > 0 && !entry.erase) {
        profile_stats::add(&owner, profile_stats::MAP_PREFAB_ADDED_TOTAL);
        audio::play_sound(server_, audio::SND_PREFAB_BUILD, 1.0,
                          audio::Position{double(entry.anchor[0]), double(entry.anchor[1]),
                                          double(entry.anchor[2])},
                          1.0, &owner, false);
        // Competitive prefabs are refused when they overlap a player, so only an editor build can
        // have closed one in.
        if (entry.editor_native) _relocate_entombed_players();
    }
    // Reset after the release, so the entry no longer names a reservation it has given up.
    if (server_.construction) server_.construction->release(entry.reservation);
    entry.reservation.reset();
    log().info("PREFAB %s %s by %s at %s yaw=%d: changed %d/%d blocks",
               entry.erase ? "erase" : "build", entry.name, owner.name, anchor_text(entry.anchor),
               entry.yaw, entry.placed, entry.total_cells);
}

// Refunds just the cells still waiting: those already committed have left the list and were
// settled there. The flags are cleared first, so a second call would return nothing more.
void PrefabActionService::_cancel(PendingPrefab& entry) {
    const auto charged = std::count_if(entry.cells.begin(), entry.cells.end(),
                                       [](const QueuedCell& c) { return c.charged; });
    for (QueuedCell& c : entry.cells) c.charged = false;
    _refund(entry, charged);
    if (server_.construction) server_.construction->release(entry.reservation);
    entry.reservation.reset();
}

void PrefabActionService::_refund(PendingPrefab& entry, std::int64_t count) {
    if (count <= 0 || !entry.player) return;
    Player& player = *entry.player;
    // Without an owner snapshot the refund is paid in full, with no cap and no check of the
    // player's life.
    if (!entry.bot_owner) {
        player.blocks += count;
        return;
    }
    // A bot's refund goes only to the life that paid, so a respawned bot is never credited.
    const BotPrefabOwner& owner = *entry.bot_owner;
    const bool same_life = owner_current(entry) && player.alive && player.spawned &&
                           player.bot_generation == owner.generation &&
                           player.deaths == owner.deaths &&
                           player.replication_generation == owner.life;
    if (!same_life) return;
    const std::int64_t maximum = player._block_wallet_max();
    // A bot already at or over its maximum keeps what it has. With a maximum of 50, 45 blocks and
    // a refund of 10 give 50, while 60 blocks stay 60.
    if (player.blocks >= maximum) return;
    player.blocks = std::min(maximum, player.blocks + count);
}

void PrefabActionService::_relocate_entombed_players() {
    world::WorldManager* world = server_.world_manager.get();
    if (world == nullptr) return;
    // Layers outside 0..238 count as open, which also keeps the lookups within that range.
    auto solid = [&](int x, int y, int z) {
        return z >= 0 && z <= TOP_EDITOR_LAYER && world->get_solid(x, y, z);
    };
    // Tests the three layers from z downward, all of which must be open for a player to stand
    // there.
    auto blocked = [&](int x, int y, int z) {
        return solid(x, y, z) || solid(x, y, z + 1) || solid(x, y, z + 2);
    };
    for (const PlayerPtr& player : server_.players.snapshot()) {
        if (!player->alive || !player->spawned) continue;
        // Casting a value that is not finite to int would be undefined.
        if (!combat::_finite(player->x, player->y, player->z)) continue;
        const int x = static_cast<int>(std::trunc(player->x));
        const int y = static_cast<int>(std::trunc(player->y));
        // Clamped before the cast, so an extreme height cannot overflow int.
        int z = static_cast<int>(std::trunc(std::clamp(player->z, -1.0, 1000.0)));
        // Moves upward, towards smaller z, until three open layers are found. With layers 98 to
        // 103 solid, a player at 100 ends at 95, where 95, 96 and 97 are open.
        if (!blocked(x, y, z)) continue;
        while (z >= 0 && blocked(x, y, z)) --z;
        if (z < 0) {
            log().warning("UGC prefab entombed player %s without an upward escape", player->name);
            continue;
        }
        // Centres the player in the column, a quarter block above the layer found.
        player->set_position(x + 0.5, y + 0.5, z - 0.25);
    }
}

// --- cancellation and shutdown ----------------------------------------------------------------

int PrefabActionService::cancel_owner(int owner_id) {
    // Counts the requests dropped in all three stages. Only entries in _pending can hold blocks or
    // a reservation, so only they go through _cancel.
    int cancelled = 0;
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->player->id != owner_id) {
            ++it;
            continue;
        }
        PendingPrefab entry = std::move(*it);
        it = _pending.erase(it);
        _cancel(entry);
        ++cancelled;
    }
    for (auto it = _preparing.begin(); it != _preparing.end();) {
        if (it->player->id != owner_id) {
            ++it;
            continue;
        }
        // A preparation already running completes on the worker and is discarded.
        it->job->cancelled = true;
        it = _preparing.erase(it);
        ++cancelled;
    }
    const auto before = _validating.size();
    std::erase_if(_validating, [&](const auto& entry) { return entry.player->id == owner_id; });
    return cancelled + static_cast<int>(before - _validating.size());
}

void PrefabActionService::cancel_all() {
    // Each entry goes through _cancel, so paid blocks and reservations are returned before the
    // queue is empty.
    while (!_pending.empty()) {
        PendingPrefab entry = std::move(_pending.front());
        _pending.pop_front();
        _cancel(entry);
    }
    for (auto& preparing : _preparing) preparing.job->cancelled = true;
    _preparing.clear();
    _validating.clear();
}

void PrefabActionService::close() {
    if (closed_) return;
    // Set first: new requests are refused from here on, and a second call, such as the
    // destructor's after an explicit close, returns at once.
    closed_ = true;
    // Marks the jobs as cancelled before the stop flag is set, so the worker skips any it still
    // takes from the queue and the join waits for at most one expansion.
    cancel_all();
    stopping_ = true;
    // Joined, so no preparation outlives the service; one still running finishes first.
    if (worker_.joinable()) worker_.join();
}

std::size_t PrefabActionService::reveal_to(Connection& connection) {
    return reveal_block_state_to(server_, connection);
}

}  // namespace kelvarn
