/*
 * Runs a round in which diamonds turn up while players dig, are carried or dropped, and score for
 * a team at drop-off zones. A diamond is either in ground_diamonds, keyed by entity id, or in
 * carriers, as player id to serial; the two sizes together are held against the cap on new finds.
 * The serial outlives each change of entity and links a diamond to its history of finder and
 * teams. on_tick drives expiry, pickup, cash-in and carry pay, while the dig, death, leave and
 * team hooks feed it. Both cash-in paths end in _after_cash_in, whose true result means the round
 * is over and the caller must stop.
 */
#include "modes/diamond_mine_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "modes/mode_settings.h"
#include "modes/objective_guards.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "server/data/weapons.h"
#include "server/entities/entity_registry.h"
#include "server/entities/pickups.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/vote_manager.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn {

using namespace mode_settings;

namespace {

constexpr std::string_view MODE_CODE = "dia";
constexpr std::array<int, 3> WHITE{255, 255, 255};
constexpr double FALLBACK_SURFACE_Z = 60.0;

Logger log() {
    return get_logger("server.modes.diamond_mine_mode");
}

// Gate for digging finds, pickups, cash-ins by hand and carry pay: a dead, unspawned or spectating
// player gets none of them.
bool active_player(const Player& player) {
    return player.alive && player.spawned && weapons::is_playable_team(player.team);
}

// Score per kill event name. The table is a function-local static, so the amounts are read on the
// first call and kept for the life of the process. Its keys must match those of
// kill_event_reasons, as both tables are handed to award_kill_event together; the two assault
// names share one amount.
const std::map<std::string, std::int64_t, std::less<>>& kill_event_amounts() {
    static const std::map<std::string, std::int64_t, std::less<>> table{
        {"intercept", retail::DIA_SCORE_INTERCEPT()},
        {"carrier_defend", retail::DIA_SCORE_CARRIER_DEFEND()},
        {"defend", retail::DIA_SCORE_DEFEND()},
        {"assault", retail::DIA_SCORE_ASSAULT()},
        {"assault_enemy", retail::DIA_SCORE_ASSAULT()},
        {"distract", retail::DIA_SCORE_DISTRACT()}};
    return table;
}

const std::map<std::string, int, std::less<>>& kill_event_reasons() {
    static const std::map<std::string, int, std::less<>> table{
        {"intercept", retail::DIA_INTERCEPT_SCORE_REASON},
        {"carrier_defend", retail::DIA_CARRIER_DEFEND_SCORE_REASON},
        {"defend", retail::DIA_DEFEND_SCORE_REASON},
        {"assault", retail::DIA_ASSAULT_SCORE_REASON},
        {"assault_enemy", retail::DIA_ASSAULT_SCORE_REASON},
        {"distract", retail::DIA_DISTRACT_SCORE_REASON}};
    return table;
}

}  // namespace

DiamondMineMode::DiamondMineMode(KelvarnServer& server_)
    : BaseMode(server_),
      _escorts(retail::DIA_ESCORT_RADIUS(), retail::DIA_ESCORT_HYSTERESIS()),
      _random(std::random_device{}()) {
    name = "Diamond Mine";
    description = "Mine to find diamonds, then cash them in at drop-off points!";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    // The mode's table, then the rule; false falls to the built-in default, and a table value
    // that is no number fails the construction.
    const auto ruled = [&](std::string_view key, std::string_view rule) -> std::optional<double> {
        // Tries the mode's own table first and then the named server rule; an empty result lets
        // value_or at the call site supply the default.
        return mode_settings::strict_ruled_real(config, MODE_CODE, key, rule);
    };
    // For keys that have no server rule behind them.
    const auto table_real = [&](std::string_view key) -> std::optional<double> {
        return mode_settings::strict_real(config, MODE_CODE, key);
    };
    // The value is cut to a whole number before the lower bound applies, so 12.9 becomes 12 and 0
    // or a negative becomes 1. A limit of at least 1 keeps a team with no score from meeting it.
    score_limit = std::max<std::int64_t>(
        1,
        static_cast<std::int64_t>(ruled("score_limit", "RULE_DIA_SCORE_TARGET")
                                      .value_or(retail::DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION())));
    // Held to 1 to 5 after truncation: 0 gives 1, 9 gives 5. on_mode_start lowers it further when
    // the map has fewer drop-offs.
    max_active_bases =
        std::clamp(static_cast<int>(ruled("max_active_bases", "RULE_DIAMOND_MAX_ACTIVE_BASES")
                                        .value_or(retail::DIA_DEFAULT_ACTIVE_BASES_AT_ONCE())),
                   1, 5);
    // The lower bound of 1 also matters to on_blocks_destroyed, which divides by this number.
    max_active_diamonds =
        std::clamp(static_cast<int>(ruled("max_active_diamonds", "RULE_MAX_ACTIVE_DIAMONDS")
                                        .value_or(retail::DIA_DEFAULT_MAX_ACTIVE_DIAMONDS())),
                   1, 5);
    diamond_lifetime =
        std::max(1.0, ruled("diamond_lifetime", "RULE_DIAMOND_LIFETIME").value_or(60.0));
    loose_cash_in = mode_settings::strict_flag(config, MODE_CODE, "loose_cash_in").value_or(true);
    // Zero, or a negative raised to zero, switches the guarantee off, because on_blocks_destroyed
    // only honours a count above 0.
    discovery_guarantee_blocks = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(table_real("discovery_guarantee_blocks").value_or(300.0)));
    // The result is dropped on purpose: the call is made for its check, so a time limit that is no
    // number fails the construction like the other keys. The value itself comes from
    // configured_time_limit below.
    strict_real(config, MODE_CODE, "time_limit");
    time_limit =
        config.configured_time_limit(MODE_CODE, mode_data::get(MODE_CODE).default_time_limit);
}

