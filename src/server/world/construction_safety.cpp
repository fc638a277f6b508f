/*
 * Decides whether a builder may claim a set of map cells and keeps short-lived claims on them. A
 * footprint is first normalised into a set; rejection_reason then runs its checks in a fixed order
 * and returns the first refusal, and store records an accepted claim under a new token. Corridors
 * go from normalise to store without those checks. reservations_ holds the claims and path_tokens_
 * names each owner's current corridor, so single claims are removed through forget, which keeps
 * the two in step. Expired claims go when a later call checks, stores or counts, not by a timer.
 */
#include "server/world/construction_safety.h"

#include <algorithm>
#include <cmath>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/map_metadata.h"
#include "server/world/world_manager.h"

namespace kelvarn {

namespace {

// Both ends are included, so one cell at z 0 or z 239 makes a whole footprint invalid.
constexpr int MIN_BUILD_Z = 1;
constexpr int MAX_BUILD_Z = 238;
constexpr int SEAL_SEARCH_MARGIN = 2;
// Zone rectangles grow by this many cells on each side: a zone from x 100 to 110 protects x 99 to
// 111.
constexpr int SPAWN_ZONE_MARGIN = 1;
// Horizontal radii kept free around a mode's base anchors and intels.
constexpr double BASE_POSITION_PROTECTION = 5.0;
constexpr double INTEL_POSITION_PROTECTION = 2.0;

// An empty string means "accepted" to callers of rejection_reason, so none of these texts may be
// empty.
const char* const REASON_EMPTY = "empty or oversized footprint";
const char* const REASON_BODY = "player body overlap";
const char* const REASON_PROTECTED = "spawn or objective zone";
const char* const REASON_RESERVED = "reserved construction or friendly path";
const char* const REASON_SEALING = "sole friendly exit";
const char* const REASON_CAPACITY = "reservation capacity reached";

bool acceptable(const ConstructionCell& cell) {
    return cell[0] >= 0 && cell[0] < world::MAP_X && cell[1] >= 0 && cell[1] < world::MAP_Y &&
           cell[2] >= MIN_BUILD_Z && cell[2] <= MAX_BUILD_Z;
}

bool finite_position(const Player& player) {
    return std::isfinite(player.x) && std::isfinite(player.y) && std::isfinite(player.z);
}

// A floor that cannot overflow: positions far outside the map land outside every footprint.
int floor_cell(double value) {
    // NaN passes through clamp and its cast to int is undefined, so callers test finite_position
    // first. Floor, unlike truncation, puts -0.3 in cell -1 and not in cell 0.
    return static_cast<int>(std::clamp(std::floor(value), -1.0e6, 1.0e6));
}

// Walks the smaller set and looks its cells up in the larger: 10 cells against 2000 cost at most
// 10 lookups.
bool shares_cell(const std::set<ConstructionCell>& a, const std::set<ConstructionCell>& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    return std::any_of(small.begin(), small.end(),
                       [&large](const ConstructionCell& cell) { return large.contains(cell); });
}

bool in_grown_zone(const world::MapZone& zone, int x, int y) {
    const std::array<int, 4> bounds = zone.xy_bounds();  // x0, x1, y0, y1
    return bounds[0] - SPAWN_ZONE_MARGIN <= x && x <= bounds[1] + SPAWN_ZONE_MARGIN &&
           bounds[2] - SPAWN_ZONE_MARGIN <= y && y <= bounds[3] + SPAWN_ZONE_MARGIN;
}

}  // namespace

// An empty clock is replaced here, so clock_ can be called elsewhere without a test.
ConstructionSafetyService::ConstructionSafetyService(KelvarnServer& server, Clock clock)
    : server_(server), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

// All or nothing: one bad cell empties the result, because a partial footprint would be checked
// and reserved in place of the one requested. Callers treat an empty set as invalid.
std::set<ConstructionCell> ConstructionSafetyService::normalise(
    const std::vector<ConstructionCell>& cells) {
    std::set<ConstructionCell> footprint;
    for (const ConstructionCell& cell : cells) {
        if (!acceptable(cell)) return {};
        footprint.insert(cell);
        // Counted after the insert, so duplicates do not use up the limit: 3000 entries naming
        // 2000 distinct cells pass, while the 2049th distinct cell empties the result.
        if (footprint.size() > MAX_RESERVATION_CELLS) return {};
    }
    return footprint;
}

std::pair<std::optional<std::int64_t>, std::string> ConstructionSafetyService::reserve_construction(
    int owner_id, int team, const std::vector<ConstructionCell>& cells, double ttl) {
    std::set<ConstructionCell> footprint = normalise(cells);
    if (footprint.empty()) return {std::nullopt, REASON_EMPTY};
    std::string reason = rejection_reason(owner_id, team, cells);
    if (!reason.empty()) return {std::nullopt, std::move(reason)};
    const std::optional<std::int64_t> token =
        store(owner_id, team, std::move(footprint), ttl, "construction");
    if (!token) return {std::nullopt, REASON_CAPACITY};
    return {token, ""};
}

// A corridor is not tested against bodies, zones or other claims and may overlap them; only the
// footprint's validity and the store's capacity can refuse it.
std::optional<std::int64_t> ConstructionSafetyService::reserve_path(
    int owner_id, int team, const std::vector<ConstructionCell>& cells, double ttl) {
    // The old corridor goes before the new one is validated, so a refused request leaves the owner
    // with none. release also erases this path_tokens_ entry through forget, so previous must not
    // be used after the call.
    if (auto previous = path_tokens_.find(owner_id); previous != path_tokens_.end())
        release(previous->second);
    std::set<ConstructionCell> footprint = normalise(cells);
    if (footprint.empty()) return std::nullopt;
    const std::optional<std::int64_t> token =
        store(owner_id, team, std::move(footprint), ttl, "path");
    if (token) path_tokens_[owner_id] = *token;
    return token;
}

void ConstructionSafetyService::release(std::optional<std::int64_t> token) {
    if (!token) return;
    // Token numbers only rise, so a late release of an expired token finds nothing instead of
    // hitting a newer claim.
    auto it = reservations_.find(*token);
    if (it == reservations_.end()) return;
    forget(it);
}

// Reserves nothing itself: an accepted footprint is held only once reserve_construction has stored
// it.
std::string ConstructionSafetyService::rejection_reason(
    int owner_id, int team, const std::vector<ConstructionCell>& cells) {
    const std::set<ConstructionCell> footprint = normalise(cells);
    if (footprint.empty()) return REASON_EMPTY;
    // Without this, the loop over reservations_ would refuse cells whose claim has already run
    // out.
    drop_expired();
    if (_overlaps_living_player(footprint)) return REASON_BODY;
    if (std::any_of(footprint.begin(), footprint.end(),
                    [this](const ConstructionCell& cell) { return is_protected(cell); }))
        return REASON_PROTECTED;
    for (const auto& [token, reservation] : reservations_) {
        // The owner's own claims are ignored, so a builder may build in its own corridor or over
        // its earlier claim. Another owner's construction claim blocks whichever team it belongs
        // to.
        if (reservation.owner_id == owner_id) continue;
        // A corridor is advisory for the owner's own side only.
        if (reservation.kind == "path" && reservation.team != team) continue;
        if (shares_cell(footprint, reservation.cells)) return REASON_RESERVED;
    }
    // The cells just ahead of the builder's moving teammate bots.
    if (server_.bots) {
        for (const ConstructionCell& cell : server_.bots->friendly_path_cells(team, owner_id))
            if (footprint.contains(cell)) return REASON_RESERVED;
    }
    // Comes last because it relies on the earlier steps: the footprint is not empty, and no living
    // player has a position that is not finite.
    if (seals_teammate(team, footprint)) return REASON_SEALING;
    return "";
}

bool ConstructionSafetyService::_overlaps_living_player(
    const std::set<ConstructionCell>& cells) const {
    if (cells.empty()) return false;
    for (const PlayerPtr& player : server_.players) {
        if (!player->alive || !player->spawned) continue;
        // Such a player cannot be placed on the grid, so any footprint counts as overlapping.
        if (!finite_position(*player)) return true;
        // The radius is applied before the floor, so a player close to a cell border occupies the
        // cells on both sides of it.
        const int x0 = floor_cell(player->x - world::PLAYER_RADIUS);
        const int x1 = floor_cell(player->x + world::PLAYER_RADIUS);
        const int y0 = floor_cell(player->y - world::PLAYER_RADIUS);
        const int y1 = floor_cell(player->y + world::PLAYER_RADIUS);
        const int z0 = floor_cell(player->z);
        // The body covers every layer from z to z + 2: at z 60.25 these are 60, 61 and 62.
        const int z1 = floor_cell(player->z + 2.0);
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                for (int z = z0; z <= z1; ++z)
                    if (cells.contains({x, y, z})) return true;
    }
    return false;
}

std::size_t ConstructionSafetyService::active_count() {
    drop_expired();
    return reservations_.size();
}

// Both maps must be emptied together. next_token_ keeps counting, so a token from before the reset
// cannot match a later claim.
void ConstructionSafetyService::clear() {
    reservations_.clear();
    path_tokens_.clear();
}

std::optional<std::int64_t> ConstructionSafetyService::store(int owner_id, int team,
                                                             std::set<ConstructionCell> cells,
                                                             double ttl, const char* kind) {
    // Expired claims are dropped before the count, so they cannot take up any of the 256 places.
    drop_expired();
    if (reservations_.size() >= MAX_CONSTRUCTION_RESERVATIONS) return std::nullopt;
    // A NaN time to live must not make a reservation that never expires.
    const double lifetime = ttl >= MIN_RESERVATION_TTL ? ttl : MIN_RESERVATION_TTL;
    ConstructionReservation reservation;
    reservation.token = next_token_++;
    reservation.owner_id = owner_id;
    reservation.team = team;
    reservation.cells = std::move(cells);
    reservation.expires_at = clock_() + lifetime;
    reservation.kind = kind;
    const std::int64_t token = reservation.token;
    reservations_.emplace(token, std::move(reservation));
    return token;
}

// The path_tokens_ entry is cleared before the erase, because reservation refers into the element
// being erased. Comparing tokens ensures that only the entry naming this very corridor is removed.
void ConstructionSafetyService::forget(Store::iterator it) {
    const ConstructionReservation& reservation = it->second;
    if (reservation.kind == "path") {
        auto path = path_tokens_.find(reservation.owner_id);
        if (path != path_tokens_.end() && path->second == reservation.token)
            path_tokens_.erase(path);
    }
    reservations_.erase(it);
}

void ConstructionSafetyService::drop_expired() {
    const double now = clock_();
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        // forget invalidates the iterator it is given, while std::map keeps the others valid, so
        // the successor is taken beforehand.
        auto next = std::next(it);
        if (it->second.expires_at <= now) forget(it);
        it = next;
    }
}

