/*
 * Packs each gameplay occurrence into one ModeEvent value and gives hooks a printable name. Every
 * factory sets the hook tag first and then only the fields that hook uses, so a reader must check
 * the tag before interpreting the rest. Players are held by shared pointer, which keeps them alive
 * as long as the event exists.
 */
#include "server/host/mode_events.h"

namespace kelvarn {

// The views point at string literals, so they stay valid for the whole run.
std::string_view mode_hook_name(ModeHook hook) {
    switch (hook) {
        case ModeHook::on_player_death:
            return "on_player_death";
        case ModeHook::on_player_kill:
            return "on_player_kill";
        case ModeHook::on_player_team_change:
            return "on_player_team_change";
        case ModeHook::on_player_spawn:
            return "on_player_spawn";
        case ModeHook::on_blocks_built:
            return "on_blocks_built";
        case ModeHook::on_blocks_destroyed:
            return "on_blocks_destroyed";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}

ModeEvent ModeEvent::player_death(std::shared_ptr<Player> victim, std::shared_ptr<Player> killer,
                                  int kill_type) {
    ModeEvent e;
    e.hook = ModeHook::on_player_death;
    e.first = std::move(victim);
    e.second = std::move(killer);
    e.kill_type = kill_type;
    return e;
}

// The slots swap compared with player_death: when B kills A, the death event holds first = A,
// second = B, and this one first = B, second = A.
ModeEvent ModeEvent::player_kill(std::shared_ptr<Player> killer, std::shared_ptr<Player> victim,
                                 int kill_type) {
    ModeEvent e;
    e.hook = ModeHook::on_player_kill;
    e.first = std::move(killer);
    e.second = std::move(victim);
    e.kill_type = kill_type;
    return e;
}

ModeEvent ModeEvent::player_team_change(std::shared_ptr<Player> player, int old_team,
                                        int new_team) {
    ModeEvent e;
    e.hook = ModeHook::on_player_team_change;
    e.first = std::move(player);
    e.old_team = old_team;
    e.new_team = new_team;
    return e;
}

ModeEvent ModeEvent::player_spawn(std::shared_ptr<Player> player) {
    ModeEvent e;
    e.hook = ModeHook::on_player_spawn;
    e.first = std::move(player);
    return e;
}

ModeEvent ModeEvent::blocks_built(std::shared_ptr<Player> player, std::vector<CellTriple> cells) {
    ModeEvent e;
    e.hook = ModeHook::on_blocks_built;
    e.first = std::move(player);
    e.cells = std::move(cells);
    return e;
}

ModeEvent ModeEvent::blocks_destroyed(std::shared_ptr<Player> player, std::vector<CellTriple> cells,
                                      bool mined) {
    ModeEvent e;
    e.hook = ModeHook::on_blocks_destroyed;
    e.first = std::move(player);
    e.cells = std::move(cells);
    e.mined = mined;
    return e;
}

bool ModeEvent::involves(const Player* player) const {
    // Events such as player_spawn leave `second` null, so without this check a null argument would
    // match them.
    if (player == nullptr) return false;
    return first.get() == player || second.get() == player;
}

}  // namespace kelvarn
