/*
 * Finds out whether a player's perch can be reached on foot and which cells to dig away so that it
 * falls. support_cells gives the cells underfoot; IsolationJob floods the walkable floor from
 * them, and CollapseJob computes a minimum cut between them and the ground by maximum flow. Both
 * jobs do a bounded slice of work per step() and have a final result once it returns true;
 * isolation and plan_collapse run them to the end in one call. Throughout, z grows downward, so z
 * - 1 is the cell above.
 */
#include "server/bots/runtime/collapse_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kelvarn::bots {

namespace {

using Cell = VoxelCoordinate;

// Cells handled in one step() by the isolation flood and by the explore and capacity phases of a
// collapse plan. A larger budget means fewer but longer calls.
constexpr int WORK_PER_YIELD = 24;
constexpr int SYMMETRY_PER_YIELD = 96;
constexpr int SEARCH_PER_YIELD = 192;
// The deepest level that the floor searches look at; a column with nothing solid down to here has
// no floor.
constexpr int BASE_Z = 239;

// The products are taken in size_t, where overflow wraps and a negative coordinate converts in a
// defined way, so neighbours just outside the map can be hashed too.
struct CellHash {
    std::size_t operator()(const Cell& c) const {
        return (static_cast<std::size_t>(c.x) * 73856093u) ^
               (static_cast<std::size_t>(c.y) * 19349663u) ^
               (static_cast<std::size_t>(c.z) * 83492791u);
    }
};

// The cells that share a face or an edge with the centre: of the 27 in the cube, the centre itself
// and the 8 corners are left out. Falling and cutting both use this set, so they agree on what
// holds together.
const std::array<Cell, 18>& neighbors_18() {
    static const std::array<Cell, 18> offsets = [] {
        std::array<Cell, 18> out{};
        std::size_t n = 0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const int nonzero = (dx != 0) + (dy != 0) + (dz != 0);
                    if (nonzero == 1 || nonzero == 2) out[n++] = {dx, dy, dz};
                }
        return out;
    }();
    return offsets;
}

constexpr std::array<Cell, 6> FACES{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
constexpr std::array<std::pair<int, int>, 4> CARDINALS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

bool in_map(int x, int y) {
    return x >= 0 && y >= 0 && x < COLLAPSE_MAP_SIZE && y < COLLAPSE_MAP_SIZE;
}

// A floor cell needs two free cells above it for the player's body.
bool standable(const SolidProbe& solid, int x, int y, int z) {
    return in_map(x, y) && solid(x, y, z) && !solid(x, y, z - 1) && !solid(x, y, z - 2);
}

Cell add(const Cell& a, const Cell& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

int chebyshev(const Cell& a, const Cell& b) {
    return std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)});
}

// The starting level counts as well: from z 236 with depth 4 it tests 236 to 239, where BASE_Z
// ends the scan.
std::optional<int> floor_below(const SolidProbe& solid, int x, int y, int z, int depth) {
    for (int level = z; level <= std::min(z + depth, BASE_Z); ++level)
        if (solid(x, y, level)) return level;
    return std::nullopt;
}

}  // namespace

// Rounds to the nearest level; under the default rounding mode an exact half goes to the even
// number, so a sum of 100.5 gives 100 and 101.5 gives 102.
int support_level(double z) {
    return static_cast<int>(std::nearbyint(z + PLAYER_SUPPORT_OFFSET));
}

std::vector<VoxelCoordinate> support_cells(const SolidProbe& solid, const Vector3& position) {
    const int expected = support_level(position.z);
    std::vector<std::pair<int, int>> columns;
    for (const double dx : {-0.45, 0.45})
        for (const double dy : {-0.45, 0.45}) {
            const std::pair<int, int> column{static_cast<int>(std::floor(position.x + dx)),
                                             static_cast<int>(std::floor(position.y + dy))};
            if (std::find(columns.begin(), columns.end(), column) == columns.end())
                columns.push_back(column);
        }
    std::sort(columns.begin(), columns.end());
    // Tries the expected level, one below, one above, then two and three below. The first level
    // with a solid cell wins, so the cells returned share one z, and IsolationJob relies on that
    // when it reads the level from the first.
    for (const int level : {expected, expected + 1, expected - 1, expected + 2, expected + 3}) {
        if (level < 0 || level > BASE_Z) continue;
        std::vector<VoxelCoordinate> out;
        for (const auto& [x, y] : columns)
            if (in_map(x, y) && solid(x, y, level)) out.push_back({x, y, level});
        if (!out.empty()) return out;
    }
    return {};
}

