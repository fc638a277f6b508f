// Owners that change the world as a job of their own: a prefab wall as cover, durable
// deployables near a fight or the mode's job, mining for the discovery rolls, digging into an
// enemy base or a siege target, and re-placing destroyed blocks of the own base. Each gives one
// action (or a look held between swings) or nothing, so the caller moves on. The gameplay side
// validates every placement and swing. Worker owner thread only.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/data/dig_profiles.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

using Cell = nav::CellTriple;

double distance3(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

// Adding half a block puts the point in the middle of the cell, so cell (10, 20, 30) gives (10.5,
// 20.5, 30.5). Flooring that point gives the same cell back, which the ray walks below depend on.
Vector3 centre(const Cell& cell) {
    return {cell[0] + 0.5, cell[1] + 0.5, cell[2] + 0.5};
}

bool holds(const std::vector<int>& loadout, int tool) {
    return std::find(loadout.begin(), loadout.end(), tool) != loadout.end();
}

bool is_zombie_class(int class_id) {
    return class_id == retail::CLASS_ZOMBIE || class_id == retail::CLASS_FAST_ZOMBIE ||
           class_id == retail::CLASS_JUMP_ZOMBIE;
}

// Tests only that the cell is listed and ignores its expiry time. Callers must run drop_expired
// first, or a cell whose time has passed stays excluded.
bool skipped(const std::map<Cell, double>& skip, const Cell& cell) {
    return skip.contains(cell);
}

// The map value is the time at which a cell may be tried again. An entry expiring exactly at `now`
// is removed too.
void drop_expired(std::map<Cell, double>& skip, double now) {
    std::erase_if(skip, [now](const auto& entry) { return entry.second <= now; });
}

// The ring of columns around the bot: distance 1 then distance 2, each by dx then dy.
const std::array<std::pair<int, int>, 24>& mine_ring() {
    static const std::array<std::pair<int, int>, 24> ring = [] {
        std::array<std::pair<int, int>, 24> out{};
        std::size_t i = 0;
        // Only offsets whose larger absolute part equals r pass the test, so each pass yields the
        // border of a square: 8 cells for r = 1 and 16 for r = 2. Together they fill the 24 slots
        // exactly; changing the radius means changing the array size as well.
        for (int r = 1; r <= 2; ++r)
            for (int dx = -r; dx <= r; ++dx)
                for (int dy = -r; dy <= r; ++dy)
                    if (std::max(std::abs(dx), std::abs(dy)) == r) out[i++] = {dx, dy};
        return out;
    }();
    return ring;
}

// Placement limits for one tool. `reach` is the greatest distance from the bot to the point of
// interest, `cooldown` the seconds before the next deployment, `own_limit` the number of live
// pieces one player may own, and `spacing` the distance to keep from another piece of the same
// tool.
struct DeployRow {
    int tool;
    double reach;
    double cooldown;
    int own_limit;
    double spacing;  // 0: none
};

// Row order is priority: _strategic_deploy_intent takes the first row whose tool is in the loadout
// and does not try later rows when that one fails its distance, limit or spacing test.
constexpr std::array<DeployRow, 4> DEPLOY_ROWS{{
    {retail::ROCKET_TURRET_TOOL, 18.0, 24.0, 2, 12.0},
    {retail::RADAR_STATION_TOOL, 22.0, 35.0, 1, 18.0},
    {retail::LANDMINE_TOOL, 10.0, 14.0, 3, 7.0},
    {retail::DISGUISE_TOOL, 45.0, 45.0, 1, 0.0},
}};

}  // namespace

// Counts live pieces of any owner and either team, with the radius itself included. The caller
// uses it to keep the same kind of deployable from clustering.
bool SimpleBotBrain::_deployable_near(const PerceptionFrame& frame, int tool,
                                      const Vector3& position, double radius) {
    for (const EntitySnapshot& entity : frame.entities)
        if (entity.alive && entity.tool_id == tool &&
            distance3(entity.position, position) <= radius)
            return true;
    return false;
}

