// Deployables and other world items: the placement family (1, 87 to 92), C4 detonation (93),
// disguise (95), the use key (86), flare blocks (104), the block sucker (94), thrown and fired
// items (10) and the objective drop (71). The placements, detonation and disguise belong to the
// deployable service; the flare block and the block sucker are decided here.

#include "server/handlers/deployable_handlers.h"
#include "server/handlers/client_rates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/combat/voxel_sight.h"
#include "server/data/weapons.h"
#include "server/entities/deployable_actions.h"
#include "server/entities/entity_registry.h"
#include "server/entities/flare_blocks.h"
#include "server/entities/machine_gun.h"
#include "server/entities/oriented_actions.h"
#include "server/entities/pickups.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/presentation/hud_packets.h"
#include "server/session/connection.h"
#include "server/session/runtime_decoders.h"
#include "server/world/prefabs.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/retail_constants.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.deployable_handlers");
    return logger;
}

// A packet whose authority does not run on this server ends here; DEBUG shows why.
void drop_without(const Player& player, std::string_view packet, std::string_view authority) {
    log().debug("%s from %s dropped: no %s", packet, player.name, authority);
}

// --- block sucker state ------------------------------------------------------------------------

// The block sucker state belongs on the player record, which does not hold it yet. Until it does
// it lives here, one table per event-loop thread (a server and its handlers live on one), keyed
// by the player object (a reused id never inherits a departed player's state) and bounded: when
// full, entries of departed players go first.
constexpr std::size_t BLOCK_SUCKER_STATE_LIMIT = 1024;

using BlockSuckerStates = std::map<std::weak_ptr<Player>, BlockSuckerState, std::owner_less<>>;

BlockSuckerStates& block_sucker_states() {
    thread_local BlockSuckerStates states;
    return states;
}

// The player's state, or null when the table holds only live players and is full.
BlockSuckerState* block_sucker_state_of(const PlayerPtr& player) {
    BlockSuckerStates& states = block_sucker_states();
    // The weak pointer is ordered by its control block (owner_less), so an entry keeps its place
    // in the map after the player object is gone, and the table never keeps a departed player
    // alive.
    const std::weak_ptr<Player> key = player;
    if (auto found = states.find(key); found != states.end()) return &found->second;
    // A known player has already returned above, so a full table only turns away new ones. The
    // sweep over all entries runs only at the limit, which keeps the usual insert cheap.
    if (states.size() >= BLOCK_SUCKER_STATE_LIMIT) {
        std::erase_if(states, [](const auto& entry) { return entry.first.expired(); });
        if (states.size() >= BLOCK_SUCKER_STATE_LIMIT) return nullptr;
    }
    // Map nodes do not move, so the pointer stays valid across later inserts. The sweep cannot
    // take the entry while a handler holds the player, because its key has not expired then.
    return &states.emplace(key, BlockSuckerState{}).first->second;
}

// --- placements, detonation, disguise ---------------------------------------------------------
//
// Each calls one operation of the server's deployable service with the decoded cell as sent.

// An accepted placement ends the placer's disguise and spawn protection.
void _committed_placement(Player& player, bool placed) {
    // A refused placement changes nothing here: the player keeps both the disguise and the spawn
    // protection.
    if (!placed) return;
    player.break_disguise();
    player.end_spawn_protection();
}

// Widens the coordinates to doubles with no range check and no shift to the cell centre, so each
// service operation sees the numbers the client sent.
DeployPosition cell_of(const packets::Placement& packet) {
    return {static_cast<double>(packet.x), static_cast<double>(packet.y),
            static_cast<double>(packet.z)};
}

// Runs one placement through the deployable service; nothing without one.
template <class Place>
void place_with(KelvarnServer& server, const PlayerPtr& player, std::string_view packet,
                Place place) {
    if (!server.deployable_actions) {
        drop_without(*player, packet, "deployable service");
        return;
    }
    // The callable runs before this function returns and is not stored, which is why the lambdas
    // below may capture the handler's player and packet by reference. Its result says whether the
    // placement was accepted.
    _committed_placement(*player, place(*server.deployable_actions));
}

asio::awaitable<void> handle_place_medpack(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::Placement& packet) {
    // A packet without a face is passed on as face 4 here, while dynamite and C4 pass -1 in that
    // case; the fallbacks are not interchangeable.
    place_with(server, player, "PlaceMedPack", [&](DeployableActionService& service) {
        return service.place_medpack(*player, cell_of(packet), packet.face.value_or(4));
    });
    // The body awaits nothing, so this co_return is what makes the function a coroutine. Without
    // it the awaitable return type would have no value to return.
    co_return;
}

