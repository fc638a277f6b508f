/*
 * Finds players whose position is out of bounds, inside rock or shut in, and shows or hides a
 * minimap marker for them. `tick` drives the work: it frees some retired players, picks the state
 * that belongs to the mode, applies the throttle, drops tracks of departed players and hands those
 * still watched to `check_player`. That function asks `classify` for the current condition, flags
 * the track once the condition has lasted long enough and clears it after a run of clean checks.
 * The mode can own the same marker, so `check_player`, `tick` and `forget` consult `mode_marks`
 * before hiding it. `reveal_to` and `is_flagged` read the flags without changing them.
 */
#include "server/players/escape_watch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/change_player_packets.h"
#include "shared/retail_enums.h"
#include "vrnlib/vxl.h"

namespace kelvarn::escape_watch {

namespace {

using Cell = std::array<int, 3>;

const Logger& log() {
    static const Logger logger = get_logger("server.escape_watch");
    return logger;
}

// Feet below the eye: crouched, else standing.
constexpr double CROUCH_CONTACT_OFFSET = 1.35;
// z grows downward, so these offsets are added to the eye's z to reach the feet.
constexpr double STAND_CONTACT_OFFSET = 2.25;
// The fill never enters the waterbed row or anything below it.
constexpr int FILL_FLOOR_Z = vrnlib::WATERBED_Z;

bool column_in_map(int x, int y) {
    return x >= 0 && x < vrnlib::MAP_X && y >= 0 && y < vrnlib::MAP_Y;
}

// Solidity as the watch sees it: beyond the map's sides and below its bottom counts as rock,
// above its top as air.
bool solid_cell(const world::WorldManager& world, int x, int y, int z) {
    // The side test comes first, so a column outside the map is rock even at negative z. The three
    // guards together let only in-range coordinates reach `get_solid`.
    if (!column_in_map(x, y)) return true;
    if (z < 0) return false;
    if (z >= vrnlib::MAP_Z) return true;
    return world.get_solid(x, y, z);
}

// The cell coordinate of a position component; the voxel tests only ever see finite positions
// near the map, anything else is a caller's error.
int cell_of(double value) {
    // Converting a double that does not fit an int is undefined, so non-finite and huge values are
    // refused before the cast.
    constexpr double LIMIT = 1.0e6;
    if (!std::isfinite(value) || value < -LIMIT || value > LIMIT)
        throw std::invalid_argument("position outside the voxel range");
    // Floor, not truncation: -0.5 belongs to cell -1, while a plain cast would put it in cell 0.
    return static_cast<int>(std::floor(value));
}

// How long a condition must last before the player is flagged. The last two cases give 0, so they
// flag on the check that first sees them; a negative setting also counts as 0.
double hold_seconds(const ServerConfig& config, Condition condition) {
    switch (condition) {
        case Condition::sky:
            return std::max(0.0, config.escape_watch_sky_seconds);
        case Condition::embedded:
            return std::max(0.0, config.escape_watch_embedded_seconds);
        case Condition::entombed:
            return std::max(0.0, config.escape_watch_entomb_seconds);
        case Condition::out_of_bounds:
        case Condition::below_floor:
            break;
    }
    return 0.0;
}

// Compares the object and not just the id, so a departed player does not match a later one that
// took over its id.
bool in_roster(const KelvarnServer& server, const Player& player) {
    return server.players.get(player.id).get() == &player;
}

// Hooks of the mode: a failing hook answers false.
bool mode_marks(const BaseMode& mode, const Player& player) {
    try {
        return mode.mode_marks_player(player);
    } catch (...) {
        return false;
    }
}

bool objective_player(const BaseMode& mode, const Player& player) {
    try {
        return mode.escape_watch_objective_player(player);
    } catch (...) {
        return false;
    }
}

packets::Bytes marker_bytes(const Player& player, bool visible) {
    packets::ChangePlayer change;
    change.player_id = player.id;
    change.type = packets::CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY;
    change.high_minimap_visibility = visible ? 1 : 0;
    return change.generate();
}

// Shows or hides the marker on every client in the game scene, while the player still holds
// its id.
void broadcast_marker(KelvarnServer& server, const Player& player, bool visible) {
    if (!in_roster(server, player)) return;
    server.broadcast(marker_bytes(player, visible), nullptr, true);
}

// The track of this very player object, or null.
Track* track_of(EscapeWatchState* state, const Player& player) {
    if (state == nullptr) return nullptr;
    const auto it = state->tracks.find(player.id);
    if (it == state->tracks.end() || it->second.player.get() != &player) return nullptr;
    return &it->second;
}

// The state for `mode`: a state of another mode instance hides every marker it showed and is
// replaced by an empty one.
EscapeWatchState& state_for(KelvarnServer& server, const BaseMode& mode) {
    auto& state = server._escape_watch;
    if (state && state->mode_key == mode.instance_key) return *state;
    if (state) {
        // Hiding must come before the old state is replaced, because its tracks are the record of
        // which markers were shown.
        for (const auto& [id, track] : state->tracks) {
            if (track.flagged && track.player) broadcast_marker(server, *track.player, false);
        }
    }
    auto fresh = std::make_unique<EscapeWatchState>();
    fresh->mode_key = mode.instance_key;
    if (state) {
        fresh->retired = std::move(state->retired);
        // Moving the references into the new state's retired list keeps the assignment below from
        // freeing a whole roster at once.
        for (auto& [id, track] : state->tracks) {
            if (track.player) fresh->retired.push_back(std::move(track.player));
        }
    }
    state = std::move(fresh);
    return *state;
}

void release_retired(EscapeWatchState& state) {
    // Taking from the back means no remaining element has to shift. With 20 retired players,
    // successive ticks release 8, 8 and 4.
    const std::size_t count = std::min(state.retired.size(), RETIRED_RELEASES_PER_TICK);
    state.retired.erase(state.retired.end() - static_cast<std::ptrdiff_t>(count),
                        state.retired.end());
}

// One due check of one watched player.
void check_player(KelvarnServer& server, const BaseMode& mode, Track& track, double now) {
    const Player& player = *track.player;
    const std::optional<Condition> condition =
        classify(server.world_manager.get(), player, objective_player(mode, player));
    const bool marked = mode_marks(mode, player);

    if (!condition) {
        // Forgetting the condition makes the hold start over: a player not yet flagged who has one
        // clean check must last the full time again.
        track.condition.reset();
        if (track.flagged && ++track.clean_checks >= CLEAR_AFTER_CHECKS) {
            log().info("escape watch: %s no longer %s", player.name,
                       condition_name(*track.flagged));
            track.flagged.reset();
            track.clean_checks = 0;
            if (!marked) broadcast_marker(server, player, false);
        }
        track.mode_marked = marked;
        return;
    }

    track.clean_checks = 0;
    // A switch from one condition to another also restarts the clock, so time spent in `sky` does
    // not count towards `embedded`.
    if (track.condition != condition) {
        track.condition = condition;
        track.since = now;
    }
    // With a hold of 3 seconds and checks at 10, 11, 12 and 13, a condition first seen at 10 flags
    // at 13, since 13 - 10 >= 3.
    if (!track.flagged && now - track.since >= hold_seconds(server.config, *condition)) {
        track.flagged = condition;
        log().info("escape watch: revealing %s (%s)", player.name, condition_name(*condition));
        if (!marked) broadcast_marker(server, player, true);
    } else if (track.flagged && track.mode_marked && !marked) {
        // The mode took its own marker down while the player is still out of place.
        broadcast_marker(server, player, true);
    } else if (track.flagged) {
        // Once flagged, the reported reason follows the current condition without a new hold or
        // another broadcast, as the marker is the same for all reasons.
        track.flagged = condition;
    }
    // Stored after the branches, which need the previous check's value: true before and false now
    // is how they notice that the mode hid its marker.
    track.mode_marked = marked;
}

}  // namespace

std::string_view condition_name(Condition condition) {
    switch (condition) {
        case Condition::out_of_bounds:
            return "out_of_bounds";
        case Condition::below_floor:
            return "below_floor";
        case Condition::sky:
            return "sky";
        case Condition::embedded:
            return "embedded";
        case Condition::entombed:
            return "entombed";
    }
    return "unknown";
}

void tick(KelvarnServer& server, BaseMode* mode, std::optional<double> now, bool force) {
    // Runs ahead of the early returns, so retired players keep draining while the watch is
    // disabled or throttled.
    if (server._escape_watch) release_retired(*server._escape_watch);
    if (!server.config.escape_watch_enabled) return;
    if (mode == nullptr) mode = server.mode.get();
    if (mode == nullptr || !mode->escape_watch_enabled) return;
    // Done before the throttle, so a new mode instance takes down the old markers without waiting
    // for the next due check.
    EscapeWatchState& state = state_for(server, *mode);
    const double at = now.value_or(monotonic_seconds());
    if (!force && at < state.next_check) return;
    state.next_check = at + std::max(0.1, server.config.escape_watch_interval);

    std::erase_if(state.tracks, [&](auto& entry) {
        if (entry.second.player && in_roster(server, *entry.second.player)) return false;
        // The reference is moved out before the entry is erased, so the player is freed later by
        // `release_retired` and not here.
        if (entry.second.player) state.retired.push_back(std::move(entry.second.player));
        return true;
    });
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player) continue;
        const bool watched =
            player->alive && player->spawned && weapons::is_playable_team(player->team);
        auto it = state.tracks.find(player->id);
        if (!watched) {
            if (it == state.tracks.end()) continue;
            if (it->second.flagged && !mode_marks(*mode, *player))
                broadcast_marker(server, *player, false);
            // Dropping the track also discards its hold time and flag, so a player who is watched
            // again starts from nothing.
            state.tracks.erase(it);
            continue;
        }
        if (it == state.tracks.end()) {
            Track fresh;
            fresh.player = player;
            it = state.tracks.emplace(player->id, std::move(fresh)).first;
        }
        check_player(server, *mode, it->second, at);
    }
}