std::optional<BotIntent> SimpleBotBrain::_prefab_cover_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              _BotState& state,
                                                              const Vector3& towards, double now) {
    // These tests come first because they need neither name filtering nor world queries. A failed
    // attempt leaves next_cover_at alone, so the bot may try again on the next call.
    if (now < state.next_cover_at || !observer.grounded || observer.wade) return std::nullopt;
    if (!holds(observer.loadout, retail::PREFAB_TOOL) || is_zombie_class(observer.class_id))
        return std::nullopt;
    // The prefab policy belongs to the construction layer; without it nothing is suitable.
    if (!prefab_suitable || !prefab_block_count) return std::nullopt;
    // A prefab qualifies when its name contains "wall", the policy accepts it for cover and the
    // bot can pay for it. An unknown block count is read as 9999, which rules the prefab out for
    // anyone carrying fewer blocks than that.
    std::vector<std::string> names;
    for (const std::string& name : observer.prefabs) {
        if (name.find("wall") == std::string::npos || !prefab_suitable(name, "cover")) continue;
        if (prefab_block_count(name).value_or(9999) > observer.blocks) continue;
        names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    // Sorting makes the later pick by player id independent of the order in which the prefabs were
    // listed.
    std::sort(names.begin(), names.end());

    const Vector3& body = observer.position;
    const double dx = towards.x - body.x, dy = towards.y - body.y;
    const double length = std::hypot(dx, dy);
    Vector3 direction;
    // Closer than 0.1 there is no usable heading and the division below would blow up. The id
    // gives a fixed substitute instead: player 3 gets 7.19988 modulo 2 pi, about 0.917 radians, so
    // neighbouring ids face different ways.
    if (length < 0.1) {
        const double angle = std::fmod(observer.player_id * 2.39996, 2.0 * std::numbers::pi);
        direction = {std::cos(angle), std::sin(angle), 0.0};
    } else {
        direction = {dx / length, dy / length, 0.0};
    }
    // The wall goes three blocks ahead at body height. The surface found there may differ from the
    // body's z by at most half a block, which rejects steps, ledges and holes.
    const Vector3 target{body.x + direction.x * 3.0, body.y + direction.y * 3.0, body.z};
    const auto ground =
        world.surface(static_cast<int>(target.x), static_cast<int>(target.y), body.z, 1);
    if (!ground || std::abs(ground->position().z - body.z) > 0.5) return std::nullopt;
    // Checks for a surface three blocks to each side of the target, at right angles to the
    // heading. With the body at (100, 100) and heading (1, 0), the target is (103, 100) and the
    // ends are (103, 103) and (103, 97). One missing end cancels the whole placement.
    for (double side : {1.0, -1.0}) {
        const double ex = target.x - direction.y * 3.0 * side;
        const double ey = target.y + direction.x * 3.0 * side;
        if (!world.surface(static_cast<int>(ex), static_cast<int>(ey), body.z, 1))
            return std::nullopt;
    }
    // Players of both teams block the spot, so the wall is not requested on top of somebody. The
    // observer is left out of this test.
    for (const PlayerSnapshot& other : frame.players)
        if (other.player_id != observer.player_id && other.alive &&
            distance3(other.position, target) < 3.0)
            return std::nullopt;
    // Keeps walls four blocks clear of objectives; team anchors are exempt.
    for (const ObjectiveSnapshot& objective : frame.objectives)
        if (objective.kind != "team_anchor" && distance3(objective.position, target) < 4.0)
            return std::nullopt;

    const std::string& prefab = names[observer.player_id % names.size()];
    // The wait runs from 18 to 26 seconds by player id, so bots that start together drift apart:
    // id 7 gives 7 % 5 = 2 and waits 22 seconds. It starts when the intent is issued, whatever
    // becomes of the placement.
    state.next_cover_at = now + 18.0 + (observer.player_id % 5) * 2.0;
    _IntentArgs args;
    args.movement.crouch = true;
    args.look = LookIntent{target, false, -1, 0, 0.0};
    args.tool_id = retail::PREFAB_TOOL;
    args.action.kind = BotActionKind::PLACE_PREFAB;
    args.action.tool_id = retail::PREFAB_TOOL;
    args.action.position = target;
    args.action.argument = prefab;
    args.action.yaw = std::atan2(direction.y, direction.x);
    args.priority = BotIntentPriority::TRAVERSAL;
    args.debug_goal = target;
    args.debug_role = "fortify_prefab_cover";
    return _intent(frame, std::move(args));
}

// Tries cover first when the directive is to fortify, then a single deployable. A caller that
// already has the mode decision can pass it in; otherwise it is requested here, after the cheap
// timing test.
std::optional<BotIntent> SimpleBotBrain::_strategic_deploy_intent(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state, double now,
    std::optional<ModeBotDecision> decision) {
    if (now < state.next_deploy_at || !observer.grounded) return std::nullopt;
    if (!decision) decision = mode_policy.decide(frame, observer);
    const Vector3& body = observer.position;
    // A failed cover attempt does not end the call: control falls through, and the same decision
    // can still lead to a deployable.
    if (decision && decision->directive == "fortify" &&
        distance3(body, decision->position) <= 14.0) {
        if (auto cover = _prefab_cover_intent(frame, observer, state, decision->position, now))
            return cover;
    }
    Vector3 point;
    std::string role;
    // A live contact outranks the mode's own position. Its expiry is compared with the frame's
    // creation time, not with `now`, because the contact is judged against the snapshot being
    // used.
    if (state.contact_position && frame.created_at < state.contact_until) {
        point = *state.contact_position;
        role = "recent_contact";
    } else if (decision) {
        point = decision->position;
        role = decision->role;
    } else {
        return std::nullopt;
    }
    bool rival_objective = false;
    // A negative team marks an objective that belongs to no side, so it does not count as a
    // rival's. The result only matters for the disguise tool, which is passed over when no rival
    // objective exists.
    for (const ObjectiveSnapshot& objective : frame.objectives)
        if (objective.team >= 0 && objective.team != observer.team) rival_objective = true;
    const DeployRow* row = nullptr;
    for (const DeployRow& candidate : DEPLOY_ROWS) {
        if (!holds(observer.loadout, candidate.tool)) continue;
        if (candidate.tool == retail::DISGUISE_TOOL && !rival_objective) continue;
        row = &candidate;
        break;
    }
    if (row == nullptr) return std::nullopt;
    double reach = row->reach;
    // A mine may answer a recent contact from twice its usual distance, 20 instead of 10, since it
    // is laid at the bot's feet and not at the contact.
    if (row->tool == retail::LANDMINE_TOOL && role == "recent_contact") reach = 20.0;
    // Being too far away sets no delay, so the bot can deploy as soon as it has walked into range.
    // The refusals further down do set one, because those conditions rarely change from one call
    // to the next.
    if (distance3(body, point) > reach) return std::nullopt;
    int owned = 0;
    for (const EntitySnapshot& entity : frame.entities)
        if (entity.alive && entity.tool_id == row->tool && entity.owner_id == observer.player_id)
            ++owned;
    if (owned >= row->own_limit) {
        state.next_deploy_at = now + 8.0;
        return std::nullopt;
    }
    if (row->spacing > 0.0 && _deployable_near(frame, row->tool, body, row->spacing)) {
        state.next_deploy_at = now + 6.0;
        return std::nullopt;
    }
    // The mine goes down where the bot stands, so the explosive check is made for the body
    // position and not for the point of interest.
    if (row->tool == retail::LANDMINE_TOOL &&
        !_explosive_target_safe(frame, observer, body, row->tool, true)) {
        state.next_deploy_at = now + 4.0;
        return std::nullopt;
    }
    state.next_deploy_at = now + row->cooldown;
    _IntentArgs args;
    args.movement.crouch = true;
    args.look = LookIntent{point, false, -1, 0, 0.0};
    args.tool_id = row->tool;
    args.action.kind = BotActionKind::DEPLOY;
    args.action.tool_id = row->tool;
    // The disguise is used on the bot itself and carries no position; the other tools are placed
    // at the body. The yaw below still turns towards the point of interest in both cases.
    if (row->tool != retail::DISGUISE_TOOL) args.action.position = body;
    args.action.face = -1;
    args.action.yaw = std::atan2(point.y - body.y, point.x - body.x);
    args.priority = BotIntentPriority::ROUTINE;
    args.debug_goal = point;
    args.debug_role = "deploy_" + std::to_string(row->tool) + "_" + role;
    return _intent(frame, std::move(args));
}

// The first anchor of the bot's own team settles the answer. With no such anchor in the frame the
// result is false, so mining is not held back.
bool SimpleBotBrain::_near_own_spawn(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    for (const ObjectiveSnapshot& objective : frame.objectives)
        if (objective.kind == "team_anchor" && objective.team == observer.team)
            return _planar_distance(objective.position, observer.position) < _MINE_SPAWN_CLEARANCE;
    return false;
}

// Walks the full `limit` along the direction of `target`, even beyond it, and returns the first
// solid cell with the distance travelled. _first_solid_on_ray differs in that it stops at the
// target.
std::optional<std::pair<Cell, double>> SimpleBotBrain::_first_solid_hit(const Vector3& origin,
                                                                        const Vector3& target,
                                                                        double limit) const {
    const double dx = target.x - origin.x, dy = target.y - origin.y, dz = target.z - origin.z;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (length <= 1e-6) return std::nullopt;
    // Rounding up keeps each step at or below 0.05 blocks: a limit of 3.03 gives 61 steps. The
    // floor of one step keeps the division by n valid for tiny limits.
    const int n = std::max(1, static_cast<int>(std::ceil(limit / 0.05)));
    std::optional<Cell> last;
    for (int i = 1; i <= n; ++i) {
        const double travelled = limit * i / n;
        const Cell cell{static_cast<int>(std::floor(origin.x + dx / length * travelled)),
                        static_cast<int>(std::floor(origin.y + dy / length * travelled)),
                        static_cast<int>(std::floor(origin.z + dz / length * travelled))};
        // Many neighbouring samples fall in the same cell, so the world is asked only when the
        // cell changes.
        if (last && *last == cell) continue;
        last = cell;
        if (world.solid(cell[0], cell[1], cell[2])) return std::pair{cell, travelled};
    }
    return std::nullopt;
}

// Judges every block the swing would remove, not just the one aimed at. A cell is refused if the
// dig pattern touches the bot's own column, which would take the ground from under it, or reaches
// the water level. z grows downwards, hence the >= test. Without a melee tool or a dig profile the
// footprint is unknown and the answer is no.
bool SimpleBotBrain::_mine_cell_is_safe(const PlayerSnapshot& observer, const Cell& cell) {
    const std::optional<int> melee = _melee_tool(observer);
    if (!melee) return false;
    const dig::DigProfile* profile = dig::find_primary_dig_profile(*melee);
    if (profile == nullptr) return false;
    const int x = static_cast<int>(std::floor(observer.position.x));
    const int y = static_cast<int>(std::floor(observer.position.y));
    const int water = retail::Z_ABOVE_WATERPLANE();
    for (const Cell& touched : dig::melee_dig_positions(cell, profile->pattern))
        if ((touched[0] == x && touched[1] == y) || touched[2] >= water) return false;
    return true;
}

std::optional<Cell> SimpleBotBrain::_mine_cell(const PlayerSnapshot& observer, const Vector3& eye,
                                               const std::map<Cell, double>& skip) const {
    const int x = static_cast<int>(std::floor(observer.position.x));
    const int y = static_cast<int>(std::floor(observer.position.y));
    // The row of blocks the bot stands on: a body z of 57.75 gives 60. Aiming at neighbours on
    // this row makes the bot dig around its feet.
    const int support = static_cast<int>(std::lround(observer.position.z + 2.25));
    const auto& ring = mine_ring();
    // Each id starts three places further round the ring, so bots standing together pick different
    // blocks. Player 5 starts at index 15; after eight ids the starts repeat.
    const std::size_t start = static_cast<std::size_t>((observer.player_id * 3) % 24);
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const auto [ox, oy] = ring[(start + k) % ring.size()];
        // The ring cell only gives a direction. What is returned is the first block in the way,
        // since that is the one a swing would strike, so the skip list and the dig footprint are
        // tested on the hit.
        const auto hit = _first_solid_hit(eye, centre({x + ox, y + oy, support}), _MINE_REACH);
        if (!hit || skipped(skip, hit->first)) continue;
        if (_mine_cell_is_safe(observer, hit->first)) return hit->first;
    }
    return std::nullopt;
}