asio::awaitable<void> handle_place_dynamite(KelvarnServer& server, const PlayerPtr& player,
                                            const packets::Placement& packet) {
    place_with(server, player, "PlaceDynamite", [&](DeployableActionService& service) {
        return service.place_dynamite(*player, cell_of(packet), packet.face.value_or(-1));
    });
    co_return;
}

asio::awaitable<void> handle_place_landmine(KelvarnServer& server, const PlayerPtr& player,
                                            const packets::Placement& packet) {
    // Only the cell counts for a landmine, as for the radar station; a face or yaw in the shared
    // Placement type is ignored.
    place_with(server, player, "PlaceLandmine", [&](DeployableActionService& service) {
        return service.place_landmine(*player, cell_of(packet));
    });
    co_return;
}

asio::awaitable<void> handle_place_c4(KelvarnServer& server, const PlayerPtr& player,
                                      const packets::Placement& packet) {
    place_with(server, player, "PlaceC4", [&](DeployableActionService& service) {
        return service.place_c4(*player, cell_of(packet), packet.face.value_or(-1));
    });
    co_return;
}

asio::awaitable<void> handle_place_radar_station(KelvarnServer& server, const PlayerPtr& player,
                                                 const packets::Placement& packet) {
    place_with(server, player, "PlaceRadarStation", [&](DeployableActionService& service) {
        return service.place_radar(*player, cell_of(packet));
    });
    co_return;
}

asio::awaitable<void> handle_place_mg(KelvarnServer& server, const PlayerPtr& player,
                                      const packets::Placement& packet) {
    // The machine gun and the rocket turret take the yaw as decoded and ignore any face.
    place_with(server, player, "PlaceMG", [&](DeployableActionService& service) {
        return service.place_machine_gun(*player, cell_of(packet), packet.yaw);
    });
    co_return;
}

asio::awaitable<void> handle_place_rocket_turret(KelvarnServer& server, const PlayerPtr& player,
                                                 const packets::Placement& packet) {
    place_with(server, player, "PlaceRocketTurret", [&](DeployableActionService& service) {
        return service.place_rocket_turret(*player, cell_of(packet), packet.yaw);
    });
    co_return;
}

asio::awaitable<void> handle_detonate_c4(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::DetonateC4&) {
    // Neither the disguise nor spawn protection ends.
    if (server.deployable_actions) server.deployable_actions->detonate_c4(*player);
    co_return;
}

asio::awaitable<void> handle_disguise(KelvarnServer& server, const PlayerPtr& player,
                                      const packets::ActivateDisguise& packet) {
    // Any nonzero `active` counts as on. Without the service the request ends without the DEBUG
    // line that placements leave.
    if (server.deployable_actions)
        server.deployable_actions->set_disguise(*player, packet.active != 0, packet.loop_count);
    co_return;
}

// --- use key, flare block, block sucker -------------------------------------------------------

asio::awaitable<void> handle_use_command(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::UseCommand&) {
    // The rate comes before the state tests, so presses by a dead player use up tokens too. With a
    // burst of 10 and 4 a second, ten presses in one instant pass a fresh bucket, the eleventh is
    // refused, and a token returns every 0.25 s.
    if (!_rate_allowed(server, player, InputRateKind::use_command)) co_return;
    if (!player->alive || !player->spawned) co_return;
    // One key both mounts and dismounts. A player on a gun gets off and the request ends there;
    // going on to the search could put the player straight back on the gun just freed. A mounted
    // id that finds no entity, or one that is no machine gun, falls through to the search.
    if (const MapEntityPtr mounted = server.entity_registry.get(player->mounted_entity_id)) {
        if (MachineGunBehavior* gun = machine_gun_of(*mounted)) {
            gun->unmount(*mounted, server);
            co_return;
        }
    }
    // The result of machine_gun_of is used without a null test, so this relies on the search
    // returning only entities that have a machine gun behavior.
    if (const MapEntityPtr gun = nearest_free_machine_gun(server.entity_registry, *player))
        machine_gun_of(*gun)->mount(*gun, *player, server);
}

