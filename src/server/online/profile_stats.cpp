/*
 * Keeps each human player's profile statistics as count and score pairs under numeric ids. Game
 * events and the per-tick update come in through free functions, which ask tracker() for the
 * player's record and do nothing when it returns null. A shot has to be reported before its hit,
 * since a hit is matched against the latest shot number. Kill and death counts come from death(),
 * while the points for them come from score_changed(). Lookup tables are built once on first use,
 * and snapshot() hands out a copy of the totals.
 */
#include "server/online/profile_stats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn::profile_stats {
namespace {

// Kill types that end a life for bookkeeping, not combat: they count nothing at all.
constexpr int FORCED_TEAM_CHANGE_KILL = 8;
constexpr int TEAM_CHANGE_KILL = 9;
constexpr int CLASS_CHANGE_KILL = 10;
constexpr int WEAPON_KILL = 0;
constexpr int HEADSHOT_KILL = 1;
constexpr int MELEE_KILL = 2;
constexpr int ZOMBIEHAND_TOOL = 24;
constexpr int TEAM_A = 2;
constexpr int TEAM_B = 3;
// Longest move in one tick that still counts as movement; a longer jump, such as a change of place
// on respawn, adds neither distance nor activity.
constexpr double MAX_STEP_MOVE = 2.0;

bool in_range(int value, int low, int high) {
    return value >= low && value <= high;
}

// class_prefix() has no word for these three ids, so their kills get no class-and-tool statistic;
// death() books them under the zombie totals instead.
bool zombie_class(int class_id) {
    return class_id == 4 || class_id == 14 || class_id == 15;
}

bool playing_team(int team) {
    return team == TEAM_A || team == TEAM_B;
}

// Kill types that name their own tool, whatever the killer holds by then. Types 0, 1 and 2 are
// absent because credited_tool() answers them with the held tool.
const std::unordered_map<int, int>& kill_to_tool() {
    static const std::unordered_map<int, int> table = {
        {3, 11},  {4, 12},  {5, 13},  {6, 14},  {14, 20}, {15, 21}, {18, 16}, {21, 29},
        {22, 31}, {23, 32}, {24, 33}, {31, 54}, {32, 55}, {34, 57}, {35, 58}, {36, 59}};
    return table;
}

// Words used to build statistic names. Several tools share one, so tools 2 and 4 both lead to the
// same SPADE statistic of a class; a tool missing here has no such statistic.
const std::unordered_map<int, std::string_view>& tool_labels() {
    // Tools 53 and 62 carry each other's words in the retail kill statistics.
    static const std::unordered_map<int, std::string_view> table = {{0, "PICKAXE"},
                                                                    {1, "KNIFE"},
                                                                    {2, "SPADE"},
                                                                    {3, "SUPERSPADE"},
                                                                    {4, "SPADE"},
                                                                    {6, "RIFLE"},
                                                                    {7, "SMG"},
                                                                    {8, "MINIGUN"},
                                                                    {9, "SHOTGUN"},
                                                                    {10, "SHOTGUN2"},
                                                                    {11, "GRENADE"},
                                                                    {12, "RPG"},
                                                                    {13, "RPG2"},
                                                                    {16, "TURRET"},
                                                                    {17, "PISTOL"},
                                                                    {18, "SNIPER"},
                                                                    {19, "SNIPER2"},
                                                                    {20, "LANDMINE"},
                                                                    {21, "DYNAMITE"},
                                                                    {29, "SNOWBLOWER"},
                                                                    {31, "GRENADE"},
                                                                    {32, "APG"},
                                                                    {33, "MOLOTOV"},
                                                                    {34, "CROWBAR"},
                                                                    {35, "TOMMYGUN"},
                                                                    {36, "PISTOL"},
                                                                    {49, "RIOTSTICK"},
                                                                    {50, "MACHETE"},
                                                                    {52, "RIOTSHIELD"},
                                                                    {53, "AUTOSHOTGUN"},
                                                                    {54, "CHEMICALBOMB"},
                                                                    {55, "GRENADELAUNCHER"},
                                                                    {57, "STICKYGRENADE"},
                                                                    {58, "MINELAUNCHER"},
                                                                    {59, "C4"},
                                                                    {60, "ASSAULTRIFLE"},
                                                                    {61, "LIGHTMACHINEGUN"},
                                                                    {62, "AUTOPISTOL"}};
    return table;
}

// The per-map keys: every retail *_TIME_SCORE name without that ending, its underscores and
// its case, plus the two older map names.
const std::unordered_map<std::string, int>& map_stats() {
    // Built once, on the first call, and only read afterwards. The keys must have the form
    // map_key() produces, or lookups miss: OLD_TOWN_TIME_SCORE would become "oldtown", which is
    // also what "Old Town" turns into.
    static const std::unordered_map<std::string, int> table = [] {
        std::unordered_map<std::string, int> out;
        const auto& retail = retail::retail_constants().table();
        constexpr std::string_view ending = "_TIME_SCORE";
        for (const std::string& name : retail.names_ending_with(ending)) {
            const retail::RetailValue* value = retail.find(name);
            if (value == nullptr || !value->is_whole()) continue;
            std::string key;
            for (char c : std::string_view(name).substr(0, name.size() - ending.size())) {
                if (c != '_') key.push_back(static_cast<char>(std::tolower(c)));
            }
            out[key] = static_cast<int>(value->as_int());
        }
        // Older names of stock maps.
        out["darudoduvov"] = 168;
        // Assigned after the loop, so these entries win over a retail name that yields the same
        // key.
        out["ww2"] = 171;
        out["chicago"] = 180;
        return out;
    }();
    return table;
}

// Commendation aggregate ids (202..219) whose member lists hold each score reason.
const std::unordered_map<int, std::vector<int>>& aggregates_by_reason() {
    // Turns the retail table around, from aggregate to members into reason to aggregates. If 205
    // listed 1 and 7, the result would hold 205 under both 1 and 7, and a reason listed by several
    // aggregates collects them all.
    static const std::unordered_map<int, std::vector<int>> table = [] {
        std::unordered_map<int, std::vector<int>> out;
        const retail::RetailValue& totals = retail::SCORE_REASONS_FOR_TOTALS();
        for (const auto& [key, members] : totals.entries()) {
            if (!key.is_whole()) continue;
            const auto aggregate = static_cast<int>(key.as_int());
            if (aggregate < 202 || aggregate > 219 || !members.is_sequence()) continue;
            for (const retail::RetailValue& member : members.items()) {
                if (member.is_whole()) {
                    out[static_cast<int>(member.as_int())].push_back(aggregate);
                }
            }
        }
        return out;
    }();
    return table;
}

double distance(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::string map_key(std::string_view name) {
    std::string key;
    for (char c : name) {
        // The cast matters: passing a negative char to isalnum or tolower is undefined, and bytes
        // of non-ASCII letters can be negative.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return key;
}

}  // namespace

// Ids are either plain statistics up to 250 or one of three blocks with a slot for each tool. A
// tool number must be range-checked before it is added to a base, as shot() and hit() do, or it
// could land outside its block.
bool valid_stat(int stat) {
    return in_range(stat, 0, 250) ||
           in_range(stat, SHOTS_BASE, SHOTS_BASE + STATS_MAX_WEAPONS - 1) ||
           in_range(stat, HITS_BASE, HITS_BASE + STATS_MAX_WEAPONS - 1) ||
           in_range(stat, POINTS_BASE, POINTS_BASE + STATS_MAX_WEAPONS - 1);
}

// Both checks come before values is touched, so a rejected call leaves no empty entry behind.
// Totals therefore only grow through here.
void ProfileStats::add(int stat, std::int64_t count, std::int64_t score) {
    if (!valid_stat(stat)) throw std::invalid_argument("unknown retail profile statistic");
    if (count < 0 || score < 0) throw std::invalid_argument("profile deltas cannot be negative");
    StatPair& pair = values[stat];
    pair.count += count;
    pair.score += score;
}

// Collects fractions of a unit and books only whole ones. With 0.7 held, adding 0.5 makes 1.2, so
// 1 is booked and 0.2 is carried to the next call.
void ProfileStats::fractional(int stat, double amount) {
    // One look-up: the map time grows by this every tick of every player.
    double& held = remainder.try_emplace(stat, 0.0).first->second;
    const double value = held + amount;
    // The small margin lets a sum such as 0.9999999999, short of 1 by rounding alone, count as a
    // whole unit.
    const double whole = std::floor(value + 0.000000001);
    // The margin can make the difference slightly negative, and a negative carry is replaced by
    // zero.
    held = std::max(0.0, value - whole);
    if (whole != 0.0) add(stat, static_cast<std::int64_t>(whole), 0);
}

// The gate that the recording functions pass through. It returns null for a missing player, a bot,
// a UGC or tutorial server and an ended mode; otherwise it creates the record on first use. The
// player owns the record, so the pointer must not outlive it. A player without a server skips the
// server checks and is still tracked.
ProfileStats* tracker(Player* player) {
    if (player == nullptr || player->is_bot) return nullptr;
    if (const KelvarnServer* server = player->get_server(); server != nullptr) {
        if (server->config.ugc_runtime) return nullptr;
        // Asked for every player every tick: compared in place rather than lowered into a copy.
        const std::string_view mode = server->config.default_mode;
        if (text::lower_equals(mode, "tut") || text::lower_equals(mode, "ugc") ||
            text::lower_equals(mode, "tutorial")) {
            return nullptr;
        }
        // Nothing more is booked once the mode has ended, but a record made earlier stays with the
        // player for snapshot().
        if (server->mode && server->mode->ended) return nullptr;
    }
    if (!player->profile_stats) player->profile_stats = std::make_shared<ProfileStats>();
    return player->profile_stats.get();
}

void add(Player* player, int stat, std::int64_t count, std::int64_t score) {
    // Leaving before tracker() keeps an empty change from creating a record.
    if (count == 0 && score == 0) return;
    if (ProfileStats* stats = tracker(player); stats != nullptr) stats->add(stat, count, score);
}

void shot(Player* player) {
    ProfileStats* stats = tracker(player);
    if (stats == nullptr || !in_range(player->tool, 0, STATS_MAX_WEAPONS - 1)) return;
    // Numbers the shots so that hit() can tell whether the latest one has already scored.
    ++stats->shot_serial;
    stats->add(SHOTS_BASE + player->tool);
}

// Books at most one hit for each shot, and only against another team. If shot 7 strikes three
// times, the first strike sets hit_serial to 7 and the other two return early. The tool credited
// is the one held when the hit is reported.
void hit(Player* player, const Player* target) {
    if (player == nullptr || target == nullptr || player == target) return;
    if (player->team == target->team || !in_range(player->tool, 0, STATS_MAX_WEAPONS - 1)) return;
    ProfileStats* stats = tracker(player);
    if (stats == nullptr || stats->shot_serial <= 0 || stats->hit_serial == stats->shot_serial) {
        return;
    }
    stats->hit_serial = stats->shot_serial;
    stats->add(HITS_BASE + player->tool);
}

// Decides which tool a kill belongs to. Type 3 gives tool 11 even if the killer has switched
// since; a headshot gives the held tool. An empty result means that no tool is credited.
std::optional<int> credited_tool(int kill_type, int held_tool) {
    if (const auto found = kill_to_tool().find(kill_type); found != kill_to_tool().end()) {
        return found->second;
    }
    if (kill_type == WEAPON_KILL || kill_type == HEADSHOT_KILL || kill_type == MELEE_KILL) {
        return held_tool;
    }
    return std::nullopt;
}

std::string_view class_prefix(int class_id) {
    switch (class_id) {
        case 0:
            return "SOLDIER";
        case 1:
            return "SCOUT";
        case 2:
            return "ROCKETEER";
        case 3:
            return "MINER";
        case 5:
            return "CLASSIC_SOLDIER";
        case 12:
            return "ENGINEER";
        case 16:
            return "SPECIALIST";
        case 17:
            return "MEDIC";
        default:
            // Ids 6 to 11 share one word, so their kills add up in the same statistics; other
            // unknown ids give an empty text, which class_tool_kill_stat() treats as no statistic.
            return in_range(class_id, 6, 11) ? "GANGSTER" : "";
    }
}

std::string_view tool_label(int tool) {
    const auto found = tool_labels().find(tool);
    return found == tool_labels().end() ? std::string_view{} : found->second;
}

// Joins the two words into a retail name and looks up its id: class 0 with tool 7 asks for
// SOLDIER_SMG_KILLS. Pairs that the retail table does not name give nothing, which is a normal
// outcome and not an error.
std::optional<int> class_tool_kill_stat(int class_id, int tool) {
    const std::string_view prefix = class_prefix(class_id);
    const std::string_view word = tool_label(tool);
    if (prefix.empty() || word.empty()) return std::nullopt;
    std::string name = std::string(prefix) + "_" + std::string(word) + "_KILLS";
    // The retail list names the Specialist's automatic-pistol kills twice; the later id holds.
    if (name == "SPECIALIST_AUTOPISTOL_KILLS") return retail::SPECIALIST_AUTOPISTOL_KILLS;
    const retail::RetailValue* value = retail::retail_constants().table().find(name);
    if (value == nullptr || !value->is_whole()) return std::nullopt;
    return static_cast<int>(value->as_int());
}

std::optional<int> map_time_stat(std::string_view map_name) {
    // Every player asks every tick for the same map: the last answer is kept by its name.
    struct Last {
        // Keeps the empty starting name from passing for a stored answer about an empty map name.
        bool held = false;
        std::string name;
        std::optional<int> stat;
    };
    thread_local Last last;
    // Compares the raw name, so a repeat skips both the key building and the table. A map without
    // a statistic is remembered too. The store is per thread and needs no lock.
    if (last.held && last.name == map_name) return last.stat;
    const auto found = map_stats().find(map_key(map_name));
    last.stat = found == map_stats().end() ? std::nullopt : std::optional<int>(found->second);
    last.name.assign(map_name);
    last.held = true;
    return last.stat;
}

// Books one death for both sides. The victim's death counts whoever caused it; a suicide adds only
// the suicide entry, and a team kill gives the killer only the team-kill entry. Since add()
// filters each player separately, a human killed by a bot still gets the death while the bot gets
// nothing.
void death(Player* victim, Player* killer, int kill_type) {
    if (victim == nullptr) return;
    if (kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL ||
        kill_type == CLASS_CHANGE_KILL) {
        return;
    }
    add(victim, DEATH_SCORE_REASON);
    if (killer == victim) {
        add(victim, SUICIDE_SCORE_REASON);
        return;
    }
    if (killer == nullptr) return;
    if (killer->team == victim->team) {
        add(killer, KILL_SCORE_TEAMKILL_REASON);
        return;
    }
    add(killer, KILL_SCORE_REASON);
    // Headshot and melee entries come on top of the plain kill, not in place of it.
    if (kill_type == HEADSHOT_KILL) {
        add(killer, KILL_SCORE_HEADSHOT_REASON);
    } else if (kill_type == MELEE_KILL) {
        add(killer, KILL_SCORE_MELEE_REASON);
    }
    const std::optional<int> tool = credited_tool(kill_type, killer->tool);
    if (tool) {
        if (const auto stat = class_tool_kill_stat(killer->class_id, *tool)) add(killer, *stat);
    }
    // Exact matches, so a streak of 7 adds nothing. The streak is read as it stands at this call,
    // so moving its update to the other side of the call would shift which kill earns the entry.
    switch (killer->kill_streak) {
        case 5:
            add(killer, COMBAT_5INAROW_TOTAL);
            break;
        case 10:
            add(killer, COMBAT_10INAROW_TOTAL);
            break;
        case 15:
            add(killer, COMBAT_15INAROW_TOTAL);
            break;
        default:
            break;
    }
    if (zombie_class(killer->class_id)) {
        add(killer, ZOMBIE_HUMANS_KILLED_TOTAL);
        // Only kill types 0 to 2 can match, because no entry of kill_to_tool() gives tool 24; an
        // empty tool compares unequal.
        if (tool == ZOMBIEHAND_TOOL) add(killer, ZOMBIE_HANDS_KILLS_TOTAL);
    }
}

// Books the points gained since the previous call. The reason must be an id that valid_stat()
// accepts, or add() throws once there is a gain.
void score_changed(Player* player, int reason) {
    ProfileStats* stats = tracker(player);
    if (stats == nullptr) return;
    const std::int64_t delta = std::max<std::int64_t>(0, player->score - stats->last_score);
    // Stored even after a loss, so later gains are measured from the lower score: 100, then 80,
    // then 90 books 0 and then 10.
    stats->last_score = player->score;
    if (delta == 0) return;
    // Kills, suicides and deaths have their counts booked by the death path.
    const bool counted_by_death = reason == 1 || reason == 2 || reason == 3 || reason == 4 ||
                                  reason == 6 || reason == DEATH_SCORE_REASON;
    // For a kill worth 10 points this adds a count of 0 and a score of 10, as counting it here too
    // would double it.
    stats->add(reason, counted_by_death ? 0 : 1, delta);
    // Aggregates get a count even for reasons counted by the death path, because death() does not
    // touch them.
    for (int aggregate : aggregates_of(reason)) stats->add(aggregate, 1, delta);
}

void tick(Player* player, const KelvarnServer* server, double dt) {
    ProfileStats* stats = tracker(player);
    // Written as a negated range so that a NaN step is refused along with zero, negative and
    // over-long ones.
    if (stats == nullptr || !(dt > 0.0 && dt <= 1.0)) return;
    stats->connected_seconds += dt;

    const Vec3 position = player->position();
    const Vec3 orientation = player->orientation();
    // The first tick has no earlier position and counts as no movement, so joining is not taken
    // for activity.
    const double moved_by = stats->last_position ? distance(position, *stats->last_position) : 0.0;
    const bool moved = moved_by > 0.0 && moved_by <= MAX_STEP_MOVE;
    const bool changed_aim = stats->last_orientation && *stats->last_orientation != orientation;
    // Updated before the return for dead or non-playing players, so the next step is measured from
    // the latest place and not from where they last played.
    stats->last_position = position;
    stats->last_orientation = orientation;

    stats->idle_seconds = (moved || changed_aim) ? 0.0 : stats->idle_seconds + dt;
    if (moved || changed_aim) stats->activity_seen = true;
    // Time counts as AFK from the start until the first sign of activity, and later once the idle
    // stretch reaches the limit. The seconds before the limit are not added afterwards.
    if (!stats->activity_seen || stats->idle_seconds >= IDLE_AFK_SECONDS) stats->afk_seconds += dt;

    if (!player->alive || !playing_team(player->team)) return;
    if (stats->activity_seen && stats->idle_seconds < IDLE_AFK_SECONDS) {
        stats->active_seconds += dt;
        stats->opponent_sample_seconds -= dt;
        if (stats->opponent_sample_seconds <= 0.0 && server != nullptr) {
            // The roster is scanned about once per active second, not on every tick, because each
            // tracked player would otherwise walk the whole list each time.
            stats->opponent_sample_seconds = 1.0;
            int humans = 0;
            int bots = 0;
            for (const PlayerPtr& other : server->players) {
                if (!other || !playing_team(other->team) || other->team == player->team) continue;
                (other->is_bot ? bots : humans) += 1;
            }
            // Keeps the highest number of opponents seen in a sample, so players leaving later do
            // not lower it.
            stats->human_opponents = std::max(stats->human_opponents, humans);
            stats->bot_opponents = std::max(stats->bot_opponents, bots);
        } else if (stats->opponent_sample_seconds <= 0.0) {
            stats->opponent_sample_seconds = 1.0;
        }
    }
    // Steps are usually fractions of a unit: three of 0.4 make 1.2, which books 1 and carries 0.2.
    // Movement in the air is left out.
    if (moved && !player->airborne) stats->fractional(COMBAT_DISTANCE_RAN_TOTAL, moved_by);

    std::string_view map_name;
    if (server != nullptr) {
        if (server->world_manager && !server->world_manager->map_name().empty()) {
            map_name = server->world_manager->map_name();
        } else {
            map_name = server->config.default_map;
        }
    }
    // Booked in whole minutes, so sixty seconds of ticks add 1. This runs for idle players too, as
    // long as they are alive and on a playing team.
    if (const auto stat = map_time_stat(map_name)) stats->fractional(*stat, dt / 60.0);
}

// The reference stays valid for the life of the program, since both the table and the empty list
// are static.
const std::vector<int>& aggregates_of(int stat) {
    static const std::vector<int> none;
    const auto found = aggregates_by_reason().find(stat);
    return found == aggregates_by_reason().end() ? none : found->second;
}

// Adds the same count to the statistic and to every aggregate that lists it. Aggregates are
// followed one level deep only.
void record_profile_total(Player* player, int stat, std::int64_t count) {
    add(player, stat, count);
    for (int aggregate : aggregates_of(stat)) add(player, aggregate, count);
}

// Returns a copy, so the caller's map does not change with later events. Fractions still held in
// remainder are not part of it, and a player never tracked gives an empty map.
std::map<int, StatPair> snapshot(const Player* player) {
    if (player == nullptr || !player->profile_stats) return {};
    return player->profile_stats->values;
}

}  // namespace kelvarn::profile_stats
