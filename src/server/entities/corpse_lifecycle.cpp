/*
 * Tracks the bodies of dead players in two forms: classic ones, which lie where the player died
 * until something explodes or replaces them, and normal ones, which tick moves along until their
 * fuse runs out and complete bursts them. Each state is tied to one life by the player's roster
 * identity and replication generation, and the current_ lookups drop a state whose life is over.
 * An exploded state is kept, not erased, so that send_catchup_state can still tell a connection
 * that the body is gone. before_player_spawn must run while the player still has the ended life's
 * generation.
 */
#include "server/entities/corpse_lifecycle.h"

#include <algorithm>
#include <array>
#include <vector>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// The jetpacks whose wearer's body flies on for a moment before it bursts. The second jetpack
// (67) has no such flight, whatever its movement row says.
constexpr std::array<int, 3> FLYING_CORPSE_JETPACKS{
    retail::JETPACK_NORMAL, retail::JETPACK_ENGINEER, retail::JETPACK_UGCBUILDER};
// A flight shorter than this has ended: float steps never land exactly on zero.
constexpr double FLIGHT_OVER_SECONDS = 1e-9;

bool corpse_explosions_enabled(const KelvarnServer& server) {
    return get_rules(server.config).enabled("RULE_ENABLE_CORPSE_EXPLOSION");
}

packets::Bytes explode_corpse_bytes(int player_id, bool show_explosion_effect) {
    packets::ExplodeCorpse packet;
    packet.player_id = player_id;
    packet.show_explosion_effect = show_explosion_effect ? 1 : 0;
    return packet.generate();
}

// A body's burst: no player damage, one point of terrain damage, a light push.
void corpse_blast(KelvarnServer& server, const std::array<double, 3>& at,
                  const PlayerPtr& thrower) {
    BlastOptions options;
    options.crater_radius = 1;
    options.force_destroy = false;
    options.blast_radius = retail::CORPSE_EXPLOSION_RADIUS();
    options.knockback_min = retail::CORPSE_EXPLOSION_KNOCKBACK_MIN();
    options.knockback_max = retail::CORPSE_EXPLOSION_KNOCKBACK_MAX();
    server._apply_blast(at[0], at[1], at[2], retail::CORPSE_EXPLOSION_DAMAGE(),
                        retail::CORPSE_EXPLOSION_BLOCK_DAMAGE(), retail::CORPSE_KILL, thrower,
                        options);
}

}  // namespace

CorpseLifecycle::CorpseLifecycle(KelvarnServer& server) : server_(server) {}

// Player ids are reused and a player lives more than once, so the id alone proves nothing: a
// different identity means another occupant, a different generation another life. Either gives
// null.
Player* CorpseLifecycle::current_player(int player_id, std::uint64_t identity,
                                        std::int64_t generation) const {
    const PlayerPtr player = server_.players.get(player_id);
    if (!player || player->roster_identity != identity ||
        player->replication_generation != generation)
        return nullptr;
    return player.get();
}

// Looking up also cleans up: a stale state is erased on the way. Callers that walk the map must
// therefore copy the ids first.
std::shared_ptr<ClassicCorpseState> CorpseLifecycle::current_classic(int player_id) {
    const auto found = classic_.find(player_id);
    if (found == classic_.end()) return nullptr;
    const std::shared_ptr<ClassicCorpseState> state = found->second;
    if (current_player(player_id, state->identity, state->generation) == nullptr) {
        classic_.erase(found);
        return nullptr;
    }
    return state;
}

std::shared_ptr<NormalCorpseState> CorpseLifecycle::current_normal(int player_id) {
    const auto found = normal_.find(player_id);
    if (found == normal_.end()) return nullptr;
    const std::shared_ptr<NormalCorpseState> state = found->second;
    if (current_player(player_id, state->identity, state->generation) == nullptr) {
        normal_.erase(found);
        return nullptr;
    }
    return state;
}

void CorpseLifecycle::send_explode(int player_id, bool show_explosion_effect) {
    server_.broadcast_known_player_packet(explode_corpse_bytes(player_id, show_explosion_effect),
                                          player_id, true);
}

bool CorpseLifecycle::on_player_death(Player& player) {
    // Clears both forms of an earlier body, so this has to come before schedule_normal_death for
    // the same death, or it would throw away the countdown just begun.
    classic_.erase(player.id);
    normal_.erase(player.id);
    if (!server_.mode || server_.mode->death_representation != CLASSIC_CORPSE_REPRESENTATION)
        return false;
    auto state = std::make_shared<ClassicCorpseState>();
    state->player_id = player.id;
    state->identity = player.roster_identity;
    state->generation = player.replication_generation;
    // The place is frozen here, and explode later blasts at this point wherever the player object
    // has moved since.
    state->position = player.position();
    state->orientation = player.orientation();
    classic_[player.id] = std::move(state);
    return true;
}

