#pragma once

// Chemical goo: patches on the exposed voxels around a chemical bomb's impact that dissolve
// their voxel slowly and hurt players only while they touch them. No spread, no after-burn.
// Every timer is wall-clock seconds. Gameplay thread only.
//
// A splash's patches share one clock, so all of them fall due in the same tick, and each due
// action sends to every connection: a Damage as the voxel dissolves, a DestroyEntity at
// expiry, a DestroyEntity and a CreateEntity as the patch moves down. A tick takes actions up
// to a budget of those sends; the rest wait for the next ticks in the order unbounded ticks
// would take them, each dated by the tick it fell due, so the same packets go out in the same
// order, a few ticks late, and every timer runs as if nothing had waited.

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "server/entities/entity_registry.h"

namespace kelvarn {

inline constexpr std::size_t MAX_GOO_PER_BOMB = 48;
inline constexpr std::size_t MAX_ACTIVE_GOO = 192;
inline constexpr int CHEMICAL_BOMB_BLOCK_DAMAGE_TYPE = 43;
inline constexpr int GOO_HP_DAMAGE_TYPE = 3;
// What one tick's due patch actions may cost, in Damage packets sent to one connection: a
// Damage to every connection costs one each, a DestroyEntity two, a CreateEntity with its
// placement three. A tick always affords GOO_MIN_ACTION_COST_PER_TICK.
inline constexpr std::size_t GOO_SENDS_PER_TICK = 2048;
inline constexpr std::size_t GOO_MIN_ACTION_COST_PER_TICK = 8;

struct _Goo {
    MapEntityPtr entity;
    EntityCell block{};
    int owner_id = 0;
    double expires_at = 0.0;
    double next_block_damage = 0.0;
    // The tick time its waiting action fell due; none while nothing waits.
    std::optional<double> due_since;
    // Expired or on a voxel that went, waiting for its removal: no longer live.
    bool departing = false;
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
    /// Sets what a tick's patch actions may cost (GOO_SENDS_PER_TICK).
    void set_sends_per_tick(std::size_t sends) { sends_per_tick_ = sends; }
    /// Patch actions still waiting for a later tick.
    std::size_t waiting_actions() const;

  private:
    // What a tick's actions may cost with the server's connections, in Damage broadcasts.
    std::size_t budget_per_tick() const;
    // Takes the patch's waiting action as of the tick it fell due; what it cost.
    std::size_t act(int entity_id);
    // Whether a live patch coats the voxel; a departing one there is removed first.
    bool coated(const EntityCell& block);
    // The first update time after `time` (or at it), else the last update's.
    double first_tick_after(double time, bool or_at = false) const;
    void remove_patch(int entity_id);
    void end_contact(int player_id);

    KelvarnServer& server_;
    std::map<int, _Goo> goo_;
    std::map<EntityCell, int> goo_by_block_;
    std::map<int, _GooContact> contacts_;
    std::size_t sends_per_tick_ = GOO_SENDS_PER_TICK;
    // The time of the last update: what a waiting action has lived to see.
    double tick_now_ = 0.0;
    // The recent update times, ascending.
    std::deque<double> ticks_;
    // Scratch of update's pass, kept so that a tick allocates nothing: (due time, patch id).
    std::vector<std::pair<double, int>> order_;
};

}  // namespace kelvarn