// Decides a flare placement completely, without the deployable service. State, tool and reach are
// tested first, then the world, sight, bodies, cost and cadence. Each failed test ends the request
// before any blocks are taken or an entity is made, so new tests belong above the call to place.
asio::awaitable<void> handle_place_flare_block(KelvarnServer& server, const PlayerPtr& player,
                                               const packets::PlaceFlareBlock& packet) {
    Player& placer = *player;
    if (!placer.alive || !placer.spawned) co_return;
    if (!get_rules(server.config).enabled("RULE_ENABLE_FLARE_BLOCKS")) co_return;
    const auto& loadout = placer.loadout;
    // Holding the tool is not enough: it must also be in the loadout, so a tool value the player's
    // loadout does not contain places nothing.
    if (placer.tool != retail::FLAREBLOCK_TOOL ||
        std::find(loadout.begin(), loadout.end(), retail::FLAREBLOCK_TOOL) == loadout.end()) {
        co_return;
    }
    // The decoded cell is whole voxel coordinates already.
    if (!_deploy_pos(placer, packet.x, packet.y, packet.z, retail::MAX_BLOCK_DISTANCE())) co_return;
    // The reach test only limits the distance from the player, so someone at the map's edge can
    // still name a cell outside it. x runs from 0 to MAP_X() - 1 and y likewise; the height has
    // its own rule in build_z_is_safe. This must come before the terrain is asked about the cell.
    if (packet.x < 0 || packet.x >= retail::MAP_X() || packet.y < 0 ||
        packet.y >= retail::MAP_Y() || !weapons::build_z_is_safe(packet.z)) {
        co_return;
    }
    // The world may be null. The solid test is then skipped, and the null pointer is passed on to
    // the support and sight tests.
    world::WorldManager* world = server.world_manager.get();
    if (world != nullptr && world->get_solid(packet.x, packet.y, packet.z)) co_return;
    const EntityCell cell{packet.x, packet.y, packet.z};
    // A flare is registered as an entity and this handler writes no terrain for it, so an empty
    // voxel does not prove the cell is free; the registry has to be asked as well.
    if (entity_occupies_cell(server.entity_registry, cell)) co_return;
    if (!flare_is_supported(world, server.entity_registry, cell)) co_return;
    // Bots skip the sight test. For everyone else the eye candidates come from the frame label in
    // the packet, so the view is judged for the moment the client names. This is the one refusal
    // that the handler itself reports.
    if (!placer.is_bot) {
        const combat::ReferenceEyes eyes = combat::reference_eyes(placer, packet.loop_count);
        if (!combat::cell_visible(world, eyes.candidates, cell)) {
            report_client_check(server, &placer, "placement_occluded",
                                {{"cell", cell_detail(cell)}});
            co_return;
        }
    }
    const std::vector<PlayerPtr> bodies = server.players.snapshot();
    // The prefab test takes a span of cells, so the single cell is passed as a span of length one
    // over the local variable, which outlives the call. It keeps a flare from being placed into a
    // player's body.
    if (prefabs::collides_with_player(std::span<const prefabs::PrefabCell>(&cell, 1), bodies)) {
        co_return;
    }
    // With infinite blocks the cost is 0, so a player with 0 blocks passes the test below and the
    // later subtraction takes nothing.
    const bool free = hud::team_infinite_blocks(server, placer.team);
    const int cost = free ? 0 : retail::FLAREBLOCK_COST();
    if (placer.blocks < cost) co_return;
    // The cadence is asked last, so a request refused for any other reason never reaches the
    // combat authority's interval check.
    if (!get_combat_system(server)._block_interval_ok(placer, {cell}, packet.loop_count)) {
        co_return;
    }

    // The colour is split into its three low bytes, highest first, and anything above them is
    // masked off: 0x12FF8040 becomes 0xFF8040 and then (255, 128, 64).
    const std::uint32_t packed = placer.block_color & 0xFFFFFFu;
    const EntityColor color{static_cast<int>(packed >> 16), static_cast<int>((packed >> 8) & 0xFF),
                            static_cast<int>(packed & 0xFF)};
    EntityPlacement placement;
    // The entity's state field carries the placer's team, converted to the numbering used on the
    // wire.
    placement.state = internal_team_to_wire(placer.team);
    placement.color = color;
    placement.kind = FLARE_BLOCK_KIND;
    placement.player_id = placer.id;
    placement.behavior = std::make_shared<FlareBlockBehavior>();
    const MapEntityPtr flare =
        server.entity_registry.place(retail::FLARE_BLOCK, cell[0], cell[1], cell[2], placement);
    // The registry can still refuse. Payment and broadcast come after this test, so a failed
    // placement costs nothing and is not announced to any client.
    if (!flare) co_return;
    placer.blocks = std::max<std::int64_t>(0, placer.blocks - cost);
    server.broadcast_create_entity(*flare);
    log().info(
        "FLARE TOOL block id=%d placed by %s at (%d, %d, %d) color=(%d, %d, %d) cost=%d "
        "(tool=%d packet=104)",
        flare->entity_id, placer.name, cell[0], cell[1], cell[2], color[0], color[1], color[2],
        cost, placer.tool);
}

