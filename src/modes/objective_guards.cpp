/*
 * Answers the questions objective code asks about the ground and about players: whether an
 * objective can be reached or is trapped, where it should come to rest, and whether a player
 * counts as present. Positions come in two forms, on the surface itself or, with player_space,
 * STANDING above it, and the functions convert to the surface first. Checks that cannot be
 * decided, for lack of a map or because a lookup throws, come out in the player's or the
 * objective's favour. Idle times live in a book on the server that is updated only when somebody
 * asks.
 */
#include "modes/objective_guards.h"

#include <cmath>
#include <exception>
#include <set>
#include <vector>

#include "server/base/clock.h"
#include "server/combat/voxel_sight.h"
#include "server/host/kelvarn_server.h"
#include "server/players/escape_watch.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn::objective_guards {

namespace {

using Cell = std::array<int, 3>;

constexpr int WATERBED = 239;
constexpr int WATERPLANE = 238;
// Touching geometry must not block the pickup line.
constexpr double PICKUP_LINE_SHRINK = 0.05;
constexpr double FEET_LIFT = 0.4;

bool finite(const GuardPoint& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Outside the map across counts as solid, above it as air, below the waterbed as solid.
bool solid(const world::WorldManager& world, int x, int y, int z) {
    // Treating the outside as solid keeps the pocket search from escaping across the map border.
    if (x < 0 || x > 511 || y < 0 || y > 511) return true;
    if (z < 0) return false;
    if (z >= 240) return true;
    return world.get_solid(x, y, z);
}

int support_of(double surface) {
    // The small addition absorbs rounding errors: a surface of 57.9999999 still gives cell 58,
    // where a plain floor would give 57 and shift every later test by one block.
    return static_cast<int>(std::floor(surface + 0.000001));
}

double round_to(double value, double scale) {
    return std::round(value * scale) / scale;
}

}  // namespace

// A setting that is not finite falls back to the default, and a negative one becomes zero.
double entomb_seconds(const KelvarnServer& server) {
    const double seconds = server.config.objective_entomb_seconds;
    return std::isfinite(seconds) ? std::max(0.0, seconds) : DEFAULT_ENTOMB_SECONDS;
}

bool pickup_line_of_sight(KelvarnServer& server, const Player& player, const GuardPoint& objective,
                          bool player_space, double lift) {
    if (!server.config.objective_pickup_requires_los) return true;
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr || world->map() == nullptr) return true;
    const GuardPoint body = player.position();
    if (!finite(objective) || !finite(body)) return true;
    const double surface = objective[2] + (player_space ? STANDING : 0.0);
    const combat::Point target{objective[0], objective[1], surface - lift};
    // Three start points down the body are tried, since z grows downward, and one clear line is
    // enough. A low wall that hides the feet therefore does not stop a pickup.
    for (const double dz : {0.0, 1.0, STANDING - FEET_LIFT}) {
        const combat::Point from{body[0], body[1], body[2] + dz};
        if (combat::segment_clear(world, from, target, PICKUP_LINE_SHRINK, PICKUP_LINE_SHRINK))
            return true;
    }
    return false;
}

// The map's own lookup is preferred; the world's scan is used without a map or when that lookup
// throws.
int _column_top(world::WorldManager& world, int x, int y) {
    if (const auto* map = world.map()) {
        try {
            return map->get_z(x, y);
        } catch (const std::exception&) {
            // The world's own scan below answers.
        }
    }
    return world._get_surface_z(x, y);
}

