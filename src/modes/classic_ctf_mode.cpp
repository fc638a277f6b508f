/*
 * Narrows capture the flag to one class for both teams and adjusts the packets that tell clients
 * so. Join selections pass through prepare_join_selection, and allows_class_selection calls the
 * same method to judge a request, so the two apply one rule. A single disabled-tool list feeds
 * both that normalisation and the initial info packet.
 */
#include "modes/classic_ctf_mode.h"

#include <algorithm>

#include "modes/mode_settings.h"
#include "server/data/weapons.h"
#include "server/entities/corpse_lifecycle.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

const std::vector<int>& ClassicCTFMode::_CLASSIC_DISABLED_TOOLS() {
    static const std::vector<int> tools = [] {
        std::vector<int> out = DEFAULT_DISABLED_TOOLS;
        for (const int tool :
             {retail::FLAREBLOCK_TOOL, retail::CLASSIC_SMG_TOOL, retail::CLASSIC_SHOTGUN_TOOL})
            out.push_back(tool);
        return out;
    }();
    return tools;
}

ClassicCTFMode::ClassicCTFMode(KelvarnServer& server_) : CTFMode(server_, CLASSIC_CTF_VARIANT) {
    death_representation = CLASSIC_CORPSE_REPRESENTATION;
    // The base constructor takes the score rule without asking whether it was set explicitly. This
    // puts 5 in its place unless the mode's table or an explicit rule gives a limit, so it has to
    // run after that constructor.
    if (mode_settings::table_value(server.config, mode_code, "score_limit") == nullptr &&
        !server.config.game_rules.is_explicit("RULE_CTF_SCORE_TARGET"))
        score_limit = 5;
}

std::optional<ClassSelection> ClassicCTFMode::prepare_join_selection(
    int team, const ClassSelection& selection) {
    // A team that does not play has no soldier to equip, so its selection passes through
    // unchanged.
    if (!weapons::is_playable_team(team)) return selection;
    return normalize_class_selection(retail::CLASS_CLASSIC_SOLDIER, selection.loadout(),
                                     selection.prefabs(), selection.ugc_tools(), std::nullopt,
                                     _CLASSIC_DISABLED_TOOLS());
}

std::optional<bool> ClassicCTFMode::allows_class_selection(Player& player,
                                                           const ClassSelection& selection) {
    if (!weapons::is_playable_team(player.team)) return false;
    const auto normalised = prepare_join_selection(player.team, selection);
    // A request passes only if normalising leaves it unchanged, so one that would need correcting
    // is refused, not repaired.
    return normalised && *normalised == selection;
}

bool ClassicCTFMode::owns_class_policy() const {
    return true;
}

void ClassicCTFMode::configure_state_data(packets::StateData& packet) {
    packet.team1_classes = {retail::CLASS_CLASSIC_SOLDIER};
    packet.team2_classes = {retail::CLASS_CLASSIC_SOLDIER};
    packet.team1_locked_class = true;
    packet.team2_locked_class = true;
}

void ClassicCTFMode::configure_initial_info(packets::InitialInfo& packet) {
    packet.classic = 1;
    packet.enable_minimap = 0;
    packet.allow_shooting_holding_intel = shoot_with_intel ? 1 : 0;
    for (const int tool : _CLASSIC_DISABLED_TOOLS()) {
        // The packet may already list some of these tools, so each is added only when absent.
        if (std::find(packet.disabled_tools.begin(), packet.disabled_tools.end(), tool) ==
            packet.disabled_tools.end())
            packet.disabled_tools.push_back(tool);
    }
}

std::optional<std::vector<std::string>> ClassicCTFMode::stock_maps() const {
    return std::vector<std::string>{"Crossroads",   "Hiesville", "ToTheBridge", "Trenches",
                                    "WinterValley", "WW1",       "Classic"};
}

std::unique_ptr<BaseMode> make_classic_ctf_mode(KelvarnServer& server) {
    return std::make_unique<ClassicCTFMode>(server);
}

}  // namespace kelvarn