std::shared_ptr<NormalCorpseState> CorpseLifecycle::schedule_normal_death(Player& player,
                                                                          bool grave_enabled) {
    const bool flies = std::find(FLYING_CORPSE_JETPACKS.begin(), FLYING_CORPSE_JETPACKS.end(),
                                 player.jetpack_id) != FLYING_CORPSE_JETPACKS.end();
    const double fuse =
        flies ? retail::CORPSE_EXPLOSION_JETPACK_FUSE() : retail::CORPSE_EXPLOSION_FUSE();
    auto state = std::make_shared<NormalCorpseState>();
    state->player_id = player.id;
    state->identity = player.roster_identity;
    state->generation = player.replication_generation;
    // The comparison also turns a negative or NaN fuse into zero.
    state->remaining = fuse > 0.0 ? fuse : 0.0;
    state->grave_enabled = grave_enabled;
    normal_[player.id] = state;
    // With no fuse the body bursts before this returns, so the caller may receive a state already
    // marked exploded. It is stored first because complete acts only on the state currently held
    // for the player.
    if (!(state->remaining > 0.0)) complete(state);
    return state;
}

void CorpseLifecycle::complete(const std::shared_ptr<NormalCorpseState>& state) {
    // Refuses a state that has been replaced or whose life is over, and makes a second call
    // harmless to the world: one body, one burst.
    if (current_normal(state->player_id) != state || state->exploded) return;
    Player* player = current_player(state->player_id, state->identity, state->generation);
    // The rule decides the visible burst and the blast. The packet goes out either way, so clients
    // drop the body, and the grave depends on grave_enabled alone.
    const bool effect = corpse_explosions_enabled(server_);
    send_explode(state->player_id, effect);
    // Set before the blast, so that a nested call for this body would find it already exploded.
    state->exploded = true;
    if (effect && player != nullptr) {
        // The player's present position, not the place of death, because tick has been moving the
        // body. The dead player is passed as the thrower.
        const Vec3 at = player->position();
        corpse_blast(server_, at, server_.players.get(player->id));
    }
    if (state->grave_enabled && player != nullptr) player->_spawn_death_grave();
}

void CorpseLifecycle::tick(double dt) {
    // Written this way round so that NaN is turned away along with zero and negative steps.
    if (!(dt > 0.0)) return;
    std::vector<int> ids;
    ids.reserve(normal_.size());
    for (const auto& [id, state] : normal_) ids.push_back(id);
    for (const int id : ids) {
        const std::shared_ptr<NormalCorpseState> state = current_normal(id);
        if (!state || state->exploded) continue;
        Player* player = current_player(id, state->identity, state->generation);
        // A player who is alive again has no body to finish, so the state goes without a packet or
        // a blast.
        if (player == nullptr || player->alive) {
            normal_.erase(id);
            continue;
        }
        // The last step is cut to what is left: with 0.02 s remaining and a dt of 0.05, the body
        // moves for 0.02 s.
        const double step = std::min(dt, state->remaining);
        if (step > 0.0) {
            player->_simulate_dead_corpse_tick(step);
            state->remaining = std::max(0.0, state->remaining - step);
        }
        // Ten steps of 0.1 from 1.0 leave about 1.4e-16 rather than zero; the tolerance ends the
        // flight on that tenth tick instead of spending another on the remainder.
        if (state->remaining <= FLIGHT_OVER_SECONDS) complete(state);
    }
}

bool CorpseLifecycle::should_replicate_normal_corpse(int player_id) {
    const std::shared_ptr<NormalCorpseState> state = current_normal(player_id);
    return state && !state->exploded && state->remaining > 0.0;
}

std::shared_ptr<ClassicCorpseState> CorpseLifecycle::get(int player_id) {
    return current_classic(player_id);
}

bool CorpseLifecycle::active_for_join(const Player& player) {
    const std::shared_ptr<ClassicCorpseState> state = current_classic(player.id);
    // An exploded body answers false here; send_catchup_state covers that case.
    return state && state->identity == player.roster_identity && !state->exploded;
}

