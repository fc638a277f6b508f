#pragma once

// The team work that bots of one worker share: project leases that keep two bots of a team off
// the same or overlapping work, a per-team budget of terrain cells that bots may request in a
// ten-second window, and a ring of recent task events for diagnostics. Advisory and local to
// one worker: the server knows nothing of it and never refuses anything on its account. Also
// the order a team task hands the bot controller per decision. Bot worker owner only.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bots/construction/identity.h"
#include "server/bots/construction/schematic_model.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

enum class TaskStage { APPROACH, EXECUTE, CONFIRM, USE };
/// "approach", "execute", "confirm" or "use".
std::string_view to_string(TaskStage stage);

// The one order a team task gives the bot controller for one decision.
struct TacticalOrder {
    std::int64_t task_id = 0;  // 0: no task
    std::string role;
    Vector3 goal;
    std::optional<Vector3> look;
    BotAction action;  // kind NONE: no action
    double arrival_radius = 1.5;
    bool hold = false;
    bool urgent = false;
    int tool_id = -1;
};

struct TeamProject {
    std::int64_t project_id = 0;
    int team = 0;
    std::string kind;
    Identity owner;
    Vector3 position;
    Vector3 lane;
    double created_at = 0.0;
    double expires_at = 0.0;
    TaskStage stage = TaskStage::APPROACH;
    std::map<Identity, double> participants;
    std::vector<schematics::Cell> cells;
    double last_progress_at = 0.0;
    std::vector<Identity> used_by;
};

struct TaskEvent {
    std::string kind;
    std::int64_t task_id = 0;
    std::string reason;
    double at = 0.0;
};

inline constexpr std::size_t MAX_RAMPARTS_PER_TEAM = 8;
inline constexpr std::size_t MAX_PROJECTS_WITH_RAMPARTS = 24;
inline constexpr std::size_t MAX_OTHER_PROJECTS_PER_TEAM = 3;
inline constexpr std::size_t MAX_PROJECTS = 12;
inline constexpr double PROJECT_SPACING = 7.0;
inline constexpr double MUTATION_WINDOW = 10.0;
inline constexpr int MAX_MUTATION_CELLS = 128;
inline constexpr int TEAM_MUTATION_BUDGET = 256;
inline constexpr std::size_t MUTATION_HISTORY = 32;
inline constexpr int MERGED_MUTATION_CELLS = 257;
inline constexpr std::size_t EVENT_RING = 256;

// Per player (id, generation): whether alive and spawned, and the life id.
using ObservedLives = std::map<BotKey, std::pair<bool, std::int64_t>>;

class TeamTasks {
  public:
    /// Drops lapsed and orphaned projects and stale participant claims.
    void expire(double now, const ObservedLives& observed);
    /// Admits the project when the limits allow; false changes nothing.
    bool reserve(const TeamProject& project);
    /// Whether the team may request `cells` more cells now.
    bool allow_mutation(int team, double now, int cells);
    /// Books cells requested by the team at `now`.
    void record_mutation(int team, double now, int cells);
    /// Counts the event kind and appends the event to the ring.
    void event(const std::string& kind, std::int64_t task_id, const std::string& reason,
               double now);

    std::map<std::int64_t, TeamProject> projects;  // reservation order is id order
    std::map<int, double> mischief_ready;
    std::map<int, std::deque<std::pair<double, int>>> mutation_times;
    std::map<std::string, std::int64_t> metrics{{"projects_started", 0}};
    std::deque<TaskEvent> events;
};

}  // namespace kelvarn::bots