// --- round ------------------------------------------------------------------------------------

asio::awaitable<void> DiamondMineMode::on_mode_start() {
    _clear_diamonds();
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    // Must come before _build_dropoffs: active_dropoffs holds indices into the present vector, and
    // the rebuild clears it, after which the old zones could no longer be named to the clients.
    for (const std::size_t index : active_dropoffs) _close_dropoff(dropoffs[index]);
    active_dropoffs.clear();
    _build_dropoffs();
    // Drop-offs open in list order, so with 5 built and a limit of 2, indices 0 and 1 start active
    // and 2 to 4 wait for _replace_dropoff.
    const std::size_t opening = std::min<std::size_t>(max_active_bases, dropoffs.size());
    for (std::size_t i = 0; i < opening; ++i) {
        _open_dropoff(dropoffs[i], false);
        active_dropoffs.push_back(i);
    }
    _escorts.reset();
    _diamond_history.clear();
    _mined_since_discovery = 0;
    broadcast_start_cue();
    const double now = wall_clock_seconds();
    // Discovery is open at once, whereas the first carry payout waits a full interval.
    _next_discovery_at = now;
    _next_carry_score_at = now + CARRY_INTERVAL;
    log().info("Diamond Mine started with %d drop-offs (%d active), max %d diamonds",
               dropoffs.size(), active_dropoffs.size(), max_active_diamonds);
}

asio::awaitable<void> DiamondMineMode::deactivate() {
    for (const std::size_t index : active_dropoffs) _close_dropoff(dropoffs[index]);
    active_dropoffs.clear();
    _clear_diamonds();
    co_await BaseMode::deactivate();
}

// Fills dropoffs from the map's zones or, when there are none, lays out three neutral ones. The
// vector must not grow or be rebuilt while a DiamondDropoff pointer from _dropoff_for is in use,
// since those pointers point into it.
void DiamondMineMode::_build_dropoffs() {
    dropoffs.clear();
    world::WorldManager* world = server.world_manager.get();
    if (world != nullptr) {
        const auto& metadata = world->map_metadata();
        const int shift = world->map() ? world->map()->source_z_shift() : 0;
        const std::size_t count = std::min(metadata.diamond_base_zones.size(), MAX_DROPOFFS);
        for (std::size_t i = 0; i < count; ++i) {
            const world::MapZone& zone = metadata.diamond_base_zones[i];
            DiamondDropoff dropoff;
            dropoff.zone = from_map_zone(static_cast<int>(i), zone, shift);
            // A zone marked with anything but one of the two playing teams becomes neutral, which
            // _dropoff_for opens to both sides.
            dropoff.team = (zone.team == retail::TEAM1 || zone.team == retail::TEAM2)
                               ? zone.team
                               : retail::TEAM_NEUTRAL;
            // The capacity list may be shorter than the zone list; a missing entry counts as 1,
            // and so does an entry of 0 or less, so an opened drop-off can take at least one
            // diamond.
            dropoff.capacity = std::max(1, i < metadata.diamond_base_capacities.size()
                                               ? metadata.diamond_base_capacities[i]
                                               : 1);
            dropoff.remaining = dropoff.capacity;
            dropoffs.push_back(dropoff);
        }
    }
    if (!dropoffs.empty()) return;
    std::array<double, 3> a{64.0, 256.0, 58.0}, b{448.0, 256.0, 58.0};
    if (world != nullptr) {
        a = world->team_base_anchor(retail::TEAM1);
        b = world->team_base_anchor(retail::TEAM2);
    }
    int index = 0;
    // Places the zones a quarter, half and three quarters of the way along the line between the
    // two bases, so the outer two mirror each other and neither team has the shorter way overall.
    for (const double fraction : {0.25, 0.5, 0.75}) {
        const double x = a[0] + (b[0] - a[0]) * fraction;
        const double y = a[1] + (b[1] - a[1]) * fraction;
        std::array<double, 3> centre{x, y, 58.0};
        if (world != nullptr) centre = world->dry_ground_anchor(x, y, FALLBACK_ANCHOR_SEARCH);
        DiamondDropoff dropoff;
        dropoff.zone = around(index++, centre, FALLBACK_ZONE_RADIUS);
        dropoffs.push_back(dropoff);
    }
    const std::string map_name =
        world != nullptr && !world->map_name().empty() ? world->map_name() : "<unknown>";
    log().warning("Map %s has no Diamond Mine sidecar; using dry corridor drop-offs", map_name);
}

