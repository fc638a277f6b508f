/*
 * Carries a body along an AscentPlan, giving back one SkillCommand per update. Each update first
 * moves index_ past the steps the body has completed, then looks for reasons to give up, and then
 * picks the work the current step still needs: digging, laying a floor, pillaring or walking. What
 * is left to do is read from the world every time, so a dig or build counts only once the cell has
 * really changed. Timers such as next_swing_at_, next_build_at_ and jumped_at_ persist between
 * updates and space out the actions. z grows downward throughout, so a smaller z is higher.
 */
#include "server/bots/navigation/locomotion_skill.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "server/bots/navigation/skill_geometry.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

constexpr int BLOCK_TOOL_ID = retail::BLOCK_TOOL;

// A move that changes no terrain; catch_up may skip only such steps, since skipping one with work
// would leave its cells undone.
bool plain(const ClimbStep& step) {
    return (step.kind == StepKind::WALK || step.kind == StepKind::SWIM) && step.dig_cells.empty() &&
           step.build_cells.empty();
}

bool has_work(const ClimbStep& step) {
    return !step.dig_cells.empty() || !step.build_cells.empty();
}

Vector3 column_center(const SkillNode& n) {
    return {n[0] + 0.5, n[1] + 0.5, 0.0};
}

bool solid(const WorldReader& world, const SkillCell& c) {
    return world.solid(c[0], c[1], c[2]);
}

Vector3 cell_point(const SkillCell& c) {
    return {double(c[0]), double(c[1]), double(c[2])};
}