// Prices one cell by how the infected could get at it: 1 from a floor at most one level below it,
// 2 from a floor within claw reach, UNREACHABLE_COST otherwise. Cells below the ground level get
// UNBOUNDED_CAPACITY, so a cut does not pass through them.
std::int64_t dig_cost(const SolidProbe& solid, const VoxelCoordinate& cell,
                      std::optional<int> ground_floor_z) {
    if (cell.z > COLLAPSE_GROUND_Z) return UNBOUNDED_CAPACITY;
    std::int64_t cost = UNREACHABLE_COST;
    for (const Cell& face : FACES) {
        const Cell n = add(cell, face);
        if (!in_map(n.x, n.y) || n.z < 0 || solid(n.x, n.y, n.z)) continue;
        const std::optional<int> floor = floor_below(solid, n.x, n.y, n.z, 4);
        // With a ground floor at 110, a floor at 107 is skipped, while one at 108 still counts.
        if (!floor) continue;
        // A floor of the raised structure itself is no place the infected can reach.
        if (ground_floor_z && *floor < *ground_floor_z - 2) continue;
        // How far the cell lies above that floor: a cell at 100 beside a floor at 101 has height 1
        // and costs 1. A cell open from above finds itself as the floor, so its height is 0.
        const int height = *floor - cell.z;
        if (height > CLAW_REACH) continue;
        if (height <= 1) return 1;
        // The loop goes on, because a later face may still offer the cheaper price of 1.
        cost = 2;
    }
    // A cell without a usable open face, such as a buried one, still costs 2 near the ground
    // floor: with that floor at 110, this covers z 108 to 111.
    if (cost == UNREACHABLE_COST && ground_floor_z) {
        const int below = *ground_floor_z - cell.z;
        if (below >= -1 && below <= 2) return 2;
    }
    return cost;
}

// Estimates the level the horde stands on. Hunters within the horizontal radius decide it by their
// median; without them, the terrain around the position is sampled.
int horde_floor(const SolidProbe& solid, const Vector3& position,
                const std::vector<Vector3>& hunters, double radius) {
    std::vector<int> levels;
    for (const Vector3& hunter : hunters)
        if (std::hypot(hunter.x - position.x, hunter.y - position.y) <= radius)
            levels.push_back(support_level(hunter.z));
    if (!levels.empty()) {
        std::sort(levels.begin(), levels.end());
        // With an even count this is the deeper of the two middle levels: 100 and 104 give 104.
        return levels[levels.size() / 2];
    }
    const int s = support_level(position.z);
    std::vector<int> samples;
    // Eight directions on two rings give up to 16 columns, each read from the player's own level
    // downward. Points off the map are dropped, and a column with nothing solid counts as BASE_Z.
    for (const double r : {6.0, 10.0})
        for (int k = 0; k < 8; ++k) {
            const double angle = k * M_PI / 4.0;
            const int x = static_cast<int>(std::floor(position.x + r * std::cos(angle)));
            const int y = static_cast<int>(std::floor(position.y + r * std::sin(angle)));
            if (!in_map(x, y)) continue;
            int sample = BASE_Z;
            for (int z = std::max(0, s); z <= BASE_Z; ++z)
                if (solid(x, y, z)) {
                    sample = z;
                    break;
                }
            samples.push_back(sample);
        }
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    // Taken from the deep end of the samples: of 16 it is the one at index 12, so up to twelve
    // columns that land on the raised structure do not hide the ground below.
    return samples[3 * samples.size() / 4];
}

