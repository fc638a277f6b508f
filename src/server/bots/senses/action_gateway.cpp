/*
 * Turns a BotAction into a call on the server's game services. Control enters through execute,
 * which refuses a player that is not a live, spawned bot in its own roster slot, and dispatch then
 * picks a handler by action kind. A handler checks the action's arguments, makes sure the needed
 * tool is in hand and hands a request to a service, whose answer becomes the result. Explosives
 * and launched projectiles must also pass a geometric test against teammates first. The gateway
 * holds only a server reference, so lasting effects such as the held tool, block colour and
 * reservations live in the player or the server.
 */
#include "server/bots/senses/action_gateway.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <numbers>
#include <stdexcept>
#include <string>

#include "modes/base_mode.h"
#include "modes/demolition_mode.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "server/combat/combat_system.h"
#include "server/combat/projectiles.h"
#include "server/data/game_rules.h"
#include "server/data/weapons.h"
#include "server/entities/deployable_actions.h"
#include "server/entities/deployable_stock.h"
#include "server/entities/entity_behaviors.h"
#include "server/entities/oriented_actions.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/construction_safety.h"
#include "server/world/prefab_actions.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

constexpr int RPG_TOOL = 12;
constexpr int RPG2_TOOL = 13;
constexpr int DYNAMITE_TOOL = 21;
constexpr int LANDMINE_TOOL = 20;
constexpr int C4_TOOL = 59;
constexpr int RADAR_TOOL = 56;
constexpr int MEDPACK_TOOL = 51;
constexpr int MG_TOOL = 15;
constexpr int ROCKET_TURRET_TOOL = 16;
constexpr int DISGUISE_TOOL = 64;
// Tool ids that prefab() accepts. An action naming another tool is refused before the tool in hand
// changes.
constexpr std::array<int, 5> PREFAB_TOOLS{23, 28, 22, 41, 42};
// Entity types that explosive_gate looks at. An entity must also carry an ExplosiveCharge behavior
// with a positive blast radius to count.
constexpr std::array<int, 3> LIVE_CHARGE_TYPES{9, 10, 38};

// Checking the length covers bad components too: a NaN or infinite x, y or z makes the length
// non-finite. Vectors of length 1e-6 or less give none, so callers never divide by nearly zero.
std::optional<Vector3> normalised(double x, double y, double z) {
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(length) || length <= 1e-6) return std::nullopt;
    return Vector3{x / length, y / length, z / length};
}