// Without a connection the zone goes to everyone; with one it goes to that client alone, as
// reveal_to needs. Neutral zones, and zones whose team cannot be looked up, are drawn white.
void DiamondMineMode::_send_dropoff_zone(const DiamondDropoff& dropoff, Connection* connection) {
    std::array<int, 3> colour = WHITE;
    if (weapons::is_playable_team(dropoff.team)) {
        if (const Team* side = server.team(dropoff.team)) colour = side->color;
    }
    const auto bytes = minimap_zone_packet(dropoff.zone, colour, ZONE_ICON_DIAMONDMINE).generate();
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes);
    }
}

// Refills the drop-off as well as showing it, so one that was used up earlier returns with its
// full capacity. The caller records the index in active_dropoffs.
void DiamondMineMode::_open_dropoff(DiamondDropoff& dropoff, bool announce) {
    dropoff.active = true;
    dropoff.remaining = dropoff.capacity;
    _send_dropoff_zone(dropoff);
    if (announce) announce_localised("DIAMOND_BASE");
}

// Leaves active_dropoffs to the caller. Both round hooks loop over that list while calling this,
// so erasing from it here would break their iteration.
void DiamondMineMode::_close_dropoff(DiamondDropoff& dropoff) {
    dropoff.active = false;
    server.broadcast(minimap_zone_clear_packet(dropoff.zone).generate());
}

// The argument must point into dropoffs, as its index is found by pointer subtraction. The lowest
// inactive index other than the closed one opens next: with three drop-offs and 0 and 1 active,
// closing 0 opens 2, and closing 1 after that opens 0. If no other is free, the closed one reopens
// with full capacity.
void DiamondMineMode::_replace_dropoff(DiamondDropoff* closed) {
    const auto closed_index = static_cast<std::size_t>(closed - dropoffs.data());
    _close_dropoff(*closed);
    std::erase(active_dropoffs, closed_index);
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < dropoffs.size() && !next; ++i)
        if (!dropoffs[i].active && i != closed_index) next = i;
    const std::size_t chosen = next.value_or(closed_index);
    _open_dropoff(dropoffs[chosen], true);
    active_dropoffs.push_back(chosen);
}

// Takes the diamond off each carrier and each ground entity off the clients before the maps are
// emptied, because the maps say what has to be withdrawn. No score is given and nothing is put
// back on the ground.
void DiamondMineMode::_clear_diamonds() {
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!carriers.contains(player->id) || player->pickup_id != retail::DIAMOND_PICKUP) continue;
        broadcast_drop(server, *player, player->position(), {0.0, 0.0, 0.0});
    }
    for (const auto& [id, diamond] : ground_diamonds) {
        const MapEntityPtr entity = server.entity_registry.get(id);
        // An id whose entity is gone or is now of another kind is left alone, so clearing the
        // mode's records cannot destroy something that is not a diamond.
        if (!entity || entity->kind != "diamond") continue;
        server.entity_registry.remove(id);
        server.broadcast_destroy_entity(id);
    }
    ground_diamonds.clear();
    carriers.clear();
    _carried_for.clear();
    _diamond_history.clear();
}

std::size_t DiamondMineMode::active_diamond_count() const {
    return ground_diamonds.size() + carriers.size();
}

// Score from which a cash-in asks for the map vote. The floor of 1 covers limits no larger than
// the lead, where the first point already triggers it.
std::int64_t DiamondMineMode::map_vote_trigger_score() const {
    return std::max<std::int64_t>(1, score_limit - VOTE_LEAD_DIAMONDS);
}

// --- discovery and diamonds ------------------------------------------------------------------