// Covers the cut with as few strikes as a greedy choice finds, where a strike clears the cells
// within one step of its site, diagonals included. Five cells in a row along x take two sites: the
// second cell covers three, then the fourth covers the last two.
std::vector<VoxelCoordinate> claw_sites(const std::vector<VoxelCoordinate>& cut,
                                        const SolidProbe* solid) {
    std::set<Cell> remaining(cut.begin(), cut.end());
    std::vector<Cell> candidates;
    for (const Cell& cell : remaining) {
        // Without a probe there is no way to test for open faces, so all cells of the cut may
        // serve as sites.
        bool exposed = solid == nullptr;
        if (!exposed)
            for (const Cell& face : FACES) {
                const Cell n = add(cell, face);
                if (!(*solid)(n.x, n.y, n.z)) {
                    exposed = true;
                    break;
                }
            }
        if (exposed) candidates.push_back(cell);  // ascending: the set's order
    }
    std::vector<Cell> sites;
    while (!remaining.empty()) {
        std::vector<Cell> pool;
        for (const Cell& c : candidates)
            if (std::any_of(remaining.begin(), remaining.end(),
                            [&](const Cell& r) { return chebyshev(c, r) <= 1; }))
                pool.push_back(c);
        // If no exposed cell is near what remains, the remaining cells themselves become the
        // choice. The pool is then never empty, and as a chosen site clears at least one cell, the
        // loop ends.
        if (pool.empty()) pool.assign(remaining.begin(), remaining.end());
        const Cell* best = nullptr;
        std::pair<int, int> best_score{-1, 0};
        for (const Cell& c : pool) {
            const int covers = static_cast<int>(
                std::count_if(remaining.begin(), remaining.end(),
                              [&](const Cell& r) { return chebyshev(c, r) <= 1; }));
            // Coverage comes first, then the larger z, which is the lower cell. On a full tie the
            // earlier cell stays, so the same input gives the same sites.
            const std::pair<int, int> score{covers, c.z};
            if (best == nullptr || score > best_score) {
                best = &c;
                best_score = score;
            }
        }
        const Cell site = *best;
        sites.push_back(site);
        std::erase_if(remaining, [&](const Cell& r) { return chebyshev(site, r) <= 1; });
    }
    return sites;
}

// Checks a cut by flooding from the support through the 18 neighbours, with the removed cells
// taken as absent. Reaching a cell below the ground level means the structure still stands;
// running out of cells means it falls.
bool falls_after(const SolidProbe& solid, const std::vector<VoxelCoordinate>& removed,
                 const std::vector<VoxelCoordinate>& support, int limit) {
    const std::unordered_set<Cell, CellHash> gone(removed.begin(), removed.end());
    auto present = [&](const Cell& c) {
        return in_map(c.x, c.y) && c.z >= 0 && solid(c.x, c.y, c.z) && !gone.contains(c);
    };
    std::vector<Cell> stack;
    std::unordered_set<Cell, CellHash> seen;
    for (const Cell& s : support)
        if (present(s) && seen.insert(s).second) stack.push_back(s);
    // With the whole support gone nothing holds the player, which counts as falling.
    if (stack.empty()) return true;
    while (!stack.empty()) {
        const Cell c = stack.back();
        stack.pop_back();
        if (c.z > COLLAPSE_GROUND_Z) return false;
        for (const Cell& offset : neighbors_18()) {
            const Cell n = add(c, offset);
            if (seen.contains(n) || !present(n)) continue;
            seen.insert(n);
            if (static_cast<int>(seen.size()) > limit) return false;  // treated as grounded
            stack.push_back(n);
        }
    }
    return true;
}

// ---- isolation ----

struct IsolationJob::State {
    // The job keeps its own copy of the probe, but whatever the probe refers to must live as long
    // as the job.
    SolidProbe solid;
    int limit = 400;
    // In whole cells, rounded down and applied to x and y separately: a radius of 2.9 reaches 2
    // cells along each axis.
    int reach = 1;
    std::vector<Cell> hunters;
    // Cells are entered when queued, not when handled, so no cell is queued twice and the size
    // counts cells still waiting.
    std::unordered_set<Cell, CellHash> flooded;
    std::deque<Cell> queue;
    int support_z = 0;
    std::optional<Isolation> result;
};

IsolationJob::IsolationJob(SolidProbe solid, const Vector3& position,
                           const std::vector<Vector3>& hunters, int limit, double hunter_radius)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.solid = std::move(solid);
    s.limit = limit;
    s.reach = static_cast<int>(std::floor(hunter_radius));
    const std::vector<Cell> support = support_cells(s.solid, position);
    // Nothing solid underfoot settles the matter here: not isolated, no cells flooded, and the
    // first step() returns true.
    if (support.empty()) {
        s.result = Isolation{false, 0, support_level(position.z)};
        return;
    }
    s.support_z = support.front().z;
    // Hunters are stored by the floor level they stand on, so they compare directly with the
    // flooded floor cells.
    for (const Vector3& h : hunters)
        s.hunters.push_back({static_cast<int>(std::floor(h.x)), static_cast<int>(std::floor(h.y)),
                             support_level(h.z)});
    s.flooded.insert(support.front());
    s.queue.push_back(support.front());
}