// Keeps digging one remembered cell until it is gone, becomes unsuitable or exhausts the patience
// time, and only then searches again. Looking and holding the tool go on between swings.
std::optional<BotIntent> SimpleBotBrain::_objective_mine_intent(const PerceptionFrame& frame,
                                                                const PlayerSnapshot& observer,
                                                                _BotState& state, double now) {
    const std::optional<int> melee = _melee_tool(observer);
    if (!melee || !observer.grounded || _near_own_spawn(frame, observer)) return std::nullopt;
    drop_expired(state.block_work_skip, now);
    if (state.block_work_cell) {
        const Cell cell = *state.block_work_cell;
        // The bot may have moved or the block may have been dug since the last call, so the
        // remembered cell is checked again before reuse. None of these reasons puts it on the skip
        // list.
        if (skipped(state.block_work_skip, cell) || !world.solid(cell[0], cell[1], cell[2]) ||
            !_mine_cell_is_safe(observer, cell)) {
            state.block_work_cell.reset();
        } else if (now - state.block_work_since > _BLOCK_WORK_PATIENCE) {
            // The block has outlasted the patience time, so it is barred for a while. Without this
            // the search just below could choose the same stubborn block again.
            state.block_work_skip[cell] = now + _BLOCK_WORK_SKIP_SECONDS;
            state.block_work_cell.reset();
        }
    }
    if (!state.block_work_cell) {
        const auto cell = _mine_cell(observer, observer.eye, state.block_work_skip);
        if (!cell) return std::nullopt;
        state.block_work_cell = cell;
        state.block_work_since = now;
    }
    _set_goal(state, std::nullopt, observer.position, now);
    const Vector3 aim = centre(*state.block_work_cell);
    // The small tolerance stops floating-point rounding from delaying a swing by a whole call.
    // next_breach_at is shared with route breaching, so changing between the two jobs does not
    // earn an extra swing.
    const bool due = now + 1e-9 >= state.next_breach_at;
    if (due) state.next_breach_at = now + _melee_swing_interval(melee);
    _IntentArgs args;
    args.movement.crouch = true;
    args.movement.affordance = MovementAffordance::BREACH;
    args.look = LookIntent{aim, false, -1, 0, 0.0};
    args.tool_id = *melee;
    if (due) {
        args.action.kind = BotActionKind::MELEE;
        args.action.tool_id = *melee;
        args.action.position = aim;
    }
    args.priority = BotIntentPriority::ROUTINE;
    args.debug_goal = aim;
    args.debug_role = "diamond_mine_blocks";
    return _intent(frame, std::move(args));
}

