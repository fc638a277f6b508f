// Paint recolours solid cells without touching their shape or health. Two roads: PaintBlock
// from a block-tool painter or the Map Creator editor (which recolours its own copy first), and
// the server-driven paintbrush stroke from the buttons held in ClientData.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/data/game_rules.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

using combat::CellIndex;

constexpr int MAX_PAINT_Z = 238;  // the waterbed layer below is never painted
// Bounds the scan in _paintbrush_surface_cells to 9 x 9 x 9 = 729 candidate cells, whatever radius
// the caller passes.
constexpr int MAX_BRUSH_RADIUS = 4;
// Floor for the stroke interval: even a zero PAINTBRUSH_SHOOT_INTERVAL leaves at most 100 strokes
// a second per player.
constexpr double MIN_PAINTBRUSH_INTERVAL = 0.01;

bool paintable(int x, int y, int z) {
    return x >= 0 && x < combat::MAP_X && y >= 0 && y < combat::MAP_Y && z >= 0 && z <= MAX_PAINT_Z;
}

// Builds 0xRRGGBB. Each channel is masked rather than clamped, so 256 wraps to 0; {255, 128, 0}
// gives 0xFF8000.
std::uint32_t pack(const packets::Rgb8& rgb) {
    return (static_cast<std::uint32_t>(rgb[0] & 0xFF) << 16) |
           (static_cast<std::uint32_t>(rgb[1] & 0xFF) << 8) |
           static_cast<std::uint32_t>(rgb[2] & 0xFF);
}

// The colour the clients show: the shade of a damaged cell whose colour the map owns, else the
// map colour.
std::uint32_t shown_colour(const world::WorldManager& world, int x, int y, int z) {
    // A shade entry wins over the map colour. Both returns keep 24 bits, so the result compares
    // directly with a packed paint colour.
    if (const std::uint64_t* shade = world.block_shade().find(world::Cell{x, y, z})) {
        return static_cast<std::uint32_t>(*shade & 0xFFFFFFu);
    }
    return world.get_color(x, y, z) & 0xFFFFFFu;
}

