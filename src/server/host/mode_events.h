#pragma once

// Entries of the server's mode-event queue: gameplay code queues what happened, the game loop
// hands it to the mode and then to the plugins once per tick, before the mode's own tick.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace kelvarn {

class Player;

enum class ModeHook {
    on_player_death,        // victim, killer or none, kill type
    on_player_kill,         // killer, victim, kill type
    on_player_team_change,  // player, old team, new team
    on_player_spawn,        // player
    on_blocks_built,        // player, cells
    on_blocks_destroyed,    // player, cells, mined
};

// The hook's name as the mode, the plugins and the stage names know it.
std::string_view mode_hook_name(ModeHook hook);

using CellTriple = std::array<int, 3>;

// One queued event. `first` and `second` are the event's first two arguments when they are
// players (the victim and killer of a death, the killer and victim of a kill); shared so that an
// event that outlives a departure still names a valid object.
struct ModeEvent {
    ModeHook hook = ModeHook::on_player_spawn;
    std::shared_ptr<Player> first;
    std::shared_ptr<Player> second;
    int kill_type = 0;
    int old_team = 0;
    int new_team = 0;
    std::vector<CellTriple> cells;
    bool mined = false;

    static ModeEvent player_death(std::shared_ptr<Player> victim, std::shared_ptr<Player> killer,
                                  int kill_type);
    static ModeEvent player_kill(std::shared_ptr<Player> killer, std::shared_ptr<Player> victim,
                                 int kill_type);
    static ModeEvent player_team_change(std::shared_ptr<Player> player, int old_team, int new_team);
    static ModeEvent player_spawn(std::shared_ptr<Player> player);
    static ModeEvent blocks_built(std::shared_ptr<Player> player, std::vector<CellTriple> cells);
    static ModeEvent blocks_destroyed(std::shared_ptr<Player> player, std::vector<CellTriple> cells,
                                      bool mined);

    // Whether the event's argument list names `player` as its first or second argument.
    bool involves(const Player* player) const;
};

}  // namespace kelvarn