std::vector<std::shared_ptr<ClassicCorpseState>> CorpseLifecycle::iter_hittable() {
    std::vector<std::shared_ptr<ClassicCorpseState>> hittable;
    // With the rule off no body can be hit at all, so the list is empty.
    if (!corpse_explosions_enabled(server_)) return hittable;
    // Ids first, because current_classic may erase a stale entry from the map being walked. The
    // returned pointers keep their states alive, and explode checks again that each is still the
    // current one.
    std::vector<int> ids;
    for (const auto& [id, state] : classic_) ids.push_back(id);
    for (const int id : ids) {
        if (auto state = current_classic(id); state && !state->exploded)
            hittable.push_back(std::move(state));
    }
    return hittable;
}

bool CorpseLifecycle::explode(const std::shared_ptr<ClassicCorpseState>& state, Player* attacker,
                              bool show_explosion_effect) {
    // The hit list may be older than the body: a state since replaced, ended or already exploded
    // is refused, so only the first hit counts.
    if (!state || current_classic(state->player_id) != state || state->exploded) return false;
    send_explode(state->player_id, show_explosion_effect);
    state->exploded = true;
    // A silent cleanup changes nothing in the world.
    if (show_explosion_effect && corpse_explosions_enabled(server_)) {
        PlayerPtr thrower;
        if (attacker != nullptr) {
            thrower = server_.players.get(attacker->id);
            // The attacker is credited only if the roster still holds that same object under the
            // id; otherwise the blast has no thrower. The pointer is read for its id, so it must
            // still be live when passed in.
            if (thrower.get() != attacker) thrower.reset();
        }
        corpse_blast(server_, state->position, thrower);
    }
    return true;
}

void CorpseLifecycle::before_player_spawn(Player& player) {
    // Only the body of the life that is ending is still on clients; an older state is stale.
    if (const auto found = normal_.find(player.id); found != normal_.end()) {
        const std::shared_ptr<NormalCorpseState> state = found->second;
        // Erased whether or not it is still current; the local pointer keeps the state readable
        // for the checks that follow.
        normal_.erase(found);
        // An already exploded body was announced when it burst, so only one still lying there is
        // removed, without the burst effect.
        if (state->identity == player.roster_identity &&
            state->generation == player.replication_generation && !state->exploded)
            send_explode(player.id, false);
    }
    if (const auto found = classic_.find(player.id); found != classic_.end()) {
        const std::shared_ptr<ClassicCorpseState> state = found->second;
        classic_.erase(found);
        if (state->identity == player.roster_identity &&
            state->generation == player.replication_generation && !state->exploded)
            send_explode(player.id, false);
    }
}

// Sends nothing, unlike before_player_spawn, and also discards exploded states, so no catch-up
// follows for this id.
void CorpseLifecycle::forget_player(int player_id) {
    classic_.erase(player_id);
    normal_.erase(player_id);
}

void CorpseLifecycle::clear(bool notify) {
    if (notify) {
        // The ids are copied because the current_ lookups can erase entries. Stale and already
        // exploded bodies are passed over without a packet.
        std::vector<int> bodies;
        for (const auto& [id, state] : classic_) bodies.push_back(id);
        for (const int id : bodies) {
            if (const auto state = current_classic(id); state && !state->exploded)
                send_explode(id, false);
        }
        bodies.clear();
        for (const auto& [id, state] : normal_) bodies.push_back(id);
        for (const int id : bodies) {
            if (const auto state = current_normal(id); state && !state->exploded)
                send_explode(id, false);
        }
    }
    classic_.clear();
    normal_.clear();
}

bool CorpseLifecycle::send_catchup_state(Connection& connection, Player& player) {
    std::uint64_t identity = 0;
    std::int64_t generation = 0;
    const auto classic = current_classic(player.id);
    const auto normal = current_normal(player.id);
    // Only a body that has already burst needs this message. A classic one is looked at first,
    // then a normal one.
    if (classic && classic->exploded) {
        identity = classic->identity;
        generation = classic->generation;
    } else if (normal && normal->exploded) {
        identity = normal->identity;
        generation = normal->generation;
    } else {
        return false;
    }
    // The states were found by id, so this confirms that the player passed in is the same
    // occupant.
    if (identity != player.roster_identity) return false;
    const PlayerLifeToken token{player.roster_identity, generation};
    const auto known = connection.known_corpse_cleanups.find(player.id);
    // Each connection remembers the last life it was told about for each player: a second call for
    // that life sends nothing, while the next life has another generation and so a different
    // token.
    if (known != connection.known_corpse_cleanups.end() && known->second == token) return false;
    // Sent without the burst effect, since the explosion itself is already past.
    connection.send(explode_corpse_bytes(player.id, false), true);
    connection.known_corpse_cleanups[player.id] = token;
    return true;
}

}  // namespace kelvarn
