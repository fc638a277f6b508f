/*
 * Keeps the entities that clients see attached to players in step with the server: stuck grenades
 * and riot shield anchors. Grenade events are drained from the projectile engine, and each one
 * swaps or frees the entity of its projectile. Shield anchors are placed on the first hit and
 * remembered in a ledger on the server, keyed by bearer id. The sweep and the player clean-up
 * later drop ledger entries together with their entities.
 */
#include "server/entities/attachments.h"

#include <algorithm>
#include <string>
#include <variant>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/projectiles.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/combat_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::attachments {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.attachments");
    return logger;
}

// A target_id of -1 clears the link, as detach_sticky does.
packets::Bytes set_target_bytes(int entity_id, int target_id) {
    packets::ChangeEntity packet;
    packet.entity_id = entity_id;
    packet.action = packets::CHANGE_ENTITY_SET_TARGET;
    packet.target_id = target_id;
    return packet.generate();
}

// Sends to every in-game connection that knows the entity and, when given, the player.
void send_to_knowing(KelvarnServer& server, const packets::Bytes& bytes, int entity_id,
                     std::optional<int> player_id = std::nullopt) {
    if (server._stopping) return;
    for (const auto& connection : server.connections.snapshot()) {
        if (!connection->in_game || !connection->known_entity_ids.contains(entity_id)) continue;
        if (player_id && !connection->known_player_lives.contains(*player_id)) continue;
        connection->send(bytes, true);
    }
}

// Searches the engine's current list, because an event can still hold a projectile that has since
// left it.
bool live_projectile(const KelvarnServer& server, const projectiles::ProjectilePtr& projectile) {
    const auto& list = server.projectile_engine.projectiles;
    return projectile && std::find(list.begin(), list.end(), projectile) != list.end();
}

RiotShieldLedger& ledger(KelvarnServer& server) {
    // Created on the first shield hit. The sweep and forget_player test the optional themselves,
    // so they never create an empty ledger.
    if (!server._riot_shield_entities) server._riot_shield_entities.emplace();
    return *server._riot_shield_entities;
}

// Ids alone are not enough: the registry and the player list must both still hold the very objects
// recorded, so a reused entity or player id makes the record stale.
bool record_live(const KelvarnServer& server, int bearer_id, const RiotShieldRecord& record) {
    const PlayerPtr bearer = record.bearer.lock();
    return record.anchor && server.entity_registry.get(record.anchor->entity_id) == record.anchor &&
           bearer && server.players.get(bearer_id) == bearer;
}

// Leaves the ledger untouched; callers must erase or overwrite the record afterwards.
void release(KelvarnServer& server, const RiotShieldRecord& record) {
    if (!record.anchor) return;
    const int id = record.anchor->entity_id;
    if (server.entity_registry.get(id) != record.anchor) return;
    server.entity_registry.remove(id);
    record.anchor->alive = false;
    server.broadcast_destroy_entity(id);
}

}  // namespace

int publish_sticky_events(KelvarnServer& server) {
    const auto events = server.projectile_engine.drain_attachment_events();
    for (const auto& event : events) {
        std::visit(
            [&server](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                if (!live_projectile(server, e.projectile)) return;
                if constexpr (std::is_same_v<Event, projectiles::StickyAttachment>) {
                    attach_sticky(server, *e.projectile, e.projectile->attached_player_id);
                } else {
                    detach_sticky(server, *e.projectile);
                }
            },
            event);
    }
    // Counts every drained event, including those skipped because their projectile was gone.
    return static_cast<int>(events.size());
}

MapEntityPtr attach_sticky(KelvarnServer& server, projectiles::Projectile& projectile,
                           std::optional<int> target_id) {
    const MapEntityPtr flying = server.entity_registry.get(projectile.entity_id);
    // A grenade that already has the attached type stops here, so a repeated attach does not
    // replace its entity.
    if (!flying || flying->type != retail::STICKY_GRENADE_ENTITY) return nullptr;
    // The flying entity is replaced because the stuck one has a different type. The local handle
    // keeps the old object readable, and its state, owner and radius are copied below.
    if (server.entity_registry.remove(flying->entity_id)) {
        flying->alive = false;
        server.broadcast_destroy_entity(flying->entity_id);
    }
    double fuse = retail::STICKY_GRENADE_STICK_FUSE();
    if (projectile.explode_at)
        fuse = std::max(0.0, std::min(fuse, *projectile.explode_at - wall_clock_seconds()));
    EntityPlacement placement;
    placement.state = flying->state;
    placement.player_id = flying->player_id;
    placement.kind = "projectile";
    placement.radius = flying->radius;
    placement.fuse = fuse;
    const MapEntityPtr stuck =
        server.entity_registry.place(retail::ATTACHED_STICKY_GRENADE_ENTITY, projectile.x,
                                     projectile.y, projectile.z, placement);
    if (!stuck) {
        // The flying entity is already removed, so the projectile must not keep its id.
        projectile.entity_id.reset();
        return nullptr;
    }
    projectile.entity_id = stuck->entity_id;
    // Creation has to go out before the target, since send_to_knowing skips connections that do
    // not know the entity.
    server.broadcast_create_entity(*stuck);
    if (target_id)
        send_to_knowing(server, set_target_bytes(stuck->entity_id, *target_id), stuck->entity_id,
                        *target_id);
    log().info("STICKY id=%d stuck at (%.1f,%.1f,%.1f) target=%s", stuck->entity_id, projectile.x,
               projectile.y, projectile.z,
               target_id ? std::to_string(*target_id) : std::string("None"));
    return stuck;
}