asio::awaitable<void> DiamondMineMode::on_blocks_destroyed(PlayerPtr player,
                                                           std::vector<CellTriple> cells,
                                                           bool mined) {
    const auto n = static_cast<std::int64_t>(cells.size());
    (mined ? _dig_mined : _dig_other) += n;
    if (ended || !mined || !player || !active_player(*player) || n <= 0) co_return;
    // Blocks dug during the cooldown or at the cap still count towards the guarantee, since this
    // comes before that test.
    _mined_since_discovery += n;
    const double now = wall_clock_seconds();
    const std::size_t active = active_diamond_count();
    if (active >= static_cast<std::size_t>(max_active_diamonds) || now < _next_discovery_at)
        co_return;
    // The guarantee only applies while no diamond is on the ground or carried; it then skips the
    // draw entirely.
    const bool overdue = discovery_guarantee_blocks > 0 && active == 0 &&
                         _mined_since_discovery >= discovery_guarantee_blocks;
    const double high = retail::DIA_HIGHEST_DIAMOND_CHANCE();
    const double low = retail::DIA_LOWEST_DIAMOND_CHANCE();
    // Chance per block, sliding in a straight line from the highest value with no diamond in play
    // towards the lowest as the cap nears. With a cap of 4 and 1 active it lies a quarter of the
    // way down; the cap itself is never reached here because of the return above.
    const double p = high + (low - high) * static_cast<double>(active) / max_active_diamonds;
    // Chance that at least one of n independent blocks hits. If p were 0.1, three blocks would
    // give 1 - 0.9^3 = 0.271, so digging in bulk is worth the same as digging the blocks one by
    // one at that p.
    const double chance = 1.0 - std::pow(1.0 - p, static_cast<double>(n));
    if (!overdue) {
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        if (draw(_random) > chance) co_return;
    }
    std::uniform_int_distribution<std::size_t> pick(0, cells.size() - 1);
    const CellTriple& cell = cells[pick(_random)];
    ++_dig_found;
    _mined_since_discovery = 0;
    // The half offsets put the diamond in the middle of the removed cell. No last team is passed,
    // so it cannot be cashed in loose until someone has carried and dropped it.
    _spawn_diamond({cell[0] + 0.5, cell[1] + 0.5, cell[2] + 0.5}, now, player, 0.0);
    _next_discovery_at = now + retail::DIA_TIME_BETWEEN_DIAMOND_SPAWN();
}

// Puts a diamond on the ground, either newly uncovered or dropped by a carrier. A given
// uncovered_by marks the first case and brings the history entry, the finder's award and the
// announcement; a drop passes null together with its old serial, so its history goes on.
void DiamondMineMode::_spawn_diamond(const std::array<double, 3>& position, double now,
                                     const PlayerPtr& uncovered_by, double pickup_delay,
                                     std::optional<int> serial, std::optional<int> last_team) {
    EntityPlacement placement;
    placement.state = retail::TEAM_NEUTRAL;
    placement.kind = "diamond";
    placement.radius = 0.5;
    placement.fuse = diamond_lifetime;
    const MapEntityPtr entity = server.entity_registry.place(retail::DIAMOND_PICKUP, position[0],
                                                             position[1], position[2], placement);
    // If no entity could be placed, nothing is recorded or announced, so ground_diamonds holds
    // only diamonds that were given an entity.
    if (!entity) return;
    server.broadcast_create_entity(*entity);
    // A number is used up even when the caller passes a serial; gaps do no harm, as serials only
    // have to differ from each other.
    const int own_serial = _serial++;
    GroundDiamond diamond;
    diamond.entity_id = entity->entity_id;
    diamond.serial = serial.value_or(own_serial);
    diamond.position = position;
    diamond.spawned_at = now;
    diamond.expires_at = now + diamond_lifetime;
    diamond.pickup_after = now + pickup_delay;
    diamond.last_team = last_team;
    ground_diamonds[diamond.entity_id] = diamond;
    log().info("Diamond on the ground at (%.1f, %.1f, %.1f), entity %d, %s", position[0],
               position[1], position[2], diamond.entity_id,
               uncovered_by ? "uncovered by " + uncovered_by->name : std::string("dropped"));
    if (!uncovered_by) return;
    // The uncovering player is stored with an empty set of teams; _pickup_diamond adds a team each
    // time the diamond is lifted.
    _diamond_history[diamond.serial] = {uncovered_by, {}};
    _award_player(*uncovered_by, retail::DIA_INDIVIDUAL_SCORE_FOR_MINED_DIAMOND(),
                  retail::DIA_UNCOVER_SCORE_REASON);
    announce_localised("DIAMOND_UNCOVERED", {uncovered_by->name});
    audio::play_sound(server, audio::SND_DIAMOND_APPEAR);
}

void DiamondMineMode::_remove_ground_diamond(int entity_id) {
    ground_diamonds.erase(entity_id);
    if (server.entity_registry.remove(entity_id)) server.broadcast_destroy_entity(entity_id);
}