// Defined here, where State is a complete type, as its unique_ptr requires. A job that has been
// moved from has no state and must not be stepped or read.
IsolationJob::~IsolationJob() = default;
IsolationJob::IsolationJob(IsolationJob&&) noexcept = default;
IsolationJob& IsolationJob::operator=(IsolationJob&&) noexcept = default;

// Floods breadth first and ends in one of three ways: no floor is left, so the place is isolated;
// a hunter is close to a flooded cell; or the flood outgrows the limit. The last two count as not
// isolated.
bool IsolationJob::step() {
    State& s = *state_;
    if (s.result) return true;
    for (int work = 0; work < WORK_PER_YIELD; ++work) {
        if (s.queue.empty()) {
            s.result = Isolation{true, static_cast<int>(s.flooded.size()), s.support_z};
            return true;
        }
        const Cell c = s.queue.front();
        s.queue.pop_front();
        for (const Cell& h : s.hunters)
            if (std::abs(h.x - c.x) <= s.reach && std::abs(h.y - c.y) <= s.reach &&
                std::abs(h.z - c.z) <= 1) {
                s.result = Isolation{false, static_cast<int>(s.flooded.size()), s.support_z};
                return true;
            }
        // The body fills the two cells above the floor, so climbing one level needs the third one
        // free as well.
        const bool headroom = !s.solid(c.x, c.y, c.z - 3);
        for (const auto& [dx, dy] : CARDINALS) {
            const int x = c.x + dx;
            const int y = c.y + dy;
            // Tries level ground, then a step up, then a step down, and takes the first new cell
            // that can be stood on, so one column adds at most one cell per visit.
            for (const int z : {c.z, c.z - 1, c.z + 1}) {
                if (z == c.z - 1 && !headroom) continue;
                const Cell n{x, y, z};
                if (s.flooded.contains(n)) continue;
                if (!standable(s.solid, x, y, z)) continue;
                s.flooded.insert(n);
                s.queue.push_back(n);
                break;
            }
        }
        // Tested after the four directions, so the reported count can pass the limit by up to 4.
        if (static_cast<int>(s.flooded.size()) > s.limit) {
            s.result = Isolation{false, static_cast<int>(s.flooded.size()), s.support_z};
            return true;
        }
    }
    return false;
}

// Must not be called before the job has ended, since it reads the optional without a test.
const Isolation& IsolationJob::result() const {
    return *state_->result;
}

Isolation isolation(const SolidProbe& solid, const Vector3& position,
                    const std::vector<Vector3>& hunters, int limit, double hunter_radius) {
    IsolationJob job(solid, position, hunters, limit, hunter_radius);
    while (!job.step()) {
    }
    return job.result();
}

// ---- collapse plan ----

struct CollapseJob::State {
    // The phases run in this order, but finish() can jump to DONE from any point where the outcome
    // is already known.
    enum class Phase { EXPLORE, CAPACITY, SYMMETRY, SEARCH, DONE };

    SolidProbe solid;
    std::vector<Cell> sources;
    std::optional<int> ground_floor_z;
    int node_limit = 2500;
    std::int64_t max_cost = 48;
    CellCost cost_fn;
    // Cells from this level down count as ground; set from the ground floor when one is given.
    int deep = BASE_Z;
    Phase phase = Phase::EXPLORE;

    // A cell's place in this list is its id and indexes the per-node lists below. The sources come
    // first, so an id below source_count means a cell underfoot.
    std::vector<Cell> nodes;
    std::unordered_map<Cell, int, CellHash> index;
    // Cells already found to be ground. They are remembered so they are not probed again, and they
    // do not become nodes.
    std::unordered_set<Cell, CellHash> ground;
    std::vector<std::vector<int>> adjacent;
    // False for nodes reached after the node limit, whose own neighbours were not listed.
    std::vector<bool> expanded;
    // Marks nodes whose exit leads to the ground, which is the sink of the flow.
    std::vector<bool> sink_linked;
    std::size_t source_count = 0;
    std::size_t cursor = 0;

    std::vector<std::int64_t> capacity;
    std::vector<std::int64_t> node_flow;
    // Flow from the exit of the first node to the entry of the second; a missing pair means 0.
    std::map<std::pair<int, int>, std::int64_t> arc_flow;
    std::int64_t flow = 0;

