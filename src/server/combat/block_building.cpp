// Block build and block line: validated and charged while the packet is drained, committed by
// the world mutation queue once the owner's simulation has consumed the action's label. A line
// is accepted whole or not at all; at the commit only cells the map itself refuses drop out.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/combat/action_clock.h"
#include "server/combat/combat_scores.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/presentation/audio.h"
#include "server/presentation/hud_packets.h"
#include "server/world/block_state.h"
#include "server/world/construction_safety.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"
#include "vrnlib/world.h"

namespace kelvarn {

namespace {

using combat::CellIndex;
using combat::Point;

// Bots are timed by arrival alone, without the action clock's grace.
constexpr double BOT_BLOCK_INTERVAL = MIN_BLOCK_INTERVAL - MIN_BLOCK_INTERVAL_GRACE;

// What validation reserved for one queued build or line; the commit and the cancel share it.
struct ReservedBuild {
    PlayerPtr owner;
    // Never negative, as both handlers raise it to at least 0. It tells the queue which input to
    // wait for and labels the packets sent at the commit.
    std::int64_t action_loop = 0;
    bool line = false;
    packets::BlockLine endpoints;  // the line's ends as received, for the echo
    // For a line these are only the cells that were not solid when it was accepted, so there may
    // be fewer than the endpoints span.
    std::vector<CellIndex> cells;  // build cells in line order
    // Blocks taken from the stock and not yet placed (0 with infinite blocks): a commit that
    // fails part-way leaves exactly the unplaced ones for the cancel to give back.
    std::int64_t charged = 0;
};

bool holds_ordinary_block_tool(const Player& player) {
    return player.tool_is_raw && player.tool == retail::BLOCK_TOOL;
}

// Asked when the packet is handled; the commit functions do not repeat it and look only at bodies
// and terrain.
bool may_build(const KelvarnServer& server, const Player& player) {
    return player.alive && player.spawned && holds_ordinary_block_tool(player) &&
           get_rules(server.config).enabled("RULE_ENABLE_BLOCKS");
}

// Eye to cell centre; infinitely far for an eye that is not finite.
double eye_distance(const Player& player, const CellIndex& cell) {
    const Vec3 eye = player.eye();
    // Infinity fails the callers' reach tests, whereas a NaN distance would compare false against
    // the reach and slip past them.
    if (!combat::_finite(eye[0], eye[1], eye[2])) return std::numeric_limits<double>::infinity();
    return combat::_distance({eye[0], eye[1], eye[2]}, combat::_block_center(cell));
}

// The player object the roster holds under its id, or null: the queue's callbacks keep the
// builder alive, so only a registered player may queue.
PlayerPtr roster_entry(const KelvarnServer& server, const Player& player) {
    PlayerPtr found = server.players.get(player.id);
    return found.get() == &player ? found : nullptr;
}

// Labels are 64 bits wide here but 32 in the packets, so they are pinned to the range instead of
// wrapping: -5 becomes 0 and 3000000000 becomes 2147483647.
std::int32_t wire_loop(std::int64_t loop) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(loop, 0, std::numeric_limits<std::int32_t>::max()));
}

