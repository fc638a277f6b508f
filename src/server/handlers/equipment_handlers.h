#pragma once

// Class and loadout choices of admitted players: SetClassLoadout (a full selection from the
// class menu) and ChangeClass. Neither changes the current life's class or tools: each builds
// one normalised ClassSelection and stages it for the next life, ending a living player's life
// so that it takes effect at respawn. The Map Creator builder's backpack is the one exception,
// edited live. Event-loop thread only; neither handler suspends.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "shared/packets/client_packets.h"
#include "shared/packets/team_packets.h"

namespace kelvarn {

class KelvarnServer;
class Player;

// Within this time of a life ended for a class change, a new change only waits for the next
// respawn (monotonic seconds).
inline constexpr double CLASS_CHANGE_DEATH_COOLDOWN_SECONDS = 3.0;

/// Stages (or, for the Map Creator builder, applies) the normalised selection of a
/// SetClassLoadout; refusals are dropped with a DEBUG line.
asio::awaitable<void> handle_set_class_loadout(KelvarnServer& server,
                                               const std::shared_ptr<Player>& player,
                                               const packets::SetClassLoadout& packet);
/// Stages the requested class (the staged selection when it names the same class).
asio::awaitable<void> handle_change_class(KelvarnServer& server,
                                          const std::shared_ptr<Player>& player,
                                          const packets::ChangeClass& packet);

/// Ends the player's life so that a staged class change takes effect at respawn; within the
/// cooldown the life goes on and the player is told. True when the life ended.
bool _end_life_for_class_change(KelvarnServer& server, const std::shared_ptr<Player>& player);

/// The monotonic time a class change last ended the player's life (empty before the first);
/// null for a missing player.
std::optional<double>* last_class_change_death_at(const std::shared_ptr<Player>& player);

}  // namespace kelvarn
