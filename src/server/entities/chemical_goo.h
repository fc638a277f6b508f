#pragma once

// Chemical goo: patches on the exposed voxels around a chemical bomb's impact that dissolve
// their voxel slowly and hurt players only while they touch them. No spread, no after-burn.
// Every timer is wall-clock seconds. Gameplay thread only.

#include <map>
#include <optional>
#include <vector>

#include "server/entities/entity_registry.h"

namespace kelvarn {

inline constexpr std::size_t MAX_GOO_PER_BOMB = 48;
inline constexpr std::size_t MAX_ACTIVE_GOO = 192;
inline constexpr int CHEMICAL_BOMB_BLOCK_DAMAGE_TYPE = 43;
inline constexpr int GOO_HP_DAMAGE_TYPE = 3;

struct _Goo {
    MapEntityPtr entity;
    EntityCell block{};
    int owner_id = 0;
    double expires_at = 0.0;
    double next_block_damage = 0.0;
};

struct _GooContact {
    int owner_id = 0;
    double next_damage = 0.0;
    double fractional_damage = 0.0;
};

class ChemicalGooController {
  public:
    explicit ChemicalGooController(KelvarnServer& server) : server_(server) {}

    /// Coats up to 48 exposed voxels of one impact, nearest first; the ids created.
    std::vector<int> splash(double x, double y, double z, Player* owner,
                            std::optional<double> now = std::nullopt);
    /// Coats one voxel, evicting the patch closest to expiry at the cap; its id, or none.
    std::optional<int> coat_block(const EntityCell& block, const Player& owner,
                                  std::optional<double> now = std::nullopt,
                                  std::optional<double> lifespan = std::nullopt);
    /// The owner of the first live patch the player's hull touches.
    std::optional<int> touching_owner(const Player& player) const;
    /// Patches, then contacts; nothing at all without either.
    void update(std::optional<double> now = std::nullopt);
    /// Forgets every patch and contact; every player's `touching_goo` goes false.
    void clear();
    /// Removes the player's patches and ends every contact of or caused by the player.
    void forget_player(int player_id);

    const std::map<int, _Goo>& goo() const { return goo_; }
    const std::map<int, _GooContact>& contacts() const { return contacts_; }

  private:
    void remove_patch(int entity_id);
    void end_contact(int player_id);

    KelvarnServer& server_;
    std::map<int, _Goo> goo_;
    std::map<EntityCell, int> goo_by_block_;
    std::map<int, _GooContact> contacts_;
};

}  // namespace kelvarn
