/*
 * Keeps placed entities in a placement-ordered list, with a hash map from id to list position and
 * a second index from voxel to the ids resting on it. A tick runs the behaviours' own logic first,
 * then player touches, then respawns. Callbacks may place, remove or kill entities at any point,
 * so these passes collect shared pointers first and check each entity again just before calling
 * its behaviour. Damage and lost support reach the same behaviours from outside the tick.
 */
#include "server/entities/entity_registry.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "server/base/clock.h"
#include "server/players/player.h"

namespace kelvarn {

namespace {

// Bucket coordinates are clamped so that a far-off or non-finite position stays an ordinary
// integer and the bucket range arithmetic cannot overflow.
constexpr std::int64_t BUCKET_LIMIT = std::int64_t{1} << 40;
// Twice BUCKET_LIMIT, so the widest range still spans from one clamped extreme to the other: -2^40
// + 2^41 = 2^40.
constexpr std::int64_t BUCKET_RANGE_LIMIT = std::int64_t{1} << 41;

using BucketKey = std::pair<std::int64_t, std::int64_t>;

std::int64_t bucket_of(double coordinate) {
    // Floor keeps buckets equally wide on both sides of zero: with an edge of 8, 7.9 gives 0 and
    // -0.1 gives -1, where truncation would put both in 0.
    const double bucket = std::floor(coordinate / TOUCH_BUCKET_SIZE);
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it has
    // to be caught first.
    if (std::isnan(bucket)) {
        return 0;
    }
    const double limit = static_cast<double>(BUCKET_LIMIT);
    return static_cast<std::int64_t>(std::clamp(bucket, -limit, limit));
}

std::int64_t bucket_range(double largest_radius) {
    const double range = std::ceil(largest_radius / TOUCH_BUCKET_SIZE);
    // The negated test also catches NaN. The result is at least 1 because a short reach can still
    // cross a bucket edge; a radius of 20 gives 2.5, rounded up to 3.
    if (!(range > 1.0)) {
        return 1;
    }
    return static_cast<std::int64_t>(std::min(range, static_cast<double>(BUCKET_RANGE_LIMIT)));
}

}  // namespace

// Searches onward from the last id handed out, so a freed id is not reused until the counter comes
// round again. The id is not reserved here: it counts as taken only once by_id_ holds it.
int EntityRegistry::allocate_id() {
    for (int attempt = 0; attempt < ENTITY_ID_SPACE; ++attempt) {
        const int candidate = next_id_;
        next_id_ = (next_id_ + 1) % ENTITY_ID_SPACE;
        if (!by_id_.contains(candidate)) {
            return candidate;
        }
    }
    throw EntityIdSpaceExhausted();
}

MapEntityPtr EntityRegistry::place(int type, double x, double y, double z,
                                   EntityPlacement options) {
    auto entity = std::make_shared<MapEntity>();
    entity->type = type;
    entity->x = x;
    entity->y = y;
    entity->z = z;
    entity->yaw = options.yaw;
    entity->state = options.state;
    entity->color = options.color;
    entity->kind = std::move(options.kind);
    entity->player_id = options.player_id;
    entity->face = options.face;
    entity->home = {x, y, z};
    entity->vel = options.vel;
    entity->radius = options.radius;
    entity->fuse = options.fuse;
    entity->behavior = std::move(options.behavior);
    entity->wire_visible = options.wire_visible;
    entity->support_cell = options.support_cell;

    // The id is taken last so that an exhausted id space leaves everything as it was.
    entity->entity_id = allocate_id();
    order_.push_back(entity);
    // List iterators stay valid while other elements come and go, so the slot can keep one for as
    // long as the entity is registered. It also keeps its own copy of the support cell, because
    // the entity's field can change without the index being told.
    by_id_.emplace(entity->entity_id, Slot{std::prev(order_.end()), entity->support_cell});
    if (entity->support_cell) {
        support_index_[*entity->support_cell].insert(entity->entity_id);
    }
    return entity;
}

MapEntityPtr EntityRegistry::remove(int entity_id) {
    const auto found = by_id_.find(entity_id);
    if (found == by_id_.end()) {
        return nullptr;
    }
    // Copied before the erase, which destroys the list's own reference. The slot must also be
    // unindexed before by_id_ drops it.
    MapEntityPtr entity = *found->second.position;
    unindex(entity_id, found->second);
    order_.erase(found->second.position);
    by_id_.erase(found);
    return entity;
}

MapEntityPtr EntityRegistry::get(std::optional<int> entity_id) const {
    if (!entity_id) {
        return nullptr;
    }
    const auto found = by_id_.find(*entity_id);
    return found == by_id_.end() ? nullptr : *found->second.position;
}

std::vector<MapEntityPtr> EntityRegistry::all() const {
    return {order_.begin(), order_.end()};
}

std::vector<MapEntityPtr> EntityRegistry::static_entities() const {
    std::vector<MapEntityPtr> result;
    for (const auto& entity : order_) {
        if (entity->alive && entity->wire_visible && entity->kind != "projectile") {
            result.push_back(entity);
        }
    }
    return result;
}

void EntityRegistry::clear() {
    by_id_.clear();
    order_.clear();
    support_index_.clear();
    next_id_ = 0;
}

int EntityRegistry::support_removed(const EntityCell& cell, EntityContext& ctx) {
    const auto found = support_index_.find(cell);
    if (found == support_index_.end()) {
        return 0;
    }
    // The whole set leaves the index before any behaviour runs: a blast may remove this voxel
    // again and re-enter here, and must find nothing left to resolve.
    const std::set<int> ids = std::move(found->second);
    support_index_.erase(found);
    // The slots forget the cell too, so that a later remove does not search the index for an entry
    // that is gone or has since been rebuilt by a new placement.
    for (const int id : ids) {
        const auto slot = by_id_.find(id);
        if (slot != by_id_.end() && slot->second.indexed_cell == cell) {
            slot->second.indexed_cell.reset();
        }
    }

    int told = 0;
    for (const int id : ids) {
        const MapEntityPtr entity = get(id);
        // Looked up afresh for each id, since an earlier callback may have removed or killed the
        // entity or changed its support cell.
        if (!entity || !entity->alive || entity->support_cell != cell) {
            continue;
        }
        entity->support_cell.reset();
        // The local copy keeps the behaviour alive even if its callback replaces or clears
        // entity->behavior. The other passes do the same.
        if (const auto behavior = entity->behavior) {
            behavior->on_support_lost(*entity, ctx);
            ++told;
        }
    }
    return told;
}

bool EntityRegistry::has_support_at(const EntityCell& cell) const {
    return support_index_.contains(cell);
}

std::vector<MapEntityPtr> EntityRegistry::due_respawns(std::optional<double> now) const {
    const double at = now ? *now : wall_clock_seconds();
    std::vector<MapEntityPtr> result;
    for (const auto& entity : order_) {
        // A respawn time of 0 means never, and the due time itself counts: 100.0 is due at 100.0.
        if (!entity->alive && entity->respawn_at > 0.0 && entity->respawn_at <= at) {
            result.push_back(entity);
        }
    }
    return result;
}

std::int64_t EntityRegistry::tick(EntityContext& ctx, std::optional<std::int64_t> max_on_tick) {
    std::vector<MapEntityPtr> tickers;
    for (const auto& entity : order_) {
        if (entity->alive && entity->behavior && entity->behavior->ticks()) {
            tickers.push_back(entity);
        }
    }

    std::int64_t deferred = 0;
    std::vector<MapEntityPtr> selected;
    const std::size_t count = tickers.size();
    // A negative cap counts as 0, which defers every ticker and leaves the rotation where it was.
    const std::size_t cap =
        max_on_tick ? static_cast<std::size_t>(std::max<std::int64_t>(*max_on_tick, 0)) : count;
    if (cap < count) {
        // Round robin: the cursor carries the rotation over to the next tick so that every
        // ticker gets its turn while the cap holds.
        deferred = static_cast<std::int64_t>(count - cap);
        // The modulo is needed because the list may have shrunk since the cursor was stored. With
        // 5 tickers and a cap of 2, successive ticks pick positions 0 and 1, then 2 and 3, then 4
        // and 0.
        const std::size_t start = tick_cursor_ % count;
        selected.reserve(cap);
        for (std::size_t i = 0; i < cap; ++i) {
            selected.push_back(tickers[(start + i) % count]);
        }
        tick_cursor_ = (start + cap) % count;
    } else {
        selected = std::move(tickers);
        tick_cursor_ = 0;
    }

    for (const auto& entity : selected) {
        if (!entity->alive || !holds(entity)) {
            continue;  // removed or killed by an earlier callback of this pass
        }
        if (const auto behavior = entity->behavior) {
            behavior->on_tick(*entity, ctx.dt, ctx);
        }
    }

    // Touches come after on_tick, so they see the positions entities have just moved to and
    // include entities placed during that pass.
    run_touches(ctx);
    run_respawns(ctx);
    return deferred;
}

void EntityRegistry::damage_entity(int entity_id, double amount, Player* source,
                                   EntityContext& ctx) {
    // The shared pointer held here keeps the entity valid through on_damage even if the behaviour
    // removes it from the registry.
    const MapEntityPtr entity = get(entity_id);
    if (!entity || !entity->alive) {
        return;
    }
    const auto behavior = entity->behavior;
    if (behavior && behavior->takes_damage()) {
        behavior->on_damage(*entity, amount, source, ctx);
    }
}

bool EntityRegistry::holds(const MapEntityPtr& entity) const {
    const auto found = by_id_.find(entity->entity_id);
    // Compares pointers, not ids: an entity removed during a pass may already have been replaced
    // by another under the same id.
    return found != by_id_.end() && *found->second.position == entity;
}

void EntityRegistry::unindex(int entity_id, Slot& slot) {
    if (!slot.indexed_cell) {
        return;
    }
    const auto found = support_index_.find(*slot.indexed_cell);
    if (found != support_index_.end()) {
        found->second.erase(entity_id);
        // Empty sets are dropped because has_support_at tests only whether the key exists.
        if (found->second.empty()) {
            support_index_.erase(found);
        }
    }
    slot.indexed_cell.reset();
}

void EntityRegistry::run_touches(EntityContext& ctx) {
    // Ordered by (x bucket, y bucket), which is the visiting order: x outer, y inner.
    std::map<BucketKey, std::vector<MapEntityPtr>> buckets;
    double largest_radius = 0.0;
    for (const auto& entity : order_) {
        if (!entity->alive || !entity->behavior) {
            continue;
        }
        const double radius = entity->behavior->touch_radius();
        if (!(radius > 0.0)) {
            continue;
        }
        // Buckets are filled once per pass. An entity moved by a touch callback stays in its old
        // bucket, though the distance test below reads its current position.
        buckets[{bucket_of(entity->x), bucket_of(entity->y)}].push_back(entity);
        largest_radius = std::max(largest_radius, radius);
    }
    if (buckets.empty() || ctx.players.empty()) {
        return;
    }

    const std::int64_t range = bucket_range(largest_radius);
    // Only occupied buckets are visited, so a huge touch radius costs no more than the number
    // of touch entities.
    const auto players = ctx.players;
    // Iterates over a copy, so a callback that changes ctx.players can neither break the loop nor
    // free the player being handled.
    for (const auto& player : players) {
        if (!player) {
            continue;
        }
        const std::int64_t bx = bucket_of(player->x);
        const std::int64_t by = bucket_of(player->y);
        const std::int64_t x_high = bx + range;
        const std::int64_t y_low = by - range;
        const std::int64_t y_high = by + range;
        // Jumps straight to the first occupied bucket at or after the window's low corner. For a
        // player in bucket (2, 5) with range 1, the window is x 1 to 3 and y 4 to 6.
        auto bucket = buckets.lower_bound({bx - range, y_low});
        while (bucket != buckets.end() && bucket->first.first <= x_high) {
            const auto [bucket_x, bucket_y] = bucket->first;
            // Both jumps land strictly later in the map, so the loop always advances. With y 4 to
            // 6, bucket (2, 1) skips to (2, 4) or the next occupied one, and (2, 9) skips to (3,
            // 4).
            if (bucket_y < y_low) {
                bucket = buckets.lower_bound({bucket_x, y_low});
                continue;
            }
            if (bucket_y > y_high) {
                bucket = buckets.lower_bound({bucket_x + 1, y_low});
                continue;
            }
            for (const auto& entity : bucket->second) {
                if (!entity->alive || !holds(entity)) {
                    continue;
                }
                const auto behavior = entity->behavior;
                if (!behavior) {
                    continue;
                }
                const double radius = behavior->touch_radius();
                const double dx = player->x - entity->x;
                const double dy = player->y - entity->y;
                const double dz = player->z - entity->z;
                // Buckets ignore height, so the exact test is a sphere in all three axes, edge
                // included. With radius 2, offsets of 1, 1 and 1 give 3 <= 4 and touch.
                if (radius > 0.0 && dx * dx + dy * dy + dz * dz <= radius * radius) {
                    behavior->on_touch(*entity, *player, ctx);
                }
            }
            ++bucket;
        }
    }
}

void EntityRegistry::run_respawns(EntityContext& ctx) {
    for (const auto& entity : due_respawns(ctx.now)) {
        if (entity->alive || !holds(entity)) {
            continue;
        }
        // Set before the hook, so on_respawn sees a living entity and may still kill it again.
        // Clearing respawn_at stops a later death from reusing the old time.
        entity->alive = true;
        entity->respawn_at = 0.0;
        if (const auto behavior = entity->behavior) {
            behavior->on_respawn(*entity, ctx);
        }
        // Comes back under its old id; announced only while it is still there to be shown.
        if (ctx.create && entity->alive && holds(entity)) {
            ctx.create(*entity);
        }
    }
}

}  // namespace kelvarn
