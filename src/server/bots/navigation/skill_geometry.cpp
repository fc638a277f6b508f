/*
 * Stateless geometry and dig arithmetic for locomotion skills, with terrain read through the
 * WorldReader passed in, so an answer holds only until the map changes. Height grows downward: a
 * node is a column plus the solid cell underfoot, and the body fills the cells with smaller z
 * above it. node_of and node_position convert between body positions and nodes, and standable,
 * settled_on and in_water judge where a body is. Dig planning starts from the cells that are still
 * solid, prices the hardest one through cell_health, then multiplies by the number of aims, which
 * dig_aims works out when one blow cannot cover them all.
 */
#include "server/bots/navigation/skill_geometry.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <tuple>

namespace kelvarn::bots {

namespace {

bool listed(std::span<const SkillCell> cells, const SkillCell& cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

}  // namespace

// Order and duplicates carry over from the input, and estimate_swings multiplies by the resulting
// count.
std::vector<SkillCell> solid_cells(const WorldReader& world, std::span<const SkillCell> cells) {
    std::vector<SkillCell> out;
    for (const SkillCell& c : cells) {
        if (world.solid(c[0], c[1], c[2])) out.push_back(c);
    }
    return out;
}

double planar_distance(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

int floor_cell(double v) {
    // Half of the minimum, not the minimum itself, leaves room for callers to subtract small
    // offsets without overflow, and in_map still rejects it.
    if (!std::isfinite(v)) return std::numeric_limits<int>::min() / 2;
    // Converting a double outside int's range is undefined behaviour, so the value is clamped
    // first; flooring keeps negatives in the right cell, -0.2 giving -1 where a plain cast gives
    // 0.
    return static_cast<int>(std::floor(std::clamp(v, -1e9, 1e9)));
}

std::string_view to_string(StepKind kind) {
    switch (kind) {
        case StepKind::WALK:
            return "walk";
        case StepKind::SWIM:
            return "swim";
        case StepKind::STAIR:
            return "stair";
        case StepKind::PILLAR:
            return "pillar";
        case StepKind::BRIDGE:
            return "bridge";
    }
    return "walk";
}

SkillNode node_of(const Vector3& p) {
    // The 0.05 absorbs rounding and a slight hover: a body exactly at node_position of support 100
    // yields 100.05 and floors to 100, where a hair less than 100 would otherwise name cell 99.
    // The cap below keeps a sunken body on the water support.
    const int support = floor_cell(p.z + SUPPORT_OFFSET + 0.05);
    return {floor_cell(p.x), floor_cell(p.y), std::min(SKILL_WATER_SUPPORT_Z, support)};
}

Vector3 node_position(const SkillNode& n) {
    return {n[0] + 0.5, n[1] + 0.5, n[2] - SUPPORT_OFFSET};
}

Vector3 cell_center(const SkillCell& c) {
    return {c[0] + 0.5, c[1] + 0.5, c[2] + 0.5};
}

std::vector<SkillCell> body_cells(const SkillNode& n) {
    // Ordered from the feet upward.
    return {{n[0], n[1], n[2] - 1}, {n[0], n[1], n[2] - 2}, {n[0], n[1], n[2] - 3}};
}

bool in_map(int x, int y) {
    return x >= 0 && x < nav::MAP_SIZE && y >= 0 && y < nav::MAP_SIZE;
}

bool standable(const WorldReader& world, const SkillNode& n) {
    const auto [x, y, s] = n;
    // A support of at least 4 keeps the three cells of body_cells at z 1 or greater.
    if (!in_map(x, y) || s < 4 || s > SKILL_WATER_SUPPORT_Z) return false;
    if (!world.solid(x, y, s)) return false;
    for (int dz = 1; dz <= BODY_CELLS; ++dz) {
        if (world.solid(x, y, s - dz)) return false;
    }
    return true;
}

// Checks bounds only, as does buildable; whether the cell is solid, empty or attached is left to
// the caller.
bool diggable(const SkillCell& c) {
    return in_map(c[0], c[1]) && c[2] >= 1 && c[2] <= MAX_EDIT_Z;
}

bool buildable(const SkillCell& c) {
    return diggable(c);
}

bool face_supported(const WorldReader& world, const SkillCell& c,
                    std::span<const SkillCell> pending, std::span<const SkillCell> ignore) {
    static constexpr int OFFSETS[6][3] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                          {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    for (const auto& o : OFFSETS) {
        const SkillCell n{c[0] + o[0], c[1] + o[1], c[2] + o[2]};
        // Tested first so that ignore wins: a neighbour on both lists, or one solid in the world,
        // lends no support once ignored.
        if (listed(ignore, n)) continue;
        if (listed(pending, n)) return true;
        if (world.solid(n[0], n[1], n[2])) return true;
    }
    return false;
}

double cell_health(const WorldReader& world, const SkillCell& c) {
    try {
        const auto health = world.block_health(c[0], c[1], c[2]);
        if (health && std::isfinite(*health)) return *health;
    } catch (const std::exception&) {
        // A world whose health lookup fails plans with a map block's health.
    }
    return dig::MAP_BLOCK_HEALTH();
}

// Greedy cover: each round takes the aim whose footprint clears the most remaining cells without
// touching a protected one. Every accepted aim clears at least one cell, so the loop ends. Returns
// no plan if a solid required cell is out of bounds, no aim qualifies or the cap is passed;
// nothing solid gives an empty list.
std::optional<std::vector<SkillCell>> dig_aims(const WorldReader& world,
                                               std::span<const SkillCell> required,
                                               std::span<const SkillCell> protected_cells,
                                               const dig::DigProfile& profile) {
    std::vector<SkillCell> remaining = solid_cells(world, required);
    std::vector<SkillCell> aims;
    for (const SkillCell& c : remaining) {
        if (!diggable(c)) return std::nullopt;
    }
    const bool single = profile.pattern == dig::DIG_SINGLE;
    while (!remaining.empty()) {
        std::vector<SkillCell> candidates;
        for (const SkillCell& c : remaining) {
            candidates.push_back(c);
            // Wider patterns may also be centred one cell above or below, which can cover the cell
            // while keeping the footprint off a protected neighbour.
            if (!single) {
                candidates.push_back({c[0], c[1], c[2] - 1});
                candidates.push_back({c[0], c[1], c[2] + 1});
            }
        }
        std::optional<SkillCell> best;
        std::vector<SkillCell> best_footprint;
        std::tuple<int, int, int> best_key{};
        for (const SkillCell& candidate : candidates) {
            if (!diggable(candidate) || !world.solid(candidate[0], candidate[1], candidate[2])) {
                continue;
            }
            auto footprint = dig::melee_dig_positions(candidate, profile.pattern);
            bool touches_protected = false;
            int covered = 0;
            int collateral = 0;
            for (const SkillCell& f : footprint) {
                if (listed(protected_cells, f)) touches_protected = true;
                if (listed(remaining, f)) {
                    ++covered;
                } else if (world.solid(f[0], f[1], f[2])) {
                    ++collateral;
                }
            }
            if (touches_protected || covered == 0) continue;
            // Larger keys win: more cells covered, then less collateral, then the higher cell.
            // Covering 2 with 1 collateral at z 10 gives (2, -1, -10), which beats (2, -1, -11)
            // but loses to (2, 0, -12). Equal keys keep the earlier candidate.
            const std::tuple<int, int, int> key{covered, -collateral, -candidate[2]};
            if (!best || key > best_key) {
                best = candidate;
                best_key = key;
                best_footprint = std::move(footprint);
            }
        }
        if (!best) return std::nullopt;
        aims.push_back(*best);
        std::erase_if(remaining, [&](const SkillCell& c) { return listed(best_footprint, c); });
        if (aims.size() > static_cast<std::size_t>(MAX_DIG_AIMS)) return std::nullopt;
    }
    return aims;
}

std::optional<int> estimate_swings(const WorldReader& world, std::span<const SkillCell> required,
                                   std::span<const SkillCell> protected_cells,
                                   const std::optional<dig::DigProfile>& profile) {
    const std::vector<SkillCell> solid = solid_cells(world, required);
    // Tested before the profile, so an already clear path costs 0 even without a tool.
    if (solid.empty()) return 0;
    // The negated comparison also rejects a NaN damage.
    if (!profile || !(profile->block_damage > 0.0)) return std::nullopt;
    for (const SkillCell& c : solid) {
        if (!diggable(c)) return std::nullopt;
    }
    int per_cell = 0;
    for (const SkillCell& c : solid) {
        // The hardest cell sets the price of every aim, so mixed materials are not underestimated.
        per_cell = std::max(per_cell, profile->swings_for_health(cell_health(world, c)));
    }
    // Shortcut for one aim clearing everything: the middle cell by height is tried, for z 10, 11
    // and 12 the one at 11. If its footprint misses a cell or touches a protected one, the count
    // below decides.
    if (solid.size() == 1 || profile->pattern != dig::DIG_SINGLE) {
        std::vector<SkillCell> by_z = solid;
        std::stable_sort(by_z.begin(), by_z.end(),
                         [](const SkillCell& a, const SkillCell& b) { return a[2] < b[2]; });
        const SkillCell middle = by_z[by_z.size() / 2];
        const auto footprint = dig::melee_dig_positions(middle, profile->pattern);
        const bool covers = std::all_of(solid.begin(), solid.end(),
                                        [&](const SkillCell& c) { return listed(footprint, c); });
        const bool safe = std::none_of(footprint.begin(), footprint.end(), [&](const SkillCell& f) {
            return listed(protected_cells, f);
        });
        if (covers && safe) return per_cell;
    }
    // One aim per cell: three cells whose hardest needs 4 swings cost 12.
    if (profile->pattern == dig::DIG_SINGLE) return static_cast<int>(solid.size()) * per_cell;
    const auto aims = dig_aims(world, solid, protected_cells, *profile);
    if (!aims) return std::nullopt;
    return static_cast<int>(aims->size()) * per_cell;
}

std::optional<SkillCell> first_solid_on_ray(const WorldReader& world, const Vector3& origin,
                                            const Vector3& target, double limit) {
    const Vector3 d{target.x - origin.x, target.y - origin.y, target.z - origin.z};
    const double distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (!(distance > 1e-6) || !std::isfinite(distance)) return std::nullopt;
    // Samples lie 0.1 apart and run 0.6 past the target, so a target on a block's face still
    // reaches into the block. A distance of 2.0 with limit 5 gives 26 samples; the limit caps the
    // overshoot too.
    const int samples =
        std::max(1, static_cast<int>(std::ceil(std::min(distance + 0.6, limit) * 10.0)));
    std::optional<SkillCell> previous;
    for (int i = 1; i <= samples; ++i) {
        // Fraction of the way to the target; it exceeds 1 in the overshoot.
        const double t = i * 0.1 / distance;
        const SkillCell cell{floor_cell(origin.x + d.x * t), floor_cell(origin.y + d.y * t),
                             floor_cell(origin.z + d.z * t)};
        // Neighbouring samples often share a cell, which needs only one solidity query.
        if (previous && *previous == cell) continue;
        previous = cell;
        if (world.solid(cell[0], cell[1], cell[2])) return cell;
    }
    return std::nullopt;
}

bool body_overlaps_column(const Vector3& p, const SkillCell& c, double margin) {
    // Half the body's width plus the margin. With no margin, x 10.5 spans 10.05 to 10.95 and
    // touches column 10 only, while x 10.7 reaches 11.15 and touches 11 as well. Height is
    // ignored.
    const double h = 0.45 + margin;
    return floor_cell(p.x - h) <= c[0] && c[0] <= floor_cell(p.x + h) &&
           floor_cell(p.y - h) <= c[1] && c[1] <= floor_cell(p.y + h);
}

double position_z(const PlayerSnapshot& snapshot) {
    return snapshot.position.z;
}

bool settled_on(const PlayerSnapshot& snapshot, const SkillNode& node, const WorldReader&) {
    const SkillNode body = node_of(snapshot.position);
    if (body[0] != node[0] || body[1] != node[1] || !snapshot.grounded) return false;
    // Positive when the body sits lower than its standing height. The window accepts half a cell
    // above to one cell below, so the support from node_of need not match exactly.
    const double e = snapshot.position.z + SUPPORT_OFFSET - node[2];
    return e >= -0.5 && e <= 1.0;
}

Vector3 toward(const Vector3& position, const Vector3& target, double deadband) {
    const double dx = target.x - position.x;
    const double dy = target.y - position.y;
    const double length = std::hypot(dx, dy);
    // Zero inside the deadband stops a bot from jittering around its target; the second test
    // prevents division by zero when the deadband is negative.
    if (length <= deadband || length <= 0.0) return {};
    return {dx / length, dy / length, 0.0};
}

bool in_water(const WorldReader& world, const PlayerSnapshot& snapshot) {
    if (snapshot.wade) return true;
    const Vector3& p = snapshot.position;
    // Without the wade flag, the body must be no more than 0.6 above its standing height on the
    // water support, and the column must have no solid cell at MAX_EDIT_Z, which rules out low dry
    // ground.
    return p.z >= SKILL_WATER_SUPPORT_Z - SUPPORT_OFFSET - 0.6 &&
           !world.solid(floor_cell(p.x), floor_cell(p.y), MAX_EDIT_Z);
}

}  // namespace kelvarn::bots
