#pragma once

// The best-first search both legacy route searches run over standing nodes: a priority queue of
// (cost + score, push sequence, node), so equal priorities leave in push order; popped nodes are
// not closed, so a node reached again more cheaply is expanded again; the search ends at a goal
// node, an empty frontier or once more than `max_discovered` nodes are known, and answers with
// the path to the goal or else to the node of the lowest score it popped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <tuple>
#include <vector>

#include "server/bots/legacy/voxel_terrain.h"

namespace kelvarn::bots::legacy {

// (neighbour, affordance of the edge, edge cost).
using NodeEdge = std::tuple<StandingNode, MovementAffordance, double>;

struct BoundedPath {
    // From the start node to the goal or best node.
    std::vector<StandingNode> nodes;
    // The affordance of the edge reaching each node; WALK for the start.
    std::vector<MovementAffordance> affordances;
    bool reached_goal = false;
};

/// `score(node)` ranks nodes toward the goal (also the search's heuristic), `is_goal(node)` ends
/// the search, `edges(node, is_start)` lists the edges leaving a node.
template <typename Score, typename IsGoal, typename Edges>
BoundedPath bounded_best_first(const StandingNode& start, std::size_t max_discovered,
                               const Score& score, const IsGoal& is_goal, const Edges& edges) {
    struct Record {
        StandingNode parent;
        bool has_parent = false;
        MovementAffordance affordance = MovementAffordance::WALK;
        double cost = 0.0;
    };
    using Entry = std::tuple<double, std::uint64_t, StandingNode>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> frontier;
    std::map<StandingNode, Record> records;
    std::uint64_t sequence = 0;
    frontier.emplace(0.0, sequence++, start);
    records[start] = Record{};
    StandingNode best = start;
    double best_score = score(start);
    bool reached = false;

    while (!frontier.empty() && records.size() <= max_discovered) {
        const StandingNode node = std::get<2>(frontier.top());
        frontier.pop();
        const double node_score = score(node);
        if (node_score < best_score) {
            best = node;
            best_score = node_score;
        }
        if (is_goal(node)) {
            best = node;
            reached = true;
            break;
        }
        const double cost = records.at(node).cost;
        for (const auto& [next, affordance, edge_cost] : edges(node, node == start)) {
            const double total = cost + edge_cost;
            const auto known = records.find(next);
            if (known != records.end() && total >= known->second.cost) continue;
            records[next] = Record{node, true, affordance, total};
            frontier.emplace(total + score(next), sequence++, next);
        }
    }

    BoundedPath path;
    path.reached_goal = reached;
    for (StandingNode at = best;;) {
        const Record& record = records.at(at);
        path.nodes.push_back(at);
        path.affordances.push_back(record.affordance);
        if (!record.has_parent) break;
        at = record.parent;
    }
    std::reverse(path.nodes.begin(), path.nodes.end());
    std::reverse(path.affordances.begin(), path.affordances.end());
    return path;
}

}  // namespace kelvarn::bots::legacy