void reveal_to(KelvarnServer& server, Connection& connection) {
    if (!server._escape_watch) return;
    for (const auto& [id, track] : server._escape_watch->tracks) {
        if (!track.flagged || !track.player || !in_roster(server, *track.player)) continue;
        connection.send(marker_bytes(*track.player, true), true);
    }
}

std::optional<std::string_view> is_flagged(const KelvarnServer& server, const Player& player) {
    const Track* track = track_of(server._escape_watch.get(), player);
    if (track == nullptr || !track->flagged) return std::nullopt;
    // The view refers to a string literal, so it stays valid after the track is gone.
    return condition_name(*track->flagged);
}

void forget(KelvarnServer& server, const Player& player) {
    EscapeWatchState* state = server._escape_watch.get();
    const Track* track = track_of(state, player);
    if (track == nullptr) return;
    // Copied out because the erase below destroys the track. The erase can also release a
    // reference to the player, so the caller must hold its own throughout the call.
    const bool flagged = track->flagged.has_value();
    state->tracks.erase(player.id);
    if (!flagged) return;
    if (server.mode && mode_marks(*server.mode, player)) return;
    // Sends nothing once the player has left the roster, so call `forget` before removal if
    // clients are to see the marker hidden.
    broadcast_marker(server, player, false);
}