// Takes the diamond by value because on_tick passes a reference into ground_diamonds, and
// _remove_ground_diamond erases that very entry before this method is done.
void DiamondMineMode::_pickup_diamond(const PlayerPtr& player, GroundDiamond diamond) {
    // A refused pickup changes nothing: the diamond stays on the ground and a later tick may try
    // again.
    if (!broadcast_pickup(server, *player, retail::DIAMOND_PICKUP, true, diamond.serial)) return;
    carriers[player->id] = diamond.serial;
    // Remembers the team at the time of pickup, so a later drop can be credited to it even if the
    // player's team has changed since.
    _carried_for[player->id] = player->team;
    _diamond_history[diamond.serial].second.insert(player->team);
    objective_guards::end_spawn_protection_for_objective(server, *player);
    _remove_ground_diamond(diamond.entity_id);
    announce_localised_to_team(player->team, "DIAMOND_PICKEDUP_YOURTEAM", {player->name});
    announce_localised_to_team(weapons::get_enemy_team(player->team), "DIAMOND_PICKEDUP_OPPOSITION",
                               {player->name});
}

// Returns the first active drop-off, in order of opening, that has room, accepts the team and
// contains the position, or null. Where zones overlap, the one opened earlier wins.
DiamondDropoff* DiamondMineMode::_dropoff_for(const std::array<double, 3>& position, int team,
                                              bool loose_lift) {
    for (const std::size_t index : active_dropoffs) {
        DiamondDropoff& dropoff = dropoffs[index];
        if (dropoff.remaining <= 0) continue;
        if (dropoff.team != retail::TEAM_NEUTRAL && dropoff.team != team) continue;
        // With loose_lift the point is also tried with z reduced by 2.25, so a diamond lying at z
        // 60 counts as well when z 57.75 is inside the zone. Carriers are tested at their own
        // position only.
        const bool inside =
            dropoff.zone.contains(position) ||
            (loose_lift && dropoff.zone.contains({position[0], position[1], position[2] - 2.25}));
        if (inside) return &dropoff;
    }
    return nullptr;
}

// The player must be in carriers and dropoff must come from _dropoff_for: the lookup by operator[]
// below would otherwise insert a serial of 0. True means the round ended.
asio::awaitable<bool> DiamondMineMode::_cash_in(PlayerPtr player, DiamondDropoff* dropoff) {
    // Done first because it can be refused; the carrier then keeps the diamond and no score or
    // capacity has moved, so on_tick can try again.
    if (!broadcast_drop(server, *player, player->position(), {0.0, 0.0, 0.0})) co_return false;
    const auto serial = carriers[player->id];
    carriers.erase(player->id);
    _carried_for.erase(player->id);
    _escorts.forget_carrier(*player);
    if (const auto history = _diamond_history.find(serial); history != _diamond_history.end()) {
        const auto& [uncovered_by, teams] = history->second;
        // A steal is a diamond that another team has held at some point. If team A picks it up and
        // loses it and a player of team B cashes it in, the set holds both and the steal counts.
        if (std::any_of(teams.begin(), teams.end(), [&](int t) { return t != player->team; })) {
            profile_stats::record_profile_total(player.get(), profile_stats::DIA_STEAL_TOTAL);
        }
        if (uncovered_by.lock() == player) {
            profile_stats::record_profile_total(player.get(),
                                                profile_stats::DIA_FINDANDCASHIN_TOTAL);
        }
    }
    _diamond_history.erase(serial);
    _award_player(*player, retail::DIA_INDIVIDUAL_SCORE_FOR_CASHED_IN_DIAMOND(),
                  retail::DIA_CAPTURE_SCORE_REASON);
    const int team = player->team;
    if (Team* side = server.team(team)) {
        side->add_score(1);
        server.broadcast_set_score(*side, retail::DIA_CAPTURE_SCORE_REASON);
    }
    dropoff->remaining -= 1;
    announce_localised_to_player(*player, "DIAMOND_CASHED_IN_YOURSELF");
    announce_localised_to_team(team, "DIAMOND_CASHED_IN_YOURTEAM", {player->name}, player.get());
    announce_localised_to_team(weapons::get_enemy_team(team), "DIAMOND_CASHED_IN_OPPOSITION",
                               {player->name});
    audio::play_team_relative(server, team, audio::SND_DIAMOND_DROPINBASE,
                              audio::SND_EVENT_NEGATIVE);
    co_return co_await _after_cash_in(team, dropoff);
}

// Scores a dropped diamond that lies in a drop-off, for the team that last carried it. Only the
// team gains a point; no player is paid. It returns true only when this ended the round, so false
// covers both no cash-in and a cash-in with play going on.
asio::awaitable<bool> DiamondMineMode::_cash_in_loose(int entity_id) {
    const auto it = ground_diamonds.find(entity_id);
    if (!loose_cash_in || ended || it == ground_diamonds.end()) co_return false;
    // A copy, since the map entry is erased below while its serial and team are still needed.
    const GroundDiamond diamond = it->second;
    // Freshly uncovered diamonds have no last team and stop here.
    if (!diamond.last_team || !weapons::is_playable_team(*diamond.last_team)) co_return false;
    DiamondDropoff* dropoff = _dropoff_for(diamond.position, *diamond.last_team, true);
    if (dropoff == nullptr) co_return false;
    _remove_ground_diamond(entity_id);
    _diamond_history.erase(diamond.serial);
    const int team = *diamond.last_team;
    if (Team* side = server.team(team)) {
        side->add_score(1);
        server.broadcast_set_score(*side, retail::DIA_CAPTURE_SCORE_REASON);
    }
    dropoff->remaining -= 1;
    announce_localised_to_team(team, "DIAMOND_CASHED_IN_LOOSE_YOURTEAM");
    announce_localised_to_team(weapons::get_enemy_team(team), "DIAMOND_CASHED_IN_LOOSE_OPPOSITION");
    audio::play_team_relative(server, team, audio::SND_DIAMOND_DROPINBASE,
                              audio::SND_EVENT_NEGATIVE);
    log().info("Loose diamond cashed in for team %d", team);
    co_return co_await _after_cash_in(team, dropoff);
}

