#pragma once

// Refills players standing on a capture point their team holds. The owning zone mode offers it
// every eligible occupant at each control update; the first offer resupplies, later ones only
// once the refill interval has passed since the last. Event-loop thread only.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvarn {

class KelvarnServer;
class Player;

class CapturePointResupply {
  public:
    // Shortest refill interval, seconds.
    static constexpr double MIN_INTERVAL = 0.5;

    /// Reads `capture_point_resupply` and `capture_point_refill_time` of [modes.<mode_code>];
    /// a refill time that is no number raises naming its key.
    CapturePointResupply(KelvarnServer& server, std::string_view mode_code);

    /// Forgets every player (each round start).
    void reset();
    /// Forgets one player, so that its next offer resupplies at once.
    void forget(const Player& player);
    /// Heals, restocks and fills the blocks of `player` when due; whether it did. `now` is the
    /// caller's clock, seconds.
    bool offer(Player& player, double now);

    bool enabled = true;
    double interval = 10.0;  // seconds

  private:
    // Player id to (that player, time of its last resupply). A weak pointer tells a newcomer
    // under a reused id from the player that earned the entry.
    std::map<int, std::pair<std::weak_ptr<Player>, double>> _last;
    KelvarnServer& server_;
};

}  // namespace kelvarn
