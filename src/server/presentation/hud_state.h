#pragma once

// What the HUD packets remember per server to replay to a client entering the game scene:
// minimap billboards and the team rule flag changes. Owned by the server object, created on
// first use, dropped at a map change.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kelvarn::hud {

struct Billboard {
    int entity_id = 0;  // -32768..32767
    int key = 0;        // 0..255
    std::string icon_name;
    std::array<float, 3> position{0.0f, 0.0f, 0.0f};
    bool tracking = false;
    std::array<int, 3> color{255, 255, 255};
    std::optional<std::set<int>> player_ids;  // none: every in-game client, now and later
};

struct HudState {
    std::map<int, Billboard> billboards;
    std::map<int, bool> lock_score;       // team id -> last value set here
    std::map<int, bool> infinite_blocks;  // team id -> last value set here
};

}  // namespace kelvarn::hud
