#pragma once

// When a dead player's body leaves the clients. A body is shown from the KillAction until
// ExplodeCorpse names its player: with the effect flag it bursts, without it vanishes. Two
// kinds: the classic corpse (modes whose death representation is "classic_corpse"), frozen
// where the player died until shot, respawn or round end; and the normal corpse, whose
// ExplodeCorpse follows the death at once or after one second of jetpack flight and hands over
// to the grave. The cleanup of a body always reaches a client before that player's next
// CreatePlayer. Gameplay thread only; bounded by the number of players.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;

inline constexpr const char* CLASSIC_CORPSE_REPRESENTATION = "classic_corpse";

struct ClassicCorpseState {
    int player_id = 0;
    // The roster identity of the player object that died (ids are reused at once).
    std::uint64_t identity = 0;
    std::int64_t generation = 0;  // the player's replication_generation at death
    std::array<double, 3> position{};
    std::array<double, 3> orientation{};
    bool exploded = false;

    double x() const { return position[0]; }
    double y() const { return position[1]; }
    double z() const { return position[2]; }
};

struct NormalCorpseState {
    int player_id = 0;
    std::uint64_t identity = 0;
    std::int64_t generation = 0;
    double remaining = 0.0;  // seconds before the burst
    bool grave_enabled = false;
    bool exploded = false;
};

class CorpseLifecycle {
  public:
    explicit CorpseLifecycle(KelvarnServer& server);

    /// Right after the KillAction: drops the id's bodies; true (and a classic corpse recorded)
    /// when the active mode shows classic corpses.
    bool on_player_death(Player& player);
    /// Arms the normal corpse; completes it at once when no flight remains.
    std::shared_ptr<NormalCorpseState> schedule_normal_death(Player& player, bool grave_enabled);
    /// Advances jetpack corpse flights by `dt` seconds.
    void tick(double dt);
    /// Whether replication keeps sending the dead player's row (a jetpack corpse in flight).
    bool should_replicate_normal_corpse(int player_id);
    /// The classic corpse of the player's current life, or null (stale states are dropped).
    std::shared_ptr<ClassicCorpseState> get(int player_id);
    /// Whether a joining client must be shown this player's body.
    bool active_for_join(const Player& player);
    /// Every standing classic corpse a shot may hit; empty while corpse explosions are off.
    std::vector<std::shared_ptr<ClassicCorpseState>> iter_hittable();
    /// Bursts one classic corpse once; false when it is stale or already exploded.
    bool explode(const std::shared_ptr<ClassicCorpseState>& state, Player* attacker,
                 bool show_explosion_effect = true);
    /// Before a spawn raises the generation: clears the previous body.
    void before_player_spawn(Player& player);
    /// Drops a departing id's bodies without sending anything.
    void forget_player(int player_id);
    /// Drops every body; with `notify` first removes each unexploded one silently on clients.
    void clear(bool notify = false);
    /// The silent cleanup of a body that burst while the client was loading; true when sent.
    bool send_catchup_state(Connection& connection, Player& player);

  private:
    // The roster's player for a state while it is that player's current life; stale states are
    // dropped.
    Player* current_player(int player_id, std::uint64_t identity, std::int64_t generation) const;
    std::shared_ptr<ClassicCorpseState> current_classic(int player_id);
    std::shared_ptr<NormalCorpseState> current_normal(int player_id);
    // The burst of a normal corpse whose fuse is over: ExplodeCorpse, the blast, the grave.
    void complete(const std::shared_ptr<NormalCorpseState>& state);
    // ExplodeCorpse to every in-game client that knows the player.
    void send_explode(int player_id, bool show_explosion_effect);

    KelvarnServer& server_;
    std::map<int, std::shared_ptr<ClassicCorpseState>> classic_;
    std::map<int, std::shared_ptr<NormalCorpseState>> normal_;
};

}  // namespace kelvarn