Vector3 SimpleBotBrain::_mine_site(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   _BotState& state, double now) {
    const Vector3& body = observer.position;
    if (state.mine_site && now < state.mine_site_until &&
        _planar_distance(body, *state.mine_site) > 1.5)
        return *state.mine_site;
    ++state.mine_site_index;
    // Picks the nearest drop-off with a positive state, so digging drifts towards a place that can
    // be used. With none, the bot heads for (256, 256).
    std::optional<Vector3> dropoff;
    for (const ObjectiveSnapshot& objective : frame.objectives)
        if (objective.kind == "dia_dropoff" && objective.state > 0 &&
            (!dropoff ||
             _planar_distance(body, objective.position) < _planar_distance(body, *dropoff)))
            dropoff = objective.position;
    const Vector3 aim = dropoff ? *dropoff : Vector3{256.0, 256.0, body.z};
    // The fraction lies between 0 and 1 and turns the heading by up to 0.9 radians either way.
    // Player 2 at index 1 gets 1.606, so 0.606, and turns by 0.106 * 1.8, about 0.19 radians.
    const double fan = std::fmod(observer.player_id * 0.618 + state.mine_site_index * 0.37, 1.0);
    const double heading = std::atan2(aim.y - body.y, aim.x - body.x) + (fan - 0.5) * 1.8;
    state.mine_site =
        Vector3{std::clamp(body.x + std::cos(heading) * _MINE_SITE_STEP, 8.0, 503.0),
                std::clamp(body.y + std::sin(heading) * _MINE_SITE_STEP, 8.0, 503.0), body.z};
    state.mine_site_until = now + _MINE_SITE_SECONDS;
    return *state.mine_site;
}