asio::awaitable<void> handle_block_sucker(KelvarnServer& server, const PlayerPtr& player,
                                          const packets::BlockSuckerPacket& packet) {
    if (!deployable_authorized(*player, retail::BLOCK_SUCKER_TOOL)) co_return;
    const int state = packet.state;
    // The state is stored in the record and relayed to clients unchanged, so a value outside the
    // three known ones has to stop here.
    if (state != retail::BLOCK_SUCKER_STATE_INACTIVE() &&
        state != retail::BLOCK_SUCKER_STATE_WARMING_UP() &&
        state != retail::BLOCK_SUCKER_STATE_FULL_POWER()) {
        co_return;
    }
    // Without room in the table the report is judged against a cold state: never a shot.
    BlockSuckerState fallback;
    BlockSuckerState* record = block_sucker_state_of(player);
    if (record == nullptr) record = &fallback;
    // The death count serves as the number of the current life: a warm-up begun before a death no
    // longer matches it afterwards. The time comes from the server's clock, while the loop count
    // is the client's own.
    const BlockSuckerOutcome outcome = advance_block_sucker(
        *record, player->deaths, state, packet.shot != 0, packet.loop_count, monotonic_seconds());
    // An early shot is reported but does not end the request: the state may still be news to the
    // other clients and is then relayed with the shot flag cleared.
    if (outcome.early_shot_elapsed) {
        report_client_check(server, player.get(), "block_sucker_warmup",
                            {{"elapsed", combat::shortest(*outcome.early_shot_elapsed)},
                             {"required", combat::shortest(retail::BLOCK_SUCKER_WARM_UP_DELAY())}});
    }
    if (!outcome.relay) co_return;

    packets::BlockSuckerPacket relay;
    // The tick counter travels as the signed 32 bits every frame label uses.
    relay.loop_count = static_cast<std::int32_t>(server.loop_count);
    // The shooter id and the tick come from the server, and the shot flag is the verdict reached
    // above rather than the packet's claim. Only the state is the client's, already limited to the
    // three known values.
    relay.shooter_id = player->id;
    relay.state = state;
    relay.shot = outcome.shot ? 1 : 0;
    server.broadcast(relay.generate());
    // A mere change of state ends here, once it is relayed. Only an accepted shot goes on to trace
    // a ray and damage a block.
    if (!outcome.shot || !server.world_manager) co_return;
    // The ray uses the orientation and eye held for the player on the server; the packet adds no
    // aim of its own. An orientation that yields no direction ends the shot after its relay.
    const auto direction = combat::_normalize(player->orientation());
    if (!direction) co_return;
    world::WorldManager& world = *server.world_manager;
    const auto eye = player->eye();
    const auto hit = world.raycast(eye[0], eye[1], eye[2], (*direction)[0], (*direction)[1],
                                   (*direction)[2], retail::BLOCK_SUCKER_RANGE());
    if (!hit) co_return;
    const combat::CellIndex cell{hit->x, hit->y, hit->z};
    // Solidity is read before the damage so that the test afterwards can tell a block removed by
    // this shot from one that was already gone. A block that survives the hit gives nothing back.
    const bool was_solid = world.get_solid(cell[0], cell[1], cell[2]);
    get_combat_system(server)._apply_block_damage(player.get(), cell,
                                                  retail::BLOCK_SUCKER_BLOCK_DAMAGE(),
                                                  retail::BLOCK_SUCKER_DAMAGE, player->id);
    // The sucked cell is the player's: one block back once it is gone.
    if (was_solid && !world.get_solid(cell[0], cell[1], cell[2])) player->add_blocks(1);
}

// --- thrown items and the objective drop ------------------------------------------------------