// True when the cash-in ended the round.
asio::awaitable<bool> DiamondMineMode::_after_cash_in(int team, DiamondDropoff* dropoff) {
    const Team* side = server.team(team);
    const std::int64_t score = side ? side->score : 0;
    if (score >= score_limit) {
        co_await _end_by_score(team);
        co_return true;
    }
    if (score >= map_vote_trigger_score()) {
        // A vote that fails to open is only logged; the exception must not escape, or the used-up
        // drop-off below would not be replaced.
        try {
            if (VoteManager* votes = server.vote_manager.get())
                votes->ensure_map_vote(wall_clock_seconds());
        } catch (const std::exception& error) {
            log().debug("diamond map vote failed to open: %s", error.what());
        }
    }
    if (dropoff->remaining <= 0) _replace_dropoff(dropoff);
    co_return false;
}

// Common path for voluntary and forced drops. Death, leaving and a team change pass forced, since
// the diamond must then leave the player even if the normal drop is refused; a player's own
// request may simply fail.
asio::awaitable<void> DiamondMineMode::_drop_carried_diamond(
    PlayerPtr player, std::optional<std::array<double, 3>> position,
    std::optional<std::array<double, 3>> velocity, std::optional<int> team, bool forced) {
    if (!player || !carriers.contains(player->id)) co_return;
    const std::array<double, 3> at = position.value_or(player->position());
    std::array<double, 3> landing{};
    if (const auto dropped =
            broadcast_drop(server, *player, at, velocity.value_or(player->velocity()))) {
        landing = dropped->position;
    } else {
        if (!forced) co_return;  // a refused voluntary drop: the carrier keeps the diamond
        release_carry(*player);
        const auto finite = [](const std::array<double, 3>& v) {
            return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
        };
        const auto here = player->position();
        // Picks the first usable spot: the requested one, then the player's position, then the
        // middle of the map. A position that is not finite would otherwise be carried into the
        // surface lookup and the new entity.
        landing = finite(at) ? at : finite(here) ? here : std::array<double, 3>{256.0, 256.0, 0.0};
        log().warning("diamond drop by %s refused; released at (%.1f, %.1f, %.1f)", player->name,
                      landing[0], landing[1], landing[2]);
    }
    const int serial = carriers[player->id];
    carriers.erase(player->id);
    const auto carried_for = _carried_for.find(player->id);
    // Credit goes to the team the caller names, else to the team noted at pickup, else to the
    // player's present team. It becomes the diamond's last_team and so decides who gains from a
    // loose cash-in.
    const int credited =
        team.value_or(carried_for != _carried_for.end() ? carried_for->second : player->team);
    if (carried_for != _carried_for.end()) _carried_for.erase(carried_for);
    _escorts.forget_carrier(*player);
    // After the round the diamond is still taken from the player, but none is put back on the
    // ground.
    if (ended) {
        _diamond_history.erase(serial);
        co_return;
    }
    // Only x and y of the landing point are kept; the height comes from the world's surface, or
    // from the fixed fallback when there is no world.
    std::array<double, 3> rest{landing[0], landing[1], FALLBACK_SURFACE_Z};
    if (server.world_manager)
        rest = server.world_manager->dry_surface_anchor(landing[0], landing[1]);
    audio::play_sound(server, audio::SND_DIAMOND_DROP, 1.0, rest);
    const double now = wall_clock_seconds();
    _spawn_diamond(rest, now, nullptr, retail::NO_PICKUP_AFTER_DROP_TIME(), serial, credited);
    // The dropped diamond has a new entity id, which _spawn_diamond does not return, so it is
    // found again by its serial. Cashing in may erase the entry under the loop, hence the break
    // straight after.
    for (const auto& [id, diamond] : ground_diamonds) {
        if (diamond.serial == serial) {
            co_await _cash_in_loose(id);
            break;
        }
    }
}

// --- tick ------------------------------------------------------------------------------------

