/*
 * Admits, ages out and records shared bot work in plain containers, with the time passed in by the
 * caller. Lapsed projects still count against the limits in reserve until expire removes them, so
 * expire has to run first. The terrain budget takes two calls: allow_mutation only answers, and
 * record_mutation books the cells without checking them.
 */
#include "server/bots/construction/team_tasks.h"

#include "server/bots/construction/points.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvarn::bots {

namespace {}  // namespace

std::string_view to_string(TaskStage stage) {
    switch (stage) {
        case TaskStage::APPROACH:
            return "approach";
        case TaskStage::EXECUTE:
            return "execute";
        case TaskStage::CONFIRM:
            return "confirm";
        case TaskStage::USE:
            return "use";
    }
    return "approach";
}

void TeamTasks::expire(double now, const ObservedLives& observed) {
    for (auto it = projects.begin(); it != projects.end();) {
        TeamProject& project = it->second;
        auto owner = observed.find({project.owner.player_id, project.owner.generation});
        // A player missing from the observations is not orphaned; that project stays until its
        // expiry time. A known player loses it when not alive and spawned, or when the life id has
        // changed.
        const bool orphaned =
            owner != observed.end() &&
            (!owner->second.first || owner->second.second != project.owner.life_id);
        if (now >= project.expires_at || orphaned) {
            it = projects.erase(it);
            continue;
        }
        std::erase_if(project.participants, [&](const auto& entry) {
            // A participant's claim ends at its stored time, so one equal to now is already stale.
            if (!(entry.second > now)) return true;
            auto seen = observed.find({entry.first.player_id, entry.first.generation});
            return seen != observed.end() &&
                   (!seen->second.first || seen->second.second != entry.first.life_id);
        });
        ++it;
    }
}

bool TeamTasks::reserve(const TeamProject& project) {
    // Ramparts conflict by shared cells, other kinds by distance. A new rampart is refused if its
    // owner holds any project in the team, while other kinds skip existing ramparts in this loop.
    const bool rampart = project.kind == "rampart";
    std::size_t ramparts = 0;
    std::size_t others = 0;
    for (const auto& [id, existing] : projects) {
        if (existing.team != project.team) continue;
        const bool other_rampart = existing.kind == "rampart";
        if (rampart) {
            if (existing.owner == project.owner) return false;
            if (other_rampart) {
                ++ramparts;
                const std::set<schematics::Cell> cells(existing.cells.begin(),
                                                       existing.cells.end());
                for (const auto& cell : project.cells)
                    if (cells.contains(cell)) return false;
            }
        } else if (!other_rampart) {
            ++others;
            if (existing.owner == project.owner) return false;
            if (distance(existing.position, project.position) < PROJECT_SPACING) return false;
        }
    }
    // The table size counts all teams and kinds: with 12 projects stored, another kind is refused
    // but a rampart can still enter, up to 24.
    if (rampart &&
        (ramparts >= MAX_RAMPARTS_PER_TEAM || projects.size() >= MAX_PROJECTS_WITH_RAMPARTS))
        return false;
    if (!rampart && (others >= MAX_OTHER_PROJECTS_PER_TEAM || projects.size() >= MAX_PROJECTS))
        return false;
    projects[project.project_id] = project;
    ++metrics["projects_started"];
    return true;
}

bool TeamTasks::allow_mutation(int team, double now, int cells) {
    auto& history = mutation_times[team];
    while (!history.empty() && now - history.front().first >= MUTATION_WINDOW) history.pop_front();
    if (cells < 1 || cells > MAX_MUTATION_CELLS) return false;
    int total = cells;
    for (const auto& [at, count] : history) total += count;
    return total <= TEAM_MUTATION_BUDGET;
}

void TeamTasks::record_mutation(int team, double now, int cells) {
    auto& history = mutation_times[team];
    if (history.size() >= MUTATION_HISTORY) {
        // A full history merges into its newest entry, restamped to now. The cap is one above the
        // budget: 200 + 100 becomes 257, which blocks further requests until that entry ages out.
        cells = std::min(MERGED_MUTATION_CELLS, history.back().second + cells);
        history.pop_back();
    }
    history.push_back({now, cells});
}

void TeamTasks::event(const std::string& kind, std::int64_t task_id, const std::string& reason,
                      double now) {
    ++metrics[kind];
    events.push_back({kind, task_id, reason, now});
    while (events.size() > EVENT_RING) events.pop_front();
}

}  // namespace kelvarn::bots