// Splits a packed colour with red in the high byte: 0x3366CC becomes 51, 102, 204.
packets::Rgb8 rgb_of(std::uint32_t colour) {
    return {static_cast<int>((colour >> 16) & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
            static_cast<int>(colour & 0xFF)};
}

std::string cell_text(const CellIndex& cell) {
    return std::to_string(cell[0]) + "," + std::to_string(cell[1]) + "," + std::to_string(cell[2]);
}

// Keeps the order of the input, which the support walk over a line relies on. The limit counts the
// cells returned, not those looked at.
std::vector<CellIndex> not_solid(const world::WorldManager& world,
                                 const std::vector<CellIndex>& cells, std::size_t limit) {
    std::vector<CellIndex> out;
    for (const CellIndex& cell : cells) {
        if (out.size() >= limit) break;
        if (!world.get_solid(cell[0], cell[1], cell[2])) out.push_back(cell);
    }
    return out;
}

// Run by the commits and not by the handlers, because players move while a build waits in the
// queue.
bool overlaps_living_body(const KelvarnServer& server, const std::vector<CellIndex>& cells) {
    // Without the construction service there is no body test to run.
    if (!server.construction) return false;
    const std::set<ConstructionCell> footprint(cells.begin(), cells.end());
    return server.construction->_overlaps_living_player(footprint);
}

// Gives back what the reservation charged, once, and repairs every reserved cell.
void cancel_reserved_build(CombatSystem& combat, ReservedBuild& build) {
    // The count is set to zero as it is read, so a second cancel gives nothing back. If 5 were
    // charged and 2 have been settled, 3 return to the stock.
    if (build.charged > 0) build.owner->add_blocks(std::exchange(build.charged, 0));
    combat._queue_canonical_terrain_repair(build.cells);
}

// One reserved cell placed: its block is spent.
void settle_placed(ReservedBuild& build) {
    // With infinite blocks the count starts at 0 and must not go negative.
    if (build.charged > 0) --build.charged;
}

// One reserved cell the map refused: its block comes back.
void settle_refused(ReservedBuild& build) {
    // Nothing was taken with infinite blocks, so nothing comes back. For a line of 4 with one cell
    // refused, the count runs from 4 to 0 and the stock regains 1, a net cost of 3.
    if (build.charged <= 0) return;
    --build.charged;
    build.owner->add_blocks(1);
}

void send_observer_block_health(KelvarnServer& server, const Player& builder,
                                const std::vector<CellIndex>& cells) {
    // The rows are read from the world, so the cells must already have been placed when this is
    // called.
    if (server.config.ugc_runtime || cells.empty() || !server.world_manager) return;
    std::vector<world::Cell> named;
    named.reserve(cells.size());
    for (const CellIndex& c : cells) named.push_back({c[0], c[1], c[2]});
    const world::BlockManagerRows rows = server.world_manager->cell_block_manager_rows(named);
    if (rows.user.empty()) return;
    for (const PacketBytes& packet : block_state_packets(rows.user)) {
        server.broadcast(packet, &builder, true, true, false);
    }
}

// Expects only cells that were really placed, and expects the caller to have sent the builder's
// echo first, as the pins at the end must arrive after it.
void broadcast_built(KelvarnServer& server, const ReservedBuild& build,
                     const std::vector<CellIndex>& set, std::uint32_t colour) {
    Player& builder = *build.owner;
    for (const CellIndex& cell : set) {
        packets::BlockBuildColored built;
        built.loop_count = wire_loop(build.action_loop);
        built.player_id = builder.id;
        built.x = cell[0];
        built.y = cell[1];
        built.z = cell[2];
        built.color = colour;
        server.broadcast(built.generate(), &builder);
    }
    send_observer_block_health(server, builder, set);
    // After the echo on the same reliable channel: pins the builder's predicted cells to the
    // committed colour.
    for (const CellIndex& cell : set) {
        packets::PaintBlockPacket pin;
        pin.loop_count = wire_loop(build.action_loop);
        pin.x = cell[0];
        pin.y = cell[1];
        pin.z = cell[2];
        pin.color = rgb_of(colour);
        builder.send_packet(pin);
    }
}

void score_built(KelvarnServer& server, const ReservedBuild& build,
                 const std::vector<CellIndex>& set) {
    // A line whose cells were all refused scores nothing; the sound below also needs a first cell
    // to exist.
    if (set.empty()) return;
    profile_stats::add(build.owner.get(), profile_stats::MAP_SINGLEBLOCKS_ADDED_TOTAL,
                       static_cast<std::int64_t>(set.size()));
    combat_scores::record_blocks_placed(&server, *build.owner, set);
    // The mode receives one event holding all the placed cells, however long the line is.
    const auto queue_event = [&] {
        server.queue_mode_event(
            ModeEvent::blocks_built(build.owner, std::vector<CellTriple>(set.begin(), set.end())));
    };
    // A single block is queued for the mode before its sound, a line after it.
    if (!build.line) queue_event();
    // One sound plays for the whole action, at the first cell placed.
    const Point sound = combat::_block_center(set.front());
    audio::play_sound(server, audio::SND_BUILD, 1.0, audio::Position{sound[0], sound[1], sound[2]},
                      1.0, nullptr, false);
    if (build.line) queue_event();
}

// A living body in any reserved cell, or a missing world, cancels the whole line with its charge
// refunded. Past that point cells succeed or fail one at a time.
void commit_block_line(CombatSystem& combat, ReservedBuild& build) {
    KelvarnServer& server = combat.server;
    if (overlaps_living_body(server, build.cells) || !server.world_manager) {
        cancel_reserved_build(combat, build);
        return;
    }
    Player& builder = *build.owner;
    // A palette change made while the line waited colours the committed cells.
    const std::uint32_t colour = builder.block_color & 0xFFFFFFu;
    std::vector<CellIndex> set;
    std::vector<CellIndex> failed;
    for (const CellIndex& cell : build.cells) {
        // Each cell is settled right after its write, so the charge matches the cells still open
        // at every step of the loop.
        if (server.world_manager->set_block(cell[0], cell[1], cell[2], true, colour,
                                            USER_BLOCK_HEALTH)) {
            settle_placed(build);
            set.push_back(cell);
        } else {
            settle_refused(build);
            failed.push_back(cell);
        }
    }
    combat._queue_canonical_terrain_repair(failed);

    // Goes back with the ends the client sent, even if some cells were refused, but the label and
    // player id are overwritten with the server's own values.
    packets::BlockLine echo = build.endpoints;
    echo.loop_count = wire_loop(build.action_loop);
    echo.player_id = builder.id;
    builder.send_packet(echo);
    broadcast_built(server, build, set, colour);
    score_built(server, build, set);
}

void commit_block_build(CombatSystem& combat, ReservedBuild& build) {
    KelvarnServer& server = combat.server;
    if (overlaps_living_body(server, build.cells) || !server.world_manager) {
        cancel_reserved_build(combat, build);
        return;
    }
    const CellIndex cell = build.cells.front();
    Player& builder = *build.owner;
    world::WorldManager& world = *server.world_manager;
    const std::uint32_t colour = builder.block_color & 0xFFFFFFu;
    // The world may have changed since the handler looked, so all is asked again. The tests run
    // left to right and stop at the first failure, so nothing is written unless the cell is free
    // and supported.
    if (!world.can_build(cell[0], cell[1], cell[2]) ||
        !combat._block_supported(cell[0], cell[1], cell[2], {}) ||
        !world.set_block(cell[0], cell[1], cell[2], true, colour, USER_BLOCK_HEALTH)) {
        settle_refused(build);
        combat._queue_canonical_terrain_repair(build.cells);
        return;
    }
    settle_placed(build);
    packets::BlockBuild echo;
    echo.loop_count = wire_loop(build.action_loop);
    echo.player_id = builder.id;
    echo.x = cell[0];
    echo.y = cell[1];
    echo.z = cell[2];
    echo.block_type = 0;
    builder.send_packet(echo);
    // The single reserved cell was placed, so the reservation's own list serves as the list of
    // placed cells.
    broadcast_built(server, build, build.cells, colour);
    score_built(server, build, build.cells);
}

// Queues the reservation, or commits it at once on a server without a queue.
bool queue_build(CombatSystem& combat, std::shared_ptr<ReservedBuild> build, std::string kind) {
    KelvarnServer& server = combat.server;
    auto commit = [&combat, build] {
        if (build->line) {
            commit_block_line(combat, *build);
        } else {
            commit_block_build(combat, *build);
        }
    };
    // True here means the action was taken up, not that blocks were placed: the commit may still
    // have cancelled or refused it.
    if (!server.world_mutations) {
        commit();
        return true;
    }
    PendingWorldMutation mutation;
    mutation.owner_id = build->owner->id;
    mutation.action_loop = build->action_loop;
    mutation.enqueued_tick = server.loop_count;
    mutation.kind = std::move(kind);
    // The budget bounds the cells a tick writes, so a line built for free weighs its cells too.
    mutation.cell_count = build->line ? std::ssize(build->cells) : 1;
    mutation.apply = std::move(commit);
    mutation.cancel = [&combat, build] { cancel_reserved_build(combat, *build); };
    return server.world_mutations->enqueue(std::move(mutation));
}

}  // namespace