std::optional<Condition> classify(world::WorldManager* world, const Player& player,
                                  bool objective) {
    const double x = player.x;
    const double y = player.y;
    const double z = player.z;
    // NaN fails every comparison, so the range tests alone would let it through. Passing this test
    // also keeps x and y within what `cell_of` accepts.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || x < 0.0 ||
        x >= vrnlib::MAP_X || y < 0.0 || y >= vrnlib::MAP_Y) {
        return Condition::out_of_bounds;
    }
    const double contact = player.input.crouch ? CROUCH_CONTACT_OFFSET : STAND_CONTACT_OFFSET;
    // With the map's bottom at 240 the limit is 241. An eye at z 239 gives 241.25 standing, which
    // is below the floor, but 240.35 crouched, which is not.
    if (z + contact > vrnlib::MAP_Z + BELOW_FLOOR_TOLERANCE) return Condition::below_floor;
    if (z < 0.0) return Condition::sky;
    if (world == nullptr || world->map() == nullptr) return std::nullopt;
    try {
        // Tested before the pocket, so a player inside rock is reported as embedded and not as
        // entombed.
        if (body_embedded(*world, {x, y, z})) return Condition::embedded;
        if (objective && pocket_sealed(*world, {x, y, z})) return Condition::entombed;
    } catch (const std::exception& error) {
        // A failed voxel test falls through to none, which `check_player` counts as a clean check.
        log().debug("escape classification failed: %s", error.what());
    }
    return std::nullopt;
}

