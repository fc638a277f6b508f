#pragma once

// Where an authored schematic is built, and the bots that build it together. The site finder
// fits a schematic near a point in one of four orientations, away from protected points,
// reserved cells and living bodies, and plans it; the registry starts sites within budgets and
// cooldowns, leases each builder one plan step at a time with its own stand, records results and
// completes or abandons sites by fixed rules. The world is only read; every block still goes
// through the server. One registry per cooperative coordinator, on the bot worker owner only.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/bots/construction/build_planner.h"
#include "server/bots/construction/identity.h"
#include "server/bots/construction/schematic_model.h"

namespace kelvarn::bots::schematics {

inline constexpr std::size_t MAX_SITES = 8;
inline constexpr std::size_t MAX_ACTIVE_PER_TEAM = 3;
inline constexpr double OPTIONAL_TEAM_COOLDOWN = 45.0;
inline constexpr double SITE_SEPARATION = 10.0;
inline constexpr double SITE_IDLE_TIMEOUT = 45.0;
inline constexpr double STEP_CLAIM_SECONDS = 9.0;
inline constexpr double STEP_BACKOFF = 3.0;
inline constexpr int STEP_MAX_FAILURES = 5;
inline constexpr int SITE_MAX_FAILURES = 16;
inline constexpr double UNDER_FIRE_WINDOW = 15.0;
inline constexpr std::size_t UNDER_FIRE_LIMIT = 4;
inline constexpr int MAX_SITE_CANDIDATES = 12;
inline constexpr int MAX_PLANNED_CANDIDATES = 2;
inline constexpr double BUILDER_RADIUS = 28.0;
inline constexpr std::size_t SITE_HISTORY_LIMIT = 64;
inline constexpr std::size_t SITE_FIRE_RING = 16;

struct SiteChoice {
    Placement placement;
    BuildPlan plan;
};

struct StepClaim {
    Identity builder;
    double until = 0.0;
    Node stand{};
};

using StatusMap = nlohmann::ordered_json;

struct SchematicSite {
    int site_id = 0;
    int team = 0;
    BuildPlan plan;
    std::string purpose;
    Identity owner;
    double created_at = 0.0;
    double expires_at = 0.0;
    double priority = 0.8;
    std::string requester;
    std::set<int> builders_allowed;
    std::optional<Identity> occupant;
    int max_builders = 3;
    std::optional<Region> region;
    std::map<int, StepClaim> claims;
    std::map<int, double> backoff;
    std::map<int, int> failures;
    std::set<int> skipped;
    std::set<int> done;
    std::map<Identity, double> builders;
    int lines_built = 0;
    int singles_built = 0;
    int line_cells = 0;
    int single_cells = 0;
    std::map<int, int> cells_by_builder;
    std::deque<double> under_fire;
    double progress_at = 0.0;
    double completed_at = 0.0;
    std::string abandoned;
    int total_failures = 0;

    const std::string& name() const { return plan.placement.name(); }
    bool active() const { return abandoned.empty() && completed_at == 0.0; }
    Vector3 centre() const;
    /// The cells to build and the keep-clear cells.
    std::set<Cell> cells() const;
    StatusMap status(const SolidFn* solid = nullptr) const;
};

/// Every offset of the square of that radius, nearest first.
std::vector<Column> _spiral(int radius);
/// The support level of the ground near a body height, or none.
std::optional<int> ground_under(const SolidFn& solid, int x, int y, double near_z, int span = 3);
/// The floor columns inside the walls where the occupant may stand while building.
std::set<Column> interior_columns(const Placement& placement);

struct SiteSearch {
    bool exact = false;
    bool any_rotation = true;
    std::vector<std::pair<Vector3, double>> keep_away;
    std::set<Cell> reserved;
    std::vector<Vector3> bodies;
    std::optional<Vector3> occupant_body;
    int max_candidates = MAX_SITE_CANDIDATES;
    int seed = 0;
};

std::optional<SiteChoice> find_schematic_site(const SolidFn& solid, const SchematicPtr& schematic,
                                              const Vector3& centre,
                                              std::pair<double, double> facing = {1.0, 0.0},
                                              const SiteSearch& search = {});

struct CreateOptions {
    double ttl = 120.0;
    double priority = 0.8;
    std::string requester;
    std::set<int> builders_allowed;
    std::optional<Identity> occupant;
    bool optional = true;
};

struct RequestOptions {
    std::pair<double, double> facing{1.0, 0.0};
    std::optional<int> rotation;
    bool exact = true;
    std::string purpose;
    std::string requester = "strategy";
    std::set<int> builders;
    double priority = 0.95;
    double ttl = 90.0;
    Identity owner{-1, -1, -1};
};

// What `request` builds: a catalogue name, a schematic or a ready placement.
using SchematicSource = std::variant<std::string, SchematicPtr, Placement>;

struct ClaimResult {
    BuildStep step;
    Node stand{};
};

class SchematicSites {
  public:
    SchematicSites() = default;

    int optional_started(int team) const;
    std::vector<SchematicSite*> active_sites(int team);
    bool can_start(int team, double now, bool optional = true,
                   const std::optional<Vector3>& position = std::nullopt) const;
    /// The new site, or null when the plan is not feasible or the budgets refuse.
    SchematicSite* create(int team, const BuildPlan& plan, const std::string& purpose,
                          const Identity& owner, double now, const CreateOptions& options = {});
    /// Plans and registers a requested site without the optional cooldown; null on refusal.
    SchematicSite* request(const SolidFn& solid, int team, const SchematicSource& source,
                           const Vector3& anchor, double now, const RequestOptions& options = {});
    void cancel(int site_id, const std::string& reason = "cancelled");
    std::set<Cell> reserved_cells(int team, int exclude = -1) const;
    /// Marks built steps, drops stale claims and builders, completes or abandons sites.
    void refresh(const SolidFn& solid, double now,
                 const std::map<BotKey, std::int64_t>* alive = nullptr);
    void forget(const BotKey& bot);
    void forget(const Identity& builder) { forget(BotKey{builder.player_id, builder.generation}); }
    SchematicSite* site_for(int team, int player_id, const Vector3& position,
                            bool requested_only = false);
    std::optional<ClaimResult> claim(SchematicSite& site, const Identity& builder,
                                     const Vector3& position, const SolidFn& solid, double now,
                                     const std::vector<Vector3>& others = {},
                                     bool prefer_inside = false, int seed = 0);
    void extend_claim(SchematicSite& site, int index, const Identity& builder, double now);
    void release(SchematicSite& site, int index, const Identity& builder);
    void step_built(SchematicSite& site, int index, const Identity& builder, int placed,
                    double now);
    void step_failed(SchematicSite& site, int index, const Identity& builder,
                     const std::string& reason, double now);
    bool under_fire(SchematicSite& site, double now);

    SchematicSite* find(int site_id);

    std::map<int, SchematicSite> sites;  // by id; ids grow, so this is creation order
    int next_id = 1;
    std::map<int, double> team_ready;
    std::map<std::string, std::int64_t> metrics;
    std::deque<StatusMap> history;
    std::map<int, int> optional_counts;

  private:
    void abandon(SchematicSite& site, const std::string& reason);
    void count(const std::string& key, std::int64_t by = 1) { metrics[key] += by; }
    void remember(const SchematicSite& site, const std::string& outcome, double at);
};

}  // namespace kelvarn::bots::schematics