asio::awaitable<void> handle_oriented_item(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::UseOrientedItem& packet) {
    // The game's and the Map Creator's ids of each tool are treated alike. At full voxel capacity
    // only snowballs are stopped, since they add blocks and the drill removes them; a watcher is
    // denied both. Other tools pass this test.
    const bool snowball =
        packet.tool == retail::SNOWBLOWER_TOOL || packet.tool == retail::UGC_SNOWBLOWER_TOOL;
    const bool drill =
        packet.tool == retail::DRILLGUN_TOOL || packet.tool == retail::UGC_DRILLGUN_TOOL;
    // A Map Creator watcher's snowballs and drill shots would build into and dig the project.
    if ((snowball && ugc_capacity_full(server)) ||
        ((snowball || drill) && ugc_watcher(server, *player))) {
        co_return;
    }
    if (!server.oriented_actions) {
        drop_without(*player, "UseOrientedItem", "oriented-action service");
        co_return;
    }
    const auto& p = packet.position;
    const auto& v = packet.velocity;
    server.oriented_actions->use(*player, packet.tool, {p[0], p[1], p[2]}, {v[0], v[1], v[2]},
                                 packet.value, packet.loop_count);
}

asio::awaitable<void> handle_drop_pickup(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::DropPickup& packet) {
    if (!player->alive || !player->spawned) co_return;
    // The id must match the pickup the server holds for this player, so a request to drop nothing,
    // or some other item, ends here.
    if (!player->pickup_id || *player->pickup_id != packet.pickup_id) co_return;
    const auto& p = packet.position;
    const auto& v = packet.velocity;
    // The game mode is asked first, and only a true answer ends the request. False, an empty
    // answer or no mode at all leads to the ordinary drop below. This is the only co_await in
    // these handlers; the others run through without suspending.
    if (server.mode) {
        const std::optional<bool> handled = co_await server.mode->handle_drop_pickup(
            player, {p[0], p[1], p[2]}, {v[0], v[1], v[2]});
        if (handled.value_or(false)) co_return;
    }
    const auto dropped = broadcast_drop(server, *player, {p[0], p[1], p[2]}, {v[0], v[1], v[2]});
    // No entity is registered unless the drop went out. The entity below is built from the
    // position and velocity that broadcast_drop returned, not from the packet, so it matches the
    // drop as it was carried out.
    if (!dropped) co_return;
    EntityPlacement placement;
    placement.state = dropped->state;
    placement.kind = "pickup";
    placement.vel = dropped->velocity;
    placement.radius = 0.5;
    // The DropPickup already shows the drop: no CreateEntity.
    server.entity_registry.place(dropped->pickup_id, dropped->position[0], dropped->position[1],
                                 dropped->position[2], placement);
}

// The placement ids have only a hand decoder (exact sizes, raw voxel coordinates).
void register_placement(int packet_id, std::string name, PacketHandlerFn<packets::Placement> run) {
    // Seven packet ids share the Placement type and one decoder. The lambda therefore passes the
    // id along with the payload, so that the decoder can tell which layout to read.
    register_hand_decoded_handler<packets::Placement>(
        packet_id, std::move(name),
        [](int id, std::span<const std::uint8_t> payload) {
            return decode_place_entity_payload(id, payload);
        },
        run);
}

}  // namespace

std::optional<std::array<double, 3>> _deploy_pos(const Player& player, double x, double y, double z,
                                                 double max_distance) {
    // The finite test is needed because every comparison with NaN is false: a NaN coordinate would
    // pass both the size limit and the distance test below. The size limit also keeps huge values
    // out of the squares.
    for (const double value : {x, y, z}) {
        if (!std::isfinite(value) || std::abs(value) > DEPLOY_MAX_COORDINATE) return std::nullopt;
    }
    // Measured from the player's position to the coordinates as given, with the limit itself
    // allowed: an offset of (3, 4, 0) is 5 away, which passes a limit of 5 and fails one of 4.9.
    const double dx = x - player.x, dy = y - player.y, dz = z - player.z;
    if (std::sqrt(dx * dx + dy * dy + dz * dz) > max_distance) return std::nullopt;
    return std::array<double, 3>{x, y, z};
}

