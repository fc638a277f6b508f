/*
 * Turns a client's request to throw or fire a tool into a projectile. The use method checks the
 * tool, has validate_launch test the origin and limit the speed and fuse, checks that the item can
 * be used now, and then spawns and spends it. An implausible origin rejects the launch, while
 * excess speed or fuse is merely cut down to the tool's limit. Those limits come from one table,
 * with defaults for tools that have no row.
 */
#include "server/entities/oriented_actions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/voxel_sight.h"
#include "server/handlers/client_checks.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.oriented_actions");
    return logger;
}

// Used for a tool without a row in the table. The fuse default also fills the rows that have no
// fuse value of their own.
constexpr double DEFAULT_BASE_SPEED = 150.0;
constexpr double DEFAULT_MAX_FUSE = 10.0;

struct LaunchRow {
    double base_speed;
    double max_fuse;
};

const std::map<int, LaunchRow>& LAUNCH_ROWS() {
    // Built on the first call and kept, so retail values that change later do not reach these
    // limits.
    static const std::map<int, LaunchRow> rows{
        {retail::GRENADE_TOOL, {retail::GRENADE_THROW_SPEED(), retail::GRENADE_EXPLOSION_FUSE()}},
        {retail::CLASSIC_GRENADE_TOOL,
         {retail::CLASSIC_GRENADE_THROW_SPEED(), retail::CLASSIC_GRENADE_EXPLOSION_FUSE()}},
        {retail::ANTIPERSONNEL_GRENADE_TOOL,
         {retail::ANTIPERSONNEL_GRENADE_THROW_SPEED(),
          retail::ANTIPERSONNEL_GRENADE_EXPLOSION_FUSE()}},
        {retail::MOLOTOV_TOOL, {retail::MOLOTOV_THROW_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::RPG_TOOL, {retail::ROCKET_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::RPG2_TOOL, {retail::ROCKET2_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::DRILLGUN_TOOL, {retail::DRILL_FLYING_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::UGC_DRILLGUN_TOOL, {retail::UGC_DRILL_FLYING_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::SNOWBLOWER_TOOL, {retail::SNOWBALL_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::UGC_SNOWBLOWER_TOOL, {retail::UGC_SNOWBALL_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::CHEMICALBOMB_TOOL, {50.0, DEFAULT_MAX_FUSE}},
        {retail::GRENADE_LAUNCHER_WEAPON_TOOL,
         {retail::GRENADE_LAUNCHER_PROJECTILE_SPEED(), DEFAULT_MAX_FUSE}},
        {retail::STICKY_GRENADE_TOOL, {50.0, retail::STICKY_GRENADE_STICK_FUSE()}},
        {retail::MINE_LAUNCHER_TOOL, {retail::MINE_LAUNCHER_PROJECTILE_SPEED(), DEFAULT_MAX_FUSE}},
    };
    return rows;
}

bool all_finite(const LaunchVector& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double distance(const LaunchVector& a, const combat::Point& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

double OrientedActionService::max_launch_speed(int tool_id) {
    const auto row = LAUNCH_ROWS().find(tool_id);
    const double base = row == LAUNCH_ROWS().end() ? DEFAULT_BASE_SPEED : row->second.base_speed;
    // The margin leaves room above the tool's nominal speed: a base of 50 allows 95, and the
    // default of 150 allows 245.
    return base * 1.5 + 20.0;
}

double OrientedActionService::max_fuse(int tool_id) {
    const auto row = LAUNCH_ROWS().find(tool_id);
    return row == LAUNCH_ROWS().end() ? DEFAULT_MAX_FUSE : row->second.max_fuse;
}

// Tests where the launch starts, then limits how it flies. No value means the origin is not
// credible or a number is not finite; otherwise the result holds the given position with the
// velocity and fuse brought into range.
std::optional<ValidatedLaunch> OrientedActionService::validate_launch(
    const Player& player, int tool_id, const LaunchVector& position, const LaunchVector& velocity,
    double fuse, std::optional<std::int64_t> loop) const {
    // Comes first because NaN or infinity would spoil the distances, the clamp and the scaling
    // that follow.
    if (!all_finite(position) || !all_finite(velocity) || !std::isfinite(fuse) ||
        !all_finite(player.eye())) {
        return std::nullopt;
    }
    combat::ReferenceEyes eyes = combat::reference_eyes(player, loop);
    std::vector<combat::Point> candidates = eyes.candidates;
    // With no reference eyes to compare against, the player's current eye stands in, so the search
    // below has at least one point.
    if (candidates.empty()) candidates.push_back(player.eye());
    // Eyes found at the label get no extra allowance; otherwise the tolerance grows by the
    // player's lag slack.
    const double slack = eyes.at_label ? 0.0 : combat::lag_slack(player);
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& eye : candidates) nearest = std::min(nearest, distance(position, eye));
    // Written as a negation so that a NaN on either side rejects the launch too.
    if (!(nearest <= LAUNCH_ORIGIN_TOLERANCE + slack)) return std::nullopt;
    // An origin this close to an eye needs no sight test. Farther out, at least one candidate, not
    // necessarily the nearest, must have a clear line to it; this stops launches from behind a
    // wall that are still within the distance tolerance.
    if (nearest > LAUNCH_MUZZLE_RADIUS) {
        const world::WorldManager* world = server_.world_manager.get();
        const bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const auto& eye) {
            return combat::segment_clear(world, eye, position, combat::LOS_SHRINK,
                                         LAUNCH_LOS_END_SHRINK);
        });
        if (!seen) return std::nullopt;
    }
    // A negative fuse becomes 0, and 12 seconds for a tool with the default limit becomes 10.
    ValidatedLaunch launch{position, velocity, std::clamp(fuse, 0.0, max_fuse(tool_id))};
    const double speed = std::hypot(velocity[0], velocity[1], velocity[2]);
    const double limit = max_launch_speed(tool_id);
    if (speed > limit) {
        // All components shrink by the same factor, so the direction is kept: a speed of 190
        // against a limit of 95 halves each one.
        for (double& component : launch.velocity) component *= limit / speed;
    }
    return launch;
}

bool OrientedActionService::use(Player& player, int tool_id, const LaunchVector& position,
                                const LaunchVector& velocity, double fuse,
                                std::optional<std::int64_t> loop) {
    // An unauthorized tool ends here without a report; a launch that fails validation is reported
    // and logged.
    if (!active_tool_authorized(player, tool_id)) return false;
    const auto launch = validate_launch(player, tool_id, position, velocity, fuse, loop);
    if (!launch) {
        report_client_check(server_, &player, "launch_rejected",
                            {{"tool", std::to_string(tool_id)}});
        log().debug("launch of tool %d by %s rejected", tool_id, player.name);
        return false;
    }
    // One reading serves both the check and the later spending, so the two judge the same moment.
    const double now = monotonic_seconds();
    if (!player.can_use_oriented_item(tool_id, now)) return false;
    packets::UseOrientedItem packet;
    packet.loop_count = static_cast<std::int32_t>(server_.loop_count);
    packet.player_id = player.id;
    packet.tool = tool_id;
    // Filled from the validated launch rather than the arguments, so the projectile gets the
    // limited fuse and velocity.
    packet.value = static_cast<float>(launch->fuse);
    packet.position = {static_cast<float>(launch->position[0]),
                       static_cast<float>(launch->position[1]),
                       static_cast<float>(launch->position[2])};
    packet.velocity = {static_cast<float>(launch->velocity[0]),
                       static_cast<float>(launch->velocity[1]),
                       static_cast<float>(launch->velocity[2])};
    if (!server_.spawn_grenade(player, packet)) return false;
    // Spent only once the projectile exists: a malformed use never costs stock.
    if (!player.consume_oriented_item(tool_id, now)) return false;
    // Reached only after a completed use, so a refused attempt costs the player neither disguise
    // nor spawn protection.
    player.disguised = false;
    player.end_spawn_protection();
    return true;
}

}  // namespace kelvarn