std::optional<Cell> SimpleBotBrain::_first_solid_on_ray(const Vector3& origin,
                                                        const Vector3& target, double limit) const {
    const double dx = target.x - origin.x, dy = target.y - origin.y, dz = target.z - origin.z;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (length < 1e-6) return std::nullopt;
    // The walk ends at the target or at the limit, whichever is nearer, so blocks behind the
    // target are never reported. The offsets stay unnormalised here, which is why t is also
    // divided by the length.
    const double span = std::min(length, limit);
    const int n = std::max(1, static_cast<int>(std::ceil(span / 0.05)));
    std::optional<Cell> last;
    for (int i = 1; i <= n; ++i) {
        const double t = span * i / n / length;
        const Cell cell{static_cast<int>(std::floor(origin.x + dx * t)),
                        static_cast<int>(std::floor(origin.y + dy * t)),
                        static_cast<int>(std::floor(origin.z + dz * t))};
        if (last && *last == cell) continue;
        last = cell;
        if (world.solid(cell[0], cell[1], cell[2])) return cell;
    }
    return std::nullopt;
}

// Gathers the base's cells within reach, nearest first, and returns the block that actually stands
// in the way of the first workable one. That block can be an obstacle that is not part of the
// base.
std::optional<Cell> SimpleBotBrain::_demolish_cell(const Vector3& eye,
                                                   const ObjectiveSnapshot& base,
                                                   const std::map<Cell, double>& skip) const {
    std::vector<Cell> cells;
    for (const VoxelCoordinate& c : base.cells) cells.push_back({c.x, c.y, c.z});
    // Bounds hold min and max for x, y and z in turn, both ends included. Cutting the box to the
    // cube around the eye keeps the loop small however large the base is.
    if (base.bounds.size() == 6) {
        const int reach = static_cast<int>(std::ceil(_DEMOLISH_REACH));
        const Cell at{static_cast<int>(std::floor(eye.x)), static_cast<int>(std::floor(eye.y)),
                      static_cast<int>(std::floor(eye.z))};
        const auto& b = base.bounds;
        for (int x = std::max(b[0], at[0] - reach); x <= std::min(b[1], at[0] + reach); ++x)
            for (int y = std::max(b[2], at[1] - reach); y <= std::min(b[3], at[1] + reach); ++y)
                for (int z = std::max(b[4], at[2] - reach); z <= std::min(b[5], at[2] + reach); ++z)
                    cells.push_back({x, y, z});
    }
    // A cell may be both listed and inside the bounds; sorting first is what lets unique remove
    // such duplicates.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    std::vector<std::pair<double, Cell>> near;
    for (const Cell& cell : cells) {
        const double d = distance3(eye, centre(cell));
        if (d <= _DEMOLISH_REACH && !skipped(skip, cell)) near.emplace_back(d, cell);
    }
    std::sort(near.begin(), near.end());
    // Limits the ray walks to the 48 nearest candidates. The cut comes before the solid test, so
    // empty cells use up places too.
    if (near.size() > 48) near.resize(48);
    for (const auto& [d, cell] : near) {
        if (!world.solid(cell[0], cell[1], cell[2])) continue;
        const auto hit = _first_solid_on_ray(eye, centre(cell), _DEMOLISH_REACH);
        // The blocking cell can differ from the candidate, so the skip list and the reach have to
        // be tested again for it.
        if (hit && !skipped(skip, *hit) && distance3(eye, centre(*hit)) <= _DEMOLISH_REACH)
            return hit;
    }
    return std::nullopt;
}