// Saturates instead of truncating: a negative loop becomes 0 and 3,000,000,000 becomes
// 2,147,483,647, where a plain cast would change the sign.
std::int32_t wire_loop(std::int64_t loop) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(loop, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Decides who paints as an editor. handle_paint_packet uses it to choose a road, so false there
// only means the block-tool rules apply; for handle_paintbrush_input false ends the stroke.
bool CombatSystem::_paintbrush_authorized(const Player& player) const {
    if (!server.config.ugc_runtime || !player.alive || !player.spawned) return false;
    if (player.class_id != retail::CLASS_UGCBUILDER || ugc_watcher(server, player)) return false;
    if (!player.tool_is_raw || player.tool != retail::PAINTBRUSH_TOOL) return false;
    // Holding the brush is not enough: it must also be in the loadout the player spawned with or
    // was given.
    if (std::find(player.loadout.begin(), player.loadout.end(), retail::PAINTBRUSH_TOOL) ==
        player.loadout.end()) {
        return false;
    }
    const GameRules& rules = get_rules(server.config);
    return rules.enabled("RULE_ENABLE_COLOUR_PICKER") &&
           rules.is_tool_enabled(retail::PAINTBRUSH_TOOL);
}

// Token bucket per player id: a paint costs one token, and tokens return with time up to the
// burst. With a burst of 10 and a rate of 5, ten paints pass at once, then one every 0.2 s. Both
// roads draw on the same entry.
bool CombatSystem::_consume_paint_budget(const Player& player, bool editor) {
    const double burst = editor ? PAINT_EDITOR_BURST : PAINT_BURST;
    const double rate = editor ? PAINT_EDITOR_RATE : PAINT_RATE;
    const double now = monotonic_seconds();
    // try_emplace leaves an existing entry alone, so the full burst is granted only on a player's
    // first paint.
    const auto [entry, fresh] = _paint_budgets.try_emplace(player.id, PaintBudget{burst, now});
    PaintBudget& budget = entry->second;
    const double elapsed = fresh ? 0.0 : std::max(0.0, now - budget.refilled_at);
    const double tokens = std::min(burst, budget.tokens + elapsed * rate);
    // Moves on a refusal too, because the tokens earned so far are stored with it; keeping the old
    // time would credit the same seconds twice.
    budget.refilled_at = now;
    if (tokens < 1.0) {
        budget.tokens = tokens;
        return false;
    }
    budget.tokens = tokens - 1.0;
    return true;
}

// Collects the solid, exposed cells of a ball around the centre, nearest first. An empty result
// means no world or nothing paintable there.
std::vector<CellIndex> CombatSystem::_paintbrush_surface_cells(const CellIndex& centre,
                                                               int radius) const {
    radius = std::clamp(radius, 0, MAX_BRUSH_RADIUS);
    std::vector<CellIndex> cells;
    const world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return cells;
    const auto solid = [world](int x, int y, int z) { return world->get_solid(x, y, z); };
    const auto buried = [&](int x, int y, int z) {
        static constexpr CellIndex FACES[] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                              {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
        for (const auto& [dx, dy, dz] : FACES) {
            const int nx = x + dx, ny = y + dy, nz = z + dz;
            // A neighbour outside the paintable range counts as cover, so a cell open only towards
            // the map's edge is still buried.
            if (paintable(nx, ny, nz) && !solid(nx, ny, nz)) return false;
        }
        return true;
    };
    const int r2 = radius * radius;
    for (int dx = -radius; dx <= radius; ++dx) {
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dz = -radius; dz <= radius; ++dz) {
                // Turns the scanned cube into a ball: at radius 2 the offset (1, 1, 1) gives 3 and
                // stays, while (2, 1, 0) gives 5 and is dropped.
                if (dx * dx + dy * dy + dz * dz > r2) continue;
                const int x = centre[0] + dx, y = centre[1] + dy, z = centre[2] + dz;
                if (!paintable(x, y, z) || !solid(x, y, z)) continue;
                // Radius 0 skips the test, so the one aimed cell is returned even when all its
                // faces are covered.
                if (radius > 0 && buried(x, y, z)) continue;
                cells.push_back({x, y, z});
            }
        }
    }
    const auto distance2 = [&centre](const CellIndex& c) {
        const int dx = c[0] - centre[0], dy = c[1] - centre[1], dz = c[2] - centre[2];
        return dx * dx + dy * dy + dz * dz;
    };
    // Equal distances are ordered by coordinates, which makes the cut below pick the same cells
    // for the same terrain.
    std::sort(cells.begin(), cells.end(), [&](const CellIndex& a, const CellIndex& b) {
        return std::tuple(distance2(a), a) < std::tuple(distance2(b), b);
    });
    // Must follow the sort: the cap then drops the farthest cells, not whichever the scan reached
    // last.
    if (cells.size() > PAINTBRUSH_STROKE_CAP) cells.resize(PAINTBRUSH_STROKE_CAP);
    return cells;
}

// Applies and broadcasts one colour cell by cell and returns how many cells changed. Range and
// solidity are tested here again because handle_paint_packet passes a cell straight from the wire.
std::size_t CombatSystem::_commit_paint(Player&, const std::vector<CellIndex>& cells,
                                        std::uint32_t colour, std::int64_t loop_count) {
    if (!server.world_manager) return 0;
    world::WorldManager& world = *server.world_manager;
    colour &= 0xFFFFFFu;
    std::size_t changed = 0;
    for (const auto& [x, y, z] : cells) {
        if (!paintable(x, y, z) || !world.get_solid(x, y, z)) continue;
        // A cell already showing the colour costs no packet and is not counted, so repainting it
        // makes the callers return false.
        if (shown_colour(world, x, y, z) == colour) continue;
        // Without a health the cell keeps its recorded health and damage.
        if (!world.set_block(x, y, z, true, colour)) continue;
        packets::PaintBlockPacket paint;
        paint.loop_count = wire_loop(loop_count);
        paint.x = x;
        paint.y = y;
        paint.z = z;
        paint.color = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                       static_cast<int>(colour & 0xFF)};
        server.broadcast(paint.generate());
        ++changed;
    }
    return changed;
}