std::vector<CellIndex> CombatSystem::block_line_cells(const CellIndex& a, const CellIndex& b) {
    std::vector<CellIndex> cells;
    for (const vrnlib::Cell& c : vrnlib::cube_line(a[0], a[1], a[2], b[0], b[1], b[2])) {
        cells.push_back({c.x, c.y, c.z});
    }
    return cells;
}

// Only the six face neighbours support a cell; a diagonal contact does not. Pending cells count as
// solid, which lets a line carry itself forward, while an unsafe height is refused whatever
// surrounds it.
bool CombatSystem::_block_supported(int x, int y, int z, const combat::CellSet& pending) const {
    if (!weapons::build_z_is_safe(z)) return false;
    static constexpr std::array<CellIndex, 6> FACES{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    const world::WorldManager* world = server.world_manager.get();
    for (const auto& [dx, dy, dz] : FACES) {
        const CellIndex n{x + dx, y + dy, z + dz};
        if (pending.contains(n)) return true;
        if (world && world->get_solid(n[0], n[1], n[2])) return true;
    }
    return false;
}

double CombatSystem::_build_reach() const {
    // The mode code is lowered first, so its case does not matter. Without a mode the ordinary
    // reach applies.
    if (server.mode && text::to_lower(server.mode->mode_code) == "cctf")
        return combat::CLASSIC_BUILD_REACH;
    return combat::BUILD_REACH;
}

// Passing records the action, so both handlers call this after the reach, sight, support and stock
// tests; a build refused by those does not count against the next one.
bool CombatSystem::_block_interval_ok(Player& player, const std::vector<CellIndex>& cells,
                                      std::optional<std::int64_t> loop) {
    const double now = monotonic_seconds();
    const std::optional<double> last = player._last_block_build_at;
    bool permitted = false;
    if (player.is_bot) {
        permitted = !last || now - *last >= BOT_BLOCK_INTERVAL;
    } else {
        // Single builds and lines share the one lane, and a line counts as one action whatever its
        // length.
        permitted = action_clock::admit(&player, "build", loop, MIN_BLOCK_INTERVAL, now,
                                        std::nullopt, MIN_BLOCK_INTERVAL_GRACE);
    }
    if (!permitted) {
        const bool enforced = server.config.anticheat.enforce_block_interval;
        // Rounded to milliseconds for the report, so 0.0834 s reads 0.083; it is 0 when there was
        // no earlier build.
        const double gap = last ? std::round((now - *last) * 1000.0) / 1000.0 : 0.0;
        const combat::Details details{{"enforced", enforced ? "true" : "false"},
                                      {"gap", combat::fixed(gap, 3)}};
        if (enforced) {
            _reject(player, "block_interval", details);
            _queue_canonical_terrain_repair(cells);
            return false;
        }
        // Without enforcement the action is only noted and then goes on like a permitted one,
        // moving the time stamp too. An enforced refusal leaves the stamp at the last accepted
        // build.
        _observe(player, "block_interval", details);
    }
    player._last_block_build_at = now;
    return true;
}

// Nothing is charged until every test has passed, so the early returns leave the stock as it was.
bool CombatSystem::handle_block_line(Player& player, const packets::BlockLine& packet) {
    if (!may_build(server, player) || !server.world_manager) return false;
    const world::WorldManager& world = *server.world_manager;
    const CellIndex a{packet.x1, packet.y1, packet.z1};
    const CellIndex b{packet.x2, packet.y2, packet.z2};
    if (!combat::_cell_in_map(a) || !combat::_cell_in_map(b)) return false;
    // Counts a path that moves along one axis at a time: from (0,0,0) to (3,2,0) it is 3 + 2 + 0 +
    // 1 = 6. Taken from the ends alone, it refuses an overlong line before any cells are built.
    const int span = std::abs(b[0] - a[0]) + std::abs(b[1] - a[1]) + std::abs(b[2] - a[2]) + 1;
    if (span > BLOCK_LINE_MAX_CELLS) return false;

    const double da = eye_distance(player, a);
    const double db = eye_distance(player, b);
    const double reach = _build_reach();
    // The nearer end must be within reach; the farther one may lie beyond it by up to the longest
    // line.
    if (std::min(da, db) > reach || std::max(da, db) > reach + BLOCK_LINE_MAX_CELLS) return false;

    const std::vector<CellIndex> cells = block_line_cells(a, b);
    if (!player.is_bot) {
        const combat::ReferenceEyes refs = combat::reference_eyes(player, packet.loop_count);
        // One visible end is enough. Without a reference eye for the packet's label the line
        // counts as unseen and is refused.
        const bool seen =
            !refs.candidates.empty() && (combat::cell_visible(&world, refs.candidates, a) ||
                                         combat::cell_visible(&world, refs.candidates, b));
        if (!seen) {
            _reject(player, "build_occluded", {{"cell", cell_text(b)}});
            _queue_canonical_terrain_repair(not_solid(world, cells, BLOCK_LINE_MAX_CELLS));
            return false;
        }
    }
    if (cells.empty() || std::ssize(cells) > BLOCK_LINE_MAX_CELLS) return false;

    // Solid cells on the way are left out rather than refusing the line: 6 cells with 2 already
    // solid cost 4 blocks.
    std::vector<CellIndex> build_cells = not_solid(world, cells, cells.size());
    if (build_cells.empty()) return false;
    const bool infinite = hud::team_infinite_blocks(server, player.team);
    const auto needed = std::ssize(build_cells);
    // Infinite blocks lift the price but not the need to hold at least one block.
    if (player.blocks <= 0 || (!infinite && player.blocks < needed)) {
        _queue_canonical_terrain_repair(build_cells);
        return false;
    }
    // Walks the line in order, each accepted cell supporting the next. If only the first of three
    // touches solid ground, the second rests on the first and the third on the second; met in the
    // opposite order, the first cell tried would have no support and the whole line would be
    // refused.
    combat::CellSet pending;
    for (const CellIndex& cell : build_cells) {
        if (!world.can_build(cell[0], cell[1], cell[2]) ||
            !_block_supported(cell[0], cell[1], cell[2], pending)) {
            _queue_canonical_terrain_repair(build_cells);
            return false;
        }
        pending.insert(cell);
    }
    if (!_block_interval_ok(player, build_cells, packet.loop_count)) return false;

    // Looked up before the charge, so a player the roster does not hold loses no blocks.
    PlayerPtr owner = roster_entry(server, player);
    if (!owner) return false;
    auto build = std::make_shared<ReservedBuild>();
    build->owner = std::move(owner);
    build->action_loop = std::max<std::int64_t>(0, packet.loop_count);
    build->line = true;
    build->endpoints = packet;
    build->cells = std::move(build_cells);
    // Uses the count taken earlier, since the cell list has just been moved away.
    build->charged = infinite ? 0 : needed;
    player.blocks -= build->charged;
    return queue_build(*this, std::move(build), "block_line");
}

bool CombatSystem::handle_block_build(Player& player, const packets::BlockBuild& packet) {
    if (!may_build(server, player) || !server.world_manager) return false;
    const world::WorldManager& world = *server.world_manager;
    const CellIndex cell{packet.x, packet.y, packet.z};
    if (!combat::_cell_in_map(cell) || eye_distance(player, cell) > _build_reach()) return false;
    if (!_cell_in_sight(player, cell, packet.loop_count, "build_occluded")) {
        _queue_canonical_terrain_repair({cell});
        return false;
    }
    // The pending set is empty, so a single block needs a neighbour that is already solid in the
    // world.
    if (!world.can_build(cell[0], cell[1], cell[2]) ||
        !_block_supported(cell[0], cell[1], cell[2], {}) || player.blocks <= 0) {
        _queue_canonical_terrain_repair({cell});
        return false;
    }
    if (!_block_interval_ok(player, {cell}, packet.loop_count)) return false;
    PlayerPtr owner = roster_entry(server, player);
    if (!owner) return false;
    // The charge is measured as the drop in stock: 50 to 49 charges 1. If the removal leaves the
    // stock unchanged the charge is 0, and a cancel then returns nothing.
    const std::int64_t before = player.blocks;
    if (!player.remove_block()) {
        _queue_canonical_terrain_repair({cell});
        return false;
    }
    // The line flag stays false, which makes queue_build choose the single-block commit; the
    // endpoints are never read there.
    auto build = std::make_shared<ReservedBuild>();
    build->owner = std::move(owner);
    build->action_loop = std::max<std::int64_t>(0, packet.loop_count);
    build->cells = {cell};
    build->charged = std::max<std::int64_t>(0, before - player.blocks);
    return queue_build(*this, std::move(build), "block_build");
}

}  // namespace kelvarn