// Returns the nearest missing block that can be placed now: within reach, empty, joined to
// something solid, free of players and visible from the eye.
std::optional<Cell> SimpleBotBrain::_repair_cell(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& /*observer*/,
                                                 const Vector3& eye, const ObjectiveSnapshot& base,
                                                 const std::map<Cell, double>& skip) const {
    std::vector<std::pair<double, Cell>> ordered;
    for (const VoxelCoordinate& c : base.repair_cells) {
        const Cell cell{c.x, c.y, c.z};
        ordered.emplace_back(distance3(eye, centre(cell)), cell);
    }
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [d, cell] : ordered) {
        if (d > _REPAIR_REACH || skipped(skip, cell)) continue;
        if (world.solid(cell[0], cell[1], cell[2])) continue;
        // A new block needs a solid neighbour on one of its six faces. Outer cells of a hole
        // therefore become available first, and inner ones follow as it fills.
        bool anchored = false;
        for (const auto& [ox, oy, oz] :
             {std::array{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}})
            if (world.solid(cell[0] + ox, cell[1] + oy, cell[2] + oz)) anchored = true;
        if (!anchored) continue;
        const Vector3 mid = centre(cell);
        bool occupied = false;
        for (const PlayerSnapshot& player : frame.players) {
            if (!player.alive || !player.spawned) continue;
            // Negative rise means the player is above the cell, as z grows downwards. A body at z
            // 57.75 blocks cells with centres from 57.25 to 60.95, so rows 57 to 60 in its column.
            // The observer counts as well, which prevents walling itself in.
            const double rise = player.position.z - mid.z;
            if (std::abs(player.position.x - mid.x) < 0.9 &&
                std::abs(player.position.y - mid.y) < 0.9 && rise <= 0.5 && rise >= -3.2)
                occupied = true;
        }
        if (occupied || !world.has_line_of_sight(eye, mid)) continue;
        return cell;
    }
    return std::nullopt;
}