    // The search in progress over halves 2i (entry) and 2i + 1 (exit).
    bool searching = false;
    std::deque<int> queue;
    // The half from which each half was reached: -1 for none, -2 for a source's entry, where the
    // walk back in augment ends.
    std::vector<int> parent;
    std::vector<bool> reached;

    std::optional<CollapsePlan> result;

    bool is_ground(const Cell& c) const { return c.z > COLLAPSE_GROUND_Z || c.z >= deep; }
    // The per-node lists grow together here, so that one id fits all of them.
    int add_node(const Cell& c) {
        const int id = static_cast<int>(nodes.size());
        nodes.push_back(c);
        index.emplace(c, id);
        adjacent.emplace_back();
        expanded.push_back(false);
        sink_linked.push_back(false);
        return id;
    }
    std::int64_t arc(int i, int j) const {
        const auto found = arc_flow.find({i, j});
        return found == arc_flow.end() ? 0 : found->second;
    }
    void finish(std::optional<CollapsePlan> plan) {
        result = std::move(plan);
        phase = Phase::DONE;
    }
    void explore_one();
    void start_search();
    bool search_some();
    void augment(int sink_half);
    void build_plan();
};

void CollapseJob::State::explore_one() {
    const int i = static_cast<int>(cursor++);
    // Past the limit the remaining nodes are not opened. As the test comes before a node is
    // opened, the count can pass the limit by up to 18.
    if (static_cast<int>(nodes.size()) >= node_limit) {
        sink_linked[static_cast<std::size_t>(i)] = true;  // the rim counts as ground
        return;
    }
    expanded[static_cast<std::size_t>(i)] = true;
    // A copy, because add_node may move the list's storage while the loop still needs the cell.
    const Cell c = nodes[static_cast<std::size_t>(i)];
    for (const Cell& offset : neighbors_18()) {
        const Cell n = add(c, offset);
        if (!in_map(n.x, n.y) || n.z < 0) continue;
        if (const auto found = index.find(n); found != index.end()) {
            adjacent[static_cast<std::size_t>(i)].push_back(found->second);
            continue;
        }
        if (ground.contains(n)) {
            sink_linked[static_cast<std::size_t>(i)] = true;
            continue;
        }
        if (!solid(n.x, n.y, n.z)) continue;
        if (is_ground(n)) {
            ground.insert(n);
            sink_linked[static_cast<std::size_t>(i)] = true;
            continue;
        }
        const int j = add_node(n);
        adjacent[static_cast<std::size_t>(i)].push_back(j);
    }
}

// Each node is split in two, so that its dig cost becomes the capacity of the arc from entry to
// exit: node 5 has entry 10 and exit 11. The search starts afresh at the sources' entries.
void CollapseJob::State::start_search() {
    const std::size_t halves = nodes.size() * 2;
    parent.assign(halves, -1);
    reached.assign(halves, false);
    queue.clear();
    for (std::size_t s = 0; s < source_count; ++s) {
        reached[2 * s] = true;
        parent[2 * s] = -2;  // from the source
        queue.push_back(static_cast<int>(2 * s));
    }
    searching = true;
}

// Up to SEARCH_PER_YIELD halves; true when this call ended the search (found or failed).
bool CollapseJob::State::search_some() {
    for (int taken = 0; taken < SEARCH_PER_YIELD; ++taken) {
        // No path to the ground is left, so the flow is at its maximum. The reached marks now
        // outline the source's side of the cut, which build_plan reads.
        if (queue.empty()) {
            searching = false;
            build_plan();
            return true;
        }
        const int half = queue.front();
        queue.pop_front();
        const int i = half / 2;
        const auto ui = static_cast<std::size_t>(i);
        auto visit = [&](int next) {
            if (reached[static_cast<std::size_t>(next)]) return;
            reached[static_cast<std::size_t>(next)] = true;
            parent[static_cast<std::size_t>(next)] = half;
            queue.push_back(next);
        };
        if (half % 2 == 0) {
            // Passing through a cell uses its capacity; once that is used up, the exit is closed
            // from this side.
            if (node_flow[ui] < capacity[ui]) visit(half + 1);
            for (const int j : adjacent[ui])  // back along an arc j -> i that carries flow
                if (arc(j, i) > 0) visit(2 * j + 1);
        } else {
            if (sink_linked[ui]) {
                searching = false;
                augment(half);
                return true;
            }
            // Going back from exit to entry undoes flow already sent through this cell.
            if (node_flow[ui] > 0) visit(half - 1);
            // Arcs between neighbouring cells have no limit, so a cut can consist of cells alone.
            for (const int j : adjacent[ui]) visit(2 * j);
        }
    }
    return false;
}