// Zones and anchors are compared in x and y only, so a protected column is closed at every height.
bool ConstructionSafetyService::is_protected(const ConstructionCell& cell) const {
    const BaseMode* mode = server_.mode.get();
    if (mode != nullptr) {
        if (const auto* boxes = mode->objective_base_bounds()) {
            // Bounds are read as low x, high x, low y, high y with both ends included. No margin
            // is added here, unlike for the metadata zones.
            for (const auto& [team, b] : *boxes)
                if (b[0] <= cell[0] && cell[0] <= b[1] && b[2] <= cell[1] && cell[1] <= b[3])
                    return true;
        }
    }
    if (server_.world_manager != nullptr) {
        const world::MapMetadata& metadata = server_.world_manager->map_metadata();
        for (const auto* zones : {&metadata.spawn_zones, &metadata.base_zones}) {
            for (const auto& [team, team_zones] : *zones) {
                for (const world::MapZone& zone : team_zones)
                    if (in_grown_zone(zone, cell[0], cell[1])) return true;
            }
        }
    }
    if (mode == nullptr) return false;
    // Distance is measured from the cell's centre: cell (10, 10) has centre (10.5, 10.5), and an
    // anchor at (13.5, 14.5) is hypot(3, 4) = 5 away, still within a radius of 5.
    const double cx = cell[0] + 0.5, cy = cell[1] + 0.5;
    const auto near_any = [&](const std::map<int, SpawnPosition>* anchors, double radius) {
        if (anchors == nullptr) return false;
        for (const auto& [team, p] : *anchors) {
            if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
            if (std::hypot(cx - p[0], cy - p[1]) <= radius) return true;
        }
        return false;
    };
    return near_any(mode->objective_base_positions(), BASE_POSITION_PROTECTION) ||
           near_any(mode->objective_intel_positions(), INTEL_POSITION_PROTECTION);
}

