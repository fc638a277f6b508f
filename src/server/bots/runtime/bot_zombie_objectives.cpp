// The director's Zombie-mode objective blocks: the survivor team's refuge (with the region
// labels of the map's navigation cache, loaded off the gameplay thread) and the horde's orders,
// with the views of the running mode and world that the refuge and the siege service plan on.

#include <exception>

#include "modes/zombie_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/zombie_refuge.h"
#include "server/bots/runtime/zombie_siege_service.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"

namespace kelvarn::bots {

namespace {

Vector3 vec(const std::array<double, 3>& v) {
    return {v[0], v[1], v[2]};
}

}  // namespace

// Copies what siege planning needs out of the running mode, or gives none when the mode is not the
// Zombie one. Without a world, map_name and probe keep their defaults, so the probe is then an
// empty function that must be tested before it is called.
std::optional<SiegeView> siege_view(const BaseMode& mode, const world::WorldManager* world) {
    const auto* zombie = dynamic_cast<const ZombieMode*>(&mode);
    if (zombie == nullptr) return std::nullopt;
    SiegeView view;
    view.mode = &mode;
    view.phase = zombie->phase;
    if (world != nullptr) {
        view.map_name = world->map_name();
        // The probe holds the bare world pointer and reads the map at the moment it is called, so
        // the view must not outlive the world.
        view.probe = [world](int x, int y, int z) { return world->get_solid(x, y, z); };
    }
    for (const PlayerPtr& player : zombie->_living_survivors())
        if (player) view.survivors.push_back({player->id, vec(player->position())});
    // Ordering by player id makes the survivor list independent of the order in which the mode
    // hands its players out.
    std::sort(
        view.survivors.begin(), view.survivors.end(),
        [](const SurvivorTarget& a, const SurvivorTarget& b) { return a.player_id < b.player_id; });
    // Human zombies are listed beside the bots and told apart by is_bot; null, dead and unspawned
    // ones are left out.
    for (const PlayerPtr& player : zombie->_zombies()) {
        if (!player || !player->alive || !player->spawned) continue;
        HordeMember member;
        member.player_id = player->id;
        member.position = vec(player->position());
        member.is_bot = player->is_bot;
        member.can_dig = loadout_can_dig(player->loadout);
        member.can_build = loadout_can_build(player->loadout);
        view.members.push_back(member);
    }
    return view;
}

std::vector<ObjectiveSnapshot> ZombieSiegeService::objectives(const BaseMode& mode,
                                                              const world::WorldManager* world,
                                                              std::optional<double> now) {
    // One time is settled up front and serves both the planning and the failure path.
    const double at = now ? *now : clock_();
    try {
        // The view is built inside the try as well, so an exception from reading the mode or the
        // world also ends in _contain and an empty list instead of reaching the caller.
        return objectives(siege_view(mode, world), at);
    } catch (const std::exception& error) {
        _contain(error, at);
        return {};
    }
}

std::function<std::uint32_t(int, int)> BotDirector::_refuge_region_lookup() {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return {};
    // The cache is made on first use and kept by the director, so later calls share it. Without a
    // world none is made and the returned function is empty.
    if (!_refuge_regions) _refuge_regions = std::make_unique<RefugeRegionCache>();
    return _refuge_regions->lookup(world->map_name(), world->map_file_crc(), world->map_raw_bytes(),
                                   world->maps_path());
}

std::optional<ObjectiveSnapshot> BotDirector::_zombie_refuge_objective(const BaseMode& mode) {
    const auto* zombie = dynamic_cast<const ZombieMode*>(&mode);
    if (zombie == nullptr) return std::nullopt;
    // Made ahead of the try because the handler below calls fail on it.
    if (!_zombie_refuge) _zombie_refuge = std::make_unique<ZombieRefuge>();
    try {
        RefugeView view;
        view.region_of = _refuge_region_lookup();
        world::WorldManager* world = server.world_manager.get();
        view.mode = &mode;
        view.phase = zombie->phase;
        if (world != nullptr) {
            view.map_name = world->map_name();
            view.surface_z = [world](int x, int y) { return world->get_height(x, y); };
        }
        for (const PlayerPtr& player : zombie->_living_survivors())
            if (player) view.survivors.push_back(vec(player->position()));
        for (const PlayerPtr& player : zombie->_zombies())
            if (player && player->alive && player->spawned)
                view.zombies.push_back(vec(player->position()));
        return _zombie_refuge->objective(view, monotonic_seconds());
    } catch (const std::exception& error) {
        _zombie_refuge->fail(error);
        return std::nullopt;
    }
}

std::vector<ObjectiveSnapshot> BotDirector::_objectives_zombie_horde(const BaseMode& mode) {
    // The mode is checked first, so other modes get an empty list without the service being
    // created.
    if (dynamic_cast<const ZombieMode*>(&mode) == nullptr) return {};
    if (!_siege_service) _siege_service = std::make_unique<ZombieSiegeService>();
    return _siege_service->objectives(mode, server.world_manager.get());
}

}  // namespace kelvarn::bots