bool contains(const std::vector<SkillCell>& cells, const SkillCell& cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

double distance3(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

}  // namespace

// The inputs of one update plus values derived from them. It holds references, so it must not
// outlive that call. settled means grounded or wading, and body is the node the position maps to.
struct LocomotionSkill::Frame {
    const PlayerSnapshot& snapshot;
    const WorldReader& world;
    double now;
    const ClimbAbilities& abilities;
    SkillNode body;
    bool wading;
    bool settled;
};

LocomotionSkill::LocomotionSkill(AscentPlan plan, std::string purpose, double started_at,
                                 std::int64_t identity, double skill, double reaction,
                                 double step_started_at, bool backwards)
    : plan_(std::move(plan)),
      purpose_(std::move(purpose)),
      started_at_(started_at),
      identity_(identity),
      skill_(skill),
      reaction_(reaction),
      step_started_at_(step_started_at),
      backwards_(backwards) {}

// A repeatable value from 0 to 1, hashed from the identity, the step, the salt and the swing and
// build counters. It stays the same from frame to frame until one of those changes, so a delay or
// look offset does not flicker; the salt keeps separate uses apart.
double LocomotionSkill::jitter(int salt) const {
    std::uint32_t v = 2654435769u;
    for (const std::int64_t value :
         {identity_, std::int64_t(index_), std::int64_t(salt), swings_, builds_}) {
        v = (v ^ static_cast<std::uint32_t>(value)) * 16777619u;
        v ^= v >> 15;
    }
    return double(v % 65536u) / 65535.0;
}

SkillCommand LocomotionSkill::running(const std::string& role) const {
    SkillCommand command;
    command.status = "running";
    command.role = role;
    return command;
}

SkillCommand LocomotionSkill::finished(const std::string& status, const std::string& reason) const {
    SkillCommand command;
    command.status = status;
    command.role = purpose_ + (status == "done" ? ":done" : ":failed");
    command.reason = reason;
    return command;
}

// Arrival needs the body in the destination column and a solid support there, so a step whose
// floor is still missing cannot finish.
bool LocomotionSkill::arrived(const Frame& f, const ClimbStep& step) const {
    const auto& d = step.destination;
    if (f.body[0] != d[0] || f.body[1] != d[1] || !f.world.solid(d[0], d[1], d[2])) return false;
    // e is how far the body is below its nominal standing height on the destination. A settled
    // body may be 0.45 above or 1.0 below it; at water level wading is enough, or being within 0.8
    // either way.
    const double e = f.snapshot.position.z + SUPPORT_OFFSET - d[2];
    if (d[2] >= SKILL_WATER_SUPPORT_Z) return f.wading || std::abs(e) <= 0.8;
    if (f.settled && e >= -0.45 && e <= 1.0) return true;
    // A pillar block line raises the body two levels in one jump: standing on solid ground
    // higher in the same column, it has passed this level too.
    if (step.kind == StepKind::PILLAR && f.settled && f.body[2] < d[2] &&
        f.world.solid(d[0], d[1], f.body[2])) {
        const double above = f.snapshot.position.z + SUPPORT_OFFSET - f.body[2];
        return above >= -0.45 && above <= 1.0;
    }
    return false;
}

// Moves index_ forward when a fast body has crossed several columns between updates. It scans up
// to eight steps and stops at the first that is not plain, the current one included, so work is
// not jumped over.
void LocomotionSkill::catch_up(const Frame& f) {
    if (!f.settled) return;
    const int last = std::min<int>(index_ + 8, static_cast<int>(plan_.steps.size()));
    for (int j = index_; j < last; ++j) {
        const ClimbStep& step = plan_.steps[j];
        if (!plain(step)) return;
        if (j == index_) continue;
        const auto& d = step.destination;
        if (d[0] == f.body[0] && d[1] == f.body[1] && std::abs(d[2] - f.body[2]) <= 1 &&
            f.world.solid(d[0], d[1], d[2])) {
            // index_ lands on the matched step and not after it, leaving arrived to complete it.
            // With index_ 3 and the body on step 5's destination, index_ becomes 5 and update then
            // moves it to 6.
            index_ = j;
            // Zero makes update stamp the step with the current time.
            step_started_at_ = 0.0;
            return;
        }
    }
}

// Allows 3.5 s, plus 2.5 times the swing time of each dig and 1.5 s per built cell. A stair counts
// one extra dig: with two dig cells and 1.5 s per block it gets 3.5 + 3 * 1.5 * 2.5 = 14.75 s.
// Without a tool digs add nothing.
double LocomotionSkill::step_timeout(const ClimbStep& step, const ClimbAbilities& abilities) const {
    const double swing = abilities.dig ? abilities.dig->fire_interval *
                                             std::max(1, abilities.dig->swings_per_block())
                                       : 0.0;
    const double digs = double(step.dig_cells.size()) + (step.kind == StepKind::STAIR ? 1.0 : 0.0);
    return 3.5 + digs * swing * 2.5 + double(step.build_cells.size()) * 1.5;
}

// The order is fixed: completed steps are consumed before the failure checks, so a body that has
// just arrived is not judged against its old step. Then digging comes before the floor, and both
// before the pause, which therefore holds back only pillaring and walking.
SkillCommand LocomotionSkill::update(const PlayerSnapshot& snapshot, const WorldReader& world,
                                     double now, const ClimbAbilities& abilities) {
    const bool wading = snapshot.wade;
    Frame f{snapshot,
            world,
            now,
            abilities,
            node_of(snapshot.position),
            wading,
            snapshot.grounded || wading};
    catch_up(f);
    // Up to three steps can complete in one update; further ones wait for the next.
    for (int pass = 0; pass < 3; ++pass) {
        const ClimbStep* step = current();
        if (!step) return finished("done");
        if (!arrived(f, *step)) break;
        const StepKind finished_kind = step->kind;
        ++index_;
        step_started_at_ = now;
        // Swing and refusal counts belong to one step, so the next one starts with its full
        // allowance.
        attempts_.clear();
        build_attempts_ = 0;
        if (const ClimbStep* next = current();
            next && (has_work(*next) || next->kind != finished_kind)) {
            // The pause is 0.15 to 0.5 of reaction_, for example 0.06 to 0.2 s at a reaction of
            // 0.4. It is set only before a step with work or a change of kind, so plain runs flow
            // on.
            pause_until_ = now + reaction_ * (0.15 + 0.35 * jitter(1));
        }
    }
    const ClimbStep* current_step = current();
    if (!current_step) return finished("done");
    const ClimbStep& step = *current_step;
    if (step_started_at_ <= 0.0) step_started_at_ = now;

    const Vector3& p = snapshot.position;
    // Distance to the nearest of the source and the next six destinations, so a body cutting a
    // corner on a run is not taken for lost.
    double d = planar_distance(p, column_center(step.source));
    const int last = std::min<int>(index_ + 6, static_cast<int>(plan_.steps.size()));
    for (int j = index_; j < last; ++j) {
        d = std::min(d, planar_distance(p, column_center(plan_.steps[j].destination)));
    }
    const bool in_destination =
        f.body[0] == step.destination[0] && f.body[1] == step.destination[1];
    const bool standing = snapshot.grounded && !wading;
    // Levels are compared only while standing dry, because a jump or a swim shifts the body's
    // level for a while. One level off either end is tolerated.
    if ((d > 1.9 && !in_destination) || (standing && std::abs(f.body[2] - step.source[2]) > 1 &&
                                         std::abs(f.body[2] - step.destination[2]) > 1)) {
        return finished("failed", "off_plan");
    }
    // Both supports are above level 237, yet the body is wading more than 1.5 below its standing
    // height on the source: it has dropped into water the step does not pass through.
    if (wading && step.source[2] < 237 && step.destination[2] < 237 &&
        p.z > step.source[2] - SUPPORT_OFFSET + 1.5) {
        return finished("failed", "fell");
    }
    if (now - step_started_at_ > step_timeout(step, abilities)) {
        // Only a timeout records the blocked cell; the other failures here leave it as it was.
        blocked_cell_ = step.destination;
        return finished("failed", "step_timeout");
    }
    const std::string base = std::string(wading || p.z >= 233.7 ? "water_" : "") + purpose_ + ":" +
                             std::string(to_string(step.kind));

    std::vector<SkillCell> remaining;
    for (const SkillCell& c : step.dig_cells) {
        if (solid(world, c)) remaining.push_back(c);
    }
    // The world may have changed since planning, so solid cells in the body's space at the
    // destination are dug even if the plan does not list them. Undiggable ones are left out.
    // Pillars rely on their dig_cells alone.
    if (step.kind != StepKind::PILLAR) {
        std::vector<SkillCell> corridor = body_cells(step.destination);
        if (step.kind == StepKind::STAIR) {
            // On a stair the body rises before it leaves the source column, so the cell four above
            // the source support must be clear too: cell 196 for a support at 200.
            corridor.push_back({step.source[0], step.source[1], step.source[2] - 4});
        }
        for (const SkillCell& c : corridor) {
            if (diggable(c) && solid(world, c) && !contains(remaining, c)) remaining.push_back(c);
        }
    }
    if (!remaining.empty()) return dig(f, step, remaining, base);
    // A pillar's destination is normally still air, and pillar() places it itself while jumping.
    if (step.kind != StepKind::PILLAR && !solid(world, step.destination)) {
        return lay_floor(f, step, base);
    }
    if (now < pause_until_) {
        SkillCommand command = running(base + "_beat");
        command.look = gaze(f, step);
        command.affordance = affordance(step, wading);
        return command;
    }
    if (step.kind == StepKind::PILLAR) return pillar(f, step, base);
    return walk(f, step, base);
}

// Common base of the moving commands. Sneaking is dropped while wading, and the look stays level
// at eye height; several callers replace the look and affordance afterwards.
SkillCommand LocomotionSkill::steer(const Frame& f, const Vector3& target, const std::string& role,
                                    double tolerance, bool sneak) const {
    SkillCommand command = running(role);
    command.direction = toward(f.snapshot.position, target, tolerance);
    command.sneak = sneak && !f.wading;
    command.affordance = f.wading ? MovementAffordance::SWIM : MovementAffordance::WALK;
    command.look = Vector3{target.x, target.y, f.snapshot.eye.z};
    return command;
}

SkillCommand LocomotionSkill::dig(const Frame& f, const ClimbStep& step,
                                  const std::vector<SkillCell>& cells, const std::string& base) {
    if (!f.abilities.dig) return finished("failed", "no_dig_tool");
    const dig::DigProfile& profile = *f.abilities.dig;
    // More than 1.25 from the source column the body walks back first, as the step's digs are
    // planned from there.
    if (planar_distance(f.snapshot.position, column_center(step.source)) > 1.25) {
        return steer(f, node_position(step.source), base + "_align", 0.25, true);
    }
    // Supports no swing may break: where the body stands, where it started and where it is going.
    // For patterns other than the cube the next step's floor is kept too, unless that step is a
    // pillar, which builds its own.
    std::vector<SkillCell> protected_cells{step.source, step.destination, f.body};
    if (profile.pattern != dig::DIG_CUBE) {
        if (index_ + 1 < static_cast<int>(plan_.steps.size())) {
            const ClimbStep& next = plan_.steps[index_ + 1];
            if (next.kind != StepKind::PILLAR) protected_cells.push_back(next.destination);
        }
    }
    const auto aim = visible_aim(f, cells, protected_cells, profile);
    if (!aim) return finished("failed", "dig_unreachable");
    // Allows three swings beyond what the cell's health, taken as at least 9, calls for. If two
    // swings should do, the limit is 5, and the step fails once six have been sent at that cell
    // without clearing it.
    const int limit = profile.swings_for_health(std::max(9.0, cell_health(f.world, *aim))) + 3;
    if (attempts_[*aim] > limit) return finished("failed", "dig_rejected");
    SkillCommand command = running(base + "_dig");
    if (f.now >= next_swing_at_) {
        command.action.kind = BotActionKind::MELEE;
        command.action.tool_id = profile.tool_id;
        command.action.position = cell_center(*aim);
        ++attempts_[*aim];
        ++swings_;
        // The extra delay shrinks with skill: up to 0.054 s at skill 1.0 and 0.114 s at 0.5.
        // swings_ has just gone up, so each swing draws a new value. Between swings the command
        // still holds the look and the tool.
        next_swing_at_ = f.now + std::max(0.05, profile.fire_interval) +
                         (0.03 + 0.12 * (1.2 - skill_)) * jitter(7);
    }
    command.affordance = MovementAffordance::BREACH;
    command.look = cell_center(*aim);
    command.tool_id = profile.tool_id;
    command.secondary = profile.secondary;
    return command;
}

// Picks the cell to swing at in two stages: the best visible cell whose footprint clears something
// still in the way, or else whatever diggable cell blocks the view of the nearest one. No swing is
// chosen whose footprint touches a protected cell.
std::optional<SkillCell> LocomotionSkill::visible_aim(const Frame& f,
                                                      const std::vector<SkillCell>& remaining,
                                                      const std::vector<SkillCell>& protected_cells,
                                                      const dig::DigProfile& profile) const {
    const Vector3& eye = f.snapshot.eye;
    std::vector<SkillCell> pool;
    for (const SkillCell& c : remaining) {
        pool.push_back(c);
        // A wide pattern can clear a wanted cell from the one above or below it, so those
        // neighbours are candidates too. Duplicates do no harm, because an equal key does not
        // replace the best.
        if (profile.pattern != dig::DIG_SINGLE) {
            pool.push_back({c[0], c[1], c[2] - 1});
            pool.push_back({c[0], c[1], c[2] + 1});
        }
    }
    const auto footprint_safe = [&](const std::vector<SkillCell>& footprint) {
        return std::none_of(footprint.begin(), footprint.end(),
                            [&](const SkillCell& c) { return contains(protected_cells, c); });
    };
    std::optional<SkillCell> best;
    std::tuple<int, int, double, SkillCell> best_key{};
    for (const SkillCell& c : pool) {
        if (!solid(f.world, c) || !diggable(c)) continue;
        const auto footprint = dig::melee_dig_positions(c, profile.pattern);
        if (!footprint_safe(footprint)) continue;
        int covered = 0;
        int collateral = 0;
        for (const SkillCell& cell : footprint) {
            if (contains(remaining, cell)) {
                ++covered;
            } else if (solid(f.world, cell)) {
                ++collateral;
            }
        }
        if (covered == 0) continue;
        const double distance = distance3(eye, cell_center(c));
        if (distance > MELEE_REACH) continue;
        if (first_solid_on_ray(f.world, eye, cell_center(c)) != c) continue;
        // Compared in order: most wanted cells covered, least collateral, nearest, then
        // coordinates, so ties always fall the same way. Covering two with one collateral, (2,
        // -1), beats covering one with none, (1, 0).
        const std::tuple<int, int, double, SkillCell> key{covered, -collateral, -distance, c};
        if (!best || key > best_key) {
            best = c;
            best_key = key;
        }
    }
    if (best) return best;
    std::vector<SkillCell> by_distance = remaining;
    std::stable_sort(by_distance.begin(), by_distance.end(),
                     [&](const SkillCell& a, const SkillCell& b) {
                         return distance3(eye, cell_center(a)) < distance3(eye, cell_center(b));
                     });
    // The blocker need not be in the plan or cover a wanted cell; removing it opens the view for a
    // later update.
    for (const SkillCell& c : by_distance) {
        const auto blocker = first_solid_on_ray(f.world, eye, cell_center(c));
        if (!blocker || contains(protected_cells, *blocker) || !diggable(*blocker)) continue;
        if (distance3(eye, cell_center(*blocker)) > MELEE_REACH) continue;
        if (!footprint_safe(dig::melee_dig_positions(*blocker, profile.pattern))) continue;
        return blocker;
    }
    return std::nullopt;
}

// Finds an extra cell to anchor a floor that touches nothing. It must be free, attached by a face
// itself and outside the body's space at both ends of the step. The cell below is tried first,
// then the four sides.
std::optional<SkillCell> LocomotionSkill::support_for(const Frame& f, const ClimbStep& step,
                                                      const SkillCell& floor) const {
    const auto source_body = body_cells(step.source);
    const auto destination_body = body_cells(step.destination);
    const SkillCell options[] = {{floor[0], floor[1], floor[2] + 1},
                                 {floor[0] + 1, floor[1], floor[2]},
                                 {floor[0] - 1, floor[1], floor[2]},
                                 {floor[0], floor[1] + 1, floor[2]},
                                 {floor[0], floor[1] - 1, floor[2]}};
    for (const SkillCell& c : options) {
        if (contains(source_body, c) || contains(destination_body, c)) continue;
        if (!buildable(c) || solid(f.world, c) || !face_supported(f.world, c)) continue;
        return c;
    }
    return std::nullopt;
}

// Counts refused builds, not attempts. The same last action can show up in several snapshots, so
// its time must be newer than the last one handled, or a single refusal would count repeatedly.
void LocomotionSkill::note_build_feedback(const PlayerSnapshot& snapshot) {
    if (snapshot.last_action_kind != "build" && snapshot.last_action_kind != "build_line") return;
    if (!(snapshot.last_action_at > feedback_at_)) return;
    feedback_at_ = snapshot.last_action_at;
    if (!snapshot.last_action_accepted) ++build_attempts_;
}

SkillCommand LocomotionSkill::lay_floor(const Frame& f, const ClimbStep& step,
                                        const std::string& base) {
    if (!f.abilities.can_build || f.abilities.blocks <= 0) return finished("failed", "no_blocks");
    SkillCell floor = step.destination;
    // An unattached floor takes two blocks, hence the wallet check. The support goes down first;
    // once it is solid a later update finds the floor attached and builds it.
    if (!face_supported(f.world, floor)) {
        const auto support = support_for(f, step, floor);
        if (!support || f.abilities.blocks < 2) return finished("failed", "floor_unsupported");
        floor = *support;
    }
    note_build_feedback(f.snapshot);
    if (build_attempts_ > 4) return finished("failed", "build_rejected");
    if (step.kind == StepKind::BRIDGE) return bridge(f, step, floor, base);
    const Vector3& p = f.snapshot.position;
    // In water the body cannot hop clear of the cell, so it backs off to a point a quarter cell
    // from the source centre, on the side away from the floor.
    if (body_overlaps_column(p, floor) && f.wading) {
        Vector3 target = node_position(step.source);
        target.x += 0.25 * (step.source[0] - floor[0]);
        target.y += 0.25 * (step.source[1] - floor[1]);
        SkillCommand command = steer(f, target, base + "_align", 0.1);
        command.affordance = MovementAffordance::SWIM;
        command.look = cell_center(floor);
        command.tool_id = BLOCK_TOOL_ID;
        return command;
    }
    if (body_overlaps_column(p, floor)) {
        SkillCommand command = running(base + "_hop_floor");
        // The block goes in only once the body is more than 2.1 above the floor cell, so that it
        // does not overlap the body. Until then a grounded body jumps, at least 0.32 s after its
        // last jump.
        const bool clear = p.z < floor[2] - 2.1;
        if (clear && f.now >= next_build_at_) {
            command.action.kind = BotActionKind::BUILD;
            command.action.position = cell_point(floor);
            next_build_at_ = f.now + 0.18;
            ++builds_;
        } else if (f.snapshot.grounded && !clear && f.now - jumped_at_ > 0.32) {
            command.jump = true;
            jumped_at_ = f.now;
        }
        command.affordance = MovementAffordance::BUILD_STEP;
        command.look = cell_center(floor);
        command.tool_id = BLOCK_TOOL_ID;
        return command;
    }
    SkillCommand command = running(base + "_floor");
    if (f.now >= next_build_at_) {
        command.action.kind = BotActionKind::BUILD;
        command.action.position = cell_point(floor);
        next_build_at_ = f.now + 0.3 + 0.2 * jitter(11);
        ++builds_;
    }
    command.affordance = MovementAffordance::BUILD_STEP;
    command.look = cell_center(floor);
    command.tool_id = BLOCK_TOOL_ID;
    return command;
}

// Skill 0 gives 2 cells, 0.5 gives 3 and 1.0 gives 4. The wallet caps this, and the result is at
// least 1.
int LocomotionSkill::line_length(const ClimbAbilities& abilities) const {
    const int wanted = 2 + static_cast<int>(std::nearbyint(2.0 * skill_));
    return std::max(1, std::min(wanted, abilities.blocks));
}

// When bridging backwards the gaze points steeply down and a little behind the direction of
// travel; otherwise it rests on the cell itself.
Vector3 LocomotionSkill::bridge_look(const Frame& f, const SkillCell& cell,
                                     const Vector3& travel) const {
    if (!backwards_) return cell_center(cell);
    const Vector3& eye = f.snapshot.eye;
    return {eye.x - travel.x * 0.55, eye.y - travel.y * 0.55, eye.z + 2.4};
}

SkillCommand LocomotionSkill::bridge(const Frame& f, const ClimbStep& step, const SkillCell& floor,
                                     const std::string& base) {
    // The line starts with this step's cell and takes in the following bridge steps until it
    // reaches its length, another kind of step or a cell that is already solid. Steps laid ahead
    // this way then only need walking.
    std::vector<SkillCell> line{floor};
    const int length = line_length(f.abilities);
    for (std::size_t j = index_ + 1;
         j < plan_.steps.size() && static_cast<int>(line.size()) < length; ++j) {
        const ClimbStep& next = plan_.steps[j];
        if (next.kind != StepKind::BRIDGE || next.build_cells.empty()) break;
        const SkillCell& cell = next.build_cells.front();
        if (solid(f.world, cell)) break;
        line.push_back(cell);
    }
    const Vector3 travel{double(step.destination[0] - step.source[0]),
                         double(step.destination[1] - step.source[1]), 0.0};
    const Vector3 look = bridge_look(f, line.front(), travel);
    // Applied on every exit, so recovering, braking and laying all keep the block tool and the
    // same look, whatever steer chose.
    const auto finish = [&](SkillCommand command) {
        command.affordance = MovementAffordance::WALK;
        command.look = look;
        command.tool_id = BLOCK_TOOL_ID;
        return command;
    };
    if (f.body[0] != step.source[0] || f.body[1] != step.source[1]) {
        return finish(steer(f, node_position(step.source), base + "_recover", 0.1, true));
    }
    const Vector3& v = f.snapshot.velocity;
    const double speed = std::hypot(v.x, v.y);
    // Pushes against the current velocity until the body is nearly still, before anything is
    // placed at the edge. The threshold also keeps the division away from zero.
    if (speed > 0.06) {
        SkillCommand command = running(base + "_brake");
        command.direction = {-v.x / speed, -v.y / speed, 0.0};
        return finish(command);
    }
    BotAction action;
    if (f.now >= next_build_at_ && settled_on(f.snapshot, step.source, f.world)) {
        action.kind = BotActionKind::BUILD_LINE;
        action.position = cell_point(line.front());
        action.end_position = cell_point(line.back());
        next_build_at_ = f.now + 0.25 + 0.15 * jitter(13);
        ++builds_;
    }
    // A quarter cell past the source centre towards the gap: from x 10 heading up, 10.75. The body
    // sneaks there while the line is laid.
    const Vector3 edge{step.source[0] + 0.5 + travel.x * 0.25,
                       step.source[1] + 0.5 + travel.y * 0.25, f.snapshot.position.z};
    SkillCommand command = steer(f, edge, base + "_lay", 0.12, true);
    command.crouch = action.kind != BotActionKind::NONE;
    command.action = action;
    return finish(command);
}

// Raises the body one level by jumping in place and putting a block at s - 1 beneath it. It keeps
// steering to the column centre so that it lands on that block.
SkillCommand LocomotionSkill::pillar(const Frame& f, const ClimbStep& step,
                                     const std::string& base) {
    const auto [x, y, s] = step.source;
    const Vector3 look{x + 0.5 + 0.08 * (jitter(17) - 0.5), y + 0.5 + 0.08 * (jitter(19) - 0.5),
                       s - 0.6};
    const Vector3& p = f.snapshot.position;
    const Vector3 centring = toward(p, node_position(step.source), 0.18);
    const auto finish = [&](SkillCommand command) {
        command.direction = centring;
        command.affordance = MovementAffordance::BUILD_STEP;
        command.look = look;
        command.tool_id = BLOCK_TOOL_ID;
        return command;
    };
    const SkillCell floor{x, y, s - 1};
    // The block is in place, so the body only has to come down; arrived then completes the step.
    if (solid(f.world, floor)) return finish(running(base + "_land"));
    if (!f.abilities.can_build || f.abilities.blocks <= 0) return finished("failed", "no_blocks");
    note_build_feedback(f.snapshot);
    if (build_attempts_ > 6) return finished("failed", "build_rejected");
    const bool rising = f.snapshot.velocity.z < 0.02;
    // For a source at 200 the body is clear above z 196.9, or 196.98 while wading. A falling body
    // must still be above 196.4, or it would sink into the cell before the block is there.
    const bool clear = p.z < s - 3 - (f.wading ? 0.02 : 0.1);
    BotAction action;
    if (clear && f.now >= next_build_at_ && (rising || p.z < s - 3.6)) {
        const ClimbStep* next =
            index_ + 1 < static_cast<int>(plan_.steps.size()) ? &plan_.steps[index_ + 1] : nullptr;
        // Two blocks in one jump, at s - 1 and s - 2, when the next step is a pillar without
        // digging. The body must be rising and above s - 4.15, and s - 5 must be free because it
        // is head room on the higher block. arrived accepts the higher landing for both steps.
        const bool double_level = next && next->kind == StepKind::PILLAR &&
                                  next->dig_cells.empty() && f.abilities.blocks >= 2 &&
                                  skill_ >= 0.55 && rising && p.z < s - 4.15 &&
                                  !f.world.solid(x, y, s - 2) && !f.world.solid(x, y, s - 5);
        action.kind = double_level ? BotActionKind::BUILD_LINE : BotActionKind::BUILD;
        action.position = cell_point(floor);
        if (double_level) action.end_position = Vector3{double(x), double(y), double(s - 2)};
        next_build_at_ = f.now + 0.18;
        ++builds_;
    }
    bool jumping = false;
    if (f.settled && !clear && f.now - jumped_at_ > 0.32) {
        jumping = true;
        jumped_at_ = f.now;
    }
    SkillCommand command =
        running(base + (action.kind != BotActionKind::NONE ? "_place" : "_jump"));
    // Wading holds jump in every frame to push up through the water; on land it is a single press
    // with a 0.32 s gap.
    command.jump = jumping || f.wading;
    command.action = action;
    return finish(command);
}

SkillCommand LocomotionSkill::walk(const Frame& f, const ClimbStep& step, const std::string& base) {
    const ClimbStep* run_end = &step;
    bool extended = false;
    if (step.kind == StepKind::WALK || step.kind == StepKind::SWIM) {
        // Up to five following steps of the same kind and level are merged, and the body heads for
        // the end of the run instead of each cell. If it skips columns on the way, catch_up brings
        // index_ along.
        const int last = std::min<int>(index_ + 6, static_cast<int>(plan_.steps.size()));
        for (int j = index_ + 1; j < last; ++j) {
            const ClimbStep& next = plan_.steps[j];
            if (next.kind != step.kind || has_work(next) ||
                next.destination[2] != step.destination[2]) {
                break;
            }
            run_end = &next;
            extended = true;
        }
    }
    const Vector3 target = node_position(run_end->destination);
    const ClimbStep* next =
        index_ + 1 < static_cast<int>(plan_.steps.size()) ? &plan_.steps[index_ + 1] : nullptr;
    const bool work_next = next && (has_work(*next) || next->kind == StepKind::PILLAR);
    const bool arriving = planar_distance(f.snapshot.position, target) < 0.9;
    // Slows down within 0.9 of the target when work or a pillar comes next, so the body does not
    // overshoot where it has to stand. A stair is careful only when it had to build its own floor.
    const bool careful = arriving && ((work_next && step.kind != StepKind::STAIR) ||
                                      (step.kind == StepKind::STAIR && !step.build_cells.empty()));
    SkillCommand command = steer(f, target, base, 0.2, careful && !extended);
    // In water a step up needs a jump. On a stair the jump is a fallback for a body still grounded
    // 1.4 s into the step.
    command.jump =
        (f.wading && step.destination[2] < step.source[2]) ||
        (step.kind == StepKind::STAIR && f.now - step_started_at_ > 1.4 && f.snapshot.grounded);
    command.sprint = !command.sneak &&
                     (step.kind == StepKind::SWIM || (step.kind == StepKind::WALK && extended));
    command.affordance = affordance(step, f.wading);
    command.look = gaze(f, step);
    return command;
}

MovementAffordance LocomotionSkill::affordance(const ClimbStep& step, bool wading) const {
    // Water is tested first, so even a pillar ending at water level counts as swimming. After
    // that, a wading body on any step but a pillar is leaving the water, which calls for a jump.
    if (step.kind == StepKind::SWIM || step.destination[2] >= SKILL_WATER_SUPPORT_Z) {
        return MovementAffordance::SWIM;
    }
    if (wading && step.kind != StepKind::PILLAR) return MovementAffordance::JUMP;
    if (step.kind == StepKind::PILLAR) return MovementAffordance::BUILD_STEP;
    return MovementAffordance::WALK;
}

Vector3 LocomotionSkill::gaze(const Frame& f, const ClimbStep& step) const {
    if (step.kind == StepKind::PILLAR) {
        return {step.source[0] + 0.5, step.source[1] + 0.5, step.source[2] - 0.6};
    }
    const Vector3 travel{double(step.destination[0] - step.source[0]),
                         double(step.destination[1] - step.source[1]), 0.0};
    if (step.kind == StepKind::BRIDGE) {
        if (backwards_) return bridge_look(f, step.destination, travel);
        return {step.destination[0] + 0.5 + travel.x, step.destination[1] + 0.5 + travel.y,
                step.destination[2] + 0.2};
    }
    // Looks two steps ahead, so the view turns before the body does, and stays on the last
    // destination near the end of the plan.
    const std::size_t ahead =
        std::min<std::size_t>(std::size_t(index_) + 2, plan_.steps.size() - 1);
    const SkillNode& n = plan_.steps[ahead].destination;
    return {n[0] + 0.5, n[1] + 0.5, n[2] - 1.6};
}

}  // namespace kelvarn::bots