// Serves three jobs through one path: "repair" fills holes in the own base, "siege" digs the
// target of an order carried by this bot, and any other directive digs an opposing base. Unlike
// mining, the cell is chosen afresh on each call, and the remembered one only measures progress.
std::optional<BotIntent> SimpleBotBrain::_objective_block_work_intent(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state, double now,
    const ModeBotDecision& decision) {
    const bool repair = decision.directive == "repair";
    const bool siege = decision.directive == "siege";
    const ObjectiveSnapshot* base = nullptr;
    for (const ObjectiveSnapshot& objective : frame.objectives) {
        if (siege) {
            if (objective.kind == "zombie_order" && objective.carrier_id == observer.player_id &&
                !objective.cells.empty()) {
                base = &objective;
                break;
            }
        } else if (objective.kind == "dem_base" && (objective.team == observer.team) == repair) {
            base = &objective;
            break;
        }
    }
    if (base == nullptr || !observer.grounded) return std::nullopt;
    drop_expired(state.block_work_skip, now);

    std::optional<int> tool;
    std::optional<Cell> cell;
    double cooldown = 0.5;
    if (repair) {
        if (holds(observer.loadout, retail::BLOCK_TOOL) && observer.blocks >= 1) {
            tool = retail::BLOCK_TOOL;
            cell = _repair_cell(frame, observer, observer.eye, *base, state.block_work_skip);
        }
    } else {
        tool = _melee_tool(observer);
        if (tool) {
            cell = _demolish_cell(observer.eye, *base, state.block_work_skip);
            cooldown = _melee_swing_interval(tool);
        }
    }
    if (!tool || !cell) {
        // Forgetting the cell restarts the patience clock, so time spent without a tool or a
        // reachable cell is not charged to the next attempt.
        state.block_work_cell.reset();
        return std::nullopt;
    }
    // The clock restarts whenever the choice changes. If the same cell keeps coming back past the
    // patience time, it is barred and this call gives nothing, leaving the next call to choose
    // another.
    if (state.block_work_cell != cell) {
        state.block_work_cell = cell;
        state.block_work_since = now;
    } else if (now - state.block_work_since > _BLOCK_WORK_PATIENCE) {
        state.block_work_skip[*cell] = now + _BLOCK_WORK_SKIP_SECONDS;
        state.block_work_cell.reset();
        return std::nullopt;
    }
    const std::string role =
        siege ? decision.role : (repair ? "demolition_repair_block" : "demolition_dig_base");
    _set_goal(state, std::nullopt, observer.position, now);
    const Vector3 aim = centre(*cell);
    _IntentArgs args;
    args.tool_id = *tool;
    args.priority = BotIntentPriority::ROUTINE;
    args.debug_goal = aim;
    args.debug_role = role;
    // Between actions the bot keeps its tool and aim but sends no action. It crouches only while
    // digging.
    if (now + 1e-9 < state.next_block_work_at) {
        args.movement.crouch = !repair;
        args.look = LookIntent{aim, false, -1, 0, 0.0};
        return _intent(frame, std::move(args));
    }
    state.next_block_work_at = now + cooldown;
    if (repair) {
        // Building names the cell by its whole-number corner, while melee aims at the centre.
        // Repair therefore uses `at` for both look and action, not `aim`.
        const Vector3 at{static_cast<double>((*cell)[0]), static_cast<double>((*cell)[1]),
                         static_cast<double>((*cell)[2])};
        args.look = LookIntent{at, false, -1, 0, 0.0};
        args.action.kind = BotActionKind::BUILD;
        args.action.tool_id = retail::BLOCK_TOOL;
        args.action.position = at;
    } else {
        args.movement.crouch = true;
        args.movement.affordance = MovementAffordance::BREACH;
        args.look = LookIntent{aim, false, -1, 0, 0.0};
        args.action.kind = BotActionKind::MELEE;
        args.action.tool_id = *tool;
        args.action.position = aim;
    }
    return _intent(frame, std::move(args));
}

}  // namespace kelvarn::bots