// Checks run from permission through reach to budget, so a paint that is out of reach spends no
// token. True means the cell really changed.
bool CombatSystem::handle_paint_packet(Player& player, const packets::PaintBlockPacket& packet) {
    const bool editor = _paintbrush_authorized(player);
    if (!editor) {
        if (!player.alive || !player.spawned || !player.is_block_tool() ||
            !get_rules(server.config).is_tool_enabled(player.tool)) {
            return false;
        }
    }
    const CellIndex cell{packet.x, packet.y, packet.z};
    // The editor already recoloured its own copy: a refusal must restore it.
    const auto refuse_editor = [&] {
        if (combat::_cell_in_map(cell)) _queue_canonical_terrain_repair({cell});
        return false;
    };
    if (editor) {
        const Vec3 body = player.position();
        const double dx = body[0] - cell[0], dy = body[1] - cell[1], dz = body[2] - cell[2];
        // The distance runs to the cell's low corner, about 0.87 from the centre of a unit cell;
        // the extra unit covers that offset.
        const double reach = PAINTBRUSH_RANGE + 1.0;
        // A body position that is not finite compares false and so is refused too.
        if (!(dx * dx + dy * dy + dz * dz <= reach * reach)) return refuse_editor();
    } else {
        const Vec3 eye = player.eye();
        // Finiteness needs its own test here: a NaN distance would compare false against the reach
        // and slip past this refusal.
        if (!combat::_finite(eye[0], eye[1], eye[2]) ||
            combat::_distance({eye[0], eye[1], eye[2]}, combat::_block_center(cell)) >
                _build_reach()) {
            return false;
        }
        if (!_cell_in_sight(player, cell, packet.loop_count, "paint_occluded")) return false;
    }
    if (!_consume_paint_budget(player, editor)) return editor ? refuse_editor() : false;
    return _commit_paint(player, {cell}, pack(packet.color), packet.loop_count) > 0;
}

// Turns held buttons into a stroke: authorise, pace, cast a ray from the eye, gather cells around
// the hit, commit. It spends no paint budget; the interval and the stroke cap limit it instead.
bool CombatSystem::handle_paintbrush_input(Player& player, const packets::ClientData& packet) {
    if (!_paintbrush_authorized(player) || !(packet.primary || packet.secondary)) return false;
    const double now = monotonic_seconds();
    const auto next = _paintbrush_next_stroke.find(player.id);
    if (next != _paintbrush_next_stroke.end() && now < next->second) return false;
    // The interval starts with the attempt, whether or not the stroke then paints.
    _paintbrush_next_stroke[player.id] =
        now + std::max(MIN_PAINTBRUSH_INTERVAL, PAINTBRUSH_SHOOT_INTERVAL);

    const auto direction = combat::_normalize(player.orientation());
    if (!direction || !server.world_manager) return false;
    const Vec3 eye = player.eye();
    const auto hit =
        server.world_manager->raycast(eye[0], eye[1], eye[2], (*direction)[0], (*direction)[1],
                                      (*direction)[2], PAINTBRUSH_RANGE);
    if (!hit) return false;
    // Secondary wins when both buttons are held; primary alone paints just the cell that was hit.
    const int radius = packet.secondary ? PAINTBRUSH_SECONDARY_RADIUS : 0;
    const auto cells = _paintbrush_surface_cells({hit->x, hit->y, hit->z}, radius);
    return _commit_paint(player, cells, player.block_color & 0xFFFFFFu, packet.loop_count) > 0;
}

}  // namespace kelvarn
