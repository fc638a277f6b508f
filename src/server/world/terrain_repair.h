#pragma once

// Re-asserts the canonical state of single voxels to clients already playing, where ordinary
// reliable gameplay packets cannot guarantee convergence. Two lanes: prediction repairs (cells
// of an edit a client predicted and the server refused or cancelled; never an accepted edit)
// and collapse confirmations (cells an unsupported-chunk collapse removed, sent later as exact
// non-collapsing removals so a client whose topology diverged ends with air too). Nothing is
// stored but the cell and its due tick: every packet is encoded from the canonical map when it
// is sent, so a later edit is never overwritten by stale queued data.
//
// Gameplay thread only.

#include <array>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "server/world/world_manager.h"

namespace kelvarn {

class KelvarnServer;

using RepairCell = std::array<int, 3>;  // x, y, z
using PacketBytes = std::vector<std::uint8_t>;

inline constexpr float TERRAIN_REMOVAL_DAMAGE = 31.75f;

class TerrainRepairService {
  public:
    explicit TerrainRepairService(KelvarnServer& server);

    /// Queues prediction repairs, restarting the quiet delay of a cell already queued.
    void record_cells(const std::vector<RepairCell>& cells);
    /// Queues collapse confirmations in surface-first order.
    void record_collapse_cells(const std::vector<RepairCell>& cells);
    /// Sends at most one bounded batch on a send tick; the number of cells sent.
    std::size_t tick();
    /// Every packet that brings any client's copy of the cell to the canonical map.
    std::vector<PacketBytes> canonical_packets(const RepairCell& cell, int actor_id) const;
    /// The one-cell packet: BlockBuildColored for a solid cell, an exact removal for air.
    PacketBytes canonical_packet(const RepairCell& cell, int actor_id) const;
    /// canonical_packets after the first: the paint and the health, which name no recipient.
    std::vector<PacketBytes> recipient_free_packets(const RepairCell& cell) const;
    /// BlockManagerState rows of the cell, then its shade pins when damaged.
    std::vector<PacketBytes> canonical_health_packets(const RepairCell& cell) const;
    /// Entries of both queues.
    std::size_t pending_count() const;
    /// Empties both queues (a map or mode change).
    void reset();
    /// The prediction repairs waiting, oldest first, with their due ticks.
    const world::CellLedger<std::int64_t>::Entries& prediction_entries() const {
        return prediction_.entries();
    }
    /// The collapse confirmations waiting, in send order, with their due ticks.
    const world::CellLedger<std::int64_t>::Entries& collapse_entries() const {
        return collapse_.entries();
    }

    /// The cells in surface-first order: the outer shell of the set first, each shell sorted.
    static std::vector<RepairCell> surface_first_order(const std::vector<RepairCell>& cells);

  private:
    void append_recipient_free_packets(const RepairCell& cell,
                                       std::vector<PacketBytes>& packets) const;
    void append_health_packets(const RepairCell& cell, std::vector<PacketBytes>& packets) const;
    bool solid(const world::Cell& cell) const;
    void enforce_bound();
    void raise_peak();

    KelvarnServer& server_;
    world::CellLedger<std::int64_t> prediction_;  // cell -> due tick, oldest first
    world::CellLedger<std::int64_t> collapse_;
};

}  // namespace kelvarn