// Sends as much flow as the found path allows. One walk back to the source measures it and a
// second applies it, and the two must sort the arcs into the same cases.
void CollapseJob::State::augment(int sink_half) {
    // The bottleneck over the bounded arcs of the path.
    std::int64_t bottleneck = max_cost + 1 - flow;
    for (int half = sink_half; parent[static_cast<std::size_t>(half)] >= 0;
         half = parent[static_cast<std::size_t>(half)]) {
        const int from = parent[static_cast<std::size_t>(half)];
        const auto i = static_cast<std::size_t>(from / 2);
        if (from % 2 == 0 && half == from + 1)
            bottleneck = std::min(bottleneck, capacity[i] - node_flow[i]);
        else if (from % 2 == 1 && half == from - 1)
            bottleneck = std::min(bottleneck, node_flow[i]);
        else if (from % 2 == 0)  // entry(i) -> exit(j): cancelling flow on arc j -> i
            bottleneck = std::min(bottleneck, arc(half / 2, from / 2));
    }
    for (int half = sink_half; parent[static_cast<std::size_t>(half)] >= 0;
         half = parent[static_cast<std::size_t>(half)]) {
        const int from = parent[static_cast<std::size_t>(half)];
        const auto i = static_cast<std::size_t>(from / 2);
        if (from % 2 == 0 && half == from + 1)
            node_flow[i] += bottleneck;
        else if (from % 2 == 1 && half == from - 1)
            node_flow[i] -= bottleneck;
        else if (from % 2 == 1)
            arc_flow[{from / 2, half / 2}] += bottleneck;
        else
            arc_flow[{half / 2, from / 2}] -= bottleneck;
    }
    flow += bottleneck;
    // The smallest cut costs at least the flow, so once that passes max_cost no affordable plan
    // exists and the job ends without one.
    if (flow > max_cost) finish(std::nullopt);
}

// Reads the cut off the failed search: a cell whose entry was reached but whose exit was not is
// used up and belongs to it. The cells reached on both halves are what comes down.
void CollapseJob::State::build_plan() {
    std::vector<Cell> cut;
    std::int64_t cost = 0;
    int reached_entries = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!reached[2 * i]) continue;
        ++reached_entries;
        if (!reached[2 * i + 1]) {
            cut.push_back(nodes[i]);
            cost += capacity[i];
        }
    }
    if (cut.empty()) {
        finish(std::nullopt);
        return;
    }
    std::sort(cut.begin(), cut.end());
    CollapsePlan plan;
    plan.support = sources;
    // The sites are worked out before the next line moves the cut into the plan.
    plan.sites = claw_sites(cut, &solid);
    plan.cut = std::move(cut);
    plan.cost = cost;
    // With 10 entries reached and 3 cells cut, 7 fall.
    plan.falling = std::max(0, reached_entries - static_cast<int>(plan.cut.size()));
    plan.explored = static_cast<int>(nodes.size());
    finish(std::move(plan));
}

CollapseJob::CollapseJob(SolidProbe solid, std::vector<VoxelCoordinate> support,
                         std::optional<int> ground_floor_z, int node_limit, std::int64_t max_cost,
                         CellCost cost_fn)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.solid = std::move(solid);
    for (const Cell& c : support)
        if (std::find(s.sources.begin(), s.sources.end(), c) == s.sources.end())
            s.sources.push_back(c);
    s.ground_floor_z = ground_floor_z;
    s.node_limit = node_limit;
    s.max_cost = max_cost;
    s.cost_fn = std::move(cost_fn);
    if (!s.cost_fn) {
        // The default price holds its own copy of the probe, so it stays usable when the job is
        // moved.
        s.cost_fn = [probe = s.solid, ground_floor_z](const Cell& c) {
            return dig_cost(probe, c, ground_floor_z);
        };
    }
    // With a ground floor at 110, cells at z 113 and deeper count as ground.
    s.deep = ground_floor_z ? *ground_floor_z + 3 : BASE_Z;
    if (s.sources.empty()) {
        s.finish(std::nullopt);
        return;
    }
    // Support cells that are empty, off the map or ground themselves are not made nodes; if none
    // remains, the job ends without a plan.
    for (const Cell& c : s.sources)
        if (in_map(c.x, c.y) && c.z >= 0 && s.solid(c.x, c.y, c.z) && !s.is_ground(c) &&
            !s.index.contains(c))
            s.add_node(c);
    if (s.nodes.empty()) {
        s.finish(std::nullopt);
        return;
    }
    s.source_count = s.nodes.size();
}

