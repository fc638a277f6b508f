#pragma once

// The one authority that places and activates deployables: medpack, dynamite, landmine, C4 and
// its detonation, radar station, machine gun, rocket turret and the disguise. Packet handlers
// decode and call it; bots reach it through their action gateway. Each action answers whether
// it took effect; a refusal changes nothing and sends nothing (an occluded placement is only
// counted). Gameplay thread only; cadence runs on the monotonic clock.

#include <array>
#include <cstdint>
#include <optional>

#include "server/entities/entity_registry.h"

namespace kelvarn {

using DeployPosition = std::array<double, 3>;

class DeployableActionService {
  public:
    explicit DeployableActionService(KelvarnServer& server) : server_(server) {}

    /// The position when every value is finite, at most 1,000,000 in magnitude and within
    /// `max_distance` of the player's position.
    std::optional<DeployPosition> validate_position(const Player& player,
                                                    const DeployPosition& position,
                                                    double max_distance) const;
    /// The solid voxel bearing a placement: the cell or one of up to `search_depth` below it.
    std::optional<EntityCell> find_support_cell(const DeployPosition& position,
                                                int search_depth = 4) const;
    /// The sight gate: a bot passes; a client needs the cell (its support as air) or the
    /// support in sight of a simulated eye, else "placement_occluded" is counted.
    bool placement_visible(const Player& player, const DeployPosition& position,
                           const EntityCell& support_cell) const;

    bool place_medpack(Player& player, const DeployPosition& position, int face = 4);
    bool place_dynamite(Player& player, const DeployPosition& position, int face = 4);
    bool place_landmine(Player& player, const DeployPosition& position);
    bool place_c4(Player& player, const DeployPosition& position, int face);
    /// Sets off every live charge of the player and forgets them all; true when one went off.
    bool detonate_c4(Player& player);
    /// A new station replaces the owner's previous one.
    bool place_radar(Player& player, const DeployPosition& position);
    /// Places or relocates the owner's one gun; refused while any of the owner's guns is
    /// mounted; a relocated gun keeps the lowest health and ammunition of the old ones.
    bool place_machine_gun(Player& player, const DeployPosition& position, double yaw);
    bool place_rocket_turret(Player& player, const DeployPosition& position, double yaw);
    /// `active` false takes a disguise off; true starts one (authorised, not disguised, past
    /// the cadence, stock left).
    bool set_disguise(Player& player, bool active,
                      std::optional<std::int64_t> loop_count = std::nullopt);

  private:
    struct Checked {
        DeployPosition position;
        EntityCell support;
        double now = 0.0;
    };
    // Authorisation, stock and cadence, range, support and sight, in that order.
    std::optional<Checked> check_placement(Player& player, int tool, const DeployPosition& position,
                                           double range, int depth);
    // Places and announces a charge-like entity after its own checks passed.
    MapEntityPtr commit_placement(Player& player, int tool, int type, const Checked& checked,
                                  int face, std::shared_ptr<EntityBehavior> behavior,
                                  double fuse = 0.0);

    KelvarnServer& server_;
};

}  // namespace kelvarn