asio::awaitable<void> DiamondMineMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    if (ended) co_return;
    const double now = wall_clock_seconds();
    // The first tick only sets the time of the first report; the counters are reset after each
    // one.
    if (!_next_dig_report_at) {
        _next_dig_report_at = now + DIG_REPORT_SECONDS;
    } else if (now >= *_next_dig_report_at) {
        log().info(
            "Diamond Mine, last minute: %d blocks mined, %d removed by other means, %d diamonds "
            "uncovered; %d on the ground, %d carried",
            _dig_mined, _dig_other, _dig_found, ground_diamonds.size(), carriers.size());
        _dig_mined = _dig_other = _dig_found = 0;
        _next_dig_report_at = now + DIG_REPORT_SECONDS;
    }
    // Ids are copied because cash-ins and expiry erase from ground_diamonds during the loop, and
    // each is looked up again in case it has gone meanwhile.
    std::vector<int> ids;
    for (const auto& [id, diamond] : ground_diamonds) ids.push_back(id);
    for (const int id : ids) {
        const auto it = ground_diamonds.find(id);
        if (it == ground_diamonds.end()) continue;
        GroundDiamond& diamond = it->second;
        if (now < diamond.expires_at) {
            // Keeps the entity's fuse equal to the time left: with a lifetime of 60 seconds, it
            // reads 15 after 45. A client that joins late is then sent the remaining time.
            if (const MapEntityPtr entity = server.entity_registry.get(id))
                entity->fuse = diamond.expires_at - now;
            // Tested every tick and not just at the drop, so a diamond already lying in a zone
            // scores once that drop-off opens.
            if (diamond.last_team && co_await _cash_in_loose(id)) co_return;
            continue;
        }
        // Copied out because the removal below destroys the record, and the sound still needs the
        // place.
        const auto position = diamond.position;
        _diamond_history.erase(diamond.serial);
        _remove_ground_diamond(id);
        audio::play_sound(server, audio::SND_DIAMOND_DISAPPEAR, 1.0, position);
    }
    const double reach = retail::PICKUP_DISTANCE();
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (ended) co_return;
        if (!active_player(*player)) continue;
        // A player already holding any pickup is passed over, so nobody carries two diamonds.
        if (!carriers.contains(player->id) && !player->pickup_id) {
            for (const auto& [id, diamond] : ground_diamonds) {
                const auto& p = diamond.position;
                const double dx = player->x - p[0], dy = player->y - p[1], dz = player->z - p[2];
                if (dx * dx + dy * dy + dz * dz > reach * reach) continue;
                if (!objective_guards::pickup_line_of_sight(server, *player, p, false, 0.25))
                    continue;
                // The first diamond in reach and in sight ends the search, even if its delay after
                // a drop has not run out; another one nearby is not tried in that tick.
                if (now >= diamond.pickup_after) _pickup_diamond(player, diamond);
                break;
            }
        }
        // Checked after the pickup step, so a player who lifts a diamond inside a usable drop-off
        // cashes it in within the same tick.
        if (carriers.contains(player->id)) {
            if (DiamondDropoff* dropoff = _dropoff_for(player->position(), player->team, false)) {
                if (co_await _cash_in(player, dropoff)) co_return;
            }
        }
    }
    _pay_carriers(now);
}

// Pays carriers and their escorts for the time gone by, including intervals missed by a late tick.
void DiamondMineMode::_pay_carriers(double now) {
    if (now < _next_carry_score_at) return;
    // With an interval of 10, a payout due at 100 and now at 125, this gives 1 + floor(2.5) = 3
    // periods, and the next one falls due at 130. Adding whole periods keeps the schedule from
    // drifting with tick times.
    const auto periods = static_cast<std::int64_t>(
        1 + std::floor((now - _next_carry_score_at) / retail::DIA_SCORE_CARRY_INTERVAL()));
    _next_carry_score_at += static_cast<double>(periods) * retail::DIA_SCORE_CARRY_INTERVAL();
    std::vector<PlayerPtr> candidates;
    for (const PlayerPtr& player : server.players.snapshot())
        if (active_player(*player)) candidates.push_back(player);
    for (const auto& [id, serial] : std::map<int, int>(carriers)) {
        const PlayerPtr carrier = server.players.get(id);
        if (!carrier || !active_player(*carrier)) continue;
        _award_player(*carrier, periods * retail::DIA_SCORE_CARRY_SCORE(),
                      retail::DIA_CARRY_SCORE_REASON);
        // Escorts are worked out per carrier, so a player returned for two carriers is paid for
        // both.
        for (const PlayerPtr& escort : _escorts.escorts(*carrier, candidates))
            _award_player(*escort, periods * retail::DIA_SCORE_ESCORT_SCORE(),
                          retail::DIA_ESCORT_SCORE_REASON);
    }
}