bool body_embedded(const world::WorldManager& world, const std::array<double, 3>& position) {
    const int x = cell_of(position[0]);
    const int y = cell_of(position[1]);
    // An eye at z 100.4 tests cells 100 and 101. One solid cell alone is not enough.
    return solid_cell(world, x, y, cell_of(position[2])) &&
           solid_cell(world, x, y, cell_of(position[2] + 1.0));
}

bool pocket_sealed(world::WorldManager& world, const std::array<double, 3>& position, int budget) {
    const int x = cell_of(position[0]);
    const int y = cell_of(position[1]);
    std::optional<Cell> start;
    // Looks for air from the eye cell downward through three cells, since the eye itself may be in
    // a solid cell. If all three are solid, there is no air to fill and the position counts as
    // sealed.
    for (int step = 0; step < 3 && !start; ++step) {
        const int z = cell_of(position[2] + step);
        if (!solid_cell(world, x, y, z)) start = Cell{x, y, z};
    }
    if (!start) return true;

    // Each column's top is read once per fill.
    std::map<std::pair<int, int>, int> tops;
    const vrnlib::ServerVXL* map = world.map();
    auto column_top = [&](int cx, int cy) {
        const auto key = std::make_pair(cx, cy);
        const auto found = tops.find(key);
        if (found != tops.end()) return found->second;
        const int top = map != nullptr ? map->get_z(cx, cy) : world._get_surface_z(cx, cy);
        tops.emplace(key, top);
        return top;
    };

    // Neighbours share a face, so a gap that touches only at an edge or corner does not open a
    // pocket.
    static constexpr std::array<Cell, 6> NEIGHBOURS{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    std::set<Cell> visited{*start};
    std::vector<Cell> stack{*start};
    while (!stack.empty()) {
        // Too large a space counts as open, which also bounds the work. With a budget of 256, a
        // closed pocket of 256 cells is sealed and one of 257 is not.
        if (static_cast<int>(visited.size()) > budget) return false;
        const Cell cell = stack.back();
        stack.pop_back();
        if (cell[2] <= 0) return false;
        // Smaller z is higher. With a column top at 60, an air cell at 59 sees the sky, while one
        // at 75 lies under a roof and the fill goes on.
        if (cell[2] < column_top(cell[0], cell[1])) return false;  // open sky above
        for (const Cell& offset : NEIGHBOURS) {
            const Cell next{cell[0] + offset[0], cell[1] + offset[1], cell[2] + offset[2]};
            // Columns outside the map are not entered, so the map's sides act as walls of the
            // pocket.
            if (visited.contains(next) || !column_in_map(next[0], next[1])) continue;
            if (next[2] >= FILL_FLOOR_Z) continue;
            if (next[2] < 0) return false;
            if (solid_cell(world, next[0], next[1], next[2])) continue;
            visited.insert(next);
            stack.push_back(next);
        }
    }
    // The fill ran out of cells without reaching open sky or exceeding the budget, so the pocket
    // is closed.
    return true;
}

}  // namespace kelvarn::escape_watch
