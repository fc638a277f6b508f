#include "server/bots/runtime/horde_coordinator.h"

namespace kelvarn::bots {

int role_code(std::string_view role) {
    for (const auto& entry : ROLE_CODES)
        if (entry.role == role) return entry.code;
    return -1;
}

std::string_view role_name(int code) {
    if (code < 0 || code >= static_cast<int>(ROLE_NAMES.size())) return {};
    return ROLE_NAMES[static_cast<std::size_t>(code)];
}

void HordeCoordinator::reset() {
    previous_targets_.clear();
    progress_.clear();
    metrics = HordeMetrics{};
}

std::map<int, int> HordeCoordinator::assign_targets(const std::vector<HordeMember>&,
                                                    const std::vector<SurvivorTarget>&) {
    return {};
}

std::map<int, HordeOrder> HordeCoordinator::plan(const std::vector<HordeMember>&,
                                                 const std::vector<SurvivorTarget>&,
                                                 const std::map<int, SiegeInfo>&, double,
                                                 const SolidProbe*) {
    return {};
}

int HordeCoordinator::observe_progress(int, const Vector3&, const Vector3&, const GoalKey&,
                                       double) {
    return 0;
}

HordeOrder HordeCoordinator::escalate(HordeOrder order, const HordeMember&, const SurvivorTarget&,
                                      int, const SolidProbe*) const {
    return order;
}

std::optional<Vector3> standable_near(const SolidProbe*, const Vector3& point, int, int) {
    return point;
}

int pile_count(const Vector3&, const std::vector<Vector3>&) {
    return 0;
}

Vector3 dig_stand_spot(const SolidProbe*, const VoxelCoordinate& site, int floor_z,
                       const std::optional<Vector3>&) {
    return {site.x + 0.5, site.y + 0.5, floor_z - PLAYER_SUPPORT_OFFSET};
}

std::vector<VoxelCoordinate> tunnel_cells(const SolidProbe*, const Vector3&, const Vector3&,
                                          double) {
    return {};
}

}  // namespace kelvarn::bots
