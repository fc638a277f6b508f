/*
 * Builds the prefab catalogue from a literal list of groups and answers size-class queries against
 * it. The groups are flattened into one map from prefab name to tag list, which goes into a table
 * beside the tag constants, their text ids, the default terrain lists and the block-count
 * thresholds. That table is made on the first request and shared by later callers as a read-only
 * reference. The size lookup reads the same table: a size tag on the prefab decides first, and the
 * block count is used only when there is none.
 */
#include "shared/retail_prefab_catalogue.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "shared/retail_build.h"

namespace kelvarn::retail {

namespace {

using namespace build;

// One row of the catalogue source: the names in a group all receive the same tag list. A prefab
// that differs from its neighbours by a single tag therefore needs a group of its own, as
// UGC_prefab_urban_31 has because of its extra 13.
struct PrefabGroup {
    // Values of the tag constants, with one palette category (6 to 11) first, then terrains (0 to
    // 5), then at most one size class (12 to 16). For example {6, 1, 2, 16} reads as
    // CAT_LANDSCAPE, desert, grassland, CAT_LARGEST. The order is kept when the list is copied
    // into the catalogue.
    std::vector<int> tags;
    // Model names in the exact spelling that becomes the map key. The prefix varies between
    // UGC_Prefab_, UGC_prefab_ and ugc_prefab_, so tidying the case would change which lookups
    // match. The pointers refer to string literals, which live as long as the program.
    std::vector<const char*> names;
};

// The catalogue grouped by tag list: a palette category, the terrains, and for a few a size.
const std::vector<PrefabGroup>& prefab_groups() {
    // Some groups carry the same set of tags in a different order, such as {6, 5, 4, 1, 3, 2} and
    // {6, 1, 2, 3, 4, 5}, or {10, 2, 5} and {10, 5, 2}. Merging them would change the stored tag
    // order of some prefabs and the order in which names enter the catalogue. Numbered series are
    // split for the same reason of differing tags: desert landscapes 3, 15, 18 and 27 sit apart
    // because they alone in that series carry 16.
    static const std::vector<PrefabGroup> groups{
        {{6, 1, 2}, {"UGC_Prefab_Desert_landscape_1",  "UGC_Prefab_Desert_landscape_2",
                     "UGC_Prefab_Desert_landscape_4",  "UGC_Prefab_Desert_landscape_5",
                     "UGC_Prefab_Desert_landscape_6",  "UGC_Prefab_Desert_landscape_7",
                     "UGC_Prefab_Desert_landscape_8",  "UGC_Prefab_Desert_landscape_9",
                     "UGC_Prefab_Desert_landscape_10", "UGC_Prefab_Desert_landscape_11",
                     "UGC_Prefab_Desert_landscape_12", "UGC_Prefab_Desert_landscape_13",
                     "UGC_Prefab_Desert_landscape_14", "UGC_Prefab_Desert_landscape_16",
                     "UGC_Prefab_Desert_landscape_17", "UGC_Prefab_Desert_landscape_19",
                     "UGC_Prefab_Desert_landscape_20", "UGC_Prefab_Desert_landscape_21",
                     "UGC_Prefab_Desert_landscape_22", "UGC_Prefab_Desert_landscape_23",
                     "UGC_Prefab_Desert_landscape_24", "UGC_Prefab_Desert_landscape_25",
                     "UGC_Prefab_Desert_landscape_26", "UGC_Prefab_Desert_landscape_28",
                     "UGC_Prefab_Desert_landscape_29", "UGC_Prefab_Desert_landscape_30",
                     "UGC_Prefab_Desert_landscape_31", "UGC_Prefab_Desert_landscape_32",
                     "UGC_Prefab_Desert_landscape_33"}},
        {{6, 1, 2, 16},
         {"UGC_Prefab_Desert_landscape_3", "UGC_Prefab_Desert_landscape_15",
          "UGC_Prefab_Desert_landscape_18", "UGC_Prefab_Desert_landscape_27"}},
        {{6, 0, 4}, {"UGC_Prefab_Lunar_landscape_1",  "UGC_Prefab_Lunar_landscape_2",
                     "UGC_Prefab_Lunar_landscape_3",  "UGC_Prefab_Lunar_landscape_4",
                     "UGC_Prefab_Lunar_landscape_5",  "UGC_Prefab_Lunar_landscape_6",
                     "UGC_Prefab_Lunar_landscape_7",  "UGC_Prefab_Lunar_landscape_8",
                     "UGC_Prefab_Lunar_landscape_9",  "UGC_Prefab_Lunar_landscape_10",
                     "UGC_Prefab_Lunar_landscape_11", "UGC_Prefab_Lunar_landscape_12",
                     "UGC_Prefab_Lunar_landscape_13", "UGC_Prefab_Lunar_landscape_14",
                     "UGC_Prefab_Lunar_landscape_15", "UGC_Prefab_Lunar_landscape_16",
                     "UGC_Prefab_Lunar_landscape_17", "UGC_Prefab_Lunar_landscape_18",
                     "UGC_Prefab_Lunar_landscape_19", "UGC_Prefab_Lunar_landscape_20",
                     "UGC_Prefab_Lunar_landscape_21", "UGC_Prefab_Lunar_landscape_22",
                     "UGC_Prefab_Lunar_landscape_23", "UGC_Prefab_Lunar_landscape_24",
                     "UGC_Prefab_Lunar_landscape_25", "UGC_Prefab_Lunar_landscape_26",
                     "UGC_Prefab_Lunar_landscape_27", "UGC_Prefab_Lunar_landscape_28",
                     "UGC_Prefab_Lunar_landscape_29", "UGC_Prefab_Lunar_landscape_30"}},
        {{6, 2, 3, 4, 5},
         {"UGC_prefab_mountain1",  "UGC_prefab_mountain2",  "UGC_prefab_mountain3",
          "UGC_prefab_mountain4",  "UGC_prefab_mountain5",  "UGC_prefab_mountain6",
          "UGC_prefab_mountain7",  "UGC_prefab_mountain8",  "UGC_prefab_mountain9",
          "UGC_prefab_mountain10", "UGC_prefab_mountain11", "UGC_prefab_mountain12",
          "UGC_prefab_mountain13", "UGC_prefab_mountain14", "UGC_prefab_mountain15",
          "UGC_prefab_mountain16", "UGC_prefab_mountain17", "UGC_prefab_mountain18",
          "UGC_prefab_mountain19", "UGC_prefab_mountain20", "UGC_prefab_mountain21",
          "UGC_prefab_mountain22", "UGC_prefab_mountain23", "UGC_prefab_mountain24",
          "UGC_prefab_mountain25", "UGC_prefab_mountain26", "UGC_prefab_mountain27",
          "UGC_prefab_mountain28", "UGC_prefab_mountain30", "UGC_prefab_mountain32",
          "UGC_prefab_mountain33", "UGC_prefab_mountain34", "UGC_prefab_mountain35",
          "UGC_prefab_mountain36", "UGC_prefab_mountain37", "UGC_prefab_mountain38",
          "UGC_prefab_mountain39", "UGC_prefab_mountain40", "UGC_prefab_mountain41",
          "UGC_prefab_mountain42", "UGC_prefab_mountain43", "UGC_prefab_mountain44",
          "UGC_prefab_mountain45", "UGC_prefab_mountain46", "UGC_prefab_mountain47",
          "UGC_prefab_mountain48", "UGC_prefab_mountain49", "UGC_prefab_mountain50",
          "UGC_prefab_mountain51", "UGC_prefab_mountain52", "UGC_prefab_mountain53"}},
        {{6, 2, 3, 4, 5, 14}, {"UGC_prefab_mountain29", "UGC_prefab_mountain31"}},
        {{6, 5, 4, 1, 3, 2}, {"UGC_prefab_urban_1",  "UGC_prefab_urban_2",  "UGC_prefab_urban_3",
                              "UGC_prefab_urban_4",  "UGC_prefab_urban_5",  "UGC_prefab_urban_6",
                              "UGC_prefab_urban_7",  "UGC_prefab_urban_8",  "UGC_prefab_urban_9",
                              "UGC_prefab_urban_10", "UGC_prefab_urban_11", "UGC_prefab_urban_12",
                              "UGC_prefab_urban_13", "UGC_prefab_urban_14", "UGC_prefab_urban_15",
                              "UGC_prefab_urban_16", "UGC_prefab_urban_17", "UGC_prefab_urban_18",
                              "UGC_prefab_urban_19", "UGC_prefab_urban_20", "UGC_prefab_urban_21",
                              "UGC_prefab_urban_22", "UGC_prefab_urban_23", "UGC_prefab_urban_24",
                              "UGC_prefab_urban_25", "UGC_prefab_urban_26", "UGC_prefab_urban_27",
                              "UGC_prefab_urban_28", "UGC_prefab_urban_29", "UGC_prefab_urban_30",
                              "UGC_prefab_urban_32", "UGC_prefab_urban_33", "UGC_prefab_urban_34"}},
        {{6, 5, 4, 1, 3, 2, 13}, {"UGC_prefab_urban_31"}},
        {{10, 2, 5},
         {"UGC_prefab_bridgelondon", "ugc_prefab_curbedroadTjunct", "ugc_prefab_curbedroadcorner",
          "ugc_prefab_curbedroadstraight", "ugc_prefab_roadcorner", "ugc_prefab_roadstraight"}},
        {{10, 1, 2, 3, 4}, {"UGC_prefab_bridgemayan"}},
        {{10, 2, 3, 5}, {"UGC_prefab_bridgerusty", "ugc_prefab_bridge", "ugc_prefab_railstation"}},
        {{10, 1, 2, 3, 5, 4},
         {"UGC_prefab_bridgestone1", "UGC_prefab_bridgestone2", "UGC_prefab_bridgestone3"}},
        {{10, 2, 3, 5, 4}, {"UGC_prefab_bridgesuspension", "UGC_prefab_bridgewooden"}},
        {{7, 1, 2, 3},
         {"UGC_prefab_castlegatehouse", "UGC_prefab_castletower1", "UGC_prefab_castletower2",
          "UGC_prefab_castlewallcorner", "UGC_prefab_castlewalldiagonal",
          "UGC_prefab_castlewallstraight", "UGC_prefab_medievalhut1", "UGC_prefab_medievalhut2",
          "UGC_prefab_medievalhutlong1", "UGC_prefab_medievalhutlong2",
          "UGC_prefab_medievaltentlarge", "UGC_prefab_medievaltentmedium1",
          "UGC_prefab_medievaltentmedium2", "UGC_prefab_medievaltentround1",
          "UGC_prefab_medievaltentround2", "UGC_prefab_medievaltentsmall1",
          "UGC_prefab_medievaltentsmall2"}},
        {{9, 0, 4},
         {"UGC_prefab_dome", "UGC_prefab_landingplatform", "UGC_prefab_moondome",
          "UGC_prefab_moonhatch", "UGC_prefab_moonlight", "UGC_prefab_moonplatform",
          "ugc_prefab_lunar_buggy", "ugc_prefab_lunar_lander", "ugc_prefab_lunar_solarpanel",
          "ugc_prefab_lunar_tube", "ugc_prefab_lunar_tube_coupling", "ugc_prefab_lunar_tube_long",
          "ugc_prefab_lunar_tube_support_end", "ugc_prefab_lunar_tube_support_middle"}},
        {{9, 1},
         {"UGC_prefab_egypteyeplatform", "UGC_prefab_egyptmausoleum", "UGC_prefab_egyptobelisk",
          "UGC_prefab_egyptpillars", "UGC_prefab_egyptpillarsbroken", "ugc_prefab_egyptsphinx",
          "UGC_prefab_egyptstatueseated", "UGC_prefab_egyptwedge", "UGC_prefab_westernscaffold"}},
        {{7, 1},
         {"UGC_prefab_egyptwall", "UGC_prefab_egyptwallcorner", "UGC_prefab_egyptwalldiagonal",
          "UGC_prefab_egyptwalldoor", "UGC_prefab_westernbank", "ugc_prefab_western_church",
          "ugc_prefab_westerngallows", "UGC_prefab_westernhotel", "UGC_prefab_westernhut",
          "UGC_prefab_westernmineoffice", "UGC_prefab_westernsaloon", "UGC_prefab_westernsheriffs",
          "UGC_prefab_westernstore", "UGC_prefab_westernundertakers",
          "UGC_prefab_westernwarehouse"}},
        {{11, 5, 4, 2},
         {"UGC_prefab_prop3dbillboard", "UGC_prefab_proproadsign", "UGC_prefab_signbillboardb",
          "UGC_prefab_signbillboardg", "UGC_prefab_signneon1b", "UGC_prefab_signneon1g",
          "UGC_prefab_signneon2b", "UGC_prefab_signneon2g", "UGC_prefab_signneon3b",
          "UGC_prefab_signneon3g", "UGC_prefab_signneon4b", "UGC_prefab_signneon4g",
          "UGC_prefab_signneon5b", "UGC_prefab_signneon5g"}},
        {{9, 1, 2, 3, 5, 4},
         {"UGC_prefab_propbarrellarge1", "UGC_prefab_propbarrellarge2",
          "UGC_prefab_propbarrelmedium1", "UGC_prefab_propbarrelmedium2",
          "UGC_prefab_propsubmarine", "ugc_prefab_biplane", "ugc_prefab_biplane_vertical"}},
        {{9, 0, 1, 2, 3, 5, 4}, {"UGC_prefab_propbigdragonb", "UGC_prefab_propbigdragong"}},
        {{9, 1, 2, 3, 5, 13}, {"UGC_prefab_propcatapult"}},
        {{9, 1, 2, 3, 4, 13}, {"UGC_prefab_propchestlarge"}},
        {{9, 1, 2, 3, 4},
         {"UGC_prefab_propchestmedium", "UGC_prefab_propchestsmall", "UGC_prefab_propgiantaltar",
          "UGC_prefab_propstatuehead", "UGC_prefab_propstatuetiki"}},
        {{9, 1, 2, 3, 5, 4, 13}, {"UGC_prefab_propgunturret", "UGC_prefab_propoldcannon"}},
        {{9, 1, 2, 3, 5}, {"UGC_prefab_proptrebuchet"}},
        {{11, 1, 2, 3, 4},
         {"UGC_prefab_signbannersmallb", "UGC_prefab_signbannerroman",
          "UGC_prefab_signbannersmallg", "UGC_prefab_signbannertallb",
          "UGC_prefab_signbannertallg"}},
        {{11, 1, 2, 3, 5}, {"UGC_prefab_signflaglargeb", "UGC_prefab_signflaglargeg"}},
        {{11, 1, 2, 3}, {"UGC_prefab_signpennantroofb", "UGC_prefab_signpennantroofg"}},
        {{11, 2, 3, 5}, {"UGC_prefab_signroofsmallb", "UGC_prefab_signroofsmallg"}},
        {{8, 2, 3, 5, 4},
         {"UGC_prefab_treeapple", "UGC_prefab_treecherrybloslarge",
          "UGC_prefab_treecherryblosmedium", "UGC_prefab_treecherryblossmall",
          "UGC_prefab_treefirlarge", "UGC_prefab_treefirmedium", "UGC_prefab_treefirsmall",
          "UGC_prefab_treeleaning", "UGC_prefab_treepinelarge", "UGC_prefab_treepinemedium",
          "UGC_prefab_treepinesmall", "UGC_prefab_treesquarelarge", "UGC_prefab_treesquaresmall"}},
        {{8, 1, 4, 2}, {"ugc_prefab_treecactusmedium", "ugc_prefab_treecactuslarge"}},
        {{8, 2, 5},
         {"UGC_prefab_treeneat1", "UGC_prefab_treeneat2", "UGC_prefab_treeneat3",
          "UGC_prefab_treeneatfat", "UGC_prefab_treeneattall", "UGC_prefab_treeneattwin"}},
        {{8, 2, 3, 5}, {"UGC_prefab_treeoriental"}},
        {{8, 2, 1, 4},
         {"ugc_prefab_treepalmforked", "ugc_prefab_treepalmsmall", "ugc_prefab_treepalmmedium"}},
        {{8, 2, 1, 4, 14}, {"ugc_prefab_treepalmlarge"}},
        {{7, 2, 3, 5}, {"ugc_prefab_WW2_ruin1",           "ugc_prefab_WW2_ruin2",
                        "ugc_prefab_WW2_ruin3",           "UGC_prefab_villagebarn",
                        "UGC_prefab_villagehousecorner1", "UGC_prefab_villagehousecorner2",
                        "UGC_prefab_villagehousemedium",  "UGC_prefab_villagehousesmall",
                        "UGC_prefab_villagehousetall",    "UGC_prefab_ww2barn",
                        "UGC_prefab_ww2church",           "UGC_prefab_ww2factory",
                        "UGC_prefab_ww2factorywarehouse", "UGC_prefab_ww2grainsilo",
                        "UGC_prefab_ww2houselarge",       "UGC_prefab_ww2housemedium",
                        "UGC_prefab_ww2housesmall",       "UGC_prefab_ww2lighthouse",
                        "UGC_prefab_ww2railyard",         "UGC_prefab_ww2trainshed",
                        "UGC_prefab_ww2warehouselarge",   "UGC_prefab_ww2warehousesmall",
                        "UGC_prefab_ww2watertower",       "ugc_prefab_WW2_base",
                        "ugc_prefab_WW2_cinema",          "ugc_prefab_WW2_clocktower",
                        "ugc_prefab_WW2_graveyard",       "ugc_prefab_WW2_house",
                        "ugc_prefab_WW2_radiotower",      "ugc_prefab_WW2_shop",
                        "ugc_prefab_city_house",          "ugc_prefab_city_shop",
                        "ugc_prefab_city_shop2",          "ugc_prefab_city_shop3",
                        "ugc_prefab_city_tower",          "ugc_prefab_city_tower1",
                        "ugc_prefab_city_tower2"}},
        {{10, 0, 4},
         {"UGC_prefab_walkway2", "UGC_prefab_walkway3", "UGC_prefab_walkway4",
          "UGC_prefab_walkway"}},
        {{9, 2, 3, 5, 14}, {"UGC_prefab_ww2dockcrane"}},
        {{9, 2, 3, 5},
         {"ugc_prefab_ww2train", "ugc_prefab_ww2traincarclosed", "ugc_prefab_ww2traincaropen",
          "ugc_prefab_l_train", "ugc_prefab_l_train_carriages"}},
        {{9, 2, 3, 5, 13}, {"ugc_prefab_ww2traincarnosides"}},
        {{7, 3, 5, 2},
         {"ugc_prefab_alcatraz_building", "ugc_prefab_alcatraz_chapel",
          "ugc_prefab_alcatraz_enginehouse", "ugc_prefab_alcatraz_house",
          "ugc_prefab_alcatraz_lighthouse", "ugc_prefab_alcatraz_ruin1",
          "ugc_prefab_alcatraz_ruin2", "ugc_prefab_alcatrazwatertower"}},
        {{10, 3, 4, 2}, {"ugc_prefab_atlantisbridgediag", "ugc_prefab_atlantisbridgestraight"}},
        {{7, 3, 4, 2},
         {"ugc_prefab_atlantismonument", "ugc_prefab_atlantispalisade", "ugc_prefab_atlantistemple",
          "ugc_prefab_atlantistower", "ugc_prefab_atlantiswallgate", "ugc_prefab_atlantiswalldiag",
          "ugc_prefab_atlantiswallstraight"}},
        {{9, 3, 4, 2}, {"ugc_prefab_atlantisstatue"}},
        {{7, 1, 2, 3, 4},
         {"ugc_prefab_chinesetemple1", "ugc_prefab_chinesetemple2", "ugc_prefab_chinesetemple3",
          "ugc_prefab_chinesetemple4", "ugc_prefab_chinesetemple5", "ugc_prefab_chinesewall1",
          "ugc_prefab_chinesewall2", "ugc_prefab_chinesewall3"}},
        {{7, 1, 2, 3, 5},
         {"ugc_prefab_harbourhouse1", "ugc_prefab_harbourhouse2", "ugc_prefab_harbourhouse3",
          "ugc_prefab_harbourhouse4", "ugc_prefab_harbourlighthouse"}},
        {{7, 0, 4},
         {"ugc_prefab_lunar_H20tank", "ugc_prefab_lunar_base_large",
          "ugc_prefab_lunar_base_small"}},
        {{10, 5, 2},
         {"ugc_prefab_railcorner", "ugc_prefab_railend", "ugc_prefab_railstraight",
          "ugc_prefab_railtracklarge", "ugc_prefab_railtracksmall"}},
        {{10, 2, 5, 13}, {"ugc_prefab_roadTjunct"}},
        {{9, 1, 2, 3},
         {"ugc_prefab_ship1", "ugc_prefab_ship2", "ugc_prefab_pirateshipbow",
          "ugc_prefab_pirateshipmid", "ugc_prefab_pirateshipstern", "ugc_prefab_pirateship_mast"}},
        {{7, 2, 4},
         {"ugc_prefab_spookychurch", "ugc_prefab_spookyclocktower", "ugc_prefab_spookylighthouse",
          "ugc_prefab_spookyporchsection", "ugc_prefab_spookystonewallgate",
          "ugc_prefab_spookystonewall", "ugc_prefab_spookystonewalldiag", "ugc_prefab_spookytomb"}},
        {{10, 5, 4, 2, 15},
         {"ugc_prefab_tokyobridgeleft", "ugc_prefab_tokyobridgemiddle",
          "ugc_prefab_tokyobridgeright"}},
        {{9, 1, 2, 3, 5, 4, 16}, {"ugc_prefab_cargoship"}},
        {{9, 1, 2, 3, 0, 5, 4}, {"ugc_prefab_rocket"}},
        {{9, 2, 5},
         {"ugc_prefab_londonbusstop", "ugc_prefab_londonphonebox", "ugc_prefab_londonpostbox",
          "ugc_prefab_londontardis", "ugc_prefab_londonxinglight", "ugc_prefab_londonbus",
          "ugc_prefab_londoncab", "ugc_prefab_dragster_green", "ugc_prefab_dragster_red"}},
        {{8, 2, 3, 4}, {"ugc_prefab_tree_bamboolarge",       "ugc_prefab_tree_bamboosmall",
                        "ugc_prefab_tree_bigrootslarge",     "ugc_prefab_tree_bigrootsmedium",
                        "ugc_prefab_tree_forestchunky",      "ugc_prefab_tree_forestfirlarge",
                        "ugc_prefab_tree_forestfirsmall",    "ugc_prefab_tree_forestlargegreen",
                        "ugc_prefab_tree_forestlargered",    "ugc_prefab_tree_forestlayered",
                        "ugc_prefab_tree_forestpinelarge",   "ugc_prefab_tree_forestpinesmall",
                        "ugc_prefab_tree_forestsmallgreen",  "ugc_prefab_tree_forestsmallred",
                        "ugc_prefab_tree_forestsmallyellow", "ugc_prefab_tree_reeds",
                        "ugc_prefab_tree_spookymedium1",     "ugc_prefab_tree_spookymedium2",
                        "ugc_prefab_tree_stumpmedium",       "ugc_prefab_tree_stumpsmall"}},
        {{8, 2, 3, 4, 14}, {"ugc_prefab_tree_spookylarge"}},
        {{6, 1, 2, 3, 4, 5},
         {"UGC_Prefab_Desert_landscape_34", "UGC_Prefab_Desert_landscape_35",
          "UGC_Prefab_Desert_landscape_36", "UGC_Prefab_Desert_landscape_37",
          "UGC_Prefab_Desert_landscape_38", "UGC_Prefab_Desert_landscape_39",
          "UGC_Prefab_Desert_landscape_40", "UGC_Prefab_Desert_landscape_41",
          "UGC_Prefab_Desert_landscape_42", "UGC_Prefab_Desert_landscape_43",
          "UGC_Prefab_Desert_landscape_44", "UGC_Prefab_Desert_landscape_45",
          "UGC_Prefab_Desert_landscape_46", "UGC_Prefab_Desert_landscape_47",
          "UGC_Prefab_Desert_landscape_48", "UGC_Prefab_Desert_landscape_49",
          "UGC_Prefab_Desert_landscape_50", "UGC_Prefab_Desert_landscape_51"}},
        {{9, 1, 2, 0, 3, 4, 5}, {"ugc_prefab_primitive_block", "ugc_prefab_primitive_sphere"}},
        {{9, 1, 2, 0, 3, 4, 5, 13}, {"ugc_prefab_primitive_platform"}},
    };
    // The reference stays valid after the catalogue is built, because the groups are a
    // function-local static that is initialised once and then only read.
    return groups;
}

// Turns plain integers into a list value, keeping their order and any repeats. An empty vector
// gives a list made from no items. Tag lists, tab order and default terrains all go through here,
// so they share one shape: a list of integers, even when there is a single element.
V int_list(const std::vector<int>& values) {
    V::Items items;
    for (int v : values) items.emplace_back(v);
    return V::list(std::move(items));
}

// Fills the table in a fixed order, which matters because a name's position is the order of its
// first definition. The 17 tag constants come first and are listed by ascending value, so each
// one's position equals its value: CAT_LANDSCAPE is at index 6 and has the value 6. The six
// composite tables follow at positions 17 to 22. Inserting a name earlier shifts the positions of
// those after it.
RetailTable build_catalogue() {
    RetailTable t;
    // The names are spelled out beside the constants because C++ keeps no constant names at run
    // time. A tag added to the header has to be added here as well before it can be found by name.
    const std::pair<const char*, int> tags[] = {
        {"LUNAR_BASE_PLATE", LUNAR_BASE_PLATE},
        {"DESERT_BASE_PLATE", DESERT_BASE_PLATE},
        {"GRASSLAND_BASE_PLATE", GRASSLAND_BASE_PLATE},
        {"MOUNTAIN_BASE_PLATE", MOUNTAIN_BASE_PLATE},
        {"TEMPLE_BASE_PLATE", TEMPLE_BASE_PLATE},
        {"URBAN_BASE_PLATE", URBAN_BASE_PLATE},
        {"CAT_LANDSCAPE", CAT_LANDSCAPE},
        {"CAT_BUILDINGSANDWALLS", CAT_BUILDINGSANDWALLS},
        {"CAT_NATURE", CAT_NATURE},
        {"CAT_PROPS", CAT_PROPS},
        {"CAT_ROADRAILANDBRIDGES", CAT_ROADRAILANDBRIDGES},
        {"CAT_SIGNSANDBANNERS", CAT_SIGNSANDBANNERS},
        {"CAT_SMALLEST", CAT_SMALLEST},
        {"CAT_SMALL", CAT_SMALL},
        {"CAT_MEDIUM", CAT_MEDIUM},
        {"CAT_LARGE", CAT_LARGE},
        {"CAT_LARGEST", CAT_LARGEST},
    };
    for (const auto& [name, value] : tags) t.define(name, value);

    // Collected as a flat sequence first, so that the map is made in one step from the complete
    // set of entries, in group order and then in name order within a group.
    V::Entries catalogue;
    for (const PrefabGroup& group : prefab_groups()) {
        // Converted once per group and then given to every name in it, so the inner loop does not
        // rebuild the same list. For the group {6, 1, 2, 16} this one list serves four desert
        // landscapes.
        const V tag_list = int_list(group.tags);
        for (const char* name : group.names) catalogue.emplace_back(name, tag_list);
    }
    // Both this key and PREFAB_SIZE_CATEGORIES are read back by get_prefab_size_category through
    // at(), which throws KeyError for an unknown name. Renaming either here without changing the
    // lookup makes every size query throw.
    t.define("PREFABS_NAMES_WITH_TAGS", V::map(std::move(catalogue)));

    // The position in this array determines the tag, so the order must follow the constants from
    // CAT_LANDSCAPE to CAT_LARGEST without gaps. Leaving out or swapping an entry would pair the
    // later texts with the wrong tags and raise no error.
    const char* const tag_strings[] = {"UGC_CAT_LANDSCAPE",
                                       "UGC_CAT_BUILDINGSANDWALLS",
                                       "UGC_CAT_NATURE",
                                       "UGC_CAT_PROPS",
                                       "UGC_CAT_ROADRAILANDBRIDGES",
                                       "UGC_CAT_SIGNSANDBANNERS",
                                       "UGC_PREFAB_SIZE_SMALLEST",
                                       "UGC_PREFAB_SIZE_SMALL",
                                       "UGC_PREFAB_SIZE_MEDIUM",
                                       "UGC_PREFAB_SIZE_LARGE",
                                       "UGC_PREFAB_SIZE_LARGEST"};
    V::Entries tag_to_string;
    // Numbering starts at 6, since the terrain tags 0 to 5 have no entry in this map; their text
    // ids are in PREFABS_SET_NAMES.
    int tag = CAT_LANDSCAPE;
    // The post-increment stores the current tag and then moves on: UGC_CAT_LANDSCAPE gets 6,
    // UGC_CAT_BUILDINGSANDWALLS gets 7, and the eleventh text, UGC_PREFAB_SIZE_LARGEST, gets 16.
    // This relies on the category and size constants being consecutive.
    for (const char* text : tag_strings) tag_to_string.emplace_back(tag++, text);
    t.define("PREFAB_TAG_TO_STRING", V::map(std::move(tag_to_string)));
    // The order here is not numeric: buildings (7) come before landscape (6), followed by 8 to 11.
    // Sorting the list would change the sequence that readers of this entry see. Size classes and
    // terrains are left out.
    t.define("PREFAB_TAB_TAGS", int_list({CAT_BUILDINGSANDWALLS, CAT_LANDSCAPE, CAT_NATURE,
                                          CAT_PROPS, CAT_ROADRAILANDBRIDGES, CAT_SIGNSANDBANNERS}));
    // Keys are lower-case base-plate names, and each value is a list holding one terrain tag, not
    // a bare integer. Code that reads an entry must take it as a list; "desertbaseplate" gives
    // [1].
    t.define("DEFAULT_PREFAB_TAGS_BY_MAP",
             map({{"lunarbaseplate", int_list({LUNAR_BASE_PLATE})},
                  {"desertbaseplate", int_list({DESERT_BASE_PLATE})},
                  {"grasslandbaseplate", int_list({GRASSLAND_BASE_PLATE})},
                  {"mountainbaseplate", int_list({MOUNTAIN_BASE_PLATE})},
                  {"templebaseplate", int_list({TEMPLE_BASE_PLATE})},
                  {"urbanbaseplate", int_list({URBAN_BASE_PLATE})}}));
    // Keyed by the integer terrain tag, unlike the map above, which is keyed by name. Together
    // they lead from a base plate to its set text: "urbanbaseplate" gives [5], and 5 gives
    // UGC_PREFAB_SET_URBAN.
    t.define("PREFABS_SET_NAMES", map({{LUNAR_BASE_PLATE, "UGC_PREFAB_SET_LUNAR"},
                                       {DESERT_BASE_PLATE, "UGC_PREFAB_SET_DESERT"},
                                       {GRASSLAND_BASE_PLATE, "UGC_PREFAB_SET_GRASSLAND"},
                                       {MOUNTAIN_BASE_PLATE, "UGC_PREFAB_SET_MOUNTAIN"},
                                       {TEMPLE_BASE_PLATE, "UGC_PREFAB_SET_TEMPLE"},
                                       {URBAN_BASE_PLATE, "UGC_PREFAB_SET_URBAN"}}));
    // Each key is an exclusive upper limit on the block count. Counts below 200 are CAT_SMALLEST,
    // 200 to 999 CAT_SMALL, 1000 to 9999 CAT_MEDIUM, 10000 to 49999 CAT_LARGE, and anything from
    // 50000 up CAT_LARGEST. The values serve a second purpose in get_prefab_size_category, where
    // they define which tags count as size classes, so a class missing here would no longer be
    // recognised on a prefab.
    t.define("PREFAB_SIZE_CATEGORIES", map({{200, CAT_SMALLEST},
                                            {1000, CAT_SMALL},
                                            {10000, CAT_MEDIUM},
                                            {50000, CAT_LARGE},
                                            {1000000, CAT_LARGEST}}));
    return t;
}

}  // namespace

const RetailTable& retail_prefab_catalogue() {
    // A function-local static is initialised exactly once, even if several threads make the first
    // call together. If building throws, nothing is kept and the next call tries again.
    static const RetailTable table = build_catalogue();
    return table;
}

// Works in two stages: a search of the prefab's own tags, then a comparison of the block count
// with the thresholds. UGC_Prefab_Desert_landscape_3 carries 16 and so returns 16 even for a count
// of 10, while UGC_Prefab_Desert_landscape_1 has no size tag and returns 12 for the same count.
int get_prefab_size_category(std::string_view prefab, std::int64_t block_count) {
    const RetailTable& t = retail_prefab_catalogue();
    const V& categories = t.at("PREFAB_SIZE_CATEGORIES");
    // A name that is not in the catalogue, including an empty one, is no error; it simply leaves
    // the decision to the block count. Case matters: "ugc_prefab_urban_31" does not match
    // UGC_prefab_urban_31, so its tag 13 is not seen and the count decides instead.
    if (const V* tags = t.at("PREFABS_NAMES_WITH_TAGS").find(V(std::string(prefab)))) {
        // Tags are tried in stored order and the first size class wins. No list in the catalogue
        // holds more than one, so the order does not affect the result at present; a second size
        // tag would be ignored.
        for (const V& tag : tags->items()) {
            for (const auto& [threshold, size_class] : categories.entries()) {
                // Compares the tag with the class, not with the threshold. Category and terrain
                // tags drop out without a special check because their values, 0 to 11, never equal
                // a class from 12 to 16. A prefab whose tags all drop out goes on to the count
                // below.
                if (size_class == tag) return static_cast<int>(size_class.as_int());
            }
        }
    }
    // Ascending thresholds: the first one strictly above the count.
    std::vector<std::pair<std::int64_t, int>> thresholds;
    // Copied into plain integer pairs so that they can be sorted without touching the shared
    // table, and so that the result does not depend on the order in which the map yields its
    // entries.
    for (const auto& [threshold, size_class] : categories.entries()) {
        thresholds.emplace_back(threshold.as_int(), static_cast<int>(size_class.as_int()));
    }
    // Pairs compare by their first member, so this orders by threshold. The loop below needs that:
    // with 1000000 ahead of 200, a count of 50 would come out as CAT_LARGEST.
    std::sort(thresholds.begin(), thresholds.end());
    for (const auto& [threshold, size_class] : thresholds) {
        // The comparison is strict, so a count equal to a limit falls into the next class: 199
        // gives 12, but 200 is not below 200 and gives 13. Zero and negative counts end at the
        // first threshold and give 12.
        if (threshold > block_count) return size_class;
    }
    // Reached when the count is at or above the highest threshold, so 1000000 blocks and more
    // still give CAT_LARGEST. Calling back() requires at least one threshold, which holds as long
    // as PREFAB_SIZE_CATEGORIES is not empty.
    return thresholds.back().second;
}

}  // namespace kelvarn::retail