// Judges one report from the state record and the arguments alone: it reads no clock and sends
// nothing, so the caller supplies the time and acts on the outcome. It first updates the warm-up,
// then decides the shot, then whether the report is worth relaying. The record changes even when
// nothing is relayed.
BlockSuckerOutcome advance_block_sucker(BlockSuckerState& state, std::int64_t life,
                                        int sucker_state, bool shot, std::int64_t loop,
                                        double now) {
    BlockSuckerOutcome outcome;
    auto& warm = state._block_sucker_warm;
    if (warm && warm->life != life) warm.reset();
    bool warmed = false;
    if (sucker_state == retail::BLOCK_SUCKER_STATE_INACTIVE()) {
        warm.reset();
    } else {
        // The warm-up starts at the first active report, whichever of the two active states it
        // names, and later reports keep that start. Going from warming up to full power therefore
        // loses no time, while full power straight from inactive starts at zero elapsed.
        if (!warm) warm = BlockSuckerWarmup{life, now, loop};
        if (sucker_state == retail::BLOCK_SUCKER_STATE_FULL_POWER()) {
            const double delay = retail::BLOCK_SUCKER_WARM_UP_DELAY();
            const double frame = retail::UPDATE_FREQUENCY();
            const double elapsed = now - warm->started_at;
            // This is the time by the client's frame labels, beside the server's own `elapsed`.
            // For instance, with frames of 1/60 s and a delay of 1 s, going from loop 100 to 158
            // gives 58/60 s, exactly the delay less two frames.
            const double framed = static_cast<double>(loop - warm->loop) * frame;
            // A client whose frames prove the delay is believed once a little wall time passed:
            // its packets may arrive bunched. The epsilon keeps 58 frames at exactly the bound.
            warmed =
                elapsed >= delay - BLOCK_SUCKER_WARMUP_JITTER_SLACK ||
                (elapsed >= BLOCK_SUCKER_WARMUP_MIN_WALL && framed >= delay - 2 * frame - 1e-9);
            // Set only when a shot was asked for too soon, so an empty value tells the caller
            // there is nothing to report. The time is rounded to milliseconds: 0.98765 becomes
            // 0.988.
            if (!warmed && shot) outcome.early_shot_elapsed = std::round(elapsed * 1000.0) / 1000.0;
        }
    }
    // A shot that is warm but comes before the interval has run out is simply not a shot; it sets
    // no early-shot time. The next allowed time survives a return to inactive and a new life, so
    // switching off and on does not shorten the wait.
    outcome.shot = shot && sucker_state == retail::BLOCK_SUCKER_STATE_FULL_POWER() && warmed &&
                   now >= state._block_sucker_next_shot;
    if (outcome.shot) state._block_sucker_next_shot = now + retail::BLOCK_SUCKER_SHOOT_INTERVAL();
    // A repeated state is relayed once per life, but an accepted shot always goes out. Three
    // "warming up" reports in a row give one relay; after a death the same state is sent again,
    // because the life in the pair differs.
    const std::pair<std::int64_t, int> relayed{life, sucker_state};
    if (!outcome.shot && state._block_sucker_relayed_state == relayed) return outcome;
    state._block_sucker_relayed_state = relayed;
    outcome.relay = true;
    return outcome;
}

// Packets decoded as Placement must go through register_placement for their hand decoder. The
// flare block has its own packet type and is registered like the ordinary ones, although it places
// something too.
void register_deployable_handlers() {
    register_placement(packets::PlaceDynamite::id, "PlaceDynamite", &handle_place_dynamite);
    register_handler<packets::UseOrientedItem>("UseOrientedItem", &handle_oriented_item);
    register_handler<packets::DropPickup>("DropPickup", &handle_drop_pickup);
    register_handler<packets::UseCommand>("UseCommand", &handle_use_command);
    register_placement(packets::PlaceMG::id, "PlaceMG", &handle_place_mg);
    register_placement(packets::PlaceRocketTurret::id, "PlaceRocketTurret",
                       &handle_place_rocket_turret);
    register_placement(packets::PlaceLandmine::id, "PlaceLandmine", &handle_place_landmine);
    register_placement(packets::PlaceMedPack::id, "PlaceMedPack", &handle_place_medpack);
    register_placement(packets::PlaceRadarStation::id, "PlaceRadarStation",
                       &handle_place_radar_station);
    register_placement(packets::PlaceC4::id, "PlaceC4", &handle_place_c4);
    register_handler<packets::DetonateC4>("DetonateC4", &handle_detonate_c4);
    register_handler<packets::BlockSuckerPacket>("BlockSuckerPacket", &handle_block_sucker);
    register_handler<packets::ActivateDisguise>("ActivateDisguise", &handle_disguise);
    register_handler<packets::PlaceFlareBlock>("PlaceFlareBlock", &handle_place_flare_block);
}

}  // namespace kelvarn
