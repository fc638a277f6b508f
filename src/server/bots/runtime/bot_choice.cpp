// What a joining bot decides in place of the join menus: team, class, loadout and prefabs; the
// later class changes; which bots may be retired; and the mode code and phase the worker sees.

#include <algorithm>
#include <map>
#include <set>

#include "modes/base_mode.h"
#include "modes/demolition_mode.h"
#include "modes/mode_registry.h"
#include "modes/multi_hill_mode.h"
#include "modes/objective_players.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/data/class_tables.h"
#include "server/data/game_rules.h"
#include "server/data/retail_read.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/session/admission.h"
#include "server/session/class_queries.h"
#include "server/world/prefabs.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

constexpr int SOLDIER = 0;
constexpr int SCOUT = 1;
constexpr int MINER = 3;
constexpr int ENGINEER = 12;
constexpr int SPECIALIST = 16;
constexpr int MEDIC = 17;
// A tool whose max_range is at least this counts as long range in _choose_bot_loadout.
constexpr double LONG_RANGE = 30.0;
constexpr double LONG_RANGE_SWAP_CHANCE = 0.6;

// Tokens must be lower case: has_token lowers the prefab name and looks for them anywhere in it,
// so "stair" also matches "Stairs_Large".
const std::vector<std::string_view> TRAVERSAL_TOKENS{"bridge", "corridor", "ladder", "steps",
                                                     "stair",  "platform", "tube"};
const std::vector<std::string_view> COVER_TOKENS{"barricade", "wall",   "barrier",
                                                 "bunker",    "shield", "caltrop"};

// The team classes that have class items, in table order; the default class when none has.
const std::vector<int>& bot_classes() {
    // Built on the first call and then kept, so later changes to the class items are not picked
    // up.
    static const std::vector<int> value = [] {
        std::vector<int> out;
        for (int id : classes::KELVARN_TEAM_CLASSES)
            if (data_read::entry(retail::CLASS_ITEMS(), id) != nullptr) out.push_back(id);
        // Keeps the list from being empty, which _choose_class needs because it falls back on this
        // table and ends with candidates.back().
        if (out.empty()) out.push_back(retail::DEFAULT_CLASS());
        return out;
    }();
    return value;
}

// Weights are relative: _choose_class draws against their sum, so only the ratios between
// candidates matter. The mode must be spelled as _mode_id returns it; an unlisted one keeps the
// default row.
double mode_weight(const std::string& mode, int class_id) {
    struct Weights {
        // The initialisers below are positional and follow this order, with engineer ahead of
        // miner, so a reordered field would silently swap weights.
        double soldier, scout, engineer, miner, specialist, medic;
    };
    Weights w{1.2, 1.0, 1.0, 1.0, 1.15, 1.15};
    if (mode == "ctf" || mode == "cctf") w = {1.0, 1.25, 1.4, 1.15, 1.0, 1.25};
    if (mode == "arena") w = {1.25, 1.0, 1.0, 1.0, 1.15, 1.35};
    if (mode == "zom") w = {1.0, 1.0, 1.5, 1.3, 1.0, 1.3};
    switch (class_id) {
        case SOLDIER:
            return w.soldier;
        case SCOUT:
            return w.scout;
        case ENGINEER:
            return w.engineer;
        case MINER:
            return w.miner;
        case SPECIALIST:
            return w.specialist;
        case MEDIC:
            return w.medic;
        default:
            return 1.0;  // the Rocketeer and any other class
    }
}

// Returns the slot's tools in table order without the hidden ones. A missing class, a missing slot
// and a fully hidden list all give an empty result, which the loadout code takes as a slot to
// skip.
std::vector<int> slot_tools(int class_id, int slot, const std::vector<int>& hidden) {
    const retail::RetailValue* row = data_read::entry(retail::CLASS_ITEMS(), class_id);
    if (row == nullptr) return {};
    const retail::RetailValue* list = data_read::entry(*row, slot);
    if (list == nullptr) return {};
    std::vector<int> out;
    for (int tool : data_read::int_list(*list))
        if (std::find(hidden.begin(), hidden.end(), tool) == hidden.end()) out.push_back(tool);
    return out;
}

// Zero stands for a tool without a weapon profile. The loadout code tests for it, so such a pick
// is not traded for a long-range one.
double reach(int tool) {
    const weapons::WeaponProfile* profile = weapons::find_weapon_profile(tool);
    return profile ? profile->max_range : 0.0;
}

