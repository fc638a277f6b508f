#pragma once

// Keeps the two playing teams close in size while a match runs. The join balance already
// steers joiners; this balancer acts only on a lead of two or more (moving one player off a
// lead of one merely swaps the leader), only after the lead has lasted a grace period, and it
// moves a human only while dead and at most once per cooldown. Its check runs once a second
// just before the respawn pass, so a moved player whose respawn delay is over comes back on the
// new side in the same tick. A mode that assigns teams itself is never balanced. Gameplay
// thread only.

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "server/handlers/player_side_table.h"

namespace kelvarn {

class KelvarnServer;
class Player;

struct TeamCounts {
    int team1 = 0;
    int team2 = 0;
};

/// Roster players on TEAM1 and on TEAM2, humans and bots alike; a joiner counts from the moment
/// it holds a roster entry.
TeamCounts team_counts(const KelvarnServer& server);

class TeamBalancer {
  public:
    // The retail string id of the top-screen notice a moved player gets.
    static constexpr std::string_view TEAM_FULL_STRING_ID = "TEAM_FULL";
    static constexpr std::string_view MOVED_NOTICE =
        "Teams were uneven: you will respawn on the other team.";
    static constexpr int MAX_FORCED_MOVES = 64;
    // The smallest lead that is ever uneven, whatever the configured threshold.
    static constexpr int MIN_LEAD = 2;

    /// Binds the server; made with the server object, lives for the whole run.
    explicit TeamBalancer(KelvarnServer& server);

    /// One balance check when one is due at monotonic `now` (the present when absent); whether
    /// anyone moved.
    asio::awaitable<bool> tick(std::optional<double> now = std::nullopt);
    /// The admin balance: the same eligibility at once, without grace, bot wait or cooldown;
    /// the number of players moved.
    asio::awaitable<int> force_balance();
    /// Automatic balancing is on: `auto_balance` and `balance_mid_match`.
    bool enabled() const;
    /// Monotonic time the balancer first saw this very player object in the roster, or 0.0.
    double joined_at(const Player& player) const;
    /// Monotonic time of the player's last balance move; none before the first.
    std::optional<double> balance_moved_at(const std::shared_ptr<Player>& player);

    KelvarnServer& server;

  private:
    struct MoveRecord {
        std::optional<double> moved_at;  // monotonic
    };
    struct Sides {
        int bigger = 0;
        int smaller = 0;
        int lead = 0;
    };

    bool _applicable(bool forced) const;
    Sides _sides() const;
    void _remember_arrivals(double now);
    bool _objective_safe(Player& player) const;
    bool _movable(const std::shared_ptr<Player>& player, int new_team) const;
    bool _human_move(const Sides& sides, double now, bool respect_cooldown);
    // A dead bot of the bigger side switched, else (when allowed) one retired and replaced on
    // the smaller side; false without a usable bot director. A retirement runs the mode's
    // leave hook and the replacement its join hook before this answers.
    asio::awaitable<bool> _bot_move(const Sides& sides, bool allow_retire);
    // A bot of the director on the bigger side that could be moved, alive or dead.
    bool _movable_bot_waits(const Sides& sides) const;
    void _notify(Player& player);

    double _next_check = 0.0;             // monotonic
    std::optional<double> _uneven_since;  // monotonic start of the current qualifying lead
    // Player id -> (that player object, monotonic time first seen in the roster).
    std::map<int, std::pair<std::weak_ptr<Player>, double>> _first_seen;
    // `_balance_moved_at` of each player object.
    PlayerSideTable<MoveRecord> _moves;
};

}  // namespace kelvarn