bool detach_sticky(KelvarnServer& server, projectiles::Projectile& projectile) {
    const MapEntityPtr stuck = server.entity_registry.get(projectile.entity_id);
    if (!stuck || stuck->type != retail::ATTACHED_STICKY_GRENADE_ENTITY) return false;
    // The stored entity takes the projectile's position too, so the registry agrees with the
    // position packet sent below.
    stuck->x = projectile.x;
    stuck->y = projectile.y;
    stuck->z = projectile.z;
    send_to_knowing(server, set_target_bytes(stuck->entity_id, -1), stuck->entity_id);
    packets::ChangeEntity rest;
    rest.entity_id = stuck->entity_id;
    rest.action = packets::CHANGE_ENTITY_SET_POSITION;
    rest.pos_x = static_cast<float>(stuck->x);
    rest.pos_y = static_cast<float>(stuck->y);
    rest.pos_z = static_cast<float>(stuck->z);
    server.broadcast_known_entity_packet(rest.generate(), stuck->entity_id);
    return true;
}

// Shows a hit on the bearer's shield, reusing the recorded anchor or placing a new one. Returns
// true only if at least one connection was sent the hit.
bool riot_shield_hit(KelvarnServer& server, Player& bearer, const EntityVec& position, bool melee) {
    RiotShieldLedger& records = ledger(server);
    MapEntityPtr anchor;
    if (const auto found = records.find(bearer.id); found != records.end() &&
                                                    record_live(server, bearer.id, found->second) &&
                                                    found->second.bearer.lock().get() == &bearer) {
        anchor = found->second.anchor;
    }
    if (!anchor) {
        const PlayerPtr entry = server.players.get(bearer.id);
        // The record holds a handle from the player list, so a bearer who is not the listed object
        // gets no anchor.
        if (entry.get() != &bearer) return false;
        EntityPlacement placement;
        placement.state = internal_team_to_wire(bearer.team);
        placement.kind = "projectile";
        placement.player_id = bearer.id;
        anchor = server.entity_registry.place(retail::RIOT_SHIELD_ENTITY, bearer.x, bearer.y,
                                              bearer.z, placement);
        if (!anchor) return false;
        // The old anchor is released only once the new one exists; if placing fails, the old
        // record stays for the sweep to judge.
        if (const auto old = records.find(bearer.id); old != records.end())
            release(server, old->second);
        records[bearer.id] = RiotShieldRecord{anchor, entry};
    }
    packets::HitEntity hit;
    hit.entity_id = anchor->entity_id;
    hit.x = static_cast<float>(position[0]);
    hit.y = static_cast<float>(position[1]);
    hit.z = static_cast<float>(position[2]);
    hit.type = melee ? packets::HIT_ENTITY_MELEE : packets::HIT_ENTITY_WEAPON;
    const auto hit_bytes = hit.generate();
    const auto follow = set_target_bytes(anchor->entity_id, bearer.id);
    bool sent = false;
    if (server._stopping) return false;
    for (const auto& connection : server.connections.snapshot()) {
        if (!connection->in_game || !connection->known_player_lives.contains(bearer.id)) continue;
        // A connection that is sent the anchor now also needs the follow packet, before the hit.
        // On later hits it already knows the anchor and gets the hit alone. One that neither
        // received nor knows it is skipped.
        if (send_create_entity_to(*connection, *anchor)) {
            connection->send(follow, true);
        } else if (!connection->known_entity_ids.contains(anchor->entity_id)) {
            continue;
        }
        connection->send(hit_bytes, true);
        sent = true;
    }
    return sent;
}

void sweep_riot_shields(KelvarnServer& server) {
    if (!server._riot_shield_entities || server._riot_shield_entities->empty()) return;
    RiotShieldLedger& records = *server._riot_shield_entities;
    for (auto it = records.begin(); it != records.end();) {
        const PlayerPtr bearer = it->second.bearer.lock();
        // record_live must come first: it proves that the bearer and the anchor are not null
        // before the later conditions read them.
        const bool keep = record_live(server, it->first, it->second) && bearer->alive &&
                          bearer->spawned &&
                          it->second.anchor->state == internal_team_to_wire(bearer->team);
        if (keep) {
            ++it;
            continue;
        }
        release(server, it->second);
        // erase returns the following entry, so the loop must not advance again here.
        it = records.erase(it);
    }
}

void forget_player(KelvarnServer& server, Player& player) {
    // Grenades stuck to the player are freed at once, through the returned list and not through
    // the event queue.
    for (const auto& projectile : server.projectile_engine.detach_from_player(player.id))
        if (projectile) detach_sticky(server, *projectile);
    if (!server._riot_shield_entities) return;
    const auto found = server._riot_shield_entities->find(player.id);
    if (found == server._riot_shield_entities->end()) return;
    // Must run before the erase, which destroys the record that found points to.
    release(server, found->second);
    server._riot_shield_entities->erase(found);
}

}  // namespace kelvarn::attachments
