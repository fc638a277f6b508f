/*
 * Builds the table of lobby hosting modes on first use and looks modes up by code. LOBBY_MODES
 * keeps the result of build_modes in a function-local static, so its rows stay at fixed addresses
 * and find_lobby_mode can hand out pointers into it. Map lists are either written out or cut from
 * one shared list by standard_without.
 */
#include "server/data/lobby.h"

#include <initializer_list>

namespace kelvarn::lobby {
namespace {

const std::vector<std::string>& standard_maps() {
    static const std::vector<std::string> maps{
        "AncientEgypt", "ArcticBase",   "Atlantis",      "BlockNess",    "BranCastle", "CastleWars",
        "DoubleDragon", "DragonIsland", "Frontier",      "GreatWall",    "Invasion",   "London",
        "LunarBase",    "DarudOduvov",  "SpookyMansion", "TheColosseum", "TokyoNeon"};
    return maps;
}

// The standard list without the given names, keeping its order.
std::vector<std::string> standard_without(std::initializer_list<std::string_view> dropped) {
    // Names are compared exactly, and one that is not in the standard list removes nothing and
    // raises no error. With {"BranCastle"} dropped, 16 of the 17 standard maps remain.
    std::vector<std::string> out;
    for (const auto& name : standard_maps()) {
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) out.push_back(name);
    }
    return out;
}

std::vector<LobbyModeDefinition> build_modes() {
    const std::vector<int> large{16, 20, 24, 24};
    const std::vector<int> medium{16, 20, 24};
    const std::vector<std::string> mafia_maps{"Alcatraz", "CityOfChicago"};
    // Fields are filled by position, so a mode that sets only mafia must still pass false for
    // classic first, as vip and tc do. Row order is the menu order.
    return {
        {"tdm", "Team Deathmatch", 900.0, standard_without({"BranCastle"}), large},
        {"ctf",
         "Capture the Flag",
         1800.0,
         {"Atlantis", "BlockNess", "CastleWars", "DoubleDragon", "Invasion", "TokyoNeon"},
         medium},
        {"cctf",
         "Classic CTF",
         5400.0,
         {"Crossroads", "Hiesville", "ToTheBridge", "Trenches", "WinterValley", "WW1", "Classic"},
         {32},
         true},
        {"zom", "Zombie", 600.0, standard_without({"LunarBase"}), large},
        {"vip", "VIP", 900.0, mafia_maps, medium, false, true},
        {"mh", "Multi-Hill", 1500.0, standard_without({"TokyoNeon", "ArcticBase"}), medium},
        {"tc", "Territory Control", 1500.0, mafia_maps, medium, false, true},
        {"dia", "Diamond Mine", 900.0, standard_without({"Invasion"}), large},
        {"dem",
         "Demolition",
         900.0,
         {"Atlantis", "BlockNess", "CastleWars", "DoubleDragon", "DragonIsland", "Frontier",
          "LunarBase", "TokyoNeon"},
         {16}},
        {"oc", "Occupation", 900.0,
         standard_without({"TokyoNeon", "BranCastle", "CastleWars", "DoubleDragon"}), medium},
    };
}

}  // namespace

const std::vector<LobbyModeDefinition>& LOBBY_MODES() {
    static const std::vector<LobbyModeDefinition> modes = build_modes();
    return modes;
}

// Matching is case-sensitive and folds no aliases: "tdm" finds a row, "TDM" gives nullptr.
const LobbyModeDefinition* find_lobby_mode(std::string_view code) {
    for (const auto& mode : LOBBY_MODES()) {
        if (mode.code == code) return &mode;
    }
    return nullptr;
}

}  // namespace kelvarn::lobby
