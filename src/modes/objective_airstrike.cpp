/*
 * Turns one target point into a siren, a fly-by and a cross of falling shells. An early siren can
 * leave its target in a set on the server, and the strike removes that note to decide whether it
 * still has to sound one. All shells share a single immutable spec.
 */
#include "modes/objective_airstrike.h"

#include <algorithm>
#include <exception>

#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

constexpr double AIRSTRIKE_SOUND_ATTENUATION = 0.25;

// A failing cue must never stop the strike itself.
void play_positioned(KelvarnServer& server, int sound_id, const projectiles::Vec3& centre) {
    // The sound is optional, so an exception from playing it ends here as a debug log entry.
    try {
        audio::play_sound(server, sound_id, 1.0, audio::Position{centre[0], centre[1], centre[2]},
                          AIRSTRIKE_SOUND_ATTENUATION);
    } catch (const std::exception& error) {
        get_logger("server.modes.objective_airstrike")
            .debug("airstrike sound %d failed: %s", sound_id, error.what());
    }
}

void sound_airstrike_flyby(KelvarnServer& server, const projectiles::Vec3& centre) {
    play_positioned(server, audio::airstrike_flyby_sound(server), centre);
}

}  // namespace

const projectiles::SpecPtr& AIRSTRIKE_SPEC() {
    // Built on the first call and then shared, so the constants are read once and later calls
    // return the same object.
    static const projectiles::SpecPtr spec = [] {
        projectiles::ProjectileSpec s;
        s.name = "airstrike";
        s.behavior = "contact";
        s.gravity_mult = retail::AIRSTRIKE_GRAVITY_MULTIPLIER();
        s.damage = retail::AIRSTRIKE_EXPLOSION_DAMAGE();
        s.block_damage = retail::AIRSTRIKE_EXPLOSION_BLOCK_DAMAGE();
        s.kill_type = retail::AIRSTRIKE_KILL;
        s.damage_type = retail::AIRSTRIKE_DAMAGE;
        s.entity_type = retail::AIRSTRIKE_ENTITY;
        s.blast_radius = retail::AIRSTRIKE_EXPLOSION_RADIUS();
        s.knockback_min = retail::AIRSTRIKE_EXPLOSION_KNOCKBACK_MIN();
        s.knockback_max = retail::AIRSTRIKE_EXPLOSION_KNOCKBACK_MAX();
        return std::make_shared<const projectiles::ProjectileSpec>(s);
    }();
    return spec;
}

void sound_airstrike_siren(KelvarnServer& server, const projectiles::Vec3& position,
                           bool warn_ahead) {
    // The note is kept under the exact coordinates. A strike on a slightly different point does
    // not find it and sounds its own siren.
    if (warn_ahead) server.airstrike_warned_targets.insert(position);
    play_positioned(server, audio::SND_AIRSTRIKE_SIREN, position);
}

int trigger_airstrike(KelvarnServer& server, const projectiles::Vec3& position) {
    // Erasing both tests and uses up the note, so one early warning silences the siren of one
    // strike only.
    if (server.airstrike_warned_targets.erase(position) == 0)
        play_positioned(server, audio::SND_AIRSTRIKE_SIREN, position);
    sound_airstrike_flyby(server, position);

    // The shells' nominal owner: no roster entry, neutral team.
    const Player nominal_owner(NO_OWNER_PLAYER_ID, "", retail::TEAM_NEUTRAL, 0, nullptr);
    const double speed = retail::AIRSTRIKE_SHELL_SPEED();
    int spawned = 0;
    for (const auto& [dx, dy] : AIRSTRIKE_PATTERN) {
        // Height is limited to z 1 so that shells start inside the map. A target at z 58 gives a
        // start at 10, while one at z 30 would give -18 and starts at 1. Positive z speed means
        // falling.
        const projectiles::Vec3 start{position[0] + dx, position[1] + dy,
                                      std::max(1.0, position[2] - AIRSTRIKE_DROP_HEIGHT)};
        const projectiles::Vec3 velocity{0.0, 0.0, speed};
        const auto shell =
            server.projectile_engine.spawn_spec(AIRSTRIKE_SPEC(), start, velocity, -1);
        // A shell the engine refuses gets no entity and is not counted, so the result can be below
        // five.
        if (!shell) continue;
        server.spawn_projectile_entity(shell, &nominal_owner, start, velocity);
        ++spawned;
    }
    return spawned;
}

}  // namespace kelvarn