bool has_token(const std::string& name, const std::vector<std::string_view>& tokens) {
    const std::string lower = text::to_lower(name);
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](std::string_view token) { return lower.find(token) != lower.npos; });
}

}  // namespace

int BotDirector::_balanced_team() const {
    int team1 = 0;
    int team2 = 0;
    for (const PlayerPtr& player : server.players) {
        if (!player || player->connection == nullptr) continue;
        if (player->team == retail::TEAM1) ++team1;
        if (player->team == retail::TEAM2) ++team2;
    }
    // On a tie the parity of the bot count decides, so 4 bots give team 1 and 5 give team 2. This
    // spreads bots that join while the teams stay level.
    if (team1 == team2) return bots.size() % 2 == 0 ? retail::TEAM1 : retail::TEAM2;
    return team1 < team2 ? retail::TEAM1 : retail::TEAM2;
}

// Makes a weighted random choice that favours classes the team lacks. The counts cover every
// listed player of the team, so a bot already in server.players also counts itself, which makes
// its present class less likely on a class change. The profile may be null.
int BotDirector::_choose_class(int team, const BotProfile* profile) {
    const std::vector<int>& table = bot_classes();
    std::map<int, int> counts;
    for (const PlayerPtr& player : server.players)
        if (player && player->team == team) ++counts[player->class_id];
    const std::string mode = _mode_id();
    std::vector<int> candidates;
    try {
        for (int id : table)
            if (is_class_selectable(server, id)) candidates.push_back(id);
    } catch (const std::exception&) {
        // Drops a half-built list, so a failed query leads to the whole table below rather than to
        // whichever classes were checked before the throw.
        candidates.clear();
    }
    if (candidates.empty()) candidates = table;
    std::vector<double> weights;
    double total = 0.0;
    for (int id : candidates) {
        double scale = mode_weight(mode, id);
        if (id == SCOUT && mode == "tdm" && counts[SCOUT] >= 2) scale = 0.2;
        const auto& liked = profile ? profile->class_preferences : std::vector<int>{};
        if (std::find(liked.begin(), liked.end(), id) != liked.end()) scale *= 1.35;
        // Each teammate of the class thins its weight. Outside the special modes a soldier starts
        // at 1.2; with two on the team it falls to 1.2 / 2.7, about 0.44, against 1.15 for a medic
        // when there is none.
        const double weight = scale / (1.0 + 0.85 * counts[id]);
        weights.push_back(weight);
        total += weight;
    }
    const double draw = random.uniform(0.0, total);
    double running = 0.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        running += weights[i];
        // With weights 0.44 and 1.15, a draw of 0.3 takes the first class and a draw of 1.0 the
        // second, once the running sum reaches 1.59.
        if (running > draw) return candidates[i];
    }
    // Reached when the draw equals the total or rounding leaves the running sum just short of it.
    return candidates.back();
}

std::vector<std::string> BotDirector::_choose_bot_prefabs(std::vector<std::string> available,
                                                          BotRandom& rng, int limit,
                                                          const PrefabSuitability& suitable) {
    // Sorting and removing duplicates makes the picks depend on the set of names and the state of
    // rng, not on the caller's order.
    std::sort(available.begin(), available.end());
    available.erase(std::unique(available.begin(), available.end()), available.end());
    std::vector<std::string> chosen;
    if (available.empty() || limit <= 0) return chosen;
    const auto want = static_cast<std::size_t>(limit);
    const bool zombie_only = std::all_of(available.begin(), available.end(), [](const auto& n) {
        return text::to_lower(n).starts_with("prefab_zombie");
    });
    // A set made up of zombie prefabs skips both the purposes and the suitability test.
    if (zombie_only) return rng.sample(available, std::min(want, available.size()));
    // An empty callback makes nothing fit, so the result is then empty for any set that is not
    // zombie-only.
    auto fits = [&](const std::string& name, std::string_view purpose) {
        return suitable && suitable(name, purpose);
    };
    for (const auto& [purpose, tokens] :
         {std::pair{std::string_view("traversal"), &TRAVERSAL_TOKENS},
          std::pair{std::string_view("cover"), &COVER_TOKENS}}) {
        // Traversal comes first, so with a limit of 1 a fitting traversal prefab leaves no room
        // for cover.
        if (chosen.size() >= want) break;
        std::vector<std::string> candidates;
        for (const std::string& name : available)
            if (has_token(name, *tokens) && fits(name, purpose)) candidates.push_back(name);
        if (candidates.empty()) continue;
        const std::string pick = candidates[rng.index(candidates.size())];
        chosen.push_back(pick);
        // Removed so that a name matching both token lists, or fitting "variety" too, is not
        // chosen twice.
        std::erase(available, pick);
    }
    std::vector<std::string> variety;
    for (const std::string& name : available)
        if (fits(name, "variety")) variety.push_back(name);
    // Fills the places left: a limit of 3 with one traversal and one cover pick leaves 1. The
    // inner min keeps the unsigned subtraction from wrapping below zero.
    for (std::string& name :
         rng.sample(variety, std::min(want - std::min(want, chosen.size()), variety.size())))
        chosen.push_back(std::move(name));
    return chosen;
}