bool finite(const Vector3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

double distance_squared(const Vector3& a, const Vector3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

Vector3 eye_of(const Player& player) {
    return {player.eye_x, player.eye_y, player.eye_z};
}

// All three coordinates must round to a cell; one bad coordinate rejects the whole position, so
// callers never see a partly valid cell.
std::optional<std::array<int, 3>> cell_of(const Vector3& position) {
    const auto x = round_cell(position.x);
    const auto y = round_cell(position.y);
    const auto z = round_cell(position.z);
    if (!x || !y || !z) return std::nullopt;
    return std::array<int, 3>{*x, *y, *z};
}

}  // namespace

// Scans the table in order and returns the first match as a pointer into it, so the caller must
// not free it. fire() uses a null result to tell that the held tool is no firearm.
const weapons::WeaponProfile* hitscan_weapon_profile(int tool_id) {
    for (const weapons::WeaponProfile& profile : weapons::WEAPON_PROFILES())
        if (profile.tool_id == tool_id) return &profile;
    return nullptr;
}

// This table also decides which tools oriented() accepts, because a tool with no speed here is
// refused there. A new launchable tool therefore needs a case here as well as a projectile spec.
std::optional<double> oriented_launch_speed(int tool_id) {
    switch (tool_id) {
        case 11:
            return 50.0;
        case 31:
            return 35.0;
        case 32:
            return 50.0;
        case 33:
            return 40.0;
        case RPG_TOOL:
            return 75.0;
        case RPG2_TOOL:
            return 150.0;
        case 14:
            return 40.0;
        case 29:
            return 50.0;
        case 54:
            return 40.0;
        case 55:
            return 75.0;
        case 57:
            return 50.0;
        case 58:
            return 75.0;
        default:
            return std::nullopt;
    }
}

// The zero for other tools makes explosive_gate refuse them, so a new explosive needs its own case
// here before it can be placed through that gate.
double charge_radius(int tool_id) {
    switch (tool_id) {
        case DYNAMITE_TOOL:
            return DYNAMITE_CHARGE_RADIUS;
        case LANDMINE_TOOL:
            return LANDMINE_CHARGE_RADIUS;
        case C4_TOOL:
            return C4_CHARGE_RADIUS;
        default:
            return 0.0;
    }
}

// The arithmetic is unsigned so that large ticks wrap instead of overflowing, and the mask keeps
// the low 31 bits so the int is never negative. For tick 2 and id 1 the sum is 2207042835, which
// gives seed 59559187. The same tick and id give the same seed.
int bot_shot_seed(std::int64_t tick, int player_id) {
    const std::uint64_t value = static_cast<std::uint64_t>(tick) * 1103515245ull +
                                static_cast<std::uint64_t>(player_id) * 12345ull;
    return static_cast<int>(value & 0x7FFFFFFFull);
}

// The 1.0e9 bound lies below the largest 32-bit int, so the cast cannot overflow. Ties go to the
// even cell: 2.5 gives 2 and 3.5 gives 4.
std::optional<int> round_cell(double value) {
    if (!std::isfinite(value) || std::abs(value) > 1.0e9) return std::nullopt;
    return static_cast<int>(std::nearbyint(value));  // the default mode rounds ties to even
}

// The mask wraps negative and full turns into 0..3: a yaw of -pi/2 rounds to -1 and becomes 3, and
// 2 pi rounds to 4 and becomes 0. The yaw must be finite, which prefab() checks before calling.
int prefab_quarter_turn(double yaw) {
    return static_cast<int>(std::nearbyint(yaw / (std::numbers::pi / 2.0))) & 3;
}

// Compares addresses rather than ids, so a Player object that no longer holds its slot is refused
// even when another player now has the same id.
bool BotActionGateway::owns_live_slot(const Player& player) const {
    return server_.players.get(player.id).get() == &player;
}

// Reads the tool back after set_tool, so success means that the player really holds it. The change
// is not undone when a later step of the same action is refused.
bool BotActionGateway::select_tool(Player& player, int tool_id) {
    if (std::find(player.loadout.begin(), player.loadout.end(), tool_id) == player.loadout.end())
        return false;
    if (!get_rules(server_.config).is_tool_enabled(tool_id)) return false;
    player.set_tool(tool_id, true);
    return player.tool == tool_id;
}

// The state checks run before the try block and fail quietly; only exceptions raised while
// carrying out the action are logged.
bool BotActionGateway::execute(Player& player, const BotAction& action) {
    if (!player.is_bot || !owns_live_slot(player) || !player.alive || !player.spawned) return false;
    try {
        return dispatch(player, action);
    } catch (...) {
        // Whatever a service or a mode hook throws, the action fails closed.
        log().exception(std::current_exception(),
                        "Bot action failed closed: player=%s kind=%s tool=%s", player.id,
                        to_string(action.kind), action.tool_id);
        return false;
    }
}

bool BotActionGateway::dispatch(Player& player, const BotAction& action) {
    switch (action.kind) {
        case BotActionKind::FIRE:
            // A negative tool id means the tool already in hand is used. MELEE below has no such
            // shortcut and must select its tool.
            if (action.tool_id >= 0 && !select_tool(player, action.tool_id)) return false;
            return fire(player);
        case BotActionKind::RELOAD:
            if (action.tool_id >= 0 && !select_tool(player, action.tool_id)) return false;
            return get_combat_system(server_).handle_weapon_reload(player);
        case BotActionKind::MELEE:
            if (!select_tool(player, action.tool_id)) return false;
            return fire(player);
        case BotActionKind::BUILD:
            return build(player, action);
        case BotActionKind::BUILD_LINE:
            return build_line(player, action);
        case BotActionKind::PLACE_PREFAB:
            return prefab(player, action);
        case BotActionKind::DEPLOY:
            return deploy(player, action);
        case BotActionKind::ORIENTED:
            return oriented(player, action);
        default:
            return false;
    }
}

// A player who has not built yet has no time stamp and is ready at once. Both build and build_line
// ask this before touching the tool, so a bot that is too early keeps what it holds.
bool BotActionGateway::block_cadence_ready(const Player& player) const {
    if (!player._last_block_build_at) return true;
    return monotonic_seconds() - *player._last_block_build_at >= MIN_BLOCK_INTERVAL;
}

// Reads a hex colour from an argument such as "rgb:FF8000". Anything malformed, a colour already
// in use or a disabled colour rule leaves the colour as it is, and the build goes on regardless
// because nothing is returned.
void BotActionGateway::apply_palette(Player& player, const BotAction& action) {
    if (!action.argument.starts_with("rgb:")) return;
    const std::string digits = action.argument.substr(4);
    std::uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The parse must consume every digit, so "rgb:12G" is rejected although 12 alone would parse.
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return;
    // Only the low 24 bits count, so 1FF8000 becomes FF8000.
    value &= 0xFFFFFFu;
    if (!get_rules(server_.config).enabled("RULE_ENABLE_COLOUR_PICKER")) return;
    if ((player.block_color & 0xFFFFFFu) == value) return;
    player.set_color(value);
    // The colour is already set on the player at this point, so an error while relaying it is only
    // logged and does not stop the build.
    try {
        const PlayerPtr shared = server_.players.get(player.id);
        if (shared) _relay_color(server_, shared);
    } catch (const std::exception& error) {
        log().debug("bot palette relay failed");
    }
}

// True when the cell is listed among the destroyed cells of the player's own team in demolition
// mode. The cast gives null for another mode or for no mode at all, and the mode code is compared
// without regard to case.
bool BotActionGateway::objective_repair(const Player& player, int x, int y, int z) const {
    const auto* mode = dynamic_cast<const DemolitionMode*>(server_.mode.get());
    if (mode == nullptr || text::to_lower(mode->mode_code) != "dem") return false;
    auto found = mode->destroyed_cells.find(player.team);
    return found != mode->destroyed_cells.end() && found->second.contains({x, y, z});
}

bool BotActionGateway::build(Player& player, const BotAction& action) {
    if (!action.position || !block_cadence_ready(player)) return false;
    if (!select_tool(player, retail::BLOCK_TOOL)) return false;
    const auto cell = cell_of(*action.position);
    if (!cell) return false;
    apply_palette(player, action);
    std::optional<std::int64_t> token;
    // Repairing an objective cell skips the reservation. Any other cell must be reserved first
    // when a construction service exists, and a reservation without a token ends the build before
    // combat sees it.
    if (!objective_repair(player, (*cell)[0], (*cell)[1], (*cell)[2]) && server_.construction) {
        token = server_.construction->reserve_construction(player.id, player.team, {*cell}).first;
        if (!token) return false;
    }
    packets::BlockBuild request;
    request.loop_count = static_cast<std::int32_t>(server_.loop_count);
    request.player_id = player.id;
    request.x = (*cell)[0];
    request.y = (*cell)[1];
    request.z = (*cell)[2];
    request.block_type = 0;
    const bool accepted = get_combat_system(server_).handle_block_build(player, request);
    // A refused build gives its reservation back, since otherwise the cell would stay claimed for
    // a block that was not placed.
    if (!accepted && server_.construction) server_.construction->release(token);
    return accepted;
}

bool BotActionGateway::build_line(Player& player, const BotAction& action) {
    if (!action.position || !action.end_position || !block_cadence_ready(player)) return false;
    if (!select_tool(player, retail::BLOCK_TOOL)) return false;
    const auto a = cell_of(*action.position);
    const auto b = cell_of(*action.end_position);
    if (!a || !b) return false;
    apply_palette(player, action);
    // The cells are worked out here only to check the length and to reserve them; the request
    // carries just the two end points. Unlike build, a line makes no exception for objective
    // repairs.
    const std::vector<combat::CellIndex> line = CombatSystem::block_line_cells(*a, *b);
    if (line.empty() || line.size() > static_cast<std::size_t>(BLOCK_LINE_MAX_CELLS)) return false;
    std::optional<std::int64_t> token;
    if (server_.construction) {
        std::vector<ConstructionCell> cells(line.begin(), line.end());
        // The whole line is reserved in one call under one token, so a single release below
        // returns all of it.
        token = server_.construction->reserve_construction(player.id, player.team, cells).first;
        if (!token) return false;
    }
    packets::BlockLine request;
    request.loop_count = static_cast<std::int32_t>(server_.loop_count);
    request.player_id = player.id;
    request.x1 = (*a)[0];
    request.y1 = (*a)[1];
    request.z1 = (*a)[2];
    request.x2 = (*b)[0];
    request.y2 = (*b)[1];
    request.z2 = (*b)[2];
    const bool accepted = get_combat_system(server_).handle_block_line(player, request);
    if (!accepted && server_.construction) server_.construction->release(token);
    return accepted;
}

bool BotActionGateway::prefab(Player& player, const BotAction& action) {
    if (!action.position || action.argument.empty()) return false;
    if (std::find(PREFAB_TOOLS.begin(), PREFAB_TOOLS.end(), action.tool_id) == PREFAB_TOOLS.end())
        return false;
    if (!select_tool(player, action.tool_id) || !server_.prefab_actions) return false;
    // Must come before the quarter turn, because converting a NaN or infinite value to an integer
    // is undefined.
    if (!std::isfinite(action.yaw)) return false;
    const int quarter = prefab_quarter_turn(action.yaw);
    const std::uint32_t colour = player.block_color;
    // Splits the packed colour into red, green and blue: FF8000 becomes 255, 128, 0. The action's
    // argument names the prefab here, so the colour is whatever the player already has.
    const prefabs::PrefabColor rgb{static_cast<int>((colour >> 16) & 0xFF),
                                   static_cast<int>((colour >> 8) & 0xFF),
                                   static_cast<int>(colour & 0xFF)};
    const std::array<double, 3> at{action.position->x, action.position->y, action.position->z};
    return server_.prefab_actions->place(player, action.argument, at, quarter, 0, 0, rgb,
                                         server_.loop_count, true);
}

// Refuses a spot where the new blast could reach a living teammate or overlap another charge. The
// acting bot itself is not tested. A teammate or charge with a non-finite position also refuses,
// since its distance cannot be known.
bool BotActionGateway::explosive_gate(const Player& player, int tool_id,
                                      const Vector3& position) const {
    if (!finite(position)) return false;
    const double r = charge_radius(tool_id);
    if (r <= 0.0) return false;
    for (const PlayerPtr& other : server_.players) {
        if (!other || other.get() == &player || other->team != player.team) continue;
        if (!other->alive || !other->spawned) continue;
        const Vector3 at{other->x, other->y, other->z};
        // The margin is 1.5 blocks beyond the radius: dynamite with radius 8 needs every living
        // teammate more than 9.5 blocks away. Squared distances avoid the square root.
        if (!finite(at) || distance_squared(at, position) <= (r + 1.5) * (r + 1.5)) return false;
    }
    for (const MapEntityPtr& entity : server_.entity_registry.all()) {
        if (!entity || !entity->alive) continue;
        if (std::find(LIVE_CHARGE_TYPES.begin(), LIVE_CHARGE_TYPES.end(), entity->type) ==
            LIVE_CHARGE_TYPES.end())
            continue;
        const auto* charge = dynamic_cast<const ExplosiveCharge*>(entity->behavior.get());
        if (charge == nullptr || charge->blast_radius <= 0.0) continue;
        const Vector3 at{entity->x, entity->y, entity->z};
        // Both radii plus one block must fit between the charges, so radius 8 next to a charge of
        // radius 8 needs more than 17 blocks.
        const double reach = r + charge->blast_radius + 1.0;
        if (!finite(at) || distance_squared(at, position) <= reach * reach) return false;
    }
    return true;
}

bool BotActionGateway::deploy(Player& player, const BotAction& action) {
    if (!select_tool(player, action.tool_id)) return false;
    DeployableActionService* service = server_.deployable_actions.get();
    if (service == nullptr) return false;
    // The disguise needs no place in the world, so it is handled before the position check.
    if (action.tool_id == DISGUISE_TOOL) return service->set_disguise(player, true);
    if (!action.position) return false;
    const Vector3& p = *action.position;
    if (action.tool_id == DYNAMITE_TOOL || action.tool_id == LANDMINE_TOOL ||
        action.tool_id == C4_TOOL) {
        if (!explosive_gate(player, action.tool_id, p)) return false;
    }
    const DeployPosition at{p.x, p.y, p.z};
    switch (action.tool_id) {
        case DYNAMITE_TOOL:
            return service->place_dynamite(player, at);
        case LANDMINE_TOOL:
            return service->place_landmine(player, at);
        case C4_TOOL:
            return service->place_c4(player, at, action.face);
        case RADAR_TOOL:
            return service->place_radar(player, at);
        case MEDPACK_TOOL:
            // A face outside 0..5 is replaced by 4 instead of refusing the medpack.
            return service->place_medpack(player, at,
                                          action.face >= 0 && action.face <= 5 ? action.face : 4);
        case MG_TOOL:
            return service->place_machine_gun(player, at, action.yaw);
        case ROCKET_TURRET_TOOL:
            return service->place_rocket_turret(player, at, action.yaw);
        default:
            return false;
    }
}

bool BotActionGateway::launch_lane_clear(const Player& player, const Vector3& eye, const Vector3& d,
                                         double blast, const std::optional<Vector3>& target) const {
    const world::WorldManager* world = server_.world_manager.get();
    if (world != nullptr) {
        // Terrain within the blast radius plus three blocks along the facing refuses the launch,
        // as the projectile could burst close to the shooter. A blast of 5 needs 8 clear blocks.
        if (world->raycast(eye.x, eye.y, eye.z, d.x, d.y, d.z, blast + 3.0)) return false;
    }
    if (target) {
        if (!finite(*target)) return false;
        const double distance = std::sqrt(distance_squared(eye, *target));
        // A direct target needs a world to test against and must lie beyond the same margin.
        if (distance <= blast + 3.0 || world == nullptr) return false;
        const auto toward = normalised(target->x - eye.x, target->y - eye.y, target->z - eye.z);
        if (!toward) return false;
        // The ray stops one block short of the target, so terrain right at the target does not
        // count as an obstacle.
        if (world->raycast(eye.x, eye.y, eye.z, toward->x, toward->y, toward->z,
                           std::max(0.0, distance - 1.0)))
            return false;
    }
    for (const PlayerPtr& other : server_.players) {
        if (!other || other.get() == &player || other->team != player.team) continue;
        if (!other->alive || !other->spawned) continue;
        const Vector3 mate = eye_of(*other);
        if (!finite(mate)) return false;
        const Vector3 rel{mate.x - eye.x, mate.y - eye.y, mate.z - eye.z};
        // Projects the teammate's eye onto the facing; d must be a unit vector for this to be a
        // distance in blocks. Teammates behind, closer than 0.75 or 96 and more blocks ahead are
        // passed over.
        const double along = rel.x * d.x + rel.y * d.y + rel.z * d.z;
        if (!(along > 0.75 && along < 96.0)) continue;
        const Vector3 on_line{eye.x + d.x * along, eye.y + d.y * along, eye.z + d.z * along};
        // A teammate 10 blocks ahead and 1 to the side has a squared offset of 1, below 3.0625,
        // and blocks the launch; at 2 blocks to the side the offset is 4 and this test passes.
        if (distance_squared(mate, on_line) <= 1.75 * 1.75) return false;
        if (target && distance_squared(mate, *target) <= (blast + 1.5) * (blast + 1.5))
            return false;
    }
    return true;
}

bool BotActionGateway::oriented(Player& player, const BotAction& action) {
    const std::optional<double> speed = oriented_launch_speed(action.tool_id);
    if (!speed) return false;
    const auto d = normalised(player.o_x, player.o_y, player.o_z);
    if (!d) return false;
    const auto& specs = projectiles::PROJECTILE_SPECS();
    const auto spec = specs.find(action.tool_id);
    if (spec == specs.end() || !spec->second) return false;
    // Only the two RPG tools use end_position as a direct target; other tools get just the checks
    // along the facing.
    const std::optional<Vector3> target = action.tool_id == RPG_TOOL || action.tool_id == RPG2_TOOL
                                              ? action.end_position
                                              : std::nullopt;
    const Vector3 eye = eye_of(player);
    // The lane is checked before the tool is selected, so a blocked launch leaves the bot's
    // current tool in hand.
    if (!launch_lane_clear(player, eye, *d, spec->second->blast_radius, target)) return false;
    if (!select_tool(player, action.tool_id) || !server_.oriented_actions) return false;
    // The projectile starts 0.6 blocks ahead of the eye and inherits 35 percent of the player's
    // velocity. At speed 75 facing along x with vx 10, the x velocity is 78.5.
    const LaunchVector position{eye.x + d->x * 0.6, eye.y + d->y * 0.6, eye.z + d->z * 0.6};
    const LaunchVector velocity{d->x * *speed + player.vx * 0.35, d->y * *speed + player.vy * 0.35,
                                d->z * *speed + player.vz * 0.35};
    const std::string& behavior = spec->second->behavior;
    // Projectiles that act on contact, deploy or stick get no fuse; other behaviors get 2.5.
    const double fuse =
        behavior == "contact" || behavior == "deploy" || behavior == "stick" ? 0.0 : 2.5;
    return server_.oriented_actions->use(player, action.tool_id, position, velocity, fuse);
}

// Shoots with whatever the player holds, so the tool must be selected beforehand, as dispatch
// does. Origin and direction come from the player's current eye and orientation, not from the
// action, so aiming must happen earlier.
bool BotActionGateway::fire(Player& player) {
    if (hitscan_weapon_profile(player.tool) == nullptr && !player.is_spade_tool()) return false;
    const auto aim = normalised(player.o_x, player.o_y, player.o_z);
    if (!aim) return false;
    packets::ShootPacket request;
    request.loop_count = static_cast<std::int32_t>(server_.loop_count);
    request.shooter_id = player.id;
    request.shot_on_world_update = 0;
    request.x = static_cast<float>(player.eye_x);
    request.y = static_cast<float>(player.eye_y);
    request.z = static_cast<float>(player.eye_z);
    request.ori_x = static_cast<float>(aim->x);
    request.ori_y = static_cast<float>(aim->y);
    request.ori_z = static_cast<float>(aim->z);
    request.damage = 0;
    request.penetration = 0;
    request.affect_shooter = false;
    request.secondary = player.input.secondary_fire;
    request.seed = bot_shot_seed(server_.loop_count, player.id);
    try {
        return get_combat_system(server_).handle_shot(player, request);
    } catch (const std::invalid_argument& error) {
        log().exception(error, "Rejected malformed bot fire action for id=%s", player.id);
        return false;
    } catch (const std::out_of_range& error) {
        log().exception(error, "Rejected malformed bot fire action for id=%s", player.id);
        return false;
    }
}

}  // namespace kelvarn::bots
