/*
 * Builds the table of sound, music, reverb and audio format values once, on the first call of
 * `retail_audio_tables`. Sound names and sound rows come from two separate lists that meet only in
 * their numbers, so a change to one must be matched in the other. Plain values are defined before
 * derived ones, because the music and format entries read names back from the table. The finished
 * table is handed out by const reference and lives as long as the program.
 */
#include "shared/retail_audio_tables.h"

#include "shared/retail_build.h"

namespace kelvarn::retail {

namespace {

using namespace build;

// Sound ids 0 to 47; 48 to 60 exist as numbers without names.
#define KELVARN_RETAIL_SOUND_IDS(X)           \
    X(SNOWCAN_IMPACT_SOUND_ID, 0)             \
    X(SNOWCAN_BUILD_SOUND_ID, 1)              \
    X(EVENT_POSITIVE_SOUND_ID, 2)             \
    X(EVENT_NEGATIVE_SOUND_ID, 3)             \
    X(DIAMOND_APPEAR_SOUND_ID, 4)             \
    X(DIAMOND_DISAPPEAR_SOUND_ID, 5)          \
    X(DIAMOND_DROPINBASE_SOUND_ID, 6)         \
    X(VIP_YOURSISDEAD_SOUND_ID, 7)            \
    X(VIP_KILLEDTHEIRS_SOUND_ID, 8)           \
    X(AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, 9)    \
    X(AIRSTRIKE_FLYBY_SOUND_ID, 10)           \
    X(AIRSTRIKE_FLYBY_SPACE_SOUND_ID, 11)     \
    X(CLASSIC_PICKUP_SOUND_ID, 12)            \
    X(CRATE_SOUND_ID, 13)                     \
    X(HEALTHCRATE_SOUND_ID, 14)               \
    X(CRATE_BLOCKS_SOUND_ID, 15)              \
    X(BOMB_PICKUP_SOUND_ID, 16)               \
    X(BOMB_EXPLODE_WATER_SOUND_ID, 17)        \
    X(BOMB_EXPLODE_SOUND_ID, 18)              \
    X(DIAMOND_PICKUP_SOUND_ID, 19)            \
    X(FLAG_RETURNED_SOUND_ID, 20)             \
    X(BUILD_DYNAMITE_SOUND_ID, 21)            \
    X(BOMB_DROP_SOUND_ID, 22)                 \
    X(DIAMOND_DROP_SOUND_ID, 23)              \
    X(CRATEDROP_FLYBY_POS_WW_SOUND_ID, 24)    \
    X(CRATEDROP_FLYBY_POS_SOUND_ID, 25)       \
    X(CRATEDROP_FLYBY_SPACE_POS_SOUND_ID, 26) \
    X(TUTORIAL_COMPLETE_SOUND_ID, 27)         \
    X(ZOMBIE_BECOME_SOUND_ID, 28)             \
    X(ZOMBIE_TIMER_COUNTDOWN_SOUND_ID, 29)    \
    X(TURRET_PLACE_SOUND_ID, 30)              \
    X(BUILD_LANDMINE_SOUND_ID, 31)            \
    X(PREFABBUILD_SOUND_ID, 32)               \
    X(DIG_HIT_BLOCK_SOUND_ID, 33)             \
    X(CROWBAR_HIT_BLOCK_SOUND_ID, 34)         \
    X(KNIFE_HIT_BLOCK_SOUND_ID, 35)           \
    X(PICKAXE_HIT_BLOCK_SOUND_ID, 36)         \
    X(SUPER_SPADE_HIT_BLOCK_SOUND_ID, 37)     \
    X(ZOMBIE_HAND_HIT_BLOCK_SOUND_ID, 38)     \
    X(DIG_HIT_WATER_SOUND_ID, 39)             \
    X(SUPER_SPADE_HIT_WATER_SOUND_ID, 40)     \
    X(CROWBAR_HIT_WATER_SOUND_ID, 41)         \
    X(KNIFE_HIT_WATER_SOUND_ID, 42)           \
    X(PICKAXE_HIT_WATER_SOUND_ID, 43)         \
    X(ZOMBIE_HAND_HIT_WATER_SOUND_ID, 44)     \
    X(BUILD_UGC_SOUND_ID, 45)                 \
    X(BUILD_SOUND_ID, 46)                     \
    X(PAINT_PRIMARY_SOUND_ID, 47)

// The bounds are doubles even when they are 0.0, so they are stored as floating-point values next
// to the whole -1 and 100.
V row(const char* asset, double low, double high) {
    return list({asset, -1, 100, low, high});
}

// Rows are keyed by position: a group gives its first id and its assets take the following ones. A
// group shares its bounds, so neighbours with other bounds, such as 16 and 17, need a call of
// their own.
V sound_map() {
    V::Entries rows;
    auto add_all = [&rows](int first, std::initializer_list<const char*> assets, double low,
                           double high) {
        // Rises by one per asset: the call starting at 17 gives 17 to bomb_explode_water and 18 to
        // bomb_explode. An asset inserted in the middle would shift the rest of its group to other
        // ids.
        int id = first;
        for (const char* asset : assets) rows.emplace_back(id++, row(asset, low, high));
    };
    add_all(0,
            {"snowcan_impact", "snowcan_build", "event_positive", "event_negative",
             "diamond_appear", "diamond_disappear", "diamond_dropinbase", "VIP_yoursisdead",
             "VIP_killedtheirs", "airstrike_siren_oneshot", "airstrike_flyby",
             "airstrike_flyby_space", "classic_pickup", "crate", "healthcrate", "crate_blocks"},
            0.0, 0.0);
    add_all(16, {"bomb_pickup"}, -0.4, 0.4);
    add_all(17, {"bomb_explode_water", "bomb_explode"}, -0.8, 0.8);
    add_all(19, {"diamond_pickup"}, -0.4, 0.4);
    add_all(20, {"flag_returned"}, 0.0, 0.0);
    add_all(21, {"dynamite_place"}, -0.8, 0.8);
    add_all(22, {"bomb_drop", "diamond_drop"}, -0.4, 0.4);
    add_all(24,
            {"cratedrop_flyby_pos_ww", "cratedrop_flyby_pos", "cratedrop_flyby_space_pos",
             "tutorial_complete", "zombie_become", "zombie_timer_countdown"},
            0.0, 0.0);
    add_all(30, {"turret_place", "landmine_place"}, -0.8, 0.8);
    add_all(32, {"prefabbuild"}, 0.0, 0.0);
    // Ground hits run plain, crowbar, knife, pickaxe, super, zombie, as the ids 33 to 38 do.
    add_all(33,
            {"hitground", "hitground_crowbar_damage", "hitground_knife_damage", "hitground_pickaxe",
             "hitground_super", "hitground_zombie"},
            -0.4, 0.4);
    // Water hits follow another order than ground hits: super comes second here (40) but fifth
    // there (37), in line with the name list.
    add_all(39,
            {"hitwater", "hitwater_super", "hitwater_crowbar", "hitwater_knife", "hitwater_pickaxe",
             "hitwater_zomb"},
            -0.4, 0.4);
    add_all(45, {"ugc_place", "build"}, -0.8, 0.8);
    add_all(47, {"ugc_colour_singleblock_001-003"}, -0.4, 0.4);
    add_all(48, {"hitground_riotstick_damage"}, -0.4, 0.4);
    // Ids 48 and 54 have a row but no name; 49 to 53 and 55 to 60 have neither, so a lookup by
    // those ids finds no row.
    add_all(54, {"hitground_riotshield_damage"}, -0.4, 0.4);
    return V::map(std::move(rows));
}

// Chosen at compile time; a platform that is neither Apple nor Windows reports linux.
std::string platform_name() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "linux";
#endif
}

RetailTable build_audio_tables() {
    RetailTable t;
// `#name` turns the list's identifier into the table key, so a sound name and its number are
// written in one place.
#define KELVARN_RETAIL_SOUND_ID(name, value) t.define(#name, value);
    KELVARN_RETAIL_SOUND_IDS(KELVARN_RETAIL_SOUND_ID)
#undef KELVARN_RETAIL_SOUND_ID
    t.define("SOUND_MAP", sound_map());
    t.define("HEARING_DISTANCE", 50);
    t.define("INGAME_MUSIC_LAST_MAN", 0);
    t.define("INGAME_MUSIC_ENDING", 1);
    t.define("INGAME_MUSIC_TUTORIAL", 2);
    // The music keys are read back from the table, so the three names must be defined before this
    // line.
    t.define("INGAME_MUSIC",
             map({{t.at("INGAME_MUSIC_LAST_MAN"), tuple({"last_man_standing_001-004", -1})},
                  {t.at("INGAME_MUSIC_ENDING"), tuple({"game_ending_001-004", -1})},
                  {t.at("INGAME_MUSIC_TUTORIAL"), tuple({"tutorial_music_001-001", -1})}}));
    t.define("DEFAULT_MUSIC_FADE_TIME", 6.5);
    t.define("SECONDARY_MUSIC_BED_FADE_TIME", 1.5);
    t.define("JUMP_SOUND", 0);
    t.define("FALL_HURT_VO", 15);
    t.define("SPAWN_VO_CHANCE", 25);
    t.define("FULLHURT_VO_CHANCE", 100);
    t.define("REVERB_FADE_AMOUNT", 0.03);
    t.define("REVERB_MIN_WALLS", 6);
    t.define("REVERB_MAX_GAIN", 0.1);
    t.define("REVERB_MAX_DECAY_TIME", 2.2);
    t.define("REVERB_DECAY_TIME_SCALE", 0.1);
    t.define("REVERB_MAX_WALL_DISTANCE", 40);
    t.define("REVERB_GAINHF", 0.89);
    t.define("REVERB_AMBIENCE_DUCKING_RANGE", 0.8);
    t.define("FALLING_BLOCK_SOUND_LARGE", 80);
    t.define("FALLING_BLOCK_SOUND_MED", 15);
    t.define("AMBIENCE_FADE_AMOUNT", 0.03);
    t.define("JUMP_SOUND_REPEAT_DELAY", 0.1);
    t.define("PAINT_SECONDARY_FADE_IN_DURATION", 0.3);
    t.define("PAINT_SECONDARY_FADE_OUT_DURATION", 0.5);
    t.define("FADE_IN", 0);
    t.define("FADE_OUT", 1);
    t.define("DEFAULT_AUDIO_FORMAT_EXTENSION", "ogg");
    t.define("AUDIO_FORMAT_EXTENSIONS", map({{"darwin", "flac"}, {"", "ogg"}}));
    // `find` gives null for a platform without an entry, and the default extension is used: darwin
    // gets flac, win32 and linux get ogg.
    const V* chosen = t.at("AUDIO_FORMAT_EXTENSIONS").find(platform_name());
    t.define("AUDIO_FORMAT_EXTENSION",
             chosen != nullptr ? *chosen : t.at("DEFAULT_AUDIO_FORMAT_EXTENSION"));
    return t;
}

}  // namespace

// A function-local static: the language guarantees one build even when several threads make the
// first call.
const RetailTable& retail_audio_tables() {
    static const RetailTable table = build_audio_tables();
    return table;
}

}  // namespace kelvarn::retail
