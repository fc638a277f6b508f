#pragma once

// The players a running mode's round rests on, as the services that move or retire players
// (team balance, the bot roster) must see them. Gameplay thread only.

#include <set>

namespace kelvarn {

class BaseMode;
class Player;

namespace modes {

/// True when `player` is a VIP of the running VIP mode; false in any other mode.
bool is_vip(const BaseMode* mode, const Player& player);
/// The running Zombie mode's patient-zero ids; null in any other mode.
const std::set<int>* patient_zero_ids(const BaseMode* mode);
/// True when `player` is the running Zombie mode's last survivor.
bool is_last_survivor(const BaseMode* mode, const Player& player);

}  // namespace modes
}  // namespace kelvarn