// Single gate for the mode's own player awards: it skips amounts of 0 or less, players who no
// longer own their slot, and a mode that is retiring.
void DiamondMineMode::_award_player(Player& player, std::int64_t amount, int reason) {
    if (amount <= 0 || !_owns_slot(&player) || retiring) return;
    player.score += amount;
    scoreboard::send_player_score(server, player, reason);
}

// Must run while carriers still lists the victim, as that is how a kill on a carrier is told from
// an ordinary one.
void DiamondMineMode::_award_kill_events(const PlayerPtr& victim, const PlayerPtr& killer,
                                         int kill_type) {
    if (ended || !combat_scores::eligible_kill(killer.get(), victim.get(), kill_type)) return;
    const auto team_carriers = [&](int team) {
        std::vector<const Player*> out;
        for (const auto& [id, serial] : carriers) {
            const PlayerPtr carrier = server.players.get(id);
            if (carrier && carrier->team == team) out.push_back(carrier.get());
        }
        return out;
    };
    // Ground diamonds are the points to defend; the points to attack are open drop-offs with room
    // that the killer's team may use.
    std::vector<combat_scores::Position> defend_points;
    for (const auto& [id, diamond] : ground_diamonds) defend_points.push_back(diamond.position);
    std::vector<combat_scores::Position> attack_points;
    for (const std::size_t index : active_dropoffs) {
        const DiamondDropoff& dropoff = dropoffs[index];
        if (dropoff.remaining > 0 &&
            (dropoff.team == retail::TEAM_NEUTRAL || dropoff.team == killer->team))
            attack_points.push_back(dropoff.zone.center);
    }
    const auto event = combat_scores::classify_objective_kill(
        *killer, *victim, carriers.contains(victim->id), team_carriers(killer->team), defend_points,
        attack_points, retail::DIA_CARRIER_THREAT_RADIUS(), retail::DIA_THREAT_RADIUS());
    if (event)
        combat_scores::award_kill_event(&server, killer.get(), *event, kill_event_amounts(),
                                        kill_event_reasons(), this);
    // Judged apart from the killer's event, so one kill can reward both sides. This award goes to
    // the victim, for drawing fire near a carrier of the victim's own team.
    if (combat_scores::is_distraction(*victim, killer.get(), kill_type, team_carriers(victim->team),
                                      retail::DIA_ESCORT_RADIUS()))
        combat_scores::award_kill_event(&server, victim.get(), "distract", kill_event_amounts(),
                                        kill_event_reasons(), this);
}

// --- hooks -----------------------------------------------------------------------------------

asio::awaitable<void> DiamondMineMode::on_player_death(PlayerPtr victim, PlayerPtr killer,
                                                       int kill_type) {
    co_await BaseMode::on_player_death(victim, killer, kill_type);
    if (!victim) co_return;
    // Has to precede the drop, which removes the victim from carriers and would make the kill look
    // like one on a player without a diamond.
    _award_kill_events(victim, killer, kill_type);
    co_await _drop_carried_diamond(victim, std::nullopt, std::nullopt, std::nullopt, true);
}

asio::awaitable<void> DiamondMineMode::on_player_leave(PlayerPtr player) {
    co_await _drop_carried_diamond(player, std::nullopt, std::nullopt, std::nullopt, true);
}

asio::awaitable<void> DiamondMineMode::on_player_team_change(PlayerPtr player, int old_team, int) {
    // Names the old team outright, so the diamond is credited to the side it was carried for
    // whatever player->team reads by now.
    co_await _drop_carried_diamond(player, std::nullopt, std::nullopt, old_team, true);
}

asio::awaitable<std::optional<bool>> DiamondMineMode::handle_drop_pickup(
    PlayerPtr player, std::array<double, 3> position, std::array<double, 3> velocity) {
    if (!player || !carriers.contains(player->id)) co_return false;
    // A refused drop leaves the diamond with the carrier, yet the result is still true: the
    // request was for this mode's diamond and has been dealt with.
    co_await _drop_carried_diamond(player, position, velocity, std::nullopt, false);
    co_return true;
}

// Brings one client up to date with the open drop-offs and ground diamonds. Closed drop-offs are
// left out, as their zones have been cleared for everybody else.
void DiamondMineMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    for (const std::size_t index : active_dropoffs)
        _send_dropoff_zone(dropoffs[index], &connection);
    for (const auto& [id, diamond] : ground_diamonds) {
        if (const MapEntityPtr entity = server.entity_registry.get(id))
            send_create_entity_to(connection, *entity);
    }
    send_start_cue_to(connection);
}

std::optional<std::string> DiamondMineMode::start_cue_for(const Player*) const {
    return "DIAMOND_START";
}

bool DiamondMineMode::escape_watch_objective_player(const Player& player) const {
    return carriers.contains(player.id);
}

std::unique_ptr<BaseMode> make_diamond_mine_mode(KelvarnServer& server) {
    return std::make_unique<DiamondMineMode>(server);
}

}  // namespace kelvarn