// A side counts as blocked when either of the two layers beside the teammate is solid or planned.
// Three terrain walls and a planned fourth give a refusal; four terrain walls do not. The
// footprint must not be empty, since its first cell starts the bounds.
bool ConstructionSafetyService::seals_teammate(int team,
                                               const std::set<ConstructionCell>& footprint) const {
    const world::WorldManager* world = server_.world_manager.get();
    // Terrain cannot be read without a world, so the cautious answer refuses the footprint.
    if (world == nullptr) return true;
    int min_x = footprint.begin()->at(0), max_x = min_x;
    int min_y = footprint.begin()->at(1), max_y = min_y;
    for (const ConstructionCell& cell : footprint) {
        min_x = std::min(min_x, cell[0]);
        max_x = std::max(max_x, cell[0]);
        min_y = std::min(min_y, cell[1]);
        max_y = std::max(max_y, cell[1]);
    }
    // Only a cell one step from a teammate can close a side, so a margin of 2 skips nobody who
    // could be sealed in. A footprint from x 10 to 12 is searched from x 8 to 14.
    min_x -= SEAL_SEARCH_MARGIN;
    max_x += SEAL_SEARCH_MARGIN;
    min_y -= SEAL_SEARCH_MARGIN;
    max_y += SEAL_SEARCH_MARGIN;
    static constexpr std::array<std::array<int, 2>, 4> SIDES{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
    for (const PlayerPtr& player : server_.players) {
        if (player->team != team || !player->alive || !player->spawned) continue;
        if (!finite_position(*player)) continue;
        const int cx = floor_cell(player->x);
        const int cy = floor_cell(player->y);
        if (cx < min_x || cx > max_x || cy < min_y || cy > max_y) continue;
        const int body = floor_cell(player->z);
        int blocked = 0;
        bool closes_a_side = false;
        for (const auto& [dx, dy] : SIDES) {
            const int nx = cx + dx;
            const int ny = cy + dy;
            bool terrain = false, planned = false;
            for (int z = body; z <= body + 1; ++z) {
                terrain = terrain || world->get_solid(nx, ny, z);
                planned = planned || footprint.contains({nx, ny, z});
            }
            if (terrain || planned) ++blocked;
            if (planned && !terrain) closes_a_side = true;
        }
        // A teammate the terrain already encloses loses no exit to the footprint: refusing it
        // would keep a bot in a shaft from building its own way up.
        if (blocked == static_cast<int>(SIDES.size()) && closes_a_side) return true;
    }
    return false;
}

}  // namespace kelvarn