// Names the way an objective is stuck, or returns nothing if it is free or the question cannot be
// answered. The tests run from cheap to costly, and the flood search starts only from an open cell
// with support.
std::optional<std::string> ground_objective_trapped(world::WorldManager* world,
                                                    const GuardPoint& position, bool player_space) {
    if (world == nullptr || world->map() == nullptr || !finite(position)) return std::nullopt;
    try {
        const double surface = position[2] + (player_space ? STANDING : 0.0);
        const int x = static_cast<int>(std::floor(position[0]));
        const int y = static_cast<int>(std::floor(position[1]));
        const int support = support_of(surface);
        // The cell directly above the support. A surface at 58.0 has support 58 and occupies cell
        // 57.
        const Cell own{x, y, support - 1};
        if (solid(*world, own[0], own[1], own[2])) return "buried";
        // Two empty cells in a row are needed to call it floating, so a gap of a single block is
        // tolerated.
        if (support < WATERBED && !solid(*world, x, y, support) &&
            !solid(*world, x, y, support + 1))
            return "floating";

        // Many cells of a pocket share a column, so each column's top is looked up once and
        // remembered.
        std::map<std::pair<int, int>, int> tops;
        const auto top_of = [&](int cx, int cy) {
            const auto key = std::make_pair(cx, cy);
            const auto it = tops.find(key);
            if (it != tops.end()) return it->second;
            const int top = _column_top(*world, cx, cy);
            tops.emplace(key, top);
            return top;
        };
        std::set<Cell> seen{own};
        std::vector<Cell> stack{own};
        static constexpr std::array<Cell, 6> STEPS{
            {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
        while (!stack.empty()) {
            // Bounds the work per call. A cavity larger than the budget is treated as free, not as
            // sealed.
            if (static_cast<int>(seen.size()) > POCKET_BUDGET) return std::nullopt;
            const Cell cell = stack.back();
            stack.pop_back();
            // Reaching the top of the map or any cell above its column's highest block means open
            // sky, so the objective has a way out.
            if (cell[2] <= 0) return std::nullopt;
            if (cell[0] >= 0 && cell[0] <= 511 && cell[1] >= 0 && cell[1] <= 511 &&
                cell[2] < top_of(cell[0], cell[1]))
                return std::nullopt;
            for (const Cell& step : STEPS) {
                const Cell next{cell[0] + step[0], cell[1] + step[1], cell[2] + step[2]};
                if (seen.contains(next) || solid(*world, next[0], next[1], next[2])) continue;
                // Marked when pushed and not when visited, so no cell enters the stack twice.
                seen.insert(next);
                stack.push_back(next);
            }
        }
        // The search ran out of cells without finding sky, so solid blocks enclose the pocket on
        // all sides.
        return "sealed";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Finds a new resting place. With an empty support cell the objective drops to the first solid
// block below; with a solid one it goes to the top of the column. If cell 50 is empty and the
// first block below is at 58, the surface becomes 58.
GuardPoint resettle_surface(world::WorldManager& world, const GuardPoint& position,
                            bool player_space) {
    const double surface = position[2] + (player_space ? STANDING : 0.0);
    double x = position[0];
    double y = position[1];
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    const int support = support_of(surface);
    int resting = WATERBED;
    if (!solid(world, cx, cy, support)) {
        bool found = false;
        if (const auto* map = world.map()) {
            try {
                resting = std::min(map->get_z(cx, cy, support), WATERBED);
                found = true;
            } catch (const std::exception&) {
                found = false;
            }
        }
        if (!found) {
            resting = WATERBED;
            // Scans downward by hand when the map gave no answer. If nothing solid turns up,
            // resting stays at the waterbed and the water case below applies.
            for (int z = std::max(support, 0); z <= WATERBED; ++z) {
                if (world.get_solid(cx, cy, z)) {
                    resting = z;
                    break;
                }
            }
        }
    } else {
        resting = _column_top(world, cx, cy);
    }
    double rest_surface = resting;
    // Only the waterbed lies below the water plane, so this column has no dry ground. The anchor
    // replaces x and y too, and the objective may move sideways.
    if (resting > WATERPLANE) {
        const auto anchor = world.dry_surface_anchor(x, y);
        x = anchor[0];
        y = anchor[1];
        rest_surface = anchor[2];
    }
    return {x, y, rest_surface - (player_space ? STANDING : 0.0)};
}

// Measures how long position and view have stayed the same between calls, starting at zero on the
// first one. Entries outlive the call, so a caller passing its own time must use the same clock as
// monotonic_seconds().
double idle_seconds(KelvarnServer& server, const Player& player, std::optional<double> now_) {
    const double now = now_.value_or(monotonic_seconds());
    const GuardPoint raw_position = player.position();
    const GuardPoint raw_orientation = player.orientation();
    if (!finite(raw_position)) return 0.0;
    GuardPoint position{}, orientation{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Rounding hides jitter: 12.341 and 12.344 both become 12.34 and count as standing still.
        position[i] = round_to(raw_position[i], 100.0);
        orientation[i] =
            std::isfinite(raw_orientation[i]) ? round_to(raw_orientation[i], 1000.0) : 0.0;
    }
    auto& book = server._objective_idle;
    const auto it = book.find(player.id);
    // The object is compared as well as the id, so a newcomer who reuses an id does not inherit
    // the idle time of the player before.
    if (it == book.end() || it->second.player.lock().get() != &player ||
        it->second.position != position || it->second.orientation != orientation) {
        ObjectiveIdleEntry entry;
        entry.player = server.players.get(player.id);
        // An object that is not the one in the roster is stored without a link, so the next call
        // finds a mismatch and reports zero again.
        if (entry.player.lock().get() != &player) entry.player.reset();
        entry.position = position;
        entry.orientation = orientation;
        entry.changed_at = now;
        book[player.id] = std::move(entry);
        return 0.0;
    }
    return now - it->second.changed_at;
}

bool presence_eligible(KelvarnServer& server, const Player& player, std::optional<double> now) {
    const double afk = server.config.objective_afk_seconds;
    // A setting of zero or less turns the idle test off. Otherwise reaching the limit already
    // excludes: with 30 seconds configured, 30.0 idle is out and 29.9 still counts.
    if (afk > 0.0 && idle_seconds(server, player, now) >= afk) return false;
    try {
        if (escape_watch::is_flagged(server, player)) return false;
    } catch (const std::exception&) {
        // An unreadable escape watch does not keep a player out.
    }
    return true;
}

// With the setting off the protection is left untouched, and the caller is not told whether it
// ended.
void end_spawn_protection_for_objective(KelvarnServer& server, Player& player) {
    if (!server.config.objective_pickup_ends_spawn_protection) return;
    try {
        player.end_spawn_protection();
    } catch (const std::exception&) {
        // Protection stays; the pickup itself stands.
    }
}

}  // namespace kelvarn::objective_guards
