#pragma once

// Conduct: team-grief points and the idle clock of every human player, with private warnings
// and kicks under the retail disconnect reasons. Event-loop thread only; the state hangs on the
// player (`moderation.grief`, `moderation.afk`) and goes with it. Times are monotonic seconds.

#include <array>
#include <memory>
#include <optional>

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;
struct ConductConfig;

namespace conduct {

inline constexpr const char* GRIEF_WARNING =
    "Warning: stop hurting your teammates or you will be kicked for griefing.";
// Aim components must move more than this to count as input.
inline constexpr double AIM_CHANGE = 0.02;

/// The server's [conduct] settings, or the built-in defaults without a server.
const ConductConfig& settings(const KelvarnServer* server);

/// Whether the menus' idle clock bounds `connection`'s stay in its team and class menus, so its
/// join deadline stands aside; with idle kicks off only the join deadline bounds them.
bool selection_menus_bound(const KelvarnServer& server, const Connection& connection);

/// The charge behind one synchronous explosion: while it lives, damage that the explosion does
/// to the instigator's teammates is charged to the instigator. A nested (chained) explosion
/// keeps the outermost instigator. Entries are tagged by server, so servers never see another's.
class BlastInstigator {
  public:
    BlastInstigator(const KelvarnServer* server, std::shared_ptr<Player> instigator);
    ~BlastInstigator();
    BlastInstigator(const BlastInstigator&) = delete;
    BlastInstigator& operator=(const BlastInstigator&) = delete;
};

/// The innermost instigator of that server's explosions, or null.
Player* current_blast_instigator(const KelvarnServer* server);

/// Who damage from `source` to `victim` is charged to: the current instigator when there is one
/// other than `source` and the victim, `source` is present and the instigator is on the
/// victim's team; else `source`.
Player* attribute_damage_source(const KelvarnServer* server, const Player& victim, Player* source);

/// Charges grief points for `amount` hit points that `source` removed from its teammate
/// `victim` (after the damage; `killed` when the victim's health reached 0); the points added.
double record_team_harm(KelvarnServer* server, Player* victim, Player* source, double amount,
                        bool killed, int kill_type, std::optional<double> now = std::nullopt);

/// Restarts the idle clock (a relayed chat line, or input).
void note_activity(Player& player);

/// Compares one input frame with the last and notes activity when it shows input; whether it
/// did. `actions` are the eight action flags when the frame carries them.
bool observe_input(Player& player, const std::array<bool, 8>& movement,
                   const std::array<double, 3>& orientation,
                   const std::optional<std::array<bool, 8>>& actions);

/// The player's grief points decayed to `now` (stores the decay).
double grief_points(const KelvarnServer* server, Player& player, double now);

/// The once-a-second pass: carries out pending grief kicks, decays points and runs the idle
/// clocks by `dt` seconds.
void tick(KelvarnServer& server, double dt = 1.0, std::optional<double> now = std::nullopt);

}  // namespace conduct
}  // namespace kelvarn