CollapseJob::~CollapseJob() = default;
CollapseJob::CollapseJob(CollapseJob&&) noexcept = default;
CollapseJob& CollapseJob::operator=(CollapseJob&&) noexcept = default;

// Does one slice of the current phase per call. Once finished, further calls return true and
// change nothing.
bool CollapseJob::step() {
    using Phase = State::Phase;
    State& s = *state_;
    switch (s.phase) {
        case Phase::EXPLORE:
            // explore_one appends to nodes while this loop runs, so exploring ends when the cursor
            // catches up with the growing list.
            for (int work = 0; work < WORK_PER_YIELD && s.cursor < s.nodes.size(); ++work)
                s.explore_one();
            if (s.cursor < s.nodes.size()) return false;
            // No cell touches the ground, so there is nothing to cut through and no plan.
            if (std::none_of(s.sink_linked.begin(), s.sink_linked.end(),
                             [](bool b) { return b; })) {
                s.finish(std::nullopt);
                return true;
            }
            s.phase = Phase::CAPACITY;
            // The phases share one cursor, so it goes back to the start between them.
            s.cursor = 0;
            s.capacity.assign(s.nodes.size(), 0);
            s.node_flow.assign(s.nodes.size(), 0);
            return false;
        case Phase::CAPACITY:
            for (int work = 0; work < WORK_PER_YIELD && s.cursor < s.nodes.size(); ++work) {
                const std::size_t i = s.cursor++;
                // Unbounded sources keep the cells underfoot out of the cut. The floor of 1 for
                // the others keeps a price function that returns 0 or less from making a cell free
                // to cut.
                s.capacity[i] = i < s.source_count
                                    ? UNBOUNDED_CAPACITY
                                    : std::max<std::int64_t>(1, s.cost_fn(s.nodes[i]));
            }
            if (s.cursor < s.nodes.size()) return false;
            s.phase = Phase::SYMMETRY;
            s.cursor = 0;
            return false;
        // Opened nodes already list one another, but an unopened one has an empty list. The back
        // links added here let the search see flow coming into it and cancel that flow.
        case Phase::SYMMETRY:
            for (int work = 0; work < SYMMETRY_PER_YIELD && s.cursor < s.nodes.size(); ++work) {
                const std::size_t i = s.cursor++;
                if (!s.expanded[i]) continue;
                for (const int j : s.adjacent[i]) {
                    auto& back = s.adjacent[static_cast<std::size_t>(j)];
                    if (!s.expanded[static_cast<std::size_t>(j)] &&
                        std::find(back.begin(), back.end(), static_cast<int>(i)) == back.end())
                        back.push_back(static_cast<int>(i));
                }
            }
            if (s.cursor < s.nodes.size()) return false;
            s.phase = Phase::SEARCH;
            return false;
        case Phase::SEARCH:
            // One search may span several calls. After a path has been found, the next call starts
            // a new search on the changed flow, until the cut is built or the budget is passed.
            if (!s.searching) s.start_search();
            (void)s.search_some();
            return s.phase == Phase::DONE;
        case Phase::DONE:
            return true;
    }
    return true;
}

// Also empty while the job is running, so an empty result means "no plan" only after step() has
// returned true.
const std::optional<CollapsePlan>& CollapseJob::result() const {
    return state_->result;
}

// Runs the whole job within the call, so its time grows with node_limit and max_cost; step a
// CollapseJob instead where the work must be spread out.
std::optional<CollapsePlan> plan_collapse(const SolidProbe& solid,
                                          std::vector<VoxelCoordinate> support,
                                          std::optional<int> ground_floor_z, int node_limit,
                                          std::int64_t max_cost, CellCost cost_fn) {
    CollapseJob job(solid, std::move(support), ground_floor_z, node_limit, max_cost,
                    std::move(cost_fn));
    while (!job.step()) {
    }
    return job.result();
}

}  // namespace kelvarn::bots
