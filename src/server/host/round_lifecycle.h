#pragma once

// Every new life gets its position from resolve_player_spawn and every respawn goes through
// RoundLifecycle, so the staged class and loadout are committed at one boundary. It also retires
// everything keyed by a departing player's id before that id is handed out again, and clears the
// transient entity state of the world for a new round. Event-loop thread only; the service keeps
// no state of its own.

#include <array>
#include <memory>

#include <asio/awaitable.hpp>

namespace kelvarn {

class KelvarnServer;
class Player;

using SpawnPoint = std::array<double, 3>;

// The position of the player's next life; never fails.
SpawnPoint resolve_player_spawn(KelvarnServer& server, Player& player);

class RoundLifecycle {
  public:
    explicit RoundLifecycle(KelvarnServer& server) : server_(server) {}

    /// Respawns every dead player whose delay has passed.
    asio::awaitable<void> process_respawns();
    /// The player's new life, now; errors propagate.
    void respawn_player(const std::shared_ptr<Player>& player);
    /// Retires all runtime state keyed by the player's id; runs before the id is released.
    void forget_player(const std::shared_ptr<Player>& player);
    /// Removes the player's rocket turrets and owner-bound entities.
    void remove_owned_deployables(Player& player);
    /// Clears transient server and client entity state for a new round on the same map.
    void reset_round_runtime();

  private:
    KelvarnServer& server_;
};

}  // namespace kelvarn