// Picks one tool per slot in the order listed. Slots without tools are skipped, so the result can
// be shorter than four and a position in it does not identify a slot.
std::vector<int> BotDirector::_choose_bot_loadout(int class_id, BotRandom& rng,
                                                  const std::vector<int>& disabled_tools) {
    std::vector<int> picks;
    for (int slot : {retail::CLASS_MELEE, retail::CLASS_PRIMARY_WEAPONS,
                     retail::CLASS_SECONDARY_WEAPONS, retail::CLASS_EQUIPMENT}) {
        const std::vector<int> tools = slot_tools(class_id, slot, disabled_tools);
        if (tools.empty()) continue;
        int pick = tools[rng.index(tools.size())];
        const double pick_reach = reach(pick);
        std::vector<int> longer;
        for (int tool : tools)
            if (reach(tool) >= LONG_RANGE) longer.push_back(tool);
        // Only a ranged pick below 30 may be swapped. With two tools reaching 20 and 40, the long
        // one ends up chosen with a chance of 0.5 + 0.5 * 0.6 = 0.8.
        if (pick_reach > 0.0 && pick_reach < LONG_RANGE && !longer.empty()) {
            // A second stream, so the bias never shifts the draws of the first.
            const std::uint64_t mix =
                static_cast<std::uint64_t>(pick) * 7919u + static_cast<std::uint64_t>(picks.size());
            // The mix ties the seed to the pick and to the number of earlier picks: tool 10 after
            // one pick gives 79191. The shift clears the top bit, so the seed fits a signed 64-bit
            // value without turning negative.
            BotRandom second(static_cast<std::int64_t>((rng.state_hash() ^ mix) >> 1));
            if (second.random() < LONG_RANGE_SWAP_CHANCE)
                pick = longer[second.index(longer.size())];
        }
        picks.push_back(pick);
    }
    return picks;
}

// Takes the first hitscan gun in loadout order, then a spade, then whatever comes first. The
// default tool remains for an empty loadout.
void BotDirector::_select_spawn_weapon(Player& player) {
    int tool = DEFAULT_WEAPON_TOOL;
    const std::vector<int>& spades = weapons::SPADE_TOOL_IDS();
    auto gun = std::find_if(player.loadout.begin(), player.loadout.end(),
                            [](int id) { return hitscan_weapon_profile(id) != nullptr; });
    auto spade = std::find_if(player.loadout.begin(), player.loadout.end(), [&](int id) {
        return std::find(spades.begin(), spades.end(), id) != spades.end();
    });
    if (gun != player.loadout.end()) {
        tool = *gun;
    } else if (spade != player.loadout.end()) {
        tool = *spade;
    } else if (!player.loadout.empty()) {
        tool = player.loadout.front();
    }
    player.set_tool(tool, true);
}

