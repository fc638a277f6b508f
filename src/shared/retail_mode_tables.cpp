/*
 * Builds a table of named game mode constants, covering mode ids, titles, icon ids, scores,
 * timings and map objectives, and hands it out as one shared read-only object. A chain of helpers
 * writes into the same RetailTable by string key. Some entries are computed from ones already in
 * the table, so the order of the helpers, and of the lines within them, is part of the logic. The
 * finished table is built on the first request and kept for later callers.
 */
#include "shared/retail_mode_tables.h"

#include "shared/retail_build.h"

namespace kelvarn::retail {

namespace {

using namespace build;

// Writes the mode ids first, then the lookups between id, short code, title and description. The
// last map, MODE_TITLE, is derived from two of the earlier ones, so those must be defined before
// the loop at the end runs.
void define_mode_codes(RetailTable& t) {
// Expands once per entry of the mode list: an entry named CTF becomes t.define("MODE_CTF",
// MODE_CTF), with the key made by joining two string literals. The number comes from the MODE_
// constant, not from the value argument, which is accepted because the list passes two arguments.
// The semicolon is part of the expansion, so the use below has none.
#define KELVARN_RETAIL_MODE_ID(name, value) t.define("MODE_" #name, MODE_##name);
    KELVARN_RETAIL_MODE(KELVARN_RETAIL_MODE_ID)
#undef KELVARN_RETAIL_MODE_ID
    // "cctf" shares the id of "ctf" and no code maps to 11; id 8 maps back to "ctf".
    t.define("MODE_MODE_IDS", map({{"nor", MODE_NORMAL},
                                   {"zom", MODE_ZOMBIE},
                                   {"tdm", MODE_TDM},
                                   {"dia", MODE_DIAMONDMINE},
                                   {"oc", MODE_OCCUPATION},
                                   {"dem", MODE_DEMOLITION},
                                   {"mh", MODE_MULTIHILL},
                                   {"vip", MODE_VIP},
                                   {"ctf", MODE_CTF},
                                   {"tc", MODE_TERRITORY},
                                   {"cctf", MODE_CTF},
                                   {"tut", MODE_TUTORIAL},
                                   {"ugc", MODE_UGC}}));
    // Written out by hand rather than inverted from the map above, so a new mode has to be added
    // to both. It has 12 entries against 13 there, because an id can lead back to one code only.
    t.define("MODE_IDS_MODE", map({{MODE_NORMAL, "nor"},
                                   {MODE_ZOMBIE, "zom"},
                                   {MODE_TDM, "tdm"},
                                   {MODE_DIAMONDMINE, "dia"},
                                   {MODE_OCCUPATION, "oc"},
                                   {MODE_DEMOLITION, "dem"},
                                   {MODE_MULTIHILL, "mh"},
                                   {MODE_VIP, "vip"},
                                   {MODE_CTF, "ctf"},
                                   {MODE_TERRITORY, "tc"},
                                   {MODE_TUTORIAL, "tut"},
                                   {MODE_UGC, "ugc"}}));
    // Keyed by code, so "ctf" and "cctf" can have different titles although they share an id.
    // "nor" has no entry, which the loop below has to allow for.
    t.define("MODE_MAP_TITLES", map({{"zom", "ZOMBIE_MODE_TITLE"},
                                     {"tdm", "TDM_TITLE"},
                                     {"dia", "DIAMOND_MINE_TITLE"},
                                     {"oc", "OCCUPATION_MODE_TITLE"},
                                     {"dem", "DEMOLITION_TITLE"},
                                     {"mh", "MULTIHILL_TITLE"},
                                     {"vip", "VIP_MODE_TITLE"},
                                     {"ctf", "CTF_TITLE"},
                                     {"tc", "TC_TITLE"},
                                     {"cctf", "CLASSIC_CTF_TITLE"},
                                     {"tut", "TUTORIAL_MODE_TITLE"},
                                     {"ugc", "MAP_CREATOR"}}));
    // "cctf" has its own title but the description of "ctf".
    t.define("MODE_DESCRIPTIONS", map({{"dem", "DEMOLITION_DESCRIPTION"},
                                       {"zom", "ZOMBIE_MODE_DESCRIPTION"},
                                       {"mh", "MULTIHILL_DESCRIPTION"},
                                       {"oc", "OCCUPATION_MODE_DESCRIPTION"},
                                       {"dia", "DIAMOND_MINE_DESCRIPTION"},
                                       {"tdm", "TDM_DESCRIPTION"},
                                       {"vip", "VIP_MODE_DESCRIPTION"},
                                       {"ctf", "CTF_DESCRIPTION"},
                                       {"tc", "TC_DESCRIPTION"},
                                       {"tut", "TUTORIAL_DESCRIPTION"},
                                       {"cctf", "CTF_DESCRIPTION"},
                                       {"ugc", "UGC_DESCRIPTION"}}));
    // The same title ids keyed by mode id; 0 has no title and 11 no entry.
    V::Entries titles;
    // Joins the two maps through the code: MODE_CTF gives "ctf", which gives "CTF_TITLE".
    // "CLASSIC_CTF_TITLE" can't be reached this way, since no id maps to "cctf"; code that needs
    // it must look it up by code. The table is only read inside the loop, and the new entry is
    // added after it ends.
    for (const auto& [id, code] : t.at("MODE_IDS_MODE").entries()) {
        // The pointer is null for "nor". The id is still added, with a default V, so MODE_NORMAL
        // is a key of MODE_TITLE without a title rather than a missing key.
        const V* title = t.at("MODE_MAP_TITLES").find(code);
        titles.emplace_back(id, title != nullptr ? *title : V());
    }
    // Gives the collected entries away, so titles must not be used after this line.
    t.define("MODE_TITLE", V::map(std::move(titles)));
}

void define_zone_icons(RetailTable& t) {
    t.define("ZONE_ICON_NONE", ZONE_ICON_NONE);
    t.define("ZONE_ICON_DEMOLITION", ZONE_ICON_DEMOLITION);
    t.define("ZONE_ICON_MULTIHILL", ZONE_ICON_MULTIHILL);
    t.define("ZONE_ICON_OCCUPATION", ZONE_ICON_OCCUPATION);
    t.define("ZONE_ICON_DIAMONDMINE", ZONE_ICON_DIAMONDMINE);
    t.define("ZONE_ICON_VIP", ZONE_ICON_VIP);
    t.define("ZONE_ICON_CTF", ZONE_ICON_CTF);
    // Adds ten names, A to J: letter 3 defines ZONE_ICON_TERRITORY_D as ZONE_ICON_TERRITORY_A + 3.
    // This needs the ten territory icon ids to be consecutive, and the count agrees with the ten
    // letters in TC_BASENAMES. The cast is required because 'A' + letter is an int, which can't be
    // appended to a std::string.
    for (int letter = 0; letter < 10; ++letter) {
        t.define(std::string("ZONE_ICON_TERRITORY_") + static_cast<char>('A' + letter),
                 ZONE_ICON_TERRITORY_A + letter);
    }
    t.define("ZONE_ICON_SPAWN", ZONE_ICON_SPAWN);
}

// The form of each literal decides the type passed to define: 60 is an int, 600.0 a double. Keep
// the form when changing a number, or the argument type changes with it.
void define_mode_numbers(RetailTable& t) {
    t.define("GENERIC_SCORE_KILL", 100);
    t.define("GENERIC_SCORE_HEADSHOT", 150);
    t.define("GENERIC_SCORE_MELEE", 150);
    t.define("GENERIC_SCORE_ASSIST", 50);
    t.define("GENERIC_SCORE_REVENGE", 50);
    t.define("GENERIC_SCORE_PAYBACK", 50);
    t.define("GENERIC_SCORE_RELOAD", 50);
    t.define("GENERIC_SCORE_DEFEND", 50);
    // Penalties carry their own sign and are meant to be added: a kill and a teamkill come to 100
    // + -100 = 0. Subtracting them would turn them into rewards.
    t.define("GENERIC_SCORE_SUICIDE", -100);
    t.define("GENERIC_SCORE_TEAMKILL", -100);
    t.define("GENERIC_ASSIST_PERCENTAGE", 50.0);
    t.define("NORMAL_SCORE_TEABAG", 2);
    t.define("CLASSIC_SCORE_TEABAG", 2);
    t.define("TIME_AFTER_MAP_VOTE_START_BEFORE_END", 10.0);
    t.define("TDM_TEAM_SCORE_FOR_KILL", 1);
    t.define("TDM_SCORE_DISTRACT", 50);
    // Read again in define_unread as the game length for "zom", so a change here also changes
    // DEFAULT_MODE_GAME_LENGTH.
    t.define("ZOM_ROUND_TIME", 600.0);
    t.define("ZOM_NOOF_ROUNDS_BEFORE_NEXT_MAP", 3);
    t.define("ZOM_EXTRA_INDIVIDUAL_SCORE_FOR_SURVIVAL", 200);
    t.define("ZOM_NOOF_FIRST_INFECTION_ZOMBIES", 2);
    t.define("ZOM_TIME_BEFORE_FIRST_INFECTION", 60);
    t.define("ZOM_TIME_AFTER_ZOMBIE_WIN_BEFORE_SCORES", 5.0);
    t.define("ZOM_TIME_AFTER_SURVIVOR_WIN_BEFORE_SCORES", 5.0);
    t.define("ZOM_GAMEMODE_TIMEOUT", 600.0);
    t.define("ZOM_RESPAWN_AS_ZOMBIE_TIME", 0.0);
    t.define("ZOM_SCORE_SURVIVE", 50);
    t.define("ZOM_SCORE_SURVIVE_INTERVAL", 10.0);
    t.define("ZOM_SCORE_LASTMAN", 150);
    t.define("ZOM_SCORE_LASTMAN_INTERVAL", 5.0);
    t.define("ZOM_SCORE_KILL_SURVIVOR", 100);
    t.define("ZOM_SCORE_LASTMAN_ZOMBIEKILL", 50);
    t.define("MH_TEAM_SCORE_PER_TICK", 1);
    t.define("MH_TEAM_SCORE_TICK_RATE", 1.0);
    t.define("MH_DEFAULT_BASE_AUTO_TIMEOUT", 240);
    t.define("MH_TIME_BETWEEN_BASE_ACTIVATIONS", 10.0);
    t.define("MH_DEFAULT_NUMBER_OF_BASE_TO_ACTIVATE_AT_ONCE", 1);
    t.define("MH_SCORE_OCCUPY", 150);
    t.define("MH_SCORE_OCCUPY_INTERVAL", 5.0);
    t.define("MH_SCORE_DEFEND", 100);
    t.define("MH_SCORE_ASSAULT", 50);
    t.define("MH_SCORE_FIRST", 250);
    t.define("MH_SCORE_CLAIM", 150);
    t.define("MH_SCORE_CONTROL", 100);
    t.define("MH_SCORE_CONTEST", 50);
    t.define("TC_CAPTURE_TICK_RATE", 0.5);
    // Pairs in ascending order of the first number. The second rises too, but by less per step:
    // from 1 to 5 it gains 3.0, or 0.75 a step, and from 10 to 15 it gains 2.0, or 0.4 a step.
    // Keep the order when adding a pair.
    t.define("TC_CAPTURE_RATE", list({tuple({0, 0.0}), tuple({1, 1.0}), tuple({5, 4.0}),
                                      tuple({10, 7.0}), tuple({15, 9.0})}));
    t.define("TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN", 5.0);
    t.define("TC_DEFAULT_BASE_COUNT_TO_USE", 5);
    t.define("TC_SCORE_OCCUPY_INTERVAL", 5.0);
    t.define("TC_SCORE_OCCUPY_PERHILL", 35);
    t.define("TC_SCORE_CLAIM", 150);
    t.define("TC_SCORE_CONTROL", 100);
    t.define("TC_SCORE_KILL_KILLERINHILL", 100);
    t.define("TC_SCORE_KILL_VICTIMINHILL", 50);
    t.define("TC_SCORE_CONTEND_INTERVAL", 5.0);
    t.define("TC_SCORE_CONTEND_HILL", 25);
    // The same ten letters, in the same order, as the suffixes of the territory icons, so position
    // 0 is "A" and goes with ZONE_ICON_TERRITORY_A.
    t.define("TC_BASENAMES", list({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
    t.define("OC_TEAM_SCORE_FOR_KILLING_CARRIER", 1);
    t.define("OC_TEAM_SCORE_FOR_BOMB_EXPLOSION_IN_BASE", 3);
    t.define("OC_EXTRA_INDIVIDUAL_SCORE_FOR_KILL_CARRIER", 0);
    t.define("OC_BOMB_RESPAWN_TIME_ON_EXPLOSION", 10.0);
    t.define("OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE", 50);
    t.define("OC_SCORE_CARRY_SCORE", 50);
    t.define("OC_SCORE_CARRY_INTERVAL", 5.0);
    t.define("OC_SCORE_DISTRACT", 100);
    t.define("OC_SCORE_CARRIER_DEFEND", 100);
    t.define("OC_CARRIER_THREAT_RADIUS", 10.0);
    t.define("OC_SCORE_DEFEND", 50);
    t.define("OC_THREAT_RADIUS", 20.0);
    t.define("OC_SCORE_ASSAULT", 100);
    t.define("OC_SCORE_INTERCEPT", 50);
    t.define("OC_SCORE_SURVIVE", 50);
    t.define("OC_SCORE_OCCUPY_SCORE", 50);
    t.define("OC_SCORE_OCCUPY_INTERVAL", 5.0);
    t.define("OC_SCORE_FOR_DISPOSAL", 25);
    t.define("OC_SCORE_FOR_DISPOSAL_INTERCEPT", 25);
    t.define("VIP_NOOF_ROUNDS_BEFORE_NEXT_MAP", 3);
    t.define("VIP_TEAM_SCORE_FOR_KILL", 10);
    t.define("VIP_SCORE_VIP_KILL_CONSTANT", 0);
    t.define("VIP_SCORE_VIP_KILL_PERCENT", 10);
    t.define("VIP_SCORE_OWN_VIP_KILL", 0);
    t.define("VIP_SCORE_KILL_AS_VIP", 100);
    t.define("VIP_MINIMUM_TEAM_SIZE_TO_START", 1);
    // Defined twice in the retail tables; the later 10.0 stands.
    t.define("VIP_SELECTION_DELAY", 3.0);
    // The order of these two definitions decides the result; swapped, they would leave 3.0.
    t.define("VIP_SELECTION_DELAY", 10.0);
    t.define("VIP_SCORE_LIVEVIP_SCORE", 50);
    t.define("VIP_SCORE_LIVEVIP_INTERVAL", 10.0);
    t.define("VIP_SCORE_ESCORT_SCORE", 10);
    t.define("VIP_SCORE_ESCORT_INTERVAL", 5.0);
    t.define("VIP_ESCORT_RADIUS", 15.0);
    t.define("VIP_ESCORT_HYSTERESIS", 10.0);
    t.define("VIP_THREAT_RADIUS", 20.0);
    t.define("VIP_SCORE_DISTRACT", 50);
    t.define("VIP_SCORE_DEFEND", 150);
    t.define("VIP_SUDDEN_DEATH_DAMAGE", 1);
    t.define("VIP_SUDDEN_DEATH_DAMAGE_FREQUENCY", 1);
    t.define("VIP_SUDDEN_DEATH_TIME", 60);
    t.define("VIP_SUDDEN_DEATH_DELAY_AFTER_VIP_KILL", 5);
    t.define("DIA_DEFAULT_MAX_ACTIVE_DIAMONDS", 2);
    t.define("DIA_HIGHEST_DIAMOND_CHANCE", 0.01);
    t.define("DIA_LOWEST_DIAMOND_CHANCE", 0.002);
    t.define("DIA_INDIVIDUAL_SCORE_FOR_MINED_DIAMOND", 10);
    t.define("DIA_INDIVIDUAL_SCORE_FOR_CASHED_IN_DIAMOND", 100);
    t.define("DIA_DEFAULT_ACTIVE_BASES_AT_ONCE", 1);
    t.define("DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION", 15);
    // Lower than the 15 set for map rotation, so a rising count passes this mark first, with 3
    // still to go. Keep it below that number if either is changed.
    t.define("DIA_DIAMONDS_TO_TRIGGER_MAP_VOTE", 12);
    t.define("DIA_TIME_BETWEEN_DIAMOND_SPAWN", 15);
    t.define("DIA_SCORE_CARRY_SCORE", 50);
    t.define("DIA_SCORE_CARRY_INTERVAL", 5.0);
    t.define("DIA_SCORE_ESCORT_SCORE", 10);
    t.define("DIA_SCORE_ESCORT_INTERVAL", 5.0);
    t.define("DIA_ESCORT_RADIUS", 15.0);
    t.define("DIA_ESCORT_HYSTERESIS", 10.0);
    t.define("DIA_SCORE_DISTRACT", 100);
    t.define("DIA_SCORE_CARRIER_DEFEND", 100);
    t.define("DIA_CARRIER_THREAT_RADIUS", 10.0);
    t.define("DIA_SCORE_DEFEND", 50);
    t.define("DIA_THREAT_RADIUS", 20.0);
    t.define("DIA_SCORE_ASSAULT", 50);
    t.define("DIA_SCORE_INTERCEPT", 50);
    t.define("DEM_DEFAULT_BUILD_TIME", 30);
    t.define("DEM_REPAIR_WARNING_PERCENT", 75);
    t.define("DEM_TIME_TO_WAIT_FOR_AIRSTRIKE", 5.0);
    t.define("DEM_BUILD_SPACE_PERCENT", 0);
    t.define("DEM_SCORE_DESTROY_SCORE", 25);
    t.define("DEM_SCORE_DESTROY_INTERVAL", 50);
    t.define("DEM_SCORE_REPAIR_SCORE", 50);
    t.define("DEM_SCORE_REPAIR_INTERVAL", 50);
    // The one boolean among the entries of this function.
    t.define("DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE", false);
    t.define("DEM_SCORE_DEFEND", 100);
    t.define("DEM_SCORE_ASSAULT", 50);
    t.define("CTF_TEAM_SCORE_FOR_CAPTURED_INTEL", 1);
    t.define("CTF_INDIVIDUAL_SCORE_FOR_CAPTURED_INTEL", 10);
    t.define("CTF_INDIVIDUAL_SCORE_FOR_RETURNING_INTEL", 1);
    t.define("CTF_INTEL_RETURN_TIME", 60);
    t.define("CLASSIC_CTF_BASE_CAPTURE_DISTANCE", 5);
    t.define("CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE", 3);
    t.define("CTF_SCORE_CARRY_SCORE", 50);
    t.define("CTF_SCORE_CARRY_INTERVAL", 5.0);
    t.define("CTF_SCORE_ESCORT_SCORE", 10);
    t.define("CTF_SCORE_ESCORT_INTERVAL", 5.0);
    t.define("CTF_ESCORT_RADIUS", 20.0);
    t.define("CTF_ESCORT_HYSTERESIS", 1.0);
    t.define("CTF_SCORE_DISTRACT", 100);
    t.define("CTF_SCORE_CARRIER_DEFEND", 100);
    t.define("CTF_CARRIER_THREAT_RADIUS", 10.0);
    t.define("CTF_SCORE_DEFEND", 50);
    t.define("CTF_THREAT_RADIUS", 20.0);
    t.define("CTF_SCORE_ASSAULT", 50);
    t.define("CTF_SCORE_ASSAULT_ENEMY", 50);
    t.define("CTF_SCORE_INTERCEPT", 50);
    t.define("CTF_SCORE_CLAIM", 100);
}

// Has to run after define_mode_numbers, because the map of lengths below takes ZOM_ROUND_TIME from
// the table.
void define_unread(RetailTable& t) {
    t.define("DEFAULT_GAME_LENGTH", 900);
    t.define("CLASSIC_GAME_LENGTH", 2700);
    t.define("TDM_GAME_LENGTH", 900);
    t.define("MH_GAME_LENGTH", 1500);
    t.define("TC_GAME_LENGTH", 1500);
    t.define("OC_GAME_LENGTH", 900);
    t.define("VIP_GAME_LENGTH", 900);
    t.define("DIA_GAME_LENGTH", 900);
    t.define("DEM_GAME_LENGTH", 900);
    t.define("CTF_GAME_LENGTH", 1800.0);
    t.define("CTF_CLASSIC_GAME_LENGTH", 5400.0);
    // Takes its values from the table instead of repeating them, so each length is edited in one
    // place, and the entries it names must already be defined. "cctf" gets its own 5400.0, three
    // times the 1800.0 of "ctf", which a lookup by mode id could not tell apart. "nor", "tut" and
    // "ugc" have no entry, so a reader must cope with a missing code.
    t.define("DEFAULT_MODE_GAME_LENGTH", map({{"tdm", t.at("TDM_GAME_LENGTH")},
                                              {"mh", t.at("MH_GAME_LENGTH")},
                                              {"tc", t.at("TC_GAME_LENGTH")},
                                              {"oc", t.at("OC_GAME_LENGTH")},
                                              {"vip", t.at("VIP_GAME_LENGTH")},
                                              {"dia", t.at("DIA_GAME_LENGTH")},
                                              {"dem", t.at("DEM_GAME_LENGTH")},
                                              {"ctf", t.at("CTF_GAME_LENGTH")},
                                              {"cctf", t.at("CTF_CLASSIC_GAME_LENGTH")},
                                              {"zom", t.at("ZOM_ROUND_TIME")}}));
    t.define("GAME_MODE_CALLBACK_EMPTY_SERVER_TIMEOUT", 0);
    t.define("GAME_MODE_CALLBACK_MAP_VOTE_CLOSE", 19);
    t.define("PROGRESSBAR_ICON_BASE", 0);
    t.define("PROGRESSBAR_ICON_DIAMOND", 1);
    t.define("TIMEOUT_MUSIC_LENGTH", 61.0);
    t.define("TIME_AFTER_WIN_BEFORE_SCORES", 5.0);
}

// Packs one objective into a map with four fixed keys. Nothing here compares min with max, so
// callers must pass them in that order. An empty {} for entity_ids gives an empty list under the
// key rather than leaving the key out.
V objective(int min, int max, int priority, std::initializer_list<V> entity_ids) {
    return map(
        {{"min", min}, {"max", max}, {"priority", priority}, {"entity_ids", list(entity_ids)}});
}

// Defines two linked entries: the limits of each objective, and which objectives each mode uses.
// They are joined only by the spelling of the objective names, which the compiler can't check, so
// a rename must be made in both. No other table entry is read here.
void define_objectives(RetailTable& t) {
    const V blue_spawns = objective(1, 10, 1, {7, 8, 9});
    // Team 1 has the higher entity ids in both pairs, 7 to 9 against 4 to 6 for spawns and 13 to
    // 15 against 10 to 12 for zones, which makes them easy to swap by mistake. The three neutral
    // zone objectives share ids 16 to 18, so an id alone doesn't tell which applies; they differ
    // in their maximum, 5 for DIA and 10 for the others.
    t.define("UGC_OBJECTIVES_TYPES",
             map({{"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", blue_spawns},
                  {"UGC_OBJECTIVE_TEAM2_SPAWN_POINTS", objective(1, 10, 1, {4, 5, 6})},
                  {"UGC_OBJECTIVE_TEAM1_ZONE", objective(1, 1, 2, {13, 14, 15})},
                  {"UGC_OBJECTIVE_TEAM2_ZONE", objective(1, 1, 2, {10, 11, 12})},
                  {"UGC_OBJECTIVE_TC_NEUTRAL_ZONES", objective(2, 10, 3, {16, 17, 18})},
                  {"UGC_OBJECTIVE_MH_NEUTRAL_ZONES", objective(2, 10, 3, {16, 17, 18})},
                  {"UGC_OBJECTIVE_DIA_NEUTRAL_ZONES", objective(2, 5, 3, {16, 17, 18})},
                  {"UGC_OBJECTIVE_AMMOCRATE_SPAWNS", objective(2, 25, 4, {1})},
                  {"UGC_OBJECTIVE_HEALTHCRATE_SPAWNS", objective(2, 25, 4, {0})},
                  {"UGC_OBJECTIVE_BLOCKCRATE_SPAWNS", objective(2, 25, 4, {2})},
                  {"UGC_OBJECTIVE_BLOCKCOUNT", objective(0, 100000, 5, {})},
                  {"UGC_OBJECTIVE_BOMB_SPAWNS", objective(1, 5, 3, {3})}}));
    // The minimum set, used unchanged by "tdm", "vip" and "zom"; an addition here reaches all
    // three.
    const V spawns = list({"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS"});
    // Shared by "ctf" and "dem". It repeats the two spawn names instead of extending the list
    // above, so a change to the spawns must be made here as well.
    const V both_zones =
        list({"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS",
              "UGC_OBJECTIVE_TEAM1_ZONE", "UGC_OBJECTIVE_TEAM2_ZONE"});
    // Builds the list for modes that add a single objective to the two spawns: "mh", "tc" and
    // "dia" each pass the name of their own neutral zones.
    auto with_spawns = [](const char* extra) {
        return list(
            {"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS", extra});
    };
    // Occupation needs only the green base zone: the bomb is carried into the green base.
    t.define(
        "UGC_OBJECTIVES",
        map({{"COMMON", list({"UGC_OBJECTIVE_AMMOCRATE_SPAWNS", "UGC_OBJECTIVE_HEALTHCRATE_SPAWNS",
                              "UGC_OBJECTIVE_BLOCKCRATE_SPAWNS"})},
             {"ctf", both_zones},
             {"dem", both_zones},
             {"mh", with_spawns("UGC_OBJECTIVE_MH_NEUTRAL_ZONES")},
             {"oc", list({"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS",
                          "UGC_OBJECTIVE_TEAM2_ZONE", "UGC_OBJECTIVE_BOMB_SPAWNS"})},
             {"tdm", spawns},
             {"tc", with_spawns("UGC_OBJECTIVE_TC_NEUTRAL_ZONES")},
             {"vip", spawns},
             {"zom", spawns},
             {"dia", with_spawns("UGC_OBJECTIVE_DIA_NEUTRAL_ZONES")}}));
}

// define_mode_numbers must come before define_unread, which reads ZOM_ROUND_TIME. The other
// helpers read back only entries they defined themselves, or none.
RetailTable build_mode_tables() {
    RetailTable t;
    define_mode_codes(t);
    define_zone_icons(t);
    define_mode_numbers(t);
    define_unread(t);
    define_objectives(t);
    return t;
}

}  // namespace

// The static local is built on the first call, and the language guarantees that this happens once
// even if several threads arrive together. Later calls return the same object, so callers can keep
// the reference instead of copying the table. If building throws, the next call tries again.
const RetailTable& retail_mode_tables() {
    static const RetailTable table = build_mode_tables();
    return table;
}

}  // namespace kelvarn::retail
