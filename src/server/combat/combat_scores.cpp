/*
 * Turns combat events into round award counters, score changes and profile totals. Damage between
 * enemies is kept on the victim, one contribution per attacker; healing shrinks these, and a death
 * takes the whole history to settle assists and kill steals. Payments for objectives and teabags
 * go through award_score_event, which checks that scoring is open and the player still owns its
 * slot. The remaining functions classify kills around carriers and objective points and track who
 * escorts a carrier. Damage has to be recorded before the death it leads to, since record_death
 * empties the history.
 */
#include "server/combat/combat_scores.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "modes/base_mode.h"
#include "modes/zombie_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/game_rules.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/presentation/scoreboard.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn::combat_scores {
namespace {

// Created on first use, so nothing here depends on the order in which static objects of other
// translation units are built.
const Logger& logger() {
    static const Logger logger = get_logger("server.combat_scores");
    return logger;
}

// Presses kept however the retail count is configured; the teabag needs only the latest few.
constexpr int MAX_TEABAG_PRESSES = 16;

// A caller's own time must come from the same clock as monotonic_seconds, because stored times are
// later compared with either.
double now_or_monotonic(std::optional<double> now) {
    return now ? *now : monotonic_seconds();
}

// The mode's own code, or the configured one when there is no mode or it declares none.
std::string active_mode_code(const KelvarnServer& server) {
    // Both branches are lowered because callers compare the result with lowercase literals such as
    // "cctf" and "zom".
    if (server.mode && !server.mode->mode_code.empty())
        return text::to_lower(server.mode->mode_code);
    return text::to_lower(server.config.default_mode);
}

bool zombie_code(const std::string& code) {
    return code == "zom" || code == "zombie";
}

// These kill types are kept out of the suicide count in record_death, even when victim and killer
// are the same player.
bool is_objective_death(int kill_type) {
    return kill_type == retail::AIRSTRIKE_KILL || kill_type == retail::BOMB_KILL;
}

// A position is unknown while any coordinate is not finite.
std::optional<Position> position_of(const Player& player) {
    const Vec3 p = player.position();
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return std::nullopt;
    return p;
}

double squared_distance(const Position& a, const Position& b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Damage from which a contribution earns an assist or makes a kill a steal.
double assist_threshold() {
    // The share is a percentage of full health: with a maximum of 100 and a percentage of 30, 30
    // points of damage qualify.
    return weapons::MAX_HEALTH() * retail::GENERIC_ASSIST_PERCENTAGE() / 100.0;
}

// Whole units of a non-negative total, saturated far below the 64-bit range.
std::int64_t whole_units(double value) {
    // Written as a negation so that NaN also yields 0; converting NaN to an integer would be
    // undefined.
    if (!(value > 0.0)) return 0;
    return static_cast<std::int64_t>(std::floor(std::min(value, 1e15)));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Addition can only overflow when both operands have the same sign, so the sign of b alone
    // tells which limit to return.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// The attacker of a contribution while it still holds its id in the roster; null otherwise.
PlayerPtr roster_attacker(const KelvarnServer& server, int id, const DamageContribution& entry) {
    // Two things can go wrong with a stored attacker: the object may be gone, or its id may now
    // belong to somebody else. Both give null.
    PlayerPtr attacker = entry.attacker.lock();
    if (!attacker || server.players.get(id) != attacker) return nullptr;
    return attacker;
}

// Count recorders share one gate.
bool counts(const KelvarnServer* server, const Player& player) {
    return server != nullptr && scoring_active(server) && playable(player);
}

// The "cctf" code decides first; otherwise a loaded mode with a death representation other than
// "grave" counts as classic. With neither, the answer is false.
bool classic_corpses(const KelvarnServer& server) {
    if (active_mode_code(server) == "cctf") return true;
    return server.mode && server.mode->death_representation != "grave";
}

// A rule lookup that throws is read as the rule being off, so a teabag still counts but pays no
// points.
bool teabag_points_on(const KelvarnServer& server) {
    try {
        return get_rules(server.config).enabled("RULE_POINTS_FROM_TEABAGGING");
    } catch (const std::exception&) {
        return false;
    }
}

// Events without an entry, such as "intercept" or "assault", still pay their score but raise no
// award counter.
std::optional<int> event_award(std::string_view event) {
    if (event == "carrier_defend" || event == "defend") return MOST_DEFENDS;
    if (event == "distract") return MOST_DISTRACTIONS;
    return std::nullopt;
}

// A carrier the event is judged against: present, alive and neither of the excluded players.
bool live_carrier(const Player* carrier, const Player* excluded_a, const Player* excluded_b) {
    return carrier != nullptr && carrier != excluded_a && carrier != excluded_b && carrier->alive;
}

// Expects the checks of record_death to have passed: distinct players, different teams, both
// playable. It credits the killer first, then looks for a steal, then pays assistants from the
// history taken off the victim.
void record_death_awards(KelvarnServer& server, Player& victim, Player& killer, int kill_type,
                         bool domination, const std::map<int, DamageContribution>& history,
                         double now) {
    RoundCombatStats& stats = round_stats(killer);
    const std::optional<int> infected = infected_team(&server);
    stats.increment(infected && killer.team == *infected ? MOST_BRAINS_EATEN : MOST_KILLS);
    if (kill_type == retail::HEADSHOT_KILL) {
        stats.increment(MOST_HEADSHOTS);
    } else if (kill_type == retail::MELEE_KILL) {
        stats.increment(MOST_MELEE_KILLS);
    }
    stats.raise_to(BIGGEST_KILL_STREAK, killer.kill_streak);
    // The lower bound leaves out a killer who is already dead, for example when a projectile lands
    // after its owner's death.
    if (killer.health >= 1 && killer.health <= LOW_HEALTH_KILL_HP) {
        stats.increment(MOST_KILLS_AT_LOW_HEALTH);
    }
    const auto killer_at = position_of(killer);
    const auto victim_at = position_of(victim);
    if (killer_at && victim_at && kill_type != retail::MELEE_KILL) {
        stats.raise_to(LONGEST_RANGED_KILL,
                       whole_units(std::sqrt(squared_distance(*killer_at, *victim_at))));
    }
    // Judged by what the victim held when it died, not by the weapon that killed it.
    if (std::find(SNIPER_TOOLS.begin(), SNIPER_TOOLS.end(), victim.tool) != SNIPER_TOOLS.end()) {
        stats.increment(MOST_SNIPERS_KILLED);
    }
    if (domination) {
        stats.increment(MOST_DOMINATIONS);
        round_stats(victim).increment(MOST_DOMINATED);
    }

    const double threshold = assist_threshold();
    const auto fresh = [now](const DamageContribution& entry) {
        return now - entry.touched <= ASSIST_WINDOW_SECONDS;
    };

    double own = 0.0;
    if (const auto it = history.find(killer.id); it != history.end()) {
        // The id alone is not proof: the entry must point at this very player object, or a
        // predecessor's damage under a reused id would count as the killer's own.
        if (it->second.attacker.lock().get() == &killer && fresh(it->second)) {
            own = it->second.damage;
        }
    }
    // A steal needs both halves: the killer stayed under the threshold and a teammate reached it
    // within the window. With a threshold of 30, 20 against a teammate's 80 is a steal; 40 against
    // 60 is not.
    if (own < threshold) {
        const bool stolen = std::any_of(history.begin(), history.end(), [&](const auto& item) {
            const DamageContribution& entry = item.second;
            return entry.attacker.lock().get() != &killer && entry.team == killer.team &&
                   fresh(entry) && entry.damage >= threshold;
        });
        if (stolen) stats.increment(MOST_KILL_STEALS);
    }

    // Governs only the score: an assistant still gets the award count when the mode does not pay
    // for assists.
    const bool pays = generic_assist_scoring(&server);
    for (const auto& [id, entry] : history) {
        const PlayerPtr assistant = roster_attacker(server, id, entry);
        if (!assistant || assistant.get() == &killer) continue;
        // The team is checked now and as it was at the hit, so changing sides in between earns no
        // assist.
        if (assistant->team != killer.team || entry.team != killer.team) continue;
        // The contribution carries the attacker's generation from the hit; once that has moved on,
        // the damage belongs to an earlier life and earns nothing.
        if (assistant->replication_generation != entry.life) continue;
        if (!fresh(entry) || entry.damage < threshold) continue;
        round_stats(*assistant).increment(MOST_ASSISTS);
        if (pays) {
            assistant->score = saturating_add(assistant->score, retail::GENERIC_SCORE_ASSIST());
            scoreboard::send_player_score(server, *assistant, retail::KILL_SCORE_ASSIST_REASON);
        }
    }
}

}  // namespace

// --- gates -----------------------------------------------------------------------------------

bool scoring_active(const KelvarnServer* server) {
    // A server without a mode can still score: the configured default mode then decides. The
    // checks below read that configured code, not the code a loaded mode declares.
    if (server == nullptr) return false;
    if (server->mode && server->mode->ended) return false;
    if (server->config.ugc_runtime) return false;
    // Asked for every player every tick: compared in place rather than lowered into a copy.
    const std::string_view code = server->config.default_mode;
    return !text::lower_equals(code, "tut") && !text::lower_equals(code, "ugc") &&
           !text::lower_equals(code, "tutorial");
}

// Stricter than scoring_active: a retiring mode closes it as well. The mode passed in may differ
// from the one the server holds, so both are tested; a null mode leaves only the server's to
// judge.
bool objective_scoring_open(const KelvarnServer* server, const BaseMode* mode) {
    if (mode != nullptr && (mode->ended || mode->retiring)) return false;
    if (!scoring_active(server)) return false;
    return !(server->mode && server->mode->retiring);
}

bool generic_assist_scoring(const KelvarnServer* server) {
    if (server == nullptr) return false;
    if (server->mode && !server->mode->generic_scoring_enabled) return false;
    return !zombie_code(text::to_lower(server->config.default_mode));
}

// Either sign is enough, the mode's class or its code, so a zombie code without a ZombieMode
// object still yields the team.
std::optional<int> infected_team(const KelvarnServer* server) {
    if (server == nullptr) return std::nullopt;
    const bool zombie_class = dynamic_cast<const ZombieMode*>(server->mode.get()) != nullptr;
    if (!zombie_class && !zombie_code(active_mode_code(*server))) return std::nullopt;
    return ZombieMode::ZOMBIE_TEAM;
}

bool playable(const Player& player) {
    return weapons::is_playable_team(player.team);
}

// Compares objects, not ids, so a player whose id has passed to another is no longer the owner.
// Without a server there is no roster to contradict it, and the answer is true.
bool owns_slot(const KelvarnServer* server, const Player& player) {
    if (server == nullptr) return true;
    return server->players.get(player.id).get() == &player;
}

// An unknown position is within no radius. The radius itself is inclusive and must not be
// negative, since squaring would hide the sign.
bool within(const std::optional<Position>& a, const std::optional<Position>& b, double radius) {
    return a && b && squared_distance(*a, *b) <= radius * radius;
}

RoundCombatStats& round_stats(Player& player) {
    return player.round_combat_stats;
}

// --- count recorders -------------------------------------------------------------------------

void record_damage_taken(KelvarnServer* server, Player& victim, const Player* source, double damage,
                         int kill_type, std::optional<double> now) {
    if (!counts(server, victim) || !(damage > 0.0)) return;
    RoundCombatStats& stats = round_stats(victim);
    // Rounds to the nearest whole point, halves to even in the default rounding mode: 0.4 adds 0,
    // 2.5 adds 2 and 3.5 adds 4.
    stats.increment(MOST_DAMAGE_TAKEN, whole_units(std::nearbyint(damage)));
    if (kill_type == retail::HEADSHOT_KILL && source != nullptr && source != &victim &&
        source->team != victim.team) {
        stats.increment(MOST_HEADSHOTS_RECEIVED);
    }
    // Health is read as it stands, so the damage must already have been taken off; otherwise a
    // fatal strike would count as survived.
    if (kill_type == retail::AIRSTRIKE_KILL && victim.health > 0) {
        const double at = now_or_monotonic(now);
        if (at - stats.last_airstrike_survived_at >= AIRSTRIKE_SURVIVE_DEDUPE_SECONDS) {
            stats.increment(MOST_AIRSTRIKES_SURVIVED);
        }
        // Refreshed by each survived hit, counted or not, so a run of hits closer together than
        // the window counts once. With a window of 5 s, hits at 100, 103 and 106 s add one.
        stats.last_airstrike_survived_at = at;
    }
}

void record_shot(KelvarnServer* server, Player& player) {
    if (!counts(server, player)) return;
    round_stats(player).shots += 1.0;
}

void record_blocks_placed(KelvarnServer* server, Player& player, std::span<const Cell> cells) {
    // The empty test also protects min_element below, whose result could not be dereferenced for
    // an empty span.
    if (cells.empty() || !counts(server, player)) return;
    RoundCombatStats& stats = round_stats(player);
    stats.increment(MOST_BLOCKS_PLACED, static_cast<std::int64_t>(cells.size()));
    const int lowest_z =
        std::min_element(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
            return a[2] < b[2];
        })->at(2);
    // Height grows as z falls, so the smallest z is the highest block. In a map 240 cells tall, z
    // = 200 gives 240 - 1 - 200 = 39.
    stats.raise_to(HIGHEST_BLOCK, static_cast<std::int64_t>(retail::MAP_Z()) - 1 - lowest_z);
}

// _collapse_unsupported passes the removed and the collapsed cells together as the count, while
// chunk_sizes holds one size per collapsed chunk, so a removal without a collapse leaves the
// second empty.
void record_blocks_destroyed(KelvarnServer* server, Player& player, std::int64_t count,
                             std::span<const std::int64_t> chunk_sizes) {
    if (!counts(server, player)) return;
    RoundCombatStats& stats = round_stats(player);
    if (count > 0) stats.increment(MOST_BLOCKS_DESTROYED, count);
    for (const std::int64_t cells : chunk_sizes) stats.raise_to(BIGGEST_COLLAPSING_OBJECT, cells);
}

void record_crate(KelvarnServer* server, Player& player, int award) {
    // Acts as a whitelist: any other award id is ignored, so a caller cannot raise an unrelated
    // counter through here.
    if (award != MOST_HEALTH_CRATES_COLLECTED && award != MOST_AMMO_CRATES_COLLECTED &&
        award != MOST_BLOCK_CRATES_COLLECTED) {
        return;
    }
    if (!counts(server, player)) return;
    round_stats(player).increment(award);
}

// --- recorders with rules of their own -------------------------------------------------------

void round_tick(Player& player, KelvarnServer* server, double dt) {
    // A step of zero, NaN or more than a second is skipped whole, and last_position stays as it
    // was.
    if (server == nullptr || !(dt > 0.0 && dt <= 1.0) || !scoring_active(server)) return;
    RoundCombatStats& stats = round_stats(player);
    const std::optional<Position> previous = stats.last_position;
    // Stored before the alive and team checks, so the position keeps up while the player is dead
    // and the next step is measured from the latest tick.
    stats.last_position = position_of(player);
    if (!player.alive || !playable(player)) return;
    if (player.airborne) {
        stats.accumulate(MOST_TIME_IN_AIR, dt);
    } else if (previous && stats.last_position) {
        // A longer step is a teleport or a respawn, not running.
        const double step = std::sqrt(squared_distance(*previous, *stats.last_position));
        if (step > 0.0 && step <= 2.0) stats.accumulate(MOST_DISTANCE_RAN, step);
    }
    if (player.on_fire) stats.accumulate(MOST_TIME_ON_FIRE, dt);
}

// Keeps one entry per attacker id on the victim. Self-inflicted and team damage is left out, so
// the history holds just what assists and steals may be judged by.
void record_damage(KelvarnServer* server, Player& victim, Player* source, double damage,
                   std::optional<double> now) {
    if (server == nullptr || !scoring_active(server)) return;
    if (source == nullptr || source == &victim || source->team == victim.team) return;
    if (!playable(victim) || !playable(*source) || !(damage > 0.0)) return;
    // The history keeps the attacker by a weak reference, which only its roster entry gives.
    const PlayerPtr attacker = server->players.get(source->id);
    if (attacker.get() != source) return;

    const double at = now_or_monotonic(now);
    auto& history = victim.damage_contributions;
    // Drops entries that have aged out or whose attacker has left the roster. The negated
    // comparison also removes an entry whose age is NaN.
    std::erase_if(history, [&](const auto& item) {
        return !(at - item.second.touched <= ASSIST_WINDOW_SECONDS) ||
               !roster_attacker(*server, item.first, item.second);
    });

    double total = damage;
    if (const auto it = history.find(source->id); it != history.end()) {
        const DamageContribution& entry = it->second;
        // Earlier damage carries over only for the same player object, life and team; otherwise
        // the entry restarts with this hit alone.
        if (entry.attacker.lock() == attacker && entry.life == source->replication_generation &&
            entry.team == source->team) {
            total += entry.damage;
        }
    }
    DamageContribution& entry = history[source->id];
    entry.attacker = attacker;
    entry.team = source->team;
    entry.life = source->replication_generation;
    // Capped at full health: with a maximum of 100, hits of 60 and 70 are kept as 100, so later
    // healing scales a realistic total.
    entry.damage = std::min(total, static_cast<double>(weapons::MAX_HEALTH()));
    entry.touched = at;
}

// Healing is taken from every contribution in proportion. With 60 and 20 recorded, restoring 40
// leaves a share of 0.5, hence 30 and 10; restoring 80 or more leaves both at 0.
void record_healing(Player& victim, double restored) {
    if (!(restored > 0.0)) return;
    double total = 0.0;
    for (const auto& [id, entry] : victim.damage_contributions) total += entry.damage;
    if (!(total > 0.0)) return;
    const double share = std::max(0.0, (total - restored) / total);
    for (auto& [id, entry] : victim.damage_contributions) entry.damage *= share;
}

void record_death(KelvarnServer* server, Player& victim, Player* killer, int kill_type,
                  std::optional<double> now, bool domination) {
    std::map<int, DamageContribution> history;
    // Taken before any return, so damage from this life cannot leak into the next one even when
    // the death scores nothing.
    history.swap(victim.damage_contributions);

    // One death per life: a second report for the same generation stops here. The life is marked
    // even when scoring turns out to be closed.
    if (victim._scored_death_life == victim.replication_generation) return;
    victim._scored_death_life = victim.replication_generation;

    if (server == nullptr || !scoring_active(server) || Player::is_transition_kill(kill_type))
        return;

    if (killer == nullptr || killer == &victim) {
        // With no killer only a fall counts as suicide; with the victim as its own killer every
        // kill type does except the airstrike and the bomb.
        if (!is_objective_death(kill_type) &&
            (killer == &victim || kill_type == retail::FALL_KILL)) {
            round_stats(victim).increment(MOST_SUICIDES);
        }
        return;
    }
    if (killer->team == victim.team || !playable(victim) || !playable(*killer)) return;

    try {
        // A failure part-way is logged and goes no further; whatever was credited before the
        // exception stays credited.
        record_death_awards(*server, victim, *killer, kill_type, domination, history,
                            now_or_monotonic(now));
    } catch (const std::exception& error) {
        logger().debug("combat scores of the death of %s failed: %s", victim.name, error.what());
    }
}

// Counts quick crouches and, once there are enough, looks for one dead enemy within reach that
// this player has not yet used. Returns true only when a teabag was credited.
bool record_teabag_crouch(KelvarnServer* server, Player& player, std::optional<double> now) {
    if (server == nullptr || !player.alive || !playable(player)) return false;
    if (!objective_scoring_open(server)) return false;

    const double at = now_or_monotonic(now);
    auto& presses = player._teabag_presses;
    // The limit applies between neighbouring presses, not to the whole series: with a threshold of
    // 1 s, presses at 0, 0.8 and 1.6 s belong together.
    if (!presses.empty() && at - presses.back() > retail::TEABAG_TIME_THRESHOLD()) presses.clear();
    presses.push_back(at);
    const auto needed =
        static_cast<std::size_t>(std::clamp(retail::TEABAG_CROUCH_COUNT(), 1, MAX_TEABAG_PRESSES));
    while (presses.size() > needed) presses.pop_front();
    // A full series is kept when no body matches, so each further press in time tries again
    // without starting over.
    if (presses.size() < needed) return false;

    const std::optional<Position> here = position_of(player);
    if (!here) return false;

    const double reach = retail::TEABAG_MAX_DISTANCE();
    const PlayerTable::Entries roster = server->players.snapshot();
    // Deaths that are over (the enemy respawned or left) can never match again.
    std::erase_if(player._teabagged_deaths, [&](const std::pair<int, double>& death) {
        // A death is identified by player id and death time together, so the same enemy dying
        // again is a new death. Exact equality works because the stored time is a copy of the one
        // compared.
        return std::none_of(roster.begin(), roster.end(), [&](const PlayerPtr& other) {
            return other->id == death.first && !other->alive && other->death_time == death.second;
        });
    });
    for (const PlayerPtr& other : roster) {
        if (other.get() == &player || other->alive || !playable(*other)) continue;
        if (other->team == player.team || !(other->death_time > 0.0)) continue;
        const std::pair<int, double> death{other->id, other->death_time};
        if (player._teabagged_deaths.contains(death)) continue;
        const std::optional<Position> there = position_of(*other);
        if (!there) continue;
        const double dx = (*there)[0] - (*here)[0];
        const double dy = (*there)[1] - (*here)[1];
        // Horizontal and vertical distance are judged separately, so a body on another floor is
        // out of reach however close it is on the map plane.
        if (dx * dx + dy * dy > reach * reach) continue;
        if (std::abs((*there)[2] - (*here)[2]) > TEABAG_VERTICAL_TOLERANCE) continue;

        // Marked before anything is paid, which limits a player to one teabag per death. Clearing
        // the presses makes the next body need a full new series.
        player._teabagged_deaths.insert(death);
        presses.clear();
        profile_stats::add(&player, classic_corpses(*server)
                                        ? profile_stats::COMBAT_TEABAG_CLASSIC_TOTAL
                                        : profile_stats::COMBAT_TEABAG_TOTAL);
        round_stats(player).increment(MOST_TEABAGS);
        if (teabag_points_on(*server)) {
            const int points = classic_corpses(*server) ? retail::CLASSIC_SCORE_TEABAG()
                                                        : retail::NORMAL_SCORE_TEABAG();
            award_score_event(server, &player, points, retail::TEABAG_SCORE_REASON);
        }
        return true;
    }
    return false;
}

// --- mode toolkit ----------------------------------------------------------------------------

bool award_score_event(KelvarnServer* server, Player* player, std::int64_t amount, int reason,
                       std::optional<int> award, const BaseMode* mode) {
    // True means the score was raised. A zero or negative amount is refused outright, so it cannot
    // be used to raise just the award counter or to deduct points.
    if (player == nullptr || amount <= 0 || !playable(*player)) return false;
    // owns_slot accepts a null server, but objective_scoring_open has already refused one, so the
    // dereference below is valid.
    if (!objective_scoring_open(server, mode) || !owns_slot(server, *player)) return false;
    player->score = saturating_add(player->score, amount);
    try {
        scoreboard::send_player_score(*server, *player, reason);
    } catch (const std::exception& error) {
        // A failed update is only logged: the score is already changed, and the award and the
        // return value follow that change.
        logger().debug("score update of %s failed: %s", player->name, error.what());
    }
    if (award) round_stats(*player).increment(*award);
    return true;
}

bool award_kill_event(KelvarnServer* server, Player* player, std::string_view event,
                      const std::map<std::string, std::int64_t, std::less<>>& amounts,
                      const std::map<std::string, int, std::less<>>& reasons,
                      const BaseMode* mode) {
    const auto amount = amounts.find(event);
    const auto reason = reasons.find(event);
    // An event must appear in both tables; a mode switches one off by leaving it out of either.
    if (amount == amounts.end() || reason == reasons.end()) return false;
    return award_score_event(server, player, amount->second, reason->second, event_award(event),
                             mode);
}

// Shared precondition of the objective checks: two distinct players on opposing playable teams,
// and a kill that is not a mere transition.
bool eligible_kill(const Player* killer, const Player* victim, int kill_type) {
    if (killer == nullptr || victim == nullptr || killer == victim) return false;
    if (Player::is_transition_kill(kill_type)) return false;
    return playable(*killer) && playable(*victim) && killer->team != victim->team;
}

std::optional<std::string> classify_objective_kill(
    const Player& killer, const Player& victim, bool victim_carrying,
    std::span<const Player* const> killer_team_carriers, std::span<const Position> defend_points,
    std::span<const Position> attack_points, double carrier_threat_radius, double threat_radius) {
    // The first match wins, from the most specific down: a carrying victim is an "intercept" even
    // if it also died beside a defended point.
    if (victim_carrying) return "intercept";
    const std::optional<Position> victim_at = position_of(victim);
    const std::optional<Position> killer_at = position_of(killer);
    for (const Player* carrier : killer_team_carriers) {
        // The killer and the victim cannot serve as the threatened carrier, so a carrier killing
        // someone close by is not credited with defending itself.
        if (live_carrier(carrier, &killer, &victim) &&
            within(victim_at, position_of(*carrier), carrier_threat_radius)) {
            return "carrier_defend";
        }
    }
    const auto near_any = [threat_radius](const std::optional<Position>& at,
                                          std::span<const Position> points) {
        return std::any_of(points.begin(), points.end(),
                           [&](const Position& point) { return within(at, point, threat_radius); });
    };
    // Defence looks at where the victim died. An attack looks first at where the killer stood, and
    // at the victim's place only if the killer was not near the point, giving "assault_enemy".
    if (near_any(victim_at, defend_points)) return "defend";
    if (near_any(killer_at, attack_points)) return "assault";
    if (near_any(victim_at, attack_points)) return "assault_enemy";
    return std::nullopt;
}

bool is_distraction(const Player& victim, const Player* killer, int kill_type,
                    std::span<const Player* const> victim_team_carriers, double radius) {
    // Also guarantees a non-null killer from the opposing team; the killer's own position plays no
    // part, just the distance between the victim and a living carrier of its team.
    if (!eligible_kill(killer, &victim, kill_type)) return false;
    const std::optional<Position> victim_at = position_of(victim);
    return std::any_of(victim_team_carriers.begin(), victim_team_carriers.end(),
                       [&](const Player* carrier) {
                           return live_carrier(carrier, &victim, nullptr) &&
                                  within(victim_at, position_of(*carrier), radius);
                       });
}

// --- escorts ---------------------------------------------------------------------------------

EscortTracker::EscortTracker(double radius, double hysteresis)
    : radius_(radius), hysteresis_(std::max(0.0, hysteresis)) {}

// Returns the living teammates near the carrier, with a wider limit for those who were escorts at
// the last call. With a radius of 10 and a hysteresis of 2, a teammate at 11 stays an escort but
// does not become one, which stops flicker at the edge.
std::vector<PlayerPtr> EscortTracker::escorts(const Player& carrier,
                                              std::span<const PlayerPtr> candidates) {
    std::set<std::uint64_t> previous;
    if (const auto it = members_.find(carrier.roster_identity); it != members_.end()) {
        // The old set is taken out and put back only if somebody still escorts, so carriers
        // without escorts hold no entry and this carrier does not count against the limit below.
        previous = std::move(it->second);
        members_.erase(it);
    }
    const std::optional<Position> carrier_at = position_of(carrier);
    std::vector<PlayerPtr> result;
    std::set<std::uint64_t> current;
    for (const PlayerPtr& candidate : candidates) {
        if (!candidate || candidate.get() == &carrier) continue;
        if (!candidate->alive || !candidate->spawned || candidate->team != carrier.team) continue;
        const double reach =
            previous.contains(candidate->roster_identity) ? radius_ + hysteresis_ : radius_;
        // If the carrier's position is unknown nobody passes, so the result is empty and the
        // remembered escorts are lost.
        if (!within(carrier_at, position_of(*candidate), reach)) continue;
        result.push_back(candidate);
        current.insert(candidate->roster_identity);
    }
    if (!current.empty()) {
        // Identities only grow, so the smallest key is the oldest player object.
        if (members_.size() >= MAX_TRACKED_CARRIERS) members_.erase(members_.begin());
        members_.emplace(carrier.roster_identity, std::move(current));
    }
    return result;
}

// After this the carrier's former escorts must come within the plain radius again.
void EscortTracker::forget_carrier(const Player& carrier) {
    members_.erase(carrier.roster_identity);
}

void EscortTracker::reset() {
    members_.clear();
}

}  // namespace kelvarn::combat_scores
