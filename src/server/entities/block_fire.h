#pragma once

// Molotov block fire: visible fire patches on exposed voxels around an impact that damage
// their voxel, make one spread attempt each from a budget shared by the impact, drop onto the
// voxel below when theirs burns away, and set nearby players alight for up to ten seconds.
// Every timer is wall-clock seconds. Gameplay thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "server/entities/entity_registry.h"

namespace kelvarn {

// The most fires alive at once.
inline constexpr std::size_t MAX_ACTIVE_BLOCK_FIRES = 96;

struct _BlockFire {
    MapEntityPtr entity;
    EntityCell block{};
    int owner_id = 0;
    double expires_at = 0.0;
    double next_character_damage = 0.0;
    double next_block_damage = 0.0;
    double next_spread = 0.0;
    int cluster_id = 0;
    bool spread_pending = true;
};

// One impact's fires and its shared spread budget.
struct _FireCluster {
    int cluster_id = 0;
    int spreads_left = 5;
    int members = 0;
};

struct _BurningPlayer {
    int owner_id = 0;
    double expires_at = 0.0;
    double next_damage = 0.0;
    double fractional_damage = 0.0;
};

// Options of one lit voxel beyond its voxel, owner and time.
struct IgniteOptions {
    std::optional<int> cluster_id;
    bool allow_evict = true;
    std::optional<double> lifespan;  // seconds, at least 0.05; BLOCKFIRE_MAX_LIFESPAN without
    bool keep_spread = true;
};

class FireController {
  public:
    // Draws one number in [0, 1).
    using Random = std::function<double()>;
    explicit FireController(KelvarnServer& server, Random random = {});

    /// Lights up to five exposed voxels around a Molotov impact, nearest first; the ids lit.
    std::vector<int> ignite_impact(double x, double y, double z, Player* owner,
                                   std::optional<double> now = std::nullopt);
    /// Lights one voxel; the fire's entity id, or none.
    std::optional<int> ignite_block(const EntityCell& block, const Player& owner, double now,
                                    const IgniteOptions& options = {});
    /// Sets the player alight (or extends the burn) with the owner's fire.
    void ignite_player(Player& player, int owner_id, double now);
    void extinguish_player(int player_id);
    /// Block fires first, then burning players.
    void update(std::optional<double> now = std::nullopt);
    /// Forgets every fire, cluster and burn; every player's `on_fire` goes false.
    void clear();
    /// Removes the player's fires and ends every burn on or caused by the player.
    void forget_player(int player_id);

    const std::map<int, _BlockFire>& block_fires() const { return block_fires_; }
    const std::map<int, _BurningPlayer>& burning_players() const { return burning_players_; }
    const std::map<int, _FireCluster>& clusters() const { return clusters_; }

  private:
    void remove_fire(int entity_id);
    void update_fire(int entity_id, double now);
    void spread_from(const _BlockFire& fire, const Player& owner, double now);
    void reach_players(const _BlockFire& fire, double now);

    KelvarnServer& server_;
    Random random_;
    std::map<int, _BlockFire> block_fires_;
    std::map<EntityCell, int> fire_by_block_;
    std::map<int, _FireCluster> clusters_;
    int next_cluster_id_ = 1;
    std::map<int, _BurningPlayer> burning_players_;
};

}  // namespace kelvarn
