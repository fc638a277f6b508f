#pragma once

// Per-player state of the in-game handlers that the player record does not hold yet. One slot
// per player id (ids stay below 256), so the table never grows; a slot is fresh whenever a
// different player object claims its id, so a new player under a reused id starts clean and a
// departed player's state is simply overwritten. Each table is per event-loop thread: a server
// and its handlers live on one thread. Gameplay thread only.

#include <array>
#include <cstddef>
#include <memory>

#include "server/players/player.h"

namespace kelvarn {

template <class State>
class PlayerSideTable {
  public:
    static constexpr std::size_t SLOTS = 256;

    /// The state of `player`, fresh for a player object not seen under its id before; null for
    /// a missing player or an id the table cannot hold.
    State* of(const PlayerPtr& player) {
        if (!player || player->id < 0 || static_cast<std::size_t>(player->id) >= SLOTS)
            return nullptr;
        Slot& slot = slots_[static_cast<std::size_t>(player->id)];
        // Owner order compares control blocks without taking a reference: a block the slot
        // still watches cannot have been reused for another player, so sharing it is the test.
        if (slot.owner.owner_before(player) || player.owner_before(slot.owner)) {
            slot.owner = player;
            slot.state = State{};
        }
        return &slot.state;
    }

  private:
    struct Slot {
        std::weak_ptr<Player> owner;
        State state{};
    };
    std::array<Slot, SLOTS> slots_{};
};

}  // namespace kelvarn