void BotDirector::_update_class_lifetime(RuntimeBot& runtime) {
    Player& player = *runtime.player;
    // Acts on the step from alive to dead. The order of the tests matters: the counter goes down
    // only on a death, so a bot with 2 lives left keeps its class after the first and chooses anew
    // after the second. A death and respawn between two calls goes unnoticed.
    if (runtime.was_alive && !player.alive && --runtime.class_lives_remaining <= 0) {
        // The class is drawn from the director's own stream, while prefabs and loadout use the
        // bot's rng, prefabs first; swapping those two changes both results.
        const int class_id = _choose_class(player.team, &runtime.profile);
        const std::set<std::string> allowed = prefabs::allowed_prefabs_for_class(class_id);
        const std::vector<std::string> prefab_pick =
            _choose_bot_prefabs({allowed.begin(), allowed.end()}, runtime.rng, 3, prefab_suitable);
        const std::vector<int> loadout = _choose_bot_loadout(
            class_id, runtime.rng, server.config.game_rules.selection_disabled_tools());
        ClassSelection selection =
            normalize_server_selection(server.config, class_id, loadout, prefab_pick);
        bool allowed_change = true;
        if (server.mode) {
            // The mode may replace the selection before it is asked to allow it, so the verdict
            // applies to what would really be staged. No verdict counts as consent.
            if (auto adjusted = server.mode->prepare_join_selection(player.team, selection))
                selection = std::move(*adjusted);
            const std::optional<bool> verdict =
                server.mode->allows_class_selection(player, selection);
            allowed_change = !verdict.has_value() || *verdict;
        }
        if (allowed_change) player.stage_class_selection(selection);
        // Renewed even after a refusal, so a refused bot waits out a new count of deaths before it
        // tries again.
        runtime.class_lives_remaining = static_cast<int>(runtime.rng.randint(2, 5));
    }
    runtime.was_alive = player.alive;
}

// No mode and a throwing mode both give the neutral rank 0, so a failing hook does not stop the
// caller.
int BotDirector::_mode_retire_rank(const Player& player) const {
    if (!server.mode) return 0;
    try {
        return server.mode->bot_retire_rank(player);
    } catch (const std::exception&) {
        log().debug("bot_retire_rank failed for bot %s", player.id);
        return 0;
    }
}

// Any single objection keeps the bot. Unlike the rank, a failing mode hook counts as an objection
// here, since retiring a bot the mode still needs is worse than keeping it.
bool BotDirector::_safe_to_retire(const Player& player) const {
    if (player.pickup_id.has_value()) return false;
    if (server.mode) {
        try {
            if (!server.mode->bot_retire_safe(player)) return false;
        } catch (const std::exception&) {
            log().debug("bot_retire_safe failed for bot %s", player.id);
            return false;
        }
    }
    if (modes::is_vip(server.mode.get(), player)) return false;
    // The only patient zero carries the infection; one of several may go.
    if (const std::set<int>* zeros = modes::patient_zero_ids(server.mode.get());
        zeros && zeros->size() <= 1 && zeros->contains(player.id))
        return false;
    const RuntimeBot* runtime = _record(player.id);
    // A living bot with a visible look target stays. The record must hold this very Player object,
    // so one that merely shares the id does not decide; a dead bot is not held back by its last
    // intent.
    if (player.alive && runtime && runtime->player.get() == &player && runtime->intent &&
        runtime->intent->look && runtime->intent->look->visible)
        return false;
    return true;
}

// Tries the running mode's code, then the configured default, then the mode's name without its
// "Mode" ending. The result is trimmed and lower-cased before the lookup, and a name the registry
// does not know is returned in that form: " Arena " becomes "arena".
std::string BotDirector::_mode_id() const {
    std::string name;
    if (server.mode && !server.mode->mode_code.empty()) {
        name = server.mode->mode_code;
    } else if (!server.config.default_mode.empty()) {
        name = server.config.default_mode;
    } else if (server.mode) {
        name = server.mode->name;
        if (name.ends_with("Mode")) name.resize(name.size() - 4);
    }
    name = text::to_lower(std::string(text::strip(name)));
    return modes::canonical_mode_code(name).value_or(name);
}

std::string BotDirector::_mode_phase() const {
    // May be null when no mode runs; each dynamic_cast then yields null and the result is the
    // empty string, as for a mode of any other type.
    const BaseMode* mode = server.mode.get();
    if (const auto* dem = dynamic_cast<const DemolitionMode*>(mode))
        return text::to_lower(dem->phase);
    if (const auto* mh = dynamic_cast<const MultiHillMode*>(mode)) return text::to_lower(mh->phase);
    if (const auto* vip = dynamic_cast<const VIPMode*>(mode)) return vip_phase_name(vip->phase);
    if (const auto* zom = dynamic_cast<const ZombieMode*>(mode))
        return std::string(zombie_phase_name(zom->phase));
    return {};
}

}  // namespace kelvarn::bots
