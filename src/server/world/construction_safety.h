#pragma once

// A cheap gate in front of construction: before a bot places blocks and before a non-editor
// prefab is queued, the footprint is checked (living bodies, spawn and objective zones, other
// builders' reservations and teammates' routes, sealing a teammate in) and reserved for a short
// time, so two builders never claim the same cells while their actions are in flight. The
// service never changes the map. Its body-overlap test also serves the commit of every block
// build, block line and prefab.
//
// Gameplay thread only. Expiry is lazy.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvarn {

class KelvarnServer;

using ConstructionCell = std::array<int, 3>;  // x, y, z

inline constexpr std::size_t MAX_CONSTRUCTION_RESERVATIONS = 256;
inline constexpr std::size_t MAX_RESERVATION_CELLS = 2048;
inline constexpr double CONSTRUCTION_RESERVATION_TTL = 1.5;
inline constexpr double PATH_RESERVATION_TTL = 0.6;
inline constexpr double MIN_RESERVATION_TTL = 0.05;

struct ConstructionReservation {
    std::int64_t token = 0;
    int owner_id = 0;
    int team = 0;
    std::set<ConstructionCell> cells;
    double expires_at = 0.0;  // seconds on the service's clock
    std::string kind;         // "construction" or "path"
};

class ConstructionSafetyService {
  public:
    using Clock = std::function<double()>;

    /// `clock` defaults to monotonic seconds.
    explicit ConstructionSafetyService(KelvarnServer& server, Clock clock = {});

    /// (token, "") on success, (none, reason) on refusal.
    std::pair<std::optional<std::int64_t>, std::string> reserve_construction(
        int owner_id, int team, const std::vector<ConstructionCell>& cells,
        double ttl = CONSTRUCTION_RESERVATION_TTL);
    /// The owner's new movement corridor (the previous one released); none when the
    /// footprint is empty or invalid or the store is full.
    std::optional<std::int64_t> reserve_path(int owner_id, int team,
                                             const std::vector<ConstructionCell>& cells,
                                             double ttl = PATH_RESERVATION_TTL);
    /// Releases a reservation; none or an unknown token does nothing.
    void release(std::optional<std::int64_t> token);
    /// The first reason the footprint is refused, empty when acceptable.
    std::string rejection_reason(int owner_id, int team,
                                 const std::vector<ConstructionCell>& cells);
    /// True when a cell lies in a living, spawned player's body.
    bool _overlaps_living_player(const std::set<ConstructionCell>& cells) const;
    /// The number of unexpired reservations.
    std::size_t active_count();
    /// Drops every reservation (round reset).
    void clear();

    /// The footprint as a set, empty when any entry is out of range or it is oversized.
    static std::set<ConstructionCell> normalise(const std::vector<ConstructionCell>& cells);

  private:
    using Store = std::map<std::int64_t, ConstructionReservation>;

    std::optional<std::int64_t> store(int owner_id, int team, std::set<ConstructionCell> cells,
                                      double ttl, const char* kind);
    void forget(Store::iterator it);
    void drop_expired();
    bool is_protected(const ConstructionCell& cell) const;
    bool seals_teammate(int team, const std::set<ConstructionCell>& footprint) const;

    KelvarnServer& server_;
    Clock clock_;
    std::int64_t next_token_ = 1;
    Store reservations_;
    std::map<int, std::int64_t> path_tokens_;
};

}  // namespace kelvarn
